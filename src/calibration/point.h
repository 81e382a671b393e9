#pragma once
// A peak or point position: (d1, d2) = (row, column) in pixels, sub-pixel allowed.
#include <utility>

namespace kestoral::calibration {

using Point = std::pair<double, double>;

}  // namespace kestoral::calibration
