#pragma once
// Detector model: pixel positions in the laboratory frame, 2θ, χ, solid angle and
// polarization. Pure functions; whole-image maps run as parallel loops on the
// current TBB arena, and every result is bit-identical to the point-wise helpers
// below (fixed operation order, no contraction), whatever the thread count.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "poni.h"

namespace kestoral {

// A PONI geometry together with an image shape: n1 rows, n2 columns.
struct DetectorGeometry {
    PoniGeometry poni;
    std::uint64_t n1 = 0;
    std::uint64_t n2 = 0;
};

// Two parallel arrays: detector-plane offsets (d1, d2) in metres, or pixel-unit
// points (x1, x2), depending on the operation.
struct PlanePoints {
    std::vector<double> d1;
    std::vector<double> d2;
};

struct TthChi {
    std::vector<double> tth;
    std::vector<double> chi;
};

// ---------------------------------------------------------------------------
// Point-wise core. Table builders use these directly for sub-pixel points; the
// whole-image maps are built from the same expressions.

// Sines and cosines of the three rotations and the distance, evaluated once.
struct Rotation {
    double s1, c1, s2, c2, s3, c3, distance;

    static Rotation of(const PoniGeometry& g) noexcept {
        return Rotation{std::sin(g.rot1), std::cos(g.rot1), std::sin(g.rot2), std::cos(g.rot2),
                        std::sin(g.rot3), std::cos(g.rot3), g.distance};
    }

    // Each of t1, t2, t3 is a term of d1, a term of d2 and a fixed term, summed
    // as (d1 + d2) − fixed, t3 as (d1 − d2) + fixed: a grid of points can reuse
    // the terms of its rows and columns and still get the same bits.
    struct Terms {
        double t1, t2, t3;
    };
    Terms d1_terms(double d1) const noexcept { return {d1 * c2 * c3, d1 * c2 * s3, d1 * s2}; }
    Terms d2_terms(double d2) const noexcept {
        return {d2 * (c3 * s1 * s2 - c1 * s3), d2 * (c1 * c3 + s1 * s2 * s3), d2 * c2 * s1};
    }
    Terms fixed_terms() const noexcept {
        const double L = distance;
        return {L * (c1 * c3 * s2 + s1 * s3), L * (c1 * s2 * s3 - c3 * s1), L * c1 * c2};
    }
    static Terms sum(const Terms& of_d1, const Terms& of_d2, const Terms& fixed) noexcept {
        return {of_d1.t1 + of_d2.t1 - fixed.t1, of_d1.t2 + of_d2.t2 - fixed.t2, of_d1.t3 - of_d2.t3 + fixed.t3};
    }

    double t1(double d1, double d2) const noexcept { return d1_terms(d1).t1 + d2_terms(d2).t1 - fixed_terms().t1; }
    double t2(double d1, double d2) const noexcept { return d1_terms(d1).t2 + d2_terms(d2).t2 - fixed_terms().t2; }
    double t3(double d1, double d2) const noexcept { return d1_terms(d1).t3 - d2_terms(d2).t3 + fixed_terms().t3; }
};

// Detector-plane offset of a pixel-unit coordinate: x × pixel − poni.
inline double plane_offset(double x, double pixel, double poni) noexcept { return x * pixel - poni; }

inline double two_theta_of(double t1, double t2, double t3) noexcept {
    return std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3);
}

inline double chi_of(double t1, double t2) noexcept { return std::atan2(t1, t2); }

// Solid-angle factor from the unrotated offsets: (L / sqrt(L² + (d2² + d1²)))³.
inline double solid_angle_of(double distance, double d1, double d2) noexcept {
    const double r = distance / std::sqrt(distance * distance + (d2 * d2 + d1 * d1));
    return r * r * r;
}

// Polarization factor for c = cos²(2θ), azimuth χ and factor f.
inline double polarization_of(double c, double chi, double factor) noexcept {
    return 0.5 * ((c + 1.0) - std::cos(chi + chi) * factor * (1.0 - c));
}

inline double cos_squared(double tth) noexcept { return std::cos(tth) * std::cos(tth); }

// 2θ of one pixel-unit point (x1, x2); equals tth_at for the same point.
inline double point_two_theta(const PoniGeometry& g, const Rotation& r, double x1, double x2) noexcept {
    const double d1 = plane_offset(x1, g.pixel1, g.poni1);
    const double d2 = plane_offset(x2, g.pixel2, g.poni2);
    return two_theta_of(r.t1(d1, d2), r.t2(d1, d2), r.t3(d1, d2));
}

// (2θ, χ) of one pixel-unit point; equals tth_chi_at for the same point.
struct PointAngles {
    double tth;
    double chi;
};
inline PointAngles point_angles(const PoniGeometry& g, const Rotation& r, double x1, double x2) noexcept {
    const double d1 = plane_offset(x1, g.pixel1, g.poni1);
    const double d2 = plane_offset(x2, g.pixel2, g.poni2);
    const double t1 = r.t1(d1, d2);
    const double t2 = r.t2(d1, d2);
    return PointAngles{two_theta_of(t1, t2, r.t3(d1, d2)), chi_of(t1, t2)};
}

// ---------------------------------------------------------------------------
// Array operations.

// n1·n2 with an overflow check (InternalFault when it does not fit).
std::uint64_t pixel_count(std::uint64_t n1, std::uint64_t n2);

// 2θ and χ of arbitrary pixel-unit points (no 0.5 added).
TthChi tth_chi_at(const DetectorGeometry& g, std::span<const double> x1, std::span<const double> x2);
std::vector<double> tth_at(const DetectorGeometry& g, std::span<const double> x1, std::span<const double> x2);

// Per-pixel maps of every pixel centre, row-major, n1·n2 long.
TthChi tth_chi_array(const DetectorGeometry& g);
std::vector<double> solid_angle_array(const DetectorGeometry& g);
// Per element: cos²(2θ) first, then the polarization factor over the common length.
std::vector<double> polarization_array(double factor, std::span<const double> tth, std::span<const double> chi);

}  // namespace kestoral
