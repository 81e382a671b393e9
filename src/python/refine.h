#pragma once
// The refine function and the CalibrationPoints and CalibrationResult classes.
#include <array>

#include "calibration/refinement.h"
#include "python/py_error.h"

namespace kestoral::python {

// The free flags of a `fix` list (checked with to_list), or of null or None: all free but the wavelength.
std::array<bool, calibration::kParameterCount> parse_fix_list(PyObject* fix);

PyRef new_calibration_result_object(calibration::CalibrationResult record);

}  // namespace kestoral::python
