#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace proxim {

/// Writes a double in general notation with the fewest significant digits, at least six,
/// that read back as exactly the same value (printf's %.6g wherever that is exact); inf, -inf
/// and nan as printf writes them. Independent of the global locale.
void writeNumber(std::ostream& out, double value);

/// Reads a whole token written by writeNumber (or any decimal or exponent form, inf, -inf,
/// nan); nothing if the token is not entirely a number or lies outside the range of double.
std::optional<double> readNumber(std::string_view token);

/// Converts a whole distance bound token (any decimal or exponent form, inf, -inf, nan),
/// independent of the locale and accepting subnormal values. Throws
/// std::invalid_argument("stod") when the token is not entirely a number and
/// std::out_of_range("stod") when the value lies outside the range of double.
double parseBound(std::string_view token);

/// Reads a whole token of decimal digits that fits in 32 bits.
std::optional<std::uint32_t> readUnsigned(std::string_view token);

}  // namespace proxim
