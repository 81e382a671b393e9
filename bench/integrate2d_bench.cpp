// 2-D integration on the reference workload: a 2048 x 2048 float64 image, a map
// of 500 radial x 360 azimuthal bins in "2th_deg", an off-centre PONI with small
// rotations, 8 threads. Prints one line per case: the steady-state 2-D
// integration against the streaming-read bound of the image and the cached
// table, the 2-D pixel-splitting table build, and the supersampled (n_ss 5) 1-D
// and 2-D table builds with their peak heap use.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "geometry.h"
#include "image_view.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods_2d.h"
#include "integration/integrator_state.h"
#include "bench_common.h"
#include "heap_count.h"
#include "lut/pixel_split_2d.h"
#include "lut/supersampled.h"

using namespace kestoral;
using namespace kestoral::bench;

namespace {

constexpr std::uint64_t kSide = 2048;
constexpr std::uint64_t kRadial = 500;
constexpr std::uint64_t kAzimuthal = 360;
constexpr std::uint64_t kSupersampledPoints = 1000;
constexpr int kThreads = 8;

}  // namespace

int main() {
    const std::vector<double> image = noise_image(kSide * kSide);
    const ImageView view{image, kSide, kSide};

    tbb::task_arena arena(kThreads);
    tbb::task_arena serial(1);
    arena.execute([&] {
        auto split = make_state(IntegrationMethod::pixel_split());
        const GeometrySnapshot maps = ensure_geometry(*split, kSide, kSide);
        const DetectorGeometry geometry{split->geometry, kSide, kSide};

        // Table builds alone, from maps already in place.
        for (auto [name, a] : {std::pair{"2-D pixel_split table build (1 thread)", &serial},
                               std::pair{"2-D pixel_split table build (8 threads)", &arena}}) {
            line(name, time_per_call([&] {
                     a->execute([&] {
                         build_pixel_split_lut2d(geometry, maps->radial_span(), maps->chi_span(), kRadial, kAzimuthal,
                                                 std::nullopt, RadialUnit::TwoThetaDeg);
                     });
                 }, 1, 2),
                 0);
        }

        // Steady state: the table is cached after the first call.
        integrate2d_from_slice(*split, view, kRadial, kAzimuthal);
        Lut2dKey key;
        key.kind = Lut2dKind::PixelSplit;
        key.unit = RadialUnit::TwoThetaDeg;
        key.n_radial = kRadial;
        key.n_azimuthal = kAzimuthal;
        const std::shared_ptr<const CsrLut> table = split->lut2d.find(key, kSide, kSide);
        if (!table) {
            std::printf("2-D table not cached\n");
            return;
        }
        const std::uint64_t table_bytes = table->byte_size();
        const std::uint64_t image_bytes = image.size() * sizeof(double);
        std::printf("2-D pixel_split table: %llu entries, %.2f entries/pixel, %.2f bytes/pixel (%.1f MiB)\n",
                    static_cast<unsigned long long>(table->n_entries()),
                    static_cast<double>(table->n_entries()) / image.size(),
                    static_cast<double>(table_bytes) / image.size(), table_bytes / 1048576.0);
        const double bound = read_bound(image_bytes + table_bytes);
        // The per-bin step also gathers the corrections map (as large as the image).
        const double full_bound = read_bound(2 * image_bytes + table_bytes);
        std::printf("read bound (image + table, %.1f MiB): %.3f ms; with the corrections map too: %.3f ms\n",
                    (image_bytes + table_bytes) / 1048576.0, bound * 1e3, full_bound * 1e3);
        line("steady integrate2d pixel_split 500x360",
             time_per_call([&] { integrate2d_from_slice(*split, view, kRadial, kAzimuthal); }, 10, 5), bound);
        line("steady integrate2d pixel_split, errors",
             time_per_call([&] { integrate2d_with_variance_from_slice(*split, view, kRadial, kAzimuthal); }, 10, 3),
             bound);

        // Supersampled tables, n_ss 5, the detector's own ranges: 1-D, then 2-D.
        struct SupersampledCase {
            const char* name;
            std::function<CsrLut()> build;
        };
        const SupersampledCase cases[] = {
            {"1-D", [&] {
                 return build_supersampled_lut1d(geometry, maps->radial_span(), std::nullopt, kSupersampledPoints, 5,
                                                 RadialUnit::TwoThetaDeg);
             }},
            {"2-D", [&] {
                 return build_supersampled_lut2d(geometry, maps->radial_span(), maps->chi_span(), kRadial, kAzimuthal,
                                                 5, std::nullopt, RadialUnit::TwoThetaDeg);
             }},
        };
        for (const SupersampledCase& c : cases) {
            for (auto [threads, a] : {std::pair{"1 thread", &serial}, std::pair{"8 threads", &arena}}) {
                std::uint64_t bytes = 0;
                const HeapRun run = heap_runs(
                    2, [] { return 0; }, [&](int) { bytes = a->execute(c.build).byte_size(); });
                const std::string name = std::string("supersampled n_ss 5 ") + c.name + " build (" + threads + ")";
                line(name.c_str(), run.seconds, 0);
                if (a == &arena)
                    std::printf("supersampled n_ss 5 %s peak heap %.1f MiB (table %.1f MiB; one pair per sample "
                                "would be %.1f MiB)\n",
                                c.name, run.peak / 1048576.0, bytes / 1048576.0, kSide * kSide * 25 * 16 / 1048576.0);
            }
        }
    });
    return 0;
}
