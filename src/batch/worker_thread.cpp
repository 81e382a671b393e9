#include "batch/worker_thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "error.h"
#include "pool.h"

namespace kestoral::batch {

struct WorkerThread::Shared {
    std::function<void()> body;
    std::atomic<bool> failed{false};
    std::string failure;  // written before `failed` is set
    // Set as the thread leaves its entry, on every way out: a timed join waits for it.
    std::mutex end_mutex;
    std::condition_variable end_signal;
    bool ended = false;
};

void* WorkerThread::entry(void* argument) {
    // The thread owns one handle of the shared block; the WorkerThread the other.
    std::unique_ptr<std::shared_ptr<WorkerThread::Shared>> owned(
        static_cast<std::shared_ptr<WorkerThread::Shared>*>(argument));
    auto& shared = **owned;
    // Announced from a destructor, so that a forced unwind announces it too.
    struct EndNotice {
        Shared& shared;
        ~EndNotice() {
            {
                std::lock_guard lock(shared.end_mutex);
                shared.ended = true;
            }
            shared.end_signal.notify_all();
        }
    } const notice{shared};
    const auto fail = [&shared](std::string_view why) {
        try {
            shared.failure = why;
        } catch (...) {
            // no memory for the text: the failure still counts
        }
        report_internal_fault(why);
        shared.failed.store(true, std::memory_order_release);
    };
    try {
        shared.body();
    } catch (const std::exception& error) {
        fail(message_of(error));
    } catch (...) {
        rethrow_if_forced_unwind();
        fail("unknown internal fault");
    }
    shared.body = nullptr;  // releases what the body holds before the thread is joined
    return nullptr;
}

WorkerThread WorkerThread::start(std::function<void()> body) {
    WorkerThread thread;
    thread.shared_ = std::make_shared<Shared>();
    thread.shared_->body = std::move(body);
    pthread_attr_t attributes;
    if (int code = pthread_attr_init(&attributes); code != 0) {
        throw InternalFault(std::string("failed to spawn thread: ") + std::strerror(code));
    }
    int code = pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    auto handle = std::make_unique<std::shared_ptr<Shared>>(thread.shared_);
    if (code == 0) code = pthread_create(&thread.handle_, &attributes, entry, handle.get());
    pthread_attr_destroy(&attributes);
    if (code != 0) throw InternalFault(std::string("failed to spawn thread: ") + std::strerror(code));
    handle.release();  // now the thread's
    thread.joinable_ = true;
    return thread;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)), shared_(std::move(other.shared_)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        if (joinable_) join();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

WorkerThread::~WorkerThread() {
    if (joinable_) join();
}

bool WorkerThread::join() {
    if (!joinable_) return false;
    pthread_join(handle_, nullptr);
    joinable_ = false;
    return !shared_->failed.load(std::memory_order_acquire);
}

std::string WorkerThread::failure() const {
    return shared_ && shared_->failed.load(std::memory_order_acquire) ? shared_->failure : std::string();
}

WorkerThread::JoinOutcome WorkerThread::join_for(std::chrono::nanoseconds timeout) {
    if (!joinable_) return JoinOutcome::Failed;
    {
        // A condition variable waits on the steady clock (a timed pthread join would take a
        // wall-clock deadline, and the sanitizers know no join on another clock).
        std::unique_lock lock(shared_->end_mutex);
        const auto wait = std::max(timeout, std::chrono::nanoseconds(0));
        if (!shared_->end_signal.wait_for(lock, wait, [&] { return shared_->ended; })) return JoinOutcome::TimedOut;
    }
    // The thread is on its way out: the join takes no longer than its exit.
    return join() ? JoinOutcome::Joined : JoinOutcome::Failed;
}

void WorkerThread::detach() {
    if (!joinable_) return;
    pthread_detach(handle_);
    joinable_ = false;
}

PrivatePool::PrivatePool(std::uint64_t threads) : size_(threads) {
    fix_worker_stack_size();
    const std::uint64_t pool_threads = std::clamp<std::uint64_t>(std::min(threads, processor_count()), 1, 65535);
    try {
        // One more slot, kept for the worker's own thread: it enters to hand over a job
        // and to wait (helping meanwhile), and never has to wait for a free slot.
        arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(pool_threads + 1), 1);
        arena_->initialize();
    } catch (const std::exception& error) {
        throw InternalFault(std::string("failed to build thread pool: ") + error.what());
    }
}

PrivatePool::~PrivatePool() {
    // A task_group left to its own destructor would wait outside the arena, for pool
    // threads that may never come.
    try {
        arena_->execute([&] { started_.wait(); });
    } catch (...) {
        // the job's own failure was its waiter's to take
    }
}

void PrivatePool::start(std::function<void()> job) {
    handed_ = std::move(job);
    ran_.store(false, std::memory_order_relaxed);
    try {
        arena_->execute([&] {
            started_.run([this] {
                ran_.store(true, std::memory_order_relaxed);
                handed_();
            });
        });
    } catch (...) {
        // The pool could not start a thread for it (the system refused one); the job
        // is queued or not, and wait() sees to it either way on the waiting thread.
    }
}

void PrivatePool::wait() {
    if (!handed_) return;
    try {
        arena_->execute([&] { started_.wait(); });
    } catch (...) {
        handed_ = nullptr;
        throw;
    }
    // Never queued: it runs now, here.
    if (!ran_.load(std::memory_order_relaxed)) run(handed_);
    handed_ = nullptr;
}

}  // namespace kestoral::batch
