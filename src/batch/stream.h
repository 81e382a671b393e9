#pragma once
// What streaming producers send and how the consumer puts it back in input order.
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch_job.h"
#include "batch/channel.h"
#include "batch/interrupt.h"
#include "batch/worker_thread.h"
#include "error.h"

namespace kestoral::batch {

// One finished input, or the notice that a producer ended without finishing its inputs.
struct StreamMessage {
    std::uint64_t index = 0;  // position in the input, from 0
    BatchResult item;
    bool producer_fault = false;
};

using ResultSender = Sender<StreamMessage>;
using ResultReceiver = Receiver<StreamMessage>;

// What a spawner returns: the results and the threads it started.
struct StreamHandle {
    ResultReceiver receiver;
    std::vector<WorkerThread> threads;

    // The producers run on by themselves; nothing ever waits for them.
    ResultReceiver into_result_receiver() &&;
};

// Detaches what a failing spawner already started: those threads end by themselves,
// and joining a queue worker here could wait for a feeder that needs the caller's lock.
void detach_all(std::vector<WorkerThread>& threads) noexcept;

// Starts `count` producer threads in order, the k-th running body_for(k, sender), where
// sender is a new sender of the stream's results channel. When the system refuses a
// thread, those started run on detached and the fault is thrown.
template <class BodyFor>
StreamHandle start_producers(std::uint64_t count, BodyFor&& body_for, const ThreadStarter& start) {
    auto [sender, receiver] = make_channel<StreamMessage>();
    StreamHandle handle{std::move(receiver), {}};
    try {
        for (std::uint64_t k = 0; k < count; ++k) handle.threads.push_back(start(body_for(k, sender)));
    } catch (...) {
        detach_all(handle.threads);
        throw;
    }
    return handle;
}

// Runs a producer's body. A failure that escapes it is reported and announced on the
// stream, so that the consumer never takes a short stream for a complete one.
template <class Body>
void run_producer(ResultSender& sender, Body&& body) {
    std::string fault;
    try {
        body();
        return;
    } catch (const std::exception& error) {
        fault = message_of(error);
    } catch (...) {
        rethrow_if_forced_unwind();
        fault = "unknown internal fault";
    }
    report_internal_fault(fault);
    (void)sender.send(StreamMessage{0, BatchResult{}, true});
}

// Results in input order, from messages that arrive in any order.
class OrderedStream {
public:
    OrderedStream(ResultReceiver receiver, std::uint64_t total) : receiver_(std::move(receiver)), total_(total) {}

    std::uint64_t total() const noexcept { return total_; }
    std::uint64_t completed() const noexcept { return next_index_; }

    // The next result in input order; nothing once the stream has ended. `Waiting` is
    // alive only while the call waits for a message (the Python side gives up its lock
    // there); `check` runs at least every kInterruptCheckInterval meanwhile, and what it
    // throws leaves the stream as it was. A stream that ends short throws InternalFault
    // "batch stream ended before item {i}" once; the calls after it end the stream.
    template <class Waiting>
    std::optional<BatchResult> next(const InterruptCheck& check = {}) {
        InterruptClock clock(check);
        while (!ended_) {
            if (auto ready = take_buffered()) return ready;
            std::optional<StreamMessage> message;
            bool arrived = true;
            {
                [[maybe_unused]] Waiting waiting;
                if (clock.active()) {
                    arrived = receiver_.receive_for(clock.until_due(), message);
                } else {
                    message = receiver_.receive();
                }
            }
            if (arrived) {
                if (!message) {
                    end();
                    break;
                }
                if (auto ready = accept(std::move(*message))) return ready;
            }
            // Only after a received message is kept: what the check throws loses nothing.
            clock.check_if_due();
        }
        return std::nullopt;
    }

private:
    std::optional<BatchResult> take_buffered();
    std::optional<BatchResult> accept(StreamMessage message);
    void end();

    ResultReceiver receiver_;
    std::uint64_t total_;
    std::uint64_t next_index_ = 0;
    std::map<std::uint64_t, BatchResult> early_;
    bool producer_fault_ = false;
    bool ended_ = false;
};

}  // namespace kestoral::batch
