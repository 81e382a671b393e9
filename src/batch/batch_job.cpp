/*
 * Per-image batch work. It sizes the workers, runs one kernel on a frame, and turns every load or
 * integration failure into the item's error text through keep_failure. integrate_items tries one
 * joint 1-D call before going item by item. map_items is the parallel map that reruns items cut
 * short by a refused pool thread; integrate_array_items builds on it, and chunk_ranges cuts path
 * lists for the workers.
 */
#include "batch/batch_job.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>

#include "error.h"
#include "integration/kernel_dispatch.h"
#include "pool.h"

namespace kestoral::batch {

WorkerCounts resolve_worker_counts(std::optional<std::uint64_t> num_workers, std::optional<std::uint64_t> num_threads,
                                   std::uint64_t processors) {
    const std::uint64_t threads = num_threads.value_or(kDefaultThreadsPerWorker);
    // The thread count is checked first, so when both counts are zero the error names num_threads.
    if (threads == 0) throw ValueError("num_threads must be > 0");
    if (num_workers) {
        if (*num_workers == 0) throw ValueError("num_workers must be > 0");
        return {*num_workers, threads};
    }
    // Leaves room for the caller: one worker's share of the processors stays free.
    const std::uint64_t cpus = std::max<std::uint64_t>(std::min<std::uint64_t>(processors, 0xFFFFFFFFu), 1);
    const std::uint64_t shares = cpus / threads;
    // For example, 8 processors with 2 threads give 4 shares and 3 workers, while 3 processors
    // give 1 share and still 1 worker.
    return {shares >= 2 ? shares - 1 : 1, threads};
}

WorkerCounts resolve_worker_counts(std::optional<std::uint64_t> num_workers, std::optional<std::uint64_t> num_threads) {
    return resolve_worker_counts(num_workers, num_threads, processor_count());
}

IntegrationResult integrate_frame(IntegratorState& state, const Frame& frame, const KernelParams& params) {
    // Any variant that is not Kernel1d must be Kernel2d, which std::get reads below.
    if (const auto* one = std::get_if<Kernel1d>(&params)) {
        return integrate1d_result(state, &frame, frame.view(), one->n_points, one->errors, one->azimuthal_std);
    }
    const auto& two = std::get<Kernel2d>(params);
    return integrate2d_result(state, &frame, frame.view(), two.n_radial, two.n_azimuthal, two.errors,
                              two.azimuthal_range);
}

namespace {

// Runs `work` whole on an existing item, again in a fresh context after a refused
// pool thread; what it throws becomes the item's error.
void keep_failure(BatchResult& item, const std::function<void(BatchResult&)>& work) {
    try {
        // Besides throwing, `work` may set item.error itself without throwing, as load_item does;
        // the catches below cover only thrown failures.
        retry_refused_threads([&] { run_whole([&] { work(item); }); });
    } catch (const ValueError& error) {
        item.error = error.text();
    } catch (const std::bad_alloc&) {
        item.error = "memory allocation failed";
    } catch (const std::exception& error) {
        // Only these unexpected exceptions, and the unknown ones below, are also reported as
        // internal faults; ValueError and allocation failure just become the text.
        item.error = std::string(message_of(error));
        report_internal_fault(*item.error);
    } catch (...) {
        report_internal_fault("unknown internal fault");
        item.error = "unknown internal fault";
    }
    // Keeps the rule of exactly one of result and error, even when `work` stored a result before
    // failing.
    if (item.error) item.result.reset();
}

}  // namespace

void load_item(Frame& frame, BatchResult& item) {
    keep_failure(item, [&](BatchResult& loading) {
        if (LoadError error = frame.load_tiff(loading.filename)) loading.error = std::move(*error);
    });
}

void integrate_item(IntegratorState& state, const Frame& frame, const KernelParams& params, BatchResult& item) {
    keep_failure(item, [&](BatchResult& integrating) { integrating.result = integrate_frame(state, frame, params); });
}

void integrate_items(IntegratorState& state, std::span<const Frame> frames, const KernelParams& params,
                     std::span<BatchResult> items) {
    // Extra frames beyond the items are ignored; too few would index past the span.
    if (frames.size() < items.size()) throw InternalFault("fewer frames than items");
    std::vector<std::size_t> loaded;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Items that already carry an error, such as failed loads, are skipped and keep it.
        if (!items[i].error) loaded.push_back(i);
    }
    const auto* one = std::get_if<Kernel1d>(&params);
    // The joint call applies only to two or more 1-D images; a single image or a 2-D kernel goes
    // item by item.
    if (one != nullptr && loaded.size() > 1) {
        try {
            std::vector<ImageView> images;
            for (const std::size_t i : loaded) images.push_back(frames[i].view());
            std::vector<IntegrationResult> results = run_whole(
                [&] { return integrate1d_results(state, images, one->n_points, one->errors, one->azimuthal_std); });
            if (results.size() != loaded.size()) throw InternalFault("one result per image expected");
            // Reached only after the joint call and the count check passed, so on any throw no
            // item holds a joint result.
            for (std::size_t j = 0; j < loaded.size(); ++j) items[loaded[j]].result = std::move(results[j]);
            return;
        } catch (...) {
            // Which item failed, and how, is found out alone below.
        }
    }
    // Also the fallback after the joint call failed: each item then gets its own result or error.
    for (const std::size_t i : loaded) integrate_item(state, frames[i], params, items[i]);
}

