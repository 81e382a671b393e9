/*
 * Fits ellipses to detector points and splits a point list into rings. fit_conic_lsq solves a 5×5
 * normal system for the conic and derives the centre, semi-axes and angle from it, and
 * sampson_distance scores points against a conic. detect_ellipses_ransac draws five-point samples
 * from the unassigned points, keeps the fit with the most inliers, refits on them and removes
 * them, then repeats. merge_duplicate_ellipses joins near-identical results and
 * order_by_semi_major renumbers everything by size. The assignments vector is shared state: every
 * step that reorders or merges ellipses must rewrite it to match.
 */
#include "calibration/ellipse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "calibration/splitmix64.h"
#include "calibration/stable_sort.h"
#include "calibration/work_meter.h"

namespace kestoral::calibration {

namespace {

// Threshold below which a coefficient difference, determinant or gradient norm counts as zero.
constexpr double kTiny = 1e-30;

// The major-axis angle: the direction of the eigenvector of λ1 = (s - h) / 2.
// tan θ = (λ1 - A) / (B/2) cancels badly when the axis lies along d1 and B is
// small; both forms below are that same ratio rewritten without the difference.
double major_axis_angle(double a, double b, double c, double h) {
    // With B ≈ 0 the axes lie along d1 and d2, and the major axis follows the smaller of A and C.
    // A circle (A ≈ C) has no preferred direction, so 0 is returned.
    if (std::fabs(b) < kTiny) {
        if (std::fabs(a - c) < kTiny) return 0.0;
        return a < c ? 0.0 : M_PI / 2;
    }
    // For C ≥ A both (C - A) and h are non-negative, so their sum cannot cancel. For C < A both
    // terms of (C - A) - h are non-positive. Since h ≥ |B| > 0 here, neither denominator is zero.
    if (c >= a) return std::atan(-b / ((c - a) + h));
    return std::atan(((c - a) - h) / b);
}

}  // namespace

std::optional<EllipseFit> fit_conic_lsq(std::span<const Point> points) {
    if (points.size() < 5) return std::nullopt;
    // Normal equations of the least-squares problem Σ(φ·u - 1)² with φ = (x², xy, y², x, y): m
    // accumulates ΦᵀΦ and r accumulates Φᵀ1, because fixing F = -1 moves the constant to the
    // right-hand side.
    double m[5][5] = {};
    double r[5] = {};
    for (const auto& [x, y] : points) {
        const double xx = x * x;
        const double xy = x * y;
        const double yy = y * y;
        const double phi[5] = {xx, xy, yy, x, y};
        for (int i = 0; i < 5; ++i) {
            for (int k = 0; k < 5; ++k) m[i][k] += phi[i] * phi[k];
            r[i] += phi[i];
        }
    }

    // Gaussian elimination with partial pivoting, then back substitution. A column whose largest
    // remaining magnitude is below 1e-300 means the points fix no unique conic, as when they all
    // lie on one line.
    for (int i = 0; i < 5; ++i) {
        int pivot = i;
        double best = std::fabs(m[i][i]);
        for (int j = i + 1; j < 5; ++j) {
            if (std::fabs(m[j][i]) > best) {
                best = std::fabs(m[j][i]);
                pivot = j;
            }
        }
        if (best < 1e-300) return std::nullopt;
        if (pivot != i) {
            for (int k = 0; k < 5; ++k) std::swap(m[i][k], m[pivot][k]);
            std::swap(r[i], r[pivot]);
        }
        for (int j = i + 1; j < 5; ++j) {
            const double f = m[j][i] / m[i][i];
            for (int k = i; k < 5; ++k) m[j][k] -= m[i][k] * f;
            r[j] -= f * r[i];
        }
    }
    double u[5];
    for (int i = 4; i >= 0; --i) {
        double acc = r[i];
        for (int k = i + 1; k < 5; ++k) acc -= m[i][k] * u[k];
        u[i] = acc / m[i][i];
    }

    double a = u[0], b = u[1], c = u[2], d = u[3], e = u[4], f = -1.0;
    // Flipping every sign describes the same curve. It makes A positive, so the quadratic part is
    // positive definite once det > 0, and F becomes +1.
    if (a < 0.0) {
        a = -a, b = -b, c = -c, d = -d, e = -e;
        f = 1.0;
    }
    // 4AC - B² > 0 is the ellipse condition; the negated comparison also rejects NaN.
    const double det = 4.0 * a * c - b * b;
    if (!(det >= kTiny)) return std::nullopt;
    const double s = a + c;
    const double h = std::sqrt(b * b + (a - c) * (a - c));
    // Eigenvalues of the quadratic form [[A, B/2], [B/2, C]]; the smaller one lies along the major
    // axis.
    const double lambda1 = (s - h) * 0.5;
    const double lambda2 = (s + h) * 0.5;
    if (!(lambda1 > 0.0) || !(lambda2 > 0.0)) return std::nullopt;
    // The centre is where the gradient vanishes: 2A x + B y + D = 0 and B x + 2C y + E = 0 are
    // solved by Cramer's rule.
    const double x0 = (b * e - 2.0 * c * d) / det;
    const double y0 = (b * d - 2.0 * a * e) / det;
    // Q at the centre is its minimum, and only a negative minimum gives a real curve. Example:
    // points on the unit circle solve to A = C = 1 and B = D = E = 0, so det = 4, λ1 = λ2 = 1, the
    // centre is (0, 0), q0 = -1 and both semi-axes are 1.
    const double q0 = (((a * x0 * x0 + b * x0 * y0) + c * y0 * y0) + d * x0) + e * y0 + f;
    if (!(q0 < 0.0)) return std::nullopt;

    EllipseFit fit;
    fit.conic = {a, b, c, d, e, f};
    fit.center = {x0, y0};
    fit.semi_major = std::sqrt(-q0 / lambda1);
    fit.semi_minor = std::sqrt(-q0 / lambda2);
    fit.theta = major_axis_angle(a, b, c, h);
    return fit;
}

double sampson_distance(const Conic& conic, Point point) {
    const auto& [a, b, c, d, e, f] = conic;
    const auto [x, y] = point;
    const double gx = 2.0 * a * x + b * y + d;
    const double gy = 2.0 * c * y + b * x + e;
    const double n = std::sqrt(gy * gy + gx * gx);
    // Where the gradient vanishes the first-order distance is undefined, and infinity keeps such a
    // point from ever being an inlier.
    if (n < kTiny) return std::numeric_limits<double>::infinity();
    const double q = (((a * x * x + b * x * y) + c * y * y) + d * x) + e * y + f;
    // First-order estimate of the distance to the curve. For the unit circle and the point (2, 0),
    // Q = 3 and |∇Q| = 4, giving 0.75 against a true distance of 1.
    return std::fabs(q) / n;
}

namespace {

bool passes_axis_ratio(const EllipseFit& fit, const std::optional<double>& max_axis_ratio) {
    if (!max_axis_ratio) return true;
    // The 1e-12 floor keeps the division finite for a degenerate minor axis.
    const double ratio = fit.semi_major / std::fmax(fit.semi_minor, 1e-12);
    return ratio <= *max_axis_ratio;
}

template <class Indices>
std::vector<Point> points_at(std::span<const Point> points, const Indices& indices) {
    std::vector<Point> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) out.push_back(points[i]);
    return out;
}

void collect_inliers(const Conic& conic, std::span<const Point> points, std::span<const std::size_t> candidates,
                     double threshold, std::vector<std::size_t>& inliers) {
    // The comparison is strict, so a point exactly at the threshold is not an inlier. Only the
    // candidates are tested, so an already assigned point never joins a second ellipse.
    inliers.clear();
    for (std::size_t i : candidates) {
        if (sampson_distance(conic, points[i]) < threshold) inliers.push_back(i);
    }
}

// Five distinct indices of `remaining` (at least five long); repeated draws are discarded.
std::array<std::size_t, 5> draw_sample(SplitMix64& rng, const std::vector<std::size_t>& remaining) {
    std::array<std::size_t, 5> sample{};
    std::size_t drawn = 0;
    // Rejection sampling redraws any repeat. detect_ellipses_ransac only calls this with at least
    // five distinct indices, which lets the loop end.
    while (drawn < sample.size()) {
        const std::size_t index = remaining[rng.below(remaining.size())];
        if (std::find(sample.begin(), sample.begin() + drawn, index) == sample.begin() + drawn) sample[drawn++] = index;
    }
    return sample;
}

}  // namespace

