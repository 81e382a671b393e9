#pragma once
// Waits of the thread that called a batch, cut into short waits with an interrupt
// check between them. A batch whose check threw is abandoned: it hands out no more
// work, and the threads still running get a short grace to end before they run on
// by themselves.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

#include "batch/channel.h"
#include "batch/worker_thread.h"
#include "interrupt_clock.h"

namespace kestoral::batch {

using kestoral::InterruptCheck;
using kestoral::InterruptClock;
using kestoral::kInterruptCheckInterval;

// How long abandoned threads may take to end before they are detached.
inline constexpr std::chrono::milliseconds kAbandonGrace{200};

// threads[k].join(), checking meanwhile. When the check throws: `stop` is requested,
// every thread of `threads` is joined within kAbandonGrace or else detached, and the
// exception goes on. A thread that may be detached so must own all it touches.
bool join_interruptibly(std::vector<WorkerThread>& threads, std::size_t k, std::stop_source& stop,
                        InterruptClock& clock);

// sender.send(item), checking meanwhile; when the check throws, `item` may have gone.
template <class T>
bool send_interruptibly(Sender<T>& sender, T& item, InterruptClock& clock) {
    if (!clock.active()) return sender.send(item);
    while (true) {
        const SendOutcome outcome = sender.send_for(clock.until_due(), item);
        clock.check_if_due();
        if (outcome != SendOutcome::TimedOut) return outcome == SendOutcome::Sent;
    }
}

}  // namespace kestoral::batch
