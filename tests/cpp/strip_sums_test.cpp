/*
 * Checks that StripSums1d, fed an image strip by strip through make_lut_strips, gives
 * bit-identical 1D intensity, radial values and Poisson errors to the whole-image apply_lut1d
 * functions. It also checks that make_lut_strips refuses tables it cannot split. ascending_table
 * builds CSR tables whose bins list pixels in ascending order. hostile_image fills values whose
 * sums depend on the order of addition, so same_bits catches any reordering.
 */
#include "lut/strip_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "test_support.h"

using namespace kestoral;
using kestoral::testing::same_bits;

namespace {

// A table over rows x cols pixels whose bins hold ascending pixels: some bins
// empty, some inside one row, some over the whole image, one pixel in several bins.
CsrLut ascending_table(std::uint64_t rows, std::uint64_t cols, std::uint64_t bins, bool coefficients,
                       std::mt19937_64& rng) {
    CsrLut lut;
    lut.n_pixels = rows * cols;
    lut.has_data = coefficients;
    lut.origin = 0.25;
    lut.bin_width = 0.5;
    lut.indptr.push_back(0);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (std::uint64_t b = 0; b < bins; ++b) {
        // Bins with b % 5 == 0 stay empty, b % 5 == 1 takes about 90% of its pixels, the rest
        // about 20%.
        const double density = b % 5 == 0 ? 0.0 : (b % 5 == 1 ? 0.9 : 0.2);
        // Every third bin covers one row only: (b * cols) % n is a multiple of cols, so it starts
        // on a row boundary; for 10x7 and b = 3 it spans pixels 21 to 27.
        const std::uint64_t first = b % 3 == 0 ? (b * cols) % lut.n_pixels : 0;
        const std::uint64_t last = b % 3 == 0 ? std::min(lut.n_pixels, first + cols) : lut.n_pixels;
        for (std::uint64_t p = first; p < last; ++p) {
            if (share(rng) >= density) continue;
            lut.indices32.push_back(static_cast<std::uint32_t>(p));
            // Coefficients fall in [-0.5, 1.5), so some are negative.
            if (coefficients) lut.data.push_back(share(rng) * 2.0 - 0.5);
        }
        lut.indptr.push_back(lut.indices32.size());
    }
    return lut;
}

// Values that tell one order of addition from another: large and small, signed
// zeros, NaN and infinities.
std::vector<double> hostile_image(std::uint64_t n, std::mt19937_64& rng) {
    std::vector<double> image(n);
    std::uniform_real_distribution<double> value(-50.0, 100.0);
    // Every eleventh value is scaled by 1e12, so small values added to it lose different bits
    // depending on the order.
    for (std::uint64_t i = 0; i < n; ++i) image[i] = i % 11 == 0 ? value(rng) * 1e12 : value(rng);
    image[n / 2] = -0.0;
    image[n / 3] = std::numeric_limits<double>::quiet_NaN();
    image[n - 1] = std::numeric_limits<double>::infinity();
    return image;
}

}  // namespace