// The first loop walks up to the root. The second walks the same path again, using exchange to
// read each old parent while re-pointing that node at the root.
std::size_t union_find_root(std::vector<std::size_t>& parent, std::size_t i) {
    std::size_t root = i;
    while (parent[root] != root) root = parent[root];
    while (parent[i] != root) i = std::exchange(parent[i], root);
    return root;
}

void order_by_semi_major(RansacEllipseResult& result) {
    std::vector<double> sizes;
    sizes.reserve(result.ellipses.size());
    for (const EllipseFit& e : result.ellipses) sizes.push_back(e.semi_major);
    const std::vector<std::size_t> order = stable_order_ascending(sizes);
    // position inverts the permutation: order[p] is the old index now at p. Example: sizes (30,
    // 10, 20) give order (1, 2, 0) and position (2, 0, 1), so points of old ellipse 0 now point at
    // 2.
    std::vector<std::uint64_t> position(order.size());
    for (std::size_t p = 0; p < order.size(); ++p) position[order[p]] = p;
    result.ellipses = permuted(std::span<const EllipseFit>(result.ellipses), order);
    for (auto& a : result.assignments) {
        if (a) a = position[*a];
    }
}

void merge_duplicate_ellipses(RansacEllipseResult& result, std::span<const Point> points,
                              const RansacEllipseOptions& options) {
    std::vector<EllipseFit>& ellipses = result.ellipses;
    const std::size_t n = ellipses.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    // A pair joins only when both the centre distance and the relative semi-major difference are
    // within their limits; a zero limit requires exact equality. Because unions go through roots,
    // a chain of close pairs forms one group even when its two ends are far apart.
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = k + 1; l < n; ++l) {
            const double dx = ellipses[k].center.first - ellipses[l].center.first;
            const double dy = ellipses[k].center.second - ellipses[l].center.second;
            const double distance = std::sqrt(dy * dy + dx * dx);
            const double larger = std::fmax(ellipses[k].semi_major, ellipses[l].semi_major);
            const double rel = std::fabs(ellipses[k].semi_major - ellipses[l].semi_major) / std::fmax(larger, 1e-30);
            if (distance <= options.dedupe_center_dist && rel <= options.dedupe_size_rel) {
                const std::size_t rk = union_find_root(parent, k);
                const std::size_t rl = union_find_root(parent, l);
                if (rk != rl) parent[rk] = rl;
            }
        }
    }

    // Groups in ascending order of their root; a group's position is its new index.
    std::vector<std::size_t> root_of(n);
    for (std::size_t i = 0; i < n; ++i) root_of[i] = union_find_root(parent, i);
    // n marks a non-root. Roots get consecutive group numbers in ascending index order.
    std::vector<std::size_t> group_of_root(n, n);
    std::size_t groups = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (root_of[root] == root) group_of_root[root] = groups++;
    }
    std::vector<std::uint64_t> new_index(n);
    for (std::size_t i = 0; i < n; ++i) new_index[i] = group_of_root[root_of[i]];

    // The lowest-indexed member of each group, kept unchanged when the group cannot be refit.
    std::vector<std::size_t> first_member(groups, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (first_member[new_index[i]] == n) first_member[new_index[i]] = i;
    }
    std::vector<EllipseFit> merged;
    merged.reserve(groups);
    std::vector<Point> group_points;
    for (std::uint64_t group = 0; group < groups; ++group) {
        group_points.clear();
        // Assignments still hold old indices here and are mapped through new_index. They are
        // renumbered only after every group has gathered its points.
        for (std::size_t p = 0; p < result.assignments.size(); ++p) {
            const auto& a = result.assignments[p];
            if (a && new_index[*a] == group) group_points.push_back(points[p]);
        }
        std::optional<EllipseFit> refit;
        if (group_points.size() >= 5) refit = fit_conic_lsq(group_points);
        merged.push_back(refit ? *refit : ellipses[first_member[group]]);
    }
    for (auto& a : result.assignments) {
        if (a) a = new_index[*a];
    }
    ellipses = std::move(merged);
}

