// repr and ".4f" of doubles, byte for byte as Python writes them.
#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrin {

std::size_t float_repr(double x, char *out) noexcept
{
    char *p = out;
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::signbit(x)) {
        *p++ = '-';
        x = -x;
    }
    if (std::isinf(x)) {
        std::memcpy(p, "inf", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    if (x == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    // The shortest round-trip digits, as d.ddde[+-]x.
    char sci[32];
    auto written = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    char *end = written.ptr;
    char *e = static_cast<char *>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
    char digits[20];
    int count = 0;
    for (char *q = sci; q < e; ++q) {
        if (*q != '.') {
            digits[count++] = *q;
        }
    }
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    // The decimal point sits after `point` digits (Python's decpt).
    const int point = exponent + 1;
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -point; ++i) {
                *p++ = '0';
            }
            std::memcpy(p, digits, static_cast<std::size_t>(count));
            p += count;
        }
        else if (point >= count) {
            std::memcpy(p, digits, static_cast<std::size_t>(count));
            p += count;
            for (int i = count; i < point; ++i) {
                *p++ = '0';
            }
            *p++ = '.';
            *p++ = '0';
        }
        else {
            std::memcpy(p, digits, static_cast<std::size_t>(point));
            p += point;
            *p++ = '.';
            std::memcpy(p, digits + point, static_cast<std::size_t>(count - point));
            p += count - point;
        }
        return static_cast<std::size_t>(p - out);
    }
    *p++ = digits[0];
    if (count > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, static_cast<std::size_t>(count - 1));
        p += count - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
        *p++ = '0';
    }
    p = std::to_chars(p, p + 4, magnitude).ptr;
    return static_cast<std::size_t>(p - out);
}

std::size_t four_decimals(double x, char *out) noexcept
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
    return static_cast<std::size_t>(p + 4 - out);
}

}  // namespace kestrin
