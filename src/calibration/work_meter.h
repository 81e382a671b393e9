#pragma once
// Long calibration loops give way to an interrupt: they count the work they do and
// consult the interrupt clock once per stretch of work, so that reading the clock
// costs nothing measurable. The check runs on whichever thread runs the loop, pool
// threads included: a check made for the calibration must be safe there.
#include <cstdint>

#include "interrupt_clock.h"

namespace kestoral::calibration {

using kestoral::InterruptCheck;

class WorkMeter {
public:
    explicit WorkMeter(const InterruptCheck& check) : clock_(check) {}

    // Counts `steps` elementary steps (a forward-model evaluation, a multiply-add...);
    // once a stretch is full, runs the check if it is due. What it throws goes on.
    void add(std::uint64_t steps) {
        if (steps < kStepsPerClockRead - pending_) {
            pending_ += steps;
            return;
        }
        pending_ = 0;
        clock_.check_if_due();
    }

private:
    // Tens to hundreds of microseconds of work: a clock read is lost in it, and the
    // check still comes well within its interval.
    static constexpr std::uint64_t kStepsPerClockRead = std::uint64_t{1} << 16;

    InterruptClock clock_;
    std::uint64_t pending_ = 0;
};

}  // namespace kestoral::calibration
