#include "lut/histogram_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "error.h"
#include "lut/counting_csr.h"
#include "lut/integrate_detail.h"
#include "math/histogram_detail.h"
#include "math/min_max.h"
#include "math/saturate.h"
#include "pool.h"

namespace kestoral {

namespace {

// Below this many pixels the index is built on the calling thread.
constexpr std::size_t kParallelPixels = 1 << 16;

// A stable counting sort in parallel: each chunk of consecutive pixels counts its
// bins, a chunk's cursor in a bin starts after the earlier chunks' entries, so
// every row comes out in increasing pixel order as in the serial sort.
template <class Index>
void scatter(std::span<const double> radial, const BinAxis& axis, std::uint64_t n_bins, std::size_t chunks,
             std::vector<std::uint64_t>& indptr, EntryArray<Index>& out) {
    const std::size_t n = radial.size();
    const auto chunk_begin = [&](std::size_t k) { return static_cast<std::size_t>(
                                                      static_cast<unsigned __int128>(n) * k / chunks); };
    // counts[k * n_bins + b]: entries of chunk k in bin b; later its cursor.
    std::vector<std::uint64_t> counts;
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(chunks), n_bins, &cells))
        throw InternalFault("histogram index: chunk counts overflow");
    counts.assign(cells, 0);
    const auto for_chunks = [&](auto&& body) {
        if (chunks == 1) {
            body(std::size_t{0});
            return;
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t k = r.begin(); k != r.end(); ++k) body(k);
                          });
    };
    for_chunks([&](std::size_t k) {
        std::uint64_t* c = counts.data() + k * n_bins;
        const BinAxis bin = axis;
        for (std::size_t p = chunk_begin(k), e = chunk_begin(k + 1); p < e; ++p) ++c[bin.clamped(radial[p])];
    });
    indptr.assign(n_bins + 1, 0);
    std::uint64_t running = 0;
    for (std::uint64_t b = 0; b < n_bins; ++b) {
        for (std::size_t k = 0; k < chunks; ++k) {
            std::uint64_t& c = counts[k * n_bins + b];
            const std::uint64_t here = c;
            c = running;
            running += here;
        }
        indptr[b + 1] = running;
    }
    // The second pass divides again rather than keep every bin: a fresh 4-byte
    // array per pixel costs more in page faults than the divisions.
    out.resize(n);
    for_chunks([&](std::size_t k) {
        std::uint64_t* cursor = counts.data() + k * n_bins;
        Index* dst = out.data();
        const BinAxis bin = axis;
        for (std::size_t p = chunk_begin(k), e = chunk_begin(k + 1); p < e; ++p)
            dst[cursor[bin.clamped(radial[p])]++] = static_cast<Index>(p);
    });
}

// Sums of one bin's unmasked pixels, in entry (= pixel) order.
struct BinSums {
    double sum = 0.0;
    double var = 0.0;
    std::uint64_t count = 0;
};

template <bool Masked, bool Var>
struct BinChain {
    using State = BinSums;
    const std::uint8_t* mask;
    const double* data;
    const double* corr;

    void prefetch(std::uint64_t p) const {
        detail::fetch_ahead(data + p);
        detail::fetch_ahead(corr + p);
    }
    void add(BinSums& r, std::uint64_t, std::uint64_t p) const {
        const double k = corr[p];
        const double d = data[p];
        const double x = k > 0.0 ? d / k : 0.0;
        // A NaN addend's own bits win, whatever operand order the compiler picks.
        const double s = x != x ? x : r.sum + x;
        r.sum = detail::keep_unless_masked<Masked>(mask, p, r.sum, s);
        if constexpr (Var) {
            const double v = r.var + (k > 0.0 ? detail::poisson_of(d) / (k * k) : 0.0);
            r.var = detail::keep_unless_masked<Masked>(mask, p, r.var, v);
        }
        if constexpr (Masked)
            r.count += mask[p] != 0 ? 0 : 1;
        else
            r.count += 1;
    }
};

}  // namespace

