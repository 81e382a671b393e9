/*
 * Computes per-pixel scattering angles and correction arrays in parallel on the current TBB arena.
 * Per-point helpers are applied either to caller-given coordinate spans or to the centre of every
 * pixel of an n1 × n2 grid. Grid results are row-major, with row i starting at offset i·n2. Grid
 * sizes pass through pixel_count first, which throws InternalFault on overflow.
 */
#include "geometry.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "error.h"
#include "pool.h"

namespace kestoral {
namespace {

// Elements of an array of doubles that can still be addressed as bytes.
constexpr std::uint64_t kMaxElements = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) /
                                       sizeof(double);

// Rejects products that overflow 64 bits or exceed the doubles addressable with a ptrdiff_t, so
// every later i * n2 + j offset stays in range.
std::uint64_t checked_elements(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n;
    if (__builtin_mul_overflow(a, b, &n) || n > kMaxElements)
        throw InternalFault("array size overflow: " + std::to_string(a) + " x " + std::to_string(b));
    return n;
}

// Runs body(begin, end) over [0, n) on the current arena.
template <class Body>
void parallel_ranges(std::size_t n, const Body& body) {
    // An empty range starts no tasks.
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Runs body(i) for every row i of an n1 × n2 image.
template <class Body>
void parallel_rows(std::uint64_t n1, std::uint64_t n2, const Body& body) {
    if (n1 == 0 || n2 == 0) return;
    // About 4096 pixels per task. For example, n2 = 1000 gives 4 rows, and any n2 above 4096 gives
    // 1 row.
    const std::size_t grain = std::max<std::uint64_t>(1, 4096 / n2);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n1, grain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}

// Pixel index i has its centre at i + 0.5. For example, pixel 0 spans [0, 1) and its centre is
// 0.5.
inline double centre(std::uint64_t index) noexcept { return static_cast<double>(index) + 0.5; }

void require_equal_lengths(std::size_t a, std::size_t b) {
    if (a != b) throw InternalFault("assertion failed: d1.len() == d2.len()");
}

}  // namespace

std::uint64_t pixel_count(std::uint64_t n1, std::uint64_t n2) { return checked_elements(n1, n2); }

// The rotation is built once and shared read-only by all tasks. Each index k is written by exactly
// one task.
TthChi tth_chi_at(const DetectorGeometry& g, std::span<const double> x1, std::span<const double> x2) {
    require_equal_lengths(x1.size(), x2.size());
    const std::size_t n = x1.size();
    const Rotation r = Rotation::of(g.poni);
    TthChi out{std::vector<double>(n), std::vector<double>(n)};
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
            const PointAngles a = point_angles(g.poni, r, x1[k], x2[k]);
            out.tth[k] = a.tth;
            out.chi[k] = a.chi;
        }
    });
    return out;
}

// Same as tth_chi_at but computes two theta alone, through point_two_theta.
std::vector<double> tth_at(const DetectorGeometry& g, std::span<const double> x1, std::span<const double> x2) {
    require_equal_lengths(x1.size(), x2.size());
    const std::size_t n = x1.size();
    const Rotation r = Rotation::of(g.poni);
    std::vector<double> out(n);
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = point_two_theta(g.poni, r, x1[k], x2[k]);
    });
    return out;
}

TthChi tth_chi_array(const DetectorGeometry& g) {
    const std::uint64_t n = pixel_count(g.n1, g.n2);
    const PoniGeometry& p = g.poni;
    const Rotation r = Rotation::of(p);
    TthChi out;
    // Each array is faulted in and zeroed by the thread that sizes it.
    invoke_in_parallel([&] { out.tth.resize(n); }, [&] { out.chi.resize(n); });
    // Rows are independent, so each task writes only its own row slices of both arrays.
    parallel_rows(g.n1, g.n2, [&](std::uint64_t i) {
        const double x1 = centre(i);
        double* tth = out.tth.data() + i * g.n2;
        double* chi = out.chi.data() + i * g.n2;
        for (std::uint64_t j = 0; j < g.n2; ++j) {
            const PointAngles a = point_angles(p, r, x1, centre(j));
            tth[j] = a.tth;
            chi[j] = a.chi;
        }
    });
    return out;
}

std::vector<double> solid_angle_array(const DetectorGeometry& g) {
    const std::uint64_t n = pixel_count(g.n1, g.n2);
    const PoniGeometry& p = g.poni;
    std::vector<double> out(n);
    parallel_rows(g.n1, g.n2, [&](std::uint64_t i) {
        // The offset along the first axis depends only on the row, so it is computed once per row.
        const double d1 = plane_offset(centre(i), p.pixel1, p.poni1);
        double* row = out.data() + i * g.n2;
        for (std::uint64_t j = 0; j < g.n2; ++j)
            row[j] = solid_angle_of(p.distance, d1, plane_offset(centre(j), p.pixel2, p.poni2));
    });
    return out;
}

std::vector<double> polarization_array(double factor, std::span<const double> tth, std::span<const double> chi) {
    // Uses the shorter of the two spans, so unequal lengths give a shorter result instead of an
    // error.
    const std::size_t n = std::min(tth.size(), chi.size());
    std::vector<double> out(n);
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = polarization_of(cos_squared(tth[k]), chi[k], factor);
    });
    return out;
}

}  // namespace kestoral
