/*
 * Runs an array batch's parallel map on the global pool, either here on the calling thread or
 * inside run_interruptibly, which hands the map its stop token.
 */
#include "batch/array_batch.h"

#include <stop_token>
#include <utility>

#include "pool.h"

namespace kestoral::batch {

std::vector<BatchResult> run_array_batch(std::vector<Frame> frames, std::shared_ptr<IntegratorState> state,
                                         const Kernel1d& params, const InterruptCheck& check,
                                         const ThreadStarter& start) {
    // With no check or no frames, nothing waits interruptibly, so the map runs here with a default
    // stop token that is never requested.
    if (!check || frames.empty())
        return run_in_global_pool([&] { return integrate_array_items(frames, *state, params, {}); });
    return run_interruptibly(
        [frames = std::move(frames), state = std::move(state), params](std::stop_token stop) {
            return run_in_global_pool([&] { return integrate_array_items(frames, *state, params, stop); });
        },
        check, start);
}

}  // namespace kestoral::batch
