/*
 * Puts streamed results back in input order. A result whose index is the next one goes straight
 * out, one that arrives early waits in a map keyed by index, and the end of the channel is checked
 * for anything missing.
 */
#include "batch/stream.h"

#include <string>
#include <utility>

namespace kestoral::batch {

ResultReceiver StreamHandle::into_result_receiver() && {
    detach_all(threads);
    return std::move(receiver);
}

void detach_all(std::vector<WorkerThread>& threads) noexcept {
    for (WorkerThread& thread : threads) thread.detach();
}

std::optional<BatchResult> OrderedStream::take_buffered() {
    auto entry = early_.find(next_index_);
    if (entry == early_.end()) return std::nullopt;
    std::optional<BatchResult> ready(std::move(entry->second));
    early_.erase(entry);
    ++next_index_;
    return ready;
}

std::optional<BatchResult> OrderedStream::accept(StreamMessage message) {
    if (message.producer_fault) {
        producer_fault_ = true;
        return std::nullopt;
    }
    if (message.index == next_index_) {
        ++next_index_;
        return std::move(message.item);
    }
    early_.insert_or_assign(message.index, std::move(message.item));
    return std::nullopt;
}

void OrderedStream::end() {
    ended_ = true;
    // A total of 0 skips the count check: such a stream ends short only with early items left over
    // or after a producer fault.
    const bool short_of_total = total_ != 0 && next_index_ < total_;
    if (!early_.empty() || short_of_total || producer_fault_) {
        early_.clear();
        throw InternalFault("batch stream ended before item " + std::to_string(next_index_));
    }
}

}  // namespace kestoral::batch
