#pragma once
// The batch methods of Integrator, blocking and streaming; the class's method table lists them.
#include "python/py_error.h"

namespace kestoral::python {

PyObject* integrator_batch1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The streaming twins: they start the producers and return a BatchIterator at once.
PyObject* integrator_batch1d_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch2d_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kBatch1dDoc[];
extern const char kBatch2dDoc[];
extern const char kBatch1dIterDoc[];
extern const char kBatch2dIterDoc[];

}  // namespace kestoral::python
