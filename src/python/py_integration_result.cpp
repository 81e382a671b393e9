/*
 * Exposes IntegrationResult records to Python as a read-only class with seven attributes and a
 * repr. Each getter runs under a shared borrow of the record through `getter` and builds new
 * Python objects on every access. Optional vectors and counts read as None when absent.
 * new_float_list is defined here and used as well by the calibrant and ellipse-fit classes to turn
 * vectors of doubles into lists of floats.
 */
#include "python/py_integration_result.h"

#include "python/py_class.h"
#include "python/registry.h"

#include <optional>

namespace kestoral::python {

namespace {

struct IntegrationResultClass {
    using Record = IntegrationResult;
    static constexpr const char* name = "IntegrationResult";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};

using ResultClass = PyClass<IntegrationResultClass>;

// An absent vector gives an owned reference to None; a present one is copied into a new list.
PyRef optional_list(const std::optional<std::vector<double>>& values) {
    if (!values) return PyRef::borrow(Py_None);
    return new_float_list(*values);
}

// Counts are unsigned 64-bit and convert through PyLong_FromUnsignedLongLong, so every value fits.
PyRef optional_count(const std::optional<std::uint64_t>& count) {
    if (!count) return PyRef::borrow(Py_None);
    return checked(PyLong_FromUnsignedLongLong(*count));
}

template <class Read>
PyObject* getter(PyObject* self, Read read) {
    return ResultClass::method<SharedBorrow>(self, read);
}

// Each read copies the vector into a new list, so changing the returned list never changes the
// record.
PyObject* get_radial(PyObject* self, void*) { return getter(self, [](const IntegrationResult& r) { return optional_list(r.radial); }); }
PyObject* get_azimuthal(PyObject* self, void*) {
    return getter(self, [](const IntegrationResult& r) { return optional_list(r.azimuthal); });
}
PyObject* get_intensity(PyObject* self, void*) {
    // intensity is the only attribute that is never None; an empty vector gives an empty list.
    return getter(self, [](const IntegrationResult& r) { return new_float_list(r.intensity); });
}
PyObject* get_errors(PyObject* self, void*) { return getter(self, [](const IntegrationResult& r) { return optional_list(r.errors); }); }
PyObject* get_azimuthal_std(PyObject* self, void*) {
    return getter(self, [](const IntegrationResult& r) { return optional_list(r.azimuthal_std); });
}
PyObject* get_n_radial(PyObject* self, void*) {
    return getter(self, [](const IntegrationResult& r) { return optional_count(r.n_radial); });
}
PyObject* get_n_azimuthal(PyObject* self, void*) {
    return getter(self, [](const IntegrationResult& r) { return optional_count(r.n_azimuthal); });
}

PyObject* repr(PyObject* self) {
    return getter(self, [](const IntegrationResult& r) {
        // 1D or 2D is decided by n_azimuthal alone, and the point count is the length of
        // intensity. For example, a record with n_azimuthal set, 180000 intensities and errors
        // present gives "IntegrationResult(2D, 180000 points, with errors)".
        std::string text = std::string("IntegrationResult(") + (r.n_azimuthal ? "2D" : "1D") + ", " +
                           std::to_string(r.intensity.size()) + " points" + (r.errors ? ", with errors" : "") + ")";
        return new_str(text);
    });
}

// Every setter is null, so all attributes are read-only.
PyGetSetDef getters[] = {
    {"radial", get_radial, nullptr, nullptr, nullptr},
    {"azimuthal", get_azimuthal, nullptr, nullptr, nullptr},
    {"intensity", get_intensity, nullptr, nullptr, nullptr},
    {"errors", get_errors, nullptr, nullptr, nullptr},
    {"azimuthal_std", get_azimuthal_std, nullptr, nullptr, nullptr},
    {"n_radial", get_n_radial, nullptr, nullptr, nullptr},
    {"n_azimuthal", get_n_azimuthal, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The intensity entry documents the flat layout of 2D results. The interpreter copies this text
// when the class is built.
constexpr const char* kDoc =
    "Result of an integration operation.\n\n"
    "# Attributes\n"
    "* `radial` - Radial bin centres in the integrator's unit (1D results), else None\n"
    "* `azimuthal` - Azimuthal bin centres, else None\n"
    "* `intensity` - Intensity of every bin; flat for 2D results (radial + n_radial * azimuthal)\n"
    "* `errors` - Error estimate of every bin when requested, else None\n"
    "* `azimuthal_std` - Azimuthal spread of every bin when requested, else None\n"
    "* `n_radial` - Number of radial bins of a 2D result, else None\n"
    "* `n_azimuthal` - Number of azimuthal bins of a 2D result, else None\n";

// There are no method or Py_tp_new slots, so instances come only from
// new_integration_result_object.
std::vector<PyType_Slot> IntegrationResultClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_getset, getters},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
}

}  // namespace

PyRef new_float_list(const std::vector<double>& values) {
    // The list is sized up front and each float reference is stolen into its slot. If a float
    // cannot be made, the throw releases the partly filled list through its PyRef.
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(values[i])).release());
    }
    return list;
}

// The record is moved in, so the caller passes either a temporary or a copy.
PyRef new_integration_result_object(IntegrationResult record) { return ResultClass::create(std::move(record)); }

// Returns the class object, or null with the Python error set when it cannot be built.
PyObject* integration_result_type_object_fallible() { return ResultClass::type_object_fallible(); }

}  // namespace kestoral::python
