#pragma once
// One build per key at a time. A caller that finds a build of an equal key under way
// waits for its value instead of starting its own, so threads that miss a cache
// together pay for one build, in time and in memory, and not one apiece.
//
// A waiter blocks its thread; a pool thread that waits only leaves the build fewer
// helpers, since a build never waits for its waiters. So that it never waits for
// itself, a build must not run other tasks of its pool meanwhile (build_whole).
// A build that fails leaves no value: its waiters start over, and one of them
// builds, so a failure (a refused thread, memory) stays with the caller that met it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestoral {

template <class Key, class Value>
class SingleFlight {
public:
    // build()'s value, or that of the build of an equal key under way. `build` runs
    // on the calling thread with no lock of this object held; what it throws goes to
    // this caller alone.
    template <class Build>
    Value run(const Key& key, Build&& build) const {
        for (;;) {
            std::shared_ptr<Flight> flight;
            bool mine = false;
            {
                const std::lock_guard lock(mutex_);
                for (const std::shared_ptr<Flight>& under_way : flights_) {
                    if (under_way->key == key) {
                        flight = under_way;
                        break;
                    }
                }
                if (!flight) {
                    flight = std::make_shared<Flight>(key);
                    flights_.push_back(flight);
                    mine = true;
                }
            }
            if (!mine) {
                if (std::optional<Value> value = flight->wait()) return std::move(*value);
                continue;
            }
            Landing landing{*this, std::move(flight)};
            Value value = build();
            landing.land(value);
            return value;
        }
    }

private:
    struct Flight {
        explicit Flight(const Key& k) : key(k) {}
        const Key key;
        std::mutex mutex;
        std::condition_variable landed;
        bool done = false;
        std::optional<Value> value;  // none: the build failed

        std::optional<Value> wait() {
            std::unique_lock lock(mutex);
            landed.wait(lock, [&] { return done; });
            return value;
        }
    };

    // Ends its flight when it goes, without a value unless land() gave one: the
    // waiters then start over.
    class Landing {
    public:
        Landing(const SingleFlight& owner, std::shared_ptr<Flight> flight)
            : owner_(owner), flight_(std::move(flight)) {}
        Landing(const Landing&) = delete;
        Landing& operator=(const Landing&) = delete;
        ~Landing() { finish(std::nullopt); }
        void land(const Value& value) { finish(value); }

    private:
        void finish(std::optional<Value> value) {
            if (!flight_) return;
            {
                const std::lock_guard lock(owner_.mutex_);
                std::erase(owner_.flights_, flight_);
            }
            {
                const std::lock_guard lock(flight_->mutex);
                flight_->value = std::move(value);
                flight_->done = true;
            }
            flight_->landed.notify_all();
            flight_.reset();
        }

        const SingleFlight& owner_;
        std::shared_ptr<Flight> flight_;
    };

    mutable std::mutex mutex_;
    mutable std::vector<std::shared_ptr<Flight>> flights_;
};

}  // namespace kestoral
