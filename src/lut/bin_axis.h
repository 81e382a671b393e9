#pragma once
// One bin axis: bin k covers [k · width + origin, (k + 1) · width + origin).
// Every table, index and histogram bins through it, so that all round alike.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "math/saturate.h"

namespace kestoral {

// Ten times 2^-52: stretches a data-derived axis so its largest value falls inside.
inline constexpr double kAxisPad = 2.220446049250313e-15;
// Three times 2^-52, the pad of the detector radial range.
inline constexpr double kDetectorAxisPad = 6.661338147750939e-16;

struct BinAxis {
    double origin = 0.0;
    double width = 0.0;
    std::uint64_t n = 0;

    // n bins from lo up to hi + pad.
    static BinAxis spanning(double lo, double hi, double pad, std::uint64_t n) {
        return {lo, (hi + pad - lo) / static_cast<double>(n), n};
    }
    // n bins of `step`, bin 0 centred on `first` (an azimuthal pair).
    static BinAxis centred(double first, double step, std::uint64_t n) { return {first + step * -0.5, step, n}; }

    // Position of v in bins from the origin.
    double position(double v) const { return (v - origin) / width; }
    double left(std::int64_t k) const { return static_cast<double>(k) * width + origin; }
    std::int64_t floor_index(double v) const { return saturating_i64(std::floor(position(v))); }

    // Bin 0 below the axis and for NaN, the last bin beyond it.
    std::uint64_t clamped(double v) const { return std::min(saturating_u64(position(v)), n - 1); }
    // A periodic axis: the floor's Euclidean remainder.
    std::uint64_t wrapped(double v) const { return euclid_rem(floor_index(v), n); }
    // A periodic axis as the detector's own azimuths use it: truncation, then remainder.
    std::uint64_t truncated_wrapped(double v) const { return saturating_u64(position(v)) % n; }
};

}  // namespace kestoral
