#pragma once
// The calibration classes: making their objects from records.
#include "calibration/calibrant.h"
#include "calibration/ellipse.h"
#include "python/py_error.h"

namespace kestoral::python {

PyRef new_calibrant_object(calibration::Calibrant record);
PyRef new_ellipse_fit_object(const calibration::EllipseFit& record);

}  // namespace kestoral::python
