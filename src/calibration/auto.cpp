#include "calibration/auto.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "calibration/float_format.h"
#include "calibration/inversion.h"
#include "calibration/stable_sort.h"
#include "pool.h"

namespace kestoral::calibration {

namespace {

AutoCalibrateError failure(AutoCalibrateError::Kind kind) { return AutoCalibrateError{kind, {}, {}}; }

// By enumerator value.
constexpr std::array<std::string_view, 4> kMethodNames{"auto", "radial", "ransac", "grid"};

// The runs of "auto", in the order its choice visits them.
constexpr std::array<AutoCalibrateMethod, 3> kAutoRuns{AutoCalibrateMethod::Radial, AutoCalibrateMethod::Ransac,
                                                       AutoCalibrateMethod::Grid};

// The limits are written as the arguments that set them, so that the reader knows
// which one to loosen.
std::string best_run_note(AutoCalibrateMethod run, const Verification& verification,
                          const VerifyThresholds& thresholds) {
    std::string missed;
    if (!(verification.explained_fraction >= thresholds.min_explained)) {
        missed = "below min_explained " + format_float(thresholds.min_explained);
    }
    if (!(verification.rms_px <= thresholds.max_rms_px)) {
        if (!missed.empty()) missed += ", ";
        missed += "above max_rms_px " + format_float(thresholds.max_rms_px);
    }
    return " (best run: " + std::string(method_name(run)) + (missed.empty() ? "" : "; " + missed) + ")";
}

// Element n / 2 of the values sorted ascending: the upper middle for an even count.
double upper_median(const std::vector<double>& values) {
    return values[stable_order_ascending(values)[values.size() / 2]];
}

// The result with its statistics when they pass, the statistics as the error otherwise.
AutoCalibrateOutcome verified(AutoCalibrateResult result, const Verification& verification,
                              const VerifyThresholds& thresholds) {
    if (!verification.passes(thresholds)) {
        return AutoCalibrateError{AutoCalibrateError::Kind::NotVerified, {}, verification, thresholds};
    }
    result.explained_fraction = verification.explained_fraction;
    result.rms_px = verification.rms_px;
    return result;
}

// How far from its nearest ring, in pixels, a peak may lie for the polish to refine it
// onto that ring (as far as verification counts a peak explained), and how far every
// other ring must be. Where rings lie closer, peaks sit between them: assigned to the
// nearest ring under an answer a few tenths of a pixel off, they hold it there.
constexpr double kPolishReachPx = 1.0;
constexpr double kPolishClearancePx = 3.0;
// Refinements of one polish at most; the assignment settles after one or two.
constexpr int kPolishRounds = 4;

// Each peak's nearest ring under the geometry, when the polish may refine it onto it.
std::vector<std::optional<std::uint64_t>> polish_rings(std::span<const RingDistance> distances) {
    std::vector<std::optional<std::uint64_t>> rings(distances.size());
    for (std::size_t i = 0; i < distances.size(); ++i) {
        if (distances[i].px <= kPolishReachPx && distances[i].next_px > kPolishClearancePx) {
            rings[i] = distances[i].ring;
        }
    }
    return rings;
}

// Whether a polished geometry may replace the answer. On close rings a geometry a few
// tenths of a pixel off takes in more of a neighbour's peaks than the true one does, so
// a polish that explains a few peaks fewer can still fit them better: it is refused
// only when it explains fewer peaks and fits them less closely.
bool no_worse(const Verification& polished, const Verification& answer) {
    return polished.explained_fraction >= answer.explained_fraction || polished.rms_px < answer.rms_px;
}

CalibrationPoints points_on_rings(std::span<const Point> peaks, std::span<const std::optional<std::uint64_t>> rings) {
    CalibrationPoints points;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        if (!rings[i]) continue;
        points.d1.push_back(peaks[i].first);
        points.d2.push_back(peaks[i].second);
        points.ring.push_back(rings[i]);
    }
    return points;
}

// An answer's refinement saw only the peaks its detector handed over: the inliers of
// the identified ellipses, which on close rings take in a neighbour's peaks, or the
// grid's assignment under its coarse start. The polish refines the answer against
// every peak on its nearest ring under the answer, and again under the refined
// geometry while that moves a peak to another ring or in or out of reach. A polished
// geometry replaces the answer only when it passes verification and is no worse (see
// no_worse); its refinement's statistics come with it.
void polish(CalibrationResult& result, Verification& verification, std::span<const Point> peaks,
            const Calibrant& calibrant, const RefineOptions& refine_options, const VerifyThresholds& thresholds,
            WorkMeter& meter) {
    std::vector<std::optional<std::uint64_t>> rings =
        polish_rings(peak_ring_distances(result.geometry, peaks, calibrant.d_spacings));
    for (int round = 0; round < kPolishRounds; ++round) {
        const CalibrationPoints points = points_on_rings(peaks, rings);
        if (points.size() == 0) return;
        RefineOutcome refit = refine_geometry_lm(result.geometry, points, calibrant.d_spacings, refine_options, meter);
        auto* polished = std::get_if<CalibrationResult>(&refit);
        if (polished == nullptr) return;
        const std::vector<RingDistance> distances =
            peak_ring_distances(polished->geometry, peaks, calibrant.d_spacings);
        const Verification polished_verification = verify_distances(distances);
        if (!polished_verification.passes(thresholds) || !no_worse(polished_verification, verification)) return;
        result = std::move(*polished);
        verification = polished_verification;
        std::vector<std::optional<std::uint64_t>> next = polish_rings(distances);
        if (next == rings) return;
        rings = std::move(next);
    }
}

// The refinement settings of every refinement after a detector: the run's loss,
// budget and free parameters, rings given.
RefineOptions tail_refine_options(const AutoCalibrateOptions& options) {
    RefineOptions refine_options;
    refine_options.loss = options.loss;
    refine_options.assign_tol = 0.05;
    refine_options.max_iter = options.max_iter;
    refine_options.tol = options.tol;
    refine_options.free = options.free;
    refine_options.auto_assign = false;
    return refine_options;
}

// Ring identification, bootstrap and the final refinement of the ellipse detectors.
AutoCalibrateOutcome common_tail(std::span<const Point> peaks, const RansacEllipseResult& detection,
                                 const Calibrant& calibrant, double wavelength, double pixel1, double pixel2,
                                 const AutoCalibrateOptions& options, WorkMeter& meter) {
    const std::vector<EllipseFit>& ellipses = detection.ellipses;
    const RingIdResult identity = identify_rings_by_ratio(ellipses, calibrant.d_spacings, wavelength, options.ring_id);
    if (!identity.confident) return failure(AutoCalibrateError::Kind::NotConfident);

    std::vector<std::optional<double>> ring_angles;
    ring_angles.reserve(calibrant.d_spacings.size());
    for (double d : calibrant.d_spacings) ring_angles.push_back(ring_two_theta(wavelength, d));
    const std::optional<BootstrapGeometry> bootstrap =
        bootstrap_geometry(ellipses, identity.ring_index, ring_angles, pixel1, pixel2);
    if (!bootstrap) return failure(AutoCalibrateError::Kind::NotConfident);

    CalibrationPoints points;
    for (std::size_t i = 0; i < peaks.size() && i < detection.assignments.size(); ++i) {
        const auto& ellipse = detection.assignments[i];
        if (!ellipse || *ellipse >= identity.ring_index.size()) continue;
        const std::optional<std::uint64_t>& ring = identity.ring_index[static_cast<std::size_t>(*ellipse)];
        if (!ring) continue;
        points.d1.push_back(peaks[i].first);
        points.d2.push_back(peaks[i].second);
        points.ring.push_back(*ring);
    }
    if (points.size() == 0) return failure(AutoCalibrateError::Kind::NotConfident);

    PoniGeometry start;
    start.pixel1 = pixel1;
    start.pixel2 = pixel2;
    start.distance = bootstrap->distance;
    start.poni1 = bootstrap->poni1;
    start.poni2 = bootstrap->poni2;
    start.rot1 = bootstrap->rot1;
    start.rot2 = bootstrap->rot2;
    start.wavelength = wavelength;
    const RefineOptions refine_options = tail_refine_options(options);

    RefineOutcome refined = refine_geometry_lm(start, points, calibrant.d_spacings, refine_options, meter);
    auto* result = std::get_if<CalibrationResult>(&refined);
    if (result == nullptr) return AutoCalibrateError{AutoCalibrateError::Kind::Refine, std::get<RefineError>(refined)};
    Verification verification = verify_geometry(result->geometry, peaks, calibrant.d_spacings);
    // One ellipse cannot tell which way the detector leans: the bootstrap always leans
    // one way, and the refinement does not cross from that mirror twin to a detector
    // leaning the other way. The twin's tilts are negated and its point of normal
    // incidence reflected through the ring centre. It replaces the first answer only
    // when it explains the peaks, and explains them better.
    const bool tilt_free = options.free[kRot1] || options.free[kRot2];
    if (tilt_free && (start.rot1 != 0.0 || start.rot2 != 0.0)) {
        PoniGeometry mirror = start;
        mirror.poni1 = 2.0 * bootstrap->ring_center_d1 - start.poni1;
        mirror.poni2 = 2.0 * bootstrap->ring_center_d2 - start.poni2;
        mirror.rot1 = -start.rot1;
        mirror.rot2 = -start.rot2;
        RefineOutcome other = refine_geometry_lm(mirror, points, calibrant.d_spacings, refine_options, meter);
        if (auto* twin = std::get_if<CalibrationResult>(&other)) {
            const Verification twin_verification = verify_geometry(twin->geometry, peaks, calibrant.d_spacings);
            if (twin_verification.passes(options.verify) && twin_verification.better_than(verification)) {
                *result = std::move(*twin);
                verification = twin_verification;
            }
        }
    }
    polish(*result, verification, peaks, calibrant, refine_options, options.verify, meter);
    return verified(AutoCalibrateResult{std::move(*result), ellipses.size(), identity.n_matched, bootstrap->distance,
                                        bootstrap->ring_center_d1, bootstrap->ring_center_d2},
                    verification, options.verify);
}

AutoCalibrateOutcome run_with(AutoCalibrateMethod method, std::span<const Point> peaks, const Calibrant& calibrant,
                              double wavelength, double pixel1, double pixel2, const AutoCalibrateOptions& options,
                              const InterruptCheck& interrupt) {
    AutoCalibrateOptions copy = options;
    copy.method = method;
    return run_auto_calibration(peaks, calibrant, wavelength, pixel1, pixel2, copy, interrupt);
}

}  // namespace

