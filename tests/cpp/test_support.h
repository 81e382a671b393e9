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

// A geometry from its values in the PONI order: pixel sizes, distance, PONI,
// rotations, wavelength (metres and radians).
inline PoniGeometry poni_geometry(double pixel1, double pixel2, double distance, double poni1, double poni2,
                                  double rot1 = 0.0, double rot2 = 0.0, double rot3 = 0.0, double wavelength = 1e-10) {
    PoniGeometry p;
    p.pixel1 = pixel1;
    p.pixel2 = pixel2;
    p.distance = distance;
    p.poni1 = poni1;
    p.poni2 = poni2;
    p.rot1 = rot1;
    p.rot2 = rot2;
    p.rot3 = rot3;
    p.wavelength = wavelength;
    return p;
}

// PONI inside the detector: χ covers the whole circle and crosses the ±π seam.
inline PoniGeometry centred_poni() { return poni_geometry(1e-4, 1.2e-4, 0.05, 1.53e-3, 2.07e-3, 0.02, -0.01, 0.1); }

// PONI well off the detector, to the -d2 side: χ stays near 0, far from the seam.
inline PoniGeometry offset_poni() {
    PoniGeometry p = centred_poni();
    p.poni1 = 1.2e-3;
    p.poni2 = -6e-3;
    p.rot3 = 0.0;
    return p;
}

}  // namespace kestoral::testing
