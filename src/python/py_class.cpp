/*
 * Builds the heap classes behind PyClass and reports builds that fail. build_class ends the slot
 * list with a terminator, names the type under builtins and allows instantiation only when a
 * Py_tp_new slot is present. class_creation_fault writes the pending error as unraisable and then
 * throws InternalFault.
 */
#include "python/py_class.h"

namespace kestoral::python {

PyObject* build_class(const char* name, int basicsize, bool has_constructor, std::vector<PyType_Slot> slots) {
    slots.push_back({0, nullptr});
    // The interpreter copies the name and the docstring; method tables must be static.
    std::string qualified = std::string("builtins.") + name;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (!has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{qualified.c_str(), basicsize, 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw_fetched();
    return type;
}

void class_creation_fault(const char* name) {
    PyErr_WriteUnraisable(nullptr);
    throw InternalFault(std::string("failed to create type object for `") + name + "`");
}

}  // namespace kestoral::python
