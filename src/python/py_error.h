#pragma once
// Python references and errors as C++ values. Only this directory touches CPython.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <utility>

namespace kestoral::python {

// Owned reference; released when it goes out of scope (the interpreter lock is held).
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* object) { return PyRef(object); }
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    // A thread that does not hold the interpreter lock (a forced unwind out of the
    // interpreter at finalization) leaks the reference rather than race the collector.
    ~PyRef() {
        if (object_ != nullptr && PyThreadState_GetUnchecked() != nullptr) Py_DECREF(object_);
    }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A Python error travelling through C++ code up to the call frame: either lazy
// (class + message, made into an object only when raised) or an exception object.
class PyErr {
public:
    static PyErr lazy(PyObject* type, std::string message) { return PyErr(type, std::move(message)); }
    static PyErr normalized(PyRef exception) {
        PyErr error(nullptr, {});
        error.exception_ = std::move(exception);
        return error;
    }
    PyErr(const PyErr& other)
        : type_(other.type_),
          message_(other.message_),
          exception_(PyRef::borrow(other.exception_.get())),
          from_caller_code_(other.from_caller_code_) {}
    PyErr(PyErr&&) noexcept = default;
    PyErr& operator=(const PyErr&) = delete;

    // Takes the interpreter's pending exception; SystemError when none is set.
    static PyErr fetch();

    // Makes the exception object (normalising a lazy error).
    PyRef into_exception() const;
    // Sets it as the interpreter's current exception.
    void restore() const;

    // True when the error is an instance of `type` or of a subclass.
    bool matches(PyObject* type) const;

    // Marks what the caller's own code raised while an argument was read (its
    // iterator, its sequence): no conversion failure, whatever its class.
    PyErr&& from_caller_code() && {
        from_caller_code_ = true;
        return std::move(*this);
    }
    bool is_from_caller_code() const noexcept { return from_caller_code_; }

private:
    PyErr(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    PyObject* type_ = nullptr;
    std::string message_;
    PyRef exception_;
    bool from_caller_code_ = false;
};

[[noreturn]] inline void throw_value_error(std::string message) { throw PyErr::lazy(PyExc_ValueError, std::move(message)); }
[[noreturn]] inline void throw_type_error(std::string message) { throw PyErr::lazy(PyExc_TypeError, std::move(message)); }
[[noreturn]] inline void throw_fetched() { throw PyErr::fetch(); }

// Checks the result of a C-API call that returns a new reference.
inline PyRef checked(PyObject* object) {
    if (object == nullptr) throw_fetched();
    return PyRef::steal(object);
}

// "'{}' object is not an instance of '{}'", or the None form.
PyErr type_conversion_error(PyObject* object, const char* expected);

// Qualified name of the object's type, "<failed to extract type name>" when unreadable.
std::string qualified_type_name(PyObject* object);

// str(object) as UTF-8 text, whole (NUL included); nothing, the error cleared, when
// str() or its encoding fails.
std::optional<std::string> str_of(PyObject* object);

// UTF-8 text of a str object.
std::string utf8(PyObject* str);
PyRef new_str(const std::string& text);

}  // namespace kestoral::python
