#include "calibration/ellipse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kestoral::calibration {
namespace {

std::vector<Point> ellipse_points(double x0, double y0, double a, double b, double theta, int n) {
    std::vector<Point> points;
    for (int k = 0; k < n; ++k) {
        const double t = 2.0 * M_PI * k / n + 0.1;
        const double u = a * std::cos(t);
        const double v = b * std::sin(t);
        points.emplace_back(x0 + u * std::cos(theta) - v * std::sin(theta), y0 + u * std::sin(theta) + v * std::cos(theta));
    }
    return points;
}

TEST(FitConicLsq, RecoversExactEllipses) {
    struct Case {
        double x0, y0, a, b, theta;
        int n;
    };
    const Case cases[] = {
        {512.0, 480.0, 300.0, 250.0, 0.4, 40},
        {100.0, 200.0, 80.0, 60.0, -1.2, 5},     // five points determine it
        {1024.0, 1000.0, 400.0, 300.0, 0.0, 64},  // major axis along d1
        {1024.0, 1000.0, 400.0, 300.0, M_PI / 2, 64},
        {700.0, 900.0, 350.0, 349.0, 1e-9, 64},   // nearly a circle, tiny B
    };
    for (const Case& c : cases) {
        const auto fit = fit_conic_lsq(ellipse_points(c.x0, c.y0, c.a, c.b, c.theta, c.n));
        ASSERT_TRUE(fit) << c.theta;
        EXPECT_NEAR(fit->center.first, c.x0, 1e-6);
        EXPECT_NEAR(fit->center.second, c.y0, 1e-6);
        EXPECT_NEAR(fit->semi_major, c.a, 1e-6);
        EXPECT_NEAR(fit->semi_minor, c.b, 1e-6);
        // The axis is a direction: θ and θ ± π are the same axis.
        const double turn = std::remainder(fit->theta - c.theta, M_PI);
        EXPECT_NEAR(turn, 0.0, 1e-6) << "theta " << fit->theta << " for " << c.theta;
        EXPECT_GT(fit->conic[0], 0.0);
        EXPECT_EQ(std::fabs(fit->conic[5]), 1.0);
        EXPECT_LE(std::fabs(fit->theta), M_PI / 2);
    }
}

TEST(FitConicLsq, NoEllipseFromTooFewPointsHyperbolasOrImaginaryConics) {
    const auto circle = ellipse_points(50.0, 60.0, 10.0, 10.0, 0.0, 4);
    EXPECT_FALSE(fit_conic_lsq(circle));

    std::vector<Point> hyperbola;
    for (double t : {-1.5, -0.7, 0.0, 0.6, 1.4, 2.0}) hyperbola.emplace_back(100.0 + 20.0 * std::cosh(t), 40.0 + 10.0 * std::sinh(t));
    EXPECT_FALSE(fit_conic_lsq(hyperbola));

    // A x² + C y² = -1 has no real points; its own coefficients, fed as data on the
    // line x = y = t, give a system whose ellipse test fails.
    std::vector<Point> line;
    for (int k = 0; k < 8; ++k) line.emplace_back(k, k);
    EXPECT_FALSE(fit_conic_lsq(line));
}

TEST(FitConicLsq, NegativeSolutionIsNormalisedToPositiveA) {
    // With the origin outside the ellipse the solution of the F = -1 system has A < 0.
    const auto fit = fit_conic_lsq(ellipse_points(100.0, 100.0, 30.0, 20.0, 0.3, 12));
    ASSERT_TRUE(fit);
    EXPECT_GT(fit->conic[0], 0.0);
    EXPECT_EQ(fit->conic[5], 1.0);
}

TEST(SampsonDistance, Table) {
    const Conic unit_circle = {1.0, 0.0, 1.0, 0.0, 0.0, -1.0};
    struct Case {
        Conic conic;
        Point point;
        double expected;
    };
    const Case cases[] = {
        {unit_circle, {1.0, 0.0}, 0.0},
        {unit_circle, {2.0, 0.0}, 0.75},                // |4 - 1| / 4
        {unit_circle, {0.0, 0.5}, 0.75},                // |0.25 - 1| / 1
        {unit_circle, {0.0, 0.0}, INFINITY},            // vanishing gradient
        {{0.0, 0.0, 0.0, 1.0, 0.0, -3.0}, {5.0, 9.0}, 2.0},  // the line x = 3
    };
    for (const Case& c : cases) EXPECT_EQ(sampson_distance(c.conic, c.point), c.expected);
}

}  // namespace
}  // namespace kestoral::calibration
