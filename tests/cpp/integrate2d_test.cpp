/*
 * Tests the two-dimensional radial × azimuthal integration against the 1-D results and against
 * images built by hand. Each test builds an IntegratorState with make_state and feeds it a fixed
 * image from pattern. It compares maps bit for bit with same_bits, or checks them against known
 * constants. Several tests also inspect the state afterwards: the 2-D table cache, the geometry
 * snapshot, and whether a refused call leaves the state usable. A map is laid out radial-fastest,
 * so element r + n_radial * a is radial bin r of azimuthal row a.
 */
#include "integration/methods_2d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "integration/methods.h"
#include "lut2d_fixtures.h"

namespace kestoral {
namespace {

using testing::message_of;
using testing::same_bits;
using Method = IntegrationMethod;

constexpr double kPi = 3.141592653589793;

// Every state here bins in 2θ radians and leaves both optional arguments empty, so tests differ
// only in method and geometry.
std::shared_ptr<IntegratorState> make_state(Method method, PoniGeometry poni = testing::centred_poni()) {
    return build_integrator_state(poni, method, RadialUnit::TwoThetaRad, std::nullopt, std::nullopt);
}

// Builds a row-major image whose values vary smoothly within 100 ± 40, so any pixel sent to the
// wrong bin changes a sum.
std::vector<double> pattern(std::uint64_t rows, std::uint64_t cols) {
    std::vector<double> img(rows * cols);
    for (std::uint64_t i = 0; i < img.size(); ++i) img[i] = 100.0 + 40.0 * std::sin(0.37 * static_cast<double>(i));
    return img;
}

// These are the three methods that build a 2-D table; supersampled uses a factor of 3. Histogram
// is left out because it ignores the azimuthal pair.
const Method kTableMethods[] = {Method::counting(), Method::pixel_split(), Method::supersampled(3)};

TEST(Integrate2d, OneAzimuthalBinIsTheRadialPattern) {
    const std::vector<double> img = pattern(30, 34);
    const ImageView view{img, 30, 34};
    // Counting on any detector; pixel splitting away from the χ seam.
    for (const auto& [method, poni] : {std::pair{Method::counting(), testing::centred_poni()},
                                       std::pair{Method::pixel_split(), testing::offset_poni()}}) {
        auto state = make_state(method, poni);
        const Integration1dOutput radial = integrate1d_with_variance_from_slice(*state, view, 10);
        // With a single azimuthal bin, the map's one row must equal the radial profile bit for
        // bit, errors included.
        const Integration2dOutput map = integrate2d_with_variance_from_slice(*state, view, 10, 1);
        EXPECT_TRUE(same_bits(map.intensity, radial.intensity));
        EXPECT_TRUE(same_bits(*map.errors, *radial.errors));

        // One azimuthal bin wider than 2π over [−π, π], two empty ones after it.
        const double step = 2 * kPi + 1.0;
        // Only the size of the default-range map is checked: 10 radial × 3 azimuthal = 30 values.
        const Integration2dOutput paired = integrate2d_from_slice(*state, view, 10, 3);
        ASSERT_EQ(paired.intensity.size(), 30u);
        const Integration2dOutput wide =
            integrate2d_with_azimuthal_range_from_slice(*state, view, 10, 3, -kPi + 0.5 * step, step);
        ASSERT_EQ(wide.intensity.size(), 30u);
        EXPECT_TRUE(same_bits(std::vector<double>(wide.intensity.begin(), wide.intensity.begin() + 10),
                              radial.intensity));
        // Azimuthal rows 1 and 2 hold no pixels, and empty bins must come out as exactly zero.
        for (std::size_t k = 10; k < 30; ++k) EXPECT_EQ(wide.intensity[k], 0.0);
    }
}

TEST(Integrate2d, EachAzimuthalRowHoldsItsQuadrant) {
    // A different constant in each quadrant of χ, times the corrections: row a of
    // the map holds quadrant a's constant, so a transposed index shows at once.
    const std::uint64_t n = 64;
    PoniGeometry poni = testing::centred_poni();
    // Puts the beam centre just off the corner between pixels 31 and 32 of the 64-pixel side, so
    // each quadrant holds about a quarter of the image.
    poni.poni1 = 32 * poni.pixel1 + 1e-6;
    poni.poni2 = 32 * poni.pixel2 + 1e-6;
    const double constants[4] = {10.0, 11.0, 12.0, 13.0};
    const double step = kPi / 2;
    for (const Method& method : kTableMethods) {
        auto state = make_state(method, poni);
        // These are the integrator's own χ and correction maps. Multiplying by the corrections
        // means that dividing them out again recovers each quadrant's constant.
        const GeometrySnapshot maps = ensure_geometry(*state, n, n);
        std::vector<double> img(n * n);
        for (std::uint64_t p = 0; p < img.size(); ++p) {
            // Quadrant index q = floor((χ + π)/(π/2)). Example: χ = 0.1 gives 3.24/1.571 ≈ 2.06,
            // so q = 2 and the constant is 12. χ = π would give 4, which the clamp brings back to
            // 3.
            const auto q = static_cast<int>(std::floor((maps->chi_span()[p] + kPi) / step));
            img[p] = constants[std::clamp(q, 0, 3)] * maps->corrections_span()[p];
        }
        const std::uint64_t n_radial = 8;
        const ImageView view{img, n, n};
        const Integration2dOutput out =
            integrate2d_with_azimuthal_range_from_slice(*state, view, n_radial, 4, -kPi + step / 2, step);
        ASSERT_EQ(out.intensity.size(), n_radial * 4);
        // Counting gives each pixel wholly to one bin, so a row averages a single constant up to
        // rounding. Splitting and supersampling share pixels that straddle quadrant edges, so 1%
        // is allowed for them.
        const bool exact = method.kind == Method::Kind::Counting;
        for (std::uint64_t a = 0; a < 4; ++a) {
            for (std::uint64_t r = 2; r < 6; ++r) {  // away from the centre and the corners
                // Radial bin r of azimuthal row a.
                const double v = out.intensity[r + n_radial * a];
                EXPECT_NEAR(v, constants[a], constants[a] * (exact ? 1e-13 : 0.01))
                    << "method " << static_cast<int>(method.kind) << " r " << r << " a " << a;
            }
        }
    }
}

TEST(Integrate2d, HistogramGivesTheRadialProfileAndIgnoresThePair) {
    auto state = make_state(Method::histogram());
    const std::vector<double> img = pattern(20, 22);
    const ImageView view{img, 20, 22};
    const Integration1dOutput radial = integrate1d_with_variance_from_slice(*state, view, 10);
    // Histogram accepts steps that the table methods refuse, 0 and −1 included, and still returns
    // the 10-bin radial profile.
    for (const double step : {0.0, -1.0, 0.1}) {
        const Integration2dOutput map = integrate2d_with_variance_and_azimuthal_range_from_slice(*state, view, 10, 36,
                                                                                                 0.0, step);
        EXPECT_TRUE(same_bits(map.intensity, radial.intensity));
        EXPECT_TRUE(same_bits(*map.errors, *radial.errors));
    }
    EXPECT_TRUE(same_bits(integrate2d_from_slice(*state, view, 10, 36).intensity, radial.intensity));
}

TEST(Integrate2d, TheAzimuthalStepTable) {
    const std::vector<double> img = pattern(16, 18);
    const ImageView view{img, 16, 18};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Method& method : kTableMethods) {
        auto state = make_state(method);
        // NaN is refused along with 0 and −1, since NaN is not positive either.
        for (const double step : {0.0, -1.0, nan}) {
            EXPECT_EQ(message_of<ValueError>(
                          [&] { integrate2d_with_azimuthal_range_from_slice(*state, view, 5, 6, 0.0, step); }),
                      "azimuthal_step must be positive")
                << static_cast<int>(method.kind) << " " << step;
        }
        // The failed builds left the integrator as good as new.
        const Integration2dOutput after = integrate2d_with_azimuthal_range_from_slice(*state, view, 5, 6, 0.1, 0.7);
        // A state that never failed is the reference. Equal bits show that the refused calls left
        // no partial table or cache entry behind.
        auto fresh = make_state(method);
        EXPECT_TRUE(same_bits(after.intensity,
                              integrate2d_with_azimuthal_range_from_slice(*fresh, view, 5, 6, 0.1, 0.7).intensity));
    }
    auto split = make_state(Method::pixel_split());
    // Splitting refuses a step so small that its bins would be too narrow. Only the start of the
    // message is matched.
    EXPECT_NE(message_of<ValueError>([&] {
                  integrate2d_with_azimuthal_range_from_slice(*split, view, 5, 6, 0.0, 1e-300);
              }).find("azimuthal bins too narrow"),
              std::string::npos);
}

TEST(Integrate2d, ZeroCountsAreRefusedBeforeAnyImageWork) {
    const std::vector<double> img = pattern(8, 9);
    for (const Method& method :
         {Method::histogram(), Method::counting(), Method::pixel_split(), Method::supersampled(0)}) {
        auto state = make_state(method);
        EXPECT_EQ(message_of<ValueError>([&] { integrate2d_from_slice(*state, ImageView{img, 8, 9}, 0, 4); }),
                  "n_radial must be positive");
        EXPECT_EQ(message_of<ValueError>([&] {
                      integrate2d_with_variance_and_azimuthal_range_from_slice(*state, ImageView{img, 8, 9}, 3, 0,
                                                                               0, 1);
                  }),
                  "n_azimuthal must be positive");
        // With both counts zero, the n_radial message comes back, so n_radial is checked first.
        EXPECT_EQ(message_of<ValueError>([&] { integrate2d_from_slice(*state, ImageView{img, 8, 9}, 0, 0); }),
                  "n_radial must be positive");
        // An n1 of 0 in the snapshot means the geometry maps were never computed for this image.
        EXPECT_EQ(state->geometry_state.snapshot()->n1, 0u);  // no maps were computed
    }
    auto state = make_state(Method::pixel_split());
    EXPECT_EQ(message_of<ValueError>([&] {
                  // 2^40 × 2^40 = 2^80 does not fit in 64 bits, so the product is refused before
                  // anything is sized from it.
                  integrate2d_from_slice(*state, ImageView{img, 8, 9}, std::uint64_t{1} << 40, std::uint64_t{1} << 40);
              }),
              "n_radial * n_azimuthal is too large");
    // A supersampled table with factor 0 is refused when it is built.
    auto zero = make_state(Method::supersampled(0));
    // Factor 0 passed the count checks above, since those calls failed on the counts. It fails
    // only here, when the table is built, and the 1-D path fails the same way.
    EXPECT_EQ(message_of<ValueError>([&] { integrate2d_from_slice(*zero, ImageView{img, 8, 9}, 3, 4); }),
              "n_ss must be positive to build a supersampled table");
    EXPECT_EQ(message_of<ValueError>([&] { integrate1d_from_slice(*zero, ImageView{img, 8, 9}, 3); }),
              "n_ss must be positive to build a supersampled table");
}

TEST(Integrate2d, CachedTableOutlivesRadialCallsAndRadialRange) {
    auto state = make_state(Method::pixel_split());
    const std::vector<double> img = pattern(24, 20);
    const ImageView view{img, 24, 20};
    const Integration2dOutput first = integrate2d_from_slice(*state, view, 10, 8);
    Lut2dKey key;
    key.kind = Lut2dKind::PixelSplit;
    key.unit = RadialUnit::TwoThetaRad;
    key.n_radial = 10;
    key.n_azimuthal = 8;
    // The cache is looked up by key plus image shape (24 rows, 20 columns). A row-pointer array of
    // 81 entries means 10 × 8 = 80 bins.
    const std::shared_ptr<const CsrLut> table = state->lut2d.find(key, 24, 20);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->indptr.size(), 81u);

