/*
 * Tests the detector geometry functions against an independent model built from explicit 3×3
 * rotation matrices. The whole-image maps (tth_chi_array, solid_angle_array, polarization_array)
 * are row-major, with index i·n2 + j, and are sampled at pixel centres. tth_at, tth_chi_at and the
 * point functions take arbitrary fractional positions instead. The tests check agreement with the
 * model to 1e-12, bit-for-bit agreement between the pointwise and whole-image paths and between
 * one and many TBB threads, exact untilted cases, and refusal of mismatched or oversized inputs.
 */
#include "geometry.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "error.h"
#include "test_support.h"

namespace kestoral {
namespace {

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;

// Plain 3×3 matrix product, c = a·b, accumulated into a zeroed result.
Mat mul(const Mat& a, const Mat& b) {
    Mat c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

// Matrix times column vector, r = m·v.
Vec apply(const Mat& m, const Vec& v) {
    Vec r{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) r[i] += m[i][k] * v[k];
    return r;
}

// Right-handed rotations about the d1, d2 and beam axes.
Mat about1(double a) { return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}}; }
Mat about2(double a) { return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}}; }
Mat about3(double a) { return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}}; }

// Values the model predicts for one point, compared against the library maps.
struct Expected {
    double tth, chi, solid_angle, polarization;
};

// The detector convention written as a product of rotation matrices: the point
// (d1, d2, L) turned by −rot1 about d1, −rot2 about d2, then rot3 about the beam.
Expected oracle(const PoniGeometry& p, double factor, double x1, double x2) {
    // Position relative to the PONI in metres: pixel coordinate times pixel size, minus the PONI
    // offset.
    const double d1 = x1 * p.pixel1 - p.poni1;
    const double d2 = x2 * p.pixel2 - p.poni2;
    // The product applies right to left: about1 first, then about2, then about3, in the order
    // stated above.
    const Mat m = mul(about3(p.rot3), mul(about2(-p.rot2), about1(-p.rot1)));
    const Vec t = apply(m, {d1, d2, p.distance});
    const double norm = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    // Chord between the unit direction and the beam: accurate at small angles too.
    const Vec u{t[0] / norm, t[1] / norm, t[2] / norm - 1.0};
    // A chord length c gives 2θ = 2·asin(c/2). This keeps precision near 0, where acos of a value
    // close to 1 would lose it.
    const double tth = 2.0 * std::asin(std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) / 2.0);
    // χ is measured from the d2 axis toward d1, hence atan2(x1, x2). ExactCasesWithoutRotation
    // pins χ = 0 along +d2 and π/2 along +d1.
    const double chi = std::atan2(t[0], t[1]);
    // Incidence uses the unrotated offsets, so the model's solid angle ignores the rotations.
    const double cos_incidence = p.distance / std::sqrt(d1 * d1 + d2 * d2 + p.distance * p.distance);
    const double c2 = std::cos(tth) * std::cos(tth);
    const double s2 = std::sin(tth) * std::sin(tth);
    // Solid angle is cos³ of the incidence angle. Polarization is 0.5·(1 + cos²2θ −
    // f·cos2χ·sin²2θ).
    return {tth, chi, std::pow(cos_incidence, 3), 0.5 * (1.0 + c2 - factor * std::cos(2.0 * chi) * s2)};
}

// Geometry with nonzero rotations, shared by the tests below.
PoniGeometry tilted() { return testing::poni_geometry(1.0e-4, 1.7e-4, 0.08, 3.3e-4, 8.1e-4, 0.11, -0.27, 0.6); }

using kestoral::testing::same_bits;

TEST(DetectorGeometry, MatchesRotationMatrixOracle) {
    const DetectorGeometry g{tilted(), 7, 11};
    const double factor = 0.93;
    const auto [tth, chi] = tth_chi_array(g);
    const auto sa = solid_angle_array(g);
    const auto pol = polarization_array(factor, tth, chi);
    // 7 × 11 = 77 pixels.
    ASSERT_EQ(tth.size(), 77u);
    for (std::uint64_t i = 0; i < g.n1; ++i) {
        for (std::uint64_t j = 0; j < g.n2; ++j) {
            SCOPED_TRACE(::testing::Message() << "pixel " << i << "," << j);
            const std::size_t k = i * g.n2 + j;
            // Pixel centres are at index + 0.5 in the model's coordinates.
            const Expected e = oracle(g.poni, factor, i + 0.5, j + 0.5);
            EXPECT_NEAR(tth[k], e.tth, 1e-12);
            EXPECT_NEAR(chi[k], e.chi, 1e-12);
            EXPECT_NEAR(sa[k], e.solid_angle, 1e-12);
            EXPECT_NEAR(pol[k], e.polarization, 1e-12);
        }
    }
    // Arbitrary points (corners, off-grid samples) follow the same model, without the 0.5.
    const std::vector<double> x1{0.0, 3.25, 7.0, -2.5}, x2{0.0, 10.75, 11.0, 40.0};
    const TthChi at = tth_chi_at(g, x1, x2);
    for (std::size_t k = 0; k < x1.size(); ++k) {
        const Expected e = oracle(g.poni, factor, x1[k], x2[k]);
        EXPECT_NEAR(at.tth[k], e.tth, 1e-12);
        EXPECT_NEAR(at.chi[k], e.chi, 1e-12);
    }
}

