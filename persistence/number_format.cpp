/*
 * Turns numbers into text and back through to_chars and from_chars, so the global locale has no
 * influence. The readers accept a token only if parsing stops exactly at its end; two return
 * nullopt on failure, while parseBound throws. The two double readers first drop one leading plus
 * sign.
 */
#include "persistence/number_format.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace proxim {

void writeNumber(std::ostream& out, double value) {
    char text[64];
    for (int precision = 6;; ++precision) {
        const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision);
        // Seventeen significant digits identify any double, so the loop ends here; NaN must leave
        // early because it never equals itself.
        if (precision == 17 || !std::isfinite(value)) {
            out.write(text, written.ptr - text);
            return;
        }
        // Reset each round: the largest double rounded to ten digits, 1.797693135e+308, overflows,
        // from_chars leaves 0 here, and the loop goes on.
        double back = 0;
        std::from_chars(text, written.ptr, back);
        if (back == value) {
            out.write(text, written.ptr - text);
            return;
        }
    }
}

namespace {

// from_chars takes no leading '+'; the stream and std::stod do.
std::string_view withoutPlus(std::string_view token) {
    // "+-5" keeps its plus and so fails to parse, instead of passing as -5.
    if (token.size() > 1 && token[0] == '+' && token[1] != '-' && token[1] != '+') token.remove_prefix(1);
    return token;
}

}  // namespace

std::optional<double> readNumber(std::string_view token) {
    token = withoutPlus(token);
    double value = 0;
    const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != token.data() + token.size()) return std::nullopt;
    return value;
}

double parseBound(std::string_view token) {
    token = withoutPlus(token);
    double value = 0;
    const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
    // A token with anything after its number is a damaged number ("1x6829" for "1.6829"),
    // not the number of its prefix: read as 1, such a bound would prune wrongly.
    if (parsed.ptr != token.data() + token.size()) throw std::invalid_argument("stod");
    // "1e999" is consumed whole, so it passes the check above and is caught here.
    if (parsed.ec == std::errc::result_out_of_range) throw std::out_of_range("stod");
    return value;
}

std::optional<std::uint32_t> readUnsigned(std::string_view token) {
    std::uint32_t value = 0;
    if (token.empty() || token[0] < '0' || token[0] > '9') return std::nullopt;
    const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
    // "12a" stops early; "4294967296" is consumed whole but sets an error.
    if (parsed.ec != std::errc() || parsed.ptr != token.data() + token.size()) return std::nullopt;
    return value;
}

}  // namespace proxim
