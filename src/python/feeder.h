#pragma once
// The items of any Python iterable, pulled on a thread of their own and put into a
// stream's work queue.
#include <cstdint>

#include "batch/work_queue.h"
#include "python/py_error.h"

namespace kestoral::python {

// A str is a path; a 2-D float64 array is copied into a frame named "iter[i]".
// Throws the ValueError of an item that is neither, or whose array cannot be used.
batch::WorkItem convert_stream_item(PyObject* item, std::uint64_t index);

// Starts the feeder thread, which takes the iterator reference over; it pulls nothing
// after the first failure, which it sends as the stream's last item.
void start_feeder(batch::WorkSender queue, PyRef iterator);

}  // namespace kestoral::python
