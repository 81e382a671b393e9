// The parallel per-bin paths against plain serial walks, on inputs large enough
// to be split over threads, and the reuse of per-bin normalisations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods.h"
#include "integration/integrator_state.h"
#include "lut/azimuthal.h"
#include "lut/integrate.h"
#include "math/histogram.h"
#include "math/poisson.h"
#include "math/saturate.h"
#include "lut_row_views.h"
#include "test_support.h"

using namespace kestoral;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using kestoral::testing::bin_mean_error_std;
using kestoral::testing::same_bits;

// The histogram as a single serial walk over the pixels.
HistogramOutput serial_histogram(const std::vector<double>& radial, const std::vector<double>& values,
                                 const std::vector<double>& variances, std::uint64_t n_bins,
                                 const std::vector<std::uint8_t>& mask) {
    // NaN compares false both ways, so later NaNs never move lo or hi, while a NaN at index 0
    // leaves both NaN.
    double lo = radial[0];
    double hi = radial[0];
    for (const double x : radial) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    // The small addend stretches the range just past hi, so the largest distance divides to just
    // under n_bins; the clamp below catches whatever still reaches it.
    const double width = (hi + 2.220446049250313e-15 - lo) / static_cast<double>(n_bins);
    std::vector<double> sum(n_bins, 0.0);
    std::vector<double> var(n_bins, 0.0);
    std::vector<std::uint64_t> count(n_bins, 0);
    for (std::size_t p = 0; p < values.size(); ++p) {
        // Distances below lo cannot occur, so only the top needs clamping: with 97 bins a value
        // that divides to 97.0 goes into bin 96.
        const std::uint64_t b = std::min(saturating_u64((radial[p] - lo) / width), n_bins - 1);
        if (mask[p] != 0) continue;
        sum[b] += values[p];
        var[b] += variances[p];
        count[b] += 1;
    }
    HistogramOutput out;
    out.errors.emplace(n_bins);
    for (std::uint64_t b = 0; b < n_bins; ++b) {
        // Bin b is centred b + 0.5 widths above lo: with lo 0 and width 0.01, bin 2 is centred at
        // 0.025.
        out.centres.push_back((static_cast<double>(b) + 0.5) * width + lo);
        const double c = static_cast<double>(count[b]);
        // An empty bin, including one whose every pixel is masked, gets a mean of 0 and an error
        // of 0.
        out.means.push_back(count[b] > 0 ? sum[b] / c : 0.0);
        // Variances are drawn from [-10, 100), so a bin's sum can be negative; a negative or NaN q
        // fails q > 0.0 and gives an error of 0 rather than a NaN square root.
        const double q = count[b] > 0 ? var[b] / (c * c) : 0.0;
        (*out.errors)[b] = count[b] > 0 ? std::sqrt(q > 0.0 ? q : 0.0) : 0.0;
    }
    return out;
}

}  // namespace

TEST(ApplyReference, HistogramMatchesASerialWalk) {
    // 330 × 301 = 99330 pixels.
    constexpr std::uint64_t rows = 330;
    constexpr std::uint64_t cols = 301;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-10.0, 100.0);
    std::vector<double> values(rows * cols);
    std::vector<double> variances(rows * cols);
    std::vector<std::uint8_t> mask(rows * cols);
    for (std::size_t p = 0; p < values.size(); ++p) {
        values[p] = u(rng);
        variances[p] = u(rng);
        // About one pixel in seven is masked.
        mask[p] = rng() % 7 == 0;
    }
    // A NaN value must reach its bin's mean the same way in the serial walk and the split one.
    values[17] = kNaN;
    struct Case {
        const char* name;
        double offset;        // added to every distance
        bool nan_first;       // radial[0] is NaN: every pixel lands in bin 0
        bool scattered_nans;  // NaN and infinite radial values here and there
    };
    for (const Case& c : {Case{"minimum exactly zero", 0.0, false, false}, Case{"shifted", 1.5, false, true},
                          Case{"negative zero first", -0.0, false, true}, Case{"NaN first", 1.0, true, false}}) {
        std::vector<double> radial(rows * cols);
        for (std::uint64_t i = 0; i < rows; ++i)
            for (std::uint64_t j = 0; j < cols; ++j)
                radial[i * cols + j] = std::hypot(double(i) - 120.0, double(j) - 170.0) * 0.01 + c.offset;
        // Only the negative-zero case passes both tests: radial[0] becomes -0.0 and ties the true
        // minimum 0.0 at (120, 170), and lo stays -0.0 because 0.0 < -0.0 is false.
        if (c.offset == 0.0 && std::signbit(c.offset)) radial[0] = -0.0;
        if (c.nan_first) radial[0] = kNaN;
        if (c.scattered_nans) {
            // Every 7919th distance from index 1000 on becomes NaN.
            for (std::size_t p = 1000; p < radial.size(); p += 7919) radial[p] = kNaN;
            // In the shifted case infinity times 0.0 is one more NaN; in the negative-zero case
            // the middle distance is +infinity, which makes hi and the width infinite.
            radial[radial.size() / 2] = std::numeric_limits<double>::infinity() * (c.offset > 0 ? 0.0 : 1.0);
        }
        // One bin sums every unmasked pixel together.
        for (std::uint64_t n_bins : {1ull, 97ull, 1000ull}) {
            const HistogramOutput want = serial_histogram(radial, values, variances, n_bins, mask);
            // Each bin must come out bit for bit as the serial sum under every thread count.
            for (int threads : {1, 3, 8}) {
                kestoral::testing::with_threads(threads, [&] {
                    const HistogramOutput got =
                        histogram1d_with_variance(radial, values, variances, n_bins, std::span(mask));
                    EXPECT_TRUE(same_bits(got.centres, want.centres)) << c.name << ", " << n_bins << " bins";
                    EXPECT_TRUE(same_bits(got.means, want.means)) << c.name << ", " << n_bins << " bins";
                    EXPECT_TRUE(same_bits(*got.errors, *want.errors)) << c.name << ", " << n_bins << " bins";
                });
            }
        }
    }
}

