#pragma once
// Waits of the thread that called a batch, cut into short waits with an interrupt
// check between them. A batch whose check threw is abandoned: it hands out no more
// work, and the threads still running get a short grace to end before they run on
// by themselves.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch/channel.h"
#include "batch/worker_thread.h"
#include "error.h"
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

// work(stop) on a thread of its own, while this thread waits for it as
// join_interruptibly does: a thread that waits inside a pool checks nothing, and pool
// threads must not run the check. What work returns or throws comes back here. Work
// that may be abandoned so must own all it touches, and end soon once `stop` is
// requested. When no thread can be started, work runs here, uninterruptibly.
template <class Work>
auto run_interruptibly(Work work, const InterruptCheck& check, const ThreadStarter& start = WorkerThread::start)
    -> std::invoke_result_t<Work&, std::stop_token> {
    using Result = std::invoke_result_t<Work&, std::stop_token>;
    struct Run {
        Work work;
        std::optional<Result> result;
        std::exception_ptr failure;
    };
    auto run = std::make_shared<Run>(Run{std::move(work), {}, {}});
    std::stop_source stop;
    std::vector<WorkerThread> threads;
    try {
        threads.push_back(start([run, token = stop.get_token()] {
            try {
                run->result.emplace(run->work(token));
            } catch (...) {
                run->failure = std::current_exception();
            }
        }));
    } catch (const InternalFault&) {
        return run->work(std::stop_token{});
    }
    InterruptClock clock(check);
    (void)join_interruptibly(threads, 0, stop, clock);
    if (run->failure) std::rethrow_exception(run->failure);
    if (!run->result) throw InternalFault("worker thread ended without an answer");
    return std::move(*run->result);
}

}  // namespace kestoral::batch
