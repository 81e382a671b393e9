#include "calibration/auto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "ring_points.h"

namespace kestoral::calibration {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
using Kind = AutoCalibrateError::Kind;

// A success tagged by its detected count, so the winner can be told apart.
AutoCalibrateOutcome success(double explained, double rms_px, std::uint64_t tag) {
    AutoCalibrateResult result;
    result.explained_fraction = explained;
    result.rms_px = rms_px;
    result.n_detected_ellipses = tag;
    return result;
}

AutoCalibrateOutcome failed(Kind kind) { return AutoCalibrateError{kind, {}, {}}; }

TEST(AutoSelection, MostExplainedThenSmallestRmsInFixedOrder) {
    struct Case {
        const char* what;
        std::array<AutoCalibrateOutcome, 3> outcomes;
        std::optional<std::uint64_t> winner;  // tag of the expected success
        Kind error = Kind::NoEllipses;        // expected error when no winner
    };
    const Case cases[] = {
        {"tie keeps radial", {success(0.95, 0.2, 1), failed(Kind::NoEllipses), success(0.95, 0.2, 3)}, 1},
        {"more explained wins over a smaller rms", {success(0.95, 0.1, 1), success(0.97, 0.3, 2), success(0.9, 0.05, 3)}, 2},
        {"equal fractions: smaller rms", {success(0.95, 0.3, 1), success(0.95, 0.2, 2), success(0.95, 0.1, 3)}, 3},
        {"first success kept over a later error", {failed(Kind::NotConfident), success(0.9, 0.5, 2), failed(Kind::NoEllipses)}, 2},
        {"last error is grid's", {failed(Kind::NotConfident), failed(Kind::NotVerified), failed(Kind::NoEllipses)},
         std::nullopt, Kind::NoEllipses},
        {"last error whatever kind", {failed(Kind::NoEllipses), failed(Kind::Refine), failed(Kind::NotVerified)},
         std::nullopt, Kind::NotVerified},
    };
    for (const Case& c : cases) {
        const AutoCalibrateOutcome chosen = select_auto_outcome(c.outcomes);
        if (c.winner) {
            ASSERT_TRUE(std::holds_alternative<AutoCalibrateResult>(chosen)) << c.what;
            EXPECT_EQ(std::get<AutoCalibrateResult>(chosen).n_detected_ellipses, *c.winner) << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<AutoCalibrateError>(chosen)) << c.what;
            EXPECT_EQ(std::get<AutoCalibrateError>(chosen).kind, c.error) << c.what;
        }
    }
}

TEST(AutoErrors, Messages) {
    EXPECT_EQ(AutoCalibrateError{Kind::NoEllipses}.message(), "no ellipses detected by RANSAC");
    EXPECT_EQ(AutoCalibrateError{Kind::NotConfident}.message(),
              "could not confidently assign ellipses to calibrant rings");
    const AutoCalibrateError refine{Kind::Refine, RefineError{RefineError::Kind::SingularNormalMatrix}};
    EXPECT_EQ(refine.message(), "refinement failed: normal-equations matrix is singular");
    // As Python's f"{f:.1%}" and f"{r:.2f}" write them.
    const AutoCalibrateError unverified{Kind::NotVerified, {}, Verification{0.8765, 0.555}};
    EXPECT_EQ(unverified.message(), "calibration not verified: 87.6% of peaks within 1 px of a calibrant ring, rms 0.56 px");
    EXPECT_EQ((AutoCalibrateError{Kind::NotVerified, {}, Verification{0.0, 0.0}}.message()),
              "calibration not verified: 0.0% of peaks within 1 px of a calibrant ring, rms 0.00 px");
}

TEST(AutoRuns, AllFailingRunsReportTheGridError) {
    const Calibrant calibrant{"c", {4.0, 3.0, 2.0}};
    AutoCalibrateOptions options;
    options.method = AutoCalibrateMethod::Auto;
    const auto kind = [&](std::vector<Point> peaks) {
        return std::get<AutoCalibrateError>(run_auto_calibration(peaks, calibrant, 1e-10, 1e-4, 1e-4, options)).kind;
    };
    EXPECT_EQ(kind({}), Kind::NoEllipses);
    // Two peaks: no centre and no ellipse, while the grid finds nothing it can refine.
    EXPECT_EQ(kind({{10.0, 20.0}, {30.0, 5.0}}), Kind::NotConfident);
}

