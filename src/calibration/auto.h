#pragma once
// Peaks to a refined geometry with no manual seed: find the rings, name them,
// invert them into a starting geometry and refine it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "calibration/calibrant.h"
#include "calibration/ellipse.h"
#include "calibration/grid_search.h"
#include "calibration/point.h"
#include "calibration/radial.h"
#include "calibration/refinement.h"
#include "calibration/ring_center.h"
#include "calibration/ring_identity.h"
#include "calibration/verify.h"

namespace kestoral::calibration {

enum class AutoCalibrateMethod : std::uint8_t { Auto = 0, Radial = 1, Ransac = 2, Grid = 3 };

// The names the Python API takes and messages give, lower case.
std::string_view method_name(AutoCalibrateMethod method);
std::optional<AutoCalibrateMethod> method_named(std::string_view name);

struct AutoCalibrateOptions {
    RadialRingOptions radial;
    RansacEllipseOptions ransac;
    LossKind loss;
    RingCenterOptions ring_center;
    RingIdOptions ring_id;
    GridSearchOptions grid;
    std::uint64_t max_iter = 200;
    double tol = 1e-9;
    double center_consistency_px = 30.0;
    std::array<bool, kParameterCount> free{true, true, true, true, true, true, false};
    AutoCalibrateMethod method = AutoCalibrateMethod::Radial;
    // What every geometry must meet, against all the peaks, before it is returned.
    VerifyThresholds verify;
};

struct AutoCalibrateResult {
    CalibrationResult calibration;
    std::uint64_t n_detected_ellipses = 0;
    std::uint64_t n_identified_ellipses = 0;
    double bootstrap_distance = 0.0;        // m
    double bootstrap_ring_center_d1 = 0.0;  // m
    double bootstrap_ring_center_d2 = 0.0;  // m
    double explained_fraction = 0.0;        // of the returned geometry, see verify.h
    double rms_px = 0.0;
};

struct AutoCalibrateError {
    enum class Kind { Refine, NoEllipses, NotConfident, NotVerified };
    Kind kind = Kind::NoEllipses;
    RefineError refine{};        // for Refine only
    Verification verification{};  // for NotVerified only
    VerifyThresholds thresholds{};  // for NotVerified only: what the run was held to
    // Set by the "auto" choice only, on the refused run it reports.
    std::optional<AutoCalibrateMethod> best_run{};

    // A NotVerified error of "auto" ends in "(best run: M)", or "(best run: M; L)"
    // where L lists the missed limits, in that order, as "below min_explained X" and
    // "above max_rms_px Y", joined by ", " (X, Y the shortest decimals of the limits).
    std::string message() const;
};

using AutoCalibrateOutcome = std::variant<AutoCalibrateResult, AutoCalibrateError>;

// Reads the peaks and the calibrant's d-spacings only; safe to run on any pool thread.
// `interrupt` is consulted as the work goes on, by pool threads too in "auto" and
// "grid" runs, so it must be safe to call from any thread.
AutoCalibrateOutcome run_auto_calibration(std::span<const Point> peaks, const Calibrant& calibrant, double wavelength,
                                          double pixel1, double pixel2, const AutoCalibrateOptions& options,
                                          const InterruptCheck& interrupt = {});

// The "auto" choice among the radial, ransac and grid outcomes, visited in that order:
// the first success, replaced only by one that explains more peaks, or as many with a
// smaller rms in pixels. With no success, the refused run ranked the same way, named
// as the best run; with none refused either, the last error.
AutoCalibrateOutcome select_auto_outcome(std::array<AutoCalibrateOutcome, 3> outcomes);

// Drops the ellipses whose centre lies farther than `radius_px` from the median
// centre (only with 3 or more ellipses and a positive radius) and renumbers the
// assignments; nothing when no ellipse is left.
std::optional<RansacEllipseResult> filter_center_consistency(RansacEllipseResult detection, double radius_px);

}  // namespace kestoral::calibration
