#pragma once
// Floats in messages and representations: "NaN", "inf" and "-inf" for the special
// values, plain notation (never an exponent) otherwise.
#include <string>

namespace kestoral::calibration {

// The shortest decimal that reads back as the same value: 2.0 gives "2", 0.1 gives "0.1".
std::string format_float(double value);

// Fixed point with exactly `digits` digits after the decimal point.
std::string format_float_fixed(double value, int digits);

}  // namespace kestoral::calibration
