#pragma once
// Geometry refinement from control points on calibrant rings: a damped
// Gauss-Newton (Levenberg-Marquardt) search with a forward-difference Jacobian,
// optional Huber weighting and optional automatic ring assignment. Runs on the
// calling thread and keeps no state between calls.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "calibration/work_meter.h"
#include "poni.h"

namespace kestoral::calibration {

// Control points in pixel coordinates (the centre of row i is at d1 = i); an
// absent ring marks a point to be assigned automatically. Lists equally long.
struct CalibrationPoints {
    std::vector<double> d1;
    std::vector<double> d2;
    std::vector<std::optional<std::uint64_t>> ring;

    std::size_t size() const { return d1.size(); }
};

enum class LossType { L2, Huber };

struct LossKind {
    LossType type = LossType::L2;
    double c = 0.0;  // Huber band half-width, rad of 2θ; any value accepted

    static LossKind l2() { return {}; }
    static LossKind huber(double c) { return {LossType::Huber, c}; }
};

// Parameter order, used for the free flags and everywhere else.
enum Parameter : std::size_t { kDistance, kPoni1, kPoni2, kRot1, kRot2, kRot3, kWavelength, kParameterCount };

struct RefineOptions {
    LossKind loss;
    double assign_tol = 0.05;
    std::uint64_t max_iter = 100;
    double tol = 1e-9;
    std::array<bool, kParameterCount> free{true, true, true, true, true, true, false};
    bool auto_assign = false;
};

struct CalibrationResult {
    PoniGeometry geometry;  // pixel sizes and spline-file text of the start
    std::vector<std::optional<std::uint64_t>> assignments;
    std::vector<bool> inliers;
    std::uint64_t n_iter = 0;
    double chi2 = 0.0;
    double rms_rad = 0.0;
};

struct RefineError {
    enum class Kind {
        NoControlPoints,
        Underdetermined,       // fields: n_effective, n_free
        SingularNormalMatrix,
        UnassignedPoint,       // fields: index
        RingOutOfRange,        // fields: index, ring, n_rings
        InvalidWavelength,
        NonFiniteStart,        // fields: index in kStartValues, bits of the value
    };
    Kind kind;
    std::array<std::uint64_t, 3> fields{};

    std::string message() const;
};

using RefineOutcome = std::variant<CalibrationResult, RefineError>;

// The values of a start geometry that must be finite besides the wavelength, in PONI order.
inline constexpr const char* kStartValues[] = {"pixel1", "pixel2", "distance", "poni1",
                                               "poni2",  "rot1",   "rot2",     "rot3"};

// Refines `start` against the points and the calibrant's d-spacings (Å, ring order);
// `interrupt` is consulted as the iterations go on.
RefineOutcome refine_geometry_lm(const PoniGeometry& start, const CalibrationPoints& points,
                                 std::span<const double> d_spacings, const RefineOptions& options,
                                 const InterruptCheck& interrupt = {});
// The same, counting its work on the meter of a caller that refines many times.
RefineOutcome refine_geometry_lm(const PoniGeometry& start, const CalibrationPoints& points,
                                 std::span<const double> d_spacings, const RefineOptions& options, WorkMeter& meter);

// The forward model: 2θ (rad) of a pixel position, with the geometry's sines and
// cosines taken once. 2θ does not depend on rot3, which only turns the azimuth.
class ForwardModel {
public:
    explicit ForwardModel(const PoniGeometry& geometry);
    double two_theta(double d1, double d2) const;

private:
    double pixel1_, pixel2_, poni1_, poni2_, distance_;
    double s1_, c1_, s2_, c2_, s3_, c3_;
};

// 2θ (rad) of each point; as long as the shorter of d1 and d2.
std::vector<double> points_two_theta(const PoniGeometry& geometry, const CalibrationPoints& points);

// Present rings copied; absent ones filled with the nearest ring within assign_tol.
std::vector<std::optional<std::uint64_t>> assign_points_to_rings(const CalibrationPoints& points,
                                                                 const PoniGeometry& geometry,
                                                                 std::span<const double> d_spacings,
                                                                 double assign_tol);

struct Residuals {
    std::vector<double> value;  // 0 where invalid
    std::vector<bool> valid;
};

Residuals compute_residuals(const CalibrationPoints& points, const PoniGeometry& geometry,
                            std::span<const double> d_spacings,
                            std::span<const std::optional<std::uint64_t>> assignments);

std::vector<double> robust_weights(const Residuals& residuals, const LossKind& loss);

// Brings an angle into (−π, π]; non-finite values are returned unchanged.
double wrap_rotation(double angle);

}  // namespace kestoral::calibration
