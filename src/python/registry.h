#pragma once
// What module start-up registers: the module functions and the class objects.
#include "python/py_error.h"

namespace kestoral::python {

extern PyMethodDef rayon_num_threads_def;
extern PyMethodDef set_rayon_threads_def;
extern PyMethodDef refine_def;
extern PyMethodDef find_peaks_massif_def;
extern PyMethodDef ransac_ellipses_def;
extern PyMethodDef identify_rings_def;
extern PyMethodDef find_peaks_image_def;
extern PyMethodDef auto_calibrate_def;
extern PyMethodDef estimate_ring_center_def;

// Class objects, built on first use; these throw the build's Python error.
PyObject* integrator_type_object_fallible();
PyObject* multi_integrator_type_object_fallible();
PyObject* integration_result_type_object_fallible();
PyObject* batch_result_type_object_fallible();
PyObject* batch_iterator_type_object_fallible();
PyObject* calibrant_type_object_fallible();
PyObject* ellipse_fit_type_object_fallible();
PyObject* calibration_points_type_object_fallible();
PyObject* calibration_result_type_object_fallible();
PyObject* ransac_ellipse_result_type_object_fallible();
PyObject* ring_id_result_type_object_fallible();
PyObject* auto_calibrate_result_type_object_fallible();

}  // namespace kestoral::python
