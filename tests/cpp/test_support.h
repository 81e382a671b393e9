#pragma once
// What many C++ tests share: bit-for-bit comparison, running under a chosen
// number of threads, and small detector geometries.
#include <tbb/task_arena.h>

#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "poni.h"

namespace kestoral::testing {

// Same length and the same bits in every element (NaN payloads and zero signs included).
inline bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return same_bits(std::span<const double>(a), std::span<const double>(b));
}

// f() run in an arena of `threads` threads.
template <class F>
auto with_threads(int threads, F&& f) {
    tbb::task_arena arena(threads);
    return arena.execute(std::forward<F>(f));
}

// PONI inside the detector: χ covers the whole circle and crosses the ±π seam.
inline PoniGeometry centred_poni() {
    PoniGeometry p;
    p.pixel1 = 1e-4;
    p.pixel2 = 1.2e-4;
    p.distance = 0.05;
    p.poni1 = 1.53e-3;
    p.poni2 = 2.07e-3;
    p.rot1 = 0.02;
    p.rot2 = -0.01;
    p.rot3 = 0.1;
    p.wavelength = 1e-10;
    return p;
}

// PONI well off the detector, to the -d2 side: χ stays near 0, far from the seam.
inline PoniGeometry offset_poni() {
    PoniGeometry p = centred_poni();
    p.poni1 = 1.2e-3;
    p.poni2 = -6e-3;
    p.rot3 = 0.0;
    return p;
}

}  // namespace kestoral::testing
