/*
 * Exposes geometry refinement to Python as a mutable CalibrationPoints container, a read-only
 * CalibrationResult and the refine function that joins them. Python code fills a CalibrationPoints
 * with add or extend. Each call takes an exclusive borrow on the record and rejects non-finite
 * coordinates before it appends to the three parallel vectors d1, d2 and ring. refine holds a
 * shared borrow on the points for the whole call. It takes the start geometry from an Integrator
 * or a PONI dict, folds the keyword arguments into RefineOptions and runs refine_geometry_lm. A
 * RefineError becomes a ValueError. A success is moved into a CalibrationResult, whose getters
 * copy fields out under a shared borrow.
 */
#include "python/refine.h"

#include <string_view>

#include "calibration/float_format.h"
#include "python/calibration_args.h"
#include "python/integrator.h"
#include "python/interpreter.h"
#include "python/poni_dict.h"
#include "python/py_class.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

using calibration::CalibrationPoints;
using calibration::CalibrationResult;
using calibration::LossKind;

// Traits that PyClass reads to build the CalibrationPoints type: the stored record type, the name
// Python sees, and the slot list defined near the end of this file.
struct CalibrationPointsClass {
    using Record = CalibrationPoints;
    static constexpr const char* name = "CalibrationPoints";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};
using PointsType = PyClass<CalibrationPointsClass>;

// The same traits for CalibrationResult, whose slots give it getters and a repr but no methods.
struct CalibrationResultClass {
    using Record = CalibrationResult;
    static constexpr const char* name = "CalibrationResult";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};
using ResultType = PyClass<CalibrationResultClass>;

// ---- CalibrationPoints ----

constexpr ArgumentSpec kPointsNewSpec{"CalibrationPoints", "__new__", {}, 0};

// kPointsNewSpec lists no parameters, so the constructor takes no arguments. The record is created
// for cls, the type actually being instantiated, rather than always for PointsType's own type
// object.
PyObject* points_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return run_object_frame([&] {
        extract_arguments<0>(kPointsNewSpec, args, kwargs);
        return PointsType::create(CalibrationPoints{}, reinterpret_cast<PyObject*>(cls));
    });
}

// None maps to nullopt, which marks a point with no ring. Any other value must convert as a count.
std::optional<std::uint64_t> to_optional_ring(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    return to_count(object);
}

constexpr const char* kAddParameters[] = {"d1", "d2", "ring"};
// Only d1 and d2 are required, so an omitted ring leaves the slot null.
constexpr ArgumentSpec kAddSpec{"CalibrationPoints", "add", kAddParameters, 2};

// The finiteness check runs before any push_back, so a rejected point leaves d1, d2 and ring the
// same length. The index reported is points.size(), the index the point would have taken. For
// example, a NaN d1 added to a container of 4 points is reported as control point 4.
PyObject* points_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PointsType::method<ExclusiveBorrow, 3>(
        kAddSpec, self, args, nargs, kwnames, [](CalibrationPoints& points, auto& slots) {
            const double d1 = convert_argument("d1", [&] { return to_float(slots[0]); });
            const double d2 = convert_argument("d2", [&] { return to_float(slots[1]); });
            std::optional<std::uint64_t> ring;
            // A null slot (ring omitted) and an explicit None both end as nullopt.
            if (slots[2] != nullptr) ring = convert_argument("ring", [&] { return to_optional_ring(slots[2]); });
            require_finite_point("control point", points.size(), d1, d2);
            points.d1.push_back(d1);
            points.d2.push_back(d2);
            points.ring.push_back(ring);
            return PyRef::borrow(Py_None);
        });
}

constexpr const char* kExtendParameters[] = {"d1", "d2", "ring"};
// All three lists are required here, unlike add.
constexpr ArgumentSpec kExtendSpec{"CalibrationPoints", "extend", kExtendParameters, 3};

// All three lists are converted and checked for equal length and finiteness before the record is
// touched, so a failure leaves the points unchanged. Error indices are offset by the current size:
// extending a 10-point container with d1 = [1.0, inf] reports control point 11.
PyObject* points_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PointsType::method<ExclusiveBorrow, 3>(
        kExtendSpec, self, args, nargs, kwnames, [](CalibrationPoints& points, auto& slots) {
            std::vector<double> d1 = convert_argument("d1", [&] { return to_vector(slots[0], to_float); });
            std::vector<double> d2 = convert_argument("d2", [&] { return to_vector(slots[1], to_float); });
            std::vector<std::optional<std::uint64_t>> rings =
                convert_argument("ring", [&] { return to_vector(slots[2], to_optional_ring); });
            if (d1.size() != d2.size() || d1.size() != rings.size())
                throw_value_error("d1, d2, and ring lists must have the same length");
            for (std::size_t i = 0; i < d1.size(); ++i) {
                require_finite_point("control point", points.size() + i, d1[i], d2[i]);
            }
            points.d1.insert(points.d1.end(), d1.begin(), d1.end());
            points.d2.insert(points.d2.end(), d2.begin(), d2.end());
            points.ring.insert(points.ring.end(), rings.begin(), rings.end());
            return PyRef::borrow(Py_None);
        });
}

