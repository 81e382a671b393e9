#pragma once
// The calibration classes: making their objects from records.
#include <vector>

#include "calibration/calibrant.h"
#include "calibration/ellipse.h"
#include "calibration/ring_identity.h"
#include "python/py_error.h"

namespace kestoral::python {

PyRef new_calibrant_object(calibration::Calibrant record);
PyRef new_ellipse_fit_object(const calibration::EllipseFit& record);
PyRef new_ring_id_result_object(calibration::RingIdResult record);
// A sequence (not str) of EllipseFit objects: copies of their records.
std::vector<calibration::EllipseFit> to_ellipse_fit_list(PyObject* object);

}  // namespace kestoral::python
