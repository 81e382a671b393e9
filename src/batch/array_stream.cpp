/*
 * Streams an in-memory array batch through a channel. spawn_array_stream moves the frames and the
 * sender into a detached thread. That thread's body, stream_array_list, maps every index on the
 * global pool inside run_producer, and each message carries its index and the label array[i].
 */
#include "batch/array_stream.h"

#include <functional>
#include <vector>

#include "pool.h"

namespace kestoral::batch {

void stream_array_list(ArrayListTask task) {
    run_producer(task.sender, [&] {
        const std::size_t n = task.frames.size();
        const KernelParams params = task.params;
        auto integrate = [&](std::size_t i) {
            StreamMessage message{i, {}};
            message.item.filename = array_label(i);
            // integrate_item keeps each failure in the item, so a bad frame is sent as an error
            // message rather than ending the map.
            integrate_item(*task.state, task.frames[i], params, message.item);
            return message;
        };
        // Not run_in_global_pool, which would start the whole map over after a refused
        // pool thread: map_items redoes only what that cut short, so each index is sent once.
        const auto map = [&](const std::function<void(std::size_t)>& each) {
            global_pool().execute([&] { map_items(n, each); });
        };
        if (task.params.azimuthal_std) {
            // Pool threads send as they finish, so messages can arrive out of index order; the
            // index in each one places it.
            map([&](std::size_t i) { (void)task.sender.send(integrate(i)); });
            return;
        }
        // Filled by index, so the send loop below keeps index order whatever order the pool
        // finished in.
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
