/*
 * Measures how far each peak lies from its nearest calibrant ring, in pixels, and condenses those
 * distances into statistics. peak_ring_distances turns the d-spacings into 2θ angles sorted
 * ascending, then for each peak evaluates the forward model five times: once at the peak for
 * nearest_rings and four times for a central-difference gradient that converts an angle difference
 * into pixels. verify_distances counts the peaks within 1 px and the rms of those within 2 px.
 */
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

struct RingAngle {
    double angle;
    std::uint64_t ring;
};

struct Nearest {
    std::optional<std::uint64_t> ring;
    double difference;       // to the nearest ring
    double next_difference;  // to the nearest of the others
};

// The nearest of the rings (ascending by angle) to `angle`, and the differences to it
// and to the runner-up, which lies beside the nearest on one side or the other.
Nearest nearest_rings(const std::vector<RingAngle>& rings, double angle) {
    // The ring below replaces the first ring at or above the angle only when strictly closer, so a
    // peak midway goes to the higher ring; with no ring above, the infinite difference lets the
    // ring below win.
    const auto above = std::lower_bound(rings.begin(), rings.end(), angle,
                                        [](const RingAngle& r, double a) { return r.angle < a; });
    Nearest nearest{std::nullopt, INFINITY, INFINITY};
    auto chosen = rings.end();
    if (above != rings.end()) {
        chosen = above;
        nearest.difference = above->angle - angle;
    }
    if (above != rings.begin() && !(nearest.difference <= angle - (above - 1)->angle)) {
        chosen = above - 1;
        nearest.difference = angle - (above - 1)->angle;
    }
    if (chosen == rings.end()) return nearest;
    nearest.ring = chosen->ring;
    // The runner-up is a neighbour of the chosen ring in angle order, so only those are compared:
    // for rings at 0.10, 0.20, 0.30 and a peak at 0.16, 0.20 is chosen at 0.04 and 0.10 is the
    // runner-up at 0.06.
    const auto first = chosen - std::min<std::ptrdiff_t>(chosen - rings.begin(), 1);
    const auto last = chosen + std::min<std::ptrdiff_t>(rings.end() - chosen, 2);
    for (auto other = first; other != last; ++other) {
        if (other == chosen) continue;
        nearest.next_difference = std::min(nearest.next_difference, std::fabs(other->angle - angle));
    }
    return nearest;
}

}  // namespace

std::vector<RingDistance> peak_ring_distances(const PoniGeometry& geometry, std::span<const Point> peaks,
                                              std::span<const double> d_spacings) {
    std::vector<double> angles;
    std::vector<std::uint64_t> indices;
    for (std::size_t k = 0; k < d_spacings.size(); ++k) {
        const std::optional<double> angle = ring_two_theta(geometry.wavelength, d_spacings[k]);
        // Rings without a finite angle are left out before sorting, so the sorted list holds no
        // NaN.
        if (!angle || !std::isfinite(*angle)) continue;
        angles.push_back(*angle);
        indices.push_back(k);
    }
    std::vector<RingAngle> rings;
    rings.reserve(angles.size());
    for (std::size_t i : stable_order_ascending(angles)) rings.push_back({angles[i], indices[i]});

    const ForwardModel model(geometry);
    std::vector<RingDistance> distances;
    distances.reserve(peaks.size());
    for (const auto& [d1, d2] : peaks) {
        // The gradient of 2θ in rad per pixel; dividing an angle difference by it gives a
        // first-order distance, so 0.001 rad at 0.0002 rad/px is 5 px.
        const double g1 = (model.two_theta(d1 + kGradientStep, d2) - model.two_theta(d1 - kGradientStep, d2)) /
                          (2.0 * kGradientStep);
        const double g2 = (model.two_theta(d1, d2 + kGradientStep) - model.two_theta(d1, d2 - kGradientStep)) /
                          (2.0 * kGradientStep);
        const Nearest nearest = nearest_rings(rings, model.two_theta(d1, d2));
        const double gradient = std::hypot(g1, g2);
        const double px = nearest.difference / gradient;
        // A zero gradient or a NaN angle makes the distance non-finite, and the ring is then
        // dropped so the peak counts as unmeasured.
        distances.push_back({std::isfinite(px) ? nearest.ring : std::nullopt, px, nearest.next_difference / gradient});
    }
    return distances;
}

Verification verify_geometry(const PoniGeometry& geometry, std::span<const Point> peaks,
                             std::span<const double> d_spacings) {
    return verify_distances(peak_ring_distances(geometry, peaks, d_spacings));
}

Verification verify_distances(std::span<const RingDistance> distances) {
    Verification verification;
    if (distances.empty()) return verification;
    std::size_t explained = 0;
    std::size_t near = 0;
    double sum_squares = 0.0;
    for (const RingDistance& distance : distances) {
        // NaN and infinite distances fail both tests below.
        if (!(distance.px <= 2.0)) continue;
        ++near;
        sum_squares += distance.px * distance.px;
        if (distance.px <= 1.0) ++explained;
    }
    // The fraction is over all peaks, unmeasured ones included; the rms only over the near ones.
    verification.explained_fraction = static_cast<double>(explained) / static_cast<double>(distances.size());
    if (near > 0) verification.rms_px = std::sqrt(sum_squares / static_cast<double>(near));
    return verification;
}

}  // namespace kestoral::calibration