PyObject* points_clear(PyObject* self, PyObject*) {
    return PointsType::method<ExclusiveBorrow>(self, [](CalibrationPoints& points) {
        // Replacing the whole record resets all three parallel vectors together.
        points = CalibrationPoints{};
        return PyRef::borrow(Py_None);
    });
}

// Backs len(). On failure run_frame returns -1, which a length slot returns together with a set
// exception. The size is read under a shared borrow.
Py_ssize_t points_len(PyObject* self) {
    return run_frame<Py_ssize_t>(-1, [&] {
        auto& instance = PointsType::checked_self(self);
        SharedBorrow borrow(instance.borrow_flag);
        return static_cast<Py_ssize_t>(instance.record().size());
    });
}

// Each docstring starts with "name($self, ...)\n--\n\n", the form CPython splits into a text
// signature. The all-null entry ends the table.
PyMethodDef points_methods[] = {
    {"add", fastcall(points_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, d1, d2, ring=None)\n--\n\n"
     "Append one control point.\n\n"
     "* `d1`, `d2` \xe2\x80\x94 pixel coordinates (row, column); sub-pixel allowed\n"
     "* `ring`    \xe2\x80\x94 calibrant ring index (`None` for auto-assignment)"},
    {"extend", fastcall(points_extend), METH_FASTCALL | METH_KEYWORDS,
     "extend($self, d1, d2, ring)\n--\n\nAppend from parallel arrays."},
    {"clear", points_clear, METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A shared borrow of a CalibrationPoints argument.
struct PointsRef {
    // The wrapped instance. points() reads its record through this pointer.
    PointsType::Object* object;
    // Held for the whole life of the PointsRef, so the record is read under a shared borrow for as
    // long as refine keeps the PointsRef.
    SharedBorrow borrow;
    const CalibrationPoints& points() const { return object->record(); }
};

// The explicit type check (which also accepts subclasses) gives a conversion error that names
// CalibrationPoints before checked_self and the borrow are attempted.
PointsRef extract_points_ref(PyObject* object) {
    PyObject* type = PointsType::type_object();
    if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type)))
        throw type_conversion_error(object, "CalibrationPoints");
    auto& instance = PointsType::checked_self(object);
    return PointsRef{&instance, SharedBorrow(instance.borrow_flag)};
}

// ---- CalibrationResult ----

template <class Read>
PyObject* result_getter(PyObject* self, Read read) {
    // Every CalibrationResult getter and the repr go through here, so each builds a new Python
    // object from the record under a shared borrow.
    return ResultType::method<SharedBorrow>(self, read);
}

PyObject* get_n_iter(PyObject* self, void*) {
    return result_getter(self, [](const CalibrationResult& r) { return checked(PyLong_FromUnsignedLongLong(r.n_iter)); });
}
PyObject* get_chi2(PyObject* self, void*) {
    return result_getter(self, [](const CalibrationResult& r) { return checked(PyFloat_FromDouble(r.chi2)); });
}
PyObject* get_rms_rad(PyObject* self, void*) {
    return result_getter(self, [](const CalibrationResult& r) { return checked(PyFloat_FromDouble(r.rms_rad)); });
}
// Uses the same list helper as RansacEllipseResult.assignments.
PyObject* get_assignments(PyObject* self, void*) {
    return result_getter(self, [](const CalibrationResult& r) { return new_optional_index_list(r.assignments); });
}
PyObject* get_inliers(PyObject* self, void*) {
    return result_getter(self, [](const CalibrationResult& r) { return new_flag_list(r.inliers); });
}
PyObject* get_poni(PyObject* self, void*) {
    return result_getter(self, [](const CalibrationResult& r) { return new_poni_dict(r.geometry); });
}

// Only the scalar fields appear. Both doubles are formatted with calibration::format_float.
PyObject* result_repr(PyObject* self) {
    return result_getter(self, [](const CalibrationResult& r) {
        return new_str("CalibrationResult(n_iter=" + std::to_string(r.n_iter) +
                       ", chi2=" + calibration::format_float(r.chi2) +
                       ", rms_rad=" + calibration::format_float(r.rms_rad) + ")");
    });
}

