// auto_calibrate and its result class.
#include <cmath>
#include <optional>
#include <stop_token>

#include "batch/interrupt.h"
#include "calibration/auto.h"
#include "calibration/float_format.h"
#include "pool.h"
#include "python/calibration_args.h"
#include "python/interpreter.h"
#include "python/poni_dict.h"
#include "python/py_class.h"
#include "python/refine.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

using calibration::AutoCalibrateError;
using calibration::AutoCalibrateMethod;
using calibration::AutoCalibrateOptions;
using calibration::AutoCalibrateOutcome;
using calibration::AutoCalibrateResult;

// Traits PyClass reads to build the Python type AutoCalibrateResult around an AutoCalibrateResult
// record. slots() supplies its doc, getset table and repr.
struct AutoCalibrateResultClass {
    using Record = AutoCalibrateResult;
    static constexpr const char* name = "AutoCalibrateResult";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};

using ResultClass = PyClass<AutoCalibrateResultClass>;

// Every getter and repr go through here: read runs on the wrapped record via ResultClass::method
// in SharedBorrow mode, and its PyRef becomes the returned object.
template <class Read>
PyObject* getter(PyObject* self, Read read) {
    return ResultClass::method<SharedBorrow>(self, read);
}

// Counts become Python ints from unsigned 64-bit values, and measures become floats. Each new
// object passes through checked.
PyRef count_value(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyRef float_value(double value) { return checked(PyFloat_FromDouble(value)); }

// n_iter, chi2, rms_rad and poni come from the nested calibration record. The other getters read
// fields of the result itself.
PyObject* get_n_iter(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return count_value(r.calibration.n_iter); });
}
PyObject* get_chi2(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return float_value(r.calibration.chi2); });
}
PyObject* get_rms_rad(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return float_value(r.calibration.rms_rad); });
}
PyObject* get_n_detected_ellipses(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return count_value(r.n_detected_ellipses); });
}
PyObject* get_n_identified_ellipses(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return count_value(r.n_identified_ellipses); });
}
PyObject* get_bootstrap_distance(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return float_value(r.bootstrap_distance); });
}
PyObject* get_bootstrap_ring_center_d1(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return float_value(r.bootstrap_ring_center_d1); });
}
PyObject* get_bootstrap_ring_center_d2(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return float_value(r.bootstrap_ring_center_d2); });
}
PyObject* get_explained_fraction(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return float_value(r.explained_fraction); });
}
PyObject* get_rms_px(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return float_value(r.rms_px); });
}
// A new dictionary is built from the geometry on every access, so changing it in Python leaves the
// record untouched.
PyObject* get_poni(PyObject* self, void*) {
    return getter(self, [](const AutoCalibrateResult& r) { return new_poni_dict(r.calibration.geometry); });
}

// Counts are written as plain integers. rms_rad, explained_fraction and rms_px go through
// format_float_fixed with 3.
PyObject* repr(PyObject* self) {
    return getter(self, [](const AutoCalibrateResult& r) {
        return new_str("AutoCalibrateResult(n_iter=" + std::to_string(r.calibration.n_iter) +
                       ", rms_rad=" + calibration::format_float_fixed(r.calibration.rms_rad, 3) +
                       ", detected=" + std::to_string(r.n_detected_ellipses) +
                       ", identified=" + std::to_string(r.n_identified_ellipses) +
                       ", explained_fraction=" + calibration::format_float_fixed(r.explained_fraction, 3) +
                       ", rms_px=" + calibration::format_float_fixed(r.rms_px, 3) + ")");
    });
}

// Attached as the attribute doc of bootstrap_ring_center_d1 only. The other docs below serve
// explained_fraction and rms_px.
constexpr const char* kRingCenterD1Doc =
    "Mean ring-center (d1, meters) used to initialise the bootstrap PONI.\n"
    "**Caveat: equals PONI only for near-perpendicular detectors.** For\n"
    "tilted detectors PONI and ring-center are distinct (see\n"
    "`kestoral.estimate_ring_center` docstring).";

constexpr const char* kExplainedDoc =
    "Fraction of the input peaks within 1 px of a calibrant ring under the\n"
    "returned geometry.";
constexpr const char* kRmsPxDoc = "RMS distance (px) to the nearest calibrant ring of the peaks within 2 px of one.";

