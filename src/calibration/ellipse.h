#pragma once
// Ellipses from points: the algebraic conic fit that every ellipse of the calibration
// comes from, and the point-to-conic distance of the inlier tests.
#include <array>
#include <optional>
#include <span>

#include "calibration/point.h"

namespace kestoral::calibration {

// A x² + B x y + C y² + D x + E y + F = 0 with x = d1, y = d2 (pixels).
using Conic = std::array<double, 6>;

struct EllipseFit {
    Conic conic{};          // A > 0, F = ±1
    Point center{};         // (x, y)
    double semi_major = 0;  // ≥ semi_minor > 0
    double semi_minor = 0;
    double theta = 0;       // major axis from the d1 axis towards d2, in [-π/2, π/2]
};

// Least-squares fit with F fixed at -1; absent for fewer than 5 points, a singular
// system or a conic that is not a real ellipse.
std::optional<EllipseFit> fit_conic_lsq(std::span<const Point> points);

// |Q| / |∇Q| at the point, +inf where the gradient vanishes.
double sampson_distance(const Conic& conic, Point point);

}  // namespace kestoral::calibration
