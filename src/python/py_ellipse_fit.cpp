// The EllipseFit class.
#include "calibration/float_format.h"
#include "python/calibration_args.h"
#include "python/py_calibration.h"
#include "python/py_class.h"
#include "python/py_integration_result.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

using calibration::EllipseFit;

// Declares the EllipseFit traits for PyClass: a record that is not unsendable and is exposed
// without a constructor.
struct EllipseFitClass {
    using Record = EllipseFit;
    static constexpr const char* name = "EllipseFit";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};

using EllipseFitType = PyClass<EllipseFitClass>;

// Runs each read-only accessor under a shared borrow of the record inside the call frame.
template <class Read>
PyObject* getter(PyObject* self, Read read) {
    return EllipseFitType::method<SharedBorrow>(self, read);
}

PyRef new_float(double value) { return checked(PyFloat_FromDouble(value)); }

// The center pair becomes a Python tuple through new_pair_tuple.
PyObject* get_center(PyObject* self, void*) { return getter(self, [](EllipseFit& e) { return new_pair_tuple(e.center); }); }
PyObject* get_semi_major(PyObject* self, void*) { return getter(self, [](EllipseFit& e) { return new_float(e.semi_major); }); }
PyObject* get_semi_minor(PyObject* self, void*) { return getter(self, [](EllipseFit& e) { return new_float(e.semi_minor); }); }
PyObject* get_theta(PyObject* self, void*) { return getter(self, [](EllipseFit& e) { return new_float(e.theta); }); }
PyObject* get_conic(PyObject* self, void*) {
    // The coefficients are copied into a vector so that new_float_list can build a fresh list on
    // every read.
    return getter(self, [](EllipseFit& e) { return new_float_list({e.conic.begin(), e.conic.end()}); });
}

constexpr const char* kDistanceParameters[] = {"point"};
constexpr ArgumentSpec kDistanceSpec{"EllipseFit", "distance", kDistanceParameters, 1};

PyObject* distance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return EllipseFitType::method<SharedBorrow, 1>(kDistanceSpec, self, args, nargs, kwnames, [](EllipseFit& e, auto& slots) {
        // to_float_pair reads the point, and any failure is attributed to "point".
        const calibration::Point point = convert_argument("point", [&] { return to_float_pair(slots[0]); });
        // The result is the Sampson distance from the point to the conic, computed from the
        // coefficients alone and not from the center or the axes.
        return new_float(calibration::sampson_distance(e.conic, point));
    });
}

PyObject* repr(PyObject* self) {
    return getter(self, [](EllipseFit& e) {
        using calibration::format_float_fixed;
        // Center and semi-axes are printed with 2 fixed digits and theta with 4; the conic does
        // not appear in the repr.
        return new_str("EllipseFit(center=(" + format_float_fixed(e.center.first, 2) + ", " +
                       format_float_fixed(e.center.second, 2) + "), semi=(" + format_float_fixed(e.semi_major, 2) + ", " +
                       format_float_fixed(e.semi_minor, 2) + "), theta=" + format_float_fixed(e.theta, 4) + ")");
    });
}

// The getters have no setters, so every attribute is read-only.
PyGetSetDef getters[] = {
    {"center", get_center, nullptr, nullptr, nullptr},
    {"semi_major", get_semi_major, nullptr, nullptr, nullptr},
    {"semi_minor", get_semi_minor, nullptr, nullptr, nullptr},
    {"theta", get_theta, nullptr, nullptr, nullptr},
    {"conic", get_conic, nullptr,
     "Conic coefficients `[A, B, C, D, E, F]` with the convention\n`A x² + B xy + C y² + D x + E y + F = 0`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"distance", fastcall(distance), METH_FASTCALL | METH_KEYWORDS, "distance($self, point)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The slots carry no Py_tp_new, so instances are built only by new_ellipse_fit_object.
std::vector<PyType_Slot> EllipseFitClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
}

// The record is taken by const reference and copied into the new object.
PyRef new_ellipse_fit_object(const EllipseFit& record) { return EllipseFitType::create(record); }

std::vector<EllipseFit> to_ellipse_fit_list(PyObject* object) {
    // type_object is used instead of the fallible form, so a failed class build here becomes an
    // internal fault.
    PyObject* type = EllipseFitType::type_object();
    std::vector<EllipseFit> records;
    for (const PyRef& item : to_items(object)) {
        // The first item that is not an EllipseFit stops the conversion with a TypeError naming
        // that item's type.
        if (!PyObject_TypeCheck(item.get(), reinterpret_cast<PyTypeObject*>(type))) {
            throw type_conversion_error(item.get(), "EllipseFit");
        }
        auto& instance = EllipseFitType::object(item.get());
        // The shared borrow lasts only for the copy, so the returned records do not depend on the
        // Python objects.
        SharedBorrow borrow(instance.borrow_flag);
        records.push_back(instance.record());
    }
    return records;
}

PyObject* ellipse_fit_type_object_fallible() { return EllipseFitType::type_object_fallible(); }

}  // namespace kestoral::python
