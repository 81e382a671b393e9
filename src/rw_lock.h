#pragma once
// A reader-writer lock that owns its value and can be left poisoned.
//
// A write guard destroyed while an exception unwinds marks the lock poisoned: the
// value may be half-updated, so every later acquisition (read or write) fails with
// an InternalFault carrying the caller's "... lock poisoned" message. Writers that
// can fail should compute first and commit with non-throwing moves, so that
// poisoning only ever reports a real broken invariant.
#include <atomic>
#include <exception>
#include <shared_mutex>
#include <utility>

#include "error.h"

namespace kestoral {

template <class T>
class RwLock;

template <class T>
class ReadGuard {
public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            lock_ = std::exchange(other.lock_, nullptr);
        }
        return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }

    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }

    void unlock() noexcept {
        if (lock_ != nullptr) std::exchange(lock_, nullptr)->mutex_.unlock_shared();
    }

private:
    friend class RwLock<T>;
    explicit ReadGuard(const RwLock<T>* lock) noexcept : lock_(lock) {}
    const RwLock<T>* lock_;
};

template <class T>
class WriteGuard {
public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
        if (lock_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_)
            lock_->poisoned_.store(true, std::memory_order_release);
        unlock();
    }

    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }

    // Releasing explicitly never poisons: the holder declares the value consistent.
    void unlock() noexcept {
        if (lock_ != nullptr) std::exchange(lock_, nullptr)->mutex_.unlock();
    }

private:
    friend class RwLock<T>;
    explicit WriteGuard(RwLock<T>* lock) noexcept : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {}
    RwLock<T>* lock_;
    int exceptions_at_entry_;
};

template <class T>
class RwLock {
public:
    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Throws InternalFault(poisoned_message) when the lock is poisoned.
    ReadGuard<T> read(const char* poisoned_message) const {
        mutex_.lock_shared();
        ReadGuard<T> guard(this);
        if (is_poisoned()) {
            guard.unlock();
            throw InternalFault(poisoned_message);
        }
        return guard;
    }

    WriteGuard<T> write(const char* poisoned_message) {
        mutex_.lock();
        if (is_poisoned()) {
            mutex_.unlock();
            throw InternalFault(poisoned_message);
        }
        return WriteGuard<T>(this);
    }

    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    friend class ReadGuard<T>;
    friend class WriteGuard<T>;
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace kestoral
