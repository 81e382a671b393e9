#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "error.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods.h"
#include "integration/integrator_state.h"
#include "test_support.h"

using namespace kestoral;

namespace {

PoniGeometry poni() { return kestoral::testing::poni_geometry(1e-4, 1.3e-4, 0.04, 1.7e-3, 2.1e-3, 0.02, -0.01, 0.05); }

std::shared_ptr<IntegratorState> state_with(IntegrationMethod method,
                                            std::optional<RadialRange> range = std::nullopt) {
    return build_integrator_state(poni(), method, RadialUnit::TwoThetaDeg, 0.9, range);
}

std::vector<double> image_of(std::uint64_t rows, std::uint64_t cols, double seed) {
    std::vector<double> v(rows * cols);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0 + 50.0 * std::sin(seed + 0.731 * static_cast<double>(i));
    return v;
}

const std::vector<IntegrationMethod> kMethods = {IntegrationMethod::histogram(), IntegrationMethod::counting(),
                                                 IntegrationMethod::pixel_split(), IntegrationMethod::supersampled(2)};

using kestoral::testing::same_bits;

bool same_output(const Integration1dOutput& a, const Integration1dOutput& b) {
    return same_bits(a.radial, b.radial) && same_bits(a.intensity, b.intensity) &&
           a.errors.has_value() == b.errors.has_value() && (!a.errors || same_bits(*a.errors, *b.errors)) &&
           a.azimuthal_std.has_value() == b.azimuthal_std.has_value() &&
           (!a.azimuthal_std || same_bits(*a.azimuthal_std, *b.azimuthal_std));
}

template <class F>
std::string fault_text(F&& f) {
    try {
        f();
    } catch (const InternalFault& e) {
        return e.what();
    } catch (const ValueError& e) {
        return std::string("ValueError: ") + e.what();
    }
    return "no failure";
}

}  // namespace

TEST(Integrate1d, MaskShapeFaultsAndRecovery) {
    auto state = state_with(IntegrationMethod::pixel_split());
    auto mask = std::make_shared<Mask>();
    mask->rows = 3;
    mask->cols = 5;
    mask->data.assign(15, 0);
    state->set_mask(mask);
    const auto a = image_of(4, 6, 0);
    EXPECT_EQ(fault_text([&] { integrate1d_from_slice(*state, ImageView{a, 4, 6}, 10); }),
              "ValueError: assertion `left == right` failed: mask dim1 mismatch: mask = 3, data = 4\n  left: 3\n right: 4");
    const auto b = image_of(3, 6, 0);
    EXPECT_EQ(fault_text([&] { integrate1d_with_azimuthal_std(*state, ImageView{b, 3, 6}, 10, true); }),
              "ValueError: assertion `left == right` failed: mask dim2 mismatch: mask = 5, data = 6\n  left: 5\n right: 6");
    const auto c = image_of(3, 5, 0);
    EXPECT_EQ(integrate1d_with_variance_from_slice(*state, ImageView{c, 3, 5}, 10).intensity.size(), 10u);
}

TEST(Integrate1d, RefusalsBeforeAnyWork) {
    auto state = state_with(IntegrationMethod::pixel_split());
    const auto img = image_of(3, 5, 0);
    EXPECT_EQ(fault_text([&] { integrate1d_from_slice(*state, ImageView{img, 3, 5}, 0); }),
              "ValueError: n_points must be positive");
    EXPECT_EQ(fault_text([&] { integrate1d_with_azimuthal_std(*state, ImageView{img, 3, 5}, 0, false); }),
              "ValueError: n_points must be positive");
    EXPECT_EQ(fault_text([&] { integrate1d_with_azimuthal_std(*state, ImageView{std::span(img).first(14), 3, 5}, 4,
                                                              false); }),
              "assertion `left == right` failed: Image dimensions must match data\n  left: 14\n right: 15");
    EXPECT_THROW(integrate1d_from_slice(*state, ImageView{{}, 0, 5}, 4), ValueError);
    EXPECT_THROW(integrate1d_from_slice(*state, ImageView{{}, 5, 0}, 4), ValueError);
    EXPECT_THROW(integrate1d_from_slice(*state, ImageView{img, 3, 5}, ~std::uint64_t{0}), ValueError);
    // Nothing was computed by the refusals.
    EXPECT_EQ(state->geometry_state.snapshot()->n1, 0u);
}

TEST(Integrate1d, FlatFieldOfTheCorrectionsGivesOne) {
    for (const IntegrationMethod& m : kMethods) {
        auto state = state_with(m);
        const GeometrySnapshot maps = ensure_geometry(*state, 21, 17);
        const std::vector<double> flat(maps->corrections_span().begin(), maps->corrections_span().end());
        const ImageView view{flat, 21, 17};
        for (const Integration1dOutput& out :
             {integrate1d_from_slice(*state, view, 13), integrate1d_with_variance_from_slice(*state, view, 13),
              integrate1d_with_azimuthal_std(*state, view, 13, true)}) {
            std::size_t filled = 0;
            for (double v : out.intensity) {
                if (v == 0.0) continue;
                EXPECT_EQ(v, 1.0);
                ++filled;
            }
            EXPECT_GT(filled, 5u);
        }
    }
}

TEST(Integrate1d, HistogramIgnoresTheRadialRange) {
    auto plain = state_with(IntegrationMethod::histogram());
    auto ranged = state_with(IntegrationMethod::histogram(), RadialRange{1.0, 2.0});
    const auto img = image_of(21, 17, 3);
    EXPECT_TRUE(same_output(integrate1d_with_variance_from_slice(*plain, ImageView{img, 21, 17}, 9),
                            integrate1d_with_variance_from_slice(*ranged, ImageView{img, 21, 17}, 9)));
}

