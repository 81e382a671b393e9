#pragma once
// The process-wide worker pool that parallel work started from Python runs on, and
// the rules every parallel step keeps so that a pool thread the system refuses never
// leaves work half done.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "error.h"

namespace kestoral {

// Logical processors this process may run on (its affinity mask), at least 1.
std::uint64_t processor_count();

// Fixes the 2 MiB stack of every pool thread; each pool calls it before it starts
// threads, so a pool made before the global one gets the same stack.
void fix_worker_stack_size();

// Thread count for a requested count r (0: environment, then processor count), capped.
std::uint64_t pool_size_for(std::uint64_t requested);

// Parses a pool-size variable's text: decimal digits with an optional leading '+'.
std::optional<std::uint64_t> parse_thread_count(const char* text);

// The global pool, created with the sizing rule on first need.
tbb::task_arena& global_pool();
std::uint64_t global_pool_size();

struct PoolAttempt {
    bool made;            // false: an attempt was made before
    std::string failure;  // why this attempt failed, empty on success
};

// Makes the process's one creation attempt with `threads`.
PoolAttempt create_global_pool(std::uint64_t threads);

// Whether `error` is the pool library's report that the system refused it a thread
// (oneTBB throws it into the thread whose work asked for more threads).
bool is_refused_thread(const std::exception& error) noexcept;

// Runs `work`, again when it failed because a pool thread was refused: the library
// does not ask for that thread again, so the calling thread then does the work. Only
// for work that can start over.
template <class F>
auto retry_refused_threads(F&& work) -> decltype(work()) {
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        try {
            return work();
        } catch (const std::runtime_error& error) {
            if (attempt == kAttempts || !is_refused_thread(error)) throw;
        }
    }
}

// Runs `work` on the global pool; again, as retry_refused_threads does, when a pool
// thread was refused. Only for work that can start over.
template <class F>
auto run_in_global_pool(F&& work) -> decltype(work()) {
    return retry_refused_threads([&] { return global_pool().execute(work); });
}

// Runs `work` on the calling thread in a task-group context of its own, and throws
// what it throws. A parallel loop whose context is cancelled (as a loop's context is
// when the system refuses a thread to one of its tasks) returns at once without
// running its body, and so does every loop nested in it: work run inside a loop of
// the caller's, an item of a batch say, would end silently half done.
template <class F>
auto run_whole(F&& work) -> decltype(work()) {
    using Result = decltype(work());
    tbb::task_group_context context(tbb::task_group_context::isolated);
    tbb::task_group group(context);
    const auto cut_short = [] { return InternalFault("parallel work was cancelled before it finished"); };
    if constexpr (std::is_void_v<Result>) {
        if (group.run_and_wait([&] { work(); }) == tbb::task_group_status::canceled) throw cut_short();
    } else {
        std::optional<Result> result;
        if (group.run_and_wait([&] { result.emplace(work()); }) == tbb::task_group_status::canceled || !result)
            throw cut_short();
        return std::move(*result);
    }
}

// run_whole for what is built once and shared (tables, maps): while this thread waits
// inside `build` it runs only build's own tasks, never an outer one that might wait
// for what is being built.
template <class F>
auto build_whole(F&& build) -> decltype(build()) {
    return tbb::this_task_arena::isolate([&] { return run_whole(build); });
}

// Runs the callables side by side and returns once all are done, throwing what one
// threw. tbb::parallel_invoke hands tasks that live in its own frame to the pool
// before it waits: when that hand-over throws (a refused thread), its frame is gone
// while a pool thread still runs the task. Here every hand-over happens inside a
// task of a loop, whose wait accounts for it.
template <class... Fs>
void invoke_in_parallel(const Fs&... fs) {
    const auto call = [&](std::size_t i) {
        std::size_t k = 0;
        ((k++ == i ? static_cast<void>(fs()) : void()), ...);
    };
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, sizeof...(Fs), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) call(i);
        },
        tbb::simple_partitioner());
}

}  // namespace kestoral