// Every attribute is read-only because no entry has a setter. The all-null entry ends the table,
// as CPython requires.
PyGetSetDef getters[] = {
    {"n_iter", get_n_iter, nullptr, nullptr, nullptr},
    {"chi2", get_chi2, nullptr, nullptr, nullptr},
    {"rms_rad", get_rms_rad, nullptr, nullptr, nullptr},
    {"n_detected_ellipses", get_n_detected_ellipses, nullptr, nullptr, nullptr},
    {"n_identified_ellipses", get_n_identified_ellipses, nullptr, nullptr, nullptr},
    {"bootstrap_distance", get_bootstrap_distance, nullptr, nullptr, nullptr},
    {"bootstrap_ring_center_d1", get_bootstrap_ring_center_d1, nullptr, kRingCenterD1Doc, nullptr},
    {"bootstrap_ring_center_d2", get_bootstrap_ring_center_d2, nullptr, nullptr, nullptr},
    {"poni", get_poni, nullptr, nullptr, nullptr},
    {"explained_fraction", get_explained_fraction, nullptr, kExplainedDoc, nullptr},
    {"rms_px", get_rms_px, nullptr, kRmsPxDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class doc is empty. The getset table and repr are the only other slots.
std::vector<PyType_Slot> AutoCalibrateResultClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_getset, getters},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
}

constexpr const char* kParameters[] = {
    "peaks",
    "calibrant",
    "wavelength",
    "pixel1",
    "pixel2",
    "method",
    "ransac_inlier_threshold",
    "ransac_min_inliers",
    "ransac_max_iterations",
    "ransac_max_ellipses",
    "ransac_max_axis_ratio",
    "ransac_dedupe_center_dist",
    "ransac_dedupe_size_rel",
    "ratio_tolerance",
    "min_matches",
    "center_consistency_px",
    "grid_distance_min",
    "grid_distance_max",
    "grid_distance_steps",
    "grid_rot_max_deg",
    "grid_rot_steps",
    "grid_poni_search_radius_px",
    "grid_poni_steps",
    "grid_tolerance_rad",
    "grid_max_peaks",
    "grid_max_ring_index",
    "grid_top_k",
    "fix",
    "huber_c",
    "max_iter",
    "tol",
    "rng_seed",
};
constexpr std::size_t kParameterCount = std::size(kParameters);
// Keeps the hard-coded indices 0 to 31 in auto_calibrate tied to the list's length.
static_assert(kParameterCount == 32);
// These two take slots 32 and 33, after the 32 names above.
constexpr KeywordOnly kKeywords[] = {{"min_explained", false}, {"max_rms_px", false}};
constexpr std::size_t kSlotCount = kParameterCount + std::size(kKeywords);
// The five leading names, peaks through pixel2, are exactly the ones auto_calibrate reads with no
// fallback.
constexpr ArgumentSpec kSpec{nullptr, "auto_calibrate", kParameters, 5, kKeywords};

// Slot i converted as a number or a count, or its default when not given.
class Slots {
public:
    // Holds a reference to the argument array, so it must not outlive the slots it was built from.
    explicit Slots(const Arguments<kSlotCount>& slots) : slots_(slots) {}

    // A null slot means the argument was not given and yields the fallback. Otherwise the
    // parameter's name goes to convert_argument so a conversion error can name it.
    double number(std::size_t i, double fallback) const {
        if (slots_[i] == nullptr) return fallback;
        return convert_argument(name(i), [&] { return to_float(slots_[i]); });
    }
    std::uint64_t count(std::size_t i, std::uint64_t fallback) const {
        if (slots_[i] == nullptr) return fallback;
        return convert_argument(kParameters[i], [&] { return to_count(slots_[i]); });
    }

private:
    // Indices past the positional list map into the keyword list; for example, 33 gives
    // "max_rms_px".
    static const char* name(std::size_t i) {
        return i < kParameterCount ? kParameters[i] : kKeywords[i - kParameterCount].name;
    }

    const Arguments<kSlotCount>& slots_;
};

// Sizes and the wavelength that no geometry can have are refused before any work.
void require_positive_finite(const char* name, double value) {
    // The negated test also refuses NaN, so NaN, infinities, 0 and negatives all fail.
    if (!(std::isfinite(value) && value > 0.0)) throw_value_error(std::string(name) + " must be positive and finite");
}

// How a run told to stop ends its work, on whichever thread notices.
struct RunStopped {};

// Receives text that has already been lowered, so "Grid" arrives as "grid". An unknown name gets a
// ValueError listing the valid ones.
AutoCalibrateMethod parse_method(const std::string& lowered) {
    if (const std::optional<AutoCalibrateMethod> method = calibration::method_named(lowered)) return *method;
    throw_value_error("unknown method '" + lowered + "'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'");
}

