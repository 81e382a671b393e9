#pragma once
#include "batch/stream.h"
#include "python/py_error.h"

namespace kestoral::python {

// Moves the stream into a new BatchIterator object.
PyRef new_batch_iterator_object(batch::OrderedStream stream);

}  // namespace kestoral::python
