/*
 * Turns doubles into plain decimal text with std::to_chars in fixed notation, after mapping NaN
 * and the infinities to fixed words.
 */
#include "calibration/float_format.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace kestoral::calibration {

namespace {

std::optional<std::string> special(double value) {
    if (std::isnan(value)) return std::string("NaN");
    if (std::isinf(value)) return std::string(value < 0 ? "-inf" : "inf");
    return std::nullopt;
}

// Room for the longest plain forms: 309 integer digits, or 1074 fraction digits at most.
constexpr std::size_t kBufferSize = 1100;

}  // namespace

std::string format_float(double value) {
    if (auto text = special(value)) return *text;
    char buffer[kBufferSize];
    // Fixed format without a precision gives the shortest digits that round-trip, and never an
    // exponent.
    const auto result = std::to_chars(buffer, buffer + kBufferSize, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string format_float_fixed(double value, int digits) {
    if (auto text = special(value)) return *text;
    // A negative digit count is treated as 0. The buffer grows by digits so any precision fits,
    // then shrinks to what was written: 2.5 with 3 digits gives "2.500".
    if (digits < 0) digits = 0;
    std::string text(kBufferSize + static_cast<std::size_t>(digits), '\0');
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, digits);
    text.resize(static_cast<std::size_t>(result.ptr - text.data()));
    return text;
}

}  // namespace kestoral::calibration
