#pragma once
// Brute-force search over detector geometries: every candidate of a coarse grid is
// scored by the peaks that fall on a calibrant ring, and the best are refined.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/calibrant.h"
#include "calibration/point.h"
#include "calibration/refinement.h"

namespace kestoral::calibration {

struct GridSearchOptions {
    double distance_min = 0.05;  // m
    double distance_max = 0.6;   // m
    std::uint64_t distance_steps = 14;
    double rot_max = 1.0471975511965976;  // rad
    std::uint64_t rot_steps = 13;
    double poni_search_radius_px = 200.0;
    std::uint64_t poni_steps = 5;
    double tolerance_rad = 8.0e-3;
    std::uint64_t max_peaks = 400;
    std::uint64_t max_ring_index = 12;
    std::uint64_t top_k = 8;
};

struct GridCandidate {
    double distance = 0.0;  // m
    double poni1 = 0.0;     // m
    double poni2 = 0.0;     // m
    double rot1 = 0.0;      // rad
    double rot2 = 0.0;      // rad

    bool operator==(const GridCandidate&) const = default;
};

struct GridScore {
    std::uint64_t n_rings_hit = 0;
    std::uint64_t n_matched = 0;
    GridCandidate candidate;

    bool operator==(const GridScore&) const = default;
};

// The most candidates a search scores: far more than any useful grid (the defaults
// give 59150), few enough to end in hours rather than never.
inline constexpr std::uint64_t kMaxGridCandidates = std::uint64_t{1} << 32;

// ValueError naming the exact candidate count (distances × tilts² × offsets², even
// beyond 64 bits) when it exceeds kMaxGridCandidates.
void check_grid_candidate_count(const GridSearchOptions& options);

// Value i of n evenly spaced values from a to b; n of 0 or 1 gives a.
double linspace_at(double a, double b, std::uint64_t n, std::uint64_t i);

// The candidate grid (distance outermost, then rot1, rot2, offset 1, offset 2),
// enumerated by index so that no list of candidates is ever materialised.
class CandidateGrid {
public:
    CandidateGrid(const GridSearchOptions& options, double centroid1, double centroid2, double pixel1, double pixel2);

    // Number of candidates, or nothing when it does not fit 64 bits.
    std::optional<std::uint64_t> size() const { return size_; }
    GridCandidate at(std::uint64_t index) const;

private:
    GridSearchOptions options_;
    double centroid1_, centroid2_, pixel1_, pixel2_;
    std::uint64_t n_distances_, n_tilts_, n_offsets_;
    double distance_ratio_;
    std::optional<std::uint64_t> size_;
};

// What scoring reads: the peaks with their half-pixel-shifted positions in metres,
// the scoring ring angles and the match tolerance.
struct GridScoring {
    std::vector<Point> peak_positions;  // ((d1 + 0.5) * pixel1, (d2 + 0.5) * pixel2)
    std::vector<double> ring_angles;
    double pixel1 = 0.0;
    double pixel2 = 0.0;
    double tolerance_rad = 0.0;
    // Ascending, disjoint ranges [low, high] of tan² 2θ, a little wider than the rings'
    // match windows: a peak in front of the detector (2θ < π/2) outside all of them
    // cannot match, so its exact 2θ is never needed. Empty: every 2θ is computed.
    std::vector<double> window_lows;
    std::vector<double> window_highs;
};

// Fills the tan² 2θ windows of the scoring's rings and tolerance (none for a tolerance
// of π/2 or more, which covers every angle).
void set_grid_tan_windows(GridScoring& scoring);

// Scoring peaks (every s-th when there are more than max_peaks) and scoring ring
// angles; `ring_angles` holds one optional 2θ per calibrant ring.
GridScoring make_grid_scoring(std::span<const Point> peaks,
                              std::span<const std::optional<double>> ring_angles, double pixel1, double pixel2,
                              const GridSearchOptions& options);

// `ring_stamps` has one entry per scoring ring; `stamp` must differ from every entry.
GridScore score_grid_candidate(const GridCandidate& candidate, const GridScoring& scoring,
                               std::span<std::uint64_t> ring_stamps, std::uint64_t stamp);

// The best `keep` scores with at least one matched peak, best first: more rings hit,
// then more peaks matched, then lower candidate index. Scored in parallel on the
// calling thread's pool; the result does not depend on the thread count. A grid of
// more than kMaxGridCandidates scores nothing. `interrupt` is consulted by the pool
// threads as they score.
std::vector<GridScore> best_grid_scores(const CandidateGrid& grid, const GridScoring& scoring, std::uint64_t keep,
                                        const InterruptCheck& interrupt = {});

struct GridSearchOutcome {
    CalibrationResult calibration;  // of the winning refinement
    std::uint64_t n_starts = 0;
    std::uint64_t n_matched = 0;  // the winning start's
    GridCandidate start;
};

// Nothing when no ring has an angle, no candidate matches a peak or every refinement
// of the best-ranked candidates fails.
std::optional<GridSearchOutcome> run_grid_search(std::span<const Point> peaks, const Calibrant& calibrant,
                                                 double wavelength, double pixel1, double pixel2,
                                                 const GridSearchOptions& options, const LossKind& loss,
                                                 std::uint64_t max_iter, double tol,
                                                 const std::array<bool, kParameterCount>& free,
                                                 const InterruptCheck& interrupt = {});

}  // namespace kestoral::calibration