TEST(StripSums, SameBitsAsTheWholeImageWalk) {
    struct Case {
        std::uint64_t rows;
        std::uint64_t cols;
        std::uint64_t rows_per_strip;
        bool coefficients;
        bool masked;
        bool poisson;
    };
    // Strip heights include 1 row, uneven splits (10 rows in strips of 3 gives 3, 3, 3, 1; 40 in
    // strips of 7 ends with 5), a single strip of the whole image, and one-row and one-column
    // images.
    const Case cases[] = {
        {10, 7, 1, true, false, false},  {10, 7, 3, true, true, true},   {10, 7, 10, false, false, true},
        {10, 7, 4, false, true, false},  {33, 40, 5, true, false, true},  {33, 40, 32, true, true, false},
        {1, 50, 1, true, false, true},   {40, 1, 7, false, true, true},
    };
    std::mt19937_64 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << " in strips of " << c.rows_per_strip
                                          << (c.coefficients ? ", coefficients" : "") << (c.masked ? ", mask" : "")
                                          << (c.poisson ? ", Poisson" : ""));
        const std::uint64_t n = c.rows * c.cols;
        const CsrLut lut = ascending_table(c.rows, c.cols, 23, c.coefficients, rng);
        const std::vector<double> image = hostile_image(n, rng);
        std::vector<double> corrections(n);
        for (std::uint64_t i = 0; i < n; ++i) corrections[i] = 0.5 + static_cast<double>(i % 5);
        std::vector<std::uint8_t> mask_values(n);
        // The mask hides every pixel with i % 4 == 1 and also the NaN pixel at n / 3, so masked
        // cases drop the NaN while unmasked ones carry it.
        for (std::uint64_t i = 0; i < n; ++i) mask_values[i] = i % 4 == 1 || i == n / 3;
        std::optional<std::span<const std::uint8_t>> mask;
        if (c.masked) mask = std::span<const std::uint8_t>(mask_values);
        // The same normalizations feed both paths, so only the summation can differ.
        const std::vector<double> norms = lut_normalizations(lut, mask, corrections);
        const Integration1dOutput whole = c.poisson ? apply_lut1d_poisson_normalized(image, lut, mask, norms)
                                                    : apply_lut1d_normalized(image, lut, mask, norms);

        const auto strips = make_lut_strips(lut, c.rows, c.cols, c.rows_per_strip);
        ASSERT_TRUE(strips);
        StripSums1d sums(lut, *strips, mask, c.poisson);
        // Twice, to see that a restart forgets the first image.
        for (int round = 0; round < 2; ++round) {
            sums.restart();
            for (std::uint64_t s = 0; s < strips->n_strips; ++s) {
                // Strip s starts s * rows_per_strip * cols samples in, and strip_rows gives the
                // shorter height of a final partial strip.
                const std::uint64_t first = s * c.rows_per_strip * c.cols;
                sums.add_strip(s, std::span<const double>(image).subspan(first, strips->strip_rows(s) * c.cols));
            }
            const Integration1dOutput out = sums.finish(norms);
            EXPECT_TRUE(same_bits(out.intensity, whole.intensity));
            EXPECT_TRUE(same_bits(out.radial, whole.radial));
            ASSERT_EQ(out.errors.has_value(), c.poisson);
            if (c.poisson) {
                EXPECT_TRUE(same_bits(*out.errors, *whole.errors));
            }
        }
    }
}

TEST(StripSums, TablesThatCannotBeWalkedInStripsAreRefused) {
    std::mt19937_64 rng(3);
    const CsrLut good = ascending_table(8, 6, 9, true, rng);
    EXPECT_TRUE(make_lut_strips(good, 8, 6, 3));
    EXPECT_FALSE(make_lut_strips(good, 6, 8, 0));   // no rows in a strip
    EXPECT_FALSE(make_lut_strips(good, 8, 6, 9));   // strips taller than the image
    EXPECT_FALSE(make_lut_strips(good, 6, 7, 3));   // another image
    CsrLut descending = good;
    // Swapping the first two entries of bin 1 breaks the ascending order within a bin that the
    // strip walk needs.
    std::swap(descending.indices32[descending.indptr[1]], descending.indices32[descending.indptr[1] + 1]);
    EXPECT_FALSE(make_lut_strips(descending, 8, 6, 3));
    CsrLut outside = good;
    outside.indices32.back() = 48;  // past the image
    EXPECT_FALSE(make_lut_strips(outside, 8, 6, 3));
    // An index of every strip and bin larger than the table itself.
    CsrLut sparse;
    // 70000 bins over 400 one-row strips make 28 million strip-bin pairs against only 35000 table
    // entries.
    sparse.n_pixels = 400;
    sparse.indptr.push_back(0);
    for (std::uint32_t b = 0; b < 70000; ++b) {
        if (b % 2 == 0) sparse.indices32.push_back(b % 400);
        sparse.indptr.push_back(sparse.indices32.size());
    }
    EXPECT_FALSE(make_lut_strips(sparse, 400, 1, 1));
}
