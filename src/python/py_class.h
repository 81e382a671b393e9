#pragma once
// The one rule by which a record becomes a Python object of one of the module's
// classes, and by which it is released again.
#include "python/call_frame.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestoral::python {

// Builds a heap class named "builtins.{name}" from its slots; throws the interpreter's error.
PyObject* build_class(const char* name, int basicsize, bool has_constructor, std::vector<PyType_Slot> slots);

// Reports the pending error as unraisable and ends the call with the creation fault.
[[noreturn]] void class_creation_fault(const char* name);

// Traits: Record, name, unsendable, type_path (unsendable only), and
// `static std::vector<PyType_Slot> slots()` with the class's own entries.
template <class Traits>
class PyClass {
public:
    using Record = typename Traits::Record;
    static constexpr bool unsendable = Traits::unsendable;

    struct Object {
        PyObject_HEAD
        alignas(Record) std::byte storage[sizeof(Record)];
        std::atomic<std::int64_t> borrow_flag;
        std::conditional_t<unsendable, std::uint64_t, std::byte[0]> owner_thread;

        Record& record() { return *std::launder(reinterpret_cast<Record*>(storage)); }
    };
    static_assert(std::is_standard_layout_v<std::atomic<std::int64_t>>);

    // The class object, built once, on first use; a build failure is returned as the Python error.
    static PyObject* type_object_fallible() {
        return cell_.get_or_make([] {
            std::vector<PyType_Slot> slots = Traits::slots();
            slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
            const bool constructor = has_constructor(slots);
            return build_class(Traits::name, static_cast<int>(instance_size()), constructor, std::move(slots));
        });
    }

    // The same for bodies that create objects: a build failure is an internal fault.
    static PyObject* type_object() {
        try {
            return type_object_fallible();
        } catch (const PyErr& error) {
            error.restore();
            class_creation_fault(Traits::name);
        }
    }

    // Moves the record into a new object of `cls` (the class itself when null).
    static PyRef create(Record record, PyObject* cls = nullptr) {
        if (cls == nullptr) cls = type_object();
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        PyRef empty = checked(PyTuple_New(0));
        PyObject* instance = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
        if (instance == nullptr) throw_fetched();
        auto* object = reinterpret_cast<Object*>(instance);
        new (object->storage) Record(std::move(record));
        new (&object->borrow_flag) std::atomic<std::int64_t>(0);
        if constexpr (unsendable) object->owner_thread = current_thread_id();
        return PyRef::steal(instance);
    }

    static Object& object(PyObject* self) { return *reinterpret_cast<Object*>(self); }

    // Thread check of bound classes, before any borrow.
    static Object& checked_self(PyObject* self) {
        Object& instance = object(self);
        if constexpr (unsendable) {
            if (instance.owner_thread != current_thread_id()) {
                throw InternalFault(std::string(Traits::type_path) + " is unsendable, but sent to another thread");
            }
        }
        return instance;
    }

    // A fast-call method body: arguments matched, thread checked, `self` borrowed
    // (SharedBorrow or ExclusiveBorrow), then body(record, slots).
    template <class Borrow, std::size_t N, class Body>
    static PyObject* method(const ArgumentSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, Body&& body) {
        return run_object_frame([&] {
            auto slots = extract_arguments<N>(spec, args, nargs, kwnames);
            Object& instance = checked_self(self);
            Borrow borrow(instance.borrow_flag);
            return body(instance.record(), slots);
        });
    }

    // The same for methods, getters and slots without arguments.
    template <class Borrow, class Body>
    static PyObject* method(PyObject* self, Body&& body) {
        return run_object_frame([&] {
            Object& instance = checked_self(self);
            Borrow borrow(instance.borrow_flag);
            return body(instance.record());
        });
    }

private:
    static std::size_t instance_size() {
        if constexpr (unsendable) return offsetof(Object, owner_thread) + sizeof(std::uint64_t);
        return offsetof(Object, borrow_flag) + sizeof(std::atomic<std::int64_t>);
    }

    static bool has_constructor(const std::vector<PyType_Slot>& slots) {
        for (const auto& slot : slots) {
            if (slot.slot == Py_tp_new) return true;
        }
        return false;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        Object& instance = object(self);
        bool release = true;
        if constexpr (unsendable) {
            if (instance.owner_thread != current_thread_id()) {
                std::string message = std::string(Traits::type_path) + " is unsendable, but is being dropped on another thread";
                PyErr_SetString(PyExc_RuntimeError, message.c_str());
                PyErr_WriteUnraisable(nullptr);
                release = false;  // its handles stay held for the rest of the process
            }
        }
        if (release) {
            instance.record().~Record();
        } else {
            keep_forever(std::move(instance.record()));
            instance.record().~Record();
        }
        type->tp_free(self);
        Py_DECREF(type);
    }

    // A record dropped on a foreign thread is kept, handles and all, for the rest of the process.
    static void keep_forever(Record&& record) {
        static auto* kept = new std::vector<Record>;  // never destroyed
        static std::mutex keeping;                    // foreign threads may drop at once without the interpreter lock
        std::lock_guard lock(keeping);
        kept->push_back(std::move(record));
    }

    static inline OnceCell<PyObject*> cell_;
};

}  // namespace kestoral::python
