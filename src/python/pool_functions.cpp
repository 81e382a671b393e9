/*
 * Exposes the global worker pool to Python: one function reports its size and one creates it with
 * a chosen thread count, which works only before anything else has created the pool.
 */
#include "python/call_frame.h"
#include "pool.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

PyObject* rayon_num_threads(PyObject*, PyObject*) {
    // Reading the size can itself create the pool with the default size, after which
    // set_rayon_threads always fails.
    return run_object_frame([] { return checked(PyLong_FromUnsignedLongLong(global_pool_size())); });
}

constexpr const char* kSetThreadsParameters[] = {"threads"};
constexpr ArgumentSpec kSetThreadsSpec{nullptr, "set_rayon_threads", kSetThreadsParameters, 1};

PyObject* set_rayon_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<1>(kSetThreadsSpec, args, nargs, kwnames);
        std::uint64_t threads = convert_argument("threads", [&] { return to_count(slots[0]); });
        // The thread count, 0 included, is passed on unchanged to create_global_pool.
        PoolAttempt attempt = create_global_pool(threads);
        // made false means the pool already existed; this is tested before failure, which is
        // non-empty only when creation was tried and failed.
        if (!attempt.made) throw_value_error("Failed to set Rayon threads: The global thread pool has already been initialized.");
        if (!attempt.failure.empty()) throw_value_error("Failed to set Rayon threads: " + attempt.failure);
        return PyRef::borrow(Py_None);
    });
}

}  // namespace

PyMethodDef rayon_num_threads_def = {
    "rayon_num_threads", rayon_num_threads, METH_NOARGS,
    "rayon_num_threads()\n--\n\n"
    "Get the current number of threads used by Rayon for parallel processing.\n\n"
    "# Returns\n"
    "* The number of worker threads of the global pool, which is created with the\n"
    "  default size on first use.\n\n"
    "# Example\n"
    "```python\n"
    "import kestoral\n"
    "print(kestoral.rayon_num_threads())\n"
    "```\n"};

PyMethodDef set_rayon_threads_def = {
    "set_rayon_threads", fastcall(set_rayon_threads),
    METH_FASTCALL | METH_KEYWORDS,
    "set_rayon_threads(threads)\n--\n\n"
    "Set the number of threads for Rayon parallel processing.\n\n"
    "# Arguments\n"
    "* `threads` - Number of worker threads of the global pool; 0 takes RAYON_NUM_THREADS,\n"
    "  then RAYON_RS_NUM_CPUS, then the processor count.\n\n"
    "# Raises\n"
    "* `ValueError` - If the global pool already exists (it is created by the first\n"
    "  parallel operation or the first rayon_num_threads() call) or cannot be started.\n\n"
    "# Example\n"
    "```python\n"
    "import kestoral\n"
    "kestoral.set_rayon_threads(4)\n"
    "```\n"};

}  // namespace kestoral::python
