/*
 * Tests find_rings_radial on synthetic peaks from ring_points. It returns ellipses ordered from
 * smallest to largest ring and one optional ellipse index per input point, or nothing when no
 * centre or ring can be found. A ring with too few peaks gives no ellipse, and its points stay
 * unassigned.
 */
#include <gtest/gtest.h>

#include <vector>

#include "calibration/radial.h"
#include "ring_points.h"

namespace kestoral::calibration {
namespace {

using testing::ring_points;

TEST(RadialRings, OneEllipsePerRing) {
    struct Case {
        const char* name;
        double noise;
        int outliers;
    };
    // The same three rings are checked once with exact points and once with noise 1.0 and 30 added
    // outliers.
    const Case cases[] = {{"exact", 0.0, 0}, {"noisy", 1.0, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The middle ring holds too few peaks to make a histogram maximum.
        const testing::RingPoints data = ring_points({{402.0, 400.0, 160}, {250.0, 249.0, 6}, {121.0, 120.0, 90}},
                                                     612.0, 588.0, c.noise, c.outliers);
        const auto result = find_rings_radial(data.points, {}, {});
        ASSERT_TRUE(result);
        ASSERT_EQ(result->ellipses.size(), 2u);
        EXPECT_NEAR(result->ellipses[0].semi_major, 121.0, 1.0);
        EXPECT_NEAR(result->ellipses[1].semi_major, 402.0, 1.0);
        ASSERT_EQ(result->assignments.size(), data.points.size());
        for (std::size_t p = 0; p < data.points.size(); ++p) {
            SCOPED_TRACE(p);
            // ring_of gives the fixture ring of each point. Fixture ring 2 (radius 121) becomes
            // ellipse 0 and ring 0 (radius 402) ellipse 1. Points with any other ring_of value are
            // outliers and are not checked.
            const int ring = data.ring_of[p];
            if (ring == 0 || ring == 2) {
                ASSERT_TRUE(result->assignments[p]);
                EXPECT_EQ(*result->assignments[p], ring == 2 ? 0u : 1u);
            } else if (ring == 1) {
                EXPECT_FALSE(result->assignments[p]);
            }
        }
    }
}

TEST(RadialRings, APeakInTwoBandsGoesToTheLaterOne) {
    // Rings 8 px apart; peaks halfway between are inliers of both ellipses.
    testing::RingPoints data = ring_points({{208.0, 208.0, 150}, {200.0, 200.0, 150}}, 400.0, 380.0, 0.0);
    const testing::RingPoints between = ring_points({{204.5, 204.5, 5}}, 400.0, 380.0, 0.0);
    data.points.insert(data.points.end(), between.points.begin(), between.points.end());
    const auto result = find_rings_radial(data.points, {}, {});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->ellipses.size(), 2u);
    EXPECT_NEAR(result->ellipses[1].semi_major, 208.0, 0.5);
    // Indices from 300 onward are the five "between" peaks appended after the 150 + 150 ring
    // points; every one goes to ellipse 1, the 208 px ring.
    for (std::size_t p = 300; p < data.points.size(); ++p) EXPECT_EQ(result->assignments[p], 1u);
}

TEST(RadialRings, NothingWithoutCentreOrBand) {
    const std::vector<Point> two = {{1.0, 2.0}, {3.0, 4.0}};
    // Failure is an empty optional, not a result with no ellipses.
    EXPECT_FALSE(find_rings_radial(two, {}, {}));
    // A centre but too few peaks on the ring for a maximum.
    EXPECT_FALSE(find_rings_radial(ring_points({{100.0, 100.0, 12}}, 300.0, 300.0, 0.0).points, {}, {}));
}

}  // namespace
}  // namespace kestoral::calibration
