// Text forms of values: the plain form format(value, "") and the
// four-decimal form format(value, ".4f"), assembled into one str; and the
// summary lines that several records write.
#include "text.hpp"

#include "names.hpp"
#include "python.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrin {

namespace {

// Writes `x` in fixed notation with four decimals, exactly as
// format(x, ".4f") does: the exact binary value rounded half to even.
// Returns the length written, or 0 for values it leaves to the general
// conversion (infinities, NaN and magnitudes of 2**49 or more).
size_t fixed_four_decimals(double x, char *out) noexcept
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    // x = m * 2**e with an integer m below 2**53.
    const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int e = biased == 0 ? -1074 : biased - 1075;
    if (biased == 0x7ff || e > -4) {
        return 0;  // not finite, or at least 2**49
    }
    // n = round_half_even(x * 10**4).  x * 10**4 = m * 625 * 2**(e + 4),
    // where m * 625 < 2**63 and e + 4 <= 0: an exact integer shifted right.
    const std::uint64_t product = m * 625;
    const int shift = -(e + 4);
    std::uint64_t n;
    if (shift == 0) {
        n = product;
    }
    else if (shift >= 64) {
        n = 0;  // below one half
    }
    else {
        const std::uint64_t remainder = product & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        n = product >> shift;
        if (remainder > half || (remainder == half && (n & 1) != 0)) {
            ++n;
        }
    }
    char *p = out;
    if (negative) {
        *p++ = '-';
    }
    p = std::to_chars(p, out + 24, n / 10000).ptr;
    *p++ = '.';
    std::uint64_t decimals = n % 10000;
    for (int i = 3; i >= 0; --i) {
        p[i] = static_cast<char>('0' + decimals % 10);
        decimals /= 10;
    }
    return static_cast<size_t>(p + 4 - out);
}

}  // namespace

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
        inserts_.push_back({ascii_.size(), std::move(str)});
    }
    catch (...) {
        out_of_memory_ = failed_ = true;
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
    if (PyFloat_CheckExact(value)) {
        // float.__repr__, which is also its plain form.
        char *digits =
            PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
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
    if (PyFloat_CheckExact(value)) {
        char digits[32];
        size_t length = fixed_four_decimals(PyFloat_AS_DOUBLE(value), digits);
        if (length > 0) {
            return literal(std::string_view(digits, length));
        }
        // The conversion float.__format__ itself makes, for the rest.
        char *converted = PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'f', 4, 0, nullptr);
        if (converted == nullptr) {
            PyErr_NoMemory();
            failed_ = true;
            return *this;
        }
        literal(converted);
        PyMem_Free(converted);
        return *this;
    }
    return formatted(value, names.four_decimals_format);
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

void matrix_line(TextBuilder &text, PyObject *self, PyObject *field,
                 std::string_view label) noexcept
{
    if (!text.ok()) {
        return;
    }
    Ref shape = get_attr(self, field).then(get_attr, names.shape);
    text.literal(label).plain(shape.get());
    if (!text.ok()) {
        return;
    }
    Ref nnz = get_attr(self, field).then(get_attr, names.nnz);
    text.literal(", nnz=").plain(nnz.get());
}

}  // namespace kestrin
