#pragma once
// A many-to-many channel that knows when either side is gone: senders and
// receivers are counted, so the last sender's end closes the channel for the
// receivers, and the last receiver's end makes every send fail (the item is
// handed back). Capacity 0 means unbounded; a bounded send waits for room.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestoral::batch {

// How a send that waits at most a while for room ended; on anything but Sent the item stays with the sender.
enum class SendOutcome { Sent, ReceiverGone, TimedOut };

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::condition_variable item_or_closed;  // receivers wait here
    std::condition_variable room_or_gone;    // bounded senders wait here
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 1;

    bool full() const { return capacity != 0 && items.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Moves `item` in and returns true; false once no receiver is left, `item` then untouched.
    [[nodiscard]] bool send(T& item) {
        auto& state = *state_;
        std::unique_lock lock(state.mutex);
        state.room_or_gone.wait(lock, [&] { return can_push(state); });
        return push(lock, item);
    }
    [[nodiscard]] bool send(T&& item) { return send(item); }

    // send(), waiting at most `timeout` for room.
    [[nodiscard]] SendOutcome send_for(std::chrono::nanoseconds timeout, T& item) {
        auto& state = *state_;
        std::unique_lock lock(state.mutex);
        if (!state.room_or_gone.wait_for(lock, timeout, [&] { return can_push(state); })) return SendOutcome::TimedOut;
        return push(lock, item) ? SendOutcome::Sent : SendOutcome::ReceiverGone;
    }

    // Ends this sender now; the last one closes the channel.
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->item_or_closed.notify_all();
        state_.reset();
    }

private:
    static bool can_push(const detail::ChannelState<T>& state) { return state.receivers == 0 || !state.full(); }

    // Moves `item` in under `lock`, which it unlocks; false when no receiver is left.
    bool push(std::unique_lock<std::mutex>& lock, T& item) {
        auto& state = *state_;
        if (state.receivers == 0) return false;
        state.items.push_back(std::move(item));
        lock.unlock();
        state.item_or_closed.notify_one();
        return true;
    }

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(const Receiver& other) : state_(other.state_) { add(); }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { reset(); }

    // The next item, waiting while the channel is empty; nothing once it is empty and closed.
    std::optional<T> receive() {
        auto& state = *state_;
        std::unique_lock lock(state.mutex);
        state.item_or_closed.wait(lock, [&] { return ready(state); });
        return take(lock);
    }

    // As receive(), waiting at most `timeout`: false when it ran out, `item` then untouched.
    bool receive_for(std::chrono::nanoseconds timeout, std::optional<T>& item) {
        auto& state = *state_;
        std::unique_lock lock(state.mutex);
        if (!state.item_or_closed.wait_for(lock, timeout, [&] { return ready(state); })) return false;
        item = take(lock);
        return true;
    }

    // Ends this receiver now; after the last one, sends fail and what was queued is released.
    void reset() {
        if (!state_) return;
        std::deque<T> dropped;  // released outside the lock
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->receivers == 0;
            if (last) dropped.swap(state_->items);
        }
        if (last) state_->room_or_gone.notify_all();
        state_.reset();
    }

private:
    static bool ready(const detail::ChannelState<T>& state) { return !state.items.empty() || state.senders == 0; }

    // The front item, taken under `lock`, which it unlocks; nothing when the channel is empty.
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        auto& state = *state_;
        if (state.items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state.items.front()));
        state.items.pop_front();
        const bool bounded = state.capacity != 0;
        lock.unlock();
        if (bounded) state.room_or_gone.notify_one();
        return item;
    }

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// One sender and one receiver; copy either to add more.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestoral::batch
