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

// The longest time between two checks while the calling thread waits.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{50};

// How long abandoned threads may take to end before they are detached.
inline constexpr std::chrono::milliseconds kAbandonGrace{200};

// When the next check is due, counted over a whole run of waits: waits that each end
// before the interval ran out must not put the check off for ever.
class InterruptClock {
public:
    explicit InterruptClock(InterruptCheck check);

    bool active() const noexcept { return static_cast<bool>(check_); }
    // How long the next wait may last; zero once the check is due.
    std::chrono::nanoseconds until_due() const;
    // Runs the check when it is due; what it throws goes on.
    void check_if_due();

private:
    InterruptCheck check_;
    std::chrono::steady_clock::time_point due_;
};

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
        const std::optional<bool> sent = sender.send_for(clock.until_due(), item);
        clock.check_if_due();
        if (sent) return *sent;
    }
}

}  // namespace kestoral::batch
