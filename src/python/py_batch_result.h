#pragma once
#include "batch/batch_job.h"
#include "python/py_error.h"

#include <vector>

namespace kestoral::python {

// Moves the record into a new BatchResult object.
PyRef new_batch_result_object(batch::BatchResult record);

// Moves the records, in order, into a new list of BatchResult objects.
PyRef new_batch_result_list(std::vector<batch::BatchResult> records);

}  // namespace kestoral::python
