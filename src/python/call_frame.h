#pragma once
// The one frame through which every call from the interpreter enters the module:
// argument matching and conversion, borrows, thread binding, and the mapping of
// C++ failures onto Python exceptions.
#include "error.h"
#include "python/interpreter.h"
#include "python/py_error.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestoral::python {

// The exception class for internal faults, made once per process.
PyObject* panic_exception_type();
// Raises PanicException with the message and reports the fault on standard error.
void raise_internal_fault(std::string_view message);

// Process-unique, never reused identity of the calling thread.
std::uint64_t current_thread_id();

namespace detail {
class FrameDepth {
public:
    FrameDepth();
    ~FrameDepth();
    FrameDepth(const FrameDepth&) = delete;
    FrameDepth& operator=(const FrameDepth&) = delete;
};
}  // namespace detail

// Runs `body` inside the frame; `failure` is the interpreter's failure marker of the slot kind.
// The one thing let through is the forced unwind by which the interpreter ends a thread
// that wants the lock back during finalization: swallowing it aborts the process.
template <class Result, class Body>
Result run_frame(Result failure, Body&& body) {
    try {
        detail::FrameDepth depth;
        release_pending_references();
        try {
            return body();
        } catch (const PyErr& error) {
            error.restore();
        } catch (const kestoral::ValueError& error) {
            PyErr::lazy(PyExc_ValueError, error.text()).restore();
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& error) {
            raise_internal_fault(message_of(error));
        } catch (...) {
            rethrow_if_forced_unwind();
            raise_internal_fault("unknown internal fault");
        }
    } catch (const kestoral::InternalFault& error) {
        raise_internal_fault(error.text());
    } catch (...) {
        rethrow_if_forced_unwind();
        raise_internal_fault("unknown internal fault");
    }
    return failure;
}

template <class Body>
PyObject* run_object_frame(Body&& body) {
    return run_frame<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); });
}

// A fast-call function as the method table's function pointer.
template <class F>
PyCFunction fastcall(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---- arguments ----

struct KeywordOnly {
    const char* name;
    bool required;
};

struct ArgumentSpec {
    const char* class_name;  // nullptr for module functions
    const char* name;
    std::span<const char* const> positional;
    std::size_t required;
    std::span<const KeywordOnly> keyword_only = {};

    std::string display_name() const;
    std::size_t size() const { return positional.size() + keyword_only.size(); }
};

// Borrowed argument slots, positional parameters first; nullptr = not given.
template <std::size_t N>
using Arguments = std::array<PyObject*, N>;

void extract_arguments_into(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** slots);
void extract_arguments_into(const ArgumentSpec& spec, PyObject* args_tuple, PyObject* kwargs_dict, PyObject** slots);

template <std::size_t N>
Arguments<N> extract_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Arguments<N> slots{};
    extract_arguments_into(spec, args, PyVectorcall_NARGS(nargsf), kwnames, slots.data());
    return slots;
}

template <std::size_t N>
Arguments<N> extract_arguments(const ArgumentSpec& spec, PyObject* args_tuple, PyObject* kwargs_dict) {
    Arguments<N> slots{};
    extract_arguments_into(spec, args_tuple, kwargs_dict, slots.data());
    return slots;
}

// Given and not None (for parameters whose default is None).
inline bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

// Adds "while processing '{name}'" to the conversion's own exception.
PyErr argument_error(const char* name, const PyErr& error);

// Exceptions outside Exception (KeyboardInterrupt, SystemExit, ...) and MemoryError:
// they say nothing about the value being read, so no reading of an argument
// swallows them or folds them into another error.
bool is_beyond_conversion(const PyErr& error);

// Whether `error` says that the value does not convert. What the caller's own code
// raised while the argument was read never does, nor what is beyond conversion.
bool is_conversion_failure(const PyErr& error);

// An argument of several forms, tried in their order, and the TypeError
// "failed to extract enum {name} ('{forms}')" that lists why each did not fit.
// Only conversion failures are listed: anything else an attempt meets goes on at once.
class FormAttempts {
public:
    FormAttempts(const char* enum_name, const char* forms) : enum_name_(enum_name), forms_(forms) {}

    // The form's value, or nothing once its conversion failure is kept.
    template <class Convert>
    auto attempt(const char* form, Convert&& convert) -> std::optional<decltype(convert())> {
        try {
            return convert();
        } catch (const PyErr& error) {
            keep(form, error);
            return std::nullopt;
        }
    }
    // Keeps `error` as why `form` did not fit; throws it instead when it is no conversion failure.
    void keep(const char* form, const PyErr& error);
    [[noreturn]] void raise() const;

private:
    const char* enum_name_;
    const char* forms_;
    std::vector<std::pair<const char*, PyErr>> failures_;
};

// Runs a conversion; its failure becomes the argument error of `name`.
template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PyErr& error) {
        throw argument_error(name, error);
    }
}

// Conversions by declared type; each throws PyErr.
std::string to_text(PyObject* object);
// A str argument lower-cased, for option names.
std::string lowered_text(PyObject* object);
std::uint64_t to_count(PyObject* object);
double to_float(PyObject* object);
bool to_flag(PyObject* object);
std::pair<double, double> to_float_pair(PyObject* object);
// The two items of a pair argument (a tuple of exactly two), borrowed.
std::pair<PyObject*, PyObject*> to_pair_items(PyObject* object);
PyObject* to_dict(PyObject* object);  // borrowed, checked
PyObject* to_list(PyObject* object);  // borrowed, checked: a list or list subclass
// Reads the items of a list argument (not a str; a sequence) once, through the
// iteration protocol. The length the sequence reports bounds the read but sizes no
// allocation up front: it may lie. What the sequence's own code raises (its length
// other than a TypeError, its iterator, its items) is marked as the caller's.
class SequenceReader {
public:
    // Refuses a str and a non-sequence (TypeError), and a reported length that no
    // memory could hold (MemoryError).
    explicit SequenceReader(PyObject* object);
    // The next item; null at the end, which comes after `length()` items at the latest.
    PyRef next();
    std::optional<std::uint64_t> length() const { return length_; }
    // A capacity worth reserving before the read.
    std::size_t reserve_hint() const;
    // The MemoryError of a sequence that does not fit in memory.
    PyErr too_large() const;
    // The iterator, for a caller that streams the items instead.
    PyRef take_iterator() { return std::move(iterator_); }

private:
    PyRef iterator_;
    std::optional<std::uint64_t> length_;
    std::uint64_t read_ = 0;
};

// A list argument with every item converted by `convert`, as it is read.
template <class Convert>
auto to_vector(PyObject* object, Convert&& convert) -> std::vector<decltype(convert(object))> {
    SequenceReader items(object);
    std::vector<decltype(convert(object))> values;
    try {
        values.reserve(items.reserve_hint());
        while (PyRef item = items.next()) values.push_back(convert(item.get()));
    } catch (const std::bad_alloc&) {
        throw items.too_large();
    }
    return values;
}

// Items of a list argument, as new references.
std::vector<PyRef> to_items(PyObject* object);

// ---- borrows ----

class SharedBorrow {
public:
    explicit SharedBorrow(std::atomic<std::int64_t>& flag);
    ~SharedBorrow() {
        if (flag_ != nullptr) flag_->fetch_sub(1, std::memory_order_release);
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}

private:
    std::atomic<std::int64_t>* flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(std::atomic<std::int64_t>& flag);
    ~ExclusiveBorrow() { flag_->store(0, std::memory_order_release); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    std::atomic<std::int64_t>* flag_;
};

}  // namespace kestoral::python
