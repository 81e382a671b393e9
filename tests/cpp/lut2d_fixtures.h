/*
 * Helpers shared by the table tests. Detector bundles a geometry with its radial map in the chosen
 * unit and its χ map, the form in which table builders take them. expect_identical compares two
 * CsrLut tables field by field, exactly. expect_well_formed checks a table's row pointers and
 * pixel indices. message_of runs a callable and returns the text of the expected exception type,
 * so tests can assert exact messages.
 */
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
#include "test_support.h"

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
    TthChi maps = tth_chi_array(d.geometry);
    // 2θ is converted to the chosen unit using the PONI's wavelength; χ is moved across unchanged.
    d.radial = two_theta_to_unit(maps.tth, unit, poni.wavelength);
    d.chi = std::move(maps.chi);
    return d;
}


inline std::vector<std::uint64_t> indices_of(const CsrLut& lut) {
    std::vector<std::uint64_t> out(lut.n_entries());
    for (std::uint64_t k = 0; k < out.size(); ++k) out[k] = lut.index(k);
    return out;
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
    // memcmp compares the bit patterns, so NaN matches NaN and −0.0 differs from 0.0, which ==
    // would not give.
    EXPECT_EQ(std::memcmp(&a.origin, &b.origin, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.bin_width, &b.bin_width, sizeof(double)), 0);
}

// Row starts well formed, every index a pixel of the image.
inline void expect_well_formed(const CsrLut& lut, std::uint64_t rows) {
    ASSERT_EQ(lut.indptr.size(), rows + 1);
    EXPECT_EQ(lut.indptr.front(), 0u);
    EXPECT_TRUE(std::is_sorted(lut.indptr.begin(), lut.indptr.end()));
    // The last row pointer must equal the entry count, so no entries lie outside the rows.
    EXPECT_EQ(lut.indptr.back(), lut.n_entries());
    if (lut.has_data) {
        EXPECT_EQ(lut.data.size(), lut.n_entries());
    }
    // ASSERT stops at the first index outside the image rather than reporting every one.
    for (std::uint64_t k = 0; k < lut.n_entries(); ++k) ASSERT_LT(lut.index(k), lut.n_pixels);
}

template <class E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // If nothing is thrown, the result is a marker string. An exception of any other type is not
    // caught and leaves the call.
    return "<nothing thrown>";
}

}  // namespace kestoral::testing