// Conversion comes first, then range checks, then the run. So a wrongly typed late argument is
// reported before a bad method name or a non-positive wavelength.
PyObject* auto_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        const auto slots = extract_arguments<kSlotCount>(kSpec, args, nargs, kwnames);
        const Slots value(slots);
        // peaks stays a local vector so the grid path can move it into its worker closure.
        std::vector<calibration::Point> peaks = convert_argument("peaks", [&] { return to_point_list(slots[0]); });
        const CalibrantArg calibrant = extract_calibrant_arg(slots[1]);
        const double wavelength = convert_argument("wavelength", [&] { return to_float(slots[2]); });
        const double pixel1 = convert_argument("pixel1", [&] { return to_float(slots[3]); });
        const double pixel2 = convert_argument("pixel2", [&] { return to_float(slots[4]); });
        // "radial" is used when method is not given.
        std::string method = "radial";
        if (slots[5] != nullptr) method = convert_argument("method", [&] { return lowered_text(slots[5]); });

        AutoCalibrateOptions options;
        auto& ransac = options.ransac;
        ransac.inlier_threshold = value.number(6, 1.5);
        ransac.min_inliers = value.count(7, 10);
        ransac.max_iterations = value.count(8, 2000);
        ransac.max_ellipses = value.count(9, 12);
        ransac.max_axis_ratio = value.number(10, 1.2);
        ransac.dedupe_center_dist = value.number(11, 5.0);
        ransac.dedupe_size_rel = value.number(12, 0.02);
        options.ring_id.ratio_tolerance = value.number(13, 0.03);
        options.ring_id.min_matches = value.count(14, 3);
        // No argument sets this, so the anchor ring limit is always 8.
        options.ring_id.max_anchor_ring = 8;
        options.center_consistency_px = value.number(15, 30.0);
        auto& grid = options.grid;
        grid.distance_min = value.number(16, 0.05);
        grid.distance_max = value.number(17, 0.6);
        grid.distance_steps = value.count(18, 14);
        // The argument is in degrees and is multiplied by π/180; the default 60 becomes about
        // 1.0472 rad.
        grid.rot_max = value.number(19, 60.0) * 0.017453292519943295;
        grid.rot_steps = value.count(20, 13);
        grid.poni_search_radius_px = value.number(21, 200.0);
        grid.poni_steps = value.count(22, 5);
        grid.tolerance_rad = value.number(23, 8.0e-3);
        grid.max_peaks = value.count(24, 400);
        grid.max_ring_index = value.count(25, 12);
        grid.top_k = value.count(26, 8);
        // fix is turned into a list only when given. Otherwise parse_fix_list receives null.
        PyObject* fix = given(slots[27]) ? convert_argument("fix", [&] { return to_list(slots[27]); }) : nullptr;
        options.loss = calibration::LossKind::huber(value.number(28, 2.0e-3));
        options.max_iter = value.count(29, 200);
        options.tol = value.number(30, 1e-9);
        ransac.rng_seed = value.count(31, 13907096686470247510ULL);
        // Both defaults come from a fresh VerifyThresholds. The 0.85 and 0.5 in the signature text
        // below are not read by the code.
        options.verify.min_explained = value.number(32, calibration::VerifyThresholds{}.min_explained);
        options.verify.max_rms_px = value.number(33, calibration::VerifyThresholds{}.max_rms_px);

        options.method = parse_method(method);
        options.free = parse_fix_list(fix);
        // No argument tunes these two, so each call resets them to their defaults.
        options.radial = calibration::RadialRingOptions{};
        options.ring_center = calibration::RingCenterOptions{};
        require_positive_finite("wavelength", wavelength);
        require_positive_finite("pixel1", pixel1);
        require_positive_finite("pixel2", pixel2);
        const double min_explained = options.verify.min_explained;
        // Written so NaN fails. Both ends are allowed, so min_explained=0 accepts any fraction.
        if (!(min_explained >= 0.0 && min_explained <= 1.0)) {
            throw_value_error("min_explained must be between 0 and 1, got " + calibration::format_float(min_explained));
        }
        const double max_rms_px = options.verify.max_rms_px;
        if (!(std::isfinite(max_rms_px) && max_rms_px > 0.0)) {
            throw_value_error("max_rms_px must be positive and finite, got " + calibration::format_float(max_rms_px));
        }

        // The index of the first non-finite peak goes into the error for that peak.
        for (std::size_t i = 0; i < peaks.size(); ++i) require_finite_point("peak", i, peaks[i].first, peaks[i].second);
        // "auto" runs the grid too, so its grid must be searchable as well.
        if (options.method == AutoCalibrateMethod::Grid || options.method == AutoCalibrateMethod::Auto)
            calibration::check_grid_candidate_count(options.grid);

        AutoCalibrateOutcome outcome;
        // Grid and auto run on the global pool under run_interruptibly. Radial and ransac run
        // below, on the calling thread.
        if (options.method == AutoCalibrateMethod::Grid || options.method == AutoCalibrateMethod::Auto) {
            // The pool's threads must not run the interpreter's signal handlers: on Ctrl-C
            // every thread of the run ends at its next check, and the KeyboardInterrupt
            // goes on from here. Pool tasks see only C++ values: the peaks and a copy of
            // the calibrant.
            outcome = batch::run_interruptibly(
                [peaks = std::move(peaks), rings = *calibrant, wavelength, pixel1, pixel2,
                 options](std::stop_token stop) {
                    // Each call that finds a stop requested throws RunStopped out of the step that
                    // made it.
                    const calibration::InterruptCheck check = [&stop] {
                        if (stop.stop_requested()) throw RunStopped{};
                    };
                    // When a pool thread is refused, run_in_global_pool starts the whole
                    // calibration over from these same captured inputs.
                    return run_in_global_pool([&] {
                        return calibration::run_auto_calibration(peaks, rings, wavelength, pixel1, pixel2, options,
                                                                 check);
                    });
                },
                check_signals);
        } else {
            // On the calling thread, check_signals is handed straight to the calibration as its
            // interrupt check.
            outcome = calibration::run_auto_calibration(peaks, *calibrant, wavelength, pixel1, pixel2, options,
                                                        check_signals);
        }
        // A failed run becomes a ValueError carrying the error's message. Otherwise the result
        // record is moved into a new AutoCalibrateResult object.
        if (auto* error = std::get_if<AutoCalibrateError>(&outcome)) throw_value_error(error->message());
        return ResultClass::create(std::get<AutoCalibrateResult>(std::move(outcome)));
    });
}

}  // namespace

