/*
 * Builds counting tables, in which each pixel sits in at most one row with an implied coefficient
 * of 1, from radial values (and, for 2-D tables, azimuthal values). Bin indices are first computed
 * in parallel, one per pixel, through a BinAxis. counting_csr_from_bins then runs a serial
 * counting sort over them: it counts entries per row, turns the counts into row starts in indptr,
 * and scatters pixel indices through per-row cursors, so every row lists its pixels in increasing
 * order. 1-D builders record the axis origin and width on the table, while the 2-D builder records
 * n_radial and n_azimuthal. Pixels binned as kNoBin appear in no row.
 */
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

// TBB does not split a range below about this many indices, so each task does enough bin lookups
// to outweigh its scheduling cost.
constexpr std::size_t kGrain = 16384;

// Calls f(i) once for each i in [0, n), concurrently and in no set order, so f may only write the
// slots that belong to i.
template <class F>
void parallel_indices(std::size_t n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
}

void require_bins(std::uint64_t n_bins) {
    if (n_bins == 0) throw ValueError("the number of bins must be positive");
}

// cursor[b] starts at row b's start, and pixels are visited in increasing p, so each row fills in
// pixel order. Every one of the n_entries slots is written, because the cursors advance exactly as
// far as the counts that built them.
template <class Index>
void scatter_counting(std::span<const std::uint64_t> bins, std::uint64_t n_entries, std::vector<std::uint64_t>& cursor,
                      EntryArray<Index>& out) {
    out.resize(n_entries);
    for (std::size_t p = 0; p < bins.size(); ++p)
        if (bins[p] != kNoBin) out[cursor[bins[p]]++] = static_cast<Index>(p);
}

}  // namespace

std::vector<std::uint64_t> clamped_bin_indices(std::span<const double> values, const BinAxis& axis) {
    require_bins(axis.n);
    std::vector<std::uint64_t> bins(values.size());
    parallel_indices(values.size(), [&](std::size_t i) { bins[i] = axis.clamped(values[i]); });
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
        // A bin that is neither kNoBin nor below n_rows is a caller error, not bad input.
        if (b >= n_rows) throw InternalFault("counting table: bin index out of range");
        // Counts are stored one slot ahead, so after the prefix sum indptr[b] is row b's start.
        // For bins {1,0,1} and n_rows 2, indptr goes {0,1,2} then {0,1,3}, and the scatter gives
        // indices {1,0,2}.
        ++lut.indptr[b + 1];
    }
    for (std::uint64_t b = 0; b < n_rows; ++b) lut.indptr[b + 1] += lut.indptr[b];
    // One cursor per row, starting at that row's start; the final row start is the end and has no
    // row.
    std::vector<std::uint64_t> cursor(lut.indptr.begin(), lut.indptr.end() - 1);
    const std::uint64_t n_entries = lut.indptr[n_rows];
    if (lut.narrow())
        scatter_counting(bins, n_entries, cursor, lut.indices32);
    else
        scatter_counting(bins, n_entries, cursor, lut.indices64);
    // Counting tables keep data empty, and readers take every coefficient as 1.
    lut.has_data = false;
    return lut;
}

// The axis spans the values' own minimum and maximum with kAxisPad, and no pixel is marked kNoBin
// here.
CsrLut build_counting_csr(std::span<const double> radial, std::uint64_t n_bins) {
    require_bins(n_bins);
    const auto [lo, hi] = min_max(radial);
    const BinAxis axis = BinAxis::spanning(lo, hi, kAxisPad, n_bins);
    CsrLut lut = counting_csr_from_bins(clamped_bin_indices(radial, axis), n_bins);
    lut.origin = axis.origin;
    lut.bin_width = axis.width;
    return lut;
}

CsrLut build_counting_csr_in_range(std::span<const double> radial, double lo, double hi, std::uint64_t n_bins) {
    require_bins(n_bins);
    const BinAxis axis = BinAxis::spanning(lo, hi, kAxisPad, n_bins);
    std::vector<std::uint64_t> bins = clamped_bin_indices(radial, axis);
    parallel_indices(bins.size(), [&](std::size_t i) {
        // Marking after the clamped pass overwrites those pixels' clamped bins; within is false
        // for NaN, so NaN values are left out too.
        if (!within(radial[i], lo, hi)) bins[i] = kNoBin;
    });
    CsrLut lut = counting_csr_from_bins(bins, n_bins);
    lut.origin = axis.origin;
    lut.bin_width = axis.width;
    return lut;
}

std::vector<std::uint64_t> flat_bin_index_2d(std::span<const double> radial, std::span<const double> chi,
                                             const BinAxis& radial_axis, const BinAxis& azimuthal_axis,
                                             bool pair_axis) {
    if (radial_axis.n == 0) throw ValueError("n_radial must be positive");
    if (azimuthal_axis.n == 0) throw ValueError("n_azimuthal must be positive");
    // build_counting_csr_2d checks that the two lengths are equal before this point; other callers
    // get the shorter length.
    const std::size_t n = std::min(radial.size(), chi.size());
    std::vector<std::uint64_t> flat(n);
    const std::uint64_t n_radial = radial_axis.n;
    parallel_indices(n, [&](std::size_t i) {
        const std::uint64_t r = radial_axis.clamped(radial[i]);
        const std::uint64_t a = pair_axis ? azimuthal_axis.wrapped(chi[i]) : azimuthal_axis.truncated_wrapped(chi[i]);
        // With n_radial 100, radial bin 5 and azimuthal bin 3, the flat row is 305.
        flat[i] = r + n_radial * a;
    });
    return flat;
}

CsrLut build_counting_csr_2d(std::span<const double> radial, std::span<const double> chi, std::uint64_t n_radial,
                             std::uint64_t n_azimuthal, std::optional<std::pair<double, double>> pair) {
    // Written as a negation so that a NaN step is refused as well.
    if (pair && !(pair->second > 0.0)) throw ValueError("azimuthal_step must be positive");
    if (n_radial == 0) throw ValueError("n_radial must be positive");
    if (n_azimuthal == 0) throw ValueError("n_azimuthal must be positive");
    std::uint64_t n_flat = 0;
    // n_flat equal to the largest uint64 is refused as well, because n_flat + 1 row starts would
    // wrap around.
    if (__builtin_mul_overflow(n_radial, n_azimuthal, &n_flat) || n_flat == std::numeric_limits<std::uint64_t>::max())
        throw ValueError("n_radial * n_azimuthal is too large");
    if (chi.size() != radial.size()) equality_fault("radial and chi lengths differ", radial.size(), chi.size());
    const auto [r_lo, r_hi] = min_max(radial);
    const BinAxis radial_axis = BinAxis::spanning(r_lo, r_hi, kAxisPad, n_radial);
    BinAxis azimuthal_axis;
    if (pair) {
        // With a pair the azimuthal axis comes from the given first value and step; without one it
        // spans chi's own range.
        azimuthal_axis = BinAxis::centred(pair->first, pair->second, n_azimuthal);
    } else {
        const auto [a_lo, a_hi] = min_max(chi);
        azimuthal_axis = BinAxis::spanning(a_lo, a_hi, kAxisPad, n_azimuthal);
    }
    CsrLut lut = counting_csr_from_bins(flat_bin_index_2d(radial, chi, radial_axis, azimuthal_axis, pair.has_value()),
                                        n_flat);
    lut.n_radial = n_radial;
    lut.n_azimuthal = n_azimuthal;
    return lut;
}

}  // namespace kestoral
