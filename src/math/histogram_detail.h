#pragma once
// The histogram's accumulation, parameterised by how a pixel's corrected value
// (and variance) is read, so callers can correct on the fly without temporaries.
//
// Every bin's sums are added in increasing pixel order. The work is split by bin
// ranges, not by pixels: each task walks, in pixel order, the blocks of pixels that
// reach its bins and accumulates only its own, so the result is the serial one
// whatever the number of threads.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "lut/bin_axis.h"
#include "math/histogram.h"
#include "math/min_max.h"
#include "math/saturate.h"

namespace kestoral::detail {

// Pixels per block; a block's pixels lie on a short stretch of one image row, so
// they fall in a narrow run of bins.
inline constexpr std::size_t kHistogramBlock = 64;

// Bin of a radial value, clamped to the last bin; below 2^32 bins.
inline std::uint32_t bin32(const BinAxis& axis, double r) { return static_cast<std::uint32_t>(axis.clamped(r)); }

// Extremes of the non-NaN radial values of every block of kHistogramBlock pixels
// (in one pass, which also gives the extremes of all of them), so that the blocks
// a range of bins needs are known without storing every pixel's bin.
struct BlockExtremes {
    std::vector<double> lo;  // +inf for a block without a non-NaN value
    std::vector<double> hi;  // -inf likewise
    std::vector<std::uint8_t> has_nan;
    double all_lo = std::numeric_limits<double>::infinity();
    double all_hi = -std::numeric_limits<double>::infinity();
};

inline BlockExtremes block_extremes(std::span<const double> radial) {
    const std::size_t n = radial.size();
    const std::size_t n_blocks = (n + kHistogramBlock - 1) / kHistogramBlock;
    BlockExtremes out;
    out.lo.resize(n_blocks);
    out.hi.resize(n_blocks);
    out.has_nan.resize(n_blocks);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 256), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            const std::size_t p1 = std::min((k + 1) * kHistogramBlock, n);
            double lo = std::numeric_limits<double>::infinity();
            double hi = -std::numeric_limits<double>::infinity();
            bool nan = false;
            for (std::size_t i = k * kHistogramBlock; i < p1; ++i) {
                const double x = radial[i];
                lo = x < lo ? x : lo;  // a NaN compares false and is never taken
                hi = x > hi ? x : hi;
                nan |= x != x;
            }
            out.lo[k] = lo;
            out.hi[k] = hi;
            out.has_nan[k] = nan ? 1 : 0;
        }
    });
    for (std::size_t k = 0; k < n_blocks; ++k) {
        if (out.lo[k] < out.all_lo) out.all_lo = out.lo[k];
        if (out.hi[k] > out.all_hi) out.all_hi = out.hi[k];
    }
    return out;
}

// Bin ranges holding roughly equal numbers of pixels, estimated from a sample.
// Any split gives the same sums; this one only balances the work.
inline std::vector<std::uint64_t> balanced_bin_splits(std::span<const double> radial, const BinAxis& axis,
                                                      std::uint64_t n_bins, std::uint64_t parts) {
    std::vector<std::uint64_t> splits{0};
    if (parts > 1 && !radial.empty()) {
        // One pixel at a pseudo-random place in each of up to 4096 equal stretches:
        // a regular stride meets the image's columns in only a few places (one or
        // two for a power-of-two width), and the parts come out far from even.
        const std::size_t n_sample = std::min<std::size_t>(radial.size(), 4096);
        const std::size_t stride = radial.size() / n_sample;
        std::vector<std::uint32_t> sample(n_sample);
        for (std::size_t i = 0; i < n_sample; ++i) {
            const std::uint64_t jitter = (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull) >> 11;
            sample[i] = bin32(axis, radial[i * stride + jitter % stride]);
        }
        std::sort(sample.begin(), sample.end());
        for (std::uint64_t k = 1; k < parts; ++k) {
            const std::uint64_t cut = sample[sample.size() * k / parts];
            if (cut > splits.back() && cut < n_bins) splits.push_back(cut);
        }
    }
    splits.push_back(n_bins);
    return splits;
}

// Centres, means and (with var_sum) errors from the per-bin sums and counts.
inline HistogramOutput finish_histogram(const std::vector<double>& sum, const std::vector<std::uint64_t>& count,
                                        const std::vector<double>* var_sum, double lo, double width,
                                        std::uint64_t n_bins) {
    HistogramOutput out;
    out.centres.resize(n_bins);
    out.means.resize(n_bins);
    if (var_sum != nullptr) out.errors.emplace(n_bins);
    for (std::uint64_t b = 0; b < n_bins; ++b) {
        out.centres[b] = (static_cast<double>(b) + 0.5) * width + lo;
        const std::uint64_t c = count[b];
        out.means[b] = c > 0 ? sum[b] / static_cast<double>(c) : 0.0;
        if (var_sum != nullptr) {
            double e = 0.0;
            if (c > 0) {
                const double cf = static_cast<double>(c);
                const double q = (*var_sum)[b] / (cf * cf);
                e = std::sqrt(q > 0.0 ? q : 0.0);
            }
            (*out.errors)[b] = e;
        }
    }
    return out;
}

