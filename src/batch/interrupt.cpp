#include "batch/interrupt.h"

namespace kestoral::batch {

namespace {

void release_abandoned(std::vector<WorkerThread>& threads) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + kAbandonGrace;
    for (WorkerThread& thread : threads) {
        if (!thread.join_for(deadline - std::chrono::steady_clock::now())) thread.detach();
    }
}

}  // namespace

bool join_interruptibly(std::vector<WorkerThread>& threads, std::size_t k, std::stop_source& stop,
                        const InterruptCheck& check) {
    if (!check) return threads[k].join();
    try {
        while (true) {
            if (const std::optional<bool> ended = threads[k].join_for(kInterruptCheckInterval)) return *ended;
            check();
        }
    } catch (...) {
        stop.request_stop();
        release_abandoned(threads);
        throw;
    }
}

}  // namespace kestoral::batch