std::string_view method_name(AutoCalibrateMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

std::optional<AutoCalibrateMethod> method_named(std::string_view name) {
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        if (kMethodNames[i] == name) return static_cast<AutoCalibrateMethod>(i);
    }
    return std::nullopt;
}

std::string AutoCalibrateError::message() const {
    switch (kind) {
        case Kind::Refine:
            return "refinement failed: " + refine.message();
        case Kind::NoEllipses:
            return "no ellipses detected by RANSAC";
        case Kind::NotVerified:
            // As Python writes {:.1%} and {:.2f}.
            return "calibration not verified: " + format_float_fixed(verification.explained_fraction * 100.0, 1) +
                   "% of peaks within 1 px of a calibrant ring, rms " + format_float_fixed(verification.rms_px, 2) +
                   " px" + (best_run ? best_run_note(*best_run, verification, thresholds) : "");
        case Kind::NotConfident:
            break;
    }
    return "could not confidently assign ellipses to calibrant rings";
}

std::optional<RansacEllipseResult> filter_center_consistency(RansacEllipseResult detection, double radius_px) {
    const std::size_t n = detection.ellipses.size();
    if (n < 3 || !(radius_px > 0.0)) return detection;
    std::vector<double> first;
    std::vector<double> second;
    first.reserve(n);
    second.reserve(n);
    for (const EllipseFit& ellipse : detection.ellipses) {
        first.push_back(ellipse.center.first);
        second.push_back(ellipse.center.second);
    }
    const double reference1 = upper_median(first);
    const double reference2 = upper_median(second);
    const double limit = radius_px * radius_px;

    RansacEllipseResult kept;
    std::vector<std::optional<std::uint64_t>> renumbered(n);
    for (std::size_t e = 0; e < n; ++e) {
        const double delta1 = first[e] - reference1;
        const double delta2 = second[e] - reference2;
        if (!(delta1 * delta1 + delta2 * delta2 <= limit)) continue;
        renumbered[e] = kept.ellipses.size();
        kept.ellipses.push_back(detection.ellipses[e]);
    }
    if (kept.ellipses.empty()) return std::nullopt;
    kept.assignments = std::move(detection.assignments);
    for (auto& assignment : kept.assignments) {
        if (assignment) assignment = *assignment < n ? renumbered[static_cast<std::size_t>(*assignment)] : std::nullopt;
    }
    return kept;
}

