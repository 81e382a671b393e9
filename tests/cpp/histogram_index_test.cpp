// The histogram's cached pixel-by-bin index: the same table as the serial
// counting sort, the same sums as the pixel walk, and a cache that follows every
// new radial map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods.h"
#include "integration/methods_2d.h"
#include "integration/integrator_state.h"
#include "lut/counting_csr.h"
#include "lut/histogram_index.h"
#include "math/histogram.h"
#include "test_support.h"

using namespace kestoral;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares element by element with same_bits instead of ==, after checking that the sizes agree.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

// Two outputs match only if both carry errors or neither does; errors are compared only when
// present.
bool same(const HistogramOutput& a, const HistogramOutput& b) {
    return same(a.centres, b.centres) && same(a.means, b.means) && a.errors.has_value() == b.errors.has_value() &&
           (!a.errors || same(*a.errors, *b.errors));
}

// Values with NaN, ±inf, -0.0 and negatives sprinkled in.
std::vector<double> hostile(std::size_t n, std::uint64_t seed) {
    // Seeded, so the same (n, seed) always gives the same values. It overwrites n / 50 + 1
    // positions with specials: 11 for n = 500, and one even for n = 1. Positions can repeat, so
    // fewer distinct pixels may be hit. n must be nonzero because positions are taken modulo n.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-5.0, 1000.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    const double specials[] = {kNaN, kInf, -kInf, -0.0, 1e300, -3.0};
    for (std::size_t k = 0; k < n / 50 + 1; ++k) v[rng() % n] = specials[rng() % 6];
    return v;
}

// One radial map and the bin count to build the index over, named for SCOPED_TRACE.
struct RadialCase {
    std::string name;
    std::vector<double> radial;
    std::uint64_t n_bins;
};

// Seed 3 fixes every map, so failures reproduce. Each size yields four cases: uniform with 97
// bins, the same map with a single bin, NaNs inside with 64 bins, and NaN at pixel 0. n / 40 NaNs
// go inside: 12 for n = 500 and none for n = 1. For n = 1, pixel 0 is also pixel n - 1, so the
// last case overwrites -0.0 with NaN.
std::vector<RadialCase> radial_cases() {
    std::vector<RadialCase> cases;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (std::size_t n : {std::size_t{1}, std::size_t{500}, std::size_t{70001}, std::size_t{300007}}) {
        std::vector<double> r(n);
        for (double& x : r) x = u(rng);
        if (n > 1) r[n / 3] = 100.0;  // the top value reaches n_bins before the clamp
        cases.push_back({"uniform" + std::to_string(n), r, 97});
        cases.push_back({"one bin" + std::to_string(n), r, 1});
        std::vector<double> odd = r;
        for (std::size_t k = 0; k < n / 40; ++k) odd[rng() % n] = kNaN;
        odd[n - 1] = -0.0;
        cases.push_back({"nan inside" + std::to_string(n), odd, 64});
        odd[0] = kNaN;
        cases.push_back({"nan first" + std::to_string(n), odd, 64});
    }
    // More bins than pixels, and equal values.
    cases.push_back({"sparse", std::vector<double>(100000, 2.5), 400000});
    std::vector<double> sorted(200000);
    // Strictly descending values 200000 down to 1, so pixel order is the reverse of bin order.
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = static_cast<double>(sorted.size() - i);
    cases.push_back({"descending", sorted, 1000});
    return cases;
}

