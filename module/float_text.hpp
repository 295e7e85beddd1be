// Python's own texts of a double, written without a call into Python.
#pragma once

#include <cstddef>

namespace kestrin {

// repr(x) of a float (also its plain form, format(x, "")): the shortest
// digits that read back as `x`, in fixed notation with at least one decimal
// when 1e-4 <= |x| < 1e16 and in exponent notation otherwise.  `out` holds at
// least 32 characters; returns the length written.
std::size_t float_repr(double x, char *out) noexcept;

// format(x, ".4f"): the exact binary value rounded half to even to four
// decimals.  Returns the length written, or 0 for the values left to the
// general conversion (infinities, NaN and magnitudes of 2**49 or more).
std::size_t four_decimals(double x, char *out) noexcept;

}  // namespace kestrin
