/*
 * Tests the calibration grid search. CandidateGrid enumerates a distance, two tilts and two PONI
 * offsets in a fixed nested order, with its values spaced by linspace_at. make_grid_scoring
 * samples peaks into metre positions and collects ring angles. score_grid_candidate counts peaks
 * within tolerance of a ring, and best_grid_scores ranks the candidates. Scoring takes a stamp
 * vector plus a per-call stamp value, so ring hits are recorded without clearing the vector. The
 * tests pin grid order and ends, overflow and bound refusals with exact counts, tie rules, the
 * tan-window shortcut, and a ranking that matches a stable sort on any thread count.
 */
#include "calibration/grid_search.h"
#include "error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

namespace kestoral::calibration {
namespace {

using Peak = Point;

TEST(GridSearchLinspace, EndsAndDegenerateCounts) {
    EXPECT_EQ(linspace_at(-2.0, 2.0, 0, 0), -2.0);
    EXPECT_EQ(linspace_at(-2.0, 2.0, 1, 0), -2.0);
    EXPECT_EQ(linspace_at(-2.0, 2.0, 5, 0), -2.0);
    EXPECT_EQ(linspace_at(-2.0, 2.0, 5, 2), 0.0);
    EXPECT_EQ(linspace_at(-2.0, 2.0, 5, 4), 2.0);
    const double third = 0.1 / 3.0;
    // n = 4 over 0..0.1 has step 0.1/3. The last point is computed as 3·step + start, not taken
    // from the end, and must match those bits.
    EXPECT_EQ(linspace_at(0.0, 0.1, 4, 3), 3.0 * third + 0.0);
}

TEST(GridSearchCandidates, DefaultGridOrderAndEnds) {
    const GridSearchOptions options;
    const CandidateGrid grid(options, 100.0, 200.0, 1e-4, 2e-4);
    // Default options give 14 distances × 13² tilts × 5² offsets = 59150 candidates.
    ASSERT_EQ(grid.size(), std::optional<std::uint64_t>(14u * 13 * 13 * 5 * 5));

    const GridCandidate first = grid.at(0);
    EXPECT_EQ(first.distance, 0.05);
    EXPECT_EQ(first.rot1, -options.rot_max);
    EXPECT_EQ(first.rot2, -options.rot_max);
    // poni = (0.5 + centre + offset) × pixel. The first offset is −200 px, and with 5 steps the
    // offsets run −200, −100, …, 200.
    EXPECT_EQ(first.poni1, (0.5 + (100.0 + -200.0)) * 1e-4);
    EXPECT_EQ(first.poni2, (0.5 + (200.0 + -200.0)) * 2e-4);

    // The innermost loop is the second offset, then the first, then rot2, rot1, distance.
    EXPECT_EQ(grid.at(1).poni2, (0.5 + (200.0 + -100.0)) * 2e-4);
    // Index 5 moves the first offset to −100 once all 5 second offsets have been used.
    EXPECT_EQ(grid.at(5).poni1, (0.5 + (100.0 + -100.0)) * 1e-4);
    EXPECT_EQ(grid.at(25).rot2, linspace_at(-options.rot_max, options.rot_max, 13, 1));
    EXPECT_EQ(grid.at(25 * 13).rot1, linspace_at(-options.rot_max, options.rot_max, 13, 1));
    // Distances are geometric with ratio q = (0.6/0.05)^(1/13), so the last of 14 is 0.05·q¹³,
    // which is 0.6 up to rounding.
    const double q = std::pow(0.6 / 0.05, 1.0 / 13.0);
    // 25 × 169 candidates share each distance: all offsets times all tilt pairs.
    EXPECT_EQ(grid.at(25 * 169).distance, std::pow(q, 1.0) * 0.05);

    const GridCandidate last = grid.at(*grid.size() - 1);
    EXPECT_EQ(last.distance, std::pow(q, 13.0) * 0.05);
    // The last tilt is computed as 12·step + start, just like the earlier points.
    EXPECT_EQ(last.rot1, 12.0 * ((options.rot_max - -options.rot_max) / 12.0) + -options.rot_max);
    EXPECT_EQ(last.poni1, (0.5 + (100.0 + 200.0)) * 1e-4);
}

// A poni_steps of 0 acts like 1, and one-step axes take their lower end: distance_min, −rot_max
// and the −200 px offset.
TEST(GridSearchCandidates, SingleStepsTakeTheLowerEnds) {
    GridSearchOptions options;
    options.distance_steps = 1;
    options.rot_steps = 1;
    options.poni_steps = 0;
    const CandidateGrid grid(options, 10.0, 20.0, 1.0, 1.0);
    ASSERT_EQ(grid.size(), std::optional<std::uint64_t>(1));
    const GridCandidate only = grid.at(0);
    EXPECT_EQ(only.distance, options.distance_min);
    EXPECT_EQ(only.rot1, -options.rot_max);
    EXPECT_EQ(only.rot2, -options.rot_max);
    EXPECT_EQ(only.poni1, 0.5 + (10.0 + -200.0));
}

TEST(GridSearchCandidates, OverflowingCountHasNoSize) {
    // Every pair overflows 64 bits once multiplied out. For example, 14 × (2^31)² × 25 exceeds
    // 2^64.
    for (auto [rot_steps, poni_steps] : {std::pair<std::uint64_t, std::uint64_t>{1ull << 32, 1},
                                         {1, 1ull << 32},
                                         {std::numeric_limits<std::uint64_t>::max(), 1},
                                         {1ull << 31, 1}}) {
        GridSearchOptions options;
        options.rot_steps = rot_steps;
        options.poni_steps = poni_steps;
        EXPECT_EQ(CandidateGrid(options, 0, 0, 1, 1).size(), std::nullopt) << rot_steps << " " << poni_steps;
    }
    // Scoring an unsizable grid finds nothing rather than wrapping.
    GridSearchOptions options;
    options.rot_steps = 1ull << 32;
    const std::vector<Peak> peaks = {{1.0, 1.0}};
    const std::vector<std::optional<double>> rings = {0.1};
    const GridScoring scoring = make_grid_scoring(peaks, rings, 1e-4, 1e-4, options);
    EXPECT_TRUE(best_grid_scores(CandidateGrid(options, 1.0, 1.0, 1e-4, 1e-4), scoring, 8).empty());
    // Nor does it score a grid that fits 64 bits but is beyond the bound (that would run for ever).
    options.rot_steps = 13;
    // 2^40 × 13² × 5² is about 2^52, which fits in 64 bits but is far above the 2^32 search bound.
    options.distance_steps = 1ull << 40;
    ASSERT_TRUE(CandidateGrid(options, 1.0, 1.0, 1e-4, 1e-4).size().has_value());
    EXPECT_TRUE(best_grid_scores(CandidateGrid(options, 1.0, 1.0, 1e-4, 1e-4), scoring, 8).empty());
}

GridSearchOptions grid_of(std::uint64_t distances, std::uint64_t tilts, std::uint64_t offsets) {
    GridSearchOptions options;
    options.distance_steps = distances;
    options.rot_steps = tilts;
    options.poni_steps = offsets;
    return options;
}

// Returns the ValueError text from check_grid_candidate_count, or an empty string when the count
// is accepted.
std::string grid_count_error(const GridSearchOptions& options) {
    try {
        check_grid_candidate_count(options);
    } catch (const ValueError& error) {
        return error.what();
    }
    return "";
}

TEST(GridSearchCandidates, CountBeyondTheBoundIsRefusedWithTheExactCount) {
    EXPECT_EQ(grid_count_error(GridSearchOptions{}), "");
    EXPECT_EQ(grid_count_error(grid_of(1ull << 32, 0, 1)), "");  // 0 steps count as 1
    EXPECT_EQ(grid_count_error(grid_of(1, 1ull << 16, 1)), "");
    // 65537² = 4295098369 is just one tilt step past the bound. The message states the exact count
    // and its factors.
    EXPECT_EQ(grid_count_error(grid_of(1, (1ull << 16) + 1, 1)),
              "the grid has 4295098369 candidates (1 distances × 65537² tilts × 1² offsets); "
              "at most 4294967296 can be searched");
    EXPECT_EQ(grid_count_error(grid_of((1ull << 32) + 1, 1, 1)).substr(0, 34), "the grid has 4294967297 candidates");
    // Beyond 64 bits the count is still exact.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // (2^64 − 1)^5 is printed in full, so the count is exact well past 64 bits.
    EXPECT_EQ(grid_count_error(grid_of(most, most, most)),
              "the grid has 213598703592091008181606125998297113754762061466708003831564"
              "6755056884185109834672074087649509375 candidates "
              "(18446744073709551615 distances × 18446744073709551615² tilts × 18446744073709551615² offsets); "
              "at most 4294967296 can be searched");
    EXPECT_EQ(grid_count_error(grid_of(1ull << 32, 1ull << 32, 5)).substr(0, 55),
              "the grid has 1980704062856608439838598758400 candidates");
}

// max_peaks 400 over 1000 peaks keeps every third peak here (0, 3, …, 999), giving 334. Positions
// are (index + 0.5) × pixel on each axis.
TEST(GridSearchScoring, PeakSamplingAndScoringRings) {
    std::vector<Peak> peaks;
    for (int i = 0; i < 1000; ++i) peaks.emplace_back(i, 2.0 * i);
    GridSearchOptions options;
    const std::vector<std::optional<double>> rings = {0.1, std::nullopt, 0.3, 0.4};

    options.max_peaks = 400;
    // Ring index 3 takes the first three rings. The null one is dropped, leaving 0.1 and 0.3.
    options.max_ring_index = 3;  // counts the ring without an angle
    GridScoring scoring = make_grid_scoring(peaks, rings, 1e-4, 2e-4, options);
    ASSERT_EQ(scoring.peak_positions.size(), 334u);
    EXPECT_EQ(scoring.peak_positions[1], Peak((3.0 + 0.5) * 1e-4, (6.0 + 0.5) * 2e-4));
    EXPECT_EQ(scoring.peak_positions.back().first, (999.0 + 0.5) * 1e-4);
    EXPECT_EQ(scoring.ring_angles, (std::vector<double>{0.1, 0.3}));

    peaks.resize(400);
    // At or under the cap every peak is kept, and a cap of 0 keeps none.
    EXPECT_EQ(make_grid_scoring(peaks, rings, 1e-4, 2e-4, options).peak_positions.size(), 400u);
    options.max_peaks = 0;
    EXPECT_TRUE(make_grid_scoring(peaks, rings, 1e-4, 2e-4, options).peak_positions.empty());
    options.max_ring_index = 0;
    EXPECT_TRUE(make_grid_scoring(peaks, rings, 1e-4, 2e-4, options).ring_angles.empty());
}

// A perpendicular candidate: each peak's 2θ is atan2(|x|, L), so ring angles can be set
// exactly at or around it.
TEST(GridSearchScoring, MatchNeedsStrictlyLessThanToleranceAndTiesGoEarly) {
    const GridCandidate candidate{0.1, 0.0, 0.0, 0.0, 0.0};
    GridScoring scoring;
    scoring.pixel1 = scoring.pixel2 = 1.0;
    scoring.peak_positions = {{0.03, 0.04}};
    // 2θ of the peak at (0.03, 0.04) m with pixel size 1 at distance 0.1 is atan2(0.05, 0.1).
    const double two_theta = std::atan2(std::sqrt(0.04 * 0.04 + 0.03 * 0.03), 0.1 * 1.0 * 1.0);
    // Stamps start at 0. Each call passes a new stamp value, so hits from earlier calls are not
    // counted.
    std::vector<std::uint64_t> stamps(2, 0);

    scoring.ring_angles = {two_theta + 0.004};
    // A tolerance exactly equal to the gap gives no match, while one ulp more gives a match.
    scoring.tolerance_rad = std::abs(two_theta - scoring.ring_angles[0]);
    EXPECT_EQ(score_grid_candidate(candidate, scoring, stamps, 1).n_matched, 0u);
    scoring.tolerance_rad = std::nextafter(scoring.tolerance_rad, 1.0);
    EXPECT_EQ(score_grid_candidate(candidate, scoring, stamps, 2).n_matched, 1u);

    // Equidistant rings (offsets of 2^-10 are exact here): the earlier wins, the later stays unhit.
    scoring.ring_angles = {two_theta - 0x1p-10, two_theta + 0x1p-10};
    scoring.tolerance_rad = 0.01;
    ASSERT_EQ(two_theta - scoring.ring_angles[0], scoring.ring_angles[1] - two_theta);
    EXPECT_EQ(score_grid_candidate(candidate, scoring, stamps, 3).n_rings_hit, 1u);
    // Only the first ring received this call's stamp 3.
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{3, 0}));

