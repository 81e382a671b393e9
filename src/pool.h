#pragma once
// The process-wide worker pool that parallel work started from Python runs on.
#include <cstdint>
#include <optional>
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

template <class F>
auto run_in_global_pool(F&& work) -> decltype(work()) {
    return global_pool().execute(std::forward<F>(work));
}

}  // namespace kestoral
