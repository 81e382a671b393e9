#pragma once
// Pixel-splitting tables: every pixel's footprint in the (radial, χ) plane is cut
// by the bin grid and each piece goes to its bin with its area. The polygon
// helpers here are shared by the 1-D and 2-D tables.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "frame.h"
#include "geometry.h"
#include "lut/csr_lut.h"
#include "radial_unit.h"

namespace kestoral {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// A corner χ moved next to the pixel-centre χ m (once, not repeatedly).
inline double unwrap_chi(double c, double m) {
    const double d = c - m;
    if (d > kPi) return c + -kTwoPi;
    if (d < -kPi) return c + kTwoPi;
    return c;
}

struct Vertex {
    double x;
    double y;
};

// Sutherland-Hodgman output can double per pass for a self-intersecting
// quadrilateral: 4 -> 8 -> 16 -> 32 -> 64 vertices at most.
struct VertexBuffer {
    std::array<Vertex, 64> v;
    std::size_t n = 0;
    std::span<const Vertex> view() const { return {v.data(), n}; }
};

// Signed shoelace area of at least 3 vertices, summed in vertex order.
double polygon_area(std::span<const Vertex> vertices);

// The part of a 4-vertex polygon inside the closed rectangle [x0, x1] x [y0, y1];
// the result lives in `b` and may be empty.
std::span<const Vertex> clip_polygon_to_rect(const std::array<Vertex, 4>& polygon, double x0, double x1, double y0,
                                             double y1, VertexBuffer& a, VertexBuffer& b);

// Divides every coefficient of each bin by the bin's sum (added in entry order)
// when that sum is > 0. Bins are independent, so they run in parallel.
void normalize_bins(std::span<const std::uint64_t> indptr, std::span<double> coefficients);

// Radial value and χ of every pixel corner, row-major over (n1 + 1) x (n2 + 1).
struct CornerMaps {
    FrameBuffer radial;
    FrameBuffer chi;
};
CornerMaps corner_maps(const DetectorGeometry& geometry, RadialUnit unit);

// The 1-D pixel-splitting table. `radial` and `chi` are the pixel-centre maps of
// geometry's shape. Entries of each bin come in increasing pixel order, so the
// table is the same whatever the number of threads.
CsrLut build_pixel_split_lut1d(const DetectorGeometry& geometry, std::span<const double> radial,
                               std::span<const double> chi, std::optional<std::pair<double, double>> radial_range,
                               std::uint64_t n_bins, RadialUnit unit);

}  // namespace kestoral
