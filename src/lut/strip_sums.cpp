/*
 * Builds a per-strip index over a CSR table and uses it to sum an image into the table's bins one
 * strip of rows at a time. make_lut_strips records, for every strip boundary and bin, the first
 * entry at or past that strip, plus the range of bins with any entry in each strip. StripSums1d
 * adds, for strip s, each active bin's entries [starts[s], starts[s + 1]) onto running signal and
 * optional Poisson-variance sums. finish then divides by the caller's normalisations. Strips must
 * go in from 0 upward after construction or restart.
 */
#include "lut/strip_sums.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>

#include "error.h"
#include "lut/integrate_detail.h"

namespace kestoral {

std::shared_ptr<const LutStrips> make_lut_strips(const CsrLut& lut, std::uint64_t rows, std::uint64_t cols,
                                                 std::uint64_t rows_per_strip) {
    std::uint64_t pixels = 0;
    // Any mismatch between the table and the image shape gives null rather than an exception, so
    // the caller can fall back to the whole-image walk.
    if (rows == 0 || cols == 0 || rows_per_strip == 0 || rows_per_strip > rows ||
        __builtin_mul_overflow(rows, cols, &pixels) || pixels != lut.n_pixels || lut.indptr.empty() ||
        lut.indptr.back() != lut.n_entries() || (lut.has_data && lut.data.size() != lut.n_entries()))
        return nullptr;
    auto strips = std::make_shared<LutStrips>();
    strips->rows = rows;
    strips->cols = cols;
    strips->rows_per_strip = rows_per_strip;
    // Ceiling division: 10 rows at 4 per strip give 3 strips, the last holding 2 rows.
    strips->n_strips = rows / rows_per_strip + (rows % rows_per_strip != 0 ? 1 : 0);
    strips->n_bins = lut.n_rows();
    const std::uint64_t n_bins = strips->n_bins;
    const std::uint64_t n_strips = strips->n_strips;
    // An index as large as the table would cost as much reading as it saves.
    if (n_strips + 1 > (lut.n_entries() / 2 + 65536) / std::max<std::uint64_t>(n_bins, 1)) return nullptr;
    std::vector<std::uint64_t>& starts = strips->starts;
    // Row n_strips of this table holds each bin's end, so strip s always reads up to row s + 1,
    // including the last strip.
    starts.resize((n_strips + 1) * n_bins);
    const std::uint64_t strip_pixels = rows_per_strip * cols;
    // One flag is shared by every task; it is read only after parallel_for has returned, so a
    // relaxed store is enough.
    std::atomic<bool> ascending{true};
    with_lut_indices(lut, [&](const auto* idx) {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_bins, 16), [&](const auto& r) {
            for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
                const std::uint64_t end = lut.indptr[b + 1];
                std::uint64_t s = 0;
                std::uint64_t previous = 0;
                for (std::uint64_t e = lut.indptr[b]; e < end; ++e) {
                    const std::uint64_t p = idx[e];
                    // An unsorted or out-of-range pixel stops this bin with its starts unfilled;
                    // the whole index is then dropped at the check after the loop.
                    if (p < previous || p >= pixels) {
                        ascending.store(false, std::memory_order_relaxed);
                        return;
                    }
                    previous = p;
                    // This sets starts[s] to the first entry whose pixel is at or past strip s.
                    // With 8 pixels per strip and entries at pixels 3 and 20, strip 0 starts at
                    // the first entry, and strips 1 and 2 both start at the second. Strip 1 is
                    // therefore empty.
                    for (; s < n_strips && p >= s * strip_pixels; ++s) starts[s * n_bins + b] = e;
                }
                // Strips past the bin's last pixel, and the end row, get the bin's end, so their
                // slices are empty.
                for (; s <= n_strips; ++s) starts[s * n_bins + b] = end;
            }
        });
    });
    if (!ascending.load()) return nullptr;
    strips->active.resize(2 * n_strips);
    for (std::uint64_t s = 0; s < n_strips; ++s) {
        const std::uint64_t* from = starts.data() + s * n_bins;
        const std::uint64_t* to = from + n_bins;
        // This trims only leading and trailing bins with empty slices; empty bins in between are
        // still visited and add nothing.
        std::uint64_t lo = 0;
        while (lo < n_bins && from[lo] == to[lo]) ++lo;
        std::uint64_t hi = n_bins;
        while (hi > lo && from[hi - 1] == to[hi - 1]) --hi;
        strips->active[2 * s] = lo;
        strips->active[2 * s + 1] = hi;
    }
    return strips;
}

namespace {

// One bin's sums over its entries in one strip, read from the strip's pixels:
// the steps of the whole-image walk, entry for entry.
template <bool Coef, bool Masked, detail::VarMode Var>
struct StripChain {
    const double* coef;
    const std::uint8_t* mask;
    const double* pixels;
    std::uint64_t first_pixel;

