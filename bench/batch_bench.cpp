// Blocking path batches on the reference workload: 8 distinct 2048 x 2048 float32
// TIFF files repeated to 100 paths, 1000 points, default worker counts. Prints the
// batch's images per second next to decoding the same paths alone on the same
// threads, and next to one image after another on the whole machine.
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/blocking_pool.h"
#include "batch/strip_integrator.h"
#include "bench_common.h"
#include "frame.h"
#include "pool.h"

using namespace kestoral;
using namespace kestoral::bench;

namespace {

// Each image is kSide × kSide = 2048 × 2048 values, written as float32 narrowed from the doubles
// of noise_image.
constexpr std::uint32_t kSide = 2048;
constexpr std::uint64_t kPoints = 1000;
constexpr int kDistinct = 8;
constexpr std::size_t kPaths = 100;

// Writes one single-channel float32 image row by row. image must hold at least kSide × kSide
// values in row-major order, and each is narrowed from double to float.
void write_float_tiff(const std::string& path, const std::vector<double>& image) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("cannot create " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // With 64 rows a strip, a 2048-row file holds 2048 / 64 = 32 strips.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<float> row(kSide);
    for (std::uint32_t r = 0; r < kSide; ++r) {
        for (std::uint32_t c = 0; c < kSide; ++c) row[c] = static_cast<float>(image[std::size_t{r} * kSide + c]);
        // TIFFWriteScanline returns 1 on success, and any other value stops with an exception
        // naming the path.
        if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) throw std::runtime_error("cannot write " + path);
    }
    TIFFClose(tif);
}

// The batch's threads and chunks, loading only.
void decode_only(const std::vector<std::string>& paths, batch::WorkerCounts counts) {
    // Each thread gets one chunk [begin, end) of the path list from chunk_ranges and reuses a
    // single Frame for every file in it, so only decoding is timed.
    std::vector<batch::WorkerThread> threads;
    for (const auto& [begin, end] : batch::chunk_ranges(paths.size(), counts.workers)) {
        threads.push_back(batch::WorkerThread::start([&paths, begin, end] {
            Frame frame;
            for (std::size_t i = begin; i < end; ++i) {
                // A nonzero result from load_tiff is treated as failure here, as everywhere else
                // in this file.
                if (frame.load_tiff(paths[i])) throw std::runtime_error("cannot load " + paths[i]);
            }
        }));
    }
    // Joining before return is required because the thread bodies hold a reference to paths.
    for (auto& thread : threads) thread.join();
}

// User and system time of the whole process so far.
double process_cpu_seconds() {
    // RUSAGE_SELF counts every thread of the process, so the time includes the worker threads and
    // not only the caller.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Returns the shortest wall time of the runs. The 1e300 start is replaced by the first run, so
// repeats must be at least 1.
double best_of(int repeats, const std::function<void()>& run) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Takes the upper middle element after sorting, which for the five values collected in main is
    // index 2. values must not be empty.
    return values[values.size() / 2];
}

