#include "calibration/ring_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "calibration/calibrant.h"

namespace kestoral::calibration {
namespace {

using Rings = std::vector<std::optional<std::uint64_t>>;
constexpr auto none = std::nullopt;

const std::vector<double> kSpacings = {4.0, 3.2, 2.6, 2.1, 1.8, 1.55, 1.4};
constexpr double kWavelength = 1.0e-10;

EllipseFit circle_of_radius(double radius) {
    EllipseFit e{};
    e.semi_major = radius;
    e.semi_minor = radius;
    return e;
}

// Exact circles whose radii are proportional to tan 2θ of the given rings.
std::vector<EllipseFit> circles_of(const std::vector<double>& rings, double scale = 1000.0) {
    std::vector<EllipseFit> out;
    for (double k : rings) {
        if (k < 0) {  // a spurious ellipse: -k is its radius
            out.push_back(circle_of_radius(-k));
            continue;
        }
        const double two_theta = *ring_two_theta(kWavelength, kSpacings[static_cast<std::size_t>(k)]);
        out.push_back(circle_of_radius(scale * std::tan(two_theta)));
    }
    return out;
}

TEST(IdentifyRings, ExactCirclesGetTheirRings) {
    struct Case {
        const char* name;
        std::vector<double> rings;
        Rings expected;
    };
    const double r1 = 1000.0 * std::tan(*ring_two_theta(kWavelength, kSpacings[1]));
    const double r2 = 1000.0 * std::tan(*ring_two_theta(kWavelength, kSpacings[2]));
    const std::vector<Case> cases = {
        {"all", {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"missing ring", {0, 2, 3}, {0, 2, 3}},
        {"leading rings missing", {2, 3, 4, 5}, {2, 3, 4, 5}},
        {"spurious between", {0, 1, -(r1 + r2) / 2, 2, 3}, {0, 1, none, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RingIdResult result = identify_rings_by_ratio(circles_of(c.rings), kSpacings, kWavelength, {});
        EXPECT_EQ(result.ring_index, c.expected);
        EXPECT_EQ(result.anchor_ring, c.expected[0]);
        EXPECT_EQ(result.n_matched, static_cast<std::uint64_t>(std::count_if(c.expected.begin(), c.expected.end(),
                                                                             [](auto r) { return r.has_value(); })));
        EXPECT_TRUE(result.confident);
    }
}

TEST(IdentifyRings, NothingUsableIsNotConfident) {
    const std::vector<EllipseFit> circles = circles_of({0, 1, 2, 3});
    RingIdOptions any_count;
    any_count.min_matches = 0;
    // No ellipses, and a wavelength that leaves no ring with tan 2θ > 0, even with min_matches 0.
    EXPECT_EQ(identify_rings_by_ratio({}, kSpacings, kWavelength, any_count), RingIdResult{});
    const RingIdResult no_ring = identify_rings_by_ratio(circles, kSpacings, 0.0, any_count);
    EXPECT_EQ(no_ring.ring_index, Rings(4, none));
    EXPECT_FALSE(no_ring.confident);

    // Too few matches: every entry absent, anchor absent.
    const RingIdResult too_few = identify_rings_by_ratio(circles_of({0, 1}), kSpacings, kWavelength, {});
    EXPECT_EQ(too_few, (RingIdResult{none, Rings(2, none), 0, false}));

    // Non-positive semi-major axes are never anchors.
    const RingIdResult flat =
        identify_rings_by_ratio(std::vector{circle_of_radius(0.0), circle_of_radius(-1.0), circle_of_radius(NAN)},
                                kSpacings, kWavelength, any_count);
    EXPECT_EQ(flat, (RingIdResult{none, Rings(3, none), 0, true}));
}

TEST(IdentifyRings, AnchorRingLimitAndSingleMatchHypotheses) {
    const std::vector<EllipseFit> circles = circles_of({2, 3, 4, 5});
    RingIdOptions first_ring_only;
    first_ring_only.max_anchor_ring = 0;
    // Only ring 0 may anchor: the outward walk from it finds nothing consistent.
    EXPECT_FALSE(identify_rings_by_ratio(circles, kSpacings, kWavelength, first_ring_only).confident);

    // Radii off by a few per mille: the four-ring hypothesis has a spread above 0,
    // so with min_matches 1 any hypothesis that matches only its anchor beats it.
    std::vector<EllipseFit> noisy = circles_of({0, 1, 2, 3});
    const double factors[] = {1.0, 1.004, 0.997, 1.002};
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i].semi_major *= factors[i];
    const RingIdResult four = identify_rings_by_ratio(noisy, kSpacings, kWavelength, {});
    EXPECT_EQ(four.ring_index, (Rings{0, 1, 2, 3}));
    RingIdOptions lone;
    lone.min_matches = 1;
    const RingIdResult result = identify_rings_by_ratio(noisy, kSpacings, kWavelength, lone);
    EXPECT_TRUE(result.confident);
    EXPECT_EQ(result.n_matched, 1u);
}

}  // namespace
}  // namespace kestoral::calibration
