#pragma once
// Which calibrant ring each detected ellipse belongs to, from the invariant that a
// ring's semi-major axis grows roughly as tan 2θ on a near-perpendicular detector.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/ellipse.h"

namespace kestoral::calibration {

struct RingIdOptions {
    double ratio_tolerance = 0.02;
    std::uint64_t max_anchor_ring = 8;
    std::uint64_t min_matches = 3;
};

struct RingIdResult {
    std::optional<std::uint64_t> anchor_ring;
    std::vector<std::optional<std::uint64_t>> ring_index;  // one per ellipse, input order
    std::uint64_t n_matched = 0;
    bool confident = false;

    bool operator==(const RingIdResult&) const = default;
};

// Ellipses are taken in the given order (callers pass them sorted by semi-major
// axis); only `semi_major` is read. Never fails: problems leave ellipses unmatched.
RingIdResult identify_rings_by_ratio(std::span<const EllipseFit> ellipses, std::span<const double> d_spacings,
                                     double wavelength, const RingIdOptions& options);

}  // namespace kestoral::calibration
