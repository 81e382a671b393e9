#include "batch/blocking_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include "batch/strip_integrator.h"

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

// Files [first, end) of `paths`, as integrate_path_chunk does them when they
// cannot go in strips.
void integrate_in_groups(std::vector<std::string>& paths, std::size_t first, IntegratorState& state,
                         PrivatePool& pool, const KernelParams& params,
                         const std::function<void(BatchResult&&)>& deliver, const std::stop_token& stop) {
    if (first >= paths.size()) return;
    paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(first));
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
    for (std::size_t group = 0; group < groups && !stop.stop_requested(); ++group) {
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

// Files in strips, as many at once as the pool has slots (its threads and the
// worker's own), each on one thread: decoding and summing a file on one core
// keeps its strips in that core's cache. A file that cannot go in strips is
// loaded and integrated whole. Returns how many files were done: fewer than all
// once the table turned out not to go in strips.
std::size_t integrate_in_strips(std::vector<std::string>& paths, IntegratorState& state, PrivatePool& pool,
                                const Kernel1d& kernel, const std::function<void(BatchResult&&)>& deliver,
                                const std::stop_token& stop) {
    const std::size_t slots = pool.slots();
    StripIndexCache index;
    std::vector<std::unique_ptr<StripIntegrator>> integrators;
    for (std::size_t k = 0; k < slots; ++k)
        integrators.push_back(std::make_unique<StripIntegrator>(state, kernel, index));
    std::vector<Frame> frames(slots);
    const KernelParams params = kernel;
    const auto usable = [&] {
        return std::all_of(integrators.begin(), integrators.end(), [](const auto& one) { return one->usable(); });
    };
    std::size_t done = 0;
    while (done < paths.size() && usable() && !stop.stop_requested()) {
        // The first file alone: on a cold integrator it makes the maps, the table and
        // the strip index with the whole pool, where beside other files it would make
        // them on one thread while the others wait for it.
        const std::size_t count = std::min(done == 0 ? 1 : slots, paths.size() - done);
        std::vector<BatchResult> items(count);
        std::vector<char> finished(count, 0);
        for (std::size_t k = 0; k < count; ++k) items[k].filename = std::move(paths[done + k]);
        try {
            pool.run([&] {
                tbb::parallel_for(
                    tbb::blocked_range<std::size_t>(0, count, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t k = r.begin(); k != r.end(); ++k) {
                            if (!integrators[k]->integrate(items[k]))
                                items[k] = load_and_integrate(frames[k], std::move(items[k].filename), state, params);
                            finished[k] = 1;
                        }
                    },
                    tbb::simple_partitioner());
            });
        } catch (...) {
            // Only the pool itself can fail here (a refused thread, say); every item
            // keeps its own failures, and those it did not get to go alone below.
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (!finished[k]) {
                items[k] = pool.run(
                    [&] { return load_and_integrate(frames[k], std::move(items[k].filename), state, params); });
            }
            deliver(std::move(items[k]));
        }
        done += count;
    }
    return done;
}

}  // namespace

void integrate_path_chunk(std::vector<std::string> paths, IntegratorState& state, std::uint64_t threads,
                          const KernelParams& params, const std::function<void(BatchResult&&)>& deliver,
                          std::stop_token stop) {
    if (paths.empty() || stop.stop_requested()) return;
    PrivatePool pool(threads);
    std::size_t done = 0;
    if (strips_apply(state, params))
        done = integrate_in_strips(paths, state, pool, std::get<Kernel1d>(params), deliver, stop);
    integrate_in_groups(paths, done, state, pool, params, deliver, stop);
}

void process_path_chunk(std::vector<std::string> paths, std::shared_ptr<IntegratorState> state,
                        std::uint64_t threads, const KernelParams& params, std::vector<BatchResult>& items,
                        std::stop_token stop) {
    items.reserve(paths.size());
    integrate_path_chunk(
        std::move(paths), *state, threads, params, [&](BatchResult&& item) { items.push_back(std::move(item)); },
        std::move(stop));
}

std::vector<BatchResult> run_blocking_batch(const std::vector<std::string>& paths,
                                            std::shared_ptr<IntegratorState> state, const KernelParams& params,
                                            WorkerCounts counts, const ThreadStarter& start,
                                            const InterruptCheck& check) {
    const auto ranges = chunk_ranges(paths.size(), counts.workers);
    // Shared with the threads, which an interrupted batch leaves running.
    const auto chunk_items = std::make_shared<std::vector<std::vector<BatchResult>>>(ranges.size());
    std::vector<std::optional<std::string>> failures(ranges.size());
    std::stop_source stop;
    std::vector<WorkerThread> threads(ranges.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        try {
            std::vector<std::string> chunk(paths.begin() + static_cast<std::ptrdiff_t>(ranges[k].first),
                                           paths.begin() + static_cast<std::ptrdiff_t>(ranges[k].second));
            threads[k] = start([chunk = std::move(chunk), state, pool_threads = counts.threads_per_worker, params,
                                chunk_items, k, stop = stop.get_token()]() mutable {
                process_path_chunk(std::move(chunk), std::move(state), pool_threads, params, (*chunk_items)[k],
                                   stop);
            });
        } catch (const std::exception& error) {
            // Its paths are answered below; the later chunks may still get a thread.
            failures[k] = message_of(error);
        }
    }
    state.reset();
    std::vector<BatchResult> items;
    items.reserve(paths.size());
    InterruptClock clock(check);
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        if (threads[k].joinable() && !join_interruptibly(threads, k, stop, clock)) {
            std::fputs("Worker thread panicked\n", stderr);
            std::fflush(stderr);
            failures[k] = threads[k].failure();
        }
        std::move((*chunk_items)[k].begin(), (*chunk_items)[k].end(), std::back_inserter(items));
        if (!failures[k]) continue;
        for (std::size_t i = ranges[k].first + (*chunk_items)[k].size(); i < ranges[k].second; ++i)
            items.push_back(BatchResult{paths[i], std::nullopt, "worker thread failed: " + *failures[k]});
    }
    return items;
}

}  // namespace kestoral::batch
