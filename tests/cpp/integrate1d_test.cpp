/*
 * Checks 1-D integration on integrator states built from one fixed geometry. It covers the exact
 * messages of refused inputs, the exact unit result of a flat field, and how the table cache keys,
 * evicts and splits by image shape. It also checks that callers missing together share one build
 * even when that build throws, and that a cancelled enclosing loop leaves nothing half-built in
 * the cache. The remaining tests require bit-identical results across thread counts and across
 * concurrent images of two shapes on one integrator. The two waits that could hang are guarded by
 * a 120-second timeout that ends the process.
 */
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods.h"
#include "integration/methods_2d.h"
#include "integration/integrator_state.h"
#include "test_support.h"

using namespace kestoral;

namespace {

PoniGeometry poni() { return kestoral::testing::poni_geometry(1e-4, 1.3e-4, 0.04, 1.7e-3, 2.1e-3, 0.02, -0.01, 0.05); }

// Every state uses 2θ in degrees and polarization factor 0.9; only the method and the optional
// radial range vary.
std::shared_ptr<IntegratorState> state_with(IntegrationMethod method,
                                            std::optional<RadialRange> range = std::nullopt) {
    return build_integrator_state(poni(), method, RadialUnit::TwoThetaDeg, 0.9, range);
}

// seed shifts the sine's phase, so each job in a test gets a different image of the same size.
std::vector<double> image_of(std::uint64_t rows, std::uint64_t cols, double seed) {
    std::vector<double> v(rows * cols);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0 + 50.0 * std::sin(seed + 0.731 * static_cast<double>(i));
    return v;
}

const std::vector<IntegrationMethod> kMethods = {IntegrationMethod::histogram(), IntegrationMethod::counting(),
                                                 IntegrationMethod::pixel_split(), IntegrationMethod::supersampled(2)};

using kestoral::testing::same_bits;

// Optional outputs must agree in presence, and their contents are compared bit for bit only when
// both are present.
bool same_output(const Integration1dOutput& a, const Integration1dOutput& b) {
    return same_bits(a.radial, b.radial) && same_bits(a.intensity, b.intensity) &&
           a.errors.has_value() == b.errors.has_value() && (!a.errors || same_bits(*a.errors, *b.errors)) &&
           a.azimuthal_std.has_value() == b.azimuthal_std.has_value() &&
           (!a.azimuthal_std || same_bits(*a.azimuthal_std, *b.azimuthal_std));
}

// Turns a failure into text. InternalFault messages come back bare, ValueError messages get a
// "ValueError: " prefix, and any other exception propagates.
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

// The mask is 3 × 5. A 4 × 6 image fails on dim1, so rows are checked before columns; 3 × 6 fails
// on dim2. A matching 3 × 5 image then integrates normally, so the earlier refusals left the state
// usable.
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
    // Zero points is refused with a ValueError on both the plain and the azimuthal-std path.
    EXPECT_EQ(fault_text([&] { integrate1d_from_slice(*state, ImageView{img, 3, 5}, 0); }),
              "ValueError: n_points must be positive");
    EXPECT_EQ(fault_text([&] { integrate1d_with_azimuthal_std(*state, ImageView{img, 3, 5}, 0, false); }),
              "ValueError: n_points must be positive");
    // Fourteen values for a 3 × 5 image fail as an InternalFault (no ValueError prefix), reporting
    // 14 against 15.
    EXPECT_EQ(fault_text([&] { integrate1d_with_azimuthal_std(*state, ImageView{std::span(img).first(14), 3, 5}, 4,
                                                              false); }),
              "assertion `left == right` failed: Image dimensions must match data\n  left: 14\n right: 15");
    EXPECT_THROW(integrate1d_from_slice(*state, ImageView{{}, 0, 5}, 4), ValueError);
    EXPECT_THROW(integrate1d_from_slice(*state, ImageView{{}, 5, 0}, 4), ValueError);
    // The largest uint64 bin count is refused as a ValueError.
    EXPECT_THROW(integrate1d_from_slice(*state, ImageView{img, 3, 5}, ~std::uint64_t{0}), ValueError);
    // Nothing was computed by the refusals.
    EXPECT_EQ(state->geometry_state.snapshot()->n1, 0u);
}

