/*
 * Builds the 2-D (radial × azimuthal) pixel-splitting table in CSR form. Each pixel's corner
 * quadrilateral in (radial, χ) is clipped against every bin rectangle it touches, and each
 * non-empty piece becomes an entry weighted by its area. split_pixel_2d runs twice over the same
 * inputs: a count pass sizes every flat bin (radial + n_radial * azimuthal) to build indptr, then
 * a fill pass claims slots through atomic cursors. order_bins then sorts each bin, because slot
 * order depends on thread timing. normalize_bins runs last, so the finished table does not depend
 * on the number of threads.
 */
#include "lut/pixel_split_2d.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "lut/bin_axis.h"
#include "lut/pixel_split.h"
#include "math/min_max.h"
#include "math/saturate.h"

namespace kestoral {
namespace {

constexpr const char* kAzimuthalStepError = "azimuthal_step must be positive";
// Pixels per parallel chunk; each chunk reuses one pair of vertex buffers for all its pixels.
constexpr std::size_t kPixelGrain = 4096;

// Largest row count whose row starts are still addressable.
constexpr std::uint64_t kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) /
                                       sizeof(std::uint64_t) -
                                   1;

// Throws a ValueError giving the bin width and the per-pixel limit; the message is cut to fit the
// 160-byte buffer.
[[noreturn]] void refuse_fine_axis(double width) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "azimuthal bins too narrow (width %.6g rad): a pixel could cover more than %llu azimuthal bins",
                  width, static_cast<unsigned long long>(kMaxAzimuthalBinsPerPixel));
    throw ValueError(text);
}

// Everything the per-pixel procedure reads; shared read-only by both passes.
struct SplitInputs {
    // Row length, used to turn a flat pixel index into (row, column).
    std::uint64_t n2;
    std::span<const double> radial;  // pixel centres
    std::span<const double> chi;     // pixel centres
    // Corner maps have (n1 + 1) x (n2 + 1) entries, row-major, so they are indexed with n2 + 1
    // columns.
    std::span<const double> corner_radial;
    std::span<const double> corner_chi;
    // Both axes stay default-constructed when the image has no pixels; no pixel is then split.
    BinAxis r_axis;
    BinAxis a_axis;
    std::uint64_t n_radial;
    std::uint64_t n_azimuthal;
};

