/*
 * Refines a detector geometry by Levenberg–Marquardt so that control points land on their
 * calibrant rings in 2θ. Each evaluation does three things: it assigns rings to unlabelled points
 * when auto-assignment is on, takes residuals from ForwardModel's 2θ, and derives Huber-style
 * weights into a weighted squared cost. Every iteration builds a forward-difference Jacobian over
 * the free parameters, solves the damped normal equations, and accepts the trial geometry only
 * when the cost drops. Lambda is halved on success and multiplied by ten on failure. The WorkMeter
 * is fed an estimated step count before each heavy phase.
 */
#include "calibration/refinement.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

#include "calibration/calibrant.h"
#include "calibration/float_format.h"

namespace kestoral::calibration {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// This is the square root of double epsilon, used as a relative forward-difference step.
constexpr double kStepFraction = 1.4901161193847656e-08;  // 2^-26

// Any index other than the six listed falls through to wavelength, kWavelength included.
double& parameter(PoniGeometry& geometry, std::size_t k) {
    switch (k) {
        case kDistance: return geometry.distance;
        case kPoni1: return geometry.poni1;
        case kPoni2: return geometry.poni2;
        case kRot1: return geometry.rot1;
        case kRot2: return geometry.rot2;
        case kRot3: return geometry.rot3;
        default: return geometry.wavelength;
    }
}

// Lengths and wavelength scale the step by their magnitude, with a floor. Distance 0.1 gives h ≈
// 1.49e-9, while 0.001 is floored to 0.01 and gives ≈ 1.49e-10. Rotations use an absolute step of
// 2^-26 radians.
double step_size(const PoniGeometry& geometry, std::size_t k) {
    double scale = 1.0;
    switch (k) {
        case kDistance: scale = std::max(std::fabs(geometry.distance), 0.01); break;
        case kPoni1: scale = std::max(std::fabs(geometry.poni1), 0.01); break;
        case kPoni2: scale = std::max(std::fabs(geometry.poni2), 0.01); break;
        case kWavelength: scale = std::max(std::fabs(geometry.wavelength), 1e-11); break;
        default: break;
    }
    return scale * kStepFraction;
}

// Empty entries are kept in place so that indices still match d_spacings; assignment and residuals
// skip them.
std::vector<std::optional<double>> ring_angles(double wavelength, std::span<const double> d_spacings) {
    std::vector<std::optional<double>> angles;
    angles.reserve(d_spacings.size());
    for (double d : d_spacings) angles.push_back(ring_two_theta(wavelength, d));
    return angles;
}

struct Evaluation {
    std::vector<std::optional<std::uint64_t>> assignments;
    Residuals residuals;
    std::vector<double> weights;
    double cost = 0.0;
};

Evaluation evaluate(const CalibrationPoints& points, const PoniGeometry& geometry, std::span<const double> d_spacings,
                    const RefineOptions& options) {
    Evaluation evaluation;
    // Points that already carry a ring keep it; only unlabelled points are assigned.
    evaluation.assignments = options.auto_assign
                                 ? assign_points_to_rings(points, geometry, d_spacings, options.assign_tol)
                                 : points.ring;
    evaluation.residuals = compute_residuals(points, geometry, d_spacings, evaluation.assignments);
    evaluation.weights = robust_weights(evaluation.residuals, options.loss);
    for (std::size_t i = 0; i < evaluation.weights.size(); ++i) {
        const double r = evaluation.residuals.value[i];
        evaluation.cost += evaluation.weights[i] * r * r;
    }
    return evaluation;
}

// Solves A·x = b in place by Gaussian elimination with partial pivoting; false when singular.
bool solve_in_place(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
    // The matrix is n×n row-major and is destroyed by the call. b is overwritten with the
    // solution.
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        double largest = std::fabs(a[col * n + col]);
        for (std::size_t row = col + 1; row < n; ++row) {
            const double magnitude = std::fabs(a[row * n + col]);
            if (magnitude > largest) {
                largest = magnitude;
                pivot = row;
            }
        }
        // The pivot threshold is absolute, not relative to the matrix scale.
        if (largest < 1e-300) return false;
        if (pivot != col) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[col * n + j], a[pivot * n + j]);
            std::swap(b[col], b[pivot]);
        }
        for (std::size_t row = col + 1; row < n; ++row) {
            const double factor = a[row * n + col] / a[col * n + col];
            // The loop starts at col because entries left of it are already zero.
            for (std::size_t j = col; j < n; ++j) a[row * n + j] -= factor * a[col * n + j];
            b[row] -= factor * b[col];
        }
    }
    // Back substitution: each b[j] with j > i already holds its solved unknown.
    for (std::size_t i = n; i-- > 0;) {
        double sum = b[i];
        for (std::size_t j = i + 1; j < n; ++j) sum -= a[i * n + j] * b[j];
        b[i] = sum / a[i * n + i];
    }
    return true;
}

