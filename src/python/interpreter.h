#pragma once
// Attaching native threads to the interpreter and releasing Python references
// from threads that may not hold the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "error.h"

namespace kestoral::python {

// What attaching throws while the interpreter finalizes. A thread of the module that
// meets it ends quietly: the process is ending and nobody waits for its work.
struct InterpreterFinalizing : InternalFault {
    using InternalFault::InternalFault;
};

// Keeps the calling thread attached (holding the interpreter lock) while alive.
class InterpreterAttachment {
public:
    InterpreterAttachment();
    ~InterpreterAttachment() noexcept(false);
    InterpreterAttachment(const InterpreterAttachment&) = delete;
    InterpreterAttachment& operator=(const InterpreterAttachment&) = delete;

private:
    bool ensured_ = false;
    PyGILState_STATE state_{};
};

// Gives the interpreter lock up while alive and takes it back at the end. Meanwhile the
// thread counts as not attached, so a deferred release made then is queued rather than
// run without the lock. Taking the lock back while the interpreter finalizes ends the
// thread by a forced unwind, hence the destructor may throw.
class InterpreterLockRelease {
public:
    InterpreterLockRelease();
    ~InterpreterLockRelease() noexcept(false);
    InterpreterLockRelease(const InterpreterLockRelease&) = delete;
    InterpreterLockRelease& operator=(const InterpreterLockRelease&) = delete;

private:
    PyThreadState* thread_state_;
    long depth_;
};

// Runs the interpreter's signal handlers (the lock held); throws what one of them raises.
void check_signals();

// True while the calling thread is inside a frame or an attachment of the module.
bool attached_through_module();

// Releases an owned reference now when attached, else at the next frame entry or attachment.
// Not noexcept: a release may run Python code, and so end the thread at finalization.
void release_reference_deferred(PyObject* object);

// Releases the references that unattached threads left behind.
void release_pending_references();

// A value made once per process on first need, by code that may run Python and so
// give the interpreter lock up on the way (an import, a class build). The first
// caller makes it; the others wait for it with the interpreter lock given up, so
// neither an interpreter with the lock nor one without it ever sees two values or
// a half-made one. A make that throws leaves the cell empty for a later call.
template <class T>
class OnceCell {
public:
    template <class Make>
    T get_or_make(Make&& make) {
        if (T value = value_.load(std::memory_order_acquire)) return value;
        PyMutex_Lock(&making_);
        struct Unlock {
            PyMutex* mutex;
            ~Unlock() { PyMutex_Unlock(mutex); }
        } unlock{&making_};
        if (T value = value_.load(std::memory_order_relaxed)) return value;
        T made = make();
        value_.store(made, std::memory_order_release);
        return made;
    }

private:
    std::atomic<T> value_{};
    PyMutex making_{};
};

namespace detail {
// The per-thread count of frames and attachments entered with the interpreter lock held.
long& lock_depth();
}  // namespace detail

}  // namespace kestoral::python
