/*
 * Tests damped least-squares refinement (refine_geometry_lm) of a detector geometry from control
 * points on diffraction rings. The fixtures start from a tilted true geometry. ring_points bisects
 * along rays from the beam centre to put points exactly on each ring's 2θ, perturbed shifts five
 * parameters, and refinement must bring them back. Other tests cover points_two_theta, the refusal
 * messages and the order they are checked in, the iteration count when no step helps, rings with
 * no angle, rotation wrapping, automatic ring assignment and the robust weights.
 */
#include "calibration/refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "calibration/calibrant.h"

namespace kestoral::calibration {
namespace {

constexpr double kPi = std::numbers::pi;
// Calibrant d-spacings in Å, largest first. With λ = 1 Å each one is above λ/2 and so has a ring
// angle.
const std::vector<double> kDSpacings = {4.1569, 2.9394, 2.4000, 2.0785, 1.8590, 1.6971, 1.4697};

// Unequal pixel sizes, non-zero tilts and a named spline file, so a result that swaps axes or
// drops a field shows up.
PoniGeometry tilted_geometry() {
    PoniGeometry g;
    g.spline_file = "spline.dat";
    g.pixel1 = 1.0e-4;
    g.pixel2 = 1.2e-4;
    g.distance = 0.12;
    g.poni1 = 0.051;
    g.poni2 = 0.047;
    g.rot1 = 0.031;
    g.rot2 = -0.022;
    g.rot3 = 0.4;
    g.wavelength = 1.0e-10;
    return g;
}

// 2θ of a single pixel position, computed by the same points_two_theta that refinement uses.
double two_theta_at(const PoniGeometry& g, double d1, double d2) {
    CalibrationPoints one{{d1}, {d2}, {std::nullopt}};
    return points_two_theta(g, one)[0];
}

// Points exactly on the rings: bisection along rays from the beam centre pixel.
CalibrationPoints ring_points(const PoniGeometry& g, std::span<const double> d_spacings, int per_ring,
                              bool with_rings = true) {
    // poni is measured to the pixel corner, so the centre of pixel k lies at (k + 0.5)·pixel,
    // hence the −0.5. Example: 0.00105 / 1e-4 − 0.5 = 10.
    const double centre1 = g.poni1 / g.pixel1 - 0.5;
    const double centre2 = g.poni2 / g.pixel2 - 0.5;
    CalibrationPoints points;
    for (std::size_t ring = 0; ring < d_spacings.size(); ++ring) {
        const auto target = ring_two_theta(g.wavelength, d_spacings[ring]);
        // d-spacings with no ring angle produce no points.
        if (!target) continue;
        for (int j = 0; j < per_ring; ++j) {
            // Each ring is turned by 0.37 of an angular step so points of different rings do not
            // share rays.
            const double phi = 2.0 * kPi * (j + 0.37 * static_cast<double>(ring)) / per_ring;
            // Relies on 2θ growing along the ray. 200 halvings of 0–5000 px shrink the bracket far
            // below double resolution, and low ends on the inner side of the ring.
            double low = 0.0, high = 5000.0;
            for (int step = 0; step < 200; ++step) {
                const double mid = 0.5 * (low + high);
                const double tth = two_theta_at(g, centre1 + mid * std::cos(phi), centre2 + mid * std::sin(phi));
                (tth < *target ? low : high) = mid;
            }
            points.d1.push_back(centre1 + low * std::cos(phi));
            points.d2.push_back(centre2 + low * std::sin(phi));
            // With with_rings false every point is left unassigned, for the auto_assign runs.
            points.ring.push_back(with_rings ? std::optional<std::uint64_t>(ring) : std::nullopt);
        }
    }
    return points;
}

// Shifts distance, both poni values, rot1 and rot2; rot3, the pixel sizes and the wavelength keep
// their true values.
PoniGeometry perturbed(PoniGeometry g) {
    g.distance += 0.004;
    g.poni1 -= 0.0006;
    g.poni2 += 0.0005;
    g.rot1 += 0.008;
    g.rot2 -= 0.006;
    return g;
}

// Unwraps a successful outcome. A RefineError fails the test with its message and returns a
// default result so the test can continue.
CalibrationResult ok(RefineOutcome outcome) {
    if (const auto* error = std::get_if<RefineError>(&outcome)) {
        ADD_FAILURE() << error->message();
        return {};
    }
    return std::get<CalibrationResult>(std::move(outcome));
}

std::string error_of(const RefineOutcome& outcome) {
    const auto* error = std::get_if<RefineError>(&outcome);
    return error == nullptr ? "no error" : error->message();
}

// The pixel sizes and poni values put the centre at row 10, column 4.75. Point 1 is 250 columns ×
// 2e-4 = 0.05 m off, and point 2 is 300 rows × 1e-4 = 0.03 m off, so with no tilt 2θ = atan(r /
// distance).
TEST(PointsTwoTheta, UntiltedDetectorGivesTheArctangentOfTheRadius) {
    PoniGeometry g;
    g.pixel1 = 1e-4;
    g.pixel2 = 2e-4;
    g.distance = 0.1;
    g.poni1 = 0.00105;  // centre of row 10
    g.poni2 = 0.00105;  // centre of column 4.75
    // d1 has three entries, d2 four and ring none, so ring values are not needed to compute 2θ.
    CalibrationPoints points{{10.0, 10.0, 310.0}, {4.75, 254.75, 4.75, 0.0}, {}};
    const std::vector<double> tth = points_two_theta(g, points);
    ASSERT_EQ(tth.size(), 3u);  // the shorter list decides
    EXPECT_NEAR(tth[0], 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(tth[1], std::atan(0.05 / 0.1));
    EXPECT_DOUBLE_EQ(tth[2], std::atan(0.03 / 0.1));
    g.rot3 = 1.1;  // turns the plane of (t1, t2) only
    EXPECT_NEAR(points_two_theta(g, points)[1], std::atan(0.05 / 0.1), 1e-15);
}

// Runs twice: once with the true rings given, and once with the rings left out so auto_assign
// picks them within assign_tol 0.02. Each time the five shifted parameters return within 1e-8, and
// rot3, the wavelength and the spline file come back unchanged.
TEST(Refinement, RecoversATiltedGeometryFromExactRingPoints) {
    const PoniGeometry truth = tilted_geometry();
    for (bool auto_assign : {false, true}) {
        SCOPED_TRACE(auto_assign);
        const CalibrationPoints points = ring_points(truth, kDSpacings, 40, !auto_assign);
        // 7 rings × 40 points = 280 when every ring has an angle.
        ASSERT_GT(points.size(), 250u);
        RefineOptions options;
        options.auto_assign = auto_assign;
        options.assign_tol = 0.02;
        const CalibrationResult result = ok(refine_geometry_lm(perturbed(truth), points, kDSpacings, options));
        EXPECT_NEAR(result.geometry.distance, truth.distance, 1e-8);
        EXPECT_NEAR(result.geometry.poni1, truth.poni1, 1e-8);
        EXPECT_NEAR(result.geometry.poni2, truth.poni2, 1e-8);
        EXPECT_NEAR(result.geometry.rot1, truth.rot1, 1e-8);
        EXPECT_NEAR(result.geometry.rot2, truth.rot2, 1e-8);
        EXPECT_EQ(result.geometry.rot3, truth.rot3);  // never moved
        EXPECT_EQ(result.geometry.wavelength, truth.wavelength);
        EXPECT_EQ(result.geometry.spline_file, "spline.dat");
        EXPECT_LT(result.rms_rad, 1e-10);
        EXPECT_GT(result.n_iter, 1u);
        for (std::size_t i = 0; i < points.size(); ++i) ASSERT_TRUE(result.inliers[i]);
        if (auto_assign) {
            const CalibrationPoints assigned = ring_points(truth, kDSpacings, 40, true);
            // Automatic assignment must choose the same rings the fixture was built from.
            EXPECT_EQ(result.assignments, assigned.ring);
        }
    }
}

// The first 20 points lie on ring 0, so point 5 sits on ring 0 but is labelled ring 3. Plain least
// squares is pulled off by it. Huber with c = 1e-4 must stay at least ten times closer on distance
// and rot1.
TEST(Refinement, HuberLossResistsAnOutlier) {
    const PoniGeometry truth = tilted_geometry();
    CalibrationPoints points = ring_points(truth, kDSpacings, 20);
    points.ring[5] = 3;  // wrong ring: far outside the band
    RefineOptions options;
    const CalibrationResult l2 = ok(refine_geometry_lm(perturbed(truth), points, kDSpacings, options));
    options.loss = LossKind::huber(1e-4);
    const CalibrationResult huber = ok(refine_geometry_lm(perturbed(truth), points, kDSpacings, options));
    EXPECT_LT(std::fabs(huber.geometry.distance - truth.distance), 0.1 * std::fabs(l2.geometry.distance - truth.distance));
    EXPECT_LT(std::fabs(huber.geometry.rot1 - truth.rot1), 0.1 * std::fabs(l2.geometry.rot1 - truth.rot1));
    for (bool inlier : huber.inliers) EXPECT_TRUE(inlier);  // c > 0: every valid residual weighs > 0
}

// The order checked here: an empty point list is refused first, even with a bad wavelength. Then
// come the wavelength, non-finite start values, each point's ring and, last, the count of
// effective points against free parameters.
TEST(Refinement, RefusalsInCheckingOrder) {
    const PoniGeometry good = tilted_geometry();
    PoniGeometry no_wavelength = good;
    no_wavelength.wavelength = 0.0;
    const std::vector<double> five(kDSpacings.begin(), kDSpacings.begin() + 5);
    const CalibrationPoints empty;
    const CalibrationPoints unassigned_first{{1, 2}, {1, 2}, {std::nullopt, 9}};
    const CalibrationPoints out_of_range_second{{1, 2}, {1, 2}, {0, 9}};
    const CalibrationPoints two_points{{100, 200}, {100, 200}, {0, 1}};
    RefineOptions options;

    EXPECT_EQ(error_of(refine_geometry_lm(no_wavelength, empty, five, options)), "no control points provided");
    for (double wavelength : {0.0, -1e-10, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()}) {
        PoniGeometry g = good;
        g.wavelength = wavelength;
        EXPECT_EQ(error_of(refine_geometry_lm(g, out_of_range_second, five, options)),
                  "wavelength must be positive and finite");
    }
    // A start value that is not finite would make every residual NaN and come back as a
    // result; it is named before the points are looked at. The first one in PONI order.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct {
        double PoniGeometry::*field;
        double value;
        const char* message;
    } non_finite[] = {
        {&PoniGeometry::pixel1, kInf, "start pixel1 must be finite, got inf"},
        {&PoniGeometry::pixel2, -kInf, "start pixel2 must be finite, got -inf"},
        {&PoniGeometry::distance, std::nan(""), "start distance must be finite, got NaN"},
        {&PoniGeometry::poni1, kInf, "start poni1 must be finite, got inf"},
        {&PoniGeometry::poni2, std::nan(""), "start poni2 must be finite, got NaN"},
        {&PoniGeometry::rot1, -kInf, "start rot1 must be finite, got -inf"},
        {&PoniGeometry::rot2, std::nan(""), "start rot2 must be finite, got NaN"},
        {&PoniGeometry::rot3, kInf, "start rot3 must be finite, got inf"},
    };
    // Every case also sets rot3 to NaN unless rot3 is the field under test, so the expected
    // message names the earlier field. This shows only the first bad value, in PONI order, is
    // reported.
    for (const auto& c : non_finite) {
        PoniGeometry g = good;
        g.*c.field = c.value;
        g.rot3 = c.field == &PoniGeometry::rot3 ? c.value : std::nan("");
        EXPECT_EQ(error_of(refine_geometry_lm(g, out_of_range_second, five, options)), c.message);
    }
    EXPECT_EQ(error_of(refine_geometry_lm(good, unassigned_first, five, options)),
              "point 0 has no ring assigned but auto_assign_rings is off");
    EXPECT_EQ(error_of(refine_geometry_lm(good, out_of_range_second, five, options)),
              "point 1 references ring 9 but calibrant has only 5 rings");
    // With auto_assign on, point 0 may lack a ring, so the out-of-range ring of point 1 is what
    // gets reported.
    options.auto_assign = true;
    EXPECT_EQ(error_of(refine_geometry_lm(good, unassigned_first, five, options)),
              "point 1 references ring 9 but calibrant has only 5 rings");
    EXPECT_EQ(error_of(refine_geometry_lm(good, two_points, five, options)),
              "underdetermined: 2 effective points < 6 free parameters");
}

// No step is ever accepted here, so the iteration count comes from the damping schedule alone: 16
// with max_iter 100, max_iter when that is smaller, and 1 when max_iter is 0. Freeing rot3 does
// not change this. The geometry, including the unwrapped rot1 = 4.0, comes back exactly as it
// started, and the given rings are kept.
TEST(Refinement, DampingScheduleWithNothingToMove) {
    PoniGeometry start = tilted_geometry();
    start.rot1 = 4.0;  // stays unwrapped: no step is ever accepted
    const CalibrationPoints points = ring_points(tilted_geometry(), kDSpacings, 3);
    struct Case {
        bool rot3_free;
        std::uint64_t max_iter;
        std::uint64_t n_iter;
    };
    for (const Case& c : {Case{false, 100, 16}, Case{true, 100, 16}, Case{false, 7, 7}, Case{false, 0, 1}}) {
        SCOPED_TRACE(c.max_iter);
        RefineOptions options;
        options.free = {false, false, false, false, false, c.rot3_free, false};
        options.max_iter = c.max_iter;
        const CalibrationResult result = ok(refine_geometry_lm(start, points, kDSpacings, options));
        EXPECT_EQ(result.n_iter, c.n_iter);
        EXPECT_EQ(result.geometry, start);
        EXPECT_EQ(result.assignments, points.ring);
        EXPECT_GT(result.chi2, 0.0);
    }
}

// d = 0.2 Å has no ring angle, so the point labelled ring 1 gives no residual and is not an
// inlier. Ring 0 points fit exactly. With options.free left empty, nothing is refined.
TEST(Refinement, RingsWithoutAngleGiveNoResidual) {
    PoniGeometry g = tilted_geometry();
    const std::vector<double> rings = {4.0, 0.2};  // 0.2 Å < λ/2: no ring
    CalibrationPoints points = ring_points(g, rings, 8);
    points.d1.push_back(10);
    points.d2.push_back(10);
    points.ring.push_back(1);
    RefineOptions options;
    options.free = {};
    const CalibrationResult result = ok(refine_geometry_lm(g, points, rings, options));
    EXPECT_FALSE(result.inliers.back());
    EXPECT_LT(result.chi2, 1e-20);  // the ring points alone, exact

    // With only that point there are no residuals at all. chi2 and rms are 0 rather than NaN, and
    // no underdetermined error is raised.
    CalibrationPoints only_bad{{10}, {10}, {1}};
    const CalibrationResult empty = ok(refine_geometry_lm(g, only_bad, rings, options));
    EXPECT_EQ(empty.chi2, 0.0);
    EXPECT_EQ(empty.rms_rad, 0.0);
    EXPECT_FALSE(empty.inliers[0]);
}

// rot3 is fixed at 4.0, yet once a step is accepted the geometry comes back with rot3 wrapped to 4
// − 2π. In the damping test no step is accepted, and rot1 stays at 4.0.
TEST(Refinement, AFixedRotationIsWrappedOnceAStepIsAccepted) {
    const PoniGeometry truth = tilted_geometry();
    PoniGeometry start = perturbed(truth);
    start.rot3 = 4.0;
    RefineOptions options;
    options.free[kRot3] = false;
    const CalibrationResult result = ok(refine_geometry_lm(start, ring_points(truth, kDSpacings, 10), kDSpacings, options));
    EXPECT_EQ(result.geometry.rot3, 4.0 - 2.0 * kPi);
}

TEST(Refinement, FreeRot3StaysPutWithFewPoints) {
    // With rot3 in the normal equations, 7 points often gave a singular matrix
    // and otherwise an arbitrary rot3.
    const PoniGeometry truth = tilted_geometry();
    CalibrationPoints all = ring_points(truth, kDSpacings, 1);
    ASSERT_EQ(all.size(), 7u);
    const CalibrationResult result = ok(refine_geometry_lm(perturbed(truth), all, kDSpacings, RefineOptions{}));
    // Default options on 7 points; rot3 must come back exactly equal, not merely close.
    EXPECT_EQ(result.geometry.rot3, truth.rot3);
}

// Results lie in the range (−π, π]: −π maps to π, infinities pass through and NaN stays NaN. 64π +
// 1 must match std::remainder exactly, and magnitudes as large as 1e300 still land in range.
TEST(WrapRotation, BringsAnglesIntoTheHalfOpenTurn) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in, out;
    };
    for (const Case& c : {Case{4.0, 4.0 - 2.0 * kPi}, Case{kPi, kPi}, Case{-kPi, kPi}, Case{-4.0, -4.0 + 2.0 * kPi},
                          Case{0.5, 0.5}, Case{inf, inf}, Case{-inf, -inf}}) {
        EXPECT_EQ(wrap_rotation(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(wrap_rotation(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(wrap_rotation(64.0 * kPi + 1.0), std::remainder(64.0 * kPi + 1.0, 2.0 * kPi));
    for (double huge : {1e17, -1e17, 1e12, -1e300}) {
        const double wrapped = wrap_rotation(huge);
        EXPECT_GT(wrapped, -kPi) << huge;
        EXPECT_LE(wrapped, kPi) << huge;
    }
}

TEST(Assignment, NearestRingWithinToleranceLowestIndexOnTies) {
    PoniGeometry g;
    g.pixel1 = g.pixel2 = 1e-4;
    g.distance = 0.1;
    g.wavelength = 1e-10;
    CalibrationPoints points{{-0.5, -0.5, -0.5}, {-0.5, -0.5, -0.5}, {std::nullopt, 1, std::nullopt}};  // 2θ = 0
    // Rings at 2θ = 2·asin(x): x = 0.01 twice (a tie between rings 1 and 2), then x = 0.5 (ring 0).
    const std::vector<double> rings = {1.0, 50.0, 50.0};
    // This equals the 2θ of rings 1 and 2 as seen from the points at 2θ = 0, with λ/(2d) =
    // 1e-10·1e10/100 = 0.01. A tolerance of exactly that distance still assigns, and the tie goes
    // to the lower index, ring 1.
    const double nearest = 2.0 * std::asin(1e-10 * 1e10 / 100.0);
    EXPECT_EQ(assign_points_to_rings(points, g, rings, nearest),
              (std::vector<std::optional<std::uint64_t>>{1, 1, 1}));
    // One step below that tolerance, no ring is within reach. Point 1 keeps its given ring 1
    // either way.
    EXPECT_EQ(assign_points_to_rings(points, g, rings, std::nextafter(nearest, 0.0)),
              (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1, std::nullopt}));
}

TEST(RobustWeights, HuberBandAndInvalidResiduals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Residuals residuals{{0.0, 0.25, -0.5, nan, 1.0, 5.0}, {true, true, true, true, true, false}};
    EXPECT_EQ(robust_weights(residuals, LossKind::huber(0.25)), (std::vector<double>{1, 1, 0.5, 1, 0.25, 0}));
    EXPECT_EQ(robust_weights(residuals, LossKind::l2()), (std::vector<double>{1, 1, 1, 1, 1, 0}));
}

}  // namespace
}  // namespace kestoral::calibration
