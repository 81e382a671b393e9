/*
 * Counts, per thread, how deeply the module holds the interpreter lock, so nested attachments take
 * the lock only once and a lock release can save and zero the count. References dropped by
 * unattached threads go into a process-wide list under a mutex, and every attachment empties that
 * list.
 */
#include "python/interpreter.h"

#include "error.h"
#include "python/py_error.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kestoral::python {

namespace {

struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
};

// Process lifetime: never destroyed, so threads that outlive static destruction can still use it.
PendingReleases& pending() {
    static auto* releases = new PendingReleases;
    return *releases;
}

}  // namespace

long& detail::lock_depth() {
    thread_local long depth = 0;
    return depth;
}

bool attached_through_module() { return detail::lock_depth() > 0; }

InterpreterAttachment::InterpreterAttachment() {
    // Only the outermost attachment takes the lock; nested ones just raise the count.
    if (detail::lock_depth() <= 0) {
        if (Py_IsFinalizing()) throw InterpreterFinalizing("Cannot attach to the Python interpreter while it is finalizing.");
        state_ = PyGILState_Ensure();
        ensured_ = true;
    }
    ++detail::lock_depth();
    // Each attachment, outer or nested, releases whatever unattached threads have queued.
    release_pending_references();
}

InterpreterAttachment::~InterpreterAttachment() noexcept(false) {
    --detail::lock_depth();
    // Not holding the lock here means a forced unwind out of the interpreter: nothing to give back.
    if (ensured_ && PyThreadState_GetUnchecked() != nullptr) PyGILState_Release(state_);
}

// Saving and zeroing the depth makes deferred releases queue instead of running without the lock.
InterpreterLockRelease::InterpreterLockRelease() : depth_(std::exchange(detail::lock_depth(), 0)) {
    thread_state_ = PyEval_SaveThread();
}

InterpreterLockRelease::~InterpreterLockRelease() noexcept(false) {
    PyEval_RestoreThread(thread_state_);
    detail::lock_depth() = depth_;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw_fetched();
}

void release_reference_deferred(PyObject* object) {
    if (object == nullptr) return;
    if (attached_through_module()) {
        Py_DECREF(object);
        return;
    }
    auto& releases = pending();
    std::lock_guard lock(releases.mutex);
    releases.objects.push_back(object);
}

void release_pending_references() {
    auto& releases = pending();
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(releases.mutex);
        if (releases.objects.empty()) return;
        // The list is swapped out under the mutex, and the references are released after the lock
        // is dropped. A release may run Python code that defers another release and needs the same
        // mutex.
        objects.swap(releases.objects);
    }
    for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace kestoral::python