CsrLut build_histogram_index(std::span<const double> radial, std::uint64_t n_bins) {
    if (n_bins == 0) throw ValueError("the number of bins must be positive");
    // Beyond this the row starts (n_bins + 1 of 8 bytes) cannot even be requested.
    if (n_bins > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(std::uint64_t) - 1)
        throw ValueError("too many bins for a table");
    const auto [lo, hi] = min_max(radial);
    const BinAxis axis = BinAxis::spanning(lo, hi, kAxisPad, n_bins);
    const std::size_t n = radial.size();
    // Chunk counts cost n_bins cells each; keep them well below the index itself.
    const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::size_t chunks = 1;
    if (n >= kParallelPixels && threads > 1)
        chunks = static_cast<std::size_t>(std::clamp<std::uint64_t>(n / (4 * n_bins), 1, 4 * threads));

    CsrLut lut;
    lut.n_pixels = n;
    if (lut.narrow())
        scatter(radial, axis, n_bins, chunks, lut.indptr, lut.indices32);
    else
        scatter(radial, axis, n_bins, chunks, lut.indptr, lut.indices64);
    lut.has_data = false;
    lut.origin = axis.origin;
    lut.bin_width = axis.width;
    return lut;
}

HistogramOutput histogram_from_index(const CsrLut& index, std::span<const double> data,
                                     std::span<const double> corrections,
                                     std::optional<std::span<const std::uint8_t>> mask, bool poisson) {
    const std::uint64_t n_bins = index.n_rows();
    if (n_bins == 0 || index.has_data) throw InternalFault("histogram index: not a counting table");
    if (data.size() != index.n_pixels || corrections.size() != index.n_pixels)
        throw InternalFault("histogram index: built for another image size");
    if (mask && mask->size() < index.n_pixels) throw InternalFault("histogram: mask shorter than the image");

    std::vector<double> sum(n_bins);
    std::vector<std::uint64_t> count(n_bins);
    std::vector<double> var_sum(poisson ? n_bins : 0);
    const std::uint64_t* indptr = index.indptr.data();
    const std::uint8_t* m = mask ? mask->data() : nullptr;
    const double* d = data.data();
    const double* k = corrections.data();
    detail::dispatch(index, m, [&](const auto* idx, const double*, const std::uint8_t*, auto, auto masked) {
        const auto run = [&]<bool Var>() {
            const BinChain<masked(), Var> chain{m, d, k};
            detail::for_row_ranges(index, [&](std::uint64_t b0, std::uint64_t b1) {
                detail::walk_rows(chain, idx, indptr, b0, b1, [&](std::uint64_t b, const BinSums& r) {
                    sum[b] = r.sum;
                    count[b] = r.count;
                    if constexpr (Var) var_sum[b] = r.var;
                });
            });
        };
        if (poisson)
            run.template operator()<true>();
        else
            run.template operator()<false>();
    });
    return detail::finish_histogram(sum, count, poisson ? &var_sum : nullptr, index.origin, index.bin_width, n_bins);
}

SharedIndex HistogramIndexCache::find(const std::shared_ptr<const FrameBuffer>& radial,
                                      std::uint64_t n_bins) const {
    if (!radial) return nullptr;
    const std::lock_guard lock(mutex_);
    if (!entry_.index || entry_.n_bins != n_bins) return nullptr;
    const std::shared_ptr<const FrameBuffer> alive = entry_.radial.lock();
    if (!alive || alive.get() != radial.get()) return nullptr;
    return entry_.index;
}

SharedIndex HistogramIndexCache::get_or_build(const std::shared_ptr<const FrameBuffer>& radial,
                                              std::uint64_t n_bins) const {
    if (!radial) throw InternalFault("histogram index: no radial map");
    if (SharedIndex hit = find(radial, n_bins)) return hit;
    return flights_.run(Wanted{radial.get(), n_bins}, [&] {
        // Stored by a build that ended after the lookup above.
        if (SharedIndex hit = find(radial, n_bins)) return hit;
        SharedIndex built =
            std::make_shared<const CsrLut>(build_whole([&] { return build_histogram_index(*radial, n_bins); }));
        Entry fresh{radial, n_bins, built};
        {
            const std::lock_guard lock(mutex_);
            std::swap(entry_, fresh);
        }
        // The replaced entry is released here, outside the lock.
        return built;
    });
}

void HistogramIndexCache::clear() const {
    SharedIndex released;  // freed after the lock is dropped
    std::lock_guard lock(mutex_);
    released = std::move(entry_.index);
    entry_ = Entry{};
}

}  // namespace kestoral
