#pragma once
// Operating-system threads of the batches and the private pool each of them owns.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace kestoral::batch {

inline constexpr std::size_t kThreadStackBytes = 2u << 20;

// A thread with a 2 MiB stack (std::thread cannot set one). Its body never throws
// out of the thread: a failure is reported on standard error as an internal fault and
// the thread counts as failed. Destroying a joinable thread joins it.
class WorkerThread {
public:
    // Throws InternalFault "failed to spawn thread: {reason}" when the system refuses.
    static WorkerThread start(std::function<void()> body);

    WorkerThread() = default;
    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread();

    // Waits for the thread; true when its body ended normally.
    bool join();
    // Why the body failed, once join() said it did.
    std::string failure() const;
    // How a join that waits at most a while ended; Failed also when there is nothing to join.
    enum class JoinOutcome { Joined, Failed, TimedOut };
    // join(), waiting at most `timeout` on the steady clock, so that a step of the
    // wall clock neither stretches nor cuts the wait.
    JoinOutcome join_for(std::chrono::nanoseconds timeout);
    // Lets the thread run on by itself.
    void detach();
    bool joinable() const noexcept { return joinable_; }

private:
    struct Shared;
    static void* entry(void* shared);
    pthread_t handle_{};
    bool joinable_ = false;
    std::shared_ptr<Shared> shared_;
};

// How a batch starts its threads; tests put a failing one in its place.
using ThreadStarter = std::function<WorkerThread(std::function<void()>)>;

// A worker's own pool of `threads` pool threads besides the worker's thread, which
// stays free to load the next file: as requested, but never more pool threads than
// processors (a task_arena takes an int, and idle slots beyond them only cost), plus
// the one slot kept for the worker's thread.
// Every wait happens inside the pool, so that the waiting thread runs the work
// itself when the pool's threads never come (the system refused them).
class PrivatePool {
public:
    // Throws InternalFault "failed to build thread pool: {reason}".
    explicit PrivatePool(std::uint64_t threads);
    PrivatePool(const PrivatePool&) = delete;
    PrivatePool& operator=(const PrivatePool&) = delete;
    ~PrivatePool();

    std::uint64_t size() const noexcept { return size_; }
    // Threads that can work in the pool at once: its own and the worker's.
    std::size_t slots() const { return static_cast<std::size_t>(std::max(1, arena_->max_concurrency())); }

    // Runs `job` on the pool and waits for it.
    template <class F>
    auto run(F&& job) -> decltype(job()) {
        return arena_->execute(std::forward<F>(job));
    }

    // Hands `job` to the pool's threads and returns at once; wait() waits for it and
    // throws what it threw. One job at a time.
    void start(std::function<void()> job);
    void wait();

private:
    std::uint64_t size_;
    std::unique_ptr<tbb::task_arena> arena_;
    tbb::task_group started_;
    std::function<void()> handed_;
    std::atomic<bool> ran_{false};
};

}  // namespace kestoral::batch
