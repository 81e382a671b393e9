#pragma once
// A starting geometry from ellipses whose calibrant ring is known: each ellipse is
// a cone of known opening cut by the detector plane, so its shape gives the tilt,
// its minor axis the distance and its shifted centre the point of normal incidence.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/ellipse.h"

namespace kestoral::calibration {

// The geometry one ellipse inverts to (m, m, m, rad, rad).
struct BootstrapCandidate {
    double distance = 0.0;
    double poni1 = 0.0;
    double poni2 = 0.0;
    double rot1 = 0.0;
    double rot2 = 0.0;

    bool operator==(const BootstrapCandidate&) const = default;
};

struct BootstrapGeometry {
    double distance = 0.0;
    double poni1 = 0.0;
    double poni2 = 0.0;
    double rot1 = 0.0;
    double rot2 = 0.0;
    double ring_center_d1 = 0.0;  // m
    double ring_center_d2 = 0.0;  // m
};

// Sorts `values` (non-empty) and gives its middle, or the mean of the two middles.
double median_of(std::vector<double>& values);

// Component-wise median of non-empty candidates.
BootstrapCandidate median_bootstrap_geometry(std::span<const BootstrapCandidate> candidates);

// `ring_index` holds one entry per ellipse, `ring_angles` one 2θ per calibrant ring.
// Nothing when no identified ellipse has a ring angle with tan 2θ > 0.
std::optional<BootstrapGeometry> bootstrap_geometry(std::span<const EllipseFit> ellipses,
                                                    std::span<const std::optional<std::uint64_t>> ring_index,
                                                    std::span<const std::optional<double>> ring_angles, double pixel1,
                                                    double pixel2);

}  // namespace kestoral::calibration
