#pragma once
// Rings as bands of a smoothed histogram of peak distances from the common ring
// centre, one ellipse per band. Suits detectors close to perpendicular to the beam.
#include <cstdint>
#include <optional>
#include <span>

#include "calibration/ellipse.h"
#include "calibration/point.h"
#include "calibration/ring_center.h"

namespace kestoral::calibration {

struct RadialRingOptions {
    std::optional<double> max_axis_ratio = 1.2;  // absent = no test
    double bin_width_px = 2.0;                   // raised to 0.1 when below
    double smooth_sigma_bins = 1.5;
    std::uint64_t min_bin_count = 8;
    double band_halfwidth_px = 6.0;  // also the inlier threshold of a band's ellipse
    std::uint64_t min_ring_points = 8;
    double max_radius_px = 5000.0;
};

// Nothing when no centre is found or no band yields an ellipse; otherwise the
// ellipses by semi_major ascending and, per peak, the ellipse it is an inlier of.
std::optional<RansacEllipseResult> find_rings_radial(std::span<const Point> peaks, const RadialRingOptions& options,
                                                     const RingCenterOptions& ring_center_options,
                                                     const InterruptCheck& interrupt = {});

}  // namespace kestoral::calibration
