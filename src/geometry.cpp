#include "geometry.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "error.h"

namespace kestoral {
namespace {

// Elements of an array of doubles that can still be addressed as bytes.
constexpr std::uint64_t kMaxElements = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) /
                                       sizeof(double);

std::uint64_t checked_elements(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n;
    if (__builtin_mul_overflow(a, b, &n) || n > kMaxElements)
        throw InternalFault("array size overflow: " + std::to_string(a) + " x " + std::to_string(b));
    return n;
}

// Runs body(begin, end) over [0, n) on the current arena.
template <class Body>
void parallel_ranges(std::size_t n, const Body& body) {
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Runs body(i) for every row i of an n1 × n2 image.
template <class Body>
void parallel_rows(std::uint64_t n1, std::uint64_t n2, const Body& body) {
    if (n1 == 0 || n2 == 0) return;
    const std::size_t grain = std::max<std::uint64_t>(1, 4096 / n2);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n1, grain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}

inline double centre(std::uint64_t index) noexcept { return static_cast<double>(index) + 0.5; }

void require_equal_lengths(std::size_t a, std::size_t b) {
    if (a != b) throw InternalFault("assertion failed: d1.len() == d2.len()");
}

}  // namespace

std::uint64_t pixel_count(std::uint64_t n1, std::uint64_t n2) { return checked_elements(n1, n2); }

PlanePoints pixel_center_offsets(const DetectorGeometry& g) {
    const std::uint64_t n = pixel_count(g.n1, g.n2);
    PlanePoints out{std::vector<double>(n), std::vector<double>(n)};
    const PoniGeometry& p = g.poni;
    parallel_rows(g.n1, g.n2, [&](std::uint64_t i) {
        const double d1 = plane_offset(centre(i), p.pixel1, p.poni1);
        double* o1 = out.d1.data() + i * g.n2;
        double* o2 = out.d2.data() + i * g.n2;
        for (std::uint64_t j = 0; j < g.n2; ++j) {
            o1[j] = d1;
            o2[j] = plane_offset(centre(j), p.pixel2, p.poni2);
        }
    });
    return out;
}

LabPositions rotate_offsets(const DetectorGeometry& g, std::span<const double> d1, std::span<const double> d2) {
    const std::size_t n = std::min(d1.size(), d2.size());
    const Rotation r = Rotation::of(g.poni);
    LabPositions out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
            out.t1[k] = r.t1(d1[k], d2[k]);
            out.t2[k] = r.t2(d1[k], d2[k]);
            out.t3[k] = r.t3(d1[k], d2[k]);
        }
    });
    return out;
}

LabPositions pixel_positions(const DetectorGeometry& g) {
    const PlanePoints offsets = pixel_center_offsets(g);
    return rotate_offsets(g, offsets.d1, offsets.d2);
}

PlanePoints scale_by_pixel_size(double pixel1, double pixel2, std::span<const double> x1,
                                std::span<const double> x2) {
    require_equal_lengths(x1.size(), x2.size());
    PlanePoints out{std::vector<double>(x1.size()), std::vector<double>(x2.size())};
    for (std::size_t k = 0; k < x1.size(); ++k) {
        out.d1[k] = x1[k] * pixel1;
        out.d2[k] = x2[k] * pixel2;
    }
    return out;
}

PlanePoints subtract_poni(double poni1, double poni2, std::span<const double> d1, std::span<const double> d2) {
    require_equal_lengths(d1.size(), d2.size());
    PlanePoints out{std::vector<double>(d1.size()), std::vector<double>(d2.size())};
    for (std::size_t k = 0; k < d1.size(); ++k) {
        out.d1[k] = d1[k] - poni1;
        out.d2[k] = d2[k] - poni2;
    }
    return out;
}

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

PlanePoints corner_grid(std::uint64_t n1, std::uint64_t n2) {
    if (n1 == std::numeric_limits<std::uint64_t>::max() || n2 == std::numeric_limits<std::uint64_t>::max())
        throw InternalFault("array size overflow: corner grid");
    const std::uint64_t rows = n1 + 1;
    const std::uint64_t cols = n2 + 1;
    const std::uint64_t n = checked_elements(rows, cols);
    PlanePoints out{std::vector<double>(n), std::vector<double>(n)};
    parallel_rows(rows, cols, [&](std::uint64_t d) {
        double* o1 = out.d1.data() + d * cols;
        double* o2 = out.d2.data() + d * cols;
        for (std::uint64_t j = 0; j < cols; ++j) {
            o1[j] = static_cast<double>(d);
            o2[j] = static_cast<double>(j);
        }
    });
    return out;
}