// Whole-image maps must equal pointwise calls at the pixel centres exactly, not just within a
// tolerance.
TEST(DetectorGeometry, PointWiseAndWholeImageAgreeBitForBit) {
    const DetectorGeometry g{tilted(), 37, 53};
    const auto [tth, chi] = tth_chi_array(g);
    std::vector<double> x1, x2;
    for (std::uint64_t i = 0; i < g.n1; ++i)
        for (std::uint64_t j = 0; j < g.n2; ++j) x1.push_back(i + 0.5), x2.push_back(j + 0.5);
    EXPECT_TRUE(same_bits(tth_at(g, x1, x2), tth));
    const TthChi at = tth_chi_at(g, x1, x2);
    EXPECT_TRUE(same_bits(at.tth, tth));
    EXPECT_TRUE(same_bits(at.chi, chi));

    const Rotation r = Rotation::of(g.poni);
    // Pixel (5, 7) sits at flat index 5·n2 + 7, with its centre at (5.5, 7.5).
    EXPECT_TRUE(same_bits({tth[5 * g.n2 + 7]}, {point_two_theta(g.poni, r, 5.5, 7.5)}));
    EXPECT_TRUE(same_bits({chi[5 * g.n2 + 7]}, {point_angles(g.poni, r, 5.5, 7.5).chi}));
}

// A one-thread arena gives the serial result. The default arena may split the 300 × 170 pixels
// across threads, and that must not change a single bit.
TEST(DetectorGeometry, SerialAndParallelGiveSameBits) {
    const DetectorGeometry g{tilted(), 300, 170};
    tbb::task_arena one(1);
    TthChi serial;
    std::vector<double> serial_sa, serial_pol;
    one.execute([&] {
        serial = tth_chi_array(g);
        serial_sa = solid_angle_array(g);
        serial_pol = polarization_array(0.7, serial.tth, serial.chi);
    });
    const TthChi parallel = tth_chi_array(g);
    EXPECT_TRUE(same_bits(serial.tth, parallel.tth));
    EXPECT_TRUE(same_bits(serial.chi, parallel.chi));
    EXPECT_TRUE(same_bits(serial_sa, solid_angle_array(g)));
    EXPECT_TRUE(same_bits(serial_pol, polarization_array(0.7, parallel.tth, parallel.chi)));
}

TEST(DetectorGeometry, ExactCasesWithoutRotation) {
    PoniGeometry p;
    p.pixel1 = 1e-4;
    p.pixel2 = 2e-4;
    p.distance = 0.1;
    p.poni1 = 2.5 * 1e-4;  // centre of row 2
    p.poni2 = 3.5 * 2e-4;  // centre of column 3
    const DetectorGeometry g{p, 5, 6};
    const auto [tth, chi] = tth_chi_array(g);
    const auto sa = solid_angle_array(g);
    const auto at = [&](std::uint64_t i, std::uint64_t j) { return i * g.n2 + j; };

    // Pixel (2, 3) lies exactly at the PONI: 2θ is 0 and the solid angle is 1. Polarization is 1
    // for any factor, since sin²2θ = 0.
    EXPECT_EQ(tth[at(2, 3)], 0.0);
    EXPECT_EQ(sa[at(2, 3)], 1.0);
    for (double f : {0.0, 0.5, 1.0, -3.0}) EXPECT_EQ(polarization_array(f, tth, chi)[at(2, 3)], 1.0);

    EXPECT_EQ(chi[at(2, 5)], 0.0);                      // along +d2
    EXPECT_EQ(chi[at(4, 3)], std::numbers::pi / 2);     // along +d1
    EXPECT_EQ(chi[at(2, 0)], std::numbers::pi);         // along -d2
    EXPECT_EQ(chi[at(0, 3)], -std::numbers::pi / 2);    // along -d1
    // Pixel (4, 5) is 2 rows of 1e-4 and 2 columns of 2e-4 from the PONI, so 2θ = atan(r / 0.1).
    const double r = std::hypot(2e-4, 2 * 2e-4);
    EXPECT_NEAR(tth[at(4, 5)], std::atan(r / 0.1), 1e-15);

    // f = 0 gives the unpolarized 0.5 (1 + cos² 2θ).
    const auto unpolarized = polarization_array(0.0, tth, chi);
    EXPECT_NEAR(unpolarized[at(4, 5)], 0.5 * (1 + std::pow(std::cos(tth[at(4, 5)]), 2)), 1e-15);
}

