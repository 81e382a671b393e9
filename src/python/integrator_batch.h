#pragma once
// The blocking batch methods of Integrator; the class's method table lists them.
#include "python/py_error.h"

namespace kestoral::python {

PyObject* integrator_batch1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kBatch1dDoc[];
extern const char kBatch2dDoc[];

}  // namespace kestoral::python
