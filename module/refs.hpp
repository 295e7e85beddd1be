// Owning references to Python objects.
//
// `Ref` owns exactly one strong reference (or nothing) and releases it in its
// destructor, so every early return of a method body cleans up by itself.
// The two ways in are named: `Ref::steal(p)` takes over a new reference that
// a C-API call returned, `Ref::borrow(p)` adds a reference of its own.  The
// way out is `release()`, which hands the reference to the caller.  There is
// no implicit conversion to `PyObject *`, so an owned pointer cannot be passed
// to `Py_DECREF` by accident; plain `PyObject *` parameters are borrowed.
//
// The one result convention of the module's own functions: one that makes
// an object returns a `Ref` (empty, with an exception set, on failure); one
// that only succeeds or fails returns `bool` (false with an exception set);
// a three-way test returns 1, 0 or -1 (exception set) as the C API does.
// Raw `PyObject *` results stand only at the C-API boundary: type slots,
// vectorcall and module initialisation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kestrin {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept
    {
        if (this != &other) {
            PyObject *old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (possibly NULL, when the call that produced
    // it failed).
    [[nodiscard]] static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Adds a reference of its own to a borrowed pointer (possibly NULL).
    [[nodiscard]] static Ref borrow(PyObject *p) noexcept
    {
        Py_XINCREF(p);
        return Ref(p);
    }

    [[nodiscard]] PyObject *get() const noexcept { return ptr_; }
    // Hands the reference to the caller; this owner becomes empty.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // `f(get(), args...)` when this holds an object, otherwise an empty `Ref`:
    // one step of a chain of calls that may each fail, where a failure (its
    // exception set) skips the rest of the chain.  `f` returns a `Ref`.
    template <class F, class... Args>
    [[nodiscard]] Ref then(F &&f, Args &&...args) const noexcept
    {
        return ptr_ != nullptr ? std::forward<F>(f)(ptr_, std::forward<Args>(args)...) : Ref{};
    }

private:
    explicit Ref(PyObject *p) noexcept : ptr_(p) {}
    PyObject *ptr_ = nullptr;
};

}  // namespace kestrin
