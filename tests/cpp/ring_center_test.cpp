/*
 * Tests ring_center_ransac, which takes peak points and options and returns an optional centre as
 * a pair. The circle helper puts points on exact circles. The tests check that such circles give
 * back their centre, including one off the detector. They check the cases that return nothing: too
 * few points, zero trials, collinear points and a ring outside the allowed radius. They also check
 * recovery from jittered rings with uniform outliers, and results under degenerate radial bin
 * widths.
 */
#include "calibration/ring_center.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kestoral::calibration {
namespace {

// Puts n points evenly spaced in angle, the k-th at 2πk/n + phase; for example n = 4 with phase 0
// gives (ca+r, cb), (ca, cb+r), (ca−r, cb), (ca, cb−r).
std::vector<Point> circle(double ca, double cb, double radius, int n, double phase = 0.0) {
    std::vector<Point> points;
    for (int k = 0; k < n; ++k) {
        const double t = 2.0 * M_PI * k / n + phase;
        points.emplace_back(ca + radius * std::cos(t), cb + radius * std::sin(t));
    }
    return points;
}

TEST(RingCenterRansac, ExactCircleGivesItsCentre) {
    // Three points are the fewest that fix a circle, and 40 gives a large consensus; both must
    // land within 1e-9 of the true centre.
    for (int n : {3, 40}) {
        const auto centre = ring_center_ransac(circle(512.0, 512.0, 100.0, n, 0.3), {});
        ASSERT_TRUE(centre);
        EXPECT_NEAR(centre->first, 512.0, 1e-9);
        EXPECT_NEAR(centre->second, 512.0, 1e-9);
    }
    // A centre at a negative coordinate must still be returned; only its first coordinate is
    // checked.
    const auto off_detector = ring_center_ransac(circle(-10.0, 300.0, 50.0, 12), {});
    ASSERT_TRUE(off_detector);
    EXPECT_NEAR(off_detector->first, -10.0, 1e-9);
}

TEST(RingCenterRansac, NoCentre) {
    const RingCenterOptions defaults;
    // Two points cannot fix a circle, so even default options must give no centre.
    EXPECT_FALSE(ring_center_ransac(circle(0, 0, 10, 2), defaults));
    RingCenterOptions no_trials;
    no_trials.max_trials = 0;
    EXPECT_FALSE(ring_center_ransac(circle(0, 0, 10, 10), no_trials));
    const std::vector<Point> collinear = {{0, 0}, {1, 1}, {2, 2}, {5, 5}};
    EXPECT_FALSE(ring_center_ransac(collinear, defaults));
    EXPECT_FALSE(ring_center_ransac(circle(6000.0, 0.0, 100.0, 20), defaults));  // beyond max_radius_px
}

TEST(RingCenterRansac, NoisyRingsWithOutliers) {
  // Fewer peaks than the 1250 bins count only non-empty bins; more use dense counters.
  for (int per_ring : {120, 500}) {
    // A fixed seed makes the peaks the same on every run. The final check calls twice on the same
    // peaks and expects equal optionals, so the search itself must not vary between calls.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> jitter(0.0, 0.3);
    std::uniform_real_distribution<double> anywhere(0.0, 2048.0);
    std::vector<Point> peaks;
    for (double radius : {150.0, 260.0, 410.0}) {
        for (const auto& [a, b] : circle(1010.5, 987.25, radius, per_ring)) peaks.emplace_back(a + jitter(rng), b + jitter(rng));
    }
    // Sixty outliers spread uniformly over a 2048 px square, on top of three jittered rings around
    // (1010.5, 987.25).
    for (int k = 0; k < 60; ++k) peaks.emplace_back(anywhere(rng), anywhere(rng));
    const auto centre = ring_center_ransac(peaks, {});
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->first, 1010.5, 0.5);
    EXPECT_NEAR(centre->second, 987.25, 0.5);
    EXPECT_EQ(ring_center_ransac(peaks, {}), centre);  // reproducible
  }
}

TEST(RingCenterRansac, HugeOrEmptyBinCountsScoreTheSame) {
    const auto peaks = circle(300.0, 320.0, 90.0, 30, 0.2);
    // A bin width of 0 saturates the bin count; every candidate still gets scored.
    for (double width : {0.0, 1e-300, std::numeric_limits<double>::min()}) {
        // Besides 0, 1e-300 and the smallest normal double are positive but tiny widths, so they
        // fall into the same huge-bin-count case.
        RingCenterOptions options;
        options.radial_bin_width = width;
        const auto centre = ring_center_ransac(peaks, options);
        ASSERT_TRUE(centre);
        EXPECT_NEAR(centre->first, 300.0, 1e-6);
    }
    // A negative or NaN width gives no bins: every candidate scores 0 and the first stays.
    RingCenterOptions none;
    // Only the presence of a centre is checked here, not its value.
    none.radial_bin_width = -1.0;
    ASSERT_TRUE(ring_center_ransac(peaks, none));
}

}  // namespace
}  // namespace kestoral::calibration
