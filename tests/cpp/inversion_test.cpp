/*
 * Tests bootstrap_geometry, which estimates distance, PONI and two tilts from fitted ring ellipses
 * whose 2θ is known. The main test draws rings from a known geometry by bisecting the pixel 2θ
 * map, fits conics to them and bootstraps. It then requires every ring point's 2θ under the
 * recovered geometry to be within 1e-4 rad of its target. Other tests pin down the no-tilt
 * fallback for round ellipses, the median axis-ratio rule, refusal of unusable rings, and the
 * median helpers.
 */
#include "calibration/inversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "geometry.h"

namespace kestoral::calibration {
namespace {

using Rings = std::vector<std::optional<std::uint64_t>>;
using Angles = std::vector<std::optional<double>>;

constexpr double kPixel = 1e-4;

// Pixel d has its centre at d + 0.5. The offset from the PONI in metres is rotated into the lab
// frame before 2θ is taken.
double pixel_two_theta(const PoniGeometry& g, double d1, double d2) {
    const Rotation r = Rotation::of(g);
    const double x1 = plane_offset(d1 + 0.5, g.pixel1, g.poni1);
    const double x2 = plane_offset(d2 + 0.5, g.pixel2, g.poni2);
    return two_theta_of(r.t1(x1, x2), r.t2(x1, x2), r.t3(x1, x2));
}

// Points of one ring, found by bisection along rays from the point of normal
// incidence, which lies inside every ring whose 2θ exceeds the tilt.
std::vector<Point> ring_points(const PoniGeometry& g, double two_theta) {
    // The PONI expressed in the same pixel coordinates, where index d has its centre at d + 0.5.
    const double p1 = g.poni1 / g.pixel1 - 0.5;
    const double p2 = g.poni2 / g.pixel2 - 0.5;
    std::vector<Point> points;
    // 72 rays, one every 5°.
    for (int i = 0; i < 72; ++i) {
        const double psi = 2.0 * std::numbers::pi * i / 72.0;
        double lo = 0.0;
        double hi = 20000.0;
        // 100 halvings of [0, 20000] pixels shrink the bracket far below double resolution. lo
        // always stays on the inner side of the ring, where 2θ is below the target.
        for (int step = 0; step < 100; ++step) {
            const double mid = 0.5 * (lo + hi);
            (pixel_two_theta(g, p1 + mid * std::cos(psi), p2 + mid * std::sin(psi)) < two_theta ? lo : hi) = mid;
        }
        points.emplace_back(p1 + lo * std::cos(psi), p2 + lo * std::sin(psi));
    }
    return points;
}

// 100 µm pixels, a 0.1 m distance, and a PONI near pixel (1510, 1470).
PoniGeometry detector(double rot1, double rot2) {
    PoniGeometry g;
    g.pixel1 = g.pixel2 = kPixel;
    g.distance = 0.1;
    g.poni1 = 0.151;
    g.poni2 = 0.147;
    g.rot1 = rot1;
    g.rot2 = rot2;
    g.wavelength = 1e-10;
    return g;
}

TEST(BootstrapGeometry, ReproducesItsOwnRings) {
    struct Case {
        const char* name;
        double rot1;
        double rot2;
        Angles angles;
    };
    // A tilt exactly along d2 leaves the fitted B at rounding noise, so each ring
    // picks one of its two mirror solutions at random and a median over rings would
    // mix them: one ring shows that inversion.
    const Case cases[] = {
        {"perpendicular", 0.0, 0.0, {0.45, 0.55, 0.65}},
        {"rot1 only", 0.3, 0.0, {0.55}},
        {"negative rot2 only", 0.0, -0.35, {0.45, 0.55, 0.65}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Angles& angles = c.angles;
        const PoniGeometry truth = detector(c.rot1, c.rot2);
        std::vector<std::vector<Point>> rings;
        std::vector<EllipseFit> ellipses;
        Rings ids;
        for (const auto& angle : angles) {
            // Ring ids are 0, 1, 2, …, so id k selects angles[k].
            ids.push_back(ids.size());
            rings.push_back(ring_points(truth, *angle));
            const std::optional<EllipseFit> fit = fit_conic_lsq(rings.back());
            ASSERT_TRUE(fit);
            ellipses.push_back(*fit);
        }
        const auto start = bootstrap_geometry(ellipses, ids, angles, kPixel, kPixel);
        ASSERT_TRUE(start);
        // Only the five fitted fields are replaced; wavelength and pixel size stay as in the truth
        // geometry.
        PoniGeometry g = truth;
        g.distance = start->distance;
        g.poni1 = start->poni1;
        g.poni2 = start->poni2;
        g.rot1 = start->rot1;
        g.rot2 = start->rot2;
        double worst = 0.0;
        for (std::size_t k = 0; k < rings.size(); ++k) {
            for (const Point& p : rings[k]) {
                worst = std::max(worst, std::fabs(pixel_two_theta(g, p.first, p.second) - *angles[k]));
            }
        }
        EXPECT_LT(worst, 1e-4);
    }
}

// An axis-aligned ellipse (theta 0) centred by default at pixel (500, 400).
EllipseFit ellipse(double a, double b, double c1 = 500.0, double c2 = 400.0, double theta = 0.0) {
    EllipseFit e{};
    e.semi_major = a;
    e.semi_minor = b;
    e.center = {c1, c2};
    e.theta = theta;
    return e;
}

TEST(BootstrapGeometry, RoundEllipsesFallBackToNoTilt) {
    const double angle = 0.3;
    const auto start = bootstrap_geometry(std::vector{ellipse(200.0, 200.0)}, Rings{0}, Angles{angle}, kPixel, kPixel);
    ASSERT_TRUE(start);
    // Example: a radius of 200 px × 1e-4 m = 0.02 m, divided by tan 0.3 ≈ 0.3093, gives about
    // 0.0647 m.
    EXPECT_DOUBLE_EQ(start->distance, 200.0 * kPixel / std::tan(angle));
    // The PONI is the ellipse centre converted with the d + 0.5 pixel-centre rule: 500.5 × 1e-4 m.
    EXPECT_DOUBLE_EQ(start->poni1, 500.5 * kPixel);
    EXPECT_DOUBLE_EQ(start->poni2, 400.5 * kPixel);
    EXPECT_EQ(start->rot1, 0.0);
    EXPECT_EQ(start->rot2, 0.0);
    EXPECT_EQ(start->ring_center_d1, start->poni1);
}

TEST(BootstrapGeometry, MedianAxisRatioPicksThePath) {
    // The upper middle of an even count decides: 1.06 takes the median path, and
    // with 1.04 in the middle the round fallback is taken.
    const auto tilted = [](std::vector<double> ratios) {
        std::vector<EllipseFit> ellipses;
        Rings rings;
        for (std::size_t i = 0; i < ratios.size(); ++i) {
            ellipses.push_back(ellipse(200.0 * ratios[i], 200.0));
            rings.push_back(0);
        }
        return bootstrap_geometry(ellipses, rings, Angles{0.3}, kPixel, kPixel)->rot2 != 0.0;
    };
    // Sorted as 1.02, 1.04, 1.06, 1.08, the upper middle is 1.06. For 1.02, 1.04, 1.06 the middle
    // is 1.04.
    EXPECT_TRUE(tilted({1.08, 1.02, 1.06, 1.04}));
    EXPECT_FALSE(tilted({1.06, 1.02, 1.04}));
}

TEST(BootstrapGeometry, UnusableRingsGiveNothing) {
    const std::vector ellipses = {ellipse(220.0, 200.0), ellipse(300.0, 280.0)};
    // Unidentified, ring beyond the calibrant, no angle, and 2θ past 90°.
    EXPECT_FALSE(bootstrap_geometry(ellipses, Rings{std::nullopt, 5}, Angles{0.3}, kPixel, kPixel));
    EXPECT_FALSE(bootstrap_geometry(ellipses, Rings{0, 1}, Angles{std::nullopt, 2.0}, kPixel, kPixel));
}

TEST(BootstrapGeometry, Medians) {
    std::vector<double> even = {0.5, 0.25};
    std::vector<double> odd = {0.9, 0.1, 0.2};
    // An even count averages the two middle values: (0.25 + 0.5)/2 = 0.375. Sorted 0.1, 0.2, 0.9
    // gives 0.2.
    EXPECT_EQ(median_of(even), 0.375);
    EXPECT_EQ(median_of(odd), 0.2);
    const std::vector<BootstrapCandidate> candidates = {{0.3, 1, 2, 3, 4}, {0.1, 5, 6, 7, 8}, {0.2, 9, 0, 1, 2}};
    // The median is taken field by field, not candidate by candidate. For example, the second
    // field's values 1, 5, 9 give 5, and the third field's 2, 6, 0 give 2.
    EXPECT_EQ(median_bootstrap_geometry(candidates), (BootstrapCandidate{0.2, 5, 2, 3, 4}));
}

}  // namespace
}  // namespace kestoral::calibration
