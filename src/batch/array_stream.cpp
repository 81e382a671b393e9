#include "batch/array_stream.h"

#include <oneapi/tbb/parallel_for.h>

#include "pool.h"

#include <vector>

namespace kestoral::batch {

void stream_array_list(ArrayListTask task) {
    run_producer(task.sender, [&] {
        const std::size_t n = task.frames.size();
        const KernelParams params = task.params;
        auto integrate = [&](std::size_t i) {
            StreamMessage message{i, {}};
            message.item.filename = array_label(i);
            integrate_item(*task.state, task.frames[i], params, message.item);
            return message;
        };
        // Each index once, also when the map is run again after a refused pool thread.
        std::vector<char> done(n, 0);
        const auto map = [&](const auto& each) {
            retry_refused_threads([&] {
                run_in_global_pool([&] {
                    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
                        if (done[i]) return;
                        each(i);
                        done[i] = 1;
                    });
                });
            });
        };
        if (task.params.azimuthal_std) {
            map([&](std::size_t i) { (void)task.sender.send(integrate(i)); });
            return;
        }
        std::vector<StreamMessage> messages(n);
        map([&](std::size_t i) { messages[i] = integrate(i); });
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
