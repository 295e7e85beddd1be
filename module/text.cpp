// Text forms of values: the plain form format(value, "") and the
// four-decimal form format(value, ".4f"), assembled into one str.
#include "kestrin.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrin {

TextBuilder::~TextBuilder()
{
    for (Insert &piece : inserts_) {
        Py_DECREF(piece.str);  // owned since `text()`
    }
}

TextBuilder &TextBuilder::literal(std::string_view ascii) noexcept
{
    if (!failed_) {
        try {
            ascii_.append(ascii);
        }
        catch (...) {
            out_of_memory_ = failed_ = true;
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
    if (PyUnicode_READY(s) < 0) {
        failed_ = true;
        return *this;
    }
    if (PyUnicode_IS_ASCII(s)) {
        return literal(std::string_view(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s)),
                                        static_cast<size_t>(PyUnicode_GET_LENGTH(s))));
    }
    try {
        inserts_.push_back({ascii_.size(), s});
    }
    catch (...) {
        out_of_memory_ = failed_ = true;
        return *this;
    }
    (void)str.release();  // now owned by `inserts_`
    insert_length_ += PyUnicode_GET_LENGTH(s);
    if (PyUnicode_MAX_CHAR_VALUE(s) > max_char_) {
        max_char_ = PyUnicode_MAX_CHAR_VALUE(s);
    }
    return *this;
}

TextBuilder &TextBuilder::formatted(PyObject *value, PyObject *spec) noexcept
{
    if (failed_ || value == nullptr) {
        failed_ = true;
        return *this;
    }
    return text(Ref::steal(PyObject_Format(value, spec)));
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
    if (PyFloat_CheckExact(value)) {
        // float.__repr__, which is also its plain form.
        char *digits = PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'r', 0,
                                             Py_DTSF_ADD_DOT_0, nullptr);
        if (digits == nullptr) {
            failed_ = true;  // MemoryError set; the value counts as handled
            return true;
        }
        literal(digits);
        PyMem_Free(digits);
        return true;
    }
    if (!PyTuple_CheckExact(value)) {
        return false;
    }
    // str() of a tuple of such numbers, as a shape or limits are shown.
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
                ascii_.resize(mark);  // a huge int: let the tuple's own str do it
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

TextBuilder &TextBuilder::plain_of(PyObject *obj, PyObject *name) noexcept
{
    if (failed_) {
        return *this;
    }
    Ref value = get_attr(obj, name);
    return plain(value.get());
}

TextBuilder &TextBuilder::four_decimals(PyObject *value) noexcept
{
    if (failed_ || value == nullptr) {
        failed_ = true;
        return *this;
    }
    if (PyFloat_CheckExact(value) && std::isfinite(PyFloat_AS_DOUBLE(value))) {
        // Fixed notation with exact rounding, as float.__format__ gives for
        // ".4f" (to_chars is specified to round like printf, which rounds
        // the exact binary value, ties to even).
        char digits[400];
        auto written = std::to_chars(digits, digits + sizeof digits, PyFloat_AS_DOUBLE(value),
                                     std::chars_format::fixed, 4);
        if (written.ec == std::errc()) {
            return literal(std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
        }
    }
    if (PyFloat_CheckExact(value)) {
        // Infinities and NaN, as float.__format__ writes them for ".4f".
        char *digits = PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'f', 4, 0, nullptr);
        if (digits == nullptr) {
            PyErr_NoMemory();
            failed_ = true;
            return *this;
        }
        literal(digits);
        PyMem_Free(digits);
        return *this;
    }
    return formatted(value, names.four_decimals_spec);
}

PyObject *TextBuilder::finish() noexcept
{
    if (out_of_memory_) {
        return PyErr_NoMemory();
    }
    if (failed_) {
        return nullptr;
    }
    const Py_ssize_t ascii_length = static_cast<Py_ssize_t>(ascii_.size());
    if (insert_length_ > PY_SSIZE_T_MAX - ascii_length) {
        return PyErr_NoMemory();
    }
    PyObject *result = PyUnicode_New(ascii_length + insert_length_, max_char_);
    if (result == nullptr) {
        return nullptr;
    }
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
        const Py_ssize_t length = PyUnicode_GET_LENGTH(piece.str);
        if (PyUnicode_CopyCharacters(result, out, piece.str, 0, length) < 0) {
            Py_DECREF(result);  // never handed out
            return nullptr;
        }
        out += length;
    }
    write_ascii(ascii_.size());
    return result;
}

}  // namespace kestrin
