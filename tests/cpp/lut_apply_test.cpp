/*
 * Tests applying a CSR lookup table to an image: weighted means per bin, errors, raw sums, the
 * azimuthal-spread variant, and refusal of short inputs. Each test lists named edge-case bins with
 * their expected values and checks every output with expect_same, which treats NaN as equal to
 * NaN. table gives every table origin 10 and bin width 0.5, so bin b's radial centre is 10 + 0.5(b
 * + 0.5).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "lut/azimuthal.h"
#include "lut/integrate.h"
#include "lut_row_views.h"

using namespace kestoral;
using kestoral::testing::bin_mean;
using kestoral::testing::lut_entry_sample;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Entry {
    std::uint32_t pixel;
    double coefficient;
};

// Rows become consecutive slices of indices32 and data. With coefficients off, data stays empty
// and the entries' coefficients are ignored.
CsrLut table(const std::vector<std::vector<Entry>>& rows, std::uint64_t n_pixels, bool coefficients = true) {
    CsrLut lut;
    lut.n_pixels = n_pixels;
    lut.has_data = coefficients;
    lut.origin = 10.0;
    lut.bin_width = 0.5;
    lut.indptr.push_back(0);
    for (const auto& row : rows) {
        for (const Entry& e : row) {
            lut.indices32.push_back(e.pixel);
            if (coefficients) lut.data.push_back(e.coefficient);
        }
        lut.indptr.push_back(lut.indices32.size());
    }
    return lut;
}

void expect_same(double got, double want, const char* what, std::size_t bin) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << what << " of bin " << bin << " is " << got;
    else
        EXPECT_EQ(got, want) << what << " of bin " << bin;
}

}  // namespace

TEST(LutApply, PerBinArithmetic) {
    const double big = 1.0 + std::ldexp(1.0, -26);
    const double root = 1.0 + std::ldexp(1.0, -27);  // root * root rounds to big
    //                              0    1    2     3     4     5     6     7      8    9     10   11     12    13
    const std::vector<double> data = {2, 6, kNaN, 1, 5, kNaN, kInf, -kInf, 1, 1e16, 1, -1e16, -big, root};
    // Pixel 3's correction of −0.0 gives a zero normalisation; pixel 4's NaN correction poisons
    // its bin.
    const std::vector<double> corr = {1, 3, kNaN, -0.0, kNaN, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<double> var = {4, 9, kNaN, 1, 1, 1, 1, 1, -5, 0, 0, 0, 0, 0};
    // Only pixel 2 is masked, so its NaN datum, correction, variance and even a NaN coefficient
    // never reach a sum.
    const std::vector<std::uint8_t> mask = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Bin {
        const char* name;
        std::vector<Entry> entries;
        double intensity;
        double error;
    };
    // Sums run in entry order. In "entry order", 1e16 + 1 rounds back to 1e16, so the bin sums to
    // exactly 0. In "no fused multiply-add", −big and root·root cancel only if the product is
    // rounded before it is added. A zero normalisation gives 0. A NaN correction makes the
    // intensity NaN but leaves the error 0. Opposite infinities add to NaN, while their two
    // variances give sqrt(2)/2. A negative variance shows up as an error of 0.
    const std::vector<Bin> bins = {
        {"empty", {}, 0.0, 0.0},
        {"fully masked", {{2, 1.0}}, 0.0, 0.0},
        {"weighted", {{0, 1.0}, {1, 0.5}}, 2.0, 1.0},
        {"zero normalisation", {{3, 1.0}}, 0.0, 0.0},
        {"NaN correction", {{4, 1.0}}, kNaN, 0.0},
        {"NaN datum", {{5, 1.0}}, kNaN, 1.0},
        {"infinite datum", {{6, 1.0}}, kInf, 1.0},
        {"opposite infinities", {{6, 1.0}, {7, 1.0}}, kNaN, std::sqrt(2.0 / 4.0)},
        {"negative variance", {{8, 1.0}}, 1.0, 0.0},
        {"entry order", {{9, 1.0}, {10, 1.0}, {11, 1.0}}, 0.0, 0.0},
        {"no fused multiply-add", {{12, 1.0}, {13, root}}, 0.0, 0.0},
        {"masked NaN coefficient", {{2, kNaN}}, 0.0, 0.0},
    };
    std::vector<std::vector<Entry>> rows;
    for (const Bin& b : bins) rows.push_back(b.entries);
    const CsrLut lut = table(rows, data.size());

    const Integration1dOutput out = apply_lut1d_with_variance(data, var, lut, std::span(mask), corr);
    ASSERT_EQ(out.intensity.size(), bins.size());
    for (std::size_t b = 0; b < bins.size(); ++b) {
        SCOPED_TRACE(bins[b].name);
        expect_same(out.intensity[b], bins[b].intensity, "intensity", b);
        expect_same((*out.errors)[b], bins[b].error, "error", b);
        // Example: bin 0's centre is (0 + 0.5) × 0.5 + 10 = 10.25.
        EXPECT_EQ(out.radial[b], (static_cast<double>(b) + 0.5) * 0.5 + 10.0);
    }
    // The plain mean and the Poisson flavour agree with the general one.
    const Integration1dOutput plain = apply_lut1d(data, lut, std::span(mask), corr);
    for (std::size_t b = 0; b < bins.size(); ++b) expect_same(plain.intensity[b], bins[b].intensity, "plain", b);
    std::vector<double> poisson(data.size());
    // The Poisson variance is the datum clipped at 0, so apply_lut1d_poisson must match the
    // general call given that variance.
    for (std::size_t i = 0; i < data.size(); ++i) poisson[i] = data[i] > 0 ? data[i] : 0.0;
    const Integration1dOutput a = apply_lut1d_with_variance(data, poisson, lut, std::span(mask), corr);
    const Integration1dOutput p = apply_lut1d_poisson(data, lut, std::span(mask), corr);
    for (std::size_t b = 0; b < bins.size(); ++b) {
        expect_same((*p.errors)[b], (*a.errors)[b], "poisson error", b);
        expect_same(p.intensity[b], a.intensity[b], "poisson intensity", b);
    }

    const RawSums1d raw = apply_lut1d_raw_with_variance(data, var, lut, std::span(mask), corr);
    // Weighted bin 2: signal 2·1 + 6·0.5 = 5, normalisation 1·1 + 3·0.5 = 2.5, variance 4·1 +
    // 9·0.25 = 6.25. That gives a mean of 2 and an error of sqrt(6.25)/2.5 = 1.
    EXPECT_EQ(raw.signal[2], 5.0);
    EXPECT_EQ(raw.normalization[2], 2.5);
    EXPECT_EQ((*raw.variance)[2], 6.25);
    EXPECT_EQ(raw.signal[1], 0.0);
    // Without a variance input, the raw sums carry no variance at all.
    EXPECT_FALSE(apply_lut1d_raw(data, lut, std::span(mask), corr).variance.has_value());
}

TEST(LutApply, TablesWithoutCoefficientsAndWithoutBins) {
    const std::vector<double> data = {1, 2, 4};
    const std::vector<double> corr = {1, 1, 2};
    // Without coefficients, each entry weighs 1. Bin 0 gives (1 + 4)/(1 + 2) = 5/3, and bin 1
    // gives 2/1.
    const CsrLut counting = table({{{0, 0}, {2, 0}}, {{1, 0}}}, 3, false);
    const Integration2dOutput out = apply_lut2d(data, counting, std::nullopt, corr);
    EXPECT_EQ(out.intensity, (std::vector<double>{5.0 / 3.0, 2.0}));
    // No rows means a row-pointer array of just {0}: zero bins and empty outputs.
    const CsrLut none = table({}, 3);
    const Integration1dOutput empty = apply_lut1d_with_variance(data, data, none, std::nullopt, corr);
    EXPECT_TRUE(empty.radial.empty() && empty.intensity.empty() && empty.errors->empty());
    const Integration1dOutput spread = apply_lut1d_with_std(data, none, std::nullopt, corr, std::nullopt);
    // The spread variant with no variance input returns spreads but no errors.
    EXPECT_TRUE(spread.radial.empty() && spread.azimuthal_std->empty() && !spread.errors);
}

TEST(LutApply, InputsShorterThanTheTableImageAreRefused) {
    // One row over a 6-pixel image. Data, corrections and mask that are each one element short are
    // refused, as is asking for bin 1, which this table lacks.
    const CsrLut lut = table({{{0, 1.0}, {5, 1.0}}}, 6);
    const std::vector<double> short_data(5, 1.0);
    const std::vector<double> full(6, 1.0);
    EXPECT_THROW(apply_lut1d(short_data, lut, std::nullopt, full), InternalFault);
    EXPECT_THROW(apply_lut1d(full, lut, std::nullopt, short_data), InternalFault);
    const std::vector<std::uint8_t> short_mask(5, 0);
    EXPECT_THROW(apply_lut1d(full, lut, std::span(short_mask), full), InternalFault);
    EXPECT_THROW(bin_mean(lut, PixelInputs{full, full, std::nullopt, std::nullopt}, 1), InternalFault);
}

TEST(AzimuthalSpread, PerBinCases) {
    //                                0    1    2     3     4    5     6    7     8
    const std::vector<double> data = {3, 7, kNaN, kInf, 2, -2, 4, 9, 5};
    // Pixel 1 has a zero correction, pixel 4 a negative one, and pixel 7 a correction of 1e-200
    // whose product with a 1e-200 coefficient underflows.
    const std::vector<double> corr = {2, 0, 1, 1, -1, 1, 1, 1e-200, 1};
    const std::vector<double> var = {4, 1, 1, 1, 1, 1, -30, 1, 1};
    const std::vector<std::uint8_t> mask = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Bin {
        const char* name;
        std::vector<Entry> entries;
        double mean, error, spread;
    };
    // "Nothing valid" drops a zero correction, a NaN datum, an infinite datum, a negative
    // correction and a masked pixel; it gives mean 0, error 0 and spread NaN. "One valid entry":
    // 0.5·3/(0.5·2) = 1.5 and error sqrt(0.25·4)/1 = 1. "Negative datum counts": values −2 and 4
    // average to 1, and each deviates by 3, giving a spread of 3. Their variance sum of 1 − 30
    // shows as error 0.
    const std::vector<Bin> bins = {
        {"nothing valid", {{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {8, 1.0}}, 0.0, 0.0, kNaN},
        {"one valid entry", {{0, 0.5}}, (0.5 * 3.0) / (2.0 * 0.5), std::sqrt(0.25 * 4.0) / 1.0, 0.0},
        {"invalid entries dropped", {{1, 1.0}, {0, 0.5}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {0, 0.0}, {7, 1e-200}},
         1.5, 1.0, 0.0},
        {"negative datum counts", {{5, 1.0}, {6, 1.0}}, 1.0, 0.0, 3.0},
    };
    std::vector<std::vector<Entry>> rows;
    for (const Bin& b : bins) rows.push_back(b.entries);
    const CsrLut lut = table(rows, data.size());
    const Integration1dOutput out = apply_lut1d_with_std(data, lut, std::span(mask), corr, std::span(var));
    for (std::size_t b = 0; b < bins.size(); ++b) {
        SCOPED_TRACE(bins[b].name);
        expect_same(out.intensity[b], bins[b].mean, "mean", b);
        expect_same((*out.errors)[b], bins[b].error, "error", b);
        expect_same((*out.azimuthal_std)[b], bins[b].spread, "spread", b);
    }
    const Integration1dOutput no_errors = apply_lut1d_with_std(data, lut, std::span(mask), corr, std::nullopt);
    EXPECT_FALSE(no_errors.errors.has_value());
    EXPECT_EQ(no_errors.intensity, out.intensity);
    // Entry samples: the product that underflows and the masked pixel yield none.
    const PixelInputs in{data, corr, std::span(mask), std::nullopt};
    EXPECT_FALSE(lut_entry_sample(lut, in, 4).has_value());  // pixel 8, masked
    // Entries are numbered across rows: bin 0 holds entries 0–4 and bin 1 holds entry 5, so entry
    // 7 is bin 2's pixel 0. Its value is 3/2 and its weight 0.5·2 = 1.
    const auto s = lut_entry_sample(lut, in, 7);              // pixel 0 of bin 2
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->value, 1.5);
    EXPECT_EQ(s->weight, 1.0);
    EXPECT_FALSE(lut_entry_sample(lut, in, 12).has_value());  // 1e-200 * 1e-200 underflows
}

TEST(AzimuthalSpread, EqualValuesHaveExactlyZeroSpread) {
    const std::vector<double> data = {0.3, 0.6, 0.9};
    const std::vector<double> corr = {1, 2, 3};
    const CsrLut lut = table({{{0, 0.7}, {1, 0.1}, {2, 0.2}}}, 3);
    // Each pixel's corrected value data/corr is 0.3, so the spread must come out as exactly 0,
    // with no rounding residue.
    const Integration1dOutput out = apply_lut1d_with_std(data, lut, std::nullopt, corr, std::nullopt);
    EXPECT_EQ((*out.azimuthal_std)[0], 0.0);
}
