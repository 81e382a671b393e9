/*
 * Matches ellipses to calibrant rings by trying each ellipse as anchor on each of the first usable
 * rings, predicting the other ellipses' tan 2θ from their semi-major ratio to the anchor, and
 * keeping the hypothesis whose scales (semi-major over tan 2θ) agree best within ratio_tolerance.
 * usable_rings converts the d-spacings once; best_match picks the ring for one ellipse; spread_of
 * measures how far the scales disagree. On each side of the anchor, matched rings must move
 * strictly away from it as the ellipse order does.
 */
#include "calibration/ring_identity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calibration/calibrant.h"

namespace kestoral::calibration {

namespace {

struct UsableRing {
    std::uint64_t ring;
    double tan_two_theta;
};

// Rings stay in calibrant order, which gives best_match its tie rule; those with no angle or a
// non-positive or non-finite tangent are dropped.
std::vector<UsableRing> usable_rings(std::span<const double> d_spacings, double wavelength) {
    std::vector<UsableRing> rings;
    for (std::size_t k = 0; k < d_spacings.size(); ++k) {
        const std::optional<double> two_theta = ring_two_theta(wavelength, d_spacings[k]);
        if (!two_theta) continue;
        const double t = std::tan(*two_theta);
        if (std::isfinite(t) && t > 0.0) rings.push_back({k, t});
    }
    return rings;
}

// The ring of `rings` beyond `last` (above it when outward, below when inward)
// nearest to the predicted tan 2θ within the tolerance; the lowest ring wins ties.
const UsableRing* best_match(const std::vector<UsableRing>& rings, double predicted, std::uint64_t last, bool outward,
                             double tolerance) {
    // The floor keeps the division defined for a zero or negative prediction.
    const double den = std::fmax(predicted, 1e-30);
    const UsableRing* best = nullptr;
    double best_err = 0.0;
    for (const UsableRing& ring : rings) {
        if (outward ? ring.ring <= last : ring.ring >= last) continue;
        const double err = std::fabs(ring.tan_two_theta - predicted) / den;
        if (!(err <= tolerance)) continue;
        if (best == nullptr || err < best_err) {
            best = &ring;
            best_err = err;
        }
    }
    return best;
}

// Largest relative deviation of the scales from their mean; NaN terms are ignored.
double spread_of(const std::vector<double>& ratios) {
    if (ratios.size() < 2) return 0.0;
    double sum = 0.0;
    for (double r : ratios) sum += r;
    const double mean = sum / static_cast<double>(ratios.size());
    const double den = std::fmax(mean, 1e-30);
    double spread = 0.0;
    for (double r : ratios) spread = std::fmax(spread, std::fabs(r - mean) / den);
    return spread;
}

}  // namespace

RingIdResult identify_rings_by_ratio(std::span<const EllipseFit> ellipses, std::span<const double> d_spacings,
                                     double wavelength, const RingIdOptions& options) {
    const std::size_t n = ellipses.size();
    RingIdResult result;
    if (n == 0) return result;
    result.ring_index.assign(n, std::nullopt);

    const std::vector<UsableRing> rings = usable_rings(d_spacings, wavelength);
    if (rings.empty()) return result;

    const double tolerance = options.ratio_tolerance;
    // Anchors are positions in the usable list, not calibrant indices, so rings without an angle
    // do not use up the max_anchor_ring limit.
    const std::uint64_t last_position = std::min<std::uint64_t>(rings.size() - 1, options.max_anchor_ring);
    double best_spread = std::numeric_limits<double>::infinity();
    std::uint64_t best_matched = 0;
    std::vector<std::optional<std::uint64_t>> best(n, std::nullopt);

    std::vector<std::optional<std::uint64_t>> assignment(n);
    std::vector<double> ratios;
    for (std::size_t m0 = 0; m0 < n; ++m0) {
        const double a0 = ellipses[m0].semi_major;
        if (!(a0 > 0.0)) continue;
        for (std::uint64_t position = 0; position <= last_position; ++position) {
            const UsableRing& anchor = rings[position];
            const double t0 = anchor.tan_two_theta;
            assignment.assign(n, std::nullopt);
            assignment[m0] = anchor.ring;
            ratios.assign(1, a0 / t0);
            std::uint64_t matched = 1;

            const auto walk = [&](std::size_t m, std::uint64_t& last, bool outward) {
                const double a = ellipses[m].semi_major;
                // Anchor a0 = 100 on tan 0.1 predicts 0.15 for a = 150; a ring at 0.152 is off by
                // 1.3% and matches at the default 0.02, adding the scale 986.8 beside 1000, a
                // spread of 0.0066.
                const double predicted = (a / a0) * t0;
                const UsableRing* match = best_match(rings, predicted, last, outward, tolerance);
                // An unmatched ellipse leaves `last` unchanged, so a later ellipse may still take
                // the next ring.
                if (match == nullptr) return;
                assignment[m] = match->ring;
                ++matched;
                ratios.push_back(a / match->tan_two_theta);
                last = match->ring;
            };
            std::uint64_t last = anchor.ring;
            for (std::size_t m = m0 + 1; m < n; ++m) walk(m, last, true);
            last = anchor.ring;
            for (std::size_t m = m0; m-- > 0;) walk(m, last, false);

            const double spread = spread_of(ratios);
            // Only a strictly smaller spread replaces the best, so the earliest anchor ellipse and
            // ring win ties, and best_matched is the count of the lowest-spread hypothesis rather
            // than the largest count seen.
            if (spread <= tolerance && matched >= options.min_matches && spread < best_spread) {
                best_spread = spread;
                best_matched = matched;
                best = assignment;
            }
        }
    }

    if (best_matched >= options.min_matches) {
        result.ring_index = std::move(best);
        result.n_matched = best_matched;
        result.confident = true;
    }
    // The ring of the first ellipse in input order, whichever ellipse anchored the winning
    // hypothesis; absent when that ellipse stayed unmatched or no hypothesis was accepted.
    result.anchor_ring = result.ring_index[0];
    return result;
}

}  // namespace kestoral::calibration
