/*
 * Keeps a deadline for the next interrupt check, set one interval ahead on construction; until_due
 * bounds waits by it.
 */
#include "interrupt_clock.h"

#include <algorithm>
#include <utility>

namespace kestoral {

InterruptClock::InterruptClock(InterruptCheck check)
    : check_(std::move(check)), due_(std::chrono::steady_clock::now() + kInterruptCheckInterval) {}

std::chrono::nanoseconds InterruptClock::until_due() const {
    return std::max<std::chrono::nanoseconds>(due_ - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
}

void InterruptClock::check_if_due() {
    if (!check_ || std::chrono::steady_clock::now() < due_) return;
    check_();
    // Re-armed after the check returns; if the check throws, the deadline stays passed.
    due_ = std::chrono::steady_clock::now() + kInterruptCheckInterval;
}

}  // namespace kestoral