TthChi tth_chi_array(const DetectorGeometry& g) {
    const std::uint64_t n = pixel_count(g.n1, g.n2);
    const PoniGeometry& p = g.poni;
    const Rotation r = Rotation::of(p);
    TthChi out;
    // Each array is faulted in and zeroed by the thread that sizes it.
    tbb::parallel_invoke([&] { out.tth.resize(n); }, [&] { out.chi.resize(n); });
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

std::vector<double> two_theta_array(const DetectorGeometry& g) {
    const std::uint64_t n = pixel_count(g.n1, g.n2);
    const PoniGeometry& p = g.poni;
    const Rotation r = Rotation::of(p);
    std::vector<double> out(n);
    parallel_rows(g.n1, g.n2, [&](std::uint64_t i) {
        const double x1 = centre(i);
        double* row = out.data() + i * g.n2;
        for (std::uint64_t j = 0; j < g.n2; ++j) row[j] = point_two_theta(p, r, x1, centre(j));
    });
    return out;
}

std::vector<double> chi_array(const DetectorGeometry& g) {
    const std::uint64_t n = pixel_count(g.n1, g.n2);
    const PoniGeometry& p = g.poni;
    const Rotation r = Rotation::of(p);
    std::vector<double> out(n);
    parallel_rows(g.n1, g.n2, [&](std::uint64_t i) {
        const double d1 = plane_offset(centre(i), p.pixel1, p.poni1);
        double* row = out.data() + i * g.n2;
        for (std::uint64_t j = 0; j < g.n2; ++j) {
            const double d2 = plane_offset(centre(j), p.pixel2, p.poni2);
            row[j] = chi_of(r.t1(d1, d2), r.t2(d1, d2));
        }
    });
    return out;
}

std::vector<double> solid_angle_array(const DetectorGeometry& g) {
    const std::uint64_t n = pixel_count(g.n1, g.n2);
    const PoniGeometry& p = g.poni;
    std::vector<double> out(n);
    parallel_rows(g.n1, g.n2, [&](std::uint64_t i) {
        const double d1 = plane_offset(centre(i), p.pixel1, p.poni1);
        double* row = out.data() + i * g.n2;
        for (std::uint64_t j = 0; j < g.n2; ++j)
            row[j] = solid_angle_of(p.distance, d1, plane_offset(centre(j), p.pixel2, p.poni2));
    });
    return out;
}

std::vector<double> polarization_array(double factor, std::span<const double> tth, std::span<const double> chi) {
    const std::size_t n = std::min(tth.size(), chi.size());
    std::vector<double> out(n);
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = polarization_of(cos_squared(tth[k]), chi[k], factor);
    });
    return out;
}

std::vector<double> tth_kernel(std::span<const double> t1, std::span<const double> t2, std::span<const double> t3) {
    const std::size_t n = std::min({t1.size(), t2.size(), t3.size()});
    std::vector<double> out(n);
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = two_theta_of(t1[k], t2[k], t3[k]);
    });
    return out;
}

std::vector<double> atan2_kernel(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<double> out(n);
    parallel_ranges(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) out[k] = std::atan2(a[k], b[k]);
    });
    return out;
}

std::vector<double> solid_angle_kernel(double distance, std::span<const double> d1, std::span<const double> d2) {
    const std::size_t n = std::min(d1.size(), d2.size());
    std::vector<double> out(n);
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = solid_angle_of(distance, d1[k], d2[k]);
    });
    return out;
}

std::vector<double> cos_squared_kernel(std::span<const double> tth) {
    std::vector<double> out(tth.size());
    parallel_ranges(tth.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = cos_squared(tth[k]);
    });
    return out;
}

std::vector<double> polarization_kernel(double factor, std::span<const double> c, std::span<const double> chi) {
    const std::size_t n = std::min(c.size(), chi.size());
    std::vector<double> out(n);
    parallel_ranges(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = polarization_of(c[k], chi[k], factor);
    });
    return out;
}

}  // namespace kestoral