// chi2 is the unweighted sum of squares over valid residuals. rms divides by at least one, so it
// is 0 when no residual is valid.
CalibrationResult make_result(const PoniGeometry& start, const PoniGeometry& geometry, Evaluation&& evaluation,
                              std::uint64_t n_iter) {
    CalibrationResult result;
    result.geometry = geometry;
    // Pixel sizes and the spline are never among the refined parameters, so they are copied back
    // from start.
    result.geometry.pixel1 = start.pixel1;
    result.geometry.pixel2 = start.pixel2;
    result.geometry.spline_file = start.spline_file;
    result.assignments = std::move(evaluation.assignments);
    result.inliers.reserve(evaluation.weights.size());
    for (double weight : evaluation.weights) result.inliers.push_back(weight > 0.0);
    std::uint64_t n_valid = 0;
    for (std::size_t i = 0; i < evaluation.residuals.value.size(); ++i) {
        if (!evaluation.residuals.valid[i]) continue;
        const double r = evaluation.residuals.value[i];
        result.chi2 += r * r;
        ++n_valid;
    }
    result.n_iter = n_iter;
    result.rms_rad = std::sqrt(result.chi2 / static_cast<double>(n_valid == 0 ? 1 : n_valid));
    return result;
}

}  // namespace

std::string RefineError::message() const {
    const auto number = [this](std::size_t i) { return std::to_string(fields[i]); };
    switch (kind) {
        case Kind::NoControlPoints: return "no control points provided";
        case Kind::Underdetermined:
            return "underdetermined: " + number(0) + " effective points < " + number(1) + " free parameters";
        case Kind::SingularNormalMatrix: return "normal-equations matrix is singular";
        case Kind::UnassignedPoint:
            return "point " + number(0) + " has no ring assigned but auto_assign_rings is off";
        case Kind::RingOutOfRange:
            return "point " + number(0) + " references ring " + number(1) + " but calibrant has only " + number(2) +
                   " rings";
        case Kind::InvalidWavelength: return "wavelength must be positive and finite";
        case Kind::NonFiniteStart:
            return std::string("start ") + kStartValues[fields[0] % std::size(kStartValues)] +
                   " must be finite, got " + format_float(std::bit_cast<double>(fields[1]));
    }
    return {};
}

// The rotations' sines and cosines are computed once here, so two_theta calls need only sqrt and
// atan2.
ForwardModel::ForwardModel(const PoniGeometry& geometry)
    : pixel1_(geometry.pixel1),
      pixel2_(geometry.pixel2),
      poni1_(geometry.poni1),
      poni2_(geometry.poni2),
      distance_(geometry.distance),
      s1_(std::sin(geometry.rot1)),
      c1_(std::cos(geometry.rot1)),
      s2_(std::sin(geometry.rot2)),
      c2_(std::cos(geometry.rot2)),
      s3_(std::sin(geometry.rot3)),
      c3_(std::cos(geometry.rot3)) {}

