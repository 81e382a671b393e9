/*
 * Converts between PyErr values and the interpreter's exception state, and provides text helpers.
 * fetch takes the pending exception; into_exception turns a lazy error into an object by calling
 * its class with the decoded message; restore sets that object as pending and falls back to
 * SystemError. utf8 and new_str throw the interpreter's error, while qualified_type_name and
 * str_of clear it and return a fallback.
 */
#include "python/py_error.h"

namespace kestoral::python {

PyErr PyErr::fetch() {
    PyObject* raised = PyErr_GetRaisedException();
    // When nothing is pending, the error becomes a lazy SystemError instead of holding a null
    // exception.
    if (raised == nullptr) return lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
    return normalized(PyRef::steal(raised));
}

PyRef PyErr::into_exception() const {
    // A normalized error hands back a new reference to the same object each time.
    if (exception_) return PyRef::borrow(exception_.get());
    PyObject* exception = nullptr;
    // Messages may quote bytes from files: a stray byte must not hide the error.
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
    if (message) exception = PyObject_CallOneArg(type_, message.get());
    // If decoding or the constructor call failed, the error raised while building it is returned
    // instead; that can be null, which restore turns into SystemError.
    if (exception == nullptr) {
        PyObject* failure = PyErr_GetRaisedException();
        return PyRef::steal(failure);
    }
    return PyRef::steal(exception);
}

void PyErr::restore() const {
    PyRef exception = into_exception();
    if (exception) {
        PyErr_SetRaisedException(exception.release());
    } else {
        PyErr_SetString(PyExc_SystemError, "exception could not be created");
    }
}

bool PyErr::matches(PyObject* type) const {
    // A lazy error is matched by its class and a normalized one by its exception object.
    return PyErr_GivenExceptionMatches(exception_ ? exception_.get() : type_, type) != 0;
}

std::string qualified_type_name(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name || !PyUnicode_Check(name.get())) {
        // The failure is cleared so that building a message about one error never leaves another
        // pending.
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> str_of(PyObject* object) {
    PyRef str = PyRef::steal(PyObject_Str(object));
    Py_ssize_t size = 0;
    const char* text = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(size));
}

PyErr type_conversion_error(PyObject* object, const char* expected) {
    // None gets its own wording, since "'NoneType' object" would read oddly in the message.
    if (object == Py_None) return PyErr::lazy(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
    return PyErr::lazy(PyExc_TypeError, "'" + qualified_type_name(object) + "' object is not an instance of '" + expected + "'");
}

std::string utf8(PyObject* str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str, &size);
    if (text == nullptr) throw_fetched();
    return std::string(text, static_cast<std::size_t>(size));
}

PyRef new_str(const std::string& text) {
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace kestoral::python