void print_rate(const char* name, double seconds, std::size_t images) {
    std::printf("%-52s %9.3f s  %8.1f images/s\n", name, seconds, static_cast<double>(images) / seconds);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("batch-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> distinct;
    for (int i = 0; i < kDistinct; ++i) {
        distinct.push_back((folder / ("frame" + std::to_string(i) + ".tif")).string());
        // Seeds 100 to 107 give each distinct file its own noise.
        write_float_tiff(distinct.back(), noise_image(std::uint64_t{kSide} * kSide, 100 + i));
    }
    std::vector<std::string> paths;
    // Cycles through the 8 files. Since 100 = 12 × 8 + 4, files 0 to 3 appear 13 times and files 4
    // to 7 appear 12 times.
    for (std::size_t i = 0; i < kPaths; ++i) paths.push_back(distinct[i % kDistinct]);

    // With nullopt for both, resolve_worker_counts picks the counts. decode_only gets the same
    // counts, so both runs share one split of the work.
    const batch::WorkerCounts counts = batch::resolve_worker_counts(std::nullopt, std::nullopt);
    std::printf("%zu paths of %d distinct %u x %u float32 files, %llu workers x %llu threads, %llu processors\n",
                paths.size(), kDistinct, kSide, kSide, static_cast<unsigned long long>(counts.workers),
                static_cast<unsigned long long>(counts.threads_per_worker),
                static_cast<unsigned long long>(processor_count()));

    auto state = make_state(IntegrationMethod::pixel_split());
    const batch::KernelParams params = batch::Kernel1d{kPoints, false, false};
    Frame first;
    if (first.load_tiff(distinct[0])) throw std::runtime_error("cannot load");
    run_in_global_pool([&] { batch::integrate_frame(*state, first, params); });  // maps and table, once

    // In turns, so that both meet the same machine; the ratio is the median of the pairs.
    // Processor time too: on a shared machine it says what the batch costs beyond decoding
    // when other work leaves it fewer processors.
    std::vector<double> decodes, batches, ratios;
    double decode_cpu = 0.0;
    double batch_cpu = 0.0;
    // Each round runs decode and then the batch back to back, and each one's processor time is the
    // difference of the readings taken around it.
    for (int round = 0; round < 5; ++round) {
        const double before = process_cpu_seconds();
        decodes.push_back(best_of(1, [&] { decode_only(paths, counts); }));
        const double decoded = process_cpu_seconds();
        batches.push_back(best_of(1, [&] { batch::run_blocking_batch(paths, state, params, counts); }));
        decode_cpu += decoded - before;
        batch_cpu += process_cpu_seconds() - decoded;
        // A ratio above 1 means the batch took longer than decoding alone; for example, 2.0 s
        // against 1.6 s gives 1.25.
        ratios.push_back(batches.back() / decodes.back());
    }
    print_rate("decode only (same threads and chunks), median", median(decodes), paths.size());
    print_rate("batch1d pixel_split (default counts), median", median(batches), paths.size());
    // 5 rounds × 100 paths = 500 images, the divisor for both processor-time totals.
    const double cpu_images = 5.0 * static_cast<double>(paths.size());
    std::printf("processor time per image: decode only %.2f ms, batch %.2f ms\n", decode_cpu / cpu_images * 1e3,
                batch_cpu / cpu_images * 1e3);
    // Loads and integrates the first 16 paths in turn with one Frame. Because paths cycle, these
    // are files 0 to 7 twice each.
    const double single = best_of(3, [&] {
        Frame frame;
        for (std::size_t i = 0; i < 16; ++i) {
            if (frame.load_tiff(paths[i])) throw std::runtime_error("cannot load");
            run_in_global_pool([&] { batch::integrate_frame(*state, frame, params); });
        }
    });
    print_rate("one after another, load + integrate1d (global pool)", single, 16);
    const double integrate_only = best_of(3, [&] {
        for (int i = 0; i < 16; ++i) run_in_global_pool([&] { batch::integrate_frame(*state, first, params); });
    });
    print_rate("integrate1d alone, steady (global pool)", integrate_only, 16);
    // Where the batch's time goes: one image's load and integration on one worker's threads.
    const double load = best_of(3, [&] {
        Frame frame;
        for (const std::string& path : distinct) {
            if (frame.load_tiff(path)) throw std::runtime_error("cannot load");
        }
    });
    std::printf("load alone, 1 thread: %.2f ms per image\n", load / kDistinct * 1e3);
    // Measures 1 thread and then threads_per_worker threads; if threads_per_worker is 1, the same
    // measurement prints twice.
    for (std::uint64_t threads : {std::uint64_t{1}, counts.threads_per_worker}) {
        batch::PrivatePool pool(threads);
        const double per = best_of(3, [&] {
            // Every call integrates the same already loaded frame, so only integration is timed,
            // and dividing by kDistinct = 8 gives the cost per image.
            for (int i = 0; i < kDistinct; ++i) pool.run([&] { batch::integrate_frame(*state, first, params); });
        });
        std::printf("integrate1d alone, %llu thread(s): %.2f ms per image\n", static_cast<unsigned long long>(threads),
                    per / kDistinct * 1e3);
    }
    // What a batch thread does per file: decode it and sum each strip while it is in cache.
    {
        batch::StripIndexCache index;
        // std::get cannot throw here because params was built from a Kernel1d.
        batch::StripIntegrator strips(*state, std::get<batch::Kernel1d>(params), index);
        batch::PrivatePool one(1);
        const double per = best_of(3, [&] {
            for (const std::string& path : distinct) {
                batch::BatchResult item;
                item.filename = path;
                // integrate's result comes back through run. A false result ends the benchmark
                // with an exception instead of timing a partial run.
                if (!one.run([&] { return strips.integrate(item); })) throw std::runtime_error("not in strips");
            }
        });
        std::printf("load + integrate1d in strips, 1 thread: %.2f ms per image\n", per / kDistinct * 1e3);
    }
    // Prints the median ratio, with the smallest and largest of the five as its spread.
    std::printf("batch / decode-only time ratio, median of 5 pairs: %.2f (%.2f to %.2f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::filesystem::remove_all(folder);
}
