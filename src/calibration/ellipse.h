#pragma once
// Ellipses from points: the algebraic conic fit that every ellipse of the calibration
// comes from, the point-to-conic distance of the inlier tests, and the RANSAC split
// of a peak list into ellipses.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/point.h"
#include "interrupt_clock.h"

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

struct RansacEllipseOptions {
    std::optional<double> max_axis_ratio;  // semi_major / semi_minor; absent = no limit
    double inlier_threshold = 1.5;         // px, Sampson distance
    std::uint64_t min_inliers = 10;
    std::uint64_t max_iterations = 2000;  // samples per ellipse search
    std::uint64_t max_ellipses = 12;
    double dedupe_center_dist = 5.0;  // px
    double dedupe_size_rel = 0.02;
    std::uint64_t rng_seed = 13907096686470247510ULL;
};

struct RansacEllipseResult {
    std::vector<EllipseFit> ellipses;                       // by semi_major, ascending
    std::vector<std::optional<std::uint64_t>> assignments;  // per input point: index into `ellipses`
};

// Peels ellipses off the points one at a time from random five-point samples, merges
// those that describe the same ring and orders them by size. Fails only by what
// `interrupt`, consulted as the samples go on, throws.
RansacEllipseResult detect_ellipses_ransac(std::span<const Point> points, const RansacEllipseOptions& options,
                                           const InterruptCheck& interrupt = {});

// Joins ellipses with close centres and sizes (union-find) and refits every group on
// all its points; assignments follow the groups.
void merge_duplicate_ellipses(RansacEllipseResult& result, std::span<const Point> points,
                              const RansacEllipseOptions& options);

// Root of i, pointing every element on the way straight at it.
std::size_t union_find_root(std::vector<std::size_t>& parent, std::size_t i);

// Stable sort of the ellipses by semi_major ascending, assignments renumbered to match.
void order_by_semi_major(RansacEllipseResult& result);

}  // namespace kestoral::calibration
