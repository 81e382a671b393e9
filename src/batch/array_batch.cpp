#include "batch/array_batch.h"

#include <exception>
#include <stop_token>
#include <utility>

#include "error.h"
#include "pool.h"

namespace kestoral::batch {

namespace {

// What the map's thread touches: all its own, as an abandoned map runs on by itself.
struct ArrayBatch {
    std::vector<Frame> frames;
    std::shared_ptr<IntegratorState> state;
    Kernel1d params;
    std::vector<BatchResult> items;
    std::exception_ptr failure;
};

std::vector<BatchResult> map_on_global_pool(ArrayBatch& batch, const std::stop_token& stop = {}) {
    return run_in_global_pool([&] { return integrate_array_items(batch.frames, *batch.state, batch.params, stop); });
}

}  // namespace

std::vector<BatchResult> run_array_batch(std::vector<Frame> frames, std::shared_ptr<IntegratorState> state,
                                         const Kernel1d& params, const InterruptCheck& check,
                                         const ThreadStarter& start) {
    auto batch = std::make_shared<ArrayBatch>(ArrayBatch{std::move(frames), std::move(state), params, {}, {}});
    if (!check || batch->frames.empty()) return map_on_global_pool(*batch);
    std::stop_source stop;
    std::vector<WorkerThread> threads;
    try {
        threads.push_back(start([batch, stop = stop.get_token()] {
            try {
                batch->items = map_on_global_pool(*batch, stop);
            } catch (...) {
                batch->failure = std::current_exception();
            }
        }));
    } catch (const InternalFault&) {
        return map_on_global_pool(*batch);  // no thread to wait for: done here, uninterruptibly
    }
    InterruptClock clock(check);
    (void)join_interruptibly(threads, 0, stop, clock);
    if (batch->failure) std::rethrow_exception(batch->failure);
    return std::move(batch->items);
}

}  // namespace kestoral::batch