double ForwardModel::two_theta(double d1, double d2) const {
    const double s1 = s1_, c1 = c1_, s2 = s2_, c2 = c2_, s3 = s3_, c3 = c3_;
    const double L = distance_;
    // Adding 0.5 measures from the pixel centre: pixel 0 sits at 0.5·pixel1 − poni1.
    const double x1 = (d1 + 0.5) * pixel1_ - poni1_;
    const double x2 = (d2 + 0.5) * pixel2_ - poni2_;
    const double t1 = x1 * c2 * c3 + x2 * (s1 * s2 * c3 - c1 * s3) - L * (c1 * s2 * c3 + s1 * s3);
    const double t2 = x1 * c2 * s3 + x2 * (s1 * s2 * s3 + c1 * c3) - L * (c1 * s2 * s3 - s1 * c3);
    const double t3 = x1 * s2 - x2 * c2 * s1 + L * c1 * c2;
    // Radial magnitude over the axial component gives 2θ in [0, π], which stays correct past 90°
    // when t3 is negative.
    return std::atan2(std::sqrt(t1 * t1 + t2 * t2), t3);
}

std::vector<double> points_two_theta(const PoniGeometry& geometry, const CalibrationPoints& points) {
    const ForwardModel model(geometry);
    const std::size_t n = std::min(points.d1.size(), points.d2.size());
    std::vector<double> two_theta(n);
    for (std::size_t i = 0; i < n; ++i) two_theta[i] = model.two_theta(points.d1[i], points.d2[i]);
    return two_theta;
}

std::vector<std::optional<std::uint64_t>> assign_points_to_rings(const CalibrationPoints& points,
                                                                 const PoniGeometry& geometry,
                                                                 std::span<const double> d_spacings,
                                                                 double assign_tol) {
    const std::vector<double> two_theta = points_two_theta(geometry, points);
    const std::vector<std::optional<double>> rings = ring_angles(geometry.wavelength, d_spacings);
    std::vector<std::optional<std::uint64_t>> assignments = points.ring;
    for (std::size_t i = 0; i < assignments.size() && i < two_theta.size(); ++i) {
        if (assignments[i]) continue;
        std::optional<std::uint64_t> best;
        double best_difference = 0.0;
        for (std::size_t k = 0; k < rings.size(); ++k) {
            if (!rings[k]) continue;
            const double difference = std::fabs(*rings[k] - two_theta[i]);
            // The comparison is strict, so on a tie the lower ring index wins.
            if (!best || difference < best_difference) {
                best = k;
                best_difference = difference;
            }
        }
        // The tolerance is inclusive. A NaN 2θ makes best_difference NaN, so the comparison fails
        // and the point stays unassigned.
        if (best && assign_tol >= best_difference) assignments[i] = best;
    }
    return assignments;
}

Residuals compute_residuals(const CalibrationPoints& points, const PoniGeometry& geometry,
                            std::span<const double> d_spacings,
                            std::span<const std::optional<std::uint64_t>> assignments) {
    const std::vector<double> two_theta = points_two_theta(geometry, points);
    const std::vector<std::optional<double>> rings = ring_angles(geometry.wavelength, d_spacings);
    const std::size_t n = std::min(two_theta.size(), assignments.size());
    Residuals residuals{std::vector<double>(n, 0.0), std::vector<bool>(n, false)};
    for (std::size_t i = 0; i < n; ++i) {
        const auto& ring = assignments[i];
        // A residual is invalid when the point is unassigned, its index exceeds the rings, or its
        // ring has no angle. Such entries stay 0 with weight 0.
        if (!ring || *ring >= rings.size() || !rings[*ring]) continue;
        residuals.value[i] = two_theta[i] - *rings[*ring];
        residuals.valid[i] = true;
    }
    return residuals;
}

