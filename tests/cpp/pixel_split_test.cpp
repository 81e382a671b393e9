/*
 * Tests the pieces of 1-D pixel splitting: chi unwrapping, signed polygon area, clipping a
 * quadrilateral footprint to a bin rectangle, and per-bin normalisation. It also tests whole
 * tables from build_pixel_split_lut1d, built on maps from tth_chi_array and two_theta_to_unit. The
 * table checks cover independence from the thread count, increasing pixel order within each bin,
 * coefficient sums of 1, and merge_scale weights that add up to one pixel per pixel. They also
 * cover seam pixels, the radial range cut-off, zero-area pixels and refused requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "error.h"
#include "geometry.h"
#include "lut/pixel_split.h"
#include "test_support.h"

using namespace kestoral;

namespace {

// The vertices go (x0, y0), (x1, y0), (x1, y1), (x0, y1), an order that gives polygon_area a
// positive sign.
std::array<Vertex, 4> rect(double x0, double x1, double y0, double y1) {
    return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

// Beam centre inside a 24 x 16 image.
PoniGeometry poni_on_detector() {
    return kestoral::testing::poni_geometry(1e-4, 1.5e-4, 0.05, 1.2e-3, 1.1e-3, 0.01, -0.02, 0.03);
}

struct Maps {
    DetectorGeometry geometry;
    std::vector<double> radial;
    std::vector<double> chi;
};

// Two-theta is converted into the requested unit for radial, while chi is kept in the form
// tth_chi_array returns it.
Maps maps_of(const PoniGeometry& poni, std::uint64_t n1, std::uint64_t n2, RadialUnit unit) {
    Maps m{DetectorGeometry{poni, n1, n2}, {}, {}};
    const TthChi tc = tth_chi_array(m.geometry);
    m.radial = two_theta_to_unit(tc.tth, unit, poni.wavelength);
    m.chi = tc.chi;
    return m;
}

}  // namespace

TEST(PixelSplit, UnwrapChiAndArea) {
    // A value more than the seam away from the reference is moved by a full turn toward it. Values
    // on the same side, and a NaN reference, leave it unchanged.
    EXPECT_EQ(unwrap_chi(3.0, -3.0), 3.0 + -kTwoPi);
    EXPECT_EQ(unwrap_chi(-3.0, 3.0), -3.0 + kTwoPi);
    EXPECT_EQ(unwrap_chi(1.0, -1.0), 1.0);
    EXPECT_EQ(unwrap_chi(1.0, NAN), 1.0);
    const auto r = rect(0, 2, 0, 3);
    // The area is signed: the same rectangle with its vertices reversed gives -6.
    EXPECT_EQ(polygon_area(r), 6.0);
    const std::array<Vertex, 4> cw{{r[3], r[2], r[1], r[0]}};
    EXPECT_EQ(polygon_area(cw), -6.0);
}

TEST(PixelSplit, ClipCases) {
    struct Case {
        const char* name;
        std::array<Vertex, 4> polygon;
        double x0, x1, y0, y1;
        std::size_t vertices;
        double area;
    };
    // The "touching edge" case keeps all four vertices but has zero area. The "diamond" case cut
    // at x = 1 comes back with five vertices and area 1.
    const std::vector<Case> cases = {
        {"inside", rect(1, 2, 1, 2), 0, 3, 0, 3, 4, 1.0},
        {"outside", rect(5, 6, 5, 6), 0, 3, 0, 3, 0, 0.0},
        {"half", rect(0, 2, 0, 1), 1, 3, 0, 1, 4, 1.0},
        {"corner", rect(0, 2, 0, 2), 1, 3, 1, 3, 4, 1.0},
        {"touching edge", rect(3, 4, 0, 1), 0, 3, 0, 1, 4, 0.0},
        {"diamond", {{{1, 0}, {2, 1}, {1, 2}, {0, 1}}}, 0, 1, 0, 2, 5, 1.0},
    };
    // The same two scratch buffers serve every clip, so no result may depend on what an earlier
    // call left in them.
    VertexBuffer a, b;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto piece = clip_polygon_to_rect(c.polygon, c.x0, c.x1, c.y0, c.y1, a, b);
        EXPECT_EQ(piece.size(), c.vertices);
        // Pieces with fewer than three vertices enclose no area and are skipped.
        if (piece.size() >= 3) EXPECT_DOUBLE_EQ(std::fabs(polygon_area(piece)), c.area);
    }
    // A vertex exactly on the rectangle's edge stays.
    const auto on_edge = clip_polygon_to_rect(rect(1, 2, 1, 2), 1, 2, 1, 2, a, b);
    ASSERT_EQ(on_edge.size(), 4u);
    EXPECT_EQ(on_edge[0].x, 1.0);
    // An edge with |dx| below 2^-52 crossing x = x0 meets it at its first vertex's height.
    const std::array<Vertex, 4> sliver{{{-1e-17, 0.0}, {1e-17, 5.0}, {3.0, 5.0}, {3.0, 0.0}}};
    const auto cut = clip_polygon_to_rect(sliver, 0.0, 4.0, -1.0, 6.0, a, b);
    int at_origin = 0;
    for (const Vertex& v : cut) {
        EXPECT_NE(v.y, 2.5);
        at_origin += v.x == 0.0 && v.y == 0.0;
    }
    EXPECT_EQ(at_origin, 2);
}

TEST(PixelSplit, ClippedAreasAddUpToThePolygon) {
    const std::array<Vertex, 4> quad{{{0.3, -0.2}, {2.9, 0.1}, {3.4, 1.7}, {0.1, 1.2}}};
    const double whole = std::fabs(polygon_area(quad));
    VertexBuffer a, b;
    for (int bins : {1, 3, 7, 40}) {
        double sum = 0.0;
        // The strips of width 4 / bins span x from 0 to 4, which covers the quad's x from 0.1 to
        // 3.4. The y band from -0.2 to 1.7 covers it fully, so the pieces must add up to the whole
        // area.
        const double width = 4.0 / bins;
        for (int k = 0; k < bins; ++k) {
            const double left = k * width;
            const auto piece = clip_polygon_to_rect(quad, left, left + width, -0.2, 1.7, a, b);
            if (piece.size() >= 3) sum += std::fabs(polygon_area(piece));
        }
        EXPECT_NEAR(sum, whole, 1e-12 * whole) << bins << " bins";
    }
}

TEST(PixelSplit, NormalizeBins) {
    // Bin 0 holds 1 and 3 (sum 4), which become 0.25 and 0.75. Bin 1 is empty. Bin 2 sums to 0 and
    // bin 3 sums to NaN, and both are left as they were.
    const std::vector<std::uint64_t> indptr = {0, 2, 2, 4, 6};
    std::vector<double> c = {1.0, 3.0, -1.0, 1.0, NAN, 2.0};
    normalize_bins(indptr, c);
    EXPECT_EQ(c[0], 0.25);
    EXPECT_EQ(c[1], 0.75);
    EXPECT_EQ(c[2], -1.0);  // zero sum: unchanged
    EXPECT_EQ(c[3], 1.0);
    EXPECT_TRUE(std::isnan(c[4]));  // NaN sum: unchanged
    EXPECT_EQ(c[5], 2.0);
}

TEST(PixelSplit, TableIsTheSameWithAnyThreadCount) {
    struct Case {
        std::uint64_t n1, n2, n_bins;
    };
    // 2000 bins: many bins a pixel, more pieces than the builder reserves. Rows of
    // 70000 pixels: on one thread the second row's pieces run over a block's end.
    for (const Case c : {Case{24, 16, 37}, Case{24, 16, 2000}, Case{2, 70000, 300}}) {
        SCOPED_TRACE(::testing::Message() << c.n1 << " x " << c.n2 << ", " << c.n_bins << " bins");
        const Maps m = maps_of(poni_on_detector(), c.n1, c.n2, RadialUnit::TwoThetaDeg);
        const std::uint64_t n_pixels = c.n1 * c.n2;
        std::vector<CsrLut> tables;
        for (int threads : {1, 3, 8}) {
            kestoral::testing::with_threads(threads, [&] {
                tables.push_back(build_pixel_split_lut1d(m.geometry, m.radial, m.chi, std::nullopt, c.n_bins,
                                                         RadialUnit::TwoThetaDeg));
            });
        }
        for (const CsrLut& t : tables) {
            EXPECT_EQ(t.indptr, tables[0].indptr);
            // The comparison goes field by field, including indices32, so the tables must be
            // bit-identical and not merely equivalent.
            EXPECT_EQ(t.indices32, tables[0].indices32);
            EXPECT_EQ(t.data, tables[0].data);
            EXPECT_EQ(t.merge_scale, tables[0].merge_scale);
        }
        const CsrLut& t = tables[0];
        EXPECT_EQ(t.n_pixels, n_pixels);
        // narrow() must hold for these small images, which is why indices32 is the field compared
        // above.
        EXPECT_TRUE(t.narrow());
        for (std::uint64_t b = 0; b < t.n_rows(); ++b) {
            double sum = 0.0;
            for (std::uint64_t e = t.indptr[b]; e < t.indptr[b + 1]; ++e) {
                sum += t.data[e];
                // Within a bin the pixel indices must strictly increase, which also rules out a
                // pixel appearing twice in one bin.
                if (e > t.indptr[b]) EXPECT_LT(t.index(e - 1), t.index(e));  // increasing pixel order
            }
            if (t.indptr[b] < t.indptr[b + 1]) EXPECT_NEAR(sum, 1.0, 1e-12);
        }
        // Without a range every pixel lies inside the axis: each pixel appears, and
        // its pieces are worth one pixel in all, whatever the bins weigh.
        std::vector<int> seen(n_pixels, 0);
        for (std::uint64_t e = 0; e < t.n_entries(); ++e) seen[t.index(e)] = 1;
        EXPECT_EQ(static_cast<std::uint64_t>(std::count(seen.begin(), seen.end(), 1)), n_pixels);
        ASSERT_EQ(t.merge_scale.size(), t.n_rows());
        double pixels_worth = 0.0;
        for (std::uint64_t b = 0; b < t.n_rows(); ++b) {
            double coefficients = 0.0;
            for (std::uint64_t e = t.indptr[b]; e < t.indptr[b + 1]; ++e) coefficients += t.data[e];
            // A row's coefficients, scaled by its merge_scale, give that row's worth in pixels.
            // Over all rows the total must be n_pixels, within a relative 1e-9.
            pixels_worth += t.merge_scale[b] * coefficients;
            // An empty bin must carry a merge_scale of exactly 0.
            if (t.indptr[b] == t.indptr[b + 1]) EXPECT_EQ(t.merge_scale[b], 0.0);
        }
        EXPECT_NEAR(pixels_worth, static_cast<double>(n_pixels), 1e-9 * static_cast<double>(n_pixels));
    }
}

TEST(PixelSplit, SeamPixelsKeepACompactFootprint) {
    // The PONI lies beyond the right edge, level with row 10, so chi = +-pi runs
    // through the centres of row 10. With one bin each coefficient is the pixel's
    // share of the footprint area; a seam pixel must not span the whole circle.
    const PoniGeometry g = kestoral::testing::poni_geometry(1e-4, 1e-4, 0.05, 1.05e-3, 3e-3);
    const Maps m = maps_of(g, 20, 20, RadialUnit::TwoThetaRad);
    const CsrLut t = build_pixel_split_lut1d(m.geometry, m.radial, m.chi, std::nullopt, 1, RadialUnit::TwoThetaRad);
    // 20 * 20 pixels with one bin means one entry per pixel.
    ASSERT_EQ(t.n_entries(), 400u);
    const auto [lo, hi] = std::minmax_element(t.data.begin(), t.data.end());
    // A seam pixel whose footprint wrapped across the whole circle would have a far larger area
    // share. So the largest coefficient must stay below 10 times the smallest.
    EXPECT_LT(*hi, 10.0 * *lo);
}

TEST(PixelSplit, RangeDropsPixelsOutsideIt) {
    const Maps m = maps_of(poni_on_detector(), 24, 16, RadialUnit::TwoThetaDeg);
    const auto [lo, hi] = std::minmax_element(m.radial.begin(), m.radial.end());
    const double mid = (*lo + *hi) / 2;
    const CsrLut t = build_pixel_split_lut1d(m.geometry, m.radial, m.chi, std::pair{mid, *hi + 10.0}, 10,
                                             RadialUnit::TwoThetaDeg);
    // The table's origin must equal the lower end of the requested range.
    EXPECT_EQ(t.origin, mid);
    // The 0.25 margin lets pixels whose footprints straddle the lower bound keep their in-range
    // pieces.
    for (std::uint64_t e = 0; e < t.n_entries(); ++e) EXPECT_GT(m.radial[t.index(e)], mid - 0.25);
    // Pixels well below the range have no entry at all.
    std::size_t below = 0;
    for (std::uint64_t p = 0; p < m.radial.size(); ++p) {
        if (m.radial[p] > mid - 0.25) continue;
        ++below;
        for (std::uint64_t e = 0; e < t.n_entries(); ++e) ASSERT_NE(t.index(e), p);
    }
    // Requiring more than ten pixels below the margin keeps the no-entry check from passing
    // vacuously.
    EXPECT_GT(below, 10u);
}

TEST(PixelSplit, ZeroAreaPixelsGoWholeIntoTheirCentreBin) {
    // Zero pixel height: every footprint is degenerate.
    PoniGeometry g = poni_on_detector();
    g.pixel1 = 0.0;
    const Maps m = maps_of(g, 4, 20, RadialUnit::TwoThetaDeg);
    const auto [lo, hi] = std::minmax_element(m.radial.begin(), m.radial.end());
    const double lo_range = *lo + (*hi - *lo) / 4;
    const CsrLut t = build_pixel_split_lut1d(m.geometry, m.radial, m.chi, std::pair{lo_range, *hi}, 5,
                                             RadialUnit::TwoThetaDeg);
    std::vector<std::uint64_t> count(5, 0);
    std::vector<std::vector<std::uint64_t>> expect(5);
    for (std::uint64_t p = 0; p < m.radial.size(); ++p) {
        // The expected bin is floor((radial - origin) / bin_width). Pixels below the origin, or
        // past bin 4, get no entry.
        const double q = (m.radial[p] - t.origin) / t.bin_width;
        if (q < 0) continue;
        const auto b = static_cast<std::uint64_t>(std::floor(q));
        if (b < 5) expect[b].push_back(p);
    }
    for (std::uint64_t b = 0; b < 5; ++b) {
        std::vector<std::uint64_t> got;
        for (std::uint64_t e = t.indptr[b]; e < t.indptr[b + 1]; ++e) {
            got.push_back(t.index(e));
            // Each of the pixels centred in a bin must get an equal share, 1 / count. They must
            // also appear in increasing pixel order, which matches the order expect is filled in.
            EXPECT_EQ(t.data[e], 1.0 / static_cast<double>(expect[b].size()));
        }
        EXPECT_EQ(got, expect[b]);
    }
}

TEST(PixelSplit, RefusesDegenerateRequests) {
    // Zero bins is a ValueError. A radial map of 15 values for 16 pixels is an InternalFault.
    const Maps m = maps_of(poni_on_detector(), 4, 4, RadialUnit::TwoThetaDeg);
    EXPECT_THROW(build_pixel_split_lut1d(m.geometry, m.radial, m.chi, std::nullopt, 0, RadialUnit::TwoThetaDeg),
                 ValueError);
    const std::vector<double> short_radial(15, 0.0);
    EXPECT_THROW(build_pixel_split_lut1d(m.geometry, short_radial, m.chi, std::nullopt, 3, RadialUnit::TwoThetaDeg),
                 InternalFault);
    PoniGeometry g = poni_on_detector();
    g.wavelength = 0.0;
    // The maps are computed in TwoThetaRad, which needs no wavelength. Only the request for a q
    // unit at build time must fail with the wavelength message.
    const Maps q = maps_of(g, 4, 4, RadialUnit::TwoThetaRad);
    try {
        build_pixel_split_lut1d(q.geometry, q.radial, q.chi, std::nullopt, 3, RadialUnit::QInvAngstrom);
        ADD_FAILURE() << "q table without a wavelength";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Wavelength must be positive for q conversion");
    }
}
