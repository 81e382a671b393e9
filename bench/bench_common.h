#pragma once
// The reference workload's geometry and the timing helpers both benchmarks share.
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "integration/integrator_state.h"

namespace kestoral::bench {

using Clock = std::chrono::steady_clock;

// An off-centre PONI with small rotations, 75 µm pixels.
inline PoniGeometry reference_poni() {
    PoniGeometry g;
    g.pixel1 = 75e-6;
    g.pixel2 = 75e-6;
    g.distance = 0.12;
    g.poni1 = 0.061;
    g.poni2 = 0.094;
    g.rot1 = 0.021;
    g.rot2 = -0.013;
    g.rot3 = 0.007;
    g.wavelength = 1.0e-10;
    return g;
}

inline std::shared_ptr<IntegratorState> make_state(IntegrationMethod method) {
    return build_integrator_state(reference_poni(), method, RadialUnit::TwoThetaDeg, std::nullopt, std::nullopt);
}

// Uniform noise in [0, 1000), the same image on every run.
inline std::vector<double> noise_image(std::uint64_t pixels, std::uint64_t seed = 7) {
    std::vector<double> image(pixels);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> noise(0.0, 1000.0);
    for (double& v : image) v = noise(rng);
    return image;
}

// Advises huge pages for the whole pages of [p, p + bytes), as NumPy does for
// every large array it allocates.
inline void advise_huge_pages_within(void* p, std::size_t bytes) {
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + 4095) & ~std::uintptr_t{4095};
    const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// `count` distinct images of the same noise (each offset by its number), so that a
// run of calls meets each frame fresh from memory, as a real acquisition does.
// Like NumPy's, their pages are advised huge before the first write.
inline std::vector<std::vector<double>> fresh_frames(std::uint64_t pixels, int count = 8) {
    const std::vector<double> base = noise_image(pixels);
    std::vector<std::vector<double>> frames(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        frames[k].reserve(pixels);
        advise_huge_pages_within(frames[k].data(), pixels * sizeof(double));
        frames[k].resize(pixels);
        for (std::uint64_t i = 0; i < pixels; ++i) frames[k][i] = base[i] + k;
    }
    return frames;
}

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best time of `repeats` rounds of `calls` calls, per call.
inline double time_per_call(const std::function<void()>& call, int calls, int repeats) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        for (int c = 0; c < calls; ++c) call();
        best = std::min(best, seconds_since(t0) / calls);
    }
    return best;
}

// Best time of `repeats` rounds of one call per frame, per call.
template <class Call>
double time_per_frame(const std::vector<std::vector<double>>& frames, Call&& call, int repeats) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        for (const std::vector<double>& f : frames) call(f);
        best = std::min(best, seconds_since(t0) / static_cast<double>(frames.size()));
    }
    return best;
}

// Time to stream `bytes` bytes from memory once, on the current arena.
inline double read_bound(std::uint64_t bytes) {
    std::vector<std::uint64_t> buffer(bytes / sizeof(std::uint64_t) + 1);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = i * 0x9E3779B97F4A7C15ull;
    volatile std::uint64_t sink = 0;
    const double t = time_per_call(
        [&] {
            sink = tbb::parallel_reduce(
                tbb::blocked_range<std::size_t>(0, buffer.size(), 1 << 16), std::uint64_t{0},
                [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
                    for (std::size_t i = r.begin(); i != r.end(); ++i) acc ^= buffer[i];
                    return acc;
                },
                [](std::uint64_t a, std::uint64_t b) { return a ^ b; });
        },
        5, 5);
    (void)sink;
    return t;
}

// One line per case: time per call, images per second and, with a bound, the ratio to it.
inline void line(const char* name, double per_call, double bound) {
    if (bound > 0)
        std::printf("%-48s %10.3f ms/call %9.1f images/s   read bound %8.3f ms   ratio %5.2f\n", name, per_call * 1e3,
                    1.0 / per_call, bound * 1e3, per_call / bound);
    else
        std::printf("%-48s %10.3f ms/call %9.1f images/s\n", name, per_call * 1e3, 1.0 / per_call);
    std::fflush(stdout);
}

}  // namespace kestoral::bench