// Every setter is null, so assigning to these attributes from Python raises an error.
PyGetSetDef result_getters[] = {
    {"n_iter", get_n_iter, nullptr, nullptr, nullptr},
    {"chi2", get_chi2, nullptr, nullptr, nullptr},
    {"rms_rad", get_rms_rad, nullptr, nullptr, nullptr},
    {"assignments", get_assignments, nullptr, nullptr, nullptr},
    {"inliers", get_inliers, nullptr, nullptr, nullptr},
    {"poni", get_poni, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- refine ----

LossKind parse_loss(PyObject* loss) {
    // An absent loss selects L2. Strings are lowercased first, so "Huber" and "LSQ" match. The
    // string "huber" always uses c = 1e-3, and only the dict form can set c. The aliases "lsq" and
    // "least_squares" exist only in the string form; the dict form accepts only "huber" and "l2".
    // For example, {"type": "HUBER", "c": 0.01} gives huber(0.01).
    if (!given(loss)) return LossKind::l2();
    if (PyUnicode_Check(loss)) {
        const std::string name = lowered_text(loss);
        if (name == "l2" || name == "lsq" || name == "least_squares") return LossKind::l2();
        if (name == "huber") return LossKind::huber(1e-3);
        throw_value_error("unknown loss '" + name + "'; use 'l2' or 'huber' or a dict like {type:'huber', c:1e-3}");
    }
    if (PyDict_Check(loss)) {
        PyObject* found = nullptr;
        // PyDict_GetItemStringRef returns -1 on error, 0 with found null when the key is missing,
        // and 1 with a new reference when found. steal takes ownership of that reference.
        if (PyDict_GetItemStringRef(loss, "type", &found) < 0) throw_fetched();
        const PyRef type = PyRef::steal(found);
        if (!type) throw_value_error("loss dict needs a 'type' key");
        const std::string name = lowered_text(type.get());
        if (name == "huber") {
            if (PyDict_GetItemStringRef(loss, "c", &found) < 0) throw_fetched();
            const PyRef c = PyRef::steal(found);
            if (!c) throw_value_error("huber loss needs 'c' (rad)");
            return LossKind::huber(to_float(c.get()));
        }
        if (name == "l2") return LossKind::l2();
        throw_value_error("unknown loss type '" + name + "'");
    }
    throw_value_error("loss must be a string or a dict like {type:'huber', c:1e-3}");
}

// The start geometry from an Integrator (a copy, the borrow released at once) or a PONI dict.
PoniGeometry start_geometry(PyObject* start) {
    // The Integrator path is tried first. Any PyErr from the extraction is dropped, and the
    // geometry is copied out before the IntegratorRef is destroyed.
    try {
        IntegratorRef integrator = extract_integrator_ref(start);
        return integrator.state()->geometry;
    } catch (const PyErr&) {
        // A type mismatch or a borrow conflict: try the dictionary.
    }
    // An Integrator that could not be borrowed is not a dict either, so it ends with the same
    // ValueError as any other wrong type.
    if (PyDict_Check(start)) return poni_geometry_from_dict(start);
    throw_value_error("start must be a kestoral.Integrator or a PONI dict");
}

constexpr const char* kRefineParameters[] = {"start",       "points",     "calibrant", "fix", "loss",
                                             "auto_assign", "assign_tol", "max_iter",  "tol"};
// Nine parameters, of which start, points and calibrant are required.
constexpr ArgumentSpec kRefineSpec{nullptr, "refine", kRefineParameters, 3};

// The points are borrowed first and stay borrowed until the refinement returns. Options keep their
// RefineOptions defaults unless an argument is present. fix is converted to a list right away, so
// type errors are reported under "fix", but it is parsed only after the start geometry is read.
// Every point is checked again for finiteness before refinement. check_signals is passed to the
// refinement as a callback.
PyObject* refine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<9>(kRefineSpec, args, nargs, kwnames);
        const PointsRef points = convert_argument("points", [&] { return extract_points_ref(slots[1]); });
        const CalibrantArg calibrant = extract_calibrant_arg(slots[2]);
        // A null fix makes parse_fix_list return the RefineOptions default.
        PyObject* fix = given(slots[3]) ? convert_argument("fix", [&] { return to_list(slots[3]); }) : nullptr;
        calibration::RefineOptions options;
        if (slots[5] != nullptr) options.auto_assign = convert_argument("auto_assign", [&] { return to_flag(slots[5]); });
        if (slots[6] != nullptr) options.assign_tol = convert_argument("assign_tol", [&] { return to_float(slots[6]); });
        if (slots[7] != nullptr) options.max_iter = convert_argument("max_iter", [&] { return to_count(slots[7]); });
        if (slots[8] != nullptr) options.tol = convert_argument("tol", [&] { return to_float(slots[8]); });
        const PoniGeometry start = start_geometry(slots[0]);
        options.free = parse_fix_list(fix);
        options.loss = parse_loss(slots[4]);
        const CalibrationPoints& control = points.points();
        for (std::size_t i = 0; i < control.size(); ++i) {
            require_finite_point("control point", i, control.d1[i], control.d2[i]);
        }
        calibration::RefineOutcome outcome =
            calibration::refine_geometry_lm(start, control, calibrant->d_spacings, options, check_signals);
        // A RefineError becomes a ValueError with its message. Otherwise the variant holds a
        // CalibrationResult, which is moved into the new object.
        if (const auto* error = std::get_if<calibration::RefineError>(&outcome)) throw_value_error(error->message());
        return new_calibration_result_object(std::get<CalibrationResult>(std::move(outcome)));
    });
}

}  // namespace