RansacEllipseResult detect_ellipses_ransac(std::span<const Point> points, const RansacEllipseOptions& options,
                                           const InterruptCheck& interrupt) {
    RansacEllipseResult result;
    result.assignments.assign(points.size(), std::nullopt);
    std::vector<std::size_t> remaining(points.size());
    std::iota(remaining.begin(), remaining.end(), std::size_t{0});
    SplitMix64 rng(options.rng_seed);
    // A floor of five keeps draw_sample able to find five distinct indices.
    const std::uint64_t min_points = std::max<std::uint64_t>(options.min_inliers, 5);
    std::vector<std::size_t> inliers;
    std::vector<std::size_t> best_inliers;
    WorkMeter meter(interrupt);

    // Each pass adds at most one ellipse. The search stops at max_ellipses or when too few points
    // remain.
    while (result.ellipses.size() < options.max_ellipses && remaining.size() >= min_points) {
        std::optional<EllipseFit> best;
        best_inliers.clear();
        for (std::uint64_t iteration = 0; iteration < options.max_iterations; ++iteration) {
            meter.add(remaining.size() + 64);  // the inlier test of every remaining point, and the fit
            const std::array<std::size_t, 5> sample = draw_sample(rng, remaining);
            std::array<Point, 5> sample_points;
            for (std::size_t i = 0; i < sample.size(); ++i) sample_points[i] = points[sample[i]];
            const std::optional<EllipseFit> fit = fit_conic_lsq(sample_points);
            if (!fit || !passes_axis_ratio(*fit, options.max_axis_ratio)) continue;
            collect_inliers(fit->conic, points, remaining, options.inlier_threshold, inliers);
            // Only strictly more inliers replace the best, so among equal counts the earliest
            // sample wins.
            if (inliers.size() > best_inliers.size()) {
                best = fit;
                std::swap(best_inliers, inliers);
            }
        }
        // A failed pass ends the whole detection. !best covers max_iterations 0, and covers every
        // sample failing when min_inliers is 0.
        if (best_inliers.size() < options.min_inliers || !best) break;

        // The refit uses every inlier of the best sample and falls back to the sample's own fit.
        // The result is checked again, and its own inlier set, which may differ, is what gets
        // assigned.
        const std::optional<EllipseFit> refit = fit_conic_lsq(points_at(points, best_inliers));
        const EllipseFit final_fit = refit ? *refit : *best;
        if (!passes_axis_ratio(final_fit, options.max_axis_ratio)) break;
        collect_inliers(final_fit.conic, points, remaining, options.inlier_threshold, inliers);
        if (inliers.size() < options.min_inliers) break;

        const std::uint64_t k = result.ellipses.size();
        for (std::size_t i : inliers) result.assignments[i] = k;
        result.ellipses.push_back(final_fit);
        // Every point just assigned was in remaining, so this removes exactly the new inliers.
        std::erase_if(remaining, [&](std::size_t i) { return result.assignments[i].has_value(); });
    }

    // Merging is skipped when both tolerances are non-positive, leaving every RANSAC ellipse
    // separate.
    if ((options.dedupe_center_dist > 0.0 || options.dedupe_size_rel > 0.0) && result.ellipses.size() >= 2) {
        merge_duplicate_ellipses(result, points, options);
    }
    // Sorting comes after merging, so the merged indices end up in ascending size order.
    order_by_semi_major(result);
    return result;
}

}  // namespace kestoral::calibration