// Calls emit(flat, weight) for every piece of pixel p, in the same order in
// both passes.
template <class Emit>
void split_pixel_2d(const SplitInputs& in, std::uint64_t p, VertexBuffer& buf_a, VertexBuffer& buf_b, Emit&& emit) {
    // Example: n2 = 3, p = 5 gives i = 1, j = 2, c00 = 1*4 + 2 = 6, c10 = 10. The corners are
    // taken in the order 6, 7, 11, 10, walking round the pixel rather than zigzagging.
    const std::uint64_t i = p / in.n2;
    const std::uint64_t j = p % in.n2;
    const std::uint64_t c00 = i * (in.n2 + 1) + j;
    const std::uint64_t c10 = c00 + (in.n2 + 1);
    const std::uint64_t corner[4] = {c00, c00 + 1, c10 + 1, c10};
    const double centre_chi = in.chi[p];
    std::array<Vertex, 4> poly;
    // Each corner χ is unwrapped towards the centre χ, so a pixel straddling the ±π seam keeps a
    // compact footprint instead of spanning nearly 2π.
    for (int k = 0; k < 4; ++k)
        poly[k] = Vertex{in.corner_radial[corner[k]], unwrap_chi(in.corner_chi[corner[k]], centre_chi)};
    const double area = polygon_area(poly);

    // A degenerate footprint cannot be clipped meaningfully. Its whole weight goes to the centre's
    // bin, with radial clamped and χ wrapped, so it always lands in some bin.
    if (area == 0.0) {
        emit(in.r_axis.clamped(in.radial[p]) + in.n_radial * in.a_axis.wrapped(centre_chi), 1.0);
        return;
    }

    double rmin = poly[0].x, rmax = poly[0].x, ymin = poly[0].y, ymax = poly[0].y;
    for (int k = 1; k < 4; ++k) {
        if (poly[k].x < rmin) rmin = poly[k].x;
        if (poly[k].x > rmax) rmax = poly[k].x;
        if (poly[k].y < ymin) ymin = poly[k].y;
        if (poly[k].y > ymax) ymax = poly[k].y;
    }
    // Radial bins touched by the bounding box. A footprint wholly outside the radial axis
    // contributes nothing, and a partial overlap is trimmed to the valid bins.
    std::int64_t lo = in.r_axis.floor_index(rmin);
    std::int64_t hi = in.r_axis.floor_index(rmax);
    const auto n_radial = static_cast<std::int64_t>(in.n_radial);  // below 2^60, checked by the build
    if (hi < 0 || lo >= n_radial) return;
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, n_radial - 1);

    const std::int64_t a_lo = in.a_axis.floor_index(ymin);
    const std::int64_t a_hi = in.a_axis.floor_index(ymax);
    if (a_lo > a_hi) return;
    // Unsigned difference: the indices may sit at opposite saturation bounds.
    const std::uint64_t a_span = static_cast<std::uint64_t>(a_hi) - static_cast<std::uint64_t>(a_lo);
    // At most kMaxAzimuthalBinsPerPixel + 2 azimuthal bins are visited per radial bin; a wider
    // span throws instead of looping.
    if (a_span >= kMaxAzimuthalBinsPerPixel + 2) refuse_fine_axis(in.a_axis.width);

    // A footprint inside a single bin comes out of the clip unchanged, vertex
    // order included, so its piece is the whole pixel with the area found above.
    if (lo == hi && a_span == 0) {
        // Shortcut check on the bounding box. If rounding in left/width puts it slightly outside
        // the bin, the general clip below handles the pixel instead.
        const double left = in.r_axis.left(lo);
        const double right = in.r_axis.width + left;
        const double low = in.a_axis.left(a_lo);
        const double high = in.a_axis.width + low;
        if (rmin >= left && rmax <= right && ymin >= low && ymax <= high) {
            // The azimuthal index is reduced modulo n_azimuthal by euclid_rem, so with n_azimuthal
            // = 360 an index of -1 lands in bin 359.
            emit(static_cast<std::uint64_t>(lo) + in.n_radial * euclid_rem(a_lo, in.n_azimuthal), std::fabs(area));
            return;
        }
    }

    // Bins are visited radial-major, then azimuthal, in the same order in both passes. The fill
    // pass relies on emitting exactly the pieces the count pass counted. Weights use fabs because
    // the corner order may be clockwise, giving a negative signed area.
    for (std::int64_t r = lo; r <= hi; ++r) {
        const double left = in.r_axis.left(r);
        const double right = in.r_axis.width + left;
        const std::uint64_t r_flat = static_cast<std::uint64_t>(r);
        for (std::uint64_t s = 0; s <= a_span; ++s) {
            const std::int64_t a = a_lo + static_cast<std::int64_t>(s);
            const double low = in.a_axis.left(a);
            const double high = in.a_axis.width + low;
            // The returned view points into buf_b and stays valid only until the next clip
            // overwrites it.
            const std::span<const Vertex> piece = clip_polygon_to_rect(poly, left, right, low, high, buf_a, buf_b);
            if (piece.size() < 3) continue;
            const double w = polygon_area(piece);
            if (w == 0.0) continue;
            emit(r_flat + in.n_radial * euclid_rem(a, in.n_azimuthal), std::fabs(w));
        }
    }
}

template <class Body>
void for_pixels(std::uint64_t n_pixels, const Body& body) {
    // The 64-vertex buffers live on the stack once per chunk, not once per pixel.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_pixels, kPixelGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                          VertexBuffer buf_a;
                          VertexBuffer buf_b;
                          for (std::uint64_t p = range.begin(); p != range.end(); ++p) body(p, buf_a, buf_b);
                      });
}

