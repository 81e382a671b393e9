/*
 * Turns fitted ellipses of known calibrant rings into a starting detector geometry.
 * bootstrap_geometry matches each ellipse to its ring angle, keeps its centre, axis ratio and a
 * tilt-free distance, and, where the cone can be inverted, a full per-ellipse candidate. If the
 * median axis ratio shows a real tilt, it returns the component-wise median of the candidates;
 * otherwise it returns a flat geometry centred on the mean ring centre.
 */
#include "calibration/inversion.h"

#include <algorithm>
#include <cmath>

#include "calibration/stable_sort.h"

namespace kestoral::calibration {

namespace {

std::vector<double> sorted_copy(std::span<const double> values) {
    return permuted(values, stable_order_ascending(values));
}

double mean_of(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

// Overwrites the caller's vector with its sorted copy, so the caller sees it sorted afterwards.
double median_of(std::vector<double>& values) {
    values = sorted_copy(values);
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

BootstrapCandidate median_bootstrap_geometry(std::span<const BootstrapCandidate> candidates) {
    // Each field takes its median on its own, so the result need not equal any one candidate.
    const auto median_of_field = [&](double BootstrapCandidate::*field) {
        std::vector<double> values;
        values.reserve(candidates.size());
        for (const BootstrapCandidate& c : candidates) values.push_back(c.*field);
        return median_of(values);
    };
    return {median_of_field(&BootstrapCandidate::distance), median_of_field(&BootstrapCandidate::poni1),
            median_of_field(&BootstrapCandidate::poni2), median_of_field(&BootstrapCandidate::rot1),
            median_of_field(&BootstrapCandidate::rot2)};
}

std::optional<BootstrapGeometry> bootstrap_geometry(std::span<const EllipseFit> ellipses,
                                                    std::span<const std::optional<std::uint64_t>> ring_index,
                                                    std::span<const std::optional<double>> ring_angles, double pixel1,
                                                    double pixel2) {
    // The geometric mean of the pixel sizes converts minor-axis lengths from pixels to metres.
    const double pixel = std::sqrt(pixel1 * pixel2);
    std::vector<double> centers1, centers2, axis_ratios, simple_distances;
    std::vector<BootstrapCandidate> candidates;

    // Ellipses beyond the shorter of the two spans are ignored.
    const std::size_t n = std::min(ellipses.size(), ring_index.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!ring_index[i] || *ring_index[i] >= ring_angles.size()) continue;
        const std::optional<double> angle = ring_angles[*ring_index[i]];
        if (!angle) continue;
        const EllipseFit& e = ellipses[i];
        const double a = e.semi_major;
        const double b = e.semi_minor;
        const double c1 = e.center.first;
        const double c2 = e.center.second;
        const double phi = e.theta;
        const double two_theta = *angle;

        centers1.push_back(c1);
        centers2.push_back(c2);
        axis_ratios.push_back(a / b);
        const double t = std::tan(two_theta);
        // An untilted cone gives a circle of radius d tan 2θ, so d = b·pixel / tan 2θ; for example
        // b = 100, pixel = 1e-4 m and t = 0.5 give 0.02 m.
        if (t > 0.0) simple_distances.push_back((b * pixel) / t);

        // The negated test also drops NaN values; the full inversion needs a positive tan 2θ below
        // π/2.
        if (!(a >= b && a > 0.0 && b > 0.0 && two_theta > 0.0 && two_theta < 1.5707963267948966)) continue;
        const double q = b / a;
        // s is sin² of the tilt and is clamped to [0, 1] against rounding; a = b gives s = 0, tilt
        // 0 and shift 0.
        double s = (1.0 - q * q) / (1.0 + t * t);
        if (s < 0.0) s = 0.0;
        if (s > 1.0) s = 1.0;
        const double c = 1.0 - s;
        if (c <= 0.0) continue;
        const double tilt = std::atan2(std::sqrt(s), std::sqrt(c));
        const double den = c - t * t * s;
        // A non-positive den means the formula cannot place the point of normal incidence, so that
        // ellipse gives no candidate.
        if (den <= 0.0) continue;
        const double distance = (std::sqrt(pixel1 * pixel2) * (b * b)) / (a * t);
        const double shift = ((1.0 + t * t) * ((std::sqrt(s) * distance) * std::sqrt(c))) / den;
        // rot2 turns the plane the other way round than rot1 (t3 gains +x1 sin rot2
        // but -x2 sin rot1), so the tilt's projection on d1 enters rot2 negated.
        candidates.push_back({distance, (c1 + 0.5) * pixel1 + shift * std::cos(phi),
                              (c2 + 0.5) * pixel2 + shift * std::sin(phi), tilt * std::sin(phi),
                              -(tilt * std::cos(phi))});
    }
    if (centers1.empty() || simple_distances.empty()) return std::nullopt;

    const std::vector<double> ratios_sorted = sorted_copy(axis_ratios);
    // For an even count this takes the upper middle rather than the mean of the two middles.
    const double median_ratio = ratios_sorted[ratios_sorted.size() / 2];

    BootstrapGeometry result;
    result.ring_center_d1 = (mean_of(centers1) + 0.5) * pixel1;
    result.ring_center_d2 = (mean_of(centers2) + 0.5) * pixel2;
    // Ratios below 1.05 count as untilted: rot1 and rot2 stay 0 and the PONI is the mean ring
    // centre.
    if (median_ratio >= 1.05 && !candidates.empty()) {
        const BootstrapCandidate m = median_bootstrap_geometry(candidates);
        result.distance = m.distance;
        result.poni1 = m.poni1;
        result.poni2 = m.poni2;
        result.rot1 = m.rot1;
        result.rot2 = m.rot2;
    } else {
        result.distance = mean_of(simple_distances);
        result.poni1 = result.ring_center_d1;
        result.poni2 = result.ring_center_d2;
    }
    return result;
}

}  // namespace kestoral::calibration