    // A NaN 2θ matches nothing.
    scoring.peak_positions = {{std::numeric_limits<double>::quiet_NaN(), 0.0}};
    EXPECT_EQ(score_grid_candidate(candidate, scoring, stamps, 4).n_matched, 0u);
}

// The tan 2θ windows only skip peaks that cannot match: every candidate of a steep
// grid (peaks far behind 90° included) scores as with every 2θ computed.
TEST(GridSearchScoring, TanWindowsChangeNoScore) {
    std::vector<Peak> peaks;
    for (int i = 0; i < 97; ++i) peaks.emplace_back(1000.0 + 37.0 * std::cos(i * 1.3) * i, 900.0 + 29.0 * std::sin(i * 0.7) * i);
    // The rings include a null entry, angles past π/2 and a negative angle.
    const std::vector<std::optional<double>> rings = {0.05, 0.2, 0.21, std::nullopt, 0.5, 1.2, 1.5, 1.58, 2.5, -0.001};
    GridSearchOptions options;
    options.rot_max = 1.4;
    options.distance_min = 0.01;
    options.distance_steps = 6;
    options.rot_steps = 9;
    options.poni_steps = 3;
    options.poni_search_radius_px = 3000.0;
    const CandidateGrid grid(options, 1000.0, 900.0, 1e-4, 1e-4);
    for (double tolerance : {0.008, 0.03, 1e-12, 0.0, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
        options.tolerance_rad = tolerance;
        const GridScoring windowed = make_grid_scoring(peaks, rings, 1e-4, 1e-4, options);
        GridScoring exact = windowed;
        exact.window_lows.clear();
        exact.window_highs.clear();
        std::vector<std::uint64_t> stamps_a(exact.ring_angles.size(), 0);
        std::vector<std::uint64_t> stamps_b(exact.ring_angles.size(), 0);
        std::uint64_t matched = 0;
        for (std::uint64_t i = 0; i < *grid.size(); ++i) {
            const GridScore a = score_grid_candidate(grid.at(i), windowed, stamps_a, i + 1);
            const GridScore b = score_grid_candidate(grid.at(i), exact, stamps_b, i + 1);
            ASSERT_EQ(a, b) << "tolerance " << tolerance << ", candidate " << i;
            matched += a.n_matched;
        }
        if (tolerance == 0.008) {
            // This checks that the comparison is not vacuous: the realistic tolerance does produce
            // matches.
            EXPECT_GT(matched, 1000u);
        }
    }
}

// Brute force: score every candidate, stable-sort, take the first `keep` with a match.
std::vector<GridScore> reference_best(const CandidateGrid& grid, const GridScoring& scoring, std::uint64_t keep) {
    std::vector<GridScore> all;
    std::vector<std::uint64_t> stamps(scoring.ring_angles.size(), 0);
    for (std::uint64_t i = 0; i < *grid.size(); ++i) all.push_back(score_grid_candidate(grid.at(i), scoring, stamps, i + 1));
    std::stable_sort(all.begin(), all.end(), [](const GridScore& a, const GridScore& b) {
        return a.n_rings_hit != b.n_rings_hit ? a.n_rings_hit > b.n_rings_hit : a.n_matched > b.n_matched;
    });
    std::vector<GridScore> taken;
    for (const GridScore& score : all) {
        if (taken.size() == keep) break;
        if (score.n_matched > 0) taken.push_back(score);
    }
    return taken;
}

TEST(GridSearchRanking, SameStartsAsStableSortOnAnyThreadCount) {
    // Peaks on three rings of a perpendicular detector 0.1 m away, centred at pixel (50, 50).
    const double pixel = 1e-4;
    std::vector<Peak> peaks;
    for (double radius : {20.0, 35.0, 45.0}) {
        for (int i = 0; i < 24; ++i) {
            // 24 steps of this angle make a full turn, so each ring gets 24 evenly spaced peaks.
            const double phi = 0.2617993877991494 * i;
            peaks.emplace_back(49.5 + radius * std::cos(phi), 49.5 + radius * std::sin(phi));
        }
    }
    std::vector<std::optional<double>> rings;
    // Ring angles are exact for distance 0.1: 2θ = atan(radius·pixel / 0.1).
    for (double radius : {20.0, 35.0, 45.0}) rings.push_back(std::atan(radius * pixel / 0.1));
    GridSearchOptions options;
    options.distance_min = 0.05;
    options.distance_max = 0.2;
    options.distance_steps = 3;
    options.rot_max = 0.1;
    options.rot_steps = 3;
    options.poni_search_radius_px = 2.0;
    options.poni_steps = 3;
    options.tolerance_rad = 2e-3;
    // With the +0.5 in the PONI formula, centre 49.5 puts the PONI at 50·pixel, the same point the
    // peak positions are centred on. Distances are 0.05, 0.1 and 0.2, tilts are −0.1, 0 and 0.1,
    // and offsets are −2, 0 and 2 px.
    const CandidateGrid grid(options, 49.5, 49.5, pixel, pixel);
    const GridScoring scoring = make_grid_scoring(peaks, rings, pixel, pixel, options);

    // keep 100000 exceeds the 243 candidates, so every matching candidate is returned.
    for (std::uint64_t keep : {1ull, 8ull, 50ull, 100000ull}) {
        const std::vector<GridScore> expected = reference_best(grid, scoring, keep);
        ASSERT_FALSE(expected.empty());
        for (int threads : {1, 4}) {
            tbb::task_arena arena(threads);
            const auto best = arena.execute([&] { return best_grid_scores(grid, scoring, keep); });
            EXPECT_EQ(best, expected) << "keep " << keep << ", threads " << threads;
        }
    }
    // The true geometry is on the grid (distance 0.1, no tilt, no offset) and hits all rings.
    const GridScore top = best_grid_scores(grid, scoring, 1).front();
    EXPECT_EQ(top.n_rings_hit, 3u);
    EXPECT_EQ(top.n_matched, peaks.size());
    EXPECT_EQ(top.candidate.distance, 0.1);
    EXPECT_EQ(top.candidate.rot1, 0.0);
}

TEST(GridSearchRanking, UnmatchedCandidatesAreNeverKept) {
    GridSearchOptions options;
    options.distance_steps = 2;
    options.rot_steps = 1;
    options.poni_steps = 1;
    const std::vector<Peak> peaks = {{0.0, 0.0}};
    const std::vector<std::optional<double>> rings = {3.0};  // out of reach of every candidate
    const GridScoring scoring = make_grid_scoring(peaks, rings, 1e-4, 1e-4, options);
    // When no candidate matches, the result is empty rather than filled with zero-score entries.
    EXPECT_TRUE(best_grid_scores(CandidateGrid(options, 0, 0, 1e-4, 1e-4), scoring, 8).empty());
}

}  // namespace
}  // namespace kestoral::calibration