// Raw bit pattern used as a sort tie-break. Weights are non-negative (fabs), and for those the bit
// order matches numeric order, giving a total, repeatable order.
inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Puts the entries of every bin in (pixel, coefficient bits) order: the fill pass
// claims slots in thread-timing order, and the normalisation sums in entry order.
template <class Index>
void order_bins(const std::vector<std::uint64_t>& indptr, EntryArray<Index>& indices, EntryArray<double>& data) {
    // indptr holds one more entry than there are bins.
    const std::uint64_t n_rows = indptr.size() - 1;
    struct Entry {
        Index pixel;
        double weight;
    };
    using Range = tbb::blocked_range<std::uint64_t>;
    // Bins are sorted independently in chunks of 256; scratch is reused across a chunk's bins.
    tbb::parallel_for(Range(0, n_rows, 256), [&](const Range& rr) {
        std::vector<Entry> scratch;
        for (std::uint64_t b = rr.begin(); b != rr.end(); ++b) {
            const std::uint64_t start = indptr[b];
            const std::uint64_t end = indptr[b + 1];
            // Bins with zero or one entry are already in order.
            if (end - start < 2) continue;
            scratch.clear();
            for (std::uint64_t k = start; k < end; ++k) scratch.push_back(Entry{indices[k], data[k]});
            std::sort(scratch.begin(), scratch.end(), [](const Entry& x, const Entry& y) {
                if (x.pixel != y.pixel) return x.pixel < y.pixel;
                return bits_of(x.weight) < bits_of(y.weight);
            });
            for (std::uint64_t k = start; k < end; ++k) {
                indices[k] = scratch[k - start].pixel;
                data[k] = scratch[k - start].weight;
            }
        }
    });
}

// cursors[b] starts at bin b's first slot, and each fetch_add claims the next one. An overrun
// means this pass emitted more pieces for a bin than the count pass did.
template <class Index>
void fill_pass(const SplitInputs& in, std::uint64_t n_pixels, const std::vector<std::uint64_t>& indptr,
               std::vector<std::uint64_t>& cursors, EntryArray<Index>& indices, EntryArray<double>& data) {
    for_pixels(n_pixels, [&](std::uint64_t p, VertexBuffer& buf_a, VertexBuffer& buf_b) {
        split_pixel_2d(in, p, buf_a, buf_b, [&](std::uint64_t flat, double weight) {
            const std::uint64_t slot =
                std::atomic_ref<std::uint64_t>(cursors[flat]).fetch_add(1, std::memory_order_relaxed);
            if (slot >= indptr[flat + 1]) throw InternalFault("2-D pixel-split table: fill pass overran its row");
            indices[slot] = static_cast<Index>(p);
            data[slot] = weight;
        });
    });
}

}  // namespace