std::vector<double> robust_weights(const Residuals& residuals, const LossKind& loss) {
    std::vector<double> weights(residuals.value.size(), 0.0);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!residuals.valid[i]) continue;
        const double r = residuals.value[i];
        // Outside ±c the weight is c/|r|, so w·r² grows linearly. For example, c = 0.01 and r =
        // 0.04 give weight 0.25 and a contribution of 0.0004 = c·|r|. Zero and NaN residuals are
        // excluded from that division.
        if (loss.type == LossType::L2 || r == 0.0 || std::isnan(r) || std::fabs(r) <= loss.c) {
            weights[i] = 1.0;
        } else {
            weights[i] = loss.c / std::fabs(r);
        }
    }
    return weights;
}

double wrap_rotation(double angle) {
    if (!std::isfinite(angle)) return angle;  // the loops below would never end
    // The result is kept in (−π, π].
    if (std::fabs(angle) > 64.0 * kPi) {
        // Subtracting 2π one turn at a time would take minutes for huge angles.
        const double reduced = std::remainder(angle, kTwoPi);
        // std::remainder can return −π, which is moved to π to match the loops' range.
        return reduced == -kPi ? kPi : reduced;
    }
    while (angle > kPi) angle -= kTwoPi;
    while (angle <= -kPi) angle += kTwoPi;
    return angle;
}

RefineOutcome refine_geometry_lm(const PoniGeometry& start, const CalibrationPoints& points,
                                 std::span<const double> d_spacings, const RefineOptions& options,
                                 const InterruptCheck& interrupt) {
    WorkMeter meter(interrupt);
    return refine_geometry_lm(start, points, d_spacings, options, meter);
}