// The index must equal the serial counting-sort table at every thread count. It keeps 32-bit pixel
// indices only, carries no weights (has_data false), and has the same origin and bin width bit for
// bit.
TEST(HistogramIndex, SameTableAsTheSerialCountingSortForAnyThreadCount) {
    for (const RadialCase& c : radial_cases()) {
        SCOPED_TRACE(c.name);
        const CsrLut want = build_counting_csr(c.radial, c.n_bins);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            CsrLut got;
            // Building under 1, 3 and 8 threads means a parallel build must reproduce the serial
            // order within each bin exactly.
            kestoral::testing::with_threads(threads, [&] { got = build_histogram_index(c.radial, c.n_bins); });
            EXPECT_EQ(got.indptr, want.indptr);
            EXPECT_EQ(got.indices32, want.indices32);
            EXPECT_TRUE(got.indices64.empty());
            EXPECT_FALSE(got.has_data);
            EXPECT_EQ(got.n_pixels, c.radial.size());
            EXPECT_TRUE(same_bits(got.origin, want.origin));
            EXPECT_TRUE(same_bits(got.bin_width, want.bin_width));
        }
    }
}

TEST(HistogramIndex, SameSumsAsThePixelWalk) {
    for (const RadialCase& c : radial_cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.radial.size();
        // Data and corrections use different seeds (n and n + 1), so specials fall on different
        // pixels in the two arrays.
        const std::vector<double> data = hostile(n, n);
        std::vector<double> corr = hostile(n, n + 1);
        std::vector<std::uint8_t> mask(n);
        // Pixels with i % 7 == 3 get mask value 1: for example pixels 3, 10 and 17.
        for (std::size_t i = 0; i < n; ++i) mask[i] = i % 7 == 3 ? 1 : 0;
        // The walk takes corrected values; the index corrects on the fly.
        std::vector<double> values(n);
        std::vector<double> variances(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double k = corr[i];
            // A correction that is not positive (zero, negative or NaN) gives 0. Otherwise data =
            // 200, k = 2 gives value 100 and variance 200 / 4 = 50. Negative data contributes zero
            // variance.
            values[i] = k > 0.0 ? data[i] / k : 0.0;
            variances[i] = k > 0.0 ? (data[i] > 0.0 ? data[i] : 0.0) / (k * k) : 0.0;
        }
        // One index built without the mask serves both the masked and the unmasked sums, so the
        // mask must be applied at summation time.
        const CsrLut index = build_histogram_index(c.radial, c.n_bins);
        for (const bool masked : {false, true}) {
            SCOPED_TRACE(masked);
            std::optional<std::span<const std::uint8_t>> m;
            if (masked) m = std::span<const std::uint8_t>(mask);
            const HistogramOutput plain = histogram1d(c.radial, values, c.n_bins, m);
            const HistogramOutput with_var = histogram1d_with_variance(c.radial, values, variances, c.n_bins, m);
            for (int threads : {1, 8}) {
                kestoral::testing::with_threads(threads, [&] {
                    // The flag selects the variance form; each form must match its pixel-walk
                    // reference bit for bit at 1 and 8 threads.
                    EXPECT_TRUE(same(histogram_from_index(index, data, corr, m, false), plain));
                    EXPECT_TRUE(same(histogram_from_index(index, data, corr, m, true), with_var));
                });
            }
        }
    }
}

// Every field is fixed except poni2, so two calls with different poni2 give geometries of one
// shape and unit but different radial maps.
PoniGeometry poni(double poni2) {
    PoniGeometry g;
    g.pixel1 = 1e-4;
    g.pixel2 = 1.3e-4;
    g.distance = 0.04;
    g.poni1 = 1.7e-3;
    g.poni2 = poni2;
    g.rot1 = 0.02;
    g.rot2 = -0.01;
    g.rot3 = 0.05;
    g.wavelength = 1e-10;
    return g;
}

std::vector<double> image_of(std::uint64_t rows, std::uint64_t cols) {
    std::vector<double> v(rows * cols);
    // Deterministic values between 50 and 150.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0 + 50.0 * std::sin(0.731 * static_cast<double>(i));
    return v;
}