// A perpendicular detector: its rings are circles of radius L tan 2θ around the beam centre.
TEST(AutoRuns, EveryModeRecoversAPerpendicularDetector) {
    const std::vector<double> d_spacings = {4.0, 2.8284271247461903, 2.3094010767585030, 2.0, 1.7888543819998317};
    const Calibrant calibrant{"c", d_spacings};
    const double pixel = 1e-4;
    const double distance = 0.2;
    std::vector<testing::Ring> rings;
    for (double d : d_spacings) {
        const double radius = distance * std::tan(*ring_two_theta(1e-10, d)) / pixel;
        rings.push_back({radius, radius, 80});
    }
    const std::vector<Point> peaks = testing::ring_points(rings, 1000.0, 1100.0, 0.0).points;
    for (AutoCalibrateMethod method : {AutoCalibrateMethod::Radial, AutoCalibrateMethod::Ransac, AutoCalibrateMethod::Auto}) {
        AutoCalibrateOptions options;
        options.method = method;
        options.loss = LossKind::huber(2e-3);
        options.ransac.max_axis_ratio = 1.2;
        const AutoCalibrateOutcome outcome = run_auto_calibration(peaks, calibrant, 1e-10, pixel, pixel, options);
        ASSERT_TRUE(std::holds_alternative<AutoCalibrateResult>(outcome)) << int(method);
        const AutoCalibrateResult& result = std::get<AutoCalibrateResult>(outcome);
        EXPECT_NEAR(result.calibration.geometry.distance, distance, 1e-9);
        EXPECT_NEAR(result.calibration.geometry.poni1, 1000.5 * pixel, 1e-10);
        EXPECT_NEAR(result.calibration.geometry.poni2, 1100.5 * pixel, 1e-10);
        EXPECT_EQ(result.n_detected_ellipses, 5u);
    }
}

RansacEllipseResult detection(std::initializer_list<Point> centers, std::vector<std::optional<std::uint64_t>> assignments) {
    RansacEllipseResult result;
    double size = 10.0;
    for (Point center : centers) {
        EllipseFit ellipse;
        ellipse.center = center;
        ellipse.semi_major = ellipse.semi_minor = size;
        size += 10.0;
        result.ellipses.push_back(ellipse);
    }
    result.assignments = std::move(assignments);
    return result;
}

std::vector<double> first_centers(const RansacEllipseResult& result) {
    std::vector<double> firsts;
    for (const EllipseFit& ellipse : result.ellipses) firsts.push_back(ellipse.center.first);
    return firsts;
}

TEST(AutoCenterFilter, UpperMedianReferenceAndRenumbering) {
    // Reference first coordinate is 12 (index 2 of 10, 11, 12, 100); 100 is dropped.
    const auto kept = filter_center_consistency(
        detection({{10, 0}, {100, 0}, {11, 0}, {12, 0}}, {0, 1, std::nullopt, 3, 2, 1}), 5.0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(first_centers(*kept), (std::vector<double>{10, 11, 12}));
    EXPECT_EQ(kept->assignments, (std::vector<std::optional<std::uint64_t>>{0, std::nullopt, std::nullopt, 2, 1,
                                                                             std::nullopt}));
}

TEST(AutoCenterFilter, WhenItAppliesAndItsEdges) {
    const std::vector<std::optional<std::uint64_t>> assigned = {0, 1};
    // Two ellipses: no filter however far apart.
    EXPECT_EQ(filter_center_consistency(detection({{0, 0}, {1000, 1000}}, assigned), 5.0)->ellipses.size(), 2u);
    // A zero or NaN radius switches it off.
    for (double radius : {0.0, -1.0, kNan}) {
        EXPECT_EQ(filter_center_consistency(detection({{0, 0}, {50, 0}, {1000, 0}}, assigned), radius)->ellipses.size(),
                  3u);
    }
    // Exactly on the radius is kept (reference (0, 0), offset (3, 4)), just inside it is not.
    EXPECT_EQ(filter_center_consistency(detection({{0, 0}, {3, 4}, {0, 0}}, assigned), 5.0)->ellipses.size(), 3u);
    EXPECT_EQ(filter_center_consistency(detection({{0, 0}, {3, 4}, {0, 0}}, assigned), 4.999)->ellipses.size(), 2u);
    // The reference mixes coordinates of different ellipses and may match none of them.
    EXPECT_FALSE(filter_center_consistency(detection({{0, 10}, {10, 0}, {20, 20}}, assigned), 5.0));
}

}  // namespace
}  // namespace kestoral::calibration
