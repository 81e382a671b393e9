/*
 * Joins one worker thread of a batch in waits no longer than the interrupt clock allows, running
 * the check after each wait. When the check throws, the batch's stop is requested and every thread
 * gets one shared grace period to end before it is detached.
 */
#include "batch/interrupt.h"

#include <algorithm>
#include <utility>

namespace kestoral::batch {

namespace {

void release_abandoned(std::vector<WorkerThread>& threads) noexcept {
    // One deadline for all threads: time a slow thread uses up shortens the wait left for the
    // threads after it.
    const auto deadline = std::chrono::steady_clock::now() + kAbandonGrace;
    for (WorkerThread& thread : threads) {
        if (thread.join_for(deadline - std::chrono::steady_clock::now()) == WorkerThread::JoinOutcome::TimedOut) {
            thread.detach();
        }
    }
}

}  // namespace

bool join_interruptibly(std::vector<WorkerThread>& threads, std::size_t k, std::stop_source& stop,
                        InterruptClock& clock) {
    if (!clock.active()) return threads[k].join();
    try {
        while (true) {
            const WorkerThread::JoinOutcome outcome = threads[k].join_for(clock.until_due());
            // The check runs even after a wait that joined, so a due check can still throw once
            // the thread has ended.
            clock.check_if_due();
            if (outcome != WorkerThread::JoinOutcome::TimedOut) return outcome == WorkerThread::JoinOutcome::Joined;
        }
    } catch (...) {
        stop.request_stop();
        release_abandoned(threads);
        throw;
    }
}

}  // namespace kestoral::batch
