// The Python faces of ring detection: ransac_ellipses with RansacEllipseResult, and
// identify_rings with RingIdResult.
#include <optional>
#include <string>
#include <vector>

#include "calibration/ellipse.h"
#include "calibration/ring_identity.h"
#include "python/calibration_args.h"
#include "python/interpreter.h"
#include "python/py_calibration.h"
#include "python/py_class.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

using calibration::EllipseFit;
using calibration::RansacEllipseOptions;
using calibration::RansacEllipseResult;
using calibration::RingIdOptions;
using calibration::RingIdResult;

// ---- RansacEllipseResult ----

struct RansacEllipseResultClass {
    using Record = RansacEllipseResult;
    // The class name Python sees.
    static constexpr const char* name = "RansacEllipseResult";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};
using RansacResultType = PyClass<RansacEllipseResultClass>;

// The list is created at full length, and each slot is then filled by PyList_SET_ITEM, which
// steals the reference released from the new EllipseFit object. Elements keep the record's order.
PyObject* get_ellipses(PyObject* self, void*) {
    return RansacResultType::method<SharedBorrow>(self, [](const RansacEllipseResult& r) {
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(r.ellipses.size())));
        for (std::size_t i = 0; i < r.ellipses.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_ellipse_fit_object(r.ellipses[i]).release());
        }
        return list;
    });
}

// Uses the same list helper as CalibrationResult.assignments.
PyObject* get_assignments(PyObject* self, void*) {
    return RansacResultType::method<SharedBorrow>(
        self, [](const RansacEllipseResult& r) { return new_optional_index_list(r.assignments); });
}

// The mask is derived, not stored: an entry is True where the point has an assignment. For
// example, assignments [0, None, 2] give [True, False, True].
PyObject* inlier_mask(PyObject* self, PyObject*) {
    return RansacResultType::method<SharedBorrow>(self, [](const RansacEllipseResult& r) {
        std::vector<bool> mask;
        mask.reserve(r.assignments.size());
        for (const auto& a : r.assignments) mask.push_back(a.has_value());
        return new_flag_list(mask);
    });
}

// Returns the same count as len(ellipses) without building any EllipseFit objects.
PyObject* n_ellipses(PyObject* self, PyObject*) {
    return RansacResultType::method<SharedBorrow>(
        self, [](const RansacEllipseResult& r) { return checked(PyLong_FromSize_t(r.ellipses.size())); });
}

