#include "python/integrator_batch.h"

#include "batch/blocking_pool.h"
#include "integration/methods_2d.h"
#include "pool.h"
#include "python/image_input.h"
#include "python/integrator.h"
#include "python/py_batch_result.h"

namespace kestoral::python {

namespace {

std::optional<std::uint64_t> optional_count(const char* name, PyObject* slot) {
    if (!given(slot)) return std::nullopt;
    return convert_argument(name, [&] { return to_count(slot); });
}

bool flag(const char* name, PyObject* slot) {
    return slot != nullptr && convert_argument(name, [&] { return to_flag(slot); });
}

constexpr const char* kBatch1dParameters[] = {"images", "n_points", "errors", "num_workers", "num_threads"};
constexpr KeywordOnly kBatch1dKeywords[] = {{"azimuthal_std", false}};
constexpr ArgumentSpec kBatch1dSpec{"Integrator", "batch1d", kBatch1dParameters, 2, kBatch1dKeywords};

constexpr const char* kBatch2dParameters[] = {"tiff_paths",      "n_radial",    "n_azimuthal", "errors",
                                              "azimuthal_range", "num_workers", "num_threads"};
constexpr ArgumentSpec kBatch2dSpec{"Integrator", "batch2d", kBatch2dParameters, 3};

}  // namespace

PyObject* integrator_batch1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 6>(
        kBatch1dSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            BatchImageInput images = convert_argument("images", [&] { return extract_batch_image_input(slots[0]); });
            const std::uint64_t n_points = convert_argument("n_points", [&] { return to_count(slots[1]); });
            const bool errors = flag("errors", slots[2]);
            const auto num_workers = optional_count("num_workers", slots[3]);
            const auto num_threads = optional_count("num_threads", slots[4]);
            const bool azimuthal_std = flag("azimuthal_std", slots[5]);
            if (n_points == 0) throw_value_error("n_points must be positive");
            const batch::WorkerCounts counts = batch::resolve_worker_counts(num_workers, num_threads);
            const batch::Kernel1d kernel{n_points, errors, azimuthal_std};
            if (images.paths) {
                return new_batch_result_list(batch::run_blocking_batch(*images.paths, record.inner, kernel, counts));
            }
            std::vector<Frame> frames = arrays_to_frames(images.arrays);
            images.arrays.clear();
            IntegratorState& state = *record.inner;
            return new_batch_result_list(
                run_in_global_pool([&] { return batch::integrate_array_items(frames, state, kernel); }));
        });
}

PyObject* integrator_batch2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return IntegratorType::method<SharedBorrow, 7>(
        kBatch2dSpec, self, args, nargs, kwnames, [](PyIntegrator& record, auto& slots) {
            const auto paths = convert_argument("tiff_paths", [&] { return to_path_list(slots[0]); });
            const std::uint64_t n_radial = convert_argument("n_radial", [&] { return to_count(slots[1]); });
            const std::uint64_t n_azimuthal = convert_argument("n_azimuthal", [&] { return to_count(slots[2]); });
            const bool errors = flag("errors", slots[3]);
            std::optional<std::pair<double, double>> azimuthal_range;
            if (given(slots[4]))
                azimuthal_range = convert_argument("azimuthal_range", [&] { return to_float_pair(slots[4]); });
            const auto num_workers = optional_count("num_workers", slots[5]);
            const auto num_threads = optional_count("num_threads", slots[6]);
            check_2d_table_counts(*record.inner, n_radial, n_azimuthal);
            const batch::WorkerCounts counts = batch::resolve_worker_counts(num_workers, num_threads);
            const batch::Kernel2d kernel{n_radial, n_azimuthal, errors, azimuthal_range};
            return new_batch_result_list(batch::run_blocking_batch(paths, record.inner, kernel, counts));
        });
}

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

}  // namespace kestoral::python