    void add(double& signal, double& var, std::uint64_t e, std::uint64_t p) const {
        const double c = Coef ? coef[e] : 1.0;
        // The pixels span starts at the strip's first pixel. Every p read through starts lies in
        // strip s, so the offset stays inside the strip.
        const double x = pixels[p - first_pixel];
        detail::add_term<Coef, Masked>(signal, mask, p, c, x);
        if constexpr (Var == detail::VarMode::Poisson)
            detail::add_term<Coef, Masked>(var, mask, p, c * c, detail::poisson_of(x));
    }
};

// Bins [b0, b1) over their entries [from[b], to[b]), kBand bins in lockstep over
// their common length, then each alone.
template <class Chain, class Idx>
void add_bins(const Chain& chain, const Idx* idx, const std::uint64_t* from, const std::uint64_t* to,
              std::uint64_t b0, std::uint64_t b1, double* signal, double* var) {
    constexpr int G = detail::kBand;
    std::uint64_t b = b0;
    // Each group of G bins goes in lockstep for its shortest slice, then each bin finishes its own
    // tail. Every bin still adds its entries in entry order, so the sums match one bin at a time.
    for (; b + G <= b1; b += G) {
        double s[G];
        double v[G];
        std::uint64_t start[G];
        std::uint64_t common = to[b] - from[b];
        for (int g = 0; g < G; ++g) {
            s[g] = signal[b + g];
            v[g] = var[b + g];
            start[g] = from[b + g];
            common = std::min(common, to[b + g] - start[g]);
        }
        for (std::uint64_t i = 0; i < common; ++i) {
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) chain.add(s[g], v[g], start[g] + i, idx[start[g] + i]);
        }
        for (int g = 0; g < G; ++g) {
            for (std::uint64_t e = start[g] + common; e < to[b + g]; ++e) chain.add(s[g], v[g], e, idx[e]);
            signal[b + g] = s[g];
            var[b + g] = v[g];
        }
    }
    for (; b < b1; ++b) {
        double s = signal[b];
        double v = var[b];
        for (std::uint64_t e = from[b]; e < to[b]; ++e) chain.add(s, v, e, idx[e]);
        signal[b] = s;
        var[b] = v;
    }
}

}  // namespace

StripSums1d::StripSums1d(const CsrLut& lut, const LutStrips& strips, std::optional<std::span<const std::uint8_t>> mask,
                         bool poisson)
    : lut_(lut),
      strips_(strips),
      mask_(mask ? mask->data() : nullptr),
      poisson_(poisson),
      signal_(lut.n_rows(), 0.0),
      var_(lut.n_rows(), 0.0) {
    // This catches an index built for a different table or image shape before any strip is read.
    if (strips.n_bins != lut.n_rows() || strips.rows * strips.cols != lut.n_pixels)
        throw InternalFault("strip index made for another table");
    if (mask && mask->size() < lut.n_pixels) throw InternalFault("mask shorter than the table's image");
}

void StripSums1d::restart() {
    std::fill(signal_.begin(), signal_.end(), 0.0);
    std::fill(var_.begin(), var_.end(), 0.0);
}

void StripSums1d::add_strip(std::uint64_t s, std::span<const double> pixels) {
    if (s >= strips_.n_strips) throw InternalFault("strip index out of bounds");
    // Strips are rows_per_strip rows apart, so this offset is right even for a shorter last strip.
    const std::uint64_t first_pixel = s * strips_.rows_per_strip * strips_.cols;
    if (pixels.size() != strips_.strip_rows(s) * strips_.cols)
        equality_fault("strip pixels do not match its rows", pixels.size(), strips_.strip_rows(s) * strips_.cols);
    const std::uint64_t* from = strips_.starts.data() + s * strips_.n_bins;
    const std::uint64_t* to = from + strips_.n_bins;
    const std::uint64_t lo = strips_.active[2 * s];
    const std::uint64_t hi = strips_.active[2 * s + 1];
    // The coefficient and mask flags come through as compile-time values. Each combination, and
    // each variance mode, therefore gets its own StripChain.
    detail::dispatch(lut_, mask_, [&](const auto* idx, const double* coef, const std::uint8_t* m, auto has_coef,
                                      auto masked) {
        const auto run = [&]<detail::VarMode Var>() {
            const StripChain<has_coef(), masked(), Var> chain{coef, m, pixels.data(), first_pixel};
            add_bins(chain, idx, from, to, lo, hi, signal_.data(), var_.data());
        };
        if (poisson_)
            run.template operator()<detail::VarMode::Poisson>();
        else
            run.template operator()<detail::VarMode::None>();
    });
}

Integration1dOutput StripSums1d::finish(std::span<const double> norms) const {
    const std::uint64_t n = lut_.n_rows();
    if (norms.size() != n) equality_fault("normalisations do not match the table's rows", norms.size(), n);
    Integration1dOutput out;
    out.intensity.resize(n);
    if (poisson_) out.errors.emplace(n);
    for (std::uint64_t b = 0; b < n; ++b) {
        const detail::RowSums s{signal_[b], norms[b], var_[b]};
        out.intensity[b] = detail::finish_mean(s);
        // Errors exist only with poisson; otherwise out.errors stays empty.
        if (poisson_) (*out.errors)[b] = error_from_variance(detail::finish_variance(s));
    }
    out.radial = bin_centres(lut_);
    return out;
}

}  // namespace kestoral