TEST(Integrate1d, FlatFieldOfTheCorrectionsGivesOne) {
    for (const IntegrationMethod& m : kMethods) {
        auto state = state_with(m);
        // The image is the corrections map itself, so every corrected pixel is exactly 1 and every
        // filled bin must be exactly 1.0.
        const GeometrySnapshot maps = ensure_geometry(*state, 21, 17);
        const std::vector<double> flat(maps->corrections_span().begin(), maps->corrections_span().end());
        const ImageView view{flat, 21, 17};
        for (const Integration1dOutput& out :
             {integrate1d_from_slice(*state, view, 13), integrate1d_with_variance_from_slice(*state, view, 13),
              integrate1d_with_azimuthal_std(*state, view, 13, true)}) {
            std::size_t filled = 0;
            for (double v : out.intensity) {
                // Bins that no pixel reaches stay 0 and are skipped; at least 6 of the 13 bins
                // must be filled.
                if (v == 0.0) continue;
                EXPECT_EQ(v, 1.0);
                ++filled;
            }
            EXPECT_GT(filled, 5u);
        }
    }
}

// The histogram method must give the same bits with the range 1 to 2 as with no range.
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
    // PixelSplit table for range 0 to 4 with 100 bins in degrees.
    Lut1dKey key{Lut1dKind::PixelSplit, RadialRange{0.0, 4.0}, 100, 0, RadialUnit::TwoThetaDeg};
    const auto first = get_or_build_lut1d(*state, key, *maps).shared();
    EXPECT_EQ(get_or_build_lut1d(*state, key, *maps).shared(), first);  // hit
    Lut1dKey other = key;
    // Building for 200 bins evicts the 100-bin table, because a slot keeps one entry.
    other.n_bins = 200;
    EXPECT_NE(get_or_build_lut1d(*state, other, *maps).shared(), first);
    const auto again = get_or_build_lut1d(*state, key, *maps).shared();
    EXPECT_NE(again, first);  // one entry per slot: rebuilt
    EXPECT_EQ(again->data, first->data);
    Lut1dKey negative_zero = key;
    // The key tells -0.0 from 0.0, so this range is a separate entry and triggers another build.
    negative_zero.radial_range = RadialRange{-0.0, 4.0};
    EXPECT_FALSE(negative_zero == key);
    EXPECT_NE(get_or_build_lut1d(*state, negative_zero, *maps).shared(), again);
    Lut1dKey counting = key;
    counting.kind = Lut1dKind::Counting;
    // Counting tables store no weights.
    EXPECT_FALSE(get_or_build_lut1d(*state, counting, *maps).shared()->has_data);
    // A shape change empties the slot, and a table never serves another shape.
    const auto stored = get_or_build_lut1d(*state, counting, *maps).shared();
    // Asking for geometry of another shape empties the 1-D slot. The 12 × 10 lookup then misses,
    // and only the rebuilt 10 × 12 table is found.
    const GeometrySnapshot other_shape = ensure_geometry(*state, 10, 12);
    EXPECT_TRUE(state->lut1d.empty());
    const auto rebuilt = get_or_build_lut1d(*state, counting, *other_shape).shared();
    EXPECT_NE(rebuilt, stored);
    EXPECT_EQ(state->lut1d.find(counting, 12, 10), nullptr);
    EXPECT_EQ(state->lut1d.find(counting, 10, 12), rebuilt);
    // The 2-D slot is independent of the 1-D one.
    EXPECT_TRUE(state->lut2d.empty());
}

TEST(Integrate1d, CallersThatMissTogetherShareOneBuild) {
    // A build that fails gives its waiters nothing: they start over and one of them
    // builds for all, so exactly one caller meets the failure.
    auto state = state_with(IntegrationMethod::counting());
    const GeometrySnapshot maps = ensure_geometry(*state, 24, 20);
    const Lut1dKey key1{Lut1dKind::PixelSplit, std::nullopt, 30, 0, RadialUnit::TwoThetaDeg};
    Lut2dKey key2;
    key2.kind = Lut2dKind::Counting;
    key2.unit = RadialUnit::TwoThetaDeg;
    key2.n_radial = 12;
    key2.n_azimuthal = 6;
    constexpr int kCallers = 8;
    // Runs the scenario on one slot. Each run starts from empty slots, and the reference table is
    // built directly, outside the slot. The latch releases all 8 callers at once, and the builder
    // sleeps 30 ms so the others arrive while it runs. With first_fails, build number 1 throws;
    // the expected outcome is two builds, exactly one "injected" failure, and every other caller
    // holding the stored table.
    const auto check = [&](const auto& slot, const auto& key, const auto& make, bool first_fails) {
        SCOPED_TRACE(first_fails ? "first build fails" : "no failure");
        state->invalidate_luts();
        const CsrLut reference = make();
        std::atomic<int> builds{0};
        std::vector<std::shared_ptr<const CsrLut>> got(kCallers);
        std::vector<std::string> failures(kCallers);
        std::latch ready(kCallers);
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                ready.arrive_and_wait();
                try {
                    got[c] = slot.get_or_build(key, maps->n1, maps->n2, [&] {
                        // The atomic increment numbers the builds, so only the first one throws.
                        const int build = ++builds;
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the others come meanwhile
                        if (first_fails && build == 1) throw ValueError("injected");
                        return make();
                    });
                } catch (const ValueError& error) {
                    failures[c] = error.what();
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(builds.load(), first_fails ? 2 : 1);
        EXPECT_EQ(std::count(failures.begin(), failures.end(), "injected"), first_fails ? 1 : 0);
        const std::shared_ptr<const CsrLut> stored = slot.find(key, maps->n1, maps->n2);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->indptr, reference.indptr);
        EXPECT_EQ(stored->indices32, reference.indices32);
        EXPECT_TRUE(same_bits(stored->data, reference.data));
        for (int c = 0; c < kCallers; ++c) {
            if (failures[c].empty()) {
                // Every caller that did not fail must hold the very pointer that the slot stored.
                EXPECT_EQ(got[c], stored) << c;
            }
        }
    };
    // Runs all four scenarios off the test thread so a deadlock can be detected. After 120
    // seconds, std::_Exit ends the process without waiting on hung threads.
    auto done = std::async(std::launch::async, [&] {
        for (const bool first_fails : {false, true}) {
            check(state->lut1d, key1, [&] { return build_lut1d(*state, key1, *maps); }, first_fails);
            check(state->lut2d, key2, [&] { return build_lut2d(*state, key2, *maps); }, first_fails);
        }
    });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::fprintf(stderr, "callers of one build did not finish: deadlock\n");
        std::_Exit(1);
    }
    done.get();
}