// A 1×1 image centred at the PONI, so only the rotations move the point off the beam. rot1 gives
// 2θ = rot1 at χ 0, and rot2 gives χ −π/2. The solid angle stays exactly 1 because it uses the
// unrotated position.
TEST(DetectorGeometry, SingleRotationsAtThePoni) {
    PoniGeometry p;
    p.pixel1 = p.pixel2 = 1e-4;
    p.distance = 0.1;
    p.poni1 = p.poni2 = 0.5 * 1e-4;
    const auto angles = [&](double r1, double r2) {
        PoniGeometry q = p;
        q.rot1 = r1;
        q.rot2 = r2;
        const DetectorGeometry g{q, 1, 1};
        return std::pair{tth_chi_array(g), solid_angle_array(g)[0]};
    };
    const auto [a, sa_a] = angles(0.1, 0.0);
    EXPECT_NEAR(a.tth[0], 0.1, 1e-15);
    EXPECT_EQ(a.chi[0], 0.0);
    EXPECT_EQ(sa_a, 1.0);
    const auto [b, sa_b] = angles(0.0, 0.1);
    EXPECT_NEAR(b.tth[0], 0.1, 1e-15);
    EXPECT_NEAR(b.chi[0], -std::numbers::pi / 2, 1e-15);
    EXPECT_EQ(sa_b, 1.0);
}

TEST(DetectorGeometry, Rot3TurnsChiOnly) {
    PoniGeometry p = tilted();
    p.rot1 = p.rot2 = p.rot3 = 0.0;
    PoniGeometry q = p;
    q.rot3 = 0.4;
    const TthChi a = tth_chi_array({p, 6, 9});
    const TthChi b = tth_chi_array({q, 6, 9});
    for (std::size_t k = 0; k < a.tth.size(); ++k) {
        EXPECT_NEAR(b.tth[k], a.tth[k], 1e-14);
        // remainder folds the difference into a range around zero, so a χ that wraps at ±π does
        // not fail the check. rot3 shifts χ by −rot3.
        EXPECT_NEAR(std::remainder(b.chi[k] - (a.chi[k] - 0.4), 2 * std::numbers::pi), 0.0, 1e-13);
    }
    // Rotations never enter the solid angle.
    EXPECT_TRUE(same_bits(solid_angle_array({p, 6, 9}), solid_angle_array({tilted(), 6, 9})));
}

TEST(DetectorGeometry, EmptyShapesAndFaults) {
    // Shapes with a zero dimension give empty maps and raise no error.
    for (const auto& [n1, n2] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 0}, {0, 0}}) {
        const DetectorGeometry g{tilted(), n1, n2};
        EXPECT_TRUE(tth_chi_array(g).tth.empty());
        EXPECT_TRUE(solid_angle_array(g).empty());
    }
    const std::vector<double> three(3, 1.0), four(4, 1.0);
    try {
        tth_at({tilted(), 1, 1}, three, four);
        ADD_FAILURE();
    } catch (const InternalFault& e) {
        // The test pins the exact assertion text for lengths 3 and 4.
        EXPECT_STREQ(e.what(), "assertion failed: d1.len() == d2.len()");
    }
    EXPECT_THROW(tth_chi_at({tilted(), 1, 1}, four, three), InternalFault);
    // Sizes that cannot be addressed are refused before any allocation.
    EXPECT_THROW(tth_chi_array({tilted(), 1ull << 32, 1ull << 32}), InternalFault);
    EXPECT_THROW(solid_angle_array({tilted(), 1ull << 40, 1ull << 40}), InternalFault);
}

}  // namespace
}  // namespace kestoral
