/*
 * Implements Integrator's four batch methods for Python. Two of them run every image to the end
 * and return a list of results; the two iterator versions start workers and return a BatchIterator
 * at once. Each method runs inside IntegratorType::method with a shared borrow of the record and
 * converts its argument slots in a fixed order. It then passes the images, the record's shared
 * IntegratorState, the kernel parameters and the worker counts to a batch runner. Path lists and
 * arbitrary iterables use path streams or feeder-driven queue streams, while in-memory arrays are
 * first turned into Frames.
 */
#include "python/integrator_batch.h"

#include "batch/array_batch.h"
#include "batch/array_stream.h"
#include "batch/blocking_pool.h"
#include "batch/interrupt.h"
#include "batch/path_stream.h"
#include "batch/work_queue.h"
#include "integration/methods_2d.h"
#include "python/image_input.h"
#include "python/feeder.h"
#include "python/integrator.h"
#include "python/interpreter.h"
#include "python/py_batch_iterator.h"
#include "python/py_batch_result.h"

namespace kestoral::python {

namespace {

// Gives nullopt when the slot is not given, leaving the choice of count to resolve_worker_counts.
// Otherwise it converts under the argument's name.
std::optional<std::uint64_t> optional_count(const char* name, PyObject* slot) {
    if (!given(slot)) return std::nullopt;
    return convert_argument(name, [&] { return to_count(slot); });
}

// A null slot reads as false without any conversion, and any other value goes through to_flag.
bool flag(const char* name, PyObject* slot) {
    return slot != nullptr && convert_argument(name, [&] { return to_flag(slot); });
}

// The arguments after the images of the 1-D methods (slots 1 to 5), checked, in their order.
std::pair<batch::Kernel1d, batch::WorkerCounts> convert_1d_options(PyObject* const* slots) {
    // Conversions follow the signature's order, so when several arguments are bad, the earliest
    // one in the signature is reported.
    const std::uint64_t n_points = convert_argument("n_points", [&] { return to_count(slots[1]); });
    const bool errors = flag("errors", slots[2]);
    const auto num_workers = optional_count("num_workers", slots[3]);
    const auto num_threads = optional_count("num_threads", slots[4]);
    const bool azimuthal_std = flag("azimuthal_std", slots[5]);
    // Zero bins is refused only after every slot has converted, so a type error in a later slot is
    // reported before n_points=0.
    if (n_points == 0) throw_value_error("n_points must be positive");
    // Aggregate order matters here: the Kernel1d fields are filled as n_points, errors,
    // azimuthal_std.
    return {{n_points, errors, azimuthal_std}, batch::resolve_worker_counts(num_workers, num_threads)};
}

// The same for the 2-D methods (slots 1 to 6).
std::pair<batch::Kernel2d, batch::WorkerCounts> convert_2d_options(const IntegratorState& state, PyObject* const* slots) {
    const std::uint64_t n_radial = convert_argument("n_radial", [&] { return to_count(slots[1]); });
    const std::uint64_t n_azimuthal = convert_argument("n_azimuthal", [&] { return to_count(slots[2]); });
    const bool errors = flag("errors", slots[3]);
    std::optional<std::pair<double, double>> azimuthal_range;
    // The range stays empty unless the caller gave one, and only a given range is converted and
    // later checked.
    if (given(slots[4])) azimuthal_range = convert_argument("azimuthal_range", [&] { return to_float_pair(slots[4]); });
    const auto num_workers = optional_count("num_workers", slots[5]);
    const auto num_threads = optional_count("num_threads", slots[6]);
    // The bin counts are checked against the state only after all seven slots have converted.
    check_2d_table_counts(state, n_radial, n_azimuthal);
    if (azimuthal_range) check_azimuthal_range(*azimuthal_range);
    return {{n_radial, n_azimuthal, errors, azimuthal_range}, batch::resolve_worker_counts(num_workers, num_threads)};
}

// The five positional names fill slots 0 to 4. The 2 matches the two parameters without defaults
// in the doc string's signature, images and n_points.
constexpr const char* kBatch1dParameters[] = {"images", "n_points", "errors", "num_workers", "num_threads"};
// azimuthal_std is keyword-only and takes slot 5, which is why the 1-D methods ask for six slots.
constexpr KeywordOnly kBatch1dKeywords[] = {{"azimuthal_std", false}};
constexpr ArgumentSpec kBatch1dSpec{"Integrator", "batch1d", kBatch1dParameters, 2, kBatch1dKeywords};

// batch2d names its first parameter tiff_paths, and keyword callers must use that name; the
// iterator version uses images instead.
constexpr const char* kBatch2dParameters[] = {"tiff_paths",      "n_radial",    "n_azimuthal", "errors",
                                              "azimuthal_range", "num_workers", "num_threads"};
constexpr ArgumentSpec kBatch2dSpec{"Integrator", "batch2d", kBatch2dParameters, 3};

// The 1-D iterator shares batch1d's parameter and keyword tables, and only the method name
// differs.
constexpr ArgumentSpec kBatch1dIterSpec{"Integrator", "batch1d_iter", kBatch1dParameters, 2, kBatch1dKeywords};

constexpr const char* kBatch2dIterParameters[] = {"images",          "n_radial",    "n_azimuthal", "errors",
                                                  "azimuthal_range", "num_workers", "num_threads"};
constexpr ArgumentSpec kBatch2dIterSpec{"Integrator", "batch2d_iter", kBatch2dIterParameters, 3};

// Queue workers fed by a feeder thread, which is started first.
batch::ResultReceiver spawn_iterator_stream(PyRef iterator, const std::shared_ptr<IntegratorState>& state,
                                            const batch::KernelParams& kernel, batch::WorkerCounts counts) {
    // The work end goes to the feeder and the queue end goes to the workers, both made for
    // counts.workers.
    auto [work, queue] = batch::make_work_queue(counts.workers);
    // The feeder takes ownership of the Python iterator, so this function keeps no reference to
    // it.
    start_feeder(std::move(work), std::move(iterator));
    return batch::spawn_queue_stream(std::move(queue), state, kernel, counts).into_result_receiver();
}

// total is what the iterator reports as its size; 0 stands for an input of unknown length.
PyRef new_stream(batch::ResultReceiver receiver, std::uint64_t total) {
    return new_batch_iterator_object(batch::OrderedStream(std::move(receiver), total));
}

// Lists of paths and other iterables stream alike in both methods; only arrays differ.
PyRef stream_paths_or_iterable(StreamInput& input, const std::shared_ptr<IntegratorState>& state,
                               const batch::KernelParams& kernel, batch::WorkerCounts counts) {
    // A path list has a known length: three paths give a total of 3.
    if (input.paths) {
        return new_stream(batch::spawn_path_stream(*input.paths, state, kernel, counts).into_result_receiver(),
                          input.paths->size());
    }
    // An iterable's length is unknown, so the total is 0, which the doc strings describe as
    // progress returning None.
    return new_stream(spawn_iterator_stream(std::move(input.iterator), state, kernel, counts), 0);
}

}  // namespace

// Six slots: the five positional parameters plus the keyword-only azimuthal_std.
PyObject* integrator_batch1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 6>(
        kBatch1dSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            // Here images convert before the options, so a bad images argument is reported ahead
            // of a bad n_points.
            BatchImageInput images = convert_argument("images", [&] { return extract_batch_image_input(slots[0]); });
            const auto [kernel, counts] = convert_1d_options(slots.data());
            // Path lists go to the blocking pool, which starts worker threads through
            // WorkerThread::start and polls check_signals for interrupts.
            if (images.paths) {
                return new_batch_result_list(batch::run_blocking_batch(*images.paths, record.inner, kernel, counts,
                                                                       batch::WorkerThread::start, check_signals));
            }
            // Once the frames exist, the converted array list is emptied before the long-running
            // batch starts.
            std::vector<Frame> frames = arrays_to_frames(images.arrays);
            images.arrays.clear();
            // The array runner takes no worker counts; the counts are still resolved above, so bad
            // num_workers or num_threads values are still reported.
            return new_batch_result_list(
                batch::run_array_batch(std::move(frames), record.inner, kernel, check_signals));
        });
}