AutoCalibrateOutcome select_auto_outcome(std::array<AutoCalibrateOutcome, 3> outcomes) {
    std::optional<AutoCalibrateResult> kept;
    std::optional<AutoCalibrateError> refused;
    AutoCalibrateError error;
    for (std::size_t run = 0; run < outcomes.size(); ++run) {
        AutoCalibrateOutcome& outcome = outcomes[run];
        if (auto* failed = std::get_if<AutoCalibrateError>(&outcome)) {
            error = *failed;
            // Refusals are ranked as successes are: how near a run came tells the
            // user which method and which limit to try.
            if (failed->kind == AutoCalibrateError::Kind::NotVerified &&
                (!refused || failed->verification.better_than(refused->verification))) {
                refused = *failed;
                refused->best_run = kAutoRuns[run];
            }
        } else {
            auto& success = std::get<AutoCalibrateResult>(outcome);
            // Ties keep the earlier method.
            const Verification candidate{success.explained_fraction, success.rms_px};
            if (!kept || candidate.better_than({kept->explained_fraction, kept->rms_px})) kept = std::move(success);
        }
    }
    if (kept) return std::move(*kept);
    if (refused) return *refused;
    return error;
}

AutoCalibrateOutcome run_auto_calibration(std::span<const Point> peaks, const Calibrant& calibrant, double wavelength,
                                          double pixel1, double pixel2, const AutoCalibrateOptions& options,
                                          const InterruptCheck& interrupt) {
    WorkMeter meter(interrupt);
    switch (options.method) {
        case AutoCalibrateMethod::Auto: {
            std::array<AutoCalibrateOutcome, 3> outcomes;
            auto run = [&](AutoCalibrateMethod method, AutoCalibrateOutcome& outcome) {
                outcome = run_with(method, peaks, calibrant, wavelength, pixel1, pixel2, options, interrupt);
            };
            invoke_in_parallel([&] { run(kAutoRuns[0], outcomes[0]); }, [&] { run(kAutoRuns[1], outcomes[1]); },
                               [&] { run(kAutoRuns[2], outcomes[2]); });
            return select_auto_outcome(std::move(outcomes));
        }
        case AutoCalibrateMethod::Radial: {
            std::optional<RansacEllipseResult> detection =
                find_rings_radial(peaks, options.radial, options.ring_center, interrupt);
            if (!detection) return failure(AutoCalibrateError::Kind::NoEllipses);
            return common_tail(peaks, *detection, calibrant, wavelength, pixel1, pixel2, options, meter);
        }
        case AutoCalibrateMethod::Ransac: {
            RansacEllipseResult detection = detect_ellipses_ransac(peaks, options.ransac, interrupt);
            if (detection.ellipses.empty()) return failure(AutoCalibrateError::Kind::NoEllipses);
            std::optional<RansacEllipseResult> filtered =
                filter_center_consistency(std::move(detection), options.center_consistency_px);
            if (!filtered) return failure(AutoCalibrateError::Kind::NoEllipses);
            return common_tail(peaks, *filtered, calibrant, wavelength, pixel1, pixel2, options, meter);
        }
        case AutoCalibrateMethod::Grid:
            break;
    }
    if (peaks.empty()) return failure(AutoCalibrateError::Kind::NoEllipses);
    std::optional<GridSearchOutcome> grid =
        run_grid_search(peaks, calibrant, wavelength, pixel1, pixel2, options.grid, options.loss, options.max_iter,
                        options.tol, options.free, interrupt);
    if (!grid) return failure(AutoCalibrateError::Kind::NotConfident);
    Verification verification = verify_geometry(grid->calibration.geometry, peaks, calibrant.d_spacings);
    polish(grid->calibration, verification, peaks, calibrant, tail_refine_options(options), options.verify, meter);
    return verified(AutoCalibrateResult{std::move(grid->calibration), grid->n_starts, grid->n_matched,
                                        grid->start.distance, grid->start.poni1, grid->start.poni2},
                    verification, options.verify);
}

}  // namespace kestoral::calibration