    // A 1-D call with 33 bins and a newly set radial_range must leave the 2-D result and the
    // cached table pointer unchanged.
    integrate1d_from_slice(*state, view, 33);
    state->radial_range = RadialRange{0.01, 0.02};
    const Integration2dOutput second = integrate2d_from_slice(*state, view, 10, 8);
    EXPECT_TRUE(same_bits(first.intensity, second.intensity));
    EXPECT_EQ(state->lut2d.find(key, 24, 20), table);

    // A new pair is a new key.
    integrate2d_with_azimuthal_range_from_slice(*state, view, 10, 8, 0.0, 0.2);
    // After a call with a different azimuthal pair, the default-range key is no longer found, so
    // the cache does not keep both entries.
    EXPECT_FALSE(state->lut2d.find(key, 24, 20));
}

TEST(Integrate2d, MaskShapeIsCheckedRowsFirst) {
    auto state = make_state(Method::counting());
    auto mask = std::make_shared<Mask>();
    mask->rows = 3;
    mask->cols = 5;
    mask->data.assign(15, 0);
    state->mask = mask;
    const std::vector<double> img = pattern(4, 6);
    // A 3 × 5 mask against a 4 × 6 image: the row count is compared first, so the dim1 message is
    // reported.
    EXPECT_EQ(message_of<ValueError>([&] { integrate2d_from_slice(*state, ImageView{img, 4, 6}, 3, 4); }),
              "assertion `left == right` failed: mask dim1 mismatch: mask = 3, data = 4\n  left: 3\n right: 4");
    const std::vector<double> short_img = pattern(3, 6);
    // With 3 rows the rows now agree, so the column mismatch (5 against 6) surfaces as dim2.
    EXPECT_EQ(message_of<ValueError>([&] {
                  integrate2d_with_azimuthal_range_from_slice(*state, ImageView{short_img, 3, 6}, 3, 4, 0.0, 0.5);
              }),
              "assertion `left == right` failed: mask dim2 mismatch: mask = 5, data = 6\n  left: 5\n right: 6");
}

}  // namespace
}  // namespace kestoral
