#pragma once
// Waits of the thread that called a batch, cut into short waits with a check between
// them that may throw (the Python side runs the interpreter's signal handlers there).
// A batch whose check threw is abandoned: it hands out no more work, and the threads
// still running get a short grace to end before they run on by themselves.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "batch/channel.h"
#include "batch/worker_thread.h"

namespace kestoral::batch {

// Runs between two waits; what it throws abandons the wait. Empty: never abandoned.
using InterruptCheck = std::function<void()>;

// The longest wait between two checks.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{50};

// How long abandoned threads may take to end before they are detached.
inline constexpr std::chrono::milliseconds kAbandonGrace{200};

// threads[k].join(), checking meanwhile. When the check throws: `stop` is requested,
// every thread of `threads` is joined within kAbandonGrace or else detached, and the
// exception goes on. A thread that may be detached so must own all it touches.
bool join_interruptibly(std::vector<WorkerThread>& threads, std::size_t k, std::stop_source& stop,
                        const InterruptCheck& check);

// sender.send(item), checking meanwhile; what the check throws goes on, `item` untouched.
template <class T>
bool send_interruptibly(Sender<T>& sender, T& item, const InterruptCheck& check) {
    if (!check) return sender.send(item);
    while (true) {
        if (const std::optional<bool> sent = sender.send_for(kInterruptCheckInterval, item)) return *sent;
        check();
    }
}

}  // namespace kestoral::batch
