/*
 * Tests detect_ellipses_ransac, which fits ellipses to peak points and assigns each point to at
 * most one of them, and merge_duplicate_ellipses with its union-find helper. Detection is checked
 * against the fixture's true rings, for identical output on a second run, and for empty output on
 * degenerate input or options. The merge test builds a result by hand to show that near-identical
 * fits are joined and refit from their pooled points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "calibration/ellipse.h"
#include "ring_points.h"

namespace kestoral::calibration {
namespace {

using testing::Ring;
using testing::ring_points;
using Assignments = std::vector<std::optional<std::uint64_t>>;

TEST(RansacEllipses, SplitsConcentricRingsAndRejectsOutliers) {
    const testing::RingPoints data =
        ring_points({{310.0, 300.0, 80}, {155.0, 150.0, 60}, {465.0, 450.0, 100}}, 520.0, 480.0, 0.4, 25);
    const RansacEllipseResult result = detect_ellipses_ransac(data.points, {});
    ASSERT_EQ(result.ellipses.size(), 3u);
    const double expected_major[] = {155.0, 310.0, 465.0};
    const int ring_at[] = {1, 0, 2};  // ring of the fixture at each sorted position
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(result.ellipses[k].semi_major, expected_major[k], 1.0);
        EXPECT_NEAR(result.ellipses[k].center.first, 520.0, 1.0);
        EXPECT_NEAR(result.ellipses[k].center.second, 480.0, 1.0);
    }
    ASSERT_EQ(result.assignments.size(), data.points.size());
    for (std::size_t p = 0; p < data.points.size(); ++p) {
        SCOPED_TRACE(p);
        // A negative ring_of marks an added outlier, which must stay unassigned. Ring points are
        // mapped through ring_at to compare with the fixture ring.
        if (data.ring_of[p] < 0) {
            EXPECT_FALSE(result.assignments[p]);
        } else {
            ASSERT_TRUE(result.assignments[p]);
            EXPECT_EQ(ring_at[*result.assignments[p]], data.ring_of[p]);
        }
    }

    // Exact equality of conics and assignments on a second run with the same input requires
    // detection to be deterministic.
    const RansacEllipseResult again = detect_ellipses_ransac(data.points, {});
    EXPECT_EQ(again.assignments, result.assignments);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(again.ellipses[k].conic, result.ellipses[k].conic);
}

// Every case must return no ellipses and one empty assignment per input point, including when
// there are no points.
TEST(RansacEllipses, DegenerateInputFindsNothing) {
    const testing::RingPoints ring = ring_points({{200.0, 190.0, 60}}, 400.0, 400.0, 0.2);
    std::vector<Point> collinear;
    for (int i = 0; i < 40; ++i) collinear.emplace_back(10.0 + i, 20.0 + 2.0 * i);
    const auto with = [](auto change) {
        RansacEllipseOptions options;
        change(options);
        return options;
    };
    struct Case {
        const char* name;
        std::vector<Point> points;
        RansacEllipseOptions options;
    };
    // Four points are fewer than the five a general conic needs. A maximum axis ratio below 1
    // admits no ellipse. Zero iterations or zero allowed ellipses find nothing even with
    // min_inliers at 0.
    const std::vector<Case> cases = {
        {"no points", {}, {}},
        {"four points", {ring.points.begin(), ring.points.begin() + 4}, with([](auto& o) { o.min_inliers = 0; })},
        {"collinear", collinear, {}},
        {"no iterations", ring.points, with([](auto& o) { o.max_iterations = 0; })},
        {"no iterations, no minimum", ring.points, with([](auto& o) { o.max_iterations = 0, o.min_inliers = 0; })},
        {"no ellipses", ring.points, with([](auto& o) { o.max_ellipses = 0; })},
        {"axis ratio below 1", ring.points, with([](auto& o) { o.max_axis_ratio = 0.99; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RansacEllipseResult result = detect_ellipses_ransac(c.points, c.options);
        EXPECT_TRUE(result.ellipses.empty());
        EXPECT_EQ(result.assignments, Assignments(c.points.size(), std::nullopt));
    }
}

// Least-squares conic fit, dereferenced without a check; the point sets passed here hold 30 or 60
// points.
EllipseFit fit_of(const std::vector<Point>& points) { return *fit_conic_lsq(points); }

TEST(RansacEllipses, MergeJoinsCloseEllipsesAndRefitsTheirPoints) {
    // Two fits of one ring 3 px and 1.5 % apart, and a distinct ring with too few
    // points to be refit, which keeps its own ellipse.
    const testing::RingPoints inner = ring_points({{100.0, 96.0, 30}}, 300.0, 300.0, 0.0);
    const testing::RingPoints outer = ring_points({{101.5, 97.5, 30}}, 303.0, 300.0, 0.0, 0, 9);
    const testing::RingPoints far = ring_points({{250.0, 240.0, 4}}, 300.0, 300.0, 0.0);
    // Points are ordered far (4), inner (30), outer (30). The hand-made assignments are therefore
    // 0 for indices 0–3, 1 for 4–33 and 2 for 34–63, matching the ellipse list.
    RansacEllipseResult result;
    std::vector<Point> points;
    for (const auto* part : {&far, &inner, &outer})
        points.insert(points.end(), part->points.begin(), part->points.end());
    const EllipseFit far_fit = fit_of(ring_points({{250.0, 240.0, 30}}, 300.0, 300.0, 0.0).points);
    result.ellipses = {far_fit, fit_of(inner.points), fit_of(outer.points)};
    result.assignments.assign(4, 0);
    result.assignments.resize(34, 1);
    result.assignments.resize(64, 2);

    // Inner and outer merge into one ellipse refit from all 60 of their points. Far's 4 points are
    // too few to refit, so its given conic stays at index 0, and the merged ellipse takes index 1.
    merge_duplicate_ellipses(result, points, RansacEllipseOptions{});
    ASSERT_EQ(result.ellipses.size(), 2u);
    EXPECT_EQ(result.ellipses[0].conic, far_fit.conic);
    const std::vector<Point> both(points.begin() + 4, points.end());
    EXPECT_EQ(result.ellipses[1].conic, fit_of(both).conic);
    Assignments expected(4, 0);
    expected.resize(64, 1);
    EXPECT_EQ(result.assignments, expected);

    std::vector<std::size_t> parent = {1, 2, 3, 3, 4};
    // Finding the root of 0 follows 0→1→2→3. Path compression then points every visited node
    // directly at 3, and node 4 is left untouched.
    EXPECT_EQ(union_find_root(parent, 0), 3u);
    EXPECT_EQ(parent, (std::vector<std::size_t>{3, 3, 3, 3, 4}));
}

}  // namespace
}  // namespace kestoral::calibration
