#pragma once
// The process-wide worker pool that parallel work started from Python runs on.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <oneapi/tbb/task_arena.h>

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

template <class F>
auto run_in_global_pool(F&& work) -> decltype(work()) {
    return global_pool().execute(std::forward<F>(work));
}

}  // namespace kestoral
