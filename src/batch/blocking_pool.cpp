#include "batch/blocking_pool.h"

#include <cstdio>
#include <iterator>
#include <utility>

namespace kestoral::batch {

std::vector<BatchResult> process_path_chunk(std::vector<std::string> paths, std::shared_ptr<IntegratorState> state,
                                            std::uint64_t threads, const KernelParams& params) {
    PrivatePool pool(threads);
    Frame frame;
    std::vector<BatchResult> items;
    items.reserve(paths.size());
    for (std::string& path : paths) {
        items.push_back(pool.run([&] { return load_and_integrate(frame, std::move(path), *state, params); }));
    }
    return items;
}

std::vector<BatchResult> run_blocking_batch(const std::vector<std::string>& paths,
                                            std::shared_ptr<IntegratorState> state, const KernelParams& params,
                                            WorkerCounts counts, const ThreadStarter& start) {
    const auto ranges = chunk_ranges(paths.size(), counts.workers);
    std::vector<std::vector<std::string>> chunks;
    chunks.reserve(ranges.size());
    for (const auto& [begin, end] : ranges) {
        chunks.emplace_back(paths.begin() + static_cast<std::ptrdiff_t>(begin),
                            paths.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Declared before the threads, so that it outlives them even while unwinding.
    std::vector<std::vector<BatchResult>> chunk_items(chunks.size());
    std::vector<WorkerThread> threads;
    threads.reserve(chunks.size());
    try {
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            threads.push_back(start([paths = std::move(chunks[k]), state, pool_threads = counts.threads_per_worker, params,
                                     out = &chunk_items[k]]() mutable {
                *out = process_path_chunk(std::move(paths), std::move(state), pool_threads, params);
            }));
        }
    } catch (...) {
        for (WorkerThread& thread : threads) thread.join();
        throw;
    }
    state.reset();
    std::vector<BatchResult> items;
    items.reserve(paths.size());
    for (std::size_t k = 0; k < threads.size(); ++k) {
        if (!threads[k].join()) {
            std::fputs("Worker thread panicked\n", stderr);
            std::fflush(stderr);
            continue;
        }
        std::move(chunk_items[k].begin(), chunk_items[k].end(), std::back_inserter(items));
    }
    return items;
}

}  // namespace kestoral::batch