// The cast through a plain function pointer turns the fastcall-with-keywords function into a
// PyCFunction. The text before "\n--\n\n" is the signature CPython reads as __text_signature__.
PyMethodDef auto_calibrate_def = {
    "auto_calibrate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(auto_calibrate)),
    METH_FASTCALL | METH_KEYWORDS,
    "auto_calibrate(peaks, calibrant, wavelength, pixel1, pixel2, method=\"radial\", ransac_inlier_threshold=1.5, "
    "ransac_min_inliers=10, ransac_max_iterations=2000, ransac_max_ellipses=12, ransac_max_axis_ratio=1.2, "
    "ransac_dedupe_center_dist=5.0, ransac_dedupe_size_rel=0.02, ratio_tolerance=0.03, min_matches=3, "
    "center_consistency_px=30.0, grid_distance_min=0.05, grid_distance_max=0.6, grid_distance_steps=14, "
    "grid_rot_max_deg=60.0, grid_rot_steps=13, grid_poni_search_radius_px=200.0, grid_poni_steps=5, "
    "grid_tolerance_rad=8.0e-3, grid_max_peaks=400, grid_max_ring_index=12, grid_top_k=8, fix=None, "
    "huber_c=2.0e-3, max_iter=200, tol=1e-9, rng_seed=13907096686470247510, *, min_explained=0.85, "
    "max_rms_px=0.5)\n--\n\n"
    "End-to-end automatic calibration: peaks → ellipses → ring identity →\n"
    "bootstrap PONI → L-M refine. No manual seeds, no geometry hint.\n\n"
    "# Arguments\n\n"
    "* `peaks`          - list of `(d1, d2)` peak coordinates (e.g. from\n"
    "                     `find_peaks_image`)\n"
    "* `method`         - `radial` (default), `ransac`, `grid`, or experimental `auto`\n"
    "* `calibrant`      - reference powder\n"
    "* `wavelength`     - beam wavelength in metres\n"
    "* `pixel1`/`pixel2` - detector pixel pitch in metres\n"
    "* `min_explained`  - least fraction of the peaks within 1 px of a calibrant\n"
    "                     ring for the geometry to be returned (default 0.85)\n"
    "* `max_rms_px`     - largest rms (px) of the peaks within 2 px of a ring\n"
    "                     for the geometry to be returned (default 0.5)\n\n"
    "RANSAC / ring-id / refine sub-options can be tuned via the optional\n"
    "keyword arguments; defaults are sensible for typical lab/synchrotron\n"
    "data (near-perpendicular detector, Huber loss for the bootstrap)."};

// Returns ResultClass's type object, so the result type can be reached outside this file.
PyObject* auto_calibrate_result_type_object_fallible() { return ResultClass::type_object_fallible(); }

}  // namespace kestoral::python