// Both getters are read-only, since their setters are null.
PyGetSetDef ransac_getters[] = {
    {"ellipses", get_ellipses, nullptr, "List of `EllipseFit`, sorted by semi-major axis (smallest first).", nullptr},
    {"assignments", get_assignments, nullptr,
     "Per-input-point assignment: `Some(k)` = inlier of `ellipses[k]`,\n`None` = outlier rejected from every ellipse.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both methods take no arguments (METH_NOARGS) and only read the record.
PyMethodDef ransac_methods[] = {
    {"inlier_mask", inlier_mask, METH_NOARGS,
     "inlier_mask($self)\n--\n\n`True` for inliers (any ellipse), `False` for outliers."},
    {"n_ellipses", n_ellipses, METH_NOARGS, "n_ellipses($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The type gets getters and methods but no repr or tp_new slot.
std::vector<PyType_Slot> RansacEllipseResultClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_getset, ransac_getters},
        {Py_tp_methods, ransac_methods},
    };
}

// ---- RingIdResult ----

struct RingIdResultClass {
    using Record = RingIdResult;
    // The class name Python sees.
    static constexpr const char* name = "RingIdResult";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};
using RingIdType = PyClass<RingIdResultClass>;

// Gives every RingIdResult getter and the repr a shared borrow of the record.
template <class Read>
PyObject* ring_id_getter(PyObject* self, Read read) {
    return RingIdType::method<SharedBorrow>(self, read);
}

// The scalar counterpart of new_optional_index_list: None when the index is empty, otherwise an
// int.
PyRef optional_index(const std::optional<std::uint64_t>& index) {
    if (!index) return PyRef::borrow(Py_None);
    return checked(PyLong_FromUnsignedLongLong(*index));
}

PyObject* get_ring_index(PyObject* self, void*) {
    return ring_id_getter(self, [](const RingIdResult& r) { return new_optional_index_list(r.ring_index); });
}
PyObject* get_anchor_ring(PyObject* self, void*) {
    return ring_id_getter(self, [](const RingIdResult& r) { return optional_index(r.anchor_ring); });
}
PyObject* get_n_matched(PyObject* self, void*) {
    return ring_id_getter(self,
                          [](const RingIdResult& r) { return checked(PyLong_FromUnsignedLongLong(r.n_matched)); });
}
PyObject* get_confident(PyObject* self, void*) {
    // Returns the shared True or False object instead of building a new bool.
    return ring_id_getter(self, [](const RingIdResult& r) { return PyRef::borrow(r.confident ? Py_True : Py_False); });
}

// The anchor is written as "Some(k)" or "None", and confident as lowercase true or false. For
// example, n_matched 4 with anchor 2 gives "RingIdResult(n_matched=4, confident=true,
// anchor_ring=Some(2))".
PyObject* ring_id_repr(PyObject* self) {
    return ring_id_getter(self, [](const RingIdResult& r) {
        const std::string anchor = r.anchor_ring ? "Some(" + std::to_string(*r.anchor_ring) + ")" : "None";
        return new_str("RingIdResult(n_matched=" + std::to_string(r.n_matched) +
                       ", confident=" + (r.confident ? "true" : "false") + ", anchor_ring=" + anchor + ")");
    });
}

// All four attributes are read-only. Only get_anchor_ring returns a scalar that may be None.
PyGetSetDef ring_id_getters[] = {
    {"ring_index", get_ring_index, nullptr,
     "Per-ellipse calibrant ring assignment. `None` = ellipse couldn't be\nmatched to any calibrant ring within "
     "tolerance.",
     nullptr},
    {"anchor_ring", get_anchor_ring, nullptr,
     "Calibrant ring of the smallest ellipse, or `None` if that ellipse is\nunmatched.", nullptr},
    {"n_matched", get_n_matched, nullptr, "Number of ellipses confidently matched to calibrant rings.", nullptr},
    {"confident", get_confident, nullptr, "True iff `n_matched >= min_matches`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

std::vector<PyType_Slot> RingIdResultClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_getset, ring_id_getters},
        {Py_tp_repr, reinterpret_cast<void*>(ring_id_repr)},
    };
}

// ---- functions ----

constexpr const char* kRansacParameters[] = {
    "points",         "inlier_threshold",   "min_inliers",     "max_iterations", "max_ellipses",
    "max_axis_ratio", "dedupe_center_dist", "dedupe_size_rel", "rng_seed"};
// Nine parameters, of which only points is required.
constexpr ArgumentSpec kRansacSpec{nullptr, "ransac_ellipses", kRansacParameters, 1};

// Only an absent argument (a null slot) takes the fallback. Any value that was passed, None
// included, goes through convert and is reported under name if it fails.
template <class T, class Convert>
T argument_or(PyObject* slot, const char* name, T fallback, Convert convert) {
    if (slot == nullptr) return fallback;
    return convert_argument(name, [&] { return convert(slot); });
}

// Options start from the RansacEllipseOptions defaults, and each argument that is present
// overwrites one field. max_axis_ratio alone is tested with given rather than a null check, so it
// follows given's rule for what counts as supplied. check_signals is passed to the detection as a
// callback. The result is wrapped directly, with no further checks.
PyObject* ransac_ellipses(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<9>(kRansacSpec, args, nargs, kwnames);
        const std::vector<Point> points = convert_argument("points", [&] { return to_point_list(slots[0]); });
        RansacEllipseOptions options;
        options.inlier_threshold = argument_or(slots[1], "inlier_threshold", options.inlier_threshold, to_float);
        options.min_inliers = argument_or(slots[2], "min_inliers", options.min_inliers, to_count);
        options.max_iterations = argument_or(slots[3], "max_iterations", options.max_iterations, to_count);
        options.max_ellipses = argument_or(slots[4], "max_ellipses", options.max_ellipses, to_count);
        if (given(slots[5]))
            options.max_axis_ratio = convert_argument("max_axis_ratio", [&] { return to_float(slots[5]); });
        options.dedupe_center_dist = argument_or(slots[6], "dedupe_center_dist", options.dedupe_center_dist, to_float);
        options.dedupe_size_rel = argument_or(slots[7], "dedupe_size_rel", options.dedupe_size_rel, to_float);
        options.rng_seed = argument_or(slots[8], "rng_seed", options.rng_seed, to_count);
        return RansacResultType::create(calibration::detect_ellipses_ransac(points, options, check_signals));
    });
}

