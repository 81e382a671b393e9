#pragma once
// What every batch shares: its sizes, the kernel parameters of one batch, the
// per-image jobs, and the cutting of a path list into contiguous chunks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frame.h"
#include "integration_result.h"
#include "integration/integrator_state.h"

namespace kestoral::batch {

// One item of a batch: exactly one of `result` and `error`.
struct BatchResult {
    std::string filename;  // the path as given, or the label of an in-memory image
    std::optional<IntegrationResult> result;
    std::optional<std::string> error;
};

struct WorkerCounts {
    std::uint64_t workers;             // at least 1
    std::uint64_t threads_per_worker;  // at least 1
};

inline constexpr std::uint64_t kDefaultThreadsPerWorker = 2;

// Throws ValueError "num_threads must be > 0" / "num_workers must be > 0", in that order.
WorkerCounts resolve_worker_counts(std::optional<std::uint64_t> num_workers, std::optional<std::uint64_t> num_threads,
                                   std::uint64_t processors);
WorkerCounts resolve_worker_counts(std::optional<std::uint64_t> num_workers, std::optional<std::uint64_t> num_threads);

struct Kernel1d {
    std::uint64_t n_points;
    bool errors;
    bool azimuthal_std;
};

struct Kernel2d {
    std::uint64_t n_radial;
    std::uint64_t n_azimuthal;
    bool errors;
    std::optional<std::pair<double, double>> azimuthal_range;  // (first bin centre, bin width)
};

// The kernel of a batch and its parameters, the same for every image.
using KernelParams = std::variant<Kernel1d, Kernel2d>;

IntegrationResult integrate_frame(IntegratorState& state, const Frame& frame, const KernelParams& params);

// Loads one file into the worker's reused frame and integrates it. Nothing that goes
// wrong with one file is thrown: a load failure is the loader's message, a kernel's
// ValueError its message, and an internal fault is reported on standard error and
// becomes the item's error, so that one file never costs the batch its neighbours.
BatchResult load_and_integrate(Frame& frame, std::string path, IntegratorState& state, const KernelParams& params);

// Its two halves, for workers that load the next file while this one integrates; a
// failure becomes `item.error` in the same way. `item.filename` is the path.
void load_item(Frame& frame, BatchResult& item);
void integrate_item(IntegratorState& state, const Frame& frame, const KernelParams& params, BatchResult& item);

// Files a chunk worker integrates together: the table is read once for them.
inline constexpr std::size_t kFramesPerGroup = 2;

// integrate_item for every item whose file loaded, frame i holding item i's image.
// 1-D items of one shape are integrated together; should that fail, each is
// integrated alone again, so that every item keeps its own result or error.
void integrate_items(IntegratorState& state, std::span<const Frame> frames, const KernelParams& params,
                     std::span<BatchResult> items);

// "array[i]"
std::string array_label(std::size_t index);

// Integrates frame `index` of an array batch; its failures are the caller's.
BatchResult integrate_array_item(const std::vector<Frame>& frames, std::size_t index, IntegratorState& state,
                                 const Kernel1d& params);

// Runs each(i), whole (run_whole), once for every i < n as one parallel map on the
// calling thread's pool. The first goes alone: on a cold integrator it makes the maps
// and the table with the whole pool, where beside the others it would make them on
// one thread while they wait for it. Items that a refused pool thread cut short run
// again, those done do not; once `stop` is requested no more start. Any other
// failure of an item is rethrown, the first by index, once every item has ended.
void map_items(std::size_t n, const std::function<void(std::size_t)>& each, const std::stop_token& stop = {});

// Every frame of an array batch, by map_items. Once `stop` is requested no more frames
// are started; those not started stay empty.
std::vector<BatchResult> integrate_array_items(const std::vector<Frame>& frames, IntegratorState& state,
                                               const Kernel1d& params, const std::stop_token& stop = {});

// Half-open index ranges of the chunks of n items for `workers` workers (0 counts as
// 1): contiguous, in input order, max(1, ceil(n / workers)) items each, the last
// one shorter, so never more chunks than workers.
std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(std::size_t n, std::uint64_t workers);

}  // namespace kestoral::batch
