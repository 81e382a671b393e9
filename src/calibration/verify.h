#pragma once
// Whether a geometry explains the peaks it was found from: each peak's distance to
// its nearest calibrant ring, in pixels, through the forward model. A detector that
// fitted a few wrong rings well still leaves most peaks off every ring.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/point.h"
#include "poni.h"

namespace kestoral::calibration {

struct VerifyThresholds {
    double min_explained = 0.85;  // least fraction of peaks within 1 px of a ring
    double max_rms_px = 0.5;     // largest rms over the peaks within 2 px of a ring
};

struct Verification {
    double explained_fraction = 0.0;  // peaks within 1 px of a ring / all peaks; 0 without peaks
    double rms_px = 0.0;              // over the peaks within 2 px; 0 when there is none

    bool passes(const VerifyThresholds& thresholds) const {
        return explained_fraction >= thresholds.min_explained && rms_px <= thresholds.max_rms_px;
    }
    // More peaks explained, then a smaller rms; equal statistics are no improvement.
    bool better_than(const Verification& other) const {
        if (explained_fraction != other.explained_fraction) return explained_fraction > other.explained_fraction;
        return rms_px < other.rms_px;
    }
};

// Each peak's nearest calibrant ring (index in calibrant order) and its distance in
// pixels: the 2θ difference over the local gradient of 2θ; and the distance to the
// nearest other ring. Rings without an angle at the geometry's wavelength are skipped;
// a peak whose distance cannot be measured (no ring, a non-finite 2θ or gradient) has
// no ring and an infinite or NaN distance.
struct RingDistance {
    std::optional<std::uint64_t> ring;
    double px = 0.0;
    double next_px = INFINITY;  // infinite with a single ring
};
std::vector<RingDistance> peak_ring_distances(const PoniGeometry& geometry, std::span<const Point> peaks,
                                              std::span<const double> d_spacings);

// The statistics of peak_ring_distances; an unmeasured peak is unexplained.
Verification verify_geometry(const PoniGeometry& geometry, std::span<const Point> peaks,
                             std::span<const double> d_spacings);
Verification verify_distances(std::span<const RingDistance> distances);

}  // namespace kestoral::calibration