PyObject* integrator_batch2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 7>(
        kBatch2dSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            // batch2d accepts only a list of paths, with no arrays or iterables, and converts it
            // before the options.
            const auto paths = convert_argument("tiff_paths", [&] { return to_path_list(slots[0]); });
            const auto [kernel, counts] = convert_2d_options(*record.inner, slots.data());
            return new_batch_result_list(
                batch::run_blocking_batch(paths, record.inner, kernel, counts, batch::WorkerThread::start, check_signals));
        });
}

PyObject* integrator_batch1d_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 6>(
        kBatch1dIterSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            // Unlike batch1d, the options convert before the images, so extract_stream_input runs
            // only once the options are valid.
            const auto [kernel, counts] = convert_1d_options(slots.data());
            StreamInput input = extract_stream_input(slots[0]);
            if (input.paths || input.iterator) return stream_paths_or_iterable(input, record.inner, kernel, counts);
            std::vector<Frame> frames = arrays_to_frames(input.arrays);
            // total must be read before frames is moved into spawn_array_stream below.
            const std::uint64_t total = frames.size();
            input.arrays.clear();
            return new_stream(batch::spawn_array_stream(std::move(frames), record.inner, kernel), total);
        });
}

PyObject* integrator_batch2d_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 7>(
        kBatch2dIterSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            // As in batch1d_iter, the options are checked before the images are examined.
            const auto [kernel, counts] = convert_2d_options(*record.inner, slots.data());
            StreamInput input = extract_stream_input(slots[0]);
            if (input.paths || input.iterator) return stream_paths_or_iterable(input, record.inner, kernel, counts);
            // In-memory arrays, which are neither paths nor an iterator, are pushed through a work
            // queue by this thread.
            std::vector<Frame> frames = arrays_to_frames(input.arrays);
            input.arrays.clear();
            const std::uint64_t total = frames.size();
            auto [work, queue] = batch::make_work_queue(counts.workers);
            // The workers are spawned before any item is sent, so a send that waits for room is
            // drained by them.
            batch::ResultReceiver results =
                batch::spawn_queue_stream(std::move(queue), record.inner, kernel, counts).into_result_receiver();
            // Filled here, waiting for room: the workers need nothing this thread holds.
            // An interrupt drops the stream, as if its iterator were gone.
            batch::InterruptClock clock(check_signals);
            for (std::uint64_t i = 0; i < total; ++i) {
                // The name is copied out first because the same frame is moved into the ImageWork
                // on the next line.
                std::string name = frames[i].name;
                // Each item carries its index i, so a result can be matched to its frame.
                batch::WorkItem item{i, batch::ImageWork{std::move(name), std::move(frames[i])}};
                // An interrupt stops sending, and items already queued stay with the workers.
                if (!batch::send_interruptibly(work, item, clock)) break;
            }
            // Dropping the work end closes the input, so the workers end once the queue is empty.
            work.reset();
            return new_stream(std::move(results), total);
        });
}

