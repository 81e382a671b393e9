#pragma once
// The histogram's accumulation, parameterised by how a pixel's corrected value
// (and variance) is read, so callers can correct on the fly without temporaries.
//
// Every bin's sums are added in increasing pixel order. The work is split by bin
// ranges, not by pixels: each task scans the pixels' bins and accumulates only its
// own, so the result is the serial one whatever the number of threads.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "math/histogram.h"
#include "math/min_max.h"
#include "math/saturate.h"

namespace kestoral::detail {

inline constexpr double kHistogramPad = 2.220446049250313e-15;

// Bin of every pixel, clamped to the last bin, in 32 bits.
inline std::vector<std::uint32_t> clamped_bins32(std::span<const double> radial, double origin, double width,
                                                 std::uint64_t n_bins) {
    std::vector<std::uint32_t> bins(radial.size());
    const std::uint64_t last = n_bins - 1;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, radial.size(), 16384),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                              bins[i] = static_cast<std::uint32_t>(
                                  std::min(saturating_u64((radial[i] - origin) / width), last));
                      });
    return bins;
}

// Bin ranges holding roughly equal numbers of pixels, estimated from a sample.
inline std::vector<std::uint64_t> balanced_bin_splits(std::span<const std::uint32_t> bins, std::uint64_t n_bins,
                                                      std::uint64_t parts) {
    std::vector<std::uint64_t> splits{0};
    if (parts > 1 && !bins.empty()) {
        const std::size_t stride = std::max<std::size_t>(1, bins.size() / 65536);
        std::vector<std::uint32_t> sample;
        for (std::size_t i = 0; i < bins.size(); i += stride) sample.push_back(bins[i]);
        std::sort(sample.begin(), sample.end());
        for (std::uint64_t k = 1; k < parts; ++k) {
            const std::uint64_t cut = sample[sample.size() * k / parts];
            if (cut > splits.back() && cut < n_bins) splits.push_back(cut);
        }
    }
    splits.push_back(n_bins);
    return splits;
}

template <bool Var, class Value, class Variance>
HistogramOutput histogram_core(std::span<const double> radial, std::size_t n_pixels, std::uint64_t n_bins,
                               std::optional<std::span<const std::uint8_t>> mask, Value&& value,
                               Variance&& variance) {
    if (n_bins == 0) throw ValueError("n_points must be positive");
    if (n_bins > 0xFFFFFFFFull) throw ValueError("too many bins for a histogram");
    if (radial.size() < n_pixels) throw InternalFault("histogram: fewer radial values than pixels");
    if (mask && mask->size() < n_pixels) throw InternalFault("histogram: mask shorter than the image");
    const auto [lo, hi] = min_max(radial);
    const double width = (hi + kHistogramPad - lo) / static_cast<double>(n_bins);
    const std::vector<std::uint32_t> bins = clamped_bins32(radial.first(n_pixels), lo, width, n_bins);

    std::vector<double> sum(n_bins, 0.0);
    std::vector<std::uint64_t> count(n_bins, 0);
    std::vector<double> var_sum(Var ? n_bins : 0, 0.0);
    const std::uint8_t* m = mask ? mask->data() : nullptr;
    const std::uint64_t parts = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::vector<std::uint64_t> splits = balanced_bin_splits(bins, n_bins, n_pixels < 65536 ? 1 : parts);
    tbb::parallel_for(std::size_t{0}, splits.size() - 1, [&](std::size_t part) {
        const std::uint32_t b0 = static_cast<std::uint32_t>(splits[part]);
        const std::uint32_t span_len = static_cast<std::uint32_t>(splits[part + 1] - splits[part]);
        for (std::size_t p = 0; p < n_pixels; ++p) {
            const std::uint32_t rel = bins[p] - b0;  // wraps for bins below b0
            if (rel >= span_len) continue;
            if (m != nullptr && m[p] != 0) continue;
            const std::uint32_t b = bins[p];
            sum[b] += value(p);
            count[b] += 1;
            if constexpr (Var) var_sum[b] += variance(p);
        }
    });

    HistogramOutput out;
    out.centres.resize(n_bins);
    out.means.resize(n_bins);
    if constexpr (Var) out.errors.emplace(n_bins);
    for (std::uint64_t b = 0; b < n_bins; ++b) {
        out.centres[b] = (static_cast<double>(b) + 0.5) * width + lo;
        const std::uint64_t c = count[b];
        out.means[b] = c > 0 ? sum[b] / static_cast<double>(c) : 0.0;
        if constexpr (Var) {
            double e = 0.0;
            if (c > 0) {
                const double cf = static_cast<double>(c);
                const double q = var_sum[b] / (cf * cf);
                e = std::sqrt(q > 0.0 ? q : 0.0);
            }
            (*out.errors)[b] = e;
        }
    }
    return out;
}

}  // namespace kestoral::detail
