#pragma once
// Small geometries and table helpers shared by the 2-D and supersampling tests.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "geometry.h"
#include "radial_unit.h"
#include "integration/cache.h"

namespace kestoral::testing {

// A detector with its radial and azimuth maps, as the table builders take them.
struct Detector {
    DetectorGeometry geometry;
    std::vector<double> radial;
    std::vector<double> chi;
    RadialUnit unit;
};

inline Detector detector(PoniGeometry poni, std::uint64_t n1, std::uint64_t n2, RadialUnit unit = RadialUnit::TwoThetaRad) {
    Detector d{DetectorGeometry{poni, n1, n2}, {}, {}, unit};
    d.radial = two_theta_to_unit(two_theta_array(d.geometry), unit, poni.wavelength);
    d.chi = chi_array(d.geometry);
    return d;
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

template <class F>
auto with_threads(int threads, F&& f) {
    tbb::task_arena arena(threads);
    return arena.execute(std::forward<F>(f));
}

inline std::vector<std::uint64_t> indices_of(const CsrLut& lut) {
    std::vector<std::uint64_t> out(lut.n_entries());
    for (std::uint64_t k = 0; k < out.size(); ++k) out[k] = lut.index(k);
    return out;
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

inline void expect_identical(const CsrLut& a, const CsrLut& b) {
    EXPECT_EQ(a.indptr, b.indptr);
    EXPECT_EQ(indices_of(a), indices_of(b));
    EXPECT_EQ(a.has_data, b.has_data);
    EXPECT_TRUE(same_bits(a.data, b.data));
    EXPECT_TRUE(same_bits(a.merge_scale, b.merge_scale));
    EXPECT_EQ(a.n_pixels, b.n_pixels);
    EXPECT_EQ(a.n_radial, b.n_radial);
    EXPECT_EQ(a.n_azimuthal, b.n_azimuthal);
    EXPECT_EQ(std::memcmp(&a.origin, &b.origin, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.bin_width, &b.bin_width, sizeof(double)), 0);
}

// Row starts well formed, every index a pixel of the image.
inline void expect_well_formed(const CsrLut& lut, std::uint64_t rows) {
    ASSERT_EQ(lut.indptr.size(), rows + 1);
    EXPECT_EQ(lut.indptr.front(), 0u);
    EXPECT_TRUE(std::is_sorted(lut.indptr.begin(), lut.indptr.end()));
    EXPECT_EQ(lut.indptr.back(), lut.n_entries());
    if (lut.has_data) {
        EXPECT_EQ(lut.data.size(), lut.n_entries());
    }
    for (std::uint64_t k = 0; k < lut.n_entries(); ++k) ASSERT_LT(lut.index(k), lut.n_pixels);
}

template <class E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace kestoral::testing