// The text before the "--" line is the signature the interpreter exposes for the method, and its
// parameter order matches kBatch1dParameters.
const char kBatch1dDoc[] =
    "batch1d($self, images, n_points, errors=False, num_workers=None, num_threads=None, *, azimuthal_std=False)\n--\n\n"
    "Perform batch 1D integration.\n"
    "\n"
    "This is the recommended batch API. Returns a list of BatchResult objects\n"
    "with IntegrationResult containing optional error estimates.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `images` - List of TIFF file paths (strings) or NumPy arrays (2D float64)\n"
    "* `n_points` - Number of bins for the 1D integration output\n"
    "* `errors` - Whether to compute Poisson errors (default: False)\n"
    "* `azimuthal_std` - Also return weighted population spread (default: False)\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    "\n"
    "# Returns\n"
    "\n"
    "List of BatchResult objects, each containing filename/index and IntegrationResult.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "# From TIFF files\n"
    "results = integrator.batch1d(file_paths, n_points=1000, errors=True)\n"
    "\n"
    "# From HDF5 via NumPy arrays\n"
    "import h5py\n"
    "with h5py.File('data.h5', 'r') as f:\n"
    "    frames = [f['/entry/data/data'][i] for i in range(100)]\n"
    "results = integrator.batch1d(frames, n_points=1000)\n"
    "\n"
    "for r in results:\n"
    "    if r.is_ok():\n"
    "        print(r.result.intensity)\n"
    "```";

