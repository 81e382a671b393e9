#pragma once
#include <cstdint>
#include <span>
#include <utility>

namespace kestoral {

// Smallest and largest value, seeded with the first element and compared
// strictly: a NaN after the first value never wins, a NaN first stays.
// An empty input is refused with ValueError.
std::pair<double, double> min_max(std::span<const double> values);

}  // namespace kestoral
