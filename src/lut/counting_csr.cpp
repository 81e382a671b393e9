#include "lut/counting_csr.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "error.h"
#include "math/min_max.h"
#include "math/saturate.h"

namespace kestoral {

namespace {

constexpr std::size_t kGrain = 16384;

template <class F>
void parallel_indices(std::size_t n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
}

void require_bins(std::uint64_t n_bins) {
    if (n_bins == 0) throw ValueError("the number of bins must be positive");
}

template <class Index>
void scatter_counting(std::span<const std::uint64_t> bins, std::uint64_t n_entries, std::vector<std::uint64_t>& cursor,
                      std::vector<Index>& out) {
    out.resize(n_entries);
    for (std::size_t p = 0; p < bins.size(); ++p)
        if (bins[p] != kNoBin) out[cursor[bins[p]]++] = static_cast<Index>(p);
}

}  // namespace

std::vector<std::uint64_t> clamped_bin_indices(std::span<const double> values, double origin, double bin_width,
                                               std::uint64_t n_bins) {
    require_bins(n_bins);
    std::vector<std::uint64_t> bins(values.size());
    const std::uint64_t last = n_bins - 1;
    parallel_indices(values.size(), [&](std::size_t i) {
        bins[i] = std::min(saturating_u64((values[i] - origin) / bin_width), last);
    });
    return bins;
}

CsrLut counting_csr_from_bins(std::span<const std::uint64_t> bins, std::uint64_t n_rows) {
    // Beyond this the row starts (n_rows + 1 of 8 bytes) cannot even be requested.
    if (n_rows > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(std::uint64_t) - 1)
        throw ValueError("too many bins for a table");
    CsrLut lut;
    lut.n_pixels = bins.size();
    lut.indptr.assign(n_rows + 1, 0);
    for (const std::uint64_t b : bins) {
        if (b == kNoBin) continue;
        if (b >= n_rows) throw InternalFault("counting table: bin index out of range");
        ++lut.indptr[b + 1];
    }
    for (std::uint64_t b = 0; b < n_rows; ++b) lut.indptr[b + 1] += lut.indptr[b];
    std::vector<std::uint64_t> cursor(lut.indptr.begin(), lut.indptr.end() - 1);
    const std::uint64_t n_entries = lut.indptr[n_rows];
    if (lut.narrow())
        scatter_counting(bins, n_entries, cursor, lut.indices32);
    else
        scatter_counting(bins, n_entries, cursor, lut.indices64);
    lut.has_data = false;
    return lut;
}

CsrLut build_counting_csr(std::span<const double> radial, std::uint64_t n_bins) {
    require_bins(n_bins);
    const auto [lo, hi] = min_max(radial);
    const double width = (hi + kAxisPad - lo) / static_cast<double>(n_bins);
    CsrLut lut = counting_csr_from_bins(clamped_bin_indices(radial, lo, width, n_bins), n_bins);
    lut.origin = lo;
    lut.bin_width = width;
    return lut;
}

CsrLut build_counting_csr_in_range(std::span<const double> radial, double lo, double hi, std::uint64_t n_bins) {
    require_bins(n_bins);
    const double width = (hi + kAxisPad - lo) / static_cast<double>(n_bins);
    std::vector<std::uint64_t> bins = clamped_bin_indices(radial, lo, width, n_bins);
    parallel_indices(bins.size(), [&](std::size_t i) {
        if (!within(radial[i], lo, hi)) bins[i] = kNoBin;
    });
    CsrLut lut = counting_csr_from_bins(bins, n_bins);
    lut.origin = lo;
    lut.bin_width = width;
    return lut;
}

std::uint64_t wrapped_azimuth_bin(double x, double origin, double azimuthal_step, std::uint64_t n_azimuthal) {
    if (n_azimuthal == 0) throw ValueError("n_azimuthal must be positive");
    const std::int64_t k = saturating_i64(std::floor((x - origin) / azimuthal_step));
    return euclid_rem(k, n_azimuthal);
}

std::vector<std::uint64_t> flat_bin_index_2d(std::span<const double> radial, std::span<const double> chi,
                                             double radial_origin, double radial_width, std::uint64_t n_radial,
                                             const AzimuthalAxis& azimuth) {
    if (n_radial == 0) throw ValueError("n_radial must be positive");
    if (azimuth.n == 0) throw ValueError("n_azimuthal must be positive");
    const std::size_t n = std::min(radial.size(), chi.size());
    std::vector<std::uint64_t> flat(n);
    const std::uint64_t last_r = n_radial - 1;
    parallel_indices(n, [&](std::size_t i) {
        const std::uint64_t r = std::min(saturating_u64((radial[i] - radial_origin) / radial_width), last_r);
        std::uint64_t a;
        if (azimuth.wrap_pair) {
            a = euclid_rem(saturating_i64(std::floor((chi[i] - azimuth.origin) / azimuth.width)), azimuth.n);
        } else {
            a = saturating_u64((chi[i] - azimuth.origin) / azimuth.width) % azimuth.n;
        }
        flat[i] = r + n_radial * a;
    });
    return flat;
}

CsrLut build_counting_csr_2d(std::span<const double> radial, std::span<const double> chi, std::uint64_t n_radial,
                             std::uint64_t n_azimuthal, std::optional<std::pair<double, double>> pair) {
    if (pair && !(pair->second > 0.0)) throw ValueError("azimuthal_step must be positive");
    if (n_radial == 0) throw ValueError("n_radial must be positive");
    if (n_azimuthal == 0) throw ValueError("n_azimuthal must be positive");
    std::uint64_t n_flat = 0;
    if (__builtin_mul_overflow(n_radial, n_azimuthal, &n_flat) || n_flat == std::numeric_limits<std::uint64_t>::max())
        throw ValueError("n_radial * n_azimuthal is too large");
    if (chi.size() != radial.size()) equality_fault("radial and chi lengths differ", radial.size(), chi.size());
    const auto [r_lo, r_hi] = min_max(radial);
    const double r_width = (r_hi + kAxisPad - r_lo) / static_cast<double>(n_radial);
    AzimuthalAxis axis;
    axis.n = n_azimuthal;
    if (pair) {
        axis.origin = pair->first + pair->second * -0.5;
        axis.width = pair->second;
        axis.wrap_pair = true;
    } else {
        const auto [a_lo, a_hi] = min_max(chi);
        axis.origin = a_lo;
        axis.width = (a_hi + kAxisPad - a_lo) / static_cast<double>(n_azimuthal);
        axis.wrap_pair = false;
    }
    CsrLut lut = counting_csr_from_bins(flat_bin_index_2d(radial, chi, r_lo, r_width, n_radial, axis), n_flat);
    lut.n_radial = n_radial;
    lut.n_azimuthal = n_azimuthal;
    return lut;
}

}  // namespace kestoral
