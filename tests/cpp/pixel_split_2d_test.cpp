/*
 * Tests the 2-D pixel-splitting table, which spreads each pixel's footprint over
 * radial-by-azimuthal bins. The table must not depend on the thread count. A single azimuthal bin
 * must reproduce the 1-D table. Pixels straddling the chi seam must reach both the first and the
 * last azimuthal bin. Zero-area pixels must go whole to the bin of their centre. Bad axes must be
 * refused with fixed messages. Table row r + n_radial * a holds radial bin r of azimuthal bin a,
 * and the checks below read rows that way.
 */
#include "lut/pixel_split_2d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "lut/pixel_split.h"
#include "lut2d_fixtures.h"

namespace kestoral {
namespace {

using testing::Detector;
using testing::detector;
using testing::expect_identical;
using testing::expect_well_formed;
using testing::indices_of;
using testing::message_of;
using testing::with_threads;
using Pair = std::optional<std::pair<double, double>>;

CsrLut build(const Detector& d, std::uint64_t n_radial, std::uint64_t n_azimuthal, Pair pair) {
    return build_pixel_split_lut2d(d.geometry, d.radial, d.chi, n_radial, n_azimuthal, pair, d.unit);
}

TEST(PixelSplit2d, SameTableWithAnyThreadCount) {
    const Detector d = detector(testing::centred_poni(), 23, 31);
    // The cases cover no azimuthal pair, a positive origin and a negative origin, so the thread
    // check also runs over different azimuthal layouts.
    for (const Pair& pair : {Pair{}, Pair{{0.3, 0.45}}, Pair{{-2.0, 0.05}}}) {
        const CsrLut one = with_threads(1, [&] { return build(d, 12, 16, pair); });
        expect_well_formed(one, 12 * 16);
        EXPECT_EQ(one.n_radial, 12u);
        EXPECT_EQ(one.n_azimuthal, 16u);
        // The one-thread table is the reference, and the 3- and 8-thread builds must match it
        // exactly.
        for (int threads : {3, 8}) expect_identical(one, with_threads(threads, [&] { return build(d, 12, 16, pair); }));
    }
}

TEST(PixelSplit2d, OneAzimuthalBinCoveringEveryPixelIsTheRadialTable) {
    // Away from the seam a single azimuthal bin clips nothing in χ, so the table
    // is the 1-D one: a transposed index or a wrong pair origin would show here.
    for (const RadialUnit unit : {RadialUnit::TwoThetaRad, RadialUnit::QInvNm}) {
        const Detector d = detector(testing::offset_poni(), 20, 24, unit);
        const CsrLut radial = build_pixel_split_lut1d(d.geometry, d.radial, d.chi, std::nullopt, 15, unit);
        // With one azimuthal bin, each pair must still give the 1-D table, so how the pair's
        // origin is applied cannot move any entry.
        for (const Pair& pair : {Pair{}, Pair{{0.0, 7.0}}, Pair{{1.0, 9.0}}}) {
            const CsrLut map = build(d, 15, 1, pair);
            EXPECT_EQ(map.indptr, radial.indptr);
            EXPECT_EQ(indices_of(map), indices_of(radial));
            EXPECT_TRUE(testing::same_bits(map.data, radial.data));
        }
    }
}

TEST(PixelSplit2d, SeamPixelsReachTheLastAndTheFirstAzimuthalBin) {
    const Detector d = detector(testing::centred_poni(), 30, 34);
    const std::uint64_t n_radial = 4;
    const std::uint64_t n_az = 8;
    const double step = 6.283185307179586 / 8;
    // The origin sits half a step above the lower chi limit, so the bin edges fall at origin + k *
    // step.
    const CsrLut lut = build(d, n_radial, n_az, Pair{{-3.141592653589793 + 0.5 * step, step}});
    expect_well_formed(lut, n_radial * n_az);

    // Pixels whose corners lie on both sides of ±π.
    const CornerMaps corners = corner_maps(d.geometry, d.unit);
    std::vector<std::uint64_t> seam;
    for (std::uint64_t i = 0; i < 30; ++i) {
        for (std::uint64_t j = 0; j < 34; ++j) {
            // The corner grid has one more column than the pixel grid (35 against 34). So pixel
            // (i, j) has corners c, c + 1, c + 35 and c + 36, and its own index is i * 34 + j.
            const std::uint64_t c = i * 35 + j;
            bool pos = false, neg = false;
            for (std::uint64_t k : {c, c + 1, c + 35, c + 36}) {
                // Corners above 3 or below -3 lie on opposite sides of the seam. A pixel with both
                // kinds is a seam pixel.
                pos |= corners.chi[k] > 3.0;
                neg |= corners.chi[k] < -3.0;
            }
            if (pos && neg) seam.push_back(i * 34 + j);
        }
    }
    ASSERT_FALSE(seam.empty());
    auto in_azimuthal_bin = [&](std::uint64_t pixel, std::uint64_t a) {
        for (std::uint64_t r = 0; r < n_radial; ++r) {
            // Scans every radial row of azimuthal bin a, using the row numbering r + n_radial * a.
            const std::uint64_t row = r + n_radial * a;
            for (std::uint64_t k = lut.indptr[row]; k < lut.indptr[row + 1]; ++k)
                if (lut.index(k) == pixel) return true;
        }
        return false;
    };
    for (const std::uint64_t p : seam) {
        EXPECT_TRUE(in_azimuthal_bin(p, 0)) << "pixel " << p;
        EXPECT_TRUE(in_azimuthal_bin(p, n_az - 1)) << "pixel " << p;
    }

    // Every pixel is somewhere, and every bin's coefficients add up to 1.
    std::vector<bool> seen(lut.n_pixels, false);
    // Every pixel must appear somewhere. Then each nonempty bin's coefficients must add up to 1,
    // within 1e-12.
    for (std::uint64_t k = 0; k < lut.n_entries(); ++k) seen[lut.index(k)] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    for (std::uint64_t b = 0; b < n_radial * n_az; ++b) {
        if (lut.indptr[b] == lut.indptr[b + 1]) continue;
        double s = 0.0;
        for (std::uint64_t k = lut.indptr[b]; k < lut.indptr[b + 1]; ++k) s += lut.data[k];
        EXPECT_NEAR(s, 1.0, 1e-12) << "bin " << b;
    }
}

TEST(PixelSplit2d, ZeroAreaPixelsGoWholeToTheBinOfTheirCentre) {
    PoniGeometry poni = testing::centred_poni();
    poni.pixel2 = 0.0;  // every footprint collapses to a segment
    const Detector d = detector(poni, 6, 5);
    const CsrLut lut = build(d, 3, 4, Pair{{0.0, 1.0}});
    expect_well_formed(lut, 12);
    // 6 * 5 = 30 pixels, and each appears exactly once, as the count of times below confirms.
    EXPECT_EQ(lut.n_entries(), 30u);
    std::vector<int> times(30, 0);
    for (std::uint64_t b = 0; b < 12; ++b) {
        const std::uint64_t k_count = lut.indptr[b + 1] - lut.indptr[b];
        for (std::uint64_t k = lut.indptr[b]; k < lut.indptr[b + 1]; ++k) {
            ++times[lut.index(k)];
            // A bin with k entries gives each one the same share, 1 / k.
            EXPECT_EQ(lut.data[k], 1.0 / static_cast<double>(k_count));
            // Azimuthal bin of the centre under the pair rule (first 0, step 1).
            const double chi = d.chi[lut.index(k)];
            // The bin index is floor(chi + 0.5), moved up by 4 and wrapped modulo 4. For chi =
            // -1.2, floor(-0.7) = -1, and -1 + 4 = 3, so bin 3. With 3 radial bins, b / 3 is the
            // azimuthal bin of row b.
            const auto a = static_cast<std::uint64_t>(std::floor(chi + 0.5) + 4) % 4;
            EXPECT_EQ(b / 3, a);
        }
    }
    EXPECT_EQ(std::count(times.begin(), times.end(), 1), 30);
}

TEST(PixelSplit2d, RefusesBadAxesBeforeAnyWork) {
    const Detector d = detector(testing::centred_poni(), 16, 16);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero, negative, NaN or negative-zero step must all be refused with the same message.
    for (const double step : {0.0, -1.0, nan, -0.0}) {
        EXPECT_EQ(message_of<ValueError>([&] { build(d, 4, 4, Pair{{0.0, step}}); }),
                  "azimuthal_step must be positive")
            << step;
    }
    struct Case {
        std::uint64_t n_radial, n_azimuthal;
        Pair pair;
        const char* message;
    };
    const Case cases[] = {
        {0, 4, std::nullopt, "n_radial must be positive"},
        {4, 0, std::nullopt, "n_azimuthal must be positive"},
        {0, 4, Pair{{0.0, 0.1}}, "n_radial must be positive"},
        {std::uint64_t{1} << 33, std::uint64_t{1} << 33, std::nullopt, "n_radial * n_azimuthal is too large"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_of<ValueError>([&] { build(d, c.n_radial, c.n_azimuthal, c.pair); }), c.message);

    // Steps so fine that a pixel could span more than 2^24 bins: refused at once
    // instead of clipping for ever.
    for (const double step : {1e-300, 6.283185307179586 / 16777216.0 * 0.99, 5e-324})
        EXPECT_NE(message_of<ValueError>([&] { build(d, 4, 4, Pair{{0.0, step}}); }).find("azimuthal bins too narrow"),
                  std::string::npos)
            << step;
    // 2^26 azimuthal bins without a pair trips the same narrow-bin refusal.
    EXPECT_NE(message_of<ValueError>([&] { build(d, 1, std::uint64_t{1} << 26, std::nullopt); })
                  .find("azimuthal bins too narrow"),
              std::string::npos);
}

}  // namespace
}  // namespace kestoral
