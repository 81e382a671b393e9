// The cached per-bin normalisations must follow every change of the mask and of
// the corrections while the table itself stays cached.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "integration/methods.h"
#include "integration/methods_2d.h"
#include "lut2d_fixtures.h"

namespace kestoral {
namespace {

using testing::same_bits;
using Method = IntegrationMethod;

constexpr std::uint64_t kRows = 23;
constexpr std::uint64_t kCols = 31;

std::shared_ptr<const Mask> mask_every(std::uint64_t k) {
    auto m = std::make_shared<Mask>();
    m->rows = kRows;
    m->cols = kCols;
    m->data.resize(kRows * kCols);
    for (std::uint64_t i = 0; i < m->data.size(); ++i) m->data[i] = i % k == 0 ? 1 : 0;
    return m;
}

struct Settings {
    std::shared_ptr<const Mask> mask;
    std::optional<double> polarization;
};

// Intensities and errors of the plain and Poisson kernels, 1-D then 2-D.
std::vector<std::vector<double>> both(IntegratorState& state, ImageView view) {
    const Integration1dOutput a = integrate1d_from_slice(state, view, 12);
    const Integration1dOutput b = integrate1d_with_variance_from_slice(state, view, 12);
    const Integration2dOutput c = integrate2d_from_slice(state, view, 7, 5);
    const Integration2dOutput d = integrate2d_with_variance_from_slice(state, view, 7, 5);
    return {a.intensity, b.intensity, *b.errors, c.intensity, d.intensity, *d.errors};
}

TEST(NormCache, FollowsMaskAndCorrectionsOnOneIntegrator) {
    std::vector<double> img(kRows * kCols);
    for (std::uint64_t i = 0; i < img.size(); ++i) img[i] = 50.0 + 30.0 * std::cos(0.21 * static_cast<double>(i));
    const ImageView view{img, kRows, kCols};
    // Two masks of the same shape but different content; the same content again
    // in a new object; then no mask with new corrections.
    const auto a = mask_every(3);
    const Settings steps[] = {{nullptr, std::nullopt}, {a, std::nullopt}, {mask_every(5), std::nullopt},
                              {mask_every(5), std::nullopt}, {a, 0.4}, {nullptr, 0.4}, {nullptr, std::nullopt}};
    for (const Method method : {Method::counting(), Method::pixel_split()}) {
        auto kept = build_integrator_state(testing::offset_poni(), method, RadialUnit::TwoThetaDeg, std::nullopt,
                                           std::nullopt);
        for (const Settings& s : steps) {
            kept->set_polarization_factor(s.polarization);
            if (s.mask) kept->set_mask(s.mask);
            else kept->clear_mask();
            auto fresh = build_integrator_state(testing::offset_poni(), method, RadialUnit::TwoThetaDeg,
                                                s.polarization, std::nullopt);
            if (s.mask) fresh->set_mask(s.mask);
            const auto want = both(*fresh, view);
            // Twice: the first call may build the normalisations, the second reuses them.
            for (int round = 0; round < 2; ++round) {
                const auto got = both(*kept, view);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_bits(got[k], want[k])) << k;
            }
        }
    }
}

}  // namespace
}  // namespace kestoral
