#include "python/feeder.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "python/call_frame.h"
#include "python/image_input.h"
#include "python/interpreter.h"

namespace kestoral::python {

namespace {

// "error: {type}: {str}", the text a failed item carries.
std::string failure_text(PyObject* exception) {
    return "error: " + qualified_type_name(exception) + ": " + str_of(exception).value_or("<exception str() failed>");
}

// Waits for room without the interpreter lock: a consumer waiting for it in its own
// next() would otherwise wait for ever behind an endless C-level iterator.
bool send_unlocked(batch::WorkSender& queue, batch::WorkItem& item) {
    InterpreterLockRelease unlocked;
    return queue.send(item);
}

// References are released by hand, never by a destructor: a release may run Python code,
// which at finalization ends this thread by a forced unwind that a destructor cannot pass.
void feed(batch::WorkSender& queue, PyObject* iterator) {
    PyObject* next_name = PyUnicode_InternFromString("__next__");
    if (next_name == nullptr) throw_fetched();
    for (std::uint64_t i = 0;; ++i) {
        PyObject* item = PyObject_CallMethodNoArgs(iterator, next_name);
        std::optional<batch::WorkItem> work;
        if (item == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                break;
            }
            PyObject* exception = PyErr_GetRaisedException();
            work.emplace(batch::WorkItem{i, batch::FailedWork{batch::iter_label(i), failure_text(exception)}});
            Py_DECREF(exception);
        } else {
            try {
                work.emplace(convert_stream_item(item, i));
            } catch (const PyErr& error) {
                PyRef exception = error.into_exception();
                work.emplace(batch::WorkItem{i, batch::FailedWork{batch::iter_label(i), failure_text(exception.get())}});
            } catch (const std::bad_alloc&) {
                work.emplace(batch::WorkItem{i, batch::FailedWork{batch::iter_label(i), "error: MemoryError: "}});
            }
            Py_DECREF(item);
        }
        const bool failed = std::holds_alternative<batch::FailedWork>(work->work);
        if (!send_unlocked(queue, *work) || failed) break;
    }
    Py_DECREF(next_name);
}

void feed_python_iterator(batch::WorkSender queue, PyObject* iterator) {
    std::optional<InterpreterAttachment> attached;
    try {
        attached.emplace();
    } catch (const InterpreterFinalizing&) {
        release_reference_deferred(iterator);
        return;
    }
    try {
        feed(queue, iterator);
    } catch (const PyErr&) {
        PyErr_Clear();  // only the name lookup throws, and it does not fail
    }
    // Released while attached, so that a generator's cleanup runs now.
    Py_DECREF(iterator);
}

}  // namespace

batch::WorkItem convert_stream_item(PyObject* item, std::uint64_t index) {
    if (PyUnicode_Check(item)) {
        try {
            return {index, batch::PathWork{utf8(item)}};
        } catch (const PyErr& error) {
            // A str UTF-8 cannot hold (a lone surrogate) is an item that cannot be converted.
            PyRef exception = error.into_exception();
            throw_value_error(str_of(exception.get()).value_or("str item cannot be encoded as UTF-8"));
        }
    }
    if (!is_2d_array_of(item, ElementType::Float64)) {
        throw_value_error("Iterator item " + std::to_string(index) + " must be a file path (str) or a 2D float64 numpy array");
    }
    std::string label = batch::iter_label(index);
    Frame frame = array_to_frame(item, label, "Iterator item " + std::to_string(index) + " array must be contiguous: ");
    return {index, batch::ImageWork{std::move(label), std::move(frame)}};
}

void start_feeder(batch::WorkSender queue, PyRef iterator) {
    PyObject* owned = iterator.get();
    batch::WorkerThread::start([queue = std::move(queue), owned]() mutable {
        feed_python_iterator(std::move(queue), owned);
    }).detach();
    iterator.release();  // the thread's now
}

}  // namespace kestoral::python