TEST(Integrate1d, TableCache) {
    auto state = state_with(IntegrationMethod::pixel_split(), RadialRange{0.0, 4.0});
    const GeometrySnapshot maps = ensure_geometry(*state, 12, 10);
    Lut1dKey key{Lut1dKind::PixelSplit, RadialRange{0.0, 4.0}, 100, 0, RadialUnit::TwoThetaDeg};
    const auto first = get_or_build_lut1d(*state, key, *maps).shared();
    EXPECT_EQ(get_or_build_lut1d(*state, key, *maps).shared(), first);  // hit
    Lut1dKey other = key;
    other.n_bins = 200;
    EXPECT_NE(get_or_build_lut1d(*state, other, *maps).shared(), first);
    const auto again = get_or_build_lut1d(*state, key, *maps).shared();
    EXPECT_NE(again, first);  // one entry per slot: rebuilt
    EXPECT_EQ(again->data, first->data);
    Lut1dKey negative_zero = key;
    negative_zero.radial_range = RadialRange{-0.0, 4.0};
    EXPECT_FALSE(negative_zero == key);
    EXPECT_NE(get_or_build_lut1d(*state, negative_zero, *maps).shared(), again);
    Lut1dKey counting = key;
    counting.kind = Lut1dKind::Counting;
    EXPECT_FALSE(get_or_build_lut1d(*state, counting, *maps).shared()->has_data);
    // A shape change empties the slot, and a table never serves another shape.
    const auto stored = get_or_build_lut1d(*state, counting, *maps).shared();
    const GeometrySnapshot other_shape = ensure_geometry(*state, 10, 12);
    EXPECT_TRUE(state->lut1d.empty());
    const auto rebuilt = get_or_build_lut1d(*state, counting, *other_shape).shared();
    EXPECT_NE(rebuilt, stored);
    EXPECT_EQ(state->lut1d.find(counting, 12, 10), nullptr);
    EXPECT_EQ(state->lut1d.find(counting, 10, 12), rebuilt);
    // The 2-D slot is independent of the 1-D one.
    EXPECT_TRUE(state->lut2d.empty());
}

TEST(Integrate1d, SameBitsWithAnyThreadCount) {
    const auto img = image_of(33, 29, 1);
    const ImageView view{img, 33, 29};
    for (const IntegrationMethod& m : kMethods) {
        std::vector<Integration1dOutput> outs;
        std::vector<std::shared_ptr<const CsrLut>> tables;
        for (int threads : {1, 3, 8}) {
            kestoral::testing::with_threads(threads, [&] {
                auto state = state_with(m);
                outs.push_back(integrate1d_with_variance_from_slice(*state, view, 17));
                outs.push_back(integrate1d_with_azimuthal_std(*state, view, 17, true));
                if (m.kind == IntegrationMethod::Kind::Counting || m.kind == IntegrationMethod::Kind::PixelSplit)
                    tables.push_back(state->lut1d.find(
                        Lut1dKey{m.kind == IntegrationMethod::Kind::Counting ? Lut1dKind::Counting
                                                                             : Lut1dKind::PixelSplit,
                                 std::nullopt, 17, 0, RadialUnit::TwoThetaDeg},
                        33, 29));
            });
        }
        for (std::size_t i = 2; i < outs.size(); ++i) EXPECT_TRUE(same_output(outs[i], outs[i % 2]));
        for (const auto& t : tables) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->indptr, tables[0]->indptr);
            EXPECT_EQ(t->indices32, tables[0]->indices32);
            EXPECT_TRUE(same_bits(t->data, tables[0]->data));
        }
    }
}

TEST(Integrate1d, ConcurrentImagesOfTwoShapesOnOneIntegrator) {
    // 30 x 40 and 40 x 30: the same pixel count, different shapes.
    struct Job {
        std::uint64_t rows, cols;
        std::vector<double> data;
        bool errors;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 32; ++i) {
        const bool tall = i % 2 == 0;
        const std::uint64_t rows = tall ? 40 : 30;
        const std::uint64_t cols = tall ? 30 : 40;
        jobs.push_back({rows, cols, image_of(rows, cols, i), i % 4 < 2});
    }
    const auto run = [](IntegratorState& state, const Job& job) {
        const ImageView view{job.data, job.rows, job.cols};
        return job.errors ? integrate1d_with_variance_from_slice(state, view, 25)
                          : integrate1d_from_slice(state, view, 25);
    };
    for (const IntegrationMethod& m : kMethods) {
        SCOPED_TRACE(static_cast<int>(m.kind));
        std::vector<Integration1dOutput> reference;
        {
            tbb::task_arena serial(1);
            serial.execute([&] {
                auto tall = state_with(m);
                auto wide = state_with(m);
                for (const Job& job : jobs) reference.push_back(run(job.rows == 40 ? *tall : *wide, job));
            });
        }
        auto shared = state_with(m);
        std::vector<Integration1dOutput> results(jobs.size());
        auto done = std::async(std::launch::async, [&] {
            tbb::task_arena arena(8);
            arena.execute([&] {
                tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) { results[i] = run(*shared, jobs[i]); });
            });
        });
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "concurrent integrations did not finish: deadlock\n");
            std::_Exit(1);
        }
        done.get();
        for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_TRUE(same_output(results[i], reference[i])) << "job " << i;
    }
}
