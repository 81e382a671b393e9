#include "batch/blocking_pool.h"

#include <algorithm>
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
    // Two groups of frames in turn: one is loaded while the other is integrated;
    // each frame keeps its buffer from file to file. The first group is one file,
    // so that the pool starts after a single load.
    std::array<std::array<Frame, kFramesPerGroup>, 2> frames;
    const std::size_t groups = 1 + (paths.size() - 1 + kFramesPerGroup - 1) / kFramesPerGroup;
    const auto load_group = [&](std::size_t group) {
        const std::size_t begin = group == 0 ? 0 : 1 + (group - 1) * kFramesPerGroup;
        const std::size_t end = group == 0 ? 1 : std::min(begin + kFramesPerGroup, paths.size());
        std::vector<BatchResult> items(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            items[i - begin].filename = std::move(paths[i]);
            load_item(frames[group % 2][i - begin], items[i - begin]);
        }
        return items;
    };
    std::vector<BatchResult> next = load_group(0);
    for (std::size_t group = 0; group < groups; ++group) {
        std::vector<BatchResult> current = std::move(next);
        PendingItem pending(pool);
        pending.start([&] { integrate_items(state, frames[group % 2], params, current); });
        if (group + 1 < groups) next = load_group(group + 1);
        if (!pending.wait()) {
            for (BatchResult& item : current) {
                if (item.error) continue;
                item.result.reset();
                item.error = "unknown internal fault";
            }
        }
        for (BatchResult& item : current) deliver(std::move(item));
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