// Validates the inputs, fixes both axes, counts, fills, orders and normalises. It throws
// ValueError on bad parameters or an axis too fine for a pixel's span.
CsrLut build_pixel_split_lut2d(const DetectorGeometry& geometry, std::span<const double> radial,
                               std::span<const double> chi, std::uint64_t n_radial, std::uint64_t n_azimuthal,
                               std::optional<std::pair<double, double>> pair, RadialUnit unit) {
    const std::uint64_t n_pixels = pixel_count(geometry.n1, geometry.n2);
    if (radial.size() != n_pixels) equality_fault("radial map does not match the image shape", radial.size(), n_pixels);
    if (chi.size() != radial.size()) equality_fault("chi map does not match the radial map", chi.size(), radial.size());
    // Written as !(step > 0) so that a NaN step is rejected as well.
    if (pair && !(pair->second > 0.0)) throw ValueError(kAzimuthalStepError);
    if (n_radial == 0) throw ValueError("n_radial must be positive");
    if (n_azimuthal == 0) throw ValueError("n_azimuthal must be positive");
    std::uint64_t n_flat;
    // indptr needs n_flat + 1 64-bit words, so n_flat is also bounded by kMaxRows.
    if (__builtin_mul_overflow(n_radial, n_azimuthal, &n_flat) || n_flat > kMaxRows)
        throw ValueError("n_radial * n_azimuthal is too large");
    // A pixel spans at most 2π in χ.
    if (pair && kTwoPi / pair->second > static_cast<double>(kMaxAzimuthalBinsPerPixel))
        refuse_fine_axis(pair->second);

    const CornerMaps corners = corner_maps(geometry, unit);

    SplitInputs in{geometry.n2, radial, chi, corners.radial, corners.chi, BinAxis{}, BinAxis{}, n_radial, n_azimuthal};
    if (n_pixels != 0) {
        const auto [lo, hi] = min_max(corners.radial);
        // The radial axis spans the corners' full radial range with kAxisPad. When pair is given,
        // the azimuthal axis comes from pair->first and the step pair->second.
        in.r_axis = BinAxis::spanning(lo, hi, kAxisPad, n_radial);
        if (pair) {
            in.a_axis = BinAxis::centred(pair->first, pair->second, n_azimuthal);
        } else {
            const auto [lo_a, hi_a] = min_max(corners.chi);
            in.a_axis = BinAxis::spanning(lo_a, hi_a, kAxisPad, n_azimuthal);
            // No pixel spans more than the corners' χ range, nor more than 2π.
            const double widest = std::min(kTwoPi, hi_a - lo_a);
            // Only the spanning case is checked here; a given step was already checked against 2π
            // above.
            if (widest / in.a_axis.width > static_cast<double>(kMaxAzimuthalBinsPerPixel))
                refuse_fine_axis(in.a_axis.width);
        }
    }

    // Count pass.
    std::vector<std::uint64_t> counters(n_flat, 0);
    // The count pass computes the same pieces as the fill pass but only tallies them per flat bin.
    for_pixels(n_pixels, [&](std::uint64_t p, VertexBuffer& buf_a, VertexBuffer& buf_b) {
        split_pixel_2d(in, p, buf_a, buf_b, [&](std::uint64_t flat, double) {
            std::atomic_ref<std::uint64_t>(counters[flat]).fetch_add(1, std::memory_order_relaxed);
        });
    });

    CsrLut lut;
    lut.n_pixels = n_pixels;
    lut.n_radial = n_radial;
    lut.n_azimuthal = n_azimuthal;
    lut.has_data = true;
    lut.indptr.resize(n_flat + 1);
    lut.indptr[0] = 0;
    // Exclusive prefix sum, e.g. counts {2, 0, 3} give indptr {0, 2, 2, 5}.
    for (std::uint64_t k = 0; k < n_flat; ++k) lut.indptr[k + 1] = lut.indptr[k] + counters[k];
    // Releases the counters' memory before the entry arrays are allocated.
    std::vector<std::uint64_t>().swap(counters);
    const std::uint64_t n_entries = lut.indptr[n_flat];

    // Fill pass. Every slot is written once (a row left short is a fault), so
    // the arrays start unwritten and fault in on the filling threads.
    lut.data.resize(n_entries);
    // One cursor per bin, starting at that bin's first slot.
    std::vector<std::uint64_t> cursors(lut.indptr.begin(), lut.indptr.end() - 1);
    auto fill = [&](auto& indices) {
        indices.resize(n_entries);
        fill_pass(in, n_pixels, lut.indptr, cursors, indices, lut.data);
        // After filling, every cursor must have reached its bin's end, or the two passes
        // disagreed.
        for (std::uint64_t k = 0; k < n_flat; ++k)
            if (cursors[k] != lut.indptr[k + 1])
                equality_fault("2-D pixel-split table: fill pass left a row short", cursors[k], lut.indptr[k + 1]);
        order_bins(lut.indptr, indices, lut.data);
    };
    // Only one of the two index arrays is resized and filled, chosen by lut.narrow().
    if (lut.narrow())
        fill(lut.indices32);
    else
        fill(lut.indices64);

    // Runs after order_bins, so each bin's sum is added in a fixed entry order.
    normalize_bins(lut.indptr, lut.data);
    return lut;
}

}  // namespace kestoral
