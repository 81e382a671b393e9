/*
 * Sizes, creates and hands out the process's single oneTBB task arena. A never-destroyed
 * GlobalPool cell holds two once-flags. One fixes the 2 MiB worker stack through a global_control.
 * The other guards the one creation attempt, which takes its size from an explicit count, then the
 * environment, then the affinity mask. create_global_pool makes that attempt. global_pool and
 * global_pool_size make it with count 0 when nothing has happened yet, and throw InternalFault if
 * the attempt left no arena.
 */
#include "pool.h"

#include "error.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

namespace kestoral {

namespace {

// Upper bound on every pool size, whether it was requested or read from the environment.
constexpr std::uint64_t kMaxThreads = 65535;
// 2u << 20 is 2 MiB, the stack size every worker thread gets through global_control.
constexpr std::size_t kWorkerStack = 2u << 20;

// Shared by every function here: attempt lets at most one creation run, stack_setting at most one
// stack fix, and size keeps the sizing result even when the arena has fewer slots.
struct GlobalPool {
    std::once_flag attempt;
    std::once_flag stack_setting;
    std::unique_ptr<tbb::global_control> worker_stack;
    std::unique_ptr<tbb::task_arena> arena;
    std::uint64_t size = 0;
};

// Never destroyed: the pool lives until the process ends, past static destruction.
GlobalPool& pool_cell() {
    static auto* cell = new GlobalPool;
    return *cell;
}

// The cell is written only after initialize() returns, so a throw anywhere before leaves size 0
// and arena null. For example, requested 100 on 8 processors gives size 100 but 8 slots, while
// requested 0 with no variables set gives 8 and 8.
void make_pool(std::uint64_t requested) {
    auto& cell = pool_cell();
    fix_worker_stack_size();
    const std::uint64_t size = pool_size_for(requested);
    // TBB never runs more workers than processors, and an arena with thousands of
    // idle slots schedules badly: a larger pool keeps its size but not its slots.
    const std::uint64_t slots = std::min(size, std::max<std::uint64_t>(processor_count(), 1));
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(slots));
    arena->initialize();
    cell.size = size;
    cell.arena = std::move(arena);
}

}  // namespace

std::uint64_t processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask wins. The online processor count is used only when the mask can't be read
    // or counts none, and 1 when that fails too.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint64_t>(count);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

void fix_worker_stack_size() {
    auto& cell = pool_cell();
    std::call_once(cell.stack_setting, [&] {
        cell.worker_stack = std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, kWorkerStack);
    });
}

// Examples: "+12" gives 12, "0" gives 0. An empty string, a lone "+", a sign of '-', a space,
// "1a", or a value past the uint64 range all give nullopt.
std::optional<std::uint64_t> parse_thread_count(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* digits = text[0] == '+' ? text + 1 : text;
    if (*digits == '\0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(*c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::uint64_t pool_size_for(std::uint64_t requested) {
    std::uint64_t size = requested;
    if (size == 0) {
        // A first variable of 0 means the processor count. A first variable that is missing or
        // unparsable falls to the second, whose 0 also falls through. For example, unset and "4"
        // gives 4.
        if (auto count = parse_thread_count(std::getenv("RAYON_NUM_THREADS"))) {
            size = *count > 0 ? *count : processor_count();
        } else if (auto fallback = parse_thread_count(std::getenv("RAYON_RS_NUM_CPUS")); fallback && *fallback > 0) {
            size = *fallback;
        } else {
            size = processor_count();
        }
    }
    // For example, a request of 100000 becomes 65535.
    return std::min(size, kMaxThreads);
}

PoolAttempt create_global_pool(std::uint64_t threads) {
    PoolAttempt outcome{false, {}};
    // call_once treats a lambda that throws as not run, so the catch inside is what makes a failed
    // attempt final. Callers after the first get made false and an empty failure.
    std::call_once(pool_cell().attempt, [&] {
        outcome.made = true;
        try {
            make_pool(threads);
        } catch (const std::exception& error) {
            outcome.failure = error.what();  // no pool, and no second attempt
        }
    });
    return outcome;
}

bool is_refused_thread(const std::exception& error) noexcept {
    // oneTBB's words when pthread_create fails for one of its threads.
    return std::string_view(error.what()).starts_with("pthread_create has failed");
}

// After a failed attempt the arena stays null for the rest of the process, so every later call
// throws.
tbb::task_arena& global_pool() {
    create_global_pool(0);
    auto& cell = pool_cell();
    if (cell.arena == nullptr) throw InternalFault("The global thread pool has not been initialized.");
    return *cell.arena;
}

std::uint64_t global_pool_size() {
    // Called for its effect: it creates the pool on first need or throws, so a size of 0 is never
    // returned for a pool that doesn't exist.
    global_pool();
    return pool_cell().size;
}

}  // namespace kestoral