constexpr const char* kIdentifyParameters[] = {"ellipses",        "calibrant",       "wavelength",
                                               "ratio_tolerance", "max_anchor_ring", "min_matches"};
constexpr ArgumentSpec kIdentifySpec{nullptr, "identify_rings", kIdentifyParameters, 3};

// wavelength is required and passed on unchanged. Only the calibrant's d_spacings reach the
// matcher, together with the three options, which keep their defaults unless given.
PyObject* identify_rings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<6>(kIdentifySpec, args, nargs, kwnames);
        const std::vector<EllipseFit> ellipses =
            convert_argument("ellipses", [&] { return to_ellipse_fit_list(slots[0]); });
        const CalibrantArg calibrant = extract_calibrant_arg(slots[1]);
        const double wavelength = convert_argument("wavelength", [&] { return to_float(slots[2]); });
        RingIdOptions options;
        options.ratio_tolerance = argument_or(slots[3], "ratio_tolerance", options.ratio_tolerance, to_float);
        options.max_anchor_ring = argument_or(slots[4], "max_anchor_ring", options.max_anchor_ring, to_count);
        options.min_matches = argument_or(slots[5], "min_matches", options.min_matches, to_count);
        return new_ring_id_result_object(
            calibration::identify_rings_by_ratio(ellipses, calibrant->d_spacings, wavelength, options));
    });
}

}  // namespace

// Defined outside the anonymous namespace, so code in other files can wrap a RingIdResult.
PyRef new_ring_id_result_object(RingIdResult record) { return RingIdType::create(std::move(record)); }

// Module start-up reaches the two class objects from this file through these two functions.
PyObject* ransac_ellipse_result_type_object_fallible() { return RansacResultType::type_object_fallible(); }
PyObject* ring_id_result_type_object_fallible() { return RingIdType::type_object_fallible(); }

// The fastcall function is cast through void(*)() to PyCFunction, and METH_FASTCALL |
// METH_KEYWORDS tells CPython the real signature. The defaults in the text signature are
// documentation; absent arguments keep the RansacEllipseOptions values.
PyMethodDef ransac_ellipses_def = {
    "ransac_ellipses", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ransac_ellipses)),
    METH_FASTCALL | METH_KEYWORDS,
    "ransac_ellipses(points, inlier_threshold=1.5, min_inliers=10, max_iterations=2000, max_ellipses=12, "
    "max_axis_ratio=None, dedupe_center_dist=5.0, dedupe_size_rel=0.02, rng_seed=13907096686470247510)\n--\n\n"
    "RANSAC ellipse clustering of a list of 2-D peak coordinates.\n\n"
    "Returns a `RansacEllipseResult` listing the detected ellipses (sorted by\n"
    "semi-major axis — for a powder diffraction pattern this matches ring\n"
    "index k = 0, 1, 2 …) and a per-point assignment vector.\n\n"
    "# Arguments\n\n"
    "* `points`            — list of `(d1, d2)` peak coordinates\n"
    "* `inlier_threshold`  — Sampson distance (pixels) for inlier acceptance\n"
    "* `min_inliers`       — minimum points required to accept an ellipse\n"
    "* `max_iterations`    — random samples per ellipse search\n"
    "* `max_ellipses`      — cap on detected ellipses\n"
    "* `rng_seed`          — for reproducibility"};

// Built in the same way as ransac_ellipses_def. Absent optional arguments keep the RingIdOptions
// defaults.
PyMethodDef identify_rings_def = {
    "identify_rings", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(identify_rings)),
    METH_FASTCALL | METH_KEYWORDS,
    "identify_rings(ellipses, calibrant, wavelength, ratio_tolerance=0.02, max_anchor_ring=8, min_matches=3)\n--\n\n"
    "Identify which calibrant ring each detected ellipse corresponds to,\n"
    "using the size-ratio invariant `r_k / r_0 = tan(2θ_k) / tan(2θ_0)`.\n\n"
    "# Arguments\n\n"
    "* `ellipses`         — list of `EllipseFit` from `kestoral.ransac_ellipses`\n"
    "* `calibrant`        — a `kestoral.Calibrant`\n"
    "* `wavelength`       — beam wavelength in metres\n"
    "* `ratio_tolerance`  — relative tolerance on size-ratio matching (default 0.02 = 2 %)\n"
    "* `max_anchor_ring`  — highest calibrant ring index to try as the anchor (default 8)\n"
    "* `min_matches`      — minimum matched ellipses for `confident=True` (default 3)"};

}  // namespace kestoral::python