// Every integration reuses the normalisations only while the table, the
// corrections and the mask are the same objects; each result must equal the
// applier that sums the normalisations itself.
TEST(ApplyReference, ReusedNormalizationsFollowMaskAndCorrections) {
    constexpr std::uint64_t rows = 260;
    constexpr std::uint64_t cols = 240;
    constexpr std::uint64_t n_points = 60;
    const PoniGeometry g = kestoral::testing::poni_geometry(1e-4, 1.2e-4, 0.05, 1.1e-2, 1.6e-2, 0.03);
    std::vector<double> image(rows * cols);
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-5.0, 500.0);
    for (double& v : image) v = u(rng);
    image[333] = kNaN;
    std::vector<double> clipped(image.size());  // the Poisson variance
    for (std::size_t i = 0; i < image.size(); ++i) clipped[i] = poisson_of(image[i]);
    const ImageView view{image, rows, cols};
    auto mask = std::make_shared<Mask>();
    mask->rows = rows;
    mask->cols = cols;
    mask->data.resize(rows * cols);
    // About one pixel in five is masked; the state gets the mask only before the third check.
    for (auto& m : mask->data) m = rng() % 5 == 0;

    for (int threads : {1, 8}) {
        kestoral::testing::with_threads(threads, [&] {
            // A fresh state for each thread count, so the first check also builds and caches the
            // table.
            auto state = build_integrator_state(g, IntegrationMethod::pixel_split(), RadialUnit::TwoThetaDeg,
                                                std::nullopt, std::nullopt);
            // Each step integrates three ways through the state, which may reuse its
            // normalisations, and compares with appliers given the table, mask and corrections
            // directly, which sum everything anew.
            const auto check = [&](const char* step) {
                const Integration1dOutput plain = integrate1d_from_slice(*state, view, n_points);
                const Integration1dOutput errors = integrate1d_with_variance_from_slice(*state, view, n_points);
                const RawSums1d raw = integrate1d_raw_sums(*state, view, n_points, true, "raw");
                const GeometrySnapshot maps = ensure_geometry(*state, rows, cols);
                Lut1dKey key;
                key.kind = Lut1dKind::PixelSplit;
                key.n_bins = n_points;
                key.unit = RadialUnit::TwoThetaDeg;
                // The table the integrations cached under this key; after them it must be there.
                const std::shared_ptr<const CsrLut> table = state->lut1d.find(key, rows, cols);
                ASSERT_NE(table, nullptr) << step;
                ASSERT_GT(table->n_entries(), std::uint64_t{1} << 15) << "too small to be split over threads";
                std::optional<std::span<const std::uint8_t>> m;
                // The reference takes whatever mask the state holds at this step, none before
                // set_mask.
                if (state->mask) m = std::span<const std::uint8_t>(state->mask->data);
                const auto corr = maps->corrections_span();
                EXPECT_TRUE(same_bits(plain.intensity, apply_lut1d(image, *table, m, corr).intensity)) << step;
                const Integration1dOutput want = apply_lut1d_poisson(image, *table, m, corr);
                EXPECT_TRUE(same_bits(errors.intensity, want.intensity)) << step;
                EXPECT_TRUE(same_bits(*errors.errors, *want.errors)) << step;
                // The raw sums are checked against the explicit-variance applier fed each pixel's
                // Poisson variance.
                const RawSums1d raw_want = apply_lut1d_raw_with_variance(image, clipped, *table, m, corr);
                EXPECT_TRUE(same_bits(raw.signal, raw_want.signal)) << step;
                EXPECT_TRUE(same_bits(raw.normalization, raw_want.normalization)) << step;
                EXPECT_TRUE(same_bits(*raw.variance, *raw_want.variance)) << step;
            };
            check("first call");
            check("repeated call");
            state->set_mask(mask);
            check("mask set");
            state->set_polarization_factor(0.5);
            check("polarization changed");
            // The copy is a different object, and flipping two pixels changes its content too, so
            // normalisations carried over from the previous mask would give different sums.
            auto other = std::make_shared<Mask>(*mask);
            other->data[5] ^= 1;
            other->data[rows * cols / 2] ^= 1;
            state->set_mask(other);
            check("another mask");
            // Clearing the mask, and below removing the polarisation factor, must also stop the
            // earlier normalisations from being reused.
            state->clear_mask();
            check("mask cleared");
            state->set_polarization_factor(std::nullopt);
            check("polarization removed");
        });
    }
}