RefineOutcome refine_geometry_lm(const PoniGeometry& start, const CalibrationPoints& points,
                                 std::span<const double> d_spacings, const RefineOptions& options, WorkMeter& meter) {
    using Kind = RefineError::Kind;
    const std::size_t n_points = points.size();
    if (n_points == 0) return RefineError{Kind::NoControlPoints};
    if (!(std::isfinite(start.wavelength) && start.wavelength > 0.0)) return RefineError{Kind::InvalidWavelength};
    // A non-finite value makes every residual NaN: no step is ever taken, and the start
    // would come back as a result.
    const double start_values[] = {start.pixel1, start.pixel2, start.distance, start.poni1,
                                   start.poni2,  start.rot1,   start.rot2,     start.rot3};
    static_assert(std::size(start_values) == std::size(kStartValues));
    for (std::size_t k = 0; k < std::size(start_values); ++k) {
        if (!std::isfinite(start_values[k])) {
            return RefineError{Kind::NonFiniteStart, {k, std::bit_cast<std::uint64_t>(start_values[k])}};
        }
    }
    for (std::size_t i = 0; i < n_points; ++i) {
        const auto& ring = points.ring[i];
        // The error fields hold the point index, its ring, and the ring count, in that order.
        if (ring && *ring >= d_spacings.size()) return RefineError{Kind::RingOutOfRange, {i, *ring, d_spacings.size()}};
        if (!ring && !options.auto_assign) return RefineError{Kind::UnassignedPoint, {i}};
    }

    // rot3 counts as free but never enters the normal equations: 2θ does not
    // depend on it, so its Jacobian column is rounding noise.
    std::uint64_t n_free = 0;
    std::vector<std::size_t> columns;
    for (std::size_t k = 0; k < kParameterCount; ++k) {
        if (!options.free[k]) continue;
        ++n_free;
        if (k != kRot3) columns.push_back(k);
    }

    // One evaluation computes every point's 2θ, and assigns it over every ring.
    const std::uint64_t evaluation_steps = n_points * (options.auto_assign ? d_spacings.size() + 1 : 1);
    PoniGeometry geometry = start;
    meter.add(evaluation_steps);
    Evaluation current = evaluate(points, geometry, d_spacings, options);
    std::uint64_t n_effective = 0;
    for (double weight : current.weights) n_effective += weight > 0.0 ? 1 : 0;
    // n_free still includes rot3, so the effective point count must cover it as well.
    if (n_effective < n_free) return RefineError{Kind::Underdetermined, {n_effective, n_free}};

    const std::size_t n = columns.size();
    // If n is 0, the empty solve succeeds and the trial matches the current cost. Lambda then
    // grows until the 1e12 stop, which takes 16 rejections from 0.001.
    std::vector<double> jacobian(n_points * n);
    std::vector<double> normal(n * n);
    std::vector<double> step(n);
    double lambda = 0.001;
    std::uint64_t iterations_begun = 0;
    for (std::uint64_t iteration = 0; iteration < options.max_iter; ++iteration) {
        iterations_begun = iteration + 1;

        for (std::size_t c = 0; c < n; ++c) {
            meter.add(n_points);
            const std::size_t k = columns[c];
            const double h = step_size(geometry, k);
            PoniGeometry shifted = geometry;
            parameter(shifted, k) += h;
            // Holding the current assignments keeps a ring reassignment from appearing as a jump
            // in the derivative.
            const Residuals moved = compute_residuals(points, shifted, d_spacings, current.assignments);
            for (std::size_t i = 0; i < n_points; ++i) {
                jacobian[i * n + c] = (moved.value[i] - current.residuals.value[i]) / h;
            }
        }

        std::fill(normal.begin(), normal.end(), 0.0);
        std::fill(step.begin(), step.end(), 0.0);
        // This accumulates the upper triangle of JᵀWJ and the vector JᵀWr; points with zero weight
        // add nothing.
        for (std::size_t i = 0; i < n_points; ++i) {
            const double weight = current.weights[i];
            if (weight == 0.0) continue;
            const double r = current.residuals.value[i];
            const double* row = jacobian.data() + i * n;
            for (std::size_t a = 0; a < n; ++a) {
                const double weighted = row[a] * weight;
                for (std::size_t b = a; b < n; ++b) normal[a * n + b] += weighted * row[b];
                step[a] += weighted * r;
            }
        }
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = 0; b < a; ++b) normal[a * n + b] = normal[b * n + a];
            // The diagonal is scaled by 1 + λ. Negating the right-hand side makes the solve yield
            // the downhill step.
            normal[a * n + a] *= 1.0 + lambda;
            step[a] = -step[a];
        }
        // A singular matrix aborts the refinement with an error, and any accepted progress is
        // dropped.
        if (!solve_in_place(normal, step, n)) return RefineError{Kind::SingularNormalMatrix};

        PoniGeometry trial = geometry;
        for (std::size_t c = 0; c < n; ++c) parameter(trial, columns[c]) += step[c];
        meter.add(n_points * n + evaluation_steps);  // the normal equations, then the trial
        Evaluation candidate = evaluate(points, trial, d_spacings, options);

        const double cost = current.cost;
        // Acceptance needs a strict decrease, so a NaN candidate cost is always rejected.
        if (cost > candidate.cost) {
            trial.rot1 = wrap_rotation(trial.rot1);
            trial.rot2 = wrap_rotation(trial.rot2);
            trial.rot3 = wrap_rotation(trial.rot3);
            geometry = std::move(trial);
            current = std::move(candidate);
            // The stop is on relative decrease: a cost going from 1e-6 to 0.9999999e-6 gives 1e-7.
            if ((cost - current.cost) / std::max(cost, 1e-300) < options.tol) break;
            lambda = std::max(lambda * 0.5, 1e-12);
        } else {
            lambda *= 10.0;
            if (lambda > 1e12) break;
        }
    }
    // n_iter reports at least 1 even when max_iter is 0; in that case the start's own evaluation
    // is returned.
    return make_result(start, geometry, std::move(current), std::max<std::uint64_t>(iterations_begun, 1));
}

}  // namespace kestoral::calibration
