#include "calibration/verify.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "calibration/calibrant.h"
#include "calibration/refinement.h"
#include "calibration/stable_sort.h"

namespace kestoral::calibration {

namespace {

// Half the span of the central differences, px: small against a ring's curvature,
// large enough that the difference of two 2θ keeps its digits.
constexpr double kGradientStep = 0.25;

// Distance from `angle` to the nearest of the ascending `rings`.
double nearest_ring_distance(const std::vector<double>& rings, double angle) {
    const auto above = std::lower_bound(rings.begin(), rings.end(), angle);
    double best = INFINITY;
    if (above != rings.end()) best = *above - angle;
    if (above != rings.begin()) best = std::min(best, angle - *(above - 1));
    return best;
}

}  // namespace

Verification verify_geometry(const PoniGeometry& geometry, std::span<const Point> peaks,
                             std::span<const double> d_spacings) {
    Verification verification;
    if (peaks.empty()) return verification;

    std::vector<double> rings;
    rings.reserve(d_spacings.size());
    for (double d : d_spacings) {
        const std::optional<double> angle = ring_two_theta(geometry.wavelength, d);
        if (angle && std::isfinite(*angle)) rings.push_back(*angle);
    }
    rings = permuted<double>(rings, stable_order_ascending(rings));

    const ForwardModel model(geometry);
    std::size_t explained = 0;
    std::size_t near = 0;
    double sum_squares = 0.0;
    for (const auto& [d1, d2] : peaks) {
        if (rings.empty()) break;
        const double angle = model.two_theta(d1, d2);
        const double g1 = (model.two_theta(d1 + kGradientStep, d2) - model.two_theta(d1 - kGradientStep, d2)) /
                          (2.0 * kGradientStep);
        const double g2 = (model.two_theta(d1, d2 + kGradientStep) - model.two_theta(d1, d2 - kGradientStep)) /
                          (2.0 * kGradientStep);
        const double distance_px = nearest_ring_distance(rings, angle) / std::hypot(g1, g2);
        // NaN and infinite distances fail both tests below.
        if (!(distance_px <= 2.0)) continue;
        ++near;
        sum_squares += distance_px * distance_px;
        if (distance_px <= 1.0) ++explained;
    }
    verification.explained_fraction = static_cast<double>(explained) / static_cast<double>(peaks.size());
    if (near > 0) verification.rms_px = std::sqrt(sum_squares / static_cast<double>(near));
    return verification;
}

}  // namespace kestoral::calibration