// The table walks against one plain loop per bin, on a table whose rows have
// every length from empty to long, neighbours of unequal length, pixels out of
// order, NaN and signed zeros among the data, with and without coefficients.
TEST(ApplyReference, TableWalksMatchPlainLoopsPerBin) {
    // 40000 pixels fit in the 32-bit pixel indices the table stores.
    constexpr std::uint64_t pixels = 40000;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-10.0, 100.0);
    std::vector<double> data(pixels), corr(pixels), var(pixels);
    std::vector<std::uint8_t> mask(pixels);
    for (std::uint64_t p = 0; p < pixels; ++p) {
        data[p] = u(rng);
        // Corrections lie in [1, 111), strictly positive.
        corr[p] = u(rng) + 11.0;
        var[p] = u(rng);
        mask[p] = rng() % 6 == 0;
    }
    // Infinities of both signs make NaNs of the other sign, so which operand's NaN
    // an addition keeps shows in the bits.
    const double specials[] = {kNaN, -0.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    // Every 61st pixel gets a special chosen by p mod 4: pixel 0 NaN, 61 -0.0, 122 +infinity, 183
    // -infinity.
    for (std::uint64_t p = 0; p < pixels; p += 61) data[p] = specials[p % 4];
    // Variances get their specials on another stride, starting at pixel 5.
    for (std::uint64_t p = 5; p < pixels; p += 89) var[p] = specials[p % 4];
    // Other images of the same size, their specials elsewhere.
    std::vector<double> others[2];
    for (int k = 0; k < 2; ++k) {
        others[k].resize(pixels);
        for (std::uint64_t p = 0; p < pixels; ++p) others[k][p] = u(rng);
        // Image k's specials start at pixel 17 + k with stride 53, with the choice of special
        // shifted by k.
        for (std::uint64_t p = 17 + k; p < pixels; p += 53) others[k][p] = specials[(p + k) % 4];
    }
    CsrLut table;
    table.n_pixels = pixels;
    table.indptr.push_back(0);
    for (std::uint64_t b = 0; b < 700; ++b) {
        // A run of long rows of unequal lengths, walked together.
        const bool long_run = b >= 96 && b < 136;
        // Rows 96 to 135 hold 520 to 819 entries; otherwise rows with b mod 50 == 7 are empty (7,
        // 57, ...), rows with b mod 97 == 3 hold 900 (3, 197, ...), the rest under 200. Row 100
        // meets the 900 rule but the long run comes first.
        const std::uint64_t length = long_run ? 520 + rng() % 300 : b % 50 == 7 ? 0 : b % 97 == 3 ? 900 : rng() % 200;
        std::uint64_t p = rng() % pixels;
        for (std::uint64_t k = 0; k < length; ++k) {
            // Every 13th entry jumps to a random pixel; the others step 1 to 40 pixels ahead,
            // wrapping at the end, so pixels run mostly upward yet out of order and may repeat
            // within a row.
            p = k % 13 == 12 ? rng() % pixels : (p + 1 + rng() % 40) % pixels;
            table.indices32.push_back(static_cast<std::uint32_t>(p));
            table.data.push_back(u(rng) / 50.0);
        }
        // Row b spans entries indptr[b] up to indptr[b + 1].
        table.indptr.push_back(table.indices32.size());
    }
    // One coefficient of -0.0, so products with it carry a signed zero.
    table.data[10] = -0.0;
    ASSERT_GT(table.n_entries(), std::uint64_t{1} << 15) << "too small to be split over threads";

    for (const bool coefficients : {true, false}) {
        // The same table with and without coefficients; without them every entry weighs 1.
        table.has_data = coefficients;
        const std::uint64_t rows = table.n_rows();
        std::vector<double> signal(rows), norm(rows), variance(rows), poisson(rows);
        // The sum's NaN keeps its bits over an addend's, as x86 gives `acc + x`;
        // written out, since the compiler may swap a bare addition's operands.
        const auto add = [](double& acc, double x) { acc = acc != acc ? acc : acc + x; };
        // Reference sums per row, entries in table order, masked pixels skipped.
        for (std::uint64_t b = 0; b < rows; ++b) {
            double s = 0.0, n = 0.0, v = 0.0, q = 0.0;
            for (std::uint64_t e = table.indptr[b]; e < table.indptr[b + 1]; ++e) {
                const std::uint64_t p = table.indices32[e];
                if (mask[p] != 0) continue;
                const double c = coefficients ? table.data[e] : 1.0;
                add(s, coefficients ? c * data[p] : data[p]);
                add(n, coefficients ? c * corr[p] : corr[p]);
                // Variances scale by the square of the coefficient.
                add(v, coefficients ? (c * c) * var[p] : var[p]);
                // The Poisson variance clamps data at zero: a negative value, -0.0 and NaN all
                // fail the comparison and count as 0.0.
                const double x = data[p] > 0.0 ? data[p] : 0.0;
                add(q, coefficients ? (c * c) * x : x);
            }
            signal[b] = s;
            norm[b] = n;
            variance[b] = v;
            poisson[b] = q;
        }
        for (int threads : {1, 3, 8}) {
            // The arena bounds the appliers to this many threads.
            tbb::task_arena arena(threads);
            arena.execute([&] {
                const std::span<const std::uint8_t> m(mask);
                const RawSums1d with_var = apply_lut1d_raw_with_variance(data, var, table, m, corr);
                // These two take the row normalisations ready-made, here the reference's norm.
                const RawSums1d with_poisson = apply_lut1d_raw_poisson_normalized(data, table, m, norm);
                const RawSums1d given = apply_lut1d_raw_normalized(data, table, m, norm);
                EXPECT_TRUE(same_bits(with_var.signal, signal)) << coefficients << " " << threads;
                EXPECT_TRUE(same_bits(with_var.normalization, norm)) << coefficients << " " << threads;
                EXPECT_TRUE(same_bits(*with_var.variance, variance)) << coefficients << " " << threads;
                EXPECT_TRUE(same_bits(with_poisson.signal, signal)) << coefficients << " " << threads;
                EXPECT_TRUE(same_bits(*with_poisson.variance, poisson)) << coefficients << " " << threads;
                EXPECT_TRUE(same_bits(given.signal, signal)) << coefficients << " " << threads;
                // lut_normalizations alone must give the same row sums.
                EXPECT_TRUE(same_bits(lut_normalizations(table, m, corr), norm)) << coefficients << " " << threads;
                // Images walked together, a pair and one left over, each as it comes out alone.
                const std::vector<std::span<const double>> images{data, others[0], others[1]};
                // With the mask and without it, the normalisations recomputed for each.
                for (const auto& image_mask : {std::optional<std::span<const std::uint8_t>>(m),
                                               std::optional<std::span<const std::uint8_t>>()}) {
                    const std::vector<double> norms = lut_normalizations(table, image_mask, corr);
                    for (const bool poisson : {false, true}) {
                        const auto together = apply_lut1d_normalized_frames(images, table, image_mask, norms, poisson);
                        ASSERT_EQ(together.size(), images.size());
                        for (std::size_t k = 0; k < images.size(); ++k) {
                            const Integration1dOutput alone =
                                poisson ? apply_lut1d_poisson_normalized(images[k], table, image_mask, norms)
                                        : apply_lut1d_normalized(images[k], table, image_mask, norms);
                            EXPECT_TRUE(same_bits(together[k].intensity, alone.intensity)) << k << poisson;
                            EXPECT_TRUE(same_bits(together[k].radial, alone.radial));
                            // Errors come only with the Poisson variant.
                            ASSERT_EQ(together[k].errors.has_value(), poisson);
                            if (poisson) {
                                EXPECT_TRUE(same_bits(*together[k].errors, *alone.errors)) << k;
                            }
                        }
                    }
                }
                // The spread's walk of all rows against its walk of one row.
                const Integration1dOutput spread = apply_lut1d_with_std(data, table, m, corr, var);
                const PixelInputs in{data, corr, m, var};
                for (std::uint64_t b = 0; b < rows; ++b) {
                    // bin_mean_error_std walks row b alone; every row, empty ones included, must
                    // match the walk of all rows bit for bit.
                    const auto [mean, error, deviation] = bin_mean_error_std(table, in, b);
                    ASSERT_TRUE(kestoral::same_bits(spread.intensity[b], mean)) << b;
                    ASSERT_TRUE(kestoral::same_bits((*spread.errors)[b], error)) << b;
                    ASSERT_TRUE(kestoral::same_bits((*spread.azimuthal_std)[b], deviation)) << b;
                }
            });
        }
    }
}
