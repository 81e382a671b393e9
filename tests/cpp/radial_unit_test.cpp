/*
 * Tests the conversion of 2θ in radians to the other radial units. two_theta_to_unit converts
 * whole arrays, and RadialConverter converts one value at a time and must match the array form bit
 * for bit. parse_radial_unit maps lower-cased names to units, and radial_unit_name gives the
 * canonical names. q is 4π·sin(2θ/2)/λ with λ taken in Å or nm, so only the two q units check the
 * wavelength; the 2θ units accept even NaN or a negative value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "error.h"
#include "radial_unit.h"

namespace kestoral {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RadialUnit, ConversionValues) {
    const std::vector<double> x{0.0, std::numbers::pi, 0.3};
    EXPECT_EQ(two_theta_to_unit(x, RadialUnit::TwoThetaRad, kNaN), x);  // 2θ units never read λ

    const auto deg = two_theta_to_unit(x, RadialUnit::TwoThetaDeg, -1.0);
    EXPECT_EQ(deg[0], 0.0);
    EXPECT_EQ(deg[1], 180.0);
    // Degrees are the radians times this fixed factor, so exact equality holds only for that same
    // product.
    EXPECT_EQ(deg[2], 0.3 * 57.29577951308232);

    const double wl = 1.5e-10;
    const auto qa = two_theta_to_unit(x, RadialUnit::QInvAngstrom, wl);
    const auto qn = two_theta_to_unit(x, RadialUnit::QInvNm, wl);
    EXPECT_EQ(qa[0], 0.0);
    EXPECT_EQ(qn[0], 0.0);
    // 12.566370614359172 is 4π. With λ = 1.5e-10 m = 1.5 Å and 2θ = π, sin(π/2) = 1, so q = 4π/1.5
    // ≈ 8.378 Å⁻¹, and ten times that per nm.
    EXPECT_EQ(qa[1], 12.566370614359172 / (wl * 1e10));
    EXPECT_EQ(qn[1], 12.566370614359172 / (wl * 1e9));
    EXPECT_NEAR(qa[1], 4 * std::numbers::pi / 1.5, 1e-14);
    EXPECT_NEAR(qn[1], 10 * qa[1], 1e-13);
    EXPECT_EQ(qa[2], std::sin(0.3 * 0.5) * (12.566370614359172 / (wl * 1e10)));

    // A NaN angle passes through as NaN and is not refused.
    EXPECT_TRUE(std::isnan(two_theta_to_unit(std::vector<double>{kNaN}, RadialUnit::QInvNm, wl)[0]));
}

// One converter per unit, compared with the array result for 50 angles from 0 to 49 × 0.0634 ≈
// 3.107 rad.
TEST(RadialUnit, PointConverterMatchesArrays) {
    std::vector<double> x;
    for (int k = 0; k < 50; ++k) x.push_back(k * 0.0634);
    for (RadialUnit u : {RadialUnit::TwoThetaRad, RadialUnit::TwoThetaDeg, RadialUnit::QInvAngstrom, RadialUnit::QInvNm}) {
        const RadialConverter convert(u, 0.7e-10);
        const auto arr = two_theta_to_unit(x, u, 0.7e-10);
        for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(convert(x[k]), arr[k]);
    }
}

// Zero, negative zero, negative values, NaN and −infinity are all refused with one message. The
// check runs even for an empty input array, and the converter's constructor applies it too. A
// positive wavelength with empty input gives an empty result.
TEST(RadialUnit, QUnitsNeedPositiveWavelength) {
    const std::vector<double> empty, some{0.1};
    for (RadialUnit u : {RadialUnit::QInvAngstrom, RadialUnit::QInvNm}) {
        for (double wl : {0.0, -0.0, -1e-10, kNaN, -std::numeric_limits<double>::infinity()}) {
            for (const auto* x : {&empty, &some}) {
                try {
                    two_theta_to_unit(*x, u, wl);
                    ADD_FAILURE() << "accepted wavelength " << wl;
                } catch (const ValueError& e) {
                    EXPECT_STREQ(e.what(), "Wavelength must be positive for q conversion");
                }
            }
            EXPECT_THROW(RadialConverter(u, wl), ValueError);
        }
    }
    EXPECT_TRUE(two_theta_to_unit(empty, RadialUnit::QInvNm, 1e-10).empty());
}

TEST(RadialUnit, NamesAndParser) {
    struct Case {
        const char* lowered;
        RadialUnit unit;
    };
    const Case accepted[] = {
        {"2th_rad", RadialUnit::TwoThetaRad},  {"tth_rad", RadialUnit::TwoThetaRad},
        {"2theta_rad", RadialUnit::TwoThetaRad}, {"2th_deg", RadialUnit::TwoThetaDeg},
        {"tth_deg", RadialUnit::TwoThetaDeg},  {"2theta_deg", RadialUnit::TwoThetaDeg},
        {"q_a", RadialUnit::QInvAngstrom},     {"q_a^-1", RadialUnit::QInvAngstrom},
        {"q_angstrom", RadialUnit::QInvAngstrom}, {"q_nm", RadialUnit::QInvNm},
        {"q_nm^-1", RadialUnit::QInvNm},
    };
    for (const Case& c : accepted) EXPECT_EQ(parse_radial_unit(std::string_view(c.lowered)), c.unit) << c.lowered;
    // With no unit given, the default is 2θ in radians.
    EXPECT_EQ(parse_radial_unit(std::nullopt), RadialUnit::TwoThetaRad);

    for (const char* bad : {"q_a^-2", "2th", "", "q_A^-1", "2TH_RAD"}) {  // matching is on lower-cased text
        try {
            parse_radial_unit(std::string_view(bad));
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            // The message repeats the input as given, then lists the canonical names.
            EXPECT_EQ(std::string(e.what()), std::string("Unknown radial unit: ") + bad +
                                                 ". Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1");
        }
    }
    // Canonical names keep the upper-case A in q_A^-1, a spelling the parser refuses because it
    // expects lower-cased text.
    EXPECT_EQ(radial_unit_name(RadialUnit::TwoThetaRad), "2th_rad");
    EXPECT_EQ(radial_unit_name(RadialUnit::TwoThetaDeg), "2th_deg");
    EXPECT_EQ(radial_unit_name(RadialUnit::QInvAngstrom), "q_A^-1");
    EXPECT_EQ(radial_unit_name(RadialUnit::QInvNm), "q_nm^-1");
}

}  // namespace
}  // namespace kestoral