BatchResult load_and_integrate(Frame& frame, std::string path, IntegratorState& state, const KernelParams& params) {
    BatchResult item;
    item.filename = std::move(path);
    load_item(frame, item);
    // Integration runs only when the load left no error.
    if (!item.error) integrate_item(state, frame, params, item);
    return item;
}

std::string array_label(std::size_t index) { return "array[" + std::to_string(index) + "]"; }

BatchResult integrate_array_item(const std::vector<Frame>& frames, std::size_t index, IntegratorState& state,
                                 const Kernel1d& params) {
    // No keep_failure here: a throw leaves this function, and map_items records it for the index.
    return BatchResult{array_label(index), integrate_frame(state, frames[index], params), std::nullopt};
}

void map_items(std::size_t n, const std::function<void(std::size_t)>& each, const std::stop_token& stop) {
    // A char vector, not vector<bool>, so that threads marking different indices write distinct
    // bytes.
    std::vector<char> done(n, 0);
    std::vector<std::exception_ptr> failures(n);
    const auto one = [&](std::size_t i) {
        // On a rerun by retry_refused_threads, finished items are skipped; after a stop, no item
        // starts.
        if (done[i] || stop.stop_requested()) return;
        // Caught here: the first failure by index is the one the caller gets.
        try {
            run_whole([&] { each(i); });
            // A success on a rerun clears that index's earlier refused-thread failure.
            failures[i] = nullptr;
            done[i] = 1;
        } catch (const std::runtime_error& error) {
            failures[i] = std::current_exception();
            // A refused pool thread leaves the item undone, so the next pass reruns it; any other
            // runtime_error is final.
            if (!is_refused_thread(error)) done[i] = 1;
        } catch (...) {
            failures[i] = std::current_exception();
            done[i] = 1;
        }
    };
    retry_refused_threads([&] {
        run_whole([&] {
            // Index 0 runs before the parallel loop over the rest; with n of 1 the parallel range
            // is empty.
            if (n > 0) one(0);
            tbb::parallel_for(std::size_t{1}, n, one);
        });
        // A stop ends the reruns, yet failures already recorded are still rethrown below.
        if (stop.stop_requested()) return;
        for (std::size_t i = 0; i < n; ++i) {
            if (!done[i] && failures[i]) std::rethrow_exception(failures[i]);  // a refused thread: once more
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

std::vector<BatchResult> integrate_array_items(const std::vector<Frame>& frames, IntegratorState& state,
                                               const Kernel1d& params, const std::stop_token& stop) {
    // Each index writes only its own element, so the parallel writes do not overlap; items never
    // started stay default, with empty filename.
    std::vector<BatchResult> items(frames.size());
    map_items(
        frames.size(), [&](std::size_t i) { items[i] = integrate_array_item(frames, i, state, params); }, stop);
    return items;
}

std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(std::size_t n, std::uint64_t workers) {
    const std::uint64_t w = std::max<std::uint64_t>(workers, 1);
    // ceil(n / w), at least 1. For example, n = 10 and 4 workers give 3, so the ranges are [0,3)
    // [3,6) [6,9) [9,10); n = 0 gives no ranges.
    const std::uint64_t chunk = std::max<std::uint64_t>(1, n / w + (n % w != 0 ? 1 : 0));
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t begin = 0; begin < n;) {
        // The min keeps the last range from passing n.
        const std::size_t end = begin + static_cast<std::size_t>(std::min<std::uint64_t>(chunk, n - begin));
        ranges.emplace_back(begin, end);
        begin = end;
    }
    return ranges;
}

}  // namespace kestoral::batch
