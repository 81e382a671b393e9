/*
 * Presents a batch::OrderedStream as a Python iterator: iter returns the object itself, next waits
 * for the stream's next result and turns it into a BatchResult, and three getters report counts.
 * next borrows the stream exclusively because it advances it; the other members only read it and
 * borrow it shared.
 */
#include "python/py_batch_iterator.h"

#include "python/interpreter.h"
#include "python/py_batch_result.h"
#include "python/py_class.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

struct BatchIteratorClass {
    using Record = batch::OrderedStream;
    static constexpr const char* name = "BatchIterator";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};

using IteratorClass = PyClass<BatchIteratorClass>;

// Returns a new reference to self, as the iterator protocol expects of an iterator.
PyObject* iter(PyObject* self) {
    return IteratorClass::method<SharedBorrow>(self, [&](batch::OrderedStream&) { return PyRef::borrow(self); });
}

// The one wait of the module with the interpreter lock given up; an empty result is the end.
PyObject* next(PyObject* self) {
    return IteratorClass::method<ExclusiveBorrow>(self, [](batch::OrderedStream& stream) {
        // The wait runs with the interpreter lock released and check_signals as its interrupt
        // check, so other Python threads run while results arrive.
        std::optional<batch::BatchResult> item = stream.next<InterpreterLockRelease>(check_signals);
        // An empty reference with no error set marks the end of iteration to tp_iternext.
        if (!item) return PyRef();
        return new_batch_result_object(std::move(*item));
    });
}

PyObject* get_total(PyObject* self, void*) {
    return IteratorClass::method<SharedBorrow>(
        self, [](batch::OrderedStream& stream) { return checked(PyLong_FromUnsignedLongLong(stream.total())); });
}

PyObject* get_completed(PyObject* self, void*) {
    return IteratorClass::method<SharedBorrow>(
        self, [](batch::OrderedStream& stream) { return checked(PyLong_FromUnsignedLongLong(stream.completed())); });
}

PyObject* get_progress(PyObject* self, void*) {
    return IteratorClass::method<SharedBorrow>(self, [](batch::OrderedStream& stream) {
        // A zero total, reported when the input's length is unknown, gives None rather than a
        // division by zero; otherwise e.g. 3 of 4 done gives 0.75.
        if (stream.total() == 0) return PyRef::borrow(Py_None);
        return checked(PyFloat_FromDouble(static_cast<double>(stream.completed()) / static_cast<double>(stream.total())));
    });
}

PyGetSetDef getters[] = {
    {"total", get_total, nullptr, "Get the total number of files being processed.", nullptr},
    {"completed", get_completed, nullptr, "Get the number of files processed so far.", nullptr},
    {"progress", get_progress, nullptr,
     "Get the progress as a fraction (0.0 to 1.0).\n\nReturns None when the total is unknown (e.g., generator input).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "Iterator for streaming batch integration results.\n"
    "\n"
    "Yields BatchResult objects as each file completes processing.\n"
    "Use this for memory-efficient processing of large batches.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "for result in integrator.batch1d_iter(files, n_points=1000):\n"
    "    if result.is_ok():\n"
    "        process(result.result.intensity)\n"
    "    else:\n"
    "        print(f\"Failed: {result.filename}: {result.error}\")\n"
    "```";

std::vector<PyType_Slot> BatchIteratorClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_getset, getters},
        {Py_tp_iter, reinterpret_cast<void*>(iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(next)},
    };
}

}  // namespace

// The stream is moved into the new object, which then owns it for the iterator's lifetime.
PyRef new_batch_iterator_object(batch::OrderedStream stream) { return IteratorClass::create(std::move(stream)); }

PyObject* batch_iterator_type_object_fallible() { return IteratorClass::type_object_fallible(); }

}  // namespace kestoral::python
