#pragma once
// What module start-up registers: the module functions and the class objects.
#include "python/py_error.h"

namespace kestoral::python {

extern PyMethodDef rayon_num_threads_def;
extern PyMethodDef set_rayon_threads_def;

// Class objects, built on first use; these throw the build's Python error.
PyObject* integrator_type_object_fallible();
PyObject* multi_integrator_type_object_fallible();
PyObject* integration_result_type_object_fallible();
PyObject* batch_result_type_object_fallible();
PyObject* batch_iterator_type_object_fallible();

}  // namespace kestoral::python
