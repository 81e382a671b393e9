/*
 * Converts between PoniGeometry and a Python dict through one table of key and member-pointer
 * pairs, so reading and writing use the same nine keys in the same order.
 */
#include "python/poni_dict.h"

#include <utility>

#include "python/calibration_args.h"
#include "python/call_frame.h"

namespace kestoral::python {

namespace {

// Member pointers let a single loop both read and write each field.
constexpr std::pair<const char*, double PoniGeometry::*> kFields[] = {
    {"pixel1", &PoniGeometry::pixel1}, {"pixel2", &PoniGeometry::pixel2}, {"distance", &PoniGeometry::distance},
    {"poni1", &PoniGeometry::poni1},   {"poni2", &PoniGeometry::poni2},   {"rot1", &PoniGeometry::rot1},
    {"rot2", &PoniGeometry::rot2},     {"rot3", &PoniGeometry::rot3},     {"wavelength", &PoniGeometry::wavelength},
};

}  // namespace

PoniGeometry poni_geometry_from_dict(PyObject* dict) {
    PoniGeometry geometry;
    for (const auto& [key, field] : kFields) {
        PyObject* value = nullptr;
        // A negative result is a lookup error; a missing key leaves value null, and the field
        // keeps its default.
        if (PyDict_GetItemStringRef(dict, key, &value) < 0) throw_fetched();
        // Owns the new reference from the lookup, so it is released after conversion or when
        // to_float throws.
        PyRef held = PyRef::steal(value);
        if (value != nullptr) geometry.*field = to_float(value);
    }
    return geometry;
}

PyRef new_poni_dict(const PoniGeometry& geometry) {
    PyRef dict = checked(PyDict_New());
    for (const auto& [key, field] : kFields) {
        set_dict_float(dict.get(), key, geometry.*field);
    }
    return dict;
}

}  // namespace kestoral::python
