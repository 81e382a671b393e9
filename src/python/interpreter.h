#pragma once
// Attaching native threads to the interpreter and releasing Python references
// from threads that may not hold the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestoral::python {

// Keeps the calling thread attached (holding the interpreter lock) while alive.
class InterpreterAttachment {
public:
    InterpreterAttachment();
    ~InterpreterAttachment();
    InterpreterAttachment(const InterpreterAttachment&) = delete;
    InterpreterAttachment& operator=(const InterpreterAttachment&) = delete;

private:
    bool ensured_ = false;
    PyGILState_STATE state_{};
};

[[nodiscard]] inline InterpreterAttachment attach_to_interpreter() { return {}; }

// True while the calling thread is inside a frame or an attachment of the module.
bool attached_through_module();

// Releases an owned reference now when attached, else at the next frame entry or attachment.
void release_reference_deferred(PyObject* object) noexcept;

// Releases the references that unattached threads left behind.
void release_pending_references() noexcept;

namespace detail {
// The per-thread count of frames and attachments entered with the interpreter lock held.
long& lock_depth();
}  // namespace detail

}  // namespace kestoral::python
