#include "batch/array_stream.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "pool.h"

#include <vector>

namespace kestoral::batch {

void stream_array_list(ArrayListTask task) {
    run_producer(task.sender, [&] {
        const std::size_t n = task.frames.size();
        auto integrate = [&](std::size_t i) {
            return StreamMessage{i, contained_item(array_label(i), [&](BatchResult& item) {
                                     item.result = integrate_frame(*task.state, task.frames[i], task.params);
                                 })};
        };
        // Each item isolated: a thread waiting inside one kernel must not take up another
        // image, whose new shape would wait for a table lock the first one holds.
        if (task.params.azimuthal_std) {
            run_in_global_pool([&] {
                tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
                    tbb::this_task_arena::isolate([&] { (void)task.sender.send(integrate(i)); });
                });
            });
            return;
        }
        std::vector<StreamMessage> messages(n);
        run_in_global_pool([&] {
            tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
                tbb::this_task_arena::isolate([&] { messages[i] = integrate(i); });
            });
        });
        for (StreamMessage& message : messages) (void)task.sender.send(message);
    });
}

ResultReceiver spawn_array_stream(std::vector<Frame> frames, std::shared_ptr<IntegratorState> state,
                                  const Kernel1d& params, const ThreadStarter& start) {
    auto [sender, receiver] = make_channel<StreamMessage>();
    ArrayListTask task{std::move(sender), std::move(state), std::move(frames), params};
    start([task = std::move(task)]() mutable { stream_array_list(std::move(task)); }).detach();
    return std::move(receiver);
}

}  // namespace kestoral::batch