// The first parameter here is tiff_paths, the same name as in kBatch2dParameters.
const char kBatch2dDoc[] =
    "batch2d($self, tiff_paths, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None, "
    "num_threads=None)\n--\n\n"
    "Perform batch 2D integration with unified result type.\n"
    "\n"
    "This is the recommended batch API for 2D integration. Returns a list of\n"
    "BatchResult objects with IntegrationResult containing optional error estimates.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `tiff_paths` - List of TIFF file paths to process\n"
    "* `n_radial` - Number of radial bins\n"
    "* `n_azimuthal` - Number of azimuthal bins\n"
    "* `errors` - Whether to compute error estimates (default: False)\n"
    "* `azimuthal_range` - Optional (first, step) tuple in radians: centre of the first azimuthal bin, bin width\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    "\n"
    "# Returns\n"
    "\n"
    "List of BatchResult objects, each containing filename and IntegrationResult.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "# Full 2D integration\n"
    "results = integrator.batch2d(files, n_radial=100, n_azimuthal=360)\n"
    "\n"
    "# With azimuthal range and errors\n"
    "results = integrator.batch2d(\n"
    "    files, n_radial=100, n_azimuthal=90,\n"
    "    azimuthal_range=(0.0087266, 0.0174533),  # 90 one-degree bins from 0 to pi/2\n"
    "    errors=True\n"
    ")\n"
    "```";

// Same signature as batch1d, so the two methods share one parameter table.
const char kBatch1dIterDoc[] =
    "batch1d_iter($self, images, n_points, errors=False, num_workers=None, num_threads=None, *, azimuthal_std=False)\n"
    "--\n\n"
    "Perform streaming batch 1D integration.\n"
    "\n"
    "Returns an iterator that yields results as each frame completes.\n"
    "More memory-efficient for large batches. Accepts lists or generators/iterators.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `images` - List of TIFF file paths, list of NumPy arrays, or a generator/iterator\n"
    "  yielding file paths (str) or NumPy arrays (2D float64)\n"
    "* `n_points` - Number of bins for the 1D integration output\n"
    "* `errors` - Whether to compute Poisson errors (default: False)\n"
    "* `azimuthal_std` - Also return weighted population spread (default: False)\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    "\n"
    "# Returns\n"
    "\n"
    "BatchIterator that yields BatchResult objects as they complete.\n"
    "The iterator has `total`, `completed`, and `progress` properties.\n"
    "When using a generator, `total` is 0 and `progress` returns None.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "# With files\n"
    "it = integrator.batch1d_iter(file_paths, n_points=1000)\n"
    "\n"
    "# With a generator (constant memory)\n"
    "def frame_gen():\n"
    "    with h5py.File('data.h5', 'r') as f:\n"
    "        for i in range(1000):\n"
    "            yield f['/data'][i].astype(np.float64)\n"
    "\n"
    "for result in integrator.batch1d_iter(frame_gen(), n_points=1000):\n"
    "    process(result.result)\n"
    "```";

// The first parameter here is images, matching kBatch2dIterParameters rather than batch2d's
// tiff_paths.
const char kBatch2dIterDoc[] =
    "batch2d_iter($self, images, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None, "
    "num_threads=None)\n--\n\n"
    "Perform streaming batch 2D integration.\n"
    "\n"
    "Returns an iterator that yields results as each file completes.\n"
    "More memory-efficient for large batches. Accepts lists or generators/iterators.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `images` - List of TIFF file paths, list of NumPy arrays, or a generator/iterator\n"
    "  yielding file paths (str) or NumPy arrays (2D float64)\n"
    "* `n_radial` - Number of radial bins\n"
    "* `n_azimuthal` - Number of azimuthal bins\n"
    "* `errors` - Whether to compute error estimates (default: False)\n"
    "* `azimuthal_range` - Optional (first, step) tuple in radians: centre of the first azimuthal bin, bin width\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    "\n"
    "# Returns\n"
    "\n"
    "BatchIterator that yields BatchResult objects as they complete.\n"
    "The iterator has `total`, `completed`, and `progress` properties.\n"
    "When using a generator, `total` is 0 and `progress` returns None.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "# With a list\n"
    "for result in integrator.batch2d_iter(files, n_radial=100, n_azimuthal=360):\n"
    "    if result.is_ok():\n"
    "        cake = result.result.intensity\n"
    "\n"
    "# With a generator\n"
    "for result in integrator.batch2d_iter(frame_gen(), n_radial=100, n_azimuthal=360):\n"
    "    process(result.result)\n"
    "```";

}  // namespace kestoral::python
