#pragma once
// Long work started by a caller that must be able to stop it: a check run every so
// often that may throw (the Python side runs the interpreter's signal handlers there).
#include <chrono>
#include <functional>

namespace kestoral {

// Runs between two stretches of work; what it throws abandons the work. Empty: never abandoned.
using InterruptCheck = std::function<void()>;

// The longest time between two checks.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{50};

// When the next check is due, counted over a whole run of waits or work steps:
// steps that each end before the interval ran out must not put the check off for ever.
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

}  // namespace kestoral
