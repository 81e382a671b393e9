/*
 * Tests counting CSR lookup tables that group pixel indices by the bin of their coordinate. In
 * these tables, indptr gives each bin's start offset and index(e) gives the pixel of entry e, with
 * no per-entry data. The plain build spans the min..max of the values, widened by kAxisPad, and
 * puts NaN coordinates in bin 0. The range build takes given bounds and leaves outliers and NaN
 * out. Also covered are the 2D radial-by-azimuth table with wrapped azimuth bins, saturating
 * double-to-integer conversions, min_max's first-occurrence and NaN rules under several thread
 * counts, and histogram means and errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "error.h"
#include "lut/counting_csr.h"
#include "math/histogram.h"
#include "math/min_max.h"
#include "math/saturate.h"
#include "test_support.h"

using namespace kestoral;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lists the pixel index of every entry in table order, for comparison with the expected lists.
std::vector<std::uint64_t> indices_of(const CsrLut& lut) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t e = 0; e < lut.n_entries(); ++e) out.push_back(lut.index(e));
    return out;
}

// Raw bits tell 0.0 from -0.0, which == cannot.
std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

TEST(CountingCsr, HandCheckedTables) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::uint64_t n_bins;
        std::vector<std::uint64_t> indptr;
        std::vector<std::uint64_t> indices;
    };
    // In "mixed" the bin width (5 + pad - 1) / 4 is just over 1, so 2 and 3 fall just below the
    // edges 1 and 2. Bin 0 therefore gets pixels 1, 2 and 3 plus the NaN at 4, and bin 1 gets only
    // pixel 0.
    const std::vector<Case> cases = {
        // Range (1, 5) from a non-NaN seed; the NaN lands in bin 0, the maximum in the last bin.
        {"mixed", {3, 1, 2, 1, kNaN, 5}, 4, {0, 4, 5, 5, 6}, {1, 2, 3, 4, 0, 5}},
        // The pad is lost at 100: 100 reaches index 4 and is clamped into bin 3.
        {"clamp", {0, 50, 100}, 4, {0, 1, 1, 2, 3}, {0, 1, 2}},
        {"equal small", {7, 7, 7}, 3, {0, 3, 3, 3}, {0, 1, 2}},
        // Width 0: every coordinate is 0 / 0.
        {"equal large", {100, 100}, 2, {0, 2, 2}, {0, 1}},
        // A NaN seed is the whole range: every coordinate is NaN.
        {"nan first", {kNaN, 1, 2, 9}, 3, {0, 4, 4, 4}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CsrLut lut = build_counting_csr(c.values, c.n_bins);
        EXPECT_EQ(lut.indptr, c.indptr);
        EXPECT_EQ(indices_of(lut), c.indices);
        // Counting builds carry indices only, never per-entry data.
        EXPECT_FALSE(lut.has_data);
    }
}

TEST(CountingCsr, RangeLeavesOutliersOut) {
    const std::vector<double> values = {-5, 0.0, 0.5, 2.5, 3.0, 99, kNaN, -0.0};
    // The width is (3 + pad) / 3. The value -5, the 99 and the NaN are dropped. 0.0, 0.5 and -0.0
    // go to bin 0, and 2.5 and 3.0 go to bin 2, since 3.0 sits just under the padded top.
    const CsrLut lut = build_counting_csr_in_range(values, 0.0, 3.0, 3);
    EXPECT_EQ(lut.indptr, (std::vector<std::uint64_t>{0, 3, 3, 5}));
    EXPECT_EQ(indices_of(lut), (std::vector<std::uint64_t>{1, 2, 7, 3, 4}));
    // n_pixels counts all inputs, including the ones left out of every bin.
    EXPECT_EQ(lut.n_pixels, values.size());
    EXPECT_EQ(lut.origin, 0.0);
    EXPECT_EQ(lut.bin_width, (3.0 + kAxisPad - 0.0) / 3.0);
}

TEST(CountingCsr, ZeroBinsAndEmptyInputsAreRefused) {
    const std::vector<double> values = {1, 2};
    EXPECT_THROW(build_counting_csr(values, 0), ValueError);
    EXPECT_THROW(build_counting_csr({}, 3), ValueError);
    EXPECT_THROW(min_max({}), ValueError);
}

TEST(CountingCsr, WrappedAzimuthBin) {
    // Pair (first 0, step 1) over 4 bins: the axis starts at -0.5.
    const BinAxis axis = BinAxis::centred(0.0, 1.0, 4);
    EXPECT_EQ(axis.origin, -0.5);
    struct Case {
        double chi;
        std::uint64_t bin;
    };
    // Bins are one wide from -0.5 and repeat every 4. So 3.6 - 4 = -0.4 falls in bin 0, while
    // -0.6, -4.6 and 7.4 all fall in bin 3. NaN maps to 0, -1e300 maps to 0, and 1e300 maps to 3.
    for (const Case c : {Case{-0.5, 0}, Case{0.49, 0}, Case{3.6, 0}, Case{-0.6, 3}, Case{-4.6, 3}, Case{7.4, 3},
                         Case{kNaN, 0}, Case{-1e300, 0}, Case{1e300, 3}}) {
        SCOPED_TRACE(c.chi);
        EXPECT_EQ(axis.wrapped(c.chi), c.bin);
    }
}

TEST(CountingCsr, SaturatingConversions) {
    struct U {
        double x;
        std::uint64_t want;
    };
    const std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
    // Conversion truncates, so 1.9 gives 1. 2^64 saturates to the maximum. The literal 2^53 + 1 is
    // already rounded to 2^53 as a double, so 2^53 comes back.
    for (const U c : {U{kNaN, 0}, U{-1.0, 0}, U{-kInf, 0}, U{-0.0, 0}, U{1.9, 1}, U{18446744073709551616.0, umax},
                      U{kInf, umax}, U{9007199254740993.0, 9007199254740992ull}}) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(saturating_u64(c.x), c.want);
    }
    struct S {
        double x;
        std::int64_t want;
    };
    const std::int64_t smax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t smin = std::numeric_limits<std::int64_t>::min();
    // Signed conversion truncates toward zero (-1.5 gives -1). 2^63 saturates to the maximum,
    // while -2^63 is exactly the minimum.
    for (const S c : {S{kNaN, 0}, S{-1.5, -1}, S{1.5, 1}, S{9223372036854775808.0, smax}, S{kInf, smax},
                      S{-kInf, smin}, S{-9223372036854775808.0, smin}, S{-1e30, smin}}) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(saturating_i64(c.x), c.want);
    }
}

TEST(CountingCsr, MinMaxKeepsTheSerialFirstOccurrence) {
    // Long enough for the parallel path; ties between 0.0 and -0.0 keep the first.
    std::vector<double> values(300000, 0.5);
    // 0.0 at index 0 and -0.0 at index 1000 compare equal; the bits check demands the earlier +0.0
    // for every thread count, even with a NaN later in the data.
    values[0] = 0.0;
    values[1000] = -0.0;
    values[200000] = kNaN;
    values[250000] = 3.0;
    values[260000] = 3.0;
    for (int threads : {1, 3, 8}) {
        kestoral::testing::with_threads(threads, [&] {
            const auto [lo, hi] = min_max(values);
            EXPECT_EQ(bits(lo), bits(0.0));
            EXPECT_EQ(hi, 3.0);
        });
    }
    // A NaN first element makes both results NaN, as in the "nan first" table case.
    values[0] = kNaN;
    const auto [lo, hi] = min_max(values);
    EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
}

TEST(CountingCsr, TwoDimensionalTable) {
    // Radial bins over (0, 1); pair (first 0, step 1) over 4 azimuthal bins.
    const std::vector<double> radial = {0.0, 1.0, 0.0, 1.0};
    const std::vector<double> chi = {-0.5, 0.49, 3.6, -0.6};
    const CsrLut lut = build_counting_csr_2d(radial, chi, 2, 4, std::pair{0.0, 1.0});
    // Flat bins r + 2a: 0, 1, 0, 7.
    EXPECT_EQ(lut.indptr, (std::vector<std::uint64_t>{0, 2, 3, 3, 3, 3, 3, 3, 4}));
    EXPECT_EQ(indices_of(lut), (std::vector<std::uint64_t>{0, 2, 1, 3}));
    EXPECT_EQ(lut.n_radial, 2u);
    EXPECT_EQ(lut.n_azimuthal, 4u);
    // Zero, negative and NaN steps must each throw ValueError with this exact message; a normal
    // return counts as a failure.
    for (double step : {0.0, -1.0, kNaN}) {
        try {
            build_counting_csr_2d(radial, chi, 2, 4, std::pair{0.0, step});
            ADD_FAILURE() << "step " << step << " accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "azimuthal_step must be positive");
        }
    }
}

TEST(Histogram, BinsMeansAndErrors) {
    // Range (0, 100) in 4 bins of width 25: 100 is counted in the last bin.
    const std::vector<double> radial = {0, 10, 50, 100, kNaN, 60};
    const std::vector<double> values = {1, 3, 5, 7, 11, 13};
    const std::vector<double> variances = {4, 4, -100, 9, 1, kNaN};
    const std::vector<std::uint8_t> mask = {0, 0, 0, 0, 0, 1};
    // The mask excludes pixel 5. With bins of 25, radial values 0 and 10 go to bin 0, 50 to bin 2
    // and 100 to bin 3.
    const HistogramOutput h = histogram1d_with_variance(radial, values, variances, 4, std::span(mask));
    // The NaN radial value (not first) lands in bin 0 with pixels 0 and 1.
    EXPECT_EQ(h.means, (std::vector<double>{(1.0 + 3.0 + 11.0) / 3.0, 0.0, 5.0, 7.0}));
    // Bin 0 holds variances 4, 4 and 1: their sum 9 over the squared count 9 gives an error of 1.
    EXPECT_EQ((*h.errors)[0], std::sqrt(9.0 / 9.0));
    EXPECT_EQ((*h.errors)[1], 0.0);
    EXPECT_EQ((*h.errors)[2], 0.0);  // negative variance quotient
    // Bin 3 has one pixel with variance 9, so its error is 3.
    EXPECT_EQ((*h.errors)[3], 3.0);
    EXPECT_EQ(h.centres[0], 0.5 * 25.0 + 0.0);
    const HistogramOutput plain = histogram1d(radial, values, 1, std::nullopt);
    // A single bin's centre is the midpoint of the padded range.
    EXPECT_EQ(plain.centres[0], 0.0 + 0.5 * (100.0 + kAxisPad - 0.0));
    // Without a mask all six values count: 1 + 3 + 5 + 7 + 11 + 13 = 40 over 6.
    EXPECT_EQ(plain.means[0], 40.0 / 6.0);
}

// Means and errors must match exactly for 1, 3 and 8 threads, so the sums must not depend on how
// the work is split.
TEST(Histogram, SameResultWithAnyThreadCount) {
    const std::size_t n = 200000;
    std::vector<double> radial(n), values(n);
    for (std::size_t i = 0; i < n; ++i) {
        radial[i] = std::sin(static_cast<double>(i) * 0.37) * 40.0 + 50.0;
        values[i] = std::cos(static_cast<double>(i) * 1.3) * 1e3 + 1e-3 * static_cast<double>(i);
    }
    std::vector<HistogramOutput> runs;
    for (int threads : {1, 3, 8}) {
        kestoral::testing::with_threads(
            threads, [&] { runs.push_back(histogram1d_with_variance(radial, values, values, 97, std::nullopt)); });
    }
    for (const HistogramOutput& h : runs) {
        EXPECT_EQ(h.means, runs[0].means);
        EXPECT_EQ(*h.errors, *runs[0].errors);
    }
}
