// Text forms of values: the plain form format(value, "") and the
// four-decimal form format(value, ".4f"), assembled into one str; and the
// summary lines that several records write.
#include "text.hpp"

#include "build_config.hpp"
#include "fields.hpp"
#include "float_text.hpp"
#include "names.hpp"
#include "numpy_api.hpp"
#include "python.hpp"

#include <charconv>
#include <cstring>

namespace kestrin {

namespace {

// An exact float or numpy.float64 (a subclass of float that formats as its
// value does, in both forms).
bool plain_float(PyObject *value) noexcept
{
    return PyFloat_CheckExact(value) ||
           (numpy_own.float64_is_float && Py_IS_TYPE(value, &PyDoubleArrType_Type));
}

}  // namespace

void TextBuilder::out_of_memory() noexcept
{
    // Set now, so that a caller that stops at `ok()` leaves the exception.
    PyErr_NoMemory();
    out_of_memory_ = failed_ = true;
}

TextBuilder &TextBuilder::literal_beyond_inline(std::string_view ascii) noexcept
{
    if (!failed_) {
        try {
            ascii_.append(ascii);
        }
        catch (...) {
            out_of_memory();
        }
    }
    return *this;
}

TextBuilder &TextBuilder::integer(long long number) noexcept
{
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, number);
    return literal(std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
}

TextBuilder &TextBuilder::text(Ref str) noexcept
{
    if (failed_ || !str) {
        failed_ = true;
        return *this;
    }
    PyObject *s = str.get();
#if !KS_PY312
    // Before 3.12 a str made by the legacy API may not be in its final form yet.
    if (PyUnicode_READY(s) < 0) {
        failed_ = true;
        return *this;
    }
#endif
    if (PyUnicode_IS_ASCII(s)) {
        return literal(std::string_view(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s)),
                                        static_cast<size_t>(PyUnicode_GET_LENGTH(s))));
    }
    try {
        inserts_.push_back({ascii_.size(), std::move(str)});
    }
    catch (...) {
        out_of_memory();
        return *this;
    }
    insert_length_ += PyUnicode_GET_LENGTH(s);
    if (PyUnicode_MAX_CHAR_VALUE(s) > max_char_) {
        max_char_ = PyUnicode_MAX_CHAR_VALUE(s);
    }
    return *this;
}

TextBuilder &TextBuilder::formatted(PyObject *value, PyObject *format) noexcept
{
    if (failed_ || value == nullptr) {
        failed_ = true;
        return *this;
    }
    return text(Ref::steal(PyObject_Format(value, format)));
}

bool TextBuilder::simple_plain(PyObject *value) noexcept
{
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) {
            return false;
        }
        integer(number);
        return true;
    }
    if (plain_float(value)) {
        // float.__repr__, which is also its plain form (and numpy.float64's).
        char digits[32];
        literal(std::string_view(digits, float_repr(PyFloat_AS_DOUBLE(value), digits)));
        return true;
    }
    if (!PyTuple_CheckExact(value)) {
        return false;
    }
    // str() of a tuple of such numbers, as a shape or limits are shown.  In
    // a tuple each item shows as its repr, which is not the plain form for a
    // NumPy scalar: exact ints and floats only.
    const Py_ssize_t size = PyTuple_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PyTuple_GET_ITEM(value, i);
        if (!PyLong_CheckExact(item) && !PyFloat_CheckExact(item)) {
            return false;
        }
    }
    const size_t mark = ascii_.size();
    literal("(");
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (i > 0) {
            literal(", ");
        }
        if (!simple_plain(PyTuple_GET_ITEM(value, i))) {
            if (!out_of_memory_) {
                ascii_.shrink(mark);  // a huge int: let the tuple's own str do it
            }
            return false;
        }
    }
    literal(size == 1 ? ",)" : ")");
    return true;
}

TextBuilder &TextBuilder::plain(PyObject *value) noexcept
{
    if (failed_ || value == nullptr) {
        failed_ = true;
        return *this;
    }
    if (PyUnicode_CheckExact(value)) {
        return text(Ref::borrow(value));
    }
    if (simple_plain(value)) {
        return *this;
    }
    return formatted(value, names.empty_text);
}

TextBuilder &TextBuilder::plain_of(PyObject *obj, PyObject *name, CallSite &site) noexcept
{
    if (failed_) {
        return *this;
    }
    Ref value = read_field(obj, name, site);
    return plain(value.get());
}

TextBuilder &TextBuilder::four_decimals(PyObject *value) noexcept
{
    if (failed_ || value == nullptr) {
        failed_ = true;
        return *this;
    }
    if (plain_float(value)) {
        return four_decimals(PyFloat_AS_DOUBLE(value));
    }
    return formatted(value, names.four_decimals_format);
}

TextBuilder &TextBuilder::four_decimals(double value) noexcept
{
    if (failed_) {
        return *this;
    }
    char digits[32];
    size_t length = kestrin::four_decimals(value, digits);
    if (length > 0) {
        return literal(std::string_view(digits, length));
    }
    // The conversion float.__format__ itself makes, for the rest.
    char *converted = PyOS_double_to_string(value, 'f', 4, 0, nullptr);
    if (converted == nullptr) {
        PyErr_NoMemory();
        failed_ = true;
        return *this;
    }
    literal(converted);
    PyMem_Free(converted);
    return *this;
}

Ref TextBuilder::finish() noexcept
{
    if (out_of_memory_) {
        return Ref::steal(PyErr_NoMemory());
    }
    if (failed_) {
        return {};
    }
    const Py_ssize_t ascii_length = static_cast<Py_ssize_t>(ascii_.size());
    if (insert_length_ > PY_SSIZE_T_MAX - ascii_length) {
        return Ref::steal(PyErr_NoMemory());
    }
    Ref text = Ref::steal(PyUnicode_New(ascii_length + insert_length_, max_char_));
    if (!text) {
        return {};
    }
    PyObject *result = text.get();
    const int kind = PyUnicode_KIND(result);
    void *data = PyUnicode_DATA(result);
    const unsigned char *ascii = reinterpret_cast<const unsigned char *>(ascii_.data());
    Py_ssize_t out = 0;  // characters written
    size_t from = 0;     // bytes of `ascii_` written
    auto write_ascii = [&](size_t to) {
        if (kind == PyUnicode_1BYTE_KIND) {
            std::memcpy(static_cast<Py_UCS1 *>(data) + out, ascii + from, to - from);
            out += static_cast<Py_ssize_t>(to - from);
        }
        else {
            for (size_t i = from; i < to; ++i) {
                PyUnicode_WRITE(kind, data, out++, ascii[i]);
            }
        }
        from = to;
    };
    for (const Insert &piece : inserts_) {
        write_ascii(piece.at);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(piece.str.get());
        if (PyUnicode_CopyCharacters(result, out, piece.str.get(), 0, length) < 0) {
            return {};
        }
        out += length;
    }
    write_ascii(ascii_.size());
    return text;
}

void matrix_line(TextBuilder &text, PyObject *self, PyObject *field, std::string_view label,
                 CallSite &site) noexcept
{
    if (!text.ok()) {
        return;
    }
    Ref shape = read_field(self, field, site).then(get_attr, names.shape);
    text.literal(label).plain(shape.get());
    if (!text.ok()) {
        return;
    }
    Ref nnz = read_field(self, field, site).then(get_attr, names.nnz);
    text.literal(", nnz=").plain(nnz.get());
}

}  // namespace kestrin
