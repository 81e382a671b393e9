#include "batch/blocking_pool.h"

#include <array>
#include <cstdio>
#include <iterator>
#include <utility>

namespace kestoral::batch {

namespace {

// Waits for the item handed to the pool, also while unwinding: the pool's job
// refers to this thread's frame and item.
class PendingItem {
public:
    explicit PendingItem(PrivatePool& pool) : pool_(pool) {}
    PendingItem(const PendingItem&) = delete;
    PendingItem& operator=(const PendingItem&) = delete;
    ~PendingItem() { wait(); }

    template <class Job>
    void start(Job&& job) {
        pool_.start(std::forward<Job>(job));
        pending_ = true;
    }

    // False when the job itself threw: it keeps its own failures, this is the last resort.
    bool wait() noexcept {
        if (!pending_) return true;
        pending_ = false;
        try {
            pool_.wait();
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    PrivatePool& pool_;
    bool pending_ = false;
};

}  // namespace

void integrate_path_chunk(std::vector<std::string> paths, IntegratorState& state, std::uint64_t threads,
                          const KernelParams& params, const std::function<void(BatchResult&&)>& deliver) {
    if (paths.empty()) return;
    PrivatePool pool(threads);
    // Two frames in turn: one is loaded while the other is integrated; each keeps its
    // buffer from file to file.
    std::array<Frame, 2> frames;
    BatchResult next;
    next.filename = std::move(paths[0]);
    load_item(frames[0], next);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        BatchResult current = std::move(next);
        const Frame& frame = frames[i % 2];
        PendingItem pending(pool);
        if (!current.error) pending.start([&] { integrate_item(state, frame, params, current); });
        if (i + 1 < paths.size()) {
            next = BatchResult{};
            next.filename = std::move(paths[i + 1]);
            load_item(frames[(i + 1) % 2], next);
        }
        if (!pending.wait()) {
            current.result.reset();
            current.error = "unknown internal fault";
        }
        deliver(std::move(current));
    }
}

std::vector<BatchResult> process_path_chunk(std::vector<std::string> paths, std::shared_ptr<IntegratorState> state,
                                            std::uint64_t threads, const KernelParams& params) {
    std::vector<BatchResult> items;
    items.reserve(paths.size());
    integrate_path_chunk(std::move(paths), *state, threads, params,
                         [&](BatchResult&& item) { items.push_back(std::move(item)); });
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
