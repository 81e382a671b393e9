// 1-D integration on the reference workload: a 2048 x 2048 float64 image, 1000
// points in "2th_deg", an off-centre PONI with small rotations, 8 threads.
// Prints one line per case: time per call, images per second, the streaming-read
// bound of the image and the cached pixel-splitting table, and the ratio.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "image_view.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods.h"
#include "integration/integrator_state.h"
#include "bench_common.h"

using namespace kestoral;
using namespace kestoral::bench;

namespace {

// Both sides are unsigned 64-bit, so kSide * kSide is computed without int overflow: 2048 * 2048 =
// 4,194,304 pixels, and at 8 bytes a double the image takes 33,554,432 bytes, 32.0 MiB.
constexpr std::uint64_t kSide = 2048;
constexpr std::uint64_t kPoints = 1000;
constexpr int kThreads = 8;

}  // namespace

int main() {
    const std::vector<double> image = noise_image(kSide * kSide);
    const ImageView view{image, kSide, kSide};

    // A 64 x 64 image (4,096 pixels) with 100 bins, for the per-call cost of small inputs.
    const std::vector<double> small = noise_image(64 * 64, 8);
    const ImageView small_view{small, 64, 64};

    // The first-call loop below nests a second execute in one of these two arenas, so a
    // concurrency of one and of kThreads can be compared on the same work.
    tbb::task_arena arena(kThreads);
    tbb::task_arena serial(1);
    arena.execute([&] {
        // First calls: maps and table on a new integrator.
        for (auto [name, a] : {std::pair{"first call pixel_split (1 thread)", &serial},
                               std::pair{"first call pixel_split (8 threads)", &arena}}) {
            // Starting at 1e300 lets the first measured time always replace it, so best is the
            // lower of the two repetitions.
            double best = 1e300;
            for (int r = 0; r < 2; ++r) {
                // The state is made inside the loop, so each repetition times a first call on a
                // new integrator rather than reusing the previous one's maps and table.
                auto state = make_state(IntegrationMethod::pixel_split());
                const auto t0 = Clock::now();
                a->execute([&] { integrate1d_from_slice(*state, view, kPoints); });
                best = std::min(best, seconds_since(t0));
            }
            line(name, best, 0);
        }

        auto split = make_state(IntegrationMethod::pixel_split());
        // This call fills split before the table is looked up and before any steady case is timed,
        // so those timings exclude the first-call work.
        integrate1d_from_slice(*split, view, kPoints);
        const GeometrySnapshot maps = ensure_geometry(*split, kSide, kSide);
        // These fields have to match the steady calls (pixel split, kPoints bins, 2theta in
        // degrees); otherwise the bytes counted would belong to another table than the one those
        // calls read.
        Lut1dKey key;
        key.kind = Lut1dKind::PixelSplit;
        key.n_bins = kPoints;
        key.unit = RadialUnit::TwoThetaDeg;
        const Lut1dGuard guard = get_or_build_lut1d(*split, key, *maps);
        // table refers into guard, which is why guard stays alive for the rest of the lambda.
        const CsrLut& table = guard.table();
        const std::uint64_t table_bytes = table.byte_size();
        const std::uint64_t image_bytes = image.size() * sizeof(double);
        std::printf("pixel_split table: %llu entries, %.2f entries/pixel, %.2f bytes/pixel (%.1f MiB)\n",
                    static_cast<unsigned long long>(table.n_entries()),
                    static_cast<double>(table.n_entries()) / image.size(),
                    static_cast<double>(table_bytes) / image.size(), table_bytes / 1048576.0);
        // image_bound is only printed; every steady line is compared with the image-plus-table
        // bound.
        const double bound = read_bound(image_bytes + table_bytes);
        const double image_bound = read_bound(image_bytes);
        std::printf("read bound (image + table, %.1f MiB): %.3f ms; image alone: %.3f ms\n",
                    (image_bytes + table_bytes) / 1048576.0, bound * 1e3, image_bound * 1e3);

        line("steady pixel_split", time_per_call([&] { integrate1d_from_slice(*split, view, kPoints); }, 10, 5),
             bound);
        line("steady pixel_split, errors",
             time_per_call([&] { integrate1d_with_variance_from_slice(*split, view, kPoints); }, 10, 3), bound);

        // Counting and histogram are also compared against the pixel_split bound, so their ratios
        // are relative to the split table's bytes, not to anything of their own.
        auto counting = make_state(IntegrationMethod::counting());
        integrate1d_from_slice(*counting, view, kPoints);
        line("steady counting", time_per_call([&] { integrate1d_from_slice(*counting, view, kPoints); }, 10, 5),
             bound);

        auto histogram = make_state(IntegrationMethod::histogram());
        integrate1d_from_slice(*histogram, view, kPoints);
        line("steady histogram", time_per_call([&] { integrate1d_from_slice(*histogram, view, kPoints); }, 10, 5),
             bound);

        line("steady pixel_split, azimuthal_std",
             time_per_call([&] { integrate1d_with_azimuthal_std(*split, view, kPoints, false); }, 5, 3), bound);

        // The warm-up uses the same 100 bins as the timed calls, so they reuse what it set up
        // instead of building it.
        auto tiny = make_state(IntegrationMethod::pixel_split());
        integrate1d_from_slice(*tiny, small_view, 100);
        line("64x64 pixel_split per call", time_per_call([&] { integrate1d_from_slice(*tiny, small_view, 100); }, 2000, 5),
             0);
        auto tiny_hist = make_state(IntegrationMethod::histogram());
        integrate1d_from_slice(*tiny_hist, small_view, 100);
        line("64x64 histogram per call",
             time_per_call([&] { integrate1d_from_slice(*tiny_hist, small_view, 100); }, 2000, 5), 0);
    });
    return 0;
}
