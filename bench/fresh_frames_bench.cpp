// The table walks as a real run meets them: a different frame on every call (8
// arrays in rotation, far larger than the caches), at 2048² and 4096², on 1 and
// 8 threads, against streaming the image and the table once on as many threads.
// Also the first call (maps and table on a new integrator) and the heap it keeps
// and peaks at, per pixel.
//   fresh_frames_bench            both sizes
//   fresh_frames_bench 2048       one size
//   fresh_frames_bench 2048 2-D   one size, the cases whose name holds "2-D"
//   fresh_frames_bench 2048 --process-first
//                                 the first call of a new process, on 8 threads
#include <spawn.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "heap_count.h"
#include "image_view.h"
#include "integration/cache.h"
#include "integration/corrections.h"
#include "integration/methods.h"
#include "integration/methods_2d.h"
#include "integration/integrator_state.h"

using namespace kestoral;
using namespace kestoral::bench;

namespace {

constexpr std::uint64_t kPoints = 1000;
constexpr std::uint64_t kRadial = 500;
constexpr std::uint64_t kAzimuthal = 360;

struct Arenas {
    tbb::task_arena one{1};
    tbb::task_arena eight{8};
};

const char* g_filter = "";
bool wanted(const char* name) { return std::strstr(name, g_filter) != nullptr; }

// A new process has no freed memory to reuse and its threads are not yet
// started: what a script that integrates once meets.
void process_first_call(std::uint64_t side) {
    const std::vector<double> image = noise_image(side * side);
    tbb::task_arena eight(8);
    auto state = make_state(IntegrationMethod::pixel_split());
    const auto t0 = Clock::now();
    eight.execute([&] { integrate1d_from_slice(*state, ImageView{image, side, side}, kPoints); });
    std::printf("%5llu² first call 1-D pixel_split of a new process, 8 threads %7.1f ms\n",
                static_cast<unsigned long long>(side), seconds_since(t0) * 1e3);
    std::fflush(stdout);
}

void spawn_process_first_call(std::uint64_t side) {
    const std::string size = std::to_string(side);
    char self[] = "/proc/self/exe";
    char flag[] = "--process-first";
    char* const argv[] = {self, const_cast<char*>(size.c_str()), flag, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    waitpid(child, &status, 0);
}

void first_calls(std::uint64_t side, Arenas& arenas, const ImageView& view) {
    const double pixels = static_cast<double>(side * side);
    for (auto [threads, arena] : {std::pair{1, &arenas.one}, std::pair{8, &arenas.eight}}) {
        const HeapRun run = heap_runs(
            2, [] { return make_state(IntegrationMethod::pixel_split()); },
            [&](auto& state) { arena->execute([&] { integrate1d_from_slice(*state, view, kPoints); }); });
        std::printf("%5llu² first call 1-D pixel_split, %d thread%s %9.1f ms   kept %5.1f B/pixel   peak %5.1f B/pixel\n",
                    static_cast<unsigned long long>(side), threads, threads == 1 ? " " : "s", run.seconds * 1e3,
                    run.kept / pixels, run.peak / pixels);
        std::fflush(stdout);
    }
}

// One walk on fresh frames at 1 and 8 threads, with its ratio to streaming the
// frame and the table once.
template <class Call>
void walk(const char* name, std::uint64_t side, Arenas& arenas, const std::vector<std::vector<double>>& frames,
          std::uint64_t table_bytes, Call&& call) {
    if (!wanted(name)) return;
    const std::uint64_t image_bytes = side * side * sizeof(double);
    for (auto [threads, arena] : {std::pair{1, &arenas.one}, std::pair{8, &arenas.eight}}) {
        arena->execute([&] {
            const double bound = read_bound(image_bytes + table_bytes);
            const double t = time_per_frame(
                frames, [&](const std::vector<double>& f) { call(ImageView{f, side, side}); }, threads == 1 ? 2 : 4);
            char label[96];
            std::snprintf(label, sizeof label, "%llu² %s, %d thread%s", static_cast<unsigned long long>(side), name,
                          threads, threads == 1 ? "" : "s");
            line(label, t, bound);
        });
    }
}

void run(std::uint64_t side, Arenas& arenas) {
    const std::vector<std::vector<double>> frames = fresh_frames(side * side);
    const ImageView first{frames[0], side, side};
    if (wanted("first call")) {
        first_calls(side, arenas, first);
        spawn_process_first_call(side);
    }
    if (std::strstr(g_filter, "first") != nullptr) return;

    auto split = make_state(IntegrationMethod::pixel_split());
    arenas.eight.execute([&] {
        integrate1d_from_slice(*split, first, kPoints);
        integrate2d_from_slice(*split, first, kRadial, kAzimuthal);
    });
    const GeometrySnapshot maps = ensure_geometry(*split, side, side);
    Lut1dKey key1;
    key1.kind = Lut1dKind::PixelSplit;
    key1.n_bins = kPoints;
    key1.unit = RadialUnit::TwoThetaDeg;
    const std::uint64_t bytes1 = split->lut1d.find(key1, side, side)->byte_size();
    Lut2dKey key2;
    key2.kind = Lut2dKind::PixelSplit;
    key2.unit = RadialUnit::TwoThetaDeg;
    key2.n_radial = kRadial;
    key2.n_azimuthal = kAzimuthal;
    const std::uint64_t bytes2 = split->lut2d.find(key2, side, side)->byte_size();

    walk("1-D pixel_split", side, arenas, frames, bytes1,
         [&](ImageView v) { integrate1d_from_slice(*split, v, kPoints); });
    walk("2-D pixel_split", side, arenas, frames, bytes2,
         [&](ImageView v) { integrate2d_from_slice(*split, v, kRadial, kAzimuthal); });
    walk("1-D pixel_split, errors", side, arenas, frames, bytes1,
         [&](ImageView v) { integrate1d_with_variance_from_slice(*split, v, kPoints); });
    walk("2-D pixel_split, errors", side, arenas, frames, bytes2,
         [&](ImageView v) { integrate2d_with_variance_from_slice(*split, v, kRadial, kAzimuthal); });
    walk("1-D pixel_split, azimuthal_std", side, arenas, frames, bytes1,
         [&](ImageView v) { integrate1d_with_azimuthal_std(*split, v, kPoints, false); });

    auto counting = make_state(IntegrationMethod::counting());
    arenas.eight.execute([&] { integrate1d_from_slice(*counting, first, kPoints); });
    Lut1dKey keyc = key1;
    keyc.kind = Lut1dKind::Counting;
    walk("1-D counting", side, arenas, frames, counting->lut1d.find(keyc, side, side)->byte_size(),
         [&](ImageView v) { integrate1d_from_slice(*counting, v, kPoints); });

    // The histogram reads its pixel index (4 bytes a pixel) and the image.
    auto histogram = make_state(IntegrationMethod::histogram());
    arenas.eight.execute([&] { integrate1d_from_slice(*histogram, first, kPoints); });
    walk("1-D histogram", side, arenas, frames, side * side * 4,
         [&](ImageView v) { integrate1d_from_slice(*histogram, v, kPoints); });
}

}  // namespace

int main(int argc, char** argv) {
    Arenas arenas;
    if (argc > 2 && std::strcmp(argv[2], "--process-first") == 0) {
        process_first_call(std::strtoull(argv[1], nullptr, 10));
        return 0;
    }
    if (argc > 2) g_filter = argv[2];
    if (argc > 1) {
        run(std::strtoull(argv[1], nullptr, 10), arenas);
        return 0;
    }
    for (std::uint64_t side : {2048, 4096}) run(side, arenas);
    return 0;
}