// Every step integrates on one long-lived integrator and on a fresh one with the
// same settings: a stale index would show as a difference.
TEST(HistogramIndex, CacheFollowsUnitShapeAndBinCount) {
    struct Step {
        const char* name;
        RadialUnit unit;
        std::uint64_t rows, cols, n_bins;
        std::optional<double> polarization;
        // Expected result of comparing this step's index pointer with the previous step's.
        bool same_index;  // the step keeps the radial map and bin count
    };
    // Polarization leaves the radial map and bin count alone, so its step reuses the index. Unit,
    // bin count, shape and row changes each replace it. "unit back" switches to radians, which
    // still differs from the first step's degrees.
    const Step steps[] = {
        {"first", RadialUnit::TwoThetaDeg, 40, 30, 25, std::nullopt, false},
        {"repeat", RadialUnit::TwoThetaDeg, 40, 30, 25, std::nullopt, true},
        {"polarization", RadialUnit::TwoThetaDeg, 40, 30, 25, 0.6, true},
        {"unit", RadialUnit::QInvNm, 40, 30, 25, 0.6, false},
        {"bins", RadialUnit::QInvNm, 40, 30, 26, 0.6, false},
        {"shape", RadialUnit::QInvNm, 30, 40, 26, 0.6, false},
        {"unit back", RadialUnit::TwoThetaRad, 30, 40, 26, 0.6, false},
        {"rows", RadialUnit::TwoThetaRad, 31, 40, 26, 0.6, false},
    };
    const PoniGeometry g = poni(2.1e-3);
    // kept is built once and mutated by set_unit and set_polarization_factor at every step; fresh
    // is rebuilt with that step's settings.
    auto kept = build_integrator_state(g, IntegrationMethod::histogram(), steps[0].unit, std::nullopt, std::nullopt);
    // Starts empty, so the first step's identity check is expected to be false.
    SharedIndex previous;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        kept->set_unit(s.unit);
        kept->set_polarization_factor(s.polarization);
        auto fresh = build_integrator_state(g, IntegrationMethod::histogram(), s.unit, s.polarization, std::nullopt);
        const std::vector<double> img = image_of(s.rows, s.cols);
        const ImageView view{img, s.rows, s.cols};
        const Integration1dOutput a = integrate1d_with_variance_from_slice(*kept, view, s.n_bins);
        const Integration1dOutput b = integrate1d_with_variance_from_slice(*fresh, view, s.n_bins);
        EXPECT_TRUE(same(a.radial, b.radial) && same(a.intensity, b.intensity) && same(*a.errors, *b.errors));
        const Integration1dOutput sa = integrate1d_with_azimuthal_std(*kept, view, s.n_bins, false);
        const Integration1dOutput sb = integrate1d_with_azimuthal_std(*fresh, view, s.n_bins, false);
        EXPECT_TRUE(same(sa.intensity, sb.intensity) && same(*sa.azimuthal_std, *sb.azimuthal_std));
        // The 2-D histogram shares the index of its radial bin count.
        const Integration2dOutput c = integrate2d_from_slice(*kept, view, s.n_bins, 3);
        EXPECT_TRUE(same(c.intensity, a.intensity));

        // The cached index is looked up by the radial map of the current shape together with the
        // bin count.
        const GeometrySnapshot maps = ensure_geometry(*kept, s.rows, s.cols);
        const SharedIndex now = kept->histogram_index.find(maps->radial, s.n_bins);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->n_pixels, s.rows * s.cols);
        // Pointer identity tells whether the index was reused or rebuilt.
        EXPECT_EQ(now == previous, s.same_index);
        // No index exists for a neighbouring bin count.
        EXPECT_FALSE(kept->histogram_index.find(maps->radial, s.n_bins + 1));
        previous = now;
    }
    // Another geometry of the same shape and unit: a new integrator, a new map.
    auto other = build_integrator_state(poni(-1.0e-3), IntegrationMethod::histogram(), RadialUnit::TwoThetaRad, 0.6,
                                        std::nullopt);
    const std::vector<double> img = image_of(31, 40);
    const ImageView view{img, 31, 40};
    integrate1d_from_slice(*other, view, 26);
    EXPECT_FALSE(kept->histogram_index.find(ensure_geometry(*other, 31, 40)->radial, 26));
}

}  // namespace
