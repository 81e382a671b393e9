#pragma once
#include "integration_result.h"
#include "python/py_error.h"

namespace kestoral::python {

// Moves the record into a new IntegrationResult object.
PyRef new_integration_result_object(IntegrationResult record);

// A new list of floats with the values.
PyRef new_float_list(const std::vector<double>& values);

}  // namespace kestoral::python
