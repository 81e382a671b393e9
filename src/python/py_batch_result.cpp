/*
 * Exposes batch::BatchResult records to Python as the read-only BatchResult class built by
 * PyClass. Every getter, method and repr runs through `reader`, which borrows the record shared
 * inside the call frame and hands its PyRef back to the interpreter. The `result` attribute wraps
 * the stored integration result into a fresh IntegrationResult object on each read. Records enter
 * only by being moved in, one at a time or as an ordered list, and since the slots carry no
 * Py_tp_new, Python code cannot instantiate the class itself.
 */
#include "python/py_batch_result.h"

#include "python/py_class.h"
#include "python/py_integration_result.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

struct BatchResultClass {
    using Record = batch::BatchResult;
    static constexpr const char* name = "BatchResult";
    static constexpr bool unsendable = false;
    static std::vector<PyType_Slot> slots();
};

using ResultClass = PyClass<BatchResultClass>;

// Funnels every accessor of this file through one shared borrow: the lambda sees the record only
// while the borrow is held, and its PyRef becomes the new reference returned to Python.
template <class Read>
PyObject* reader(PyObject* self, Read read) {
    return ResultClass::method<SharedBorrow>(self, read);
}

// None is returned through borrow so the caller still receives an owned reference, the same as for
// a freshly made string.
PyRef optional_str(const std::optional<std::string>& text) {
    if (!text) return PyRef::borrow(Py_None);
    return new_str(*text);
}

PyObject* get_filename(PyObject* self, void*) {
    return reader(self, [](const batch::BatchResult& r) { return new_str(r.filename); });
}
PyObject* get_result(PyObject* self, void*) {
    return reader(self, [](const batch::BatchResult& r) {
        // A record with no result reads as None here whatever its error holds.
        if (!r.result) return PyRef::borrow(Py_None);
        // Each read builds a separate IntegrationResult object from a copy of the stored result,
        // so two reads give two distinct objects.
        return new_integration_result_object(*r.result);
    });
}
PyObject* get_error(PyObject* self, void*) {
    return reader(self, [](const batch::BatchResult& r) { return optional_str(r.error); });
}

// is_ok looks only at result and is_err only at error; neither answer is derived from the other.
PyObject* is_ok(PyObject* self, PyObject*) {
    return reader(self, [](const batch::BatchResult& r) { return PyRef::borrow(r.result ? Py_True : Py_False); });
}
PyObject* is_err(PyObject* self, PyObject*) {
    return reader(self, [](const batch::BatchResult& r) { return PyRef::borrow(r.error ? Py_True : Py_False); });
}

PyObject* repr(PyObject* self) {
    return reader(self, [](const batch::BatchResult& r) {
        // Any record without an error prints as ok, and the filename is not quoted; for example,
        // "a.tif" with no error gives "BatchResult(a.tif, ok)".
        if (!r.error) return new_str("BatchResult(" + r.filename + ", ok)");
        return new_str("BatchResult(" + r.filename + ", error=" + *r.error + ")");
    });
}

// The getset and method tables are kept static because the built type points at them; each ends
// with an all-null entry.
PyGetSetDef getters[] = {
    {"filename", get_filename, nullptr, nullptr, nullptr},
    {"result", get_result, nullptr, nullptr, nullptr},
    {"error", get_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"is_ok", is_ok, METH_NOARGS, "is_ok($self)\n--\n\nCheck if the integration was successful."},
    {"is_err", is_err, METH_NOARGS, "is_err($self)\n--\n\nCheck if the integration failed."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "Result of a single file in a batch integration.\n\n"
    "# Attributes\n\n"
    "* `filename` - Path to the processed file\n"
    "* `result` - IntegrationResult if successful, None if failed\n"
    "* `error` - Error message if failed, None if successful";

// PyClass appends the dealloc slot; with no Py_tp_new here, the type is built with instantiation
// disallowed.
std::vector<PyType_Slot> BatchResultClass::slots() {
    return {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_getset, getters},
        {Py_tp_methods, methods},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
}

}  // namespace

PyRef new_batch_result_object(batch::BatchResult record) { return ResultClass::create(std::move(record)); }

PyRef new_batch_result_list(std::vector<batch::BatchResult> records) {
    // The list is allocated at full length and PyList_SET_ITEM steals each new reference, so every
    // index is filled exactly once. Each record is moved out of the vector, which leaves it
    // moved-from.
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(records.size())));
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), ResultClass::create(std::move(records[i])).release());
    }
    return list;
}

PyObject* batch_result_type_object_fallible() { return ResultClass::type_object_fallible(); }

}  // namespace kestoral::python
