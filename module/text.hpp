// Text: `TextBuilder`, which assembles one str from ASCII literals and the
// plain and four-decimal forms of values, and the lines that the records'
// summaries share.
#pragma once

#include "fields.hpp"
#include "python.hpp"
#include "refs.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// Builds one str from ASCII literals and formatted values, in order, with a
// single allocation of the result.  The first failure (an exception set by
// a read or a formatting) stops the builder: later steps neither read nor
// format anything, and `finish()` returns NULL with that exception.
class TextBuilder {
public:
    TextBuilder() noexcept = default;
    ~TextBuilder() = default;
    TextBuilder(const TextBuilder &) = delete;
    TextBuilder &operator=(const TextBuilder &) = delete;

    // An ASCII literal.  Inline, so that a literal that fits the inline
    // buffer is copied with its length known where it is written.
    TextBuilder &literal(std::string_view ascii) noexcept
    {
        if (!failed_ && ascii_.fits_inline(ascii.size())) {
            ascii_.append_inline(ascii);
            return *this;
        }
        return literal_beyond_inline(ascii);
    }
    // The decimal digits of `number`.
    TextBuilder &integer(long long number) noexcept;
    // format(value, ""); a NULL `value` (a failed read) stops the builder.
    TextBuilder &plain(PyObject *value) noexcept;
    // format(obj.<name>, "")
    TextBuilder &plain_of(PyObject *obj, PyObject *name, CallSite &site) noexcept;
    // format(read(), ""), where `read` returns a `Ref` and is called only
    // while every earlier step has succeeded.
    template <class Read>
    TextBuilder &plain_from(Read read) noexcept
    {
        if (!failed_) {
            Ref value = read();
            plain(value.get());
        }
        return *this;
    }
    // format(value, ".4f")
    TextBuilder &four_decimals(PyObject *value) noexcept;
    // format(float(value), ".4f")
    TextBuilder &four_decimals(double value) noexcept;
    // format(value, format) for a str `format`.
    TextBuilder &formatted(PyObject *value, PyObject *format) noexcept;
    // A str object; an empty one stops the builder.
    TextBuilder &text(Ref str) noexcept;

    // Whether every step so far has succeeded.
    bool ok() const noexcept { return !failed_; }
    // Stops the builder after a failure of the caller's own (exception set).
    void fail() noexcept { failed_ = true; }
    // The finished text: a new str, or an empty `Ref` with an exception set.
    [[nodiscard]] Ref finish() noexcept;

private:
    // `literal` where the text does not fit the inline buffer (or the
    // builder has failed).
    TextBuilder &literal_beyond_inline(std::string_view ascii) noexcept;
    // A failed allocation of the builder's own: MemoryError, set at once.
    void out_of_memory() noexcept;

    // The plain form of exact ints, floats and tuples of them, written
    // without a call into their types; false when `value` is not one.
    bool simple_plain(PyObject *value) noexcept;

    // A str with characters beyond ASCII, placed at byte offset `at` of the
    // ASCII stream.
    struct Insert {
        size_t at;
        Ref str;
    };

    // The ASCII bytes: in the object itself while they fit, as every summary
    // and repr does, on the heap beyond that.
    class Ascii {
    public:
        bool fits_inline(size_t count) const noexcept
        {
            return heap_.empty() && size_ + count <= sizeof inline_;
        }
        void append_inline(std::string_view text) noexcept
        {
            std::memcpy(inline_ + size_, text.data(), text.size());
            size_ += text.size();
        }
        void append(std::string_view text)
        {
            if (heap_.empty() && size_ + text.size() <= sizeof inline_) {
                std::memcpy(inline_ + size_, text.data(), text.size());
            }
            else {
                if (heap_.empty()) {
                    heap_.assign(inline_, size_);
                }
                heap_.append(text);
            }
            size_ += text.size();
        }
        void shrink(size_t size) noexcept
        {
            size_ = size;
            if (!heap_.empty()) {
                heap_.resize(size);
            }
        }
        size_t size() const noexcept { return size_; }
        const char *data() const noexcept { return heap_.empty() ? inline_ : heap_.data(); }

    private:
        char inline_[256];
        size_t size_ = 0;
        std::string heap_;
    };

    Ascii ascii_;
    std::vector<Insert> inserts_;
    Py_ssize_t insert_length_ = 0;
    Py_UCS4 max_char_ = 127;
    bool failed_ = false;
    bool out_of_memory_ = false;
};

// Appends "<label><first>, <second>]" with both items of the pair
// `read(obj, key)` in four decimals; the pair is read afresh for each item
// (see "Fresh reads" in python.hpp).  For the ranges of a bounding box,
// `read` is `get_item`; for the limits of a grid, `get_attr`.  Inline, so
// that the read is a direct call in each summary.
inline void range_line(TextBuilder &text, std::string_view label,
                       Ref (*read)(PyObject *, PyObject *), PyObject *obj, PyObject *key) noexcept
{
    text.literal(label);
    for (Py_ssize_t item = 0; item < 2 && text.ok(); ++item) {
        Ref value = read(obj, key).then(get_index, item);
        text.four_decimals(value.get()).literal(item == 0 ? ", " : "]");
    }
}

// Appends "<label><shape>, nnz=<nnz>" of the sparse matrix self.<field>,
// which is read afresh for each of the two attributes.
void matrix_line(TextBuilder &text, PyObject *self, PyObject *field, std::string_view label,
                 CallSite &site) noexcept;

}  // namespace kestrin