template <bool Var, class Value, class Variance>
HistogramOutput histogram_core(std::span<const double> radial, std::size_t n_pixels, std::uint64_t n_bins,
                               std::optional<std::span<const std::uint8_t>> mask, Value&& value,
                               Variance&& variance) {
    if (n_bins == 0) throw ValueError("n_points must be positive");
    if (n_bins > 0xFFFFFFFFull) throw ValueError("too many bins for a histogram");
    if (radial.size() < n_pixels) throw InternalFault("histogram: fewer radial values than pixels");
    if (mask && mask->size() < n_pixels) throw InternalFault("histogram: mask shorter than the image");
    const std::span<const double> pixels = radial.first(n_pixels);
    const BlockExtremes blocks = block_extremes(pixels);
    // The axis is min_max of the whole radial array. The block pass gives it
    // unless the first value is NaN, values lie beyond the pixels, every value is
    // NaN or an extreme is a zero, whose sign is the first occurrence's.
    double lo = blocks.all_lo;
    double hi = blocks.all_hi;
    if (radial.empty() || radial.size() != n_pixels || std::isnan(radial[0]) || !(lo <= hi) || lo == 0.0 || hi == 0.0)
        std::tie(lo, hi) = min_max(radial);
    const BinAxis axis = BinAxis::spanning(lo, hi, kAxisPad, n_bins);
    // A block's bins run from the bin of its smallest value (0 with a NaN, which
    // lands in bin 0) to that of its largest: the bin is non-decreasing in the
    // value whatever the axis.
    const std::size_t n_blocks = blocks.lo.size();
    std::vector<std::uint32_t> block_lo(n_blocks);
    std::vector<std::uint32_t> block_hi(n_blocks);
    for (std::size_t k = 0; k < n_blocks; ++k) {
        const bool any = blocks.lo[k] <= blocks.hi[k];
        block_lo[k] = blocks.has_nan[k] || !any ? 0 : bin32(axis, blocks.lo[k]);
        block_hi[k] = any ? bin32(axis, blocks.hi[k]) : 0;
    }

    std::vector<double> sum(n_bins, 0.0);
    std::vector<std::uint64_t> count(n_bins, 0);
    std::vector<double> var_sum(Var ? n_bins : 0, 0.0);
    const std::uint8_t* m = mask ? mask->data() : nullptr;
    const double* r = pixels.data();
    // Two ranges per thread: blocks straddling a cut are read by both sides, so
    // finer ranges would cost more reads than they save in balance.
    const std::uint64_t parts = 2 * static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::vector<std::uint64_t> splits =
        balanced_bin_splits(pixels, axis, n_bins, n_pixels < 65536 ? 1 : parts);
    tbb::parallel_for(std::size_t{0}, splits.size() - 1, [&](std::size_t part) {
        const std::uint32_t b0 = static_cast<std::uint32_t>(splits[part]);
        const std::uint32_t b_last = static_cast<std::uint32_t>(splits[part + 1] - 1);
        const std::uint32_t span_len = static_cast<std::uint32_t>(splits[part + 1] - splits[part]);
        // Local copies, so that the stores into the sums cannot alias what the loop reads.
        const BinAxis bin = axis;
        const auto val = value;
        const auto vari = variance;
        double* const s_out = sum.data();
        std::uint64_t* const c_out = count.data();
        double* const v_out = var_sum.data();
        // Blocks are visited in order and skipped only when none of their bins is
        // this part's, so every bin still sees its pixels in increasing order.
        for (std::size_t k = 0; k < n_blocks; ++k) {
            if (block_hi[k] < b0 || block_lo[k] > b_last) continue;
            const std::size_t p1 = std::min((k + 1) * kHistogramBlock, n_pixels);
            for (std::size_t p = k * kHistogramBlock; p < p1; ++p) {
                const std::uint32_t b = bin32(bin, r[p]);
                if (b - b0 >= span_len) continue;  // wraps for bins below b0
                if (m != nullptr && m[p] != 0) continue;
                const double x = val(p);
                // A NaN addend's own bits win, whatever operand order the compiler picks.
                if (x != x) [[unlikely]]
                    s_out[b] = x;
                else
                    s_out[b] += x;
                c_out[b] += 1;
                if constexpr (Var) v_out[b] += vari(p);
            }
        }
    });

    return finish_histogram(sum, count, Var ? &var_sum : nullptr, axis.origin, axis.width, n_bins);
}

}  // namespace kestoral::detail
