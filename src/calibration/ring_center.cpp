/*
 * Estimates the rings' common centre by a seeded random search: each trial draws three distinct
 * peaks, solves for the centre of the circle through them, and scores that centre with
 * RadialScorer by how many peaks fall in the most populated radial bands around it. One scorer is
 * built per call and reused across trials, so its buffers are allocated once. Draws come only from
 * SplitMix64 seeded by options.rng_seed, so equal peaks and options give the same centre.
 */
#include "calibration/ring_center.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "calibration/splitmix64.h"
#include "calibration/work_meter.h"
#include "math/saturate.h"

namespace kestoral::calibration {

namespace {

// Radial histogram of the peaks around one candidate; the score is the sum of its
// top-k bins. When there are more bins than peaks, only the non-empty bins are
// kept (sorted bin indices, counted in runs), which gives the same score without
// allocating the bin count.
class RadialScorer {
public:
    // Dense counters are chosen only when bins do not outnumber peaks, so clearing them costs no
    // more than visiting the peaks; sorted_ never needs more than min(bins, peaks) entries in
    // either mode.
    RadialScorer(std::uint64_t bins, std::size_t n_peaks, const RingCenterOptions& options)
        : bins_(bins), options_(options), dense_(bins <= n_peaks) {
        if (dense_) {
            counters_.resize(bins);
        } else {
            indices_.reserve(n_peaks);
        }
        sorted_.reserve(std::min<std::uint64_t>(bins, n_peaks));
    }

    std::uint64_t score(std::span<const Point> peaks, double ca, double cb) {
        if (bins_ == 0) return 0;
        if (dense_) {
            std::fill(counters_.begin(), counters_.end(), 0);
        } else {
            indices_.clear();
        }
        for (const auto& [a, b] : peaks) {
            const double da = a - ca;
            const double db = b - cb;
            const double rho = std::sqrt(da * da + db * db);
            // NaN or infinite distances and those at or beyond max_radius_px go into no bin.
            if (!(std::isfinite(rho) && rho < options_.max_radius_px)) continue;
            const std::uint64_t k = saturating_u64(rho / options_.radial_bin_width);
            if (k >= bins_) continue;
            if (dense_) {
                ++counters_[k];
            } else {
                indices_.push_back(k);
            }
        }
        sorted_.clear();
        if (dense_) {
            sorted_.assign(counters_.begin(), counters_.end());
        } else {
            std::sort(indices_.begin(), indices_.end());
            // Runs of equal sorted indices become one count per non-empty bin: [3,3,7,3] sorts to
            // [3,3,3,7] and gives [3,1], a score of 4 with top_k_bins of 2 or more, as the dense
            // counters would give.
            for (std::size_t i = 0; i < indices_.size();) {
                std::size_t j = i;
                while (j < indices_.size() && indices_[j] == indices_[i]) ++j;
                sorted_.push_back(j - i);
                i = j;
            }
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(options_.top_k_bins, sorted_.size()));
        std::partial_sort(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(k), sorted_.end(),
                          std::greater<>());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < k; ++i) total += sorted_[i];
        return total;
    }

private:
    std::uint64_t bins_;
    const RingCenterOptions& options_;
    bool dense_;
    std::vector<std::uint64_t> counters_;
    std::vector<std::uint64_t> indices_;
    std::vector<std::uint64_t> sorted_;
};

}  // namespace

std::optional<Point> ring_center_ransac(std::span<const Point> peaks, const RingCenterOptions& options,
                                        const InterruptCheck& interrupt) {
    const std::size_t n = peaks.size();
    // The distinct-index draws below could never finish with fewer than three peaks.
    if (n < 3 || options.max_trials == 0) return std::nullopt;
    const std::uint64_t bins = saturating_u64(std::ceil(options.max_radius_px / options.radial_bin_width));
    SplitMix64 rng(options.rng_seed);
    RadialScorer scorer(bins, n, options);
    std::optional<Point> best;
    std::uint64_t best_score = 0;
    WorkMeter meter(interrupt);
    // A scored trial visits every peak and ranks at most that many bins.
    const std::uint64_t steps_per_trial = 2 * std::min<std::uint64_t>(n, bins) + n + 16;

    for (std::uint64_t trial = 0; trial < options.max_trials; ++trial) {
        // Charged before the trial, so rejected trials also count toward the interrupt check.
        meter.add(steps_per_trial);
        const std::uint64_t i0 = rng.below(n);
        std::uint64_t i1 = rng.below(n);
        while (i1 == i0) i1 = rng.below(n);
        std::uint64_t i2 = rng.below(n);
        while (i2 == i0 || i2 == i1) i2 = rng.below(n);
        const auto [a0, b0] = peaks[i0];
        const auto [a1, b1] = peaks[i1];
        const auto [a2, b2] = peaks[i2];

        // Subtracting the circle equations of peaks 0 and 1, and of 1 and 2, leaves a linear
        // system in the centre, solved by Cramer's rule: for (0,0), (2,0), (0,2), p = -4, q = 0
        // and det = 16, giving the centre (1, 1).
        const double p = a0 * a0 + b0 * b0 - a1 * a1 - b1 * b1;
        const double q = a1 * a1 + b1 * b1 - a2 * a2 - b2 * b2;
        const double det = 2.0 * (b1 - b2) * (2.0 * (a0 - a1)) - 2.0 * (a1 - a2) * (2.0 * (b0 - b1));
        // Nearly collinear peaks lie on no finite circle.
        if (std::fabs(det) < 1e-12) continue;
        const double ca = (2.0 * (b1 - b2) * p - 2.0 * (b0 - b1) * q) / det;
        const double cb = (2.0 * (a0 - a1) * q - 2.0 * (a1 - a2) * p) / det;

        const double ra = a0 - ca;
        const double rb = b0 - cb;
        const double radius = std::sqrt(ra * ra + rb * rb);
        if (!std::isfinite(radius)) continue;
        if (std::fabs(ca) > options.max_radius_px || std::fabs(cb) > options.max_radius_px) continue;

        const std::uint64_t score = scorer.score(peaks, ca, cb);
        // The first acceptable centre is kept even with score 0; later ones replace it only on a
        // strictly higher score, so the earliest trial wins ties.
        if (!best || score > best_score) {
            best = Point{ca, cb};
            best_score = score;
        }
    }
    return best;
}

}  // namespace kestoral::calibration
