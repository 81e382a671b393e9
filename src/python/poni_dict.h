#pragma once
// The PONI dictionary: the geometry as a dict of nine floats, read by
// Integrator.from_poni_dict and refine, written by the calibration results.
#include "poni.h"
#include "python/py_error.h"

namespace kestoral::python {

// Reads the nine keys in order; a missing key reads as 0.0, the spline file stays empty.
// The first failing lookup or float conversion is thrown unchanged.
PoniGeometry poni_geometry_from_dict(PyObject* dict);

// A new dict of the nine floats, in the order the reader looks them up.
PyRef new_poni_dict(const PoniGeometry& geometry);

}  // namespace kestoral::python
