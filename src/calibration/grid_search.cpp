/*
 * Finds starting geometries by brute force and refines the best of them. run_grid_search derives
 * ring angles from the calibrant and thins the peaks into a GridScoring. It lays a CandidateGrid
 * over distance, two tilts and two centre offsets around the peak centroid. best_grid_scores
 * scores every candidate in parallel by how many peaks land near a ring and keeps the top few, and
 * refine_geometry_lm then polishes each one. The tan² windows must be rebuilt by
 * set_grid_tan_windows whenever tolerance_rad or ring_angles change, because score_grid_candidate
 * uses them to reject peaks before the atan2.
 */
#include "calibration/grid_search.h"

#include "calibration/stable_sort.h"
#include "calibration/work_meter.h"
#include "error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_reduce.h>

namespace kestoral::calibration {

namespace {

// Returns nullopt on overflow: __builtin_mul_overflow reports it and the remaining factors are
// skipped.
std::optional<std::uint64_t> checked_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (std::uint64_t factor : factors) {
        if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
    }
    return product;
}

// The product of the factors in decimal, exact at any size: base-10^9 limbs, lowest first.
std::string exact_product(std::initializer_list<std::uint64_t> factors) {
    // Each limb is below 10^9, so limb × factor + carry stays below 2^94 and fits the 128-bit
    // intermediate.
    constexpr std::uint64_t kBase = 1000000000;
    std::vector<std::uint64_t> limbs{1};
    for (std::uint64_t factor : factors) {
        unsigned __int128 carry = 0;
        for (std::uint64_t& limb : limbs) {
            const unsigned __int128 value = static_cast<unsigned __int128>(limb) * factor + carry;
            limb = static_cast<std::uint64_t>(value % kBase);
            carry = value / kBase;
        }
        // Leftover carry becomes new high limbs. A zero factor leaves all-zero limbs, which the
        // trim below reduces to "0". Example: 10^9 × 3 goes {1} → {0, 1} → {0, 3}, printed as "3"
        // then "000000000".
        for (; carry != 0; carry /= kBase) limbs.push_back(static_cast<std::uint64_t>(carry % kBase));
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    std::string text = std::to_string(limbs.back());
    for (auto limb = limbs.rbegin() + 1; limb != limbs.rend(); ++limb) {
        const std::string part = std::to_string(*limb);
        // Lower limbs are padded to nine digits; only the highest is printed unpadded.
        text += std::string(9 - part.size(), '0') + part;
    }
    return text;
}

struct RankedScore {
    GridScore score;
    std::uint64_t index;
};

// Strict "ranks before"; the index makes it a total order, so the kept set is the
// same whatever the chunks and the order they are merged in.
bool ranks_before(const RankedScore& a, const RankedScore& b) {
    // More distinct rings rank first, then more matched peaks, then the lower candidate index.
    if (a.score.n_rings_hit != b.score.n_rings_hit) return a.score.n_rings_hit > b.score.n_rings_hit;
    if (a.score.n_matched != b.score.n_matched) return a.score.n_matched > b.score.n_matched;
    return a.index < b.index;
}

// The best `keep` entries seen so far, as a heap whose top is the worst kept one.
class TopScores {
public:
    explicit TopScores(std::uint64_t keep = 1) : keep_(keep) {}

    void offer(const RankedScore& entry) {
        // A std heap under ranks_before keeps at its front the element that ranks last. That worst
        // kept entry is the one compared and evicted.
        if (entries_.size() < keep_) {
            entries_.push_back(entry);
            std::push_heap(entries_.begin(), entries_.end(), ranks_before);
        } else if (ranks_before(entry, entries_.front())) {
            std::pop_heap(entries_.begin(), entries_.end(), ranks_before);
            entries_.back() = entry;
            std::push_heap(entries_.begin(), entries_.end(), ranks_before);
        }
    }

    void absorb(const TopScores& other) {
        for (const RankedScore& entry : other.entries_) offer(entry);
    }

    std::vector<GridScore> ranked() && {
        // sort_heap orders ascending under ranks_before, so the best score comes first. The &&
        // qualifier allows sorting the entries in place.
        std::sort_heap(entries_.begin(), entries_.end(), ranks_before);
        std::vector<GridScore> scores;
        scores.reserve(entries_.size());
        for (const RankedScore& entry : entries_) scores.push_back(entry.score);
        return scores;
    }

private:
    std::uint64_t keep_;
    std::vector<RankedScore> entries_;
};

}  // namespace

void check_grid_candidate_count(const GridSearchOptions& options) {
    // A step count of 0 counts as one step, the same as in CandidateGrid.
    const std::uint64_t distances = std::max<std::uint64_t>(options.distance_steps, 1);
    const std::uint64_t tilts = std::max<std::uint64_t>(options.rot_steps, 1);
    const std::uint64_t offsets = std::max<std::uint64_t>(options.poni_steps, 1);
    const std::optional<std::uint64_t> count = checked_product({distances, tilts, tilts, offsets, offsets});
    if (count && *count <= kMaxGridCandidates) return;
    // The exact product is printed even when it overflows 64 bits. Example: 100 distances, 50
    // tilts and 20 offsets give 100 × 2500 × 400 = 100000000 candidates.
    throw ValueError("the grid has " + exact_product({distances, tilts, tilts, offsets, offsets}) + " candidates (" +
                     std::to_string(distances) + " distances × " + std::to_string(tilts) + "² tilts × " +
                     std::to_string(offsets) + "² offsets); at most " + std::to_string(kMaxGridCandidates) +
                     " can be searched");
}

double linspace_at(double a, double b, std::uint64_t n, std::uint64_t i) {
    // With fewer than two points only a is produced. Example: a = -2, b = 2, n = 5 and i = 3 give
    // step 1 and the value 1.0.
    if (n < 2) return a;
    const double step = (b - a) / static_cast<double>(n - 1);
    return static_cast<double>(i) * step + a;
}

// Distances are spaced geometrically: min 0.1, max 0.4 and 3 steps give ratio 2 and the distances
// 0.1, 0.2 and 0.4. size_ stays empty when the candidate count overflows.
CandidateGrid::CandidateGrid(const GridSearchOptions& options, double centroid1, double centroid2, double pixel1,
                             double pixel2)
    : options_(options),
      centroid1_(centroid1),
      centroid2_(centroid2),
      pixel1_(pixel1),
      pixel2_(pixel2),
      n_distances_(std::max<std::uint64_t>(options.distance_steps, 1)),
      n_tilts_(std::max<std::uint64_t>(options.rot_steps, 1)),
      n_offsets_(std::max<std::uint64_t>(options.poni_steps, 1)),
      distance_ratio_(options.distance_steps >= 2
                          ? std::pow(options.distance_max / options.distance_min,
                                     1.0 / static_cast<double>(options.distance_steps - 1))
                          : 1.0),
      size_(checked_product({n_distances_, n_tilts_, n_tilts_, n_offsets_, n_offsets_})) {}

GridCandidate CandidateGrid::at(std::uint64_t index) const {
    // Mixed-radix decode with offset2 fastest and distance slowest. Example with 3 offsets and 2
    // tilts, index 17: offset2 = 2, then 5 gives offset1 = 2, then 1 gives tilt2 = 1, tilt1 = 0
    // and distance 0.
    const std::uint64_t offset2 = index % n_offsets_;
    index /= n_offsets_;
    const std::uint64_t offset1 = index % n_offsets_;
    index /= n_offsets_;
    const std::uint64_t tilt2 = index % n_tilts_;
    index /= n_tilts_;
    const std::uint64_t tilt1 = index % n_tilts_;
    const std::uint64_t distance = index / n_tilts_;

    const double rot_max = options_.rot_max;
    const double radius = options_.poni_search_radius_px;
    const double o1 = linspace_at(-radius, radius, options_.poni_steps, offset1);
    const double o2 = linspace_at(-radius, radius, options_.poni_steps, offset2);
    GridCandidate candidate;
    // The distance is distance_min × ratio^i; a single step uses distance_min alone.
    candidate.distance = options_.distance_steps >= 2
                             ? std::pow(distance_ratio_, static_cast<double>(distance)) * options_.distance_min
                             : options_.distance_min;
    // Offsets are in pixels about the centroid. Adding 0.5 moves to the pixel centre before
    // scaling by the pixel size, as the peak positions do.
    candidate.poni1 = (0.5 + (centroid1_ + o1)) * pixel1_;
    candidate.poni2 = (0.5 + (centroid2_ + o2)) * pixel2_;
    candidate.rot1 = linspace_at(-rot_max, rot_max, options_.rot_steps, tilt1);
    candidate.rot2 = linspace_at(-rot_max, rot_max, options_.rot_steps, tilt2);
    return candidate;
}

GridScoring make_grid_scoring(std::span<const Point> peaks,
                              std::span<const std::optional<double>> ring_angles, double pixel1, double pixel2,
                              const GridSearchOptions& options) {
    GridScoring scoring;
    scoring.pixel1 = pixel1;
    scoring.pixel2 = pixel2;
    scoring.tolerance_rad = options.tolerance_rad;
    // Only the first max_ring_index rings are considered, and rings without an angle are dropped,
    // so indices here need not equal calibrant ring numbers.
    const std::size_t rings = static_cast<std::size_t>(std::min<std::uint64_t>(options.max_ring_index, ring_angles.size()));
    for (std::size_t k = 0; k < rings; ++k) {
        if (ring_angles[k]) scoring.ring_angles.push_back(*ring_angles[k]);
    }
    set_grid_tan_windows(scoring);
    // No peak can score with max_peaks 0: every candidate scores 0 and none is refined.
    if (options.max_peaks == 0) return scoring;
    const std::uint64_t n = peaks.size();
    // The stride is ceil(n / max_peaks), and every stride-th peak is kept. Example: 1000 peaks
    // with max_peaks 300 give stride 4 and 250 peaks.
    const std::uint64_t stride = n <= options.max_peaks ? 1 : n / options.max_peaks + (n % options.max_peaks != 0);
    scoring.peak_positions.reserve(static_cast<std::size_t>((n + stride - 1) / stride));
    for (std::uint64_t i = 0; i < n; i += stride) {
        const auto& [d1, d2] = peaks[static_cast<std::size_t>(i)];
        scoring.peak_positions.emplace_back((d1 + 0.5) * pixel1, (d2 + 0.5) * pixel2);
    }
    return scoring;
}

void set_grid_tan_windows(GridScoring& scoring) {
    constexpr double kHalfPi = 1.5707963267948966;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Far wider than the few ulps by which tan, the ratio and atan2 can disagree.
    constexpr double kMargin = 1e-9;
    const double tolerance = scoring.tolerance_rad;
    scoring.window_lows.clear();
    scoring.window_highs.clear();
    // Empty window lists turn off the prefilter in score_grid_candidate.
    if (tolerance >= kHalfPi) return;  // a window covers every angle
    std::vector<std::pair<double, double>> windows;
    // An empty or NaN tolerance matches nothing: no window at all.
    for (double angle : tolerance > 0.0 ? std::span<const double>(scoring.ring_angles) : std::span<const double>()) {
        const double low = angle - tolerance - kMargin;
        const double high = angle + tolerance + kMargin;
        if (low >= kHalfPi || high <= 0.0) continue;  // 2θ of a peak in front lies in [0, π/2)
        // tan² is increasing on [0, π/2), so an angle window maps onto a tan² window, with its
        // ends clamped at 0 and at +inf.
        const double tan_low = low <= 0.0 ? 0.0 : std::tan(low);
        const double tan_high = high >= kHalfPi ? kInf : std::tan(high);
        windows.emplace_back(tan_low * tan_low, tan_high * tan_high);
    }
    if (windows.empty()) {
        scoring.window_lows.push_back(kInf);  // nothing lies in it, and the list is not empty
        scoring.window_highs.push_back(kInf);
        return;
    }
    std::vector<double> lows;
    for (const auto& window : windows) lows.push_back(window.first);
    // Windows sorted by their low end are merged while they overlap. This leaves disjoint
    // intervals whose lows and highs both ascend, which outside_every_window relies on.
    for (std::size_t i : stable_order_ascending(lows)) {
        if (!scoring.window_lows.empty() && windows[i].first <= scoring.window_highs.back()) {
            scoring.window_highs.back() = std::max(scoring.window_highs.back(), windows[i].second);
        } else {
            scoring.window_lows.push_back(windows[i].first);
            scoring.window_highs.push_back(windows[i].second);
        }
    }
}

namespace {

// Whether tan² 2θ lies outside every window; NaN does. Counting the windows that start
// at or below it, without branches, beats a scan that stops early.
bool outside_every_window(double tan_squared, const GridScoring& scoring) {
    // Because the windows are disjoint and sorted, only the last window starting at or below the
    // value can contain it. A NaN satisfies no comparison, so started stays 0.
    std::size_t started = 0;
    for (double low : scoring.window_lows) started += tan_squared >= low ? 1 : 0;
    return started == 0 || !(tan_squared <= scoring.window_highs[started - 1]);
}

}  // namespace

GridScore score_grid_candidate(const GridCandidate& candidate, const GridScoring& scoring,
                               std::span<std::uint64_t> ring_stamps, std::uint64_t stamp) {
    const double s1 = std::sin(candidate.rot1);
    const double c1 = std::cos(candidate.rot1);
    const double s2 = std::sin(candidate.rot2);
    const double c2 = std::cos(candidate.rot2);
    const double length = candidate.distance;
    const std::span<const double> angles = scoring.ring_angles;
    const bool windowed = !scoring.window_lows.empty();
    GridScore score{0, 0, candidate};
    for (const auto& [p1, p2] : scoring.peak_positions) {
        const double x1 = p1 - candidate.poni1;
        const double x2 = p2 - candidate.poni2;
        // (t1, t2, t3) is the peak offset rotated by rot1 and rot2 and shifted by the distance. 2θ
        // below is its angle from the t3 axis, so tan² 2θ = (t1² + t2²) / t3² when t3 > 0.
        const double t1 = (s1 * x2 * s2 + c2 * x1) - s2 * (length * c1);
        const double t2 = c1 * x2 + length * s1;
        const double t3 = (s2 * x1 - c2 * s1 * x2) + length * c1 * c2;
        const double radius_squared = t2 * t2 + t1 * t1;
        // Only where t3² neither underflows nor overflows does the ratio stand for the angle.
        if (windowed && t3 > 1e-100 && t3 < 1e100 && outside_every_window(radius_squared / (t3 * t3), scoring)) {
            continue;
        }
        const double two_theta = std::atan2(std::sqrt(radius_squared), t3);
        // This picks the nearest ring strictly within the tolerance; on equal differences the
        // lower ring index is kept.
        double best = scoring.tolerance_rad;
        std::size_t match = angles.size();
        for (std::size_t k = 0; k < angles.size(); ++k) {
            const double difference = std::abs(two_theta - angles[k]);
            if (difference < best) {
                best = difference;
                match = k;
            }
        }
        if (match == angles.size()) continue;
        ++score.n_matched;
        // ring_stamps is shared by every candidate of a chunk. Stamping with this candidate's own
        // value counts each ring once without clearing the array.
        if (ring_stamps[match] != stamp) {
            ring_stamps[match] = stamp;
            ++score.n_rings_hit;
        }
    }
    return score;
}

std::vector<GridScore> best_grid_scores(const CandidateGrid& grid, const GridScoring& scoring, std::uint64_t keep,
                                        const InterruptCheck& interrupt) {
    const std::optional<std::uint64_t> count = grid.size();
    // No grid, an oversized grid, keep 0, no peaks or no rings all give no starts.
    if (!count || *count > kMaxGridCandidates || keep == 0 || scoring.peak_positions.empty() ||
        scoring.ring_angles.empty()) {
        return {};
    }
    // Each pool thread counts its own work over all the chunks it scores.
    tbb::enumerable_thread_specific<WorkMeter> meters([&] { return WorkMeter(interrupt); });
    // Grain 64 sets the smallest chunk. The body receives a TopScores by value, either the
    // identity or a partial result, and the join folds the right result into the left. The total
    // order of ranks_before makes the result independent of the split.
    TopScores best = tbb::parallel_reduce(
        tbb::blocked_range<std::uint64_t>(0, *count, 64), TopScores(keep),
        [&](const tbb::blocked_range<std::uint64_t>& range, TopScores top) {
            // Stamps are candidate index + 1, so no two candidates share one and none is 0.
            std::vector<std::uint64_t> ring_stamps(scoring.ring_angles.size(), 0);
            WorkMeter& meter = meters.local();
            for (std::uint64_t index = range.begin(); index != range.end(); ++index) {
                meter.add(scoring.peak_positions.size() + 16);
                GridScore score = score_grid_candidate(grid.at(index), scoring, ring_stamps, index + 1);
                // Candidates matching no peak are never kept.
                if (score.n_matched > 0) top.offer({score, index});
            }
            return top;
        },
        [](TopScores left, const TopScores& right) {
            left.absorb(right);
            return left;
        });
    return std::move(best).ranked();
}

std::optional<GridSearchOutcome> run_grid_search(std::span<const Point> peaks, const Calibrant& calibrant,
                                                 double wavelength, double pixel1, double pixel2,
                                                 const GridSearchOptions& options, const LossKind& loss,
                                                 std::uint64_t max_iter, double tol,
                                                 const std::array<bool, kParameterCount>& free,
                                                 const InterruptCheck& interrupt) {
    // With no peaks there is no centroid to centre the grid on.
    if (peaks.empty()) return std::nullopt;
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (const auto& [d1, d2] : peaks) {
        sum1 += d1;
        sum2 += d2;
    }
    const double count = static_cast<double>(peaks.size());
    const double centroid1 = sum1 / count;
    const double centroid2 = sum2 / count;

    std::vector<std::optional<double>> ring_angles;
    ring_angles.reserve(calibrant.d_spacings.size());
    // ring_two_theta gives nullopt for rings the wavelength cannot reach, and make_grid_scoring
    // drops those.
    for (double d : calibrant.d_spacings) ring_angles.push_back(ring_two_theta(wavelength, d));
    const GridScoring scoring = make_grid_scoring(peaks, ring_angles, pixel1, pixel2, options);
    const CandidateGrid grid(options, centroid1, centroid2, pixel1, pixel2);
    const std::vector<GridScore> starts =
        best_grid_scores(grid, scoring, std::max<std::uint64_t>(options.top_k, 1), interrupt);
    if (starts.empty()) return std::nullopt;

    CalibrationPoints points;
    points.d1.reserve(peaks.size());
    points.d2.reserve(peaks.size());
    for (const auto& [d1, d2] : peaks) {
        points.d1.push_back(d1);
        points.d2.push_back(d2);
    }
    points.ring.assign(peaks.size(), std::nullopt);
    RefineOptions refine_options;
    refine_options.loss = loss;
    // assign_tol is at least 0.005 rad.
    refine_options.assign_tol = options.tolerance_rad > 0.005 ? options.tolerance_rad : 0.005;
    refine_options.max_iter = max_iter;
    refine_options.tol = tol;
    refine_options.free = free;
    // Rings start unassigned, and refinement assigns them itself.
    refine_options.auto_assign = true;

    std::optional<GridSearchOutcome> best;
    // One meter spans all refinements, so interrupt checks see their combined work.
    WorkMeter meter(interrupt);
    for (const GridScore& score : starts) {
        const GridCandidate& candidate = score.candidate;
        PoniGeometry start;
        start.pixel1 = pixel1;
        start.pixel2 = pixel2;
        start.distance = candidate.distance;
        start.poni1 = candidate.poni1;
        start.poni2 = candidate.poni2;
        start.rot1 = candidate.rot1;
        start.rot2 = candidate.rot2;
        start.wavelength = wavelength;
        RefineOutcome refined = refine_geometry_lm(start, points, calibrant.d_spacings, refine_options, meter);
        auto* result = std::get_if<CalibrationResult>(&refined);
        // Starts whose refinement yields no CalibrationResult are skipped; if all are skipped the
        // search returns nullopt.
        if (result == nullptr) continue;
        // Only a strictly smaller residual replaces; a NaN never does.
        if (!best || result->rms_rad < best->calibration.rms_rad) {
            best = GridSearchOutcome{std::move(*result), 0, score.n_matched, candidate};
        }
    }
    // n_starts counts every start tried, including those whose refinement failed.
    if (best) best->n_starts = starts.size();
    return best;
}

}  // namespace kestoral::calibration
