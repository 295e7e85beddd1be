// The values the tables give (a parameter's or a field's default, a
// process-wide constant), described as constants and made into objects by one
// function.
#pragma once

#include "refs.hpp"

namespace kestrin {

// A constant as a table describes it: a parameter's default, a process-wide
// constant (see `keep_constants` in names.hpp).  Built by `make_constant`, through the helpers of
// `constant::`.
struct ConstantDef {
    enum class Kind {
        absent,         // no value: a parameter without a default
        none,           // None
        true_value,     // True
        text,           // str(text)
        interned,       // the interned str(text)
        real,           // float(real)
        integer,        // int(integer)
        integer_pair,   // (int(integer), int(second))
        interned_list,  // tuple of the interned words of `text`, split at spaces
        column_key,     // (slice(None), int(integer)): all rows, column `integer`
    };
    Kind kind = Kind::absent;
    const char *text = nullptr;
    double real = 0.0;
    long integer = 0;
    long second = 0;
};

namespace constant {
constexpr ConstantDef none()
{
    return {.kind = ConstantDef::Kind::none};
}
constexpr ConstantDef true_value()
{
    return {.kind = ConstantDef::Kind::true_value};
}
constexpr ConstantDef text(const char *t)
{
    return {.kind = ConstantDef::Kind::text, .text = t};
}
constexpr ConstantDef interned(const char *t)
{
    return {.kind = ConstantDef::Kind::interned, .text = t};
}
constexpr ConstantDef real(double x)
{
    return {.kind = ConstantDef::Kind::real, .real = x};
}
constexpr ConstantDef integer(long i)
{
    return {.kind = ConstantDef::Kind::integer, .integer = i};
}
constexpr ConstantDef integer_pair(long a, long b)
{
    return {.kind = ConstantDef::Kind::integer_pair, .integer = a, .second = b};
}
constexpr ConstantDef interned_list(const char *words)
{
    return {.kind = ConstantDef::Kind::interned_list, .text = words};
}
constexpr ConstantDef column_key(long column)
{
    return {.kind = ConstantDef::Kind::column_key, .integer = column};
}
}  // namespace constant

// The object that `def` describes.
Ref make_constant(const ConstantDef &def) noexcept;

}  // namespace kestrin