// Starts from all parameters free, and each name locks one. Duplicates are harmless, and "dist"
// and "wl" are aliases. An empty list therefore leaves wavelength free too, unlike None. For
// example, ["dist", "rot3"] locks distance and rot3 and leaves the rest free. PyList_GET_SIZE and
// PyList_GET_ITEM do no type checks, so fix must already be a real list.
std::array<bool, calibration::kParameterCount> parse_fix_list(PyObject* fix) {
    using namespace calibration;
    if (!given(fix)) return RefineOptions{}.free;
    std::array<bool, kParameterCount> free;
    free.fill(true);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fix); ++i) {
        const PyRef item = PyRef::borrow(PyList_GET_ITEM(fix, i));
        const std::string name = convert_argument("fix", [&] { return to_text(item.get()); });
        if (name == "distance" || name == "dist") {
            free[kDistance] = false;
        } else if (name == "poni1") {
            free[kPoni1] = false;
        } else if (name == "poni2") {
            free[kPoni2] = false;
        } else if (name == "rot1") {
            free[kRot1] = false;
        } else if (name == "rot2") {
            free[kRot2] = false;
        } else if (name == "rot3") {
            free[kRot3] = false;
        } else if (name == "wavelength" || name == "wl") {
            free[kWavelength] = false;
        } else {
            throw_value_error("unknown parameter '" + name + "' in fix list");
        }
    }
    return free;
}

PyRef new_calibration_result_object(CalibrationResult record) { return ResultType::create(std::move(record)); }

// Filling both length slots makes len() work through either protocol. tp_new makes
// CalibrationPoints() constructible.
std::vector<PyType_Slot> CalibrationPointsClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>("CalibrationPoints()\n--\n\n")},
        {Py_tp_methods, points_methods},
        {Py_tp_new, reinterpret_cast<void*>(points_new)},
        {Py_mp_length, reinterpret_cast<void*>(points_len)},
        {Py_sq_length, reinterpret_cast<void*>(points_len)},
    };
}

// CalibrationResult gets no tp_new slot. Objects of this type in this file come from
// new_calibration_result_object.
std::vector<PyType_Slot> CalibrationResultClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_getset, result_getters},
        {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    };
}

// The defaults in the text signature are documentation only. When an argument is absent, refine
// keeps the RefineOptions value.
PyMethodDef refine_def = {
    "refine", fastcall(refine), METH_FASTCALL | METH_KEYWORDS,
    "refine(start, points, calibrant, fix=None, loss=None, auto_assign=False, assign_tol=0.05, max_iter=100, "
    "tol=1e-9)\n--\n\n"
    "Refine detector geometry from picked control points and a known calibrant.\n\n"
    "# Arguments\n"
    "* `start` - starting guess: either a `kestoral.Integrator` (its PONI is used) or\n"
    "a PONI dict.\n"
    "* `points` - a `CalibrationPoints`.\n"
    "* `calibrant` - a `Calibrant`.\n"
    "* `fix` - list of parameter names to lock (default: `['wavelength']`).\n"
    "Valid names: `distance`, `poni1`, `poni2`, `rot1`, `rot2`, `rot3`, `wavelength`.\n"
    "* `loss` - `'l2'` (default), `'huber'`, or `{type:'huber', c:<rad>}`.\n"
    "* `auto_assign` - assign unassigned points to nearest predicted ring each iteration.\n"
    "* `assign_tol` - auto-assignment tolerance in rad of 2\xce\xb8 (default 0.05).\n"
    "* `max_iter` - L-M iterations (default 100).\n"
    "* `tol` - relative cost tolerance for convergence (default 1e-9).\n\n"
    "Returns a `CalibrationResult`."};

// PointsType and ResultType are in the anonymous namespace, so module start-up reaches their class
// objects through these two functions.
PyObject* calibration_points_type_object_fallible() { return PointsType::type_object_fallible(); }
PyObject* calibration_result_type_object_fallible() { return ResultType::type_object_fallible(); }

}  // namespace kestoral::python
