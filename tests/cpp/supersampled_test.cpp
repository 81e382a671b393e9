/*
 * Checks the supersampled lookup-table builders bit for bit against tables built the long way. In
 * the long way, every sub-pixel sample becomes a (bin, pixel) pair, the pairs are sorted, and each
 * run of equal pairs becomes one weighted entry. reference_1d and reference_2d choose the bin axes
 * and walk the samples row by row. They then pass the sorted pairs to csr_from_sample_pairs, which
 * produces the indptr/indices/data layout. The tests also pin down the sample generators on tiny
 * shapes, the detector radial range, independence from the thread count, agreement with the
 * counting table when n_ss is 1, and the refusals with their exact messages.
 */
#include "lut/supersampled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "lut/counting_csr.h"
#include "lut2d_fixtures.h"
#include "math/min_max.h"
#include "math/saturate.h"

namespace kestoral {
namespace {

using testing::Detector;
using testing::detector;
using testing::expect_identical;
using testing::expect_well_formed;
using testing::indices_of;
using testing::message_of;
using testing::with_threads;
using Range = std::optional<std::pair<double, double>>;

// ---- The table built the long way: one (bin, pixel) pair per sample, sorted,
// then runs of equal pairs counted.

using SamplePair = std::pair<std::uint64_t, std::uint64_t>;

// Expects pairs sorted by bin, then by pixel. Each run of equal pairs becomes one entry whose
// weight is its count over the bin's total count, so the weights of a non-empty bin sum to one.
// Example: pairs (2,5),(2,5),(2,7) give bin 2 the indices 5 and 7 with data 2/3 and 1/3. Bins that
// no sample reaches get empty rows, because indptr repeats its last value for them.
CsrLut csr_from_sample_pairs(const std::vector<SamplePair>& pairs, std::uint64_t n, std::uint64_t n_pixels) {
    CsrLut lut;
    lut.n_pixels = n_pixels;
    lut.has_data = true;
    // The leading zero offset; once bin b is finished, indptr holds b + 2 entries.
    lut.indptr = {0};
    std::vector<std::uint64_t> indices;
    std::size_t i = 0;
    while (i < pairs.size()) {
        const std::uint64_t b = pairs[i].first;
        while (lut.indptr.size() <= b) lut.indptr.push_back(lut.indptr.back());
        // Marks where this bin's entries begin, so the normalisation below divides only this bin's
        // counts.
        const std::size_t first = indices.size();
        std::uint64_t total = 0;
        // The sort makes equal pairs adjacent, so each pixel forms one run and appears once per
        // bin; unsorted input would split a pixel into several entries.
        while (i < pairs.size() && pairs[i].first == b) {
            const SamplePair run_of = pairs[i];
            std::uint64_t run = 0;
            while (i < pairs.size() && pairs[i] == run_of) ++run, ++i;
            indices.push_back(run_of.second);
            lut.data.push_back(static_cast<double>(run));
            total += run;
        }
        // This runs only after the whole bin is scanned, because the total is not known before
        // then.
        for (std::size_t k = first; k < indices.size(); ++k) lut.data[k] /= static_cast<double>(total);
        lut.indptr.push_back(indices.size());
    }
    while (lut.indptr.size() < n + 1) lut.indptr.push_back(indices.size());
    // Trailing bins without samples have been filled in, so indptr holds n + 1 entries. Only the
    // index vector that narrow() selects receives the indices.
    if (lut.narrow())
        lut.indices32.assign(indices.begin(), indices.end());
    else
        lut.indices64.assign(indices.begin(), indices.end());
    return lut;
}

// The quotient goes through saturating_u64 and is capped at n - 1, so a value at or past the top
// edge lands in the last bin. Example: origin 0, width 0.5, n 4 and v 2.0 give 4, which is capped
// to 3.
std::uint64_t clamped(double v, double origin, double width, std::uint64_t n) {
    return std::min(saturating_u64((v - origin) / width), n - 1);
}

// A NaN on one side yields the other argument, so one NaN extreme does not erase the other. Two
// NaNs still give NaN.
double min_nan_other(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_nan_other(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// With a user range, samples outside [first, second] are dropped and the bins span the range plus
// a small margin. A reversed range such as {hi, lo} keeps no sample at all. Without a range, the
// axis comes from auto_radial_range and every sample is kept.
CsrLut reference_1d(const Detector& d, Range range, std::uint64_t n_bins, std::uint64_t n_ss) {
    double origin, width;
    if (range) {
        origin = range->first;
        // The margin must equal the builder's own, since the tables are compared bit for bit.
        width = (range->second + 2.220446049250313e-15 - range->first) / static_cast<double>(n_bins);
    } else {
        const BinAxis r = auto_radial_range(d.geometry, d.radial, n_bins, n_ss, d.unit);
        origin = r.origin;
        width = r.width;
    }
    std::vector<SamplePair> pairs;
    // Samples are produced one detector row at a time; each carries its x1, x2 position and the
    // index of the pixel it came from.
    for (std::uint64_t r = 0; r < d.geometry.n1; ++r) {
        const SampleRow s = subpixel_samples_row(r, d.geometry.n2, n_ss);
        const std::vector<double> v =
            two_theta_to_unit(tth_at(d.geometry, s.x1, s.x2), d.unit, d.geometry.poni.wavelength);
        for (std::size_t k = 0; k < v.size(); ++k)
            if (!range || (v[k] >= range->first && v[k] <= range->second))
                pairs.emplace_back(clamped(v[k], origin, width, n_bins), s.pixel[k]);
    }
    std::sort(pairs.begin(), pairs.end());
    // One radial value per pixel, so d.radial.size() is the pixel count.
    CsrLut lut = csr_from_sample_pairs(pairs, n_bins, d.radial.size());
    // Pixels' worth per bin: the bin's samples over the samples of a pixel.
    std::vector<double> pixel_equivalents(n_bins, 0.0);
    // Each run of equal pairs adds its count over n_ss squared to its bin. With n_ss 3, a pixel
    // with 4 of its 9 samples in a bin adds 4/9; a pixel wholly inside one bin adds 1.
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t k = i;
        while (k < pairs.size() && pairs[k] == pairs[i]) ++k;
        pixel_equivalents[pairs[i].first] += static_cast<double>(k - i) / static_cast<double>(n_ss * n_ss);
        i = k;
    }
    set_merge_scale(lut, std::move(pixel_equivalents));
    lut.origin = origin;
    lut.bin_width = width;
    return lut;
}

// The flat bin is radial + n_radial * azimuthal, so each azimuthal bin owns a block of n_radial
// consecutive bins. The radial axis always comes from auto_radial_range, and no sample is dropped.
// Example: pair {0.0, 10.0} with n_az 7 gives origin -5 and width 10. Every χ in [-π, π] then
// gives q between about 0.19 and 0.81, so every sample falls in azimuthal bin 0.
CsrLut reference_2d(const Detector& d, Range pair, std::uint64_t n_radial, std::uint64_t n_az, std::uint64_t n_ss) {
    const BinAxis r_axis = auto_radial_range(d.geometry, d.radial, n_radial, n_ss, d.unit);
    double origin_a, width_a;
    if (pair) {
        // The pair is (centre, step); the origin sits half a step below the centre, so the centre
        // lies in the middle of bin 0.
        origin_a = pair->first + pair->second * -0.5;
        width_a = pair->second;
    } else {
        // Without a pair, the azimuthal span covers both the pixel centres' χ and the χ of the
        // border samples, plus a margin on the top.
        const PlanePoints border = border_samples(d.geometry.n1, d.geometry.n2, n_ss);
        const auto [m_pix, M_pix] = min_max(d.chi);
        const auto [m_bor, M_bor] = min_max(tth_chi_at(d.geometry, border.d1, border.d2).chi);
        origin_a = min_nan_other(m_pix, m_bor);
        width_a = (max_nan_other(M_pix, M_bor) + 6.661338147750939e-16 - origin_a) / static_cast<double>(n_az);
    }
    std::vector<SamplePair> pairs;
    for (std::uint64_t r = 0; r < d.geometry.n1; ++r) {
        const SampleRow s = subpixel_samples_row(r, d.geometry.n2, n_ss);
        const TthChi tc = tth_chi_at(d.geometry, s.x1, s.x2);
        const std::vector<double> v = two_theta_to_unit(tc.tth, d.unit, d.geometry.poni.wavelength);
        for (std::size_t k = 0; k < v.size(); ++k) {
            const double q = (tc.chi[k] - origin_a) / width_a;
            const std::uint64_t a =
                pair ? euclid_rem(saturating_i64(std::floor(q)), n_az) : saturating_u64(q) % n_az;
            pairs.emplace_back(clamped(v[k], r_axis.origin, r_axis.width, n_radial) + n_radial * a, s.pixel[k]);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    CsrLut lut = csr_from_sample_pairs(pairs, n_radial * n_az, d.radial.size());
    lut.n_radial = n_radial;
    lut.n_azimuthal = n_az;
    return lut;
}

// ---- Tests

TEST(Supersampled, SampleGeneratorsOnTinyShapes) {
    // With n_ss 2, row 1 of a two-column image yields 2 x 2 samples per pixel at quarter offsets.
    // They are ordered by sub-row, then across the whole row, so the pixel indices (row * n2 +
    // column) read 2,2,3,3,2,2,3,3.
    const SampleRow row = subpixel_samples_row(1, 2, 2);
    EXPECT_EQ(row.x1, (std::vector<double>{1.25, 1.25, 1.25, 1.25, 1.75, 1.75, 1.75, 1.75}));
    EXPECT_EQ(row.x2, (std::vector<double>{0.25, 0.75, 1.25, 1.75, 0.25, 0.75, 1.25, 1.75}));
    EXPECT_EQ(row.pixel, (std::vector<std::uint64_t>{2, 2, 3, 3, 2, 2, 3, 3}));

    // With n_ss 1, each pixel has one sample at its centre; pixel 12 is row 4 times 3 columns.
    const SampleRow one = subpixel_samples_row(4, 3, 1);
    EXPECT_EQ(one.x1, (std::vector<double>{4.5, 4.5, 4.5}));
    EXPECT_EQ(one.x2, (std::vector<double>{0.5, 1.5, 2.5}));
    EXPECT_EQ(one.pixel, (std::vector<std::uint64_t>{12, 13, 14}));

    // Expected order: the first sample column down all sub-rows, then the last column, then the
    // first and last sub-rows across the remaining sub-columns. That makes 4 + 4 + 5 + 5 points,
    // so the two corners on the last column appear twice.
    const PlanePoints b = border_samples(2, 3, 2);
    const std::vector<double> x1{0.25, 0.75, 1.25, 1.75, 0.25, 0.75, 1.25, 1.75, 0.25,
                                 0.25, 0.25, 0.25, 0.25, 1.75, 1.75, 1.75, 1.75, 1.75};
    const std::vector<double> x2{0.25, 0.25, 0.25, 0.25, 2.75, 2.75, 2.75, 2.75, 0.75,
                                 1.25, 1.75, 2.25, 2.75, 0.75, 1.25, 1.75, 2.25, 2.75};
    EXPECT_EQ(b.d1, x1);
    EXPECT_EQ(b.d2, x2);
    // For a single pixel with n_ss 1, the lone centre appears twice.
    EXPECT_EQ(border_samples(1, 1, 1).d1, (std::vector<double>{0.5, 0.5}));
    // An image without pixels, or n_ss 0, gives no border samples.
    EXPECT_TRUE(border_samples(0, 0, 3).d1.empty());
    EXPECT_TRUE(border_samples(4, 4, 0).d1.empty());
}

TEST(Supersampled, DetectorRangeReachesTheBorderSamples) {
    // PONI at the first corner, no rotation: the border samples nearest and
    // farthest from it bound the radial values, not the pixel centres.
    PoniGeometry poni = testing::centred_poni();
    poni.poni1 = poni.poni2 = 0.0;
    poni.rot1 = poni.rot2 = poni.rot3 = 0.0;
    const Detector d = detector(poni, 5, 7);
    // With n_ss 4, the outermost samples sit an eighth of a pixel in from each edge: 0.125, 5 -
    // 0.125 and 7 - 0.125.
    const BinAxis r = auto_radial_range(d.geometry, d.radial, 10, 4, d.unit);
    const std::vector<double> near = tth_at(d.geometry, std::vector<double>{0.125}, std::vector<double>{0.125});
    const std::vector<double> far = tth_at(d.geometry, std::vector<double>{4.875}, std::vector<double>{6.875});
    EXPECT_EQ(r.origin, near[0]);
    EXPECT_EQ(r.width, (far[0] + 6.661338147750939e-16 - near[0]) / 10.0);
    EXPECT_EQ(r.n, 10u);
}

TEST(Supersampled, TablesEqualTheSortedSampleList) {
    const double pi = 3.141592653589793;
    for (const RadialUnit unit : {RadialUnit::TwoThetaDeg, RadialUnit::QInvNm}) {
        const Detector d = detector(testing::centred_poni(), 9, 11, unit);
        const auto [lo, hi] = min_max(d.radial);
        const double mid = 0.5 * (lo + hi);
        // The ranges are: the detector range, a range running past the detector's largest value,
        // the lower half, and a reversed range that keeps no sample.
        for (const Range& range : {Range{}, Range{{mid, hi * 2}}, Range{{lo, mid}}, Range{{hi, lo}}}) {
            SCOPED_TRACE(range ? "with a radial range" : "detector range");
            const CsrLut lut = build_supersampled_lut1d(d.geometry, d.radial, range, 13, 3, unit);
            expect_well_formed(lut, 13);
            expect_identical(lut, reference_1d(d, range, 13, 3));
        }
        // One pair centres near -π. One centres at 40 rad, far outside χ, so the bins wrap. Step
        // 10 puts every sample in azimuthal bin 0.
        for (const Range& pair : {Range{}, Range{{-pi + 0.25, 0.5}}, Range{{40.0, 0.3}}, Range{{0.0, 10.0}}}) {
            SCOPED_TRACE(pair ? "with a pair" : "detector azimuths");
            const CsrLut lut = build_supersampled_lut2d(d.geometry, d.radial, d.chi, 6, 7, 3, pair, unit);
            // 42 bins, that is 6 radial times 7 azimuthal.
            expect_well_formed(lut, 42);
            expect_identical(lut, reference_2d(d, pair, 6, 7, 3));
        }
    }
}

// Enough samples per bin that most are binned without the arc tangents: the
// PONI on the detector (2θ = 0 and every χ among the samples), once exactly on
// a sample of odd n_ss (t1 = t2 = 0), and a short distance with a strong tilt
// that carries part of the detector beyond 2θ = 90°.
TEST(Supersampled, LargeTablesEqualTheSortedSampleList) {
    // The three geometries each follow the cases in the comment above, in the same order.
    const PoniGeometry geometries[] = {
        testing::poni_geometry(1e-4, 1e-4, 0.05, 2.4e-3, 3.2e-3),
        testing::poni_geometry(0.0009765625, 0.0009765625, 0.05, 0.02001953125, 0.02978515625),
        testing::poni_geometry(1e-4, 1.2e-4, 0.003, 2.0e-3, 3.5e-3, 1.1, -0.2, 0.3),
    };
    // The detector's own azimuths put a step within a few ulps of the greatest χ
    // among the samples (with an odd n_ss the pixel centres are samples too); on
    // the small shape only the margin keeps that sample below it.
    struct Shape2d {
        std::uint64_t n1, n2, n_radial, n_azimuthal;
    };
    // One shape is large. The small one is where, per the comment above, only the margin keeps the
    // greatest χ sample below the step.
    const Shape2d shapes_2d[] = {{48, 64, 300, 90}, {33, 17, 7, 5}};
    for (const PoniGeometry& poni : geometries) {
        for (const RadialUnit unit : {RadialUnit::TwoThetaDeg, RadialUnit::QInvNm}) {
            const Detector d = detector(poni, 48, 64, unit);
            const auto [lo, hi] = min_max(d.radial);
            for (const Range& range : {Range{}, Range{{lo + 0.2 * (hi - lo), hi - 0.3 * (hi - lo)}}}) {
                SCOPED_TRACE(range ? "with a radial range" : "detector range");
                expect_identical(build_supersampled_lut1d(d.geometry, d.radial, range, 300, 4, unit),
                                 reference_1d(d, range, 300, 4));
            }
            for (const Shape2d& s : shapes_2d) {
                const Detector d2 = detector(poni, s.n1, s.n2, unit);
                // The second pair crosses the ±π seam.
                for (const Range& pair : {Range{}, Range{{3.0, 0.05}}, Range{{-1.0, 0.02}}}) {
                    SCOPED_TRACE(pair ? "with a pair" : "detector azimuths");
                    expect_identical(build_supersampled_lut2d(d2.geometry, d2.radial, d2.chi, s.n_radial,
                                                              s.n_azimuthal, 3, pair, unit),
                                     reference_2d(d2, pair, s.n_radial, s.n_azimuthal, 3));
                }
            }
        }
    }
}

// The single-thread tables serve as the baseline; 3 and 8 threads must reproduce both tables bit
// for bit.
TEST(Supersampled, SameTableWithAnyThreadCount) {
    const Detector d = detector(testing::offset_poni(), 37, 29);
    auto both = [&] {
        return std::make_pair(build_supersampled_lut1d(d.geometry, d.radial, std::nullopt, 50, 5, d.unit),
                              build_supersampled_lut2d(d.geometry, d.radial, d.chi, 20, 9, 4, std::nullopt, d.unit));
    };
    const auto one = with_threads(1, both);
    for (int threads : {3, 8}) {
        const auto many = with_threads(threads, both);
        expect_identical(one.first, many.first);
        expect_identical(one.second, many.second);
    }
}

// With n_ss 1, each pixel's only sample is its centre, so the bins must hold the same pixels as
// the counting table over the same range. Each entry has count 1, so its weight is 1/k for a bin
// of k pixels: a bin of 4 pixels gives 0.25 per pixel.
TEST(Supersampled, FactorOneSharesTheCountingTableBins) {
    const Detector d = detector(testing::centred_poni(), 12, 15);
    const auto [lo, hi] = min_max(d.radial);
    const double a = lo + 0.1 * (hi - lo);
    const double b = hi - 0.2 * (hi - lo);
    const CsrLut counting = build_counting_csr_in_range(d.radial, a, b, 17);
    const CsrLut lut = build_supersampled_lut1d(d.geometry, d.radial, Range{{a, b}}, 17, 1, d.unit);
    EXPECT_EQ(lut.indptr, counting.indptr);
    EXPECT_EQ(indices_of(lut), indices_of(counting));
    for (std::uint64_t bin = 0; bin < 17; ++bin) {
        const double k = static_cast<double>(lut.indptr[bin + 1] - lut.indptr[bin]);
        for (std::uint64_t e = lut.indptr[bin]; e < lut.indptr[bin + 1]; ++e) EXPECT_EQ(lut.data[e], 1.0 / k);
    }
    EXPECT_EQ(lut.origin, counting.origin);
    EXPECT_EQ(lut.bin_width, counting.bin_width);
}

// Every refusal must be a ValueError carrying exactly the listed text. n_ss 2^33 must still be
// refused with the size message, even though its square (2^66) does not fit in 64 bits.
TEST(Supersampled, RefusalsComeBeforeAnySample) {
    const Detector d = detector(testing::centred_poni(), 4, 5);
    const DetectorGeometry empty{d.geometry.poni, 0, 5};
    const std::vector<double> none;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"1-D, n_ss 0", [&] { build_supersampled_lut1d(d.geometry, d.radial, std::nullopt, 10, 0, d.unit); },
         "n_ss must be positive to build a supersampled table"},
        {"1-D range, n_ss 0", [&] { build_supersampled_lut1d(d.geometry, d.radial, Range{{0, 1}}, 10, 0, d.unit); },
         "n_ss must be positive to build a supersampled table"},
        {"2-D, n_ss 0", [&] { build_supersampled_lut2d(d.geometry, d.radial, d.chi, 4, 4, 0, std::nullopt, d.unit); },
         "n_ss must be positive to build a supersampled table"},
        {"range, n_ss 0", [&] { auto_radial_range(d.geometry, d.radial, 10, 0, d.unit); },
         "n_ss must be positive to build a supersampled table"},
        {"n_ss too large", [&] { build_supersampled_lut1d(d.geometry, d.radial, std::nullopt, 10, 1 << 16, d.unit); },
         "n_ss is too large"},
        {"n_ss squared overflows",
         [&] { build_supersampled_lut1d(d.geometry, d.radial, std::nullopt, 10, std::uint64_t{1} << 33, d.unit); },
         "n_ss is too large"},
        {"no pixels", [&] { build_supersampled_lut1d(empty, none, std::nullopt, 10, 5, d.unit); },
         "cannot take the detector radial range of an image without pixels (0 x 5)"},
        {"1-D, no bins", [&] { build_supersampled_lut1d(d.geometry, d.radial, std::nullopt, 0, 5, d.unit); },
         "the number of bins must be positive"},
        {"2-D, no radial bins",
         [&] { build_supersampled_lut2d(d.geometry, d.radial, d.chi, 0, 4, 5, std::nullopt, d.unit); },
         "n_radial must be positive"},
        {"2-D, no azimuthal bins",
         [&] { build_supersampled_lut2d(d.geometry, d.radial, d.chi, 4, 0, 5, std::nullopt, d.unit); },
         "n_azimuthal must be positive"},
    };
    // The case label is printed when a message does not match.
    for (const Case& c : cases) EXPECT_EQ(message_of<ValueError>(c.call), c.message) << c.what;

    // These calls also pass n_ss 0, yet the expected message concerns the step, so the azimuthal
    // step is checked before n_ss.
    for (const double step : {0.0, -1.0, nan})
        EXPECT_EQ(message_of<ValueError>([&] {
                      build_supersampled_lut2d(d.geometry, d.radial, d.chi, 4, 4, 0, Range{{0.0, step}}, d.unit);
                  }),
                  "azimuthal_step must be positive");
    // Zero wavelength is refused only for a q unit, and here it is refused even with a user range.
    PoniGeometry no_wavelength = d.geometry.poni;
    no_wavelength.wavelength = 0.0;
    EXPECT_EQ(message_of<ValueError>([&] {
                  build_supersampled_lut1d(DetectorGeometry{no_wavelength, 4, 5}, d.radial, Range{{0, 1}}, 10, 2,
                                           RadialUnit::QInvAngstrom);
              }),
              "Wavelength must be positive for q conversion");

    // A user range needs no detector range: an image without pixels gives empty bins.
    const CsrLut lut = build_supersampled_lut1d(empty, none, Range{{0, 1}}, 3, 2, d.unit);
    // Three bins, all empty: four zero offsets.
    EXPECT_EQ(lut.indptr, (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestoral
