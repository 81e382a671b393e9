#pragma once
// The Integrator class: construction, settings and single-image integration.
#include "integration/integrator_state.h"
#include "python/py_class.h"

#include <memory>

namespace kestoral::python {

// The record of an Integrator object.
struct PyIntegrator {
    std::shared_ptr<IntegratorState> inner;
};

struct IntegratorClass {
    using Record = PyIntegrator;
    static constexpr const char* name = "Integrator";
    static constexpr bool unsendable = true;
    static constexpr const char* type_path = "kestoral::python::integrator::PyIntegrator";
    static std::vector<PyType_Slot> slots();
};

using IntegratorType = PyClass<IntegratorClass>;

// A shared borrow of an Integrator argument: the type test naming "Integrator",
// then the thread check, then the borrow.
struct IntegratorRef {
    PyRef owner;  // keeps the object alive while it is borrowed
    IntegratorType::Object* object;
    SharedBorrow borrow;
    const std::shared_ptr<IntegratorState>& state() const { return object->record().inner; }
};
IntegratorRef extract_integrator_ref(PyObject* object);

PyObject* integrator_type_object_fallible();

}  // namespace kestoral::python