TEST(Integrate1d, NothingIsCachedHalfDoneUnderACancelledCaller) {
    // A loop whose context is cancelled, as a refused pool thread cancels one, skips
    // the bodies of every loop nested in it. What integrations cache there (maps,
    // tables, normalisations, the histogram index) must still be whole: the next
    // integrations, outside, give what a fresh integrator gives.
    const auto img = image_of(40, 30, 2);
    const ImageView view{img, 40, 30};
    const auto close = [](const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Relative tolerance of 1e-12 of the expected value. Written as a negated <=, so a NaN
            // on either side counts as a mismatch.
            if (!(std::abs(a[i] - b[i]) <= 1e-12 * std::abs(b[i]))) return false;
        }
        return true;
    };
    for (const IntegrationMethod& m : kMethods) {
        SCOPED_TRACE(static_cast<int>(m.kind));
        auto fresh = state_with(m);
        // Expected values come from a separate state that never ran under a cancelled context.
        const Integration1dOutput want1 = integrate1d_with_variance_from_slice(*fresh, view, 25);
        const Integration2dOutput want2 = integrate2d_with_variance_from_slice(*fresh, view, 12, 6);
        auto state = state_with(m);
        tbb::task_group_context outer;
        tbb::parallel_for(
            0, 1,
            [&](int) {
                // Cancelling before integrating makes every loop nested in these integrations run
                // under a cancelled context. Whatever they store must still serve the exact 1-D
                // result and a 2-D result within tolerance afterwards.
                outer.cancel_group_execution();
                (void)integrate1d_with_variance_from_slice(*state, view, 25);
                (void)integrate2d_with_variance_from_slice(*state, view, 12, 6);
            },
            outer);
        EXPECT_TRUE(same_output(integrate1d_with_variance_from_slice(*state, view, 25), want1));
        // 2-D pixel-splitting tables order a bin's entries by thread timing.
        const Integration2dOutput got2 = integrate2d_with_variance_from_slice(*state, view, 12, 6);
        EXPECT_TRUE(close(got2.intensity, want2.intensity));
        ASSERT_TRUE(got2.errors && want2.errors);
        EXPECT_TRUE(close(*got2.errors, *want2.errors));
    }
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
                // Each thread count uses a new state, so every table is built under that count.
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
        // outs holds two outputs per thread count, so each output is compared with the output of
        // the same kind from the 1-thread run.
        for (std::size_t i = 2; i < outs.size(); ++i) EXPECT_TRUE(same_output(outs[i], outs[i % 2]));
        // Counting and pixel-split tables must also be identical across thread counts, down to the
        // weights.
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
    // 32 jobs alternate 40 × 30 and 30 × 40 images; jobs with i % 4 < 2 also compute errors.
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
            // The reference runs on a single thread, with one state per shape, so no shape switch
            // ever happens on a state.
            tbb::task_arena serial(1);
            serial.execute([&] {
                auto tall = state_with(m);
                auto wide = state_with(m);
                // rows == 40 picks the state used for tall images.
                for (const Job& job : jobs) reference.push_back(run(job.rows == 40 ? *tall : *wide, job));
            });
        }
        auto shared = state_with(m);
        std::vector<Integration1dOutput> results(jobs.size());
        // All jobs share one state in an 8-thread arena, so shapes interleave on it. Each result
        // must equal its serial reference bit for bit, and a hang ends the process after 120
        // seconds.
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
