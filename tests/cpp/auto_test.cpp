#include "calibration/auto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calibration/inversion.h"
#include "ring_points.h"
#include "test_support.h"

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

// A run refused by verification under the default limits (85 %, 0.5 px).
AutoCalibrateOutcome refused(double explained, double rms_px) {
    return AutoCalibrateError{Kind::NotVerified, {}, Verification{explained, rms_px}, VerifyThresholds{}};
}

TEST(AutoSelection, MostExplainedThenSmallestRmsInFixedOrder) {
    struct Case {
        const char* what;
        std::array<AutoCalibrateOutcome, 3> outcomes;
        std::optional<std::uint64_t> winner;  // tag of the expected success
        std::string error = {};               // expected message when no winner
    };
    const Case cases[] = {
        {"tie keeps radial", {success(0.95, 0.2, 1), failed(Kind::NoEllipses), success(0.95, 0.2, 3)}, 1},
        {"more explained wins over a smaller rms", {success(0.95, 0.1, 1), success(0.97, 0.3, 2), success(0.9, 0.05, 3)}, 2},
        {"equal fractions: smaller rms", {success(0.95, 0.3, 1), success(0.95, 0.2, 2), success(0.95, 0.1, 3)}, 3},
        {"first success kept over a later error", {failed(Kind::NotConfident), success(0.9, 0.5, 2), failed(Kind::NoEllipses)}, 2},
        {"a success over any refusal", {refused(0.99, 0.51), refused(0.99, 0.1), success(0.85, 0.5, 3)}, 3},
        {"no refusal: the last error is grid's", {failed(Kind::NotConfident), failed(Kind::Refine), failed(Kind::NoEllipses)},
         std::nullopt, "no ellipses detected by RANSAC"},
        {"a narrow refusal over grid's bad one", {refused(0.919, 0.503), failed(Kind::NoEllipses), refused(0.034, 1.08)},
         std::nullopt,
         "calibration not verified: 91.9% of peaks within 1 px of a calibrant ring, rms 0.50 px "
         "(best run: radial; above max_rms_px 0.5)"},
        {"the only refusal, though not last", {failed(Kind::NotConfident), refused(0.5, 0.2), failed(Kind::NoEllipses)},
         std::nullopt,
         "calibration not verified: 50.0% of peaks within 1 px of a calibrant ring, rms 0.20 px "
         "(best run: ransac; below min_explained 0.85)"},
        {"more explained over a smaller rms", {refused(0.549, 0.24), refused(0.55, 0.9), refused(0.036, 1.03)},
         std::nullopt,
         "calibration not verified: 55.0% of peaks within 1 px of a calibrant ring, rms 0.90 px "
         "(best run: ransac; below min_explained 0.85, above max_rms_px 0.5)"},
        {"a tie keeps the earlier run", {failed(Kind::Refine), refused(0.8, 0.3), refused(0.8, 0.3)}, std::nullopt,
         "calibration not verified: 80.0% of peaks within 1 px of a calibrant ring, rms 0.30 px "
         "(best run: ransac; below min_explained 0.85)"},
        {"grid's refusal when it is the best", {refused(0.1, 0.2), failed(Kind::NoEllipses), refused(0.6, 0.7)},
         std::nullopt,
         "calibration not verified: 60.0% of peaks within 1 px of a calibrant ring, rms 0.70 px "
         "(best run: grid; below min_explained 0.85, above max_rms_px 0.5)"},
    };
    for (const Case& c : cases) {
        const AutoCalibrateOutcome chosen = select_auto_outcome(c.outcomes);
        if (c.winner) {
            ASSERT_TRUE(std::holds_alternative<AutoCalibrateResult>(chosen)) << c.what;
            EXPECT_EQ(std::get<AutoCalibrateResult>(chosen).n_detected_ellipses, *c.winner) << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<AutoCalibrateError>(chosen)) << c.what;
            EXPECT_EQ(std::get<AutoCalibrateError>(chosen).message(), c.error) << c.what;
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
    // The best run of "auto" is named with the limits it missed, as the caller set them;
    // a limit met exactly is not missed.
    AutoCalibrateError best{Kind::NotVerified, {}, Verification{0.9, 0.555}, VerifyThresholds{0.9, 0.55}};
    best.best_run = AutoCalibrateMethod::Grid;
    EXPECT_EQ(best.message(), "calibration not verified: 90.0% of peaks within 1 px of a calibrant ring, rms 0.56 px "
                              "(best run: grid; above max_rms_px 0.55)");
    best.verification = Verification{0.9, 0.55};
    EXPECT_EQ(best.message(), "calibration not verified: 90.0% of peaks within 1 px of a calibrant ring, rms 0.55 px "
                              "(best run: grid)");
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

// Where the direct beam meets the detector (rot3 does not move it), in peak coordinates.
Point beam_centre(const PoniGeometry& g) {
    const double x2 = -g.distance * std::tan(g.rot1);
    const double x1 = g.distance * std::tan(g.rot2) / std::cos(g.rot1);
    return {(x1 + g.poni1) / g.pixel1 - 0.5, (x2 + g.poni2) / g.pixel2 - 0.5};
}

// `per_ring` points exactly on each ring with an angle, `offset_px` farther out along
// rays from the beam centre; 2θ grows along those rays for the tilts used here.
std::vector<Point> cone_points(const PoniGeometry& g, std::span<const double> d_spacings, int per_ring,
                               double offset_px = 0.0) {
    const ForwardModel model(g);
    const auto [c1, c2] = beam_centre(g);
    std::vector<Point> points;
    for (double d : d_spacings) {
        const std::optional<double> target = ring_two_theta(g.wavelength, d);
        if (!target) continue;
        for (int j = 0; j < per_ring; ++j) {
            const double phi = 2.0 * std::numbers::pi * (j + 0.25) / per_ring;
            double low = 0.0, high = 20000.0;
            for (int step = 0; step < 100; ++step) {
                const double mid = 0.5 * (low + high);
                (model.two_theta(c1 + mid * std::cos(phi), c2 + mid * std::sin(phi)) < *target ? low : high) = mid;
            }
            points.emplace_back(c1 + (low + offset_px) * std::cos(phi), c2 + (low + offset_px) * std::sin(phi));
        }
    }
    return points;
}

const std::vector<double> kCubic = {4.0, 2.8284271247461903, 2.3094010767585030, 2.0, 1.7888543819998317,
                                    1.6329931618554521, 1.4142135623730951};

TEST(Verify, PeaksOnAndOffTheRings) {
    const PoniGeometry g = kestoral::testing::poni_geometry(1e-4, 1.2e-4, 0.15, 0.1, 0.09, 0.05, -0.2, 0.3);
    const std::vector<Point> on = cone_points(g, kCubic, 40);
    const Verification exact = verify_geometry(g, on, kCubic);
    EXPECT_EQ(exact.explained_fraction, 1.0);
    EXPECT_LT(exact.rms_px, 1e-3);
    // Radial offsets, measured along the ray, read back in pixels; the 2 px edge of the
    // rms and the 1 px edge of the fraction. Pixels are not square here.
    for (double offset : {0.6, 1.5, 2.5}) {
        const Verification off = verify_geometry(g, cone_points(g, kCubic, 40, offset), kCubic);
        EXPECT_EQ(off.explained_fraction, offset < 1.0 ? 1.0 : 0.0) << offset;
        if (offset < 2.0) EXPECT_NEAR(off.rms_px, offset, 0.25 * offset) << offset;
        else EXPECT_EQ(off.rms_px, 0.0);
    }
    // A quarter of the peaks far from every ring: the fraction counts every peak.
    std::vector<Point> cluttered = on;
    const std::size_t n = cluttered.size();
    for (std::size_t i = 0; i < n / 3; ++i) cluttered.push_back(cone_points(g, {{3.37}}, 1, 0.0)[0]);
    EXPECT_NEAR(verify_geometry(g, cluttered, kCubic).explained_fraction, 0.75, 0.01);
    // Nothing to measure: no peaks, no ring with an angle, a NaN peak.
    EXPECT_EQ(verify_geometry(g, {}, kCubic).explained_fraction, 0.0);
    EXPECT_EQ(verify_geometry(g, on, std::vector<double>{0.4}).explained_fraction, 0.0);
    const std::vector<Point> nan_peak = {{kNan, 10.0}};
    const Verification unmeasured = verify_geometry(g, nan_peak, kCubic);
    EXPECT_EQ(unmeasured.explained_fraction, 0.0);
    EXPECT_EQ(unmeasured.rms_px, 0.0);
    EXPECT_FALSE(peak_ring_distances(g, nan_peak, kCubic)[0].ring);
    // The distance to the runner-up is the distance to that ring alone, whichever side it lies on.
    for (std::size_t k : {std::size_t{0}, std::size_t{3}, std::size_t{6}}) {
        const std::vector<Point> on_ring_k = cone_points(g, std::vector<double>{kCubic[k]}, 4);
        const std::vector<RingDistance> all = peak_ring_distances(g, on_ring_k, kCubic);
        const std::vector<RingDistance> below =
            peak_ring_distances(g, on_ring_k, std::vector<double>{kCubic[k == 0 ? 1 : k - 1]});
        const std::vector<RingDistance> above =
            peak_ring_distances(g, on_ring_k, std::vector<double>{kCubic[k == 6 ? 5 : k + 1]});
        for (std::size_t i = 0; i < on_ring_k.size(); ++i) {
            EXPECT_EQ(all[i].ring, std::optional<std::uint64_t>(k));
            EXPECT_EQ(all[i].next_px, std::min(below[i].px, above[i].px)) << k;
            EXPECT_EQ(below[i].next_px, INFINITY);
        }
    }
    // Rings are named in calibrant order whatever the order of the list's angles.
    const std::vector<double> shuffled = {kCubic[3], kCubic[0], kCubic[6], kCubic[1]};
    const std::vector<Point> on_ring_6 = cone_points(g, std::vector<double>{kCubic[6]}, 3);
    for (const RingDistance& distance : peak_ring_distances(g, on_ring_6, shuffled)) {
        EXPECT_EQ(distance.ring, std::optional<std::uint64_t>(2));
        EXPECT_LT(distance.px, 1e-3);
    }
}

// One tilted detector seen by the RANSAC detector, whose bootstrap leans.
struct TiltedCase {
    PoniGeometry truth = kestoral::testing::poni_geometry(1e-4, 1e-4, 0.1, 0.11, 0.105, 0.0, 0.35);
    std::vector<double> d_spacings = {8.0 / std::sqrt(6.0), 8.0 / std::sqrt(8.0), 8.0 / std::sqrt(9.0),
                                      8.0 / std::sqrt(10.0), 8.0 / std::sqrt(11.0)};
    Calibrant calibrant{"c", d_spacings};
    std::vector<Point> peaks = cone_points(truth, d_spacings, 90);

    AutoCalibrateOptions options() const {
        AutoCalibrateOptions o;
        o.method = AutoCalibrateMethod::Ransac;
        o.loss = LossKind::huber(2e-3);
        o.ransac.max_axis_ratio = 1.2;
        return o;
    }
};

TEST(AutoMirrorTwin, AFailedFirstRefinementIsTheError) {
    const TiltedCase c;
    // With no height to a pixel, the first refinement cannot move: its error is the answer,
    // not the result of the mirrored start.
    const AutoCalibrateOutcome outcome = run_auto_calibration(c.peaks, c.calibrant, 1e-10, 0.0, 1e-4, c.options());
    ASSERT_TRUE(std::holds_alternative<AutoCalibrateError>(outcome));
    EXPECT_EQ(std::get<AutoCalibrateError>(outcome).kind, Kind::Refine);
}

TEST(AutoMirrorTwin, NothingFreeReturnsTheBootstrapStart) {
    const TiltedCase c;
    AutoCalibrateOptions options = c.options();
    options.free.fill(false);
    options.verify = {0.0, 1e300};
    const AutoCalibrateOutcome outcome = run_auto_calibration(c.peaks, c.calibrant, 1e-10, 1e-4, 1e-4, options);
    ASSERT_TRUE(std::holds_alternative<AutoCalibrateResult>(outcome));
    const PoniGeometry& returned = std::get<AutoCalibrateResult>(outcome).calibration.geometry;

    // The bootstrap, step by step.
    const std::optional<RansacEllipseResult> detection =
        filter_center_consistency(detect_ellipses_ransac(c.peaks, options.ransac), options.center_consistency_px);
    ASSERT_TRUE(detection);
    const RingIdResult identity =
        identify_rings_by_ratio(detection->ellipses, c.d_spacings, 1e-10, options.ring_id);
    std::vector<std::optional<double>> angles;
    for (double d : c.d_spacings) angles.push_back(ring_two_theta(1e-10, d));
    const std::optional<BootstrapGeometry> start =
        bootstrap_geometry(detection->ellipses, identity.ring_index, angles, 1e-4, 1e-4);
    ASSERT_TRUE(start);
    ASSERT_NE(start->rot2, 0.0);
    EXPECT_EQ(returned.distance, start->distance);
    EXPECT_EQ(returned.poni1, start->poni1);
    EXPECT_EQ(returned.poni2, start->poni2);
    EXPECT_EQ(returned.rot1, start->rot1);
    EXPECT_EQ(returned.rot2, start->rot2);
}

// Five rings, of which ring identification names three wrongly: the refinement fits
// them, leaning the wrong way, and explains a quarter of the peaks.
TEST(AutoVerify, WrongRingLabelsAreRefused) {
    const TiltedCase c;
    AutoCalibrateOptions options = c.options();
    const AutoCalibrateOutcome refused = run_auto_calibration(c.peaks, c.calibrant, 1e-10, 1e-4, 1e-4, options);
    ASSERT_TRUE(std::holds_alternative<AutoCalibrateError>(refused));
    EXPECT_EQ(std::get<AutoCalibrateError>(refused).message(),
              "calibration not verified: 23.6% of peaks within 1 px of a calibrant ring, rms 0.72 px");

    options.verify = {0.0, 1e300};
    const AutoCalibrateOutcome wrong = run_auto_calibration(c.peaks, c.calibrant, 1e-10, 1e-4, 1e-4, options);
    ASSERT_TRUE(std::holds_alternative<AutoCalibrateResult>(wrong));
    const AutoCalibrateResult& result = std::get<AutoCalibrateResult>(wrong);
    EXPECT_LT(result.calibration.geometry.rot2, -0.3);
    // Passing here, the answer is polished onto the ring it fits: a few peaks fewer, closer.
    EXPECT_NEAR(result.explained_fraction, 0.231, 0.001);
    EXPECT_LT(result.rms_px, 0.72);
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
