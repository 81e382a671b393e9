/*
 * Feeds batch items through a bounded queue to queue workers, each with a private pool. The
 * workers turn each item they take into one result and stream it back with the item's index. An
 * item is a path to load, a decoded image, or a failure that is already known.
 */
#include "batch/work_queue.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace kestoral::batch {

namespace {

BatchResult process(WorkItem& item, Frame& reused, IntegratorState& state, const KernelParams& params) {
    if (auto* path = std::get_if<PathWork>(&item.work)) {
        // The same Frame is passed for every path this worker loads.
        return load_and_integrate(reused, std::move(path->path), state, params);
    }
    if (auto* image = std::get_if<ImageWork>(&item.work)) {
        BatchResult result;
        result.filename = std::move(image->name);
        integrate_item(state, image->frame, params, result);
        image->frame = Frame{};  // its samples go now, not with the next item
        return result;
    }
    // The remaining case is a failure found earlier; its stored error becomes the result, and
    // nothing is integrated.
    auto& failed = std::get<FailedWork>(item.work);
    return BatchResult{std::move(failed.name), std::nullopt, std::move(failed.error)};
}

BatchResult refused(WorkItem& item, const std::string& failure) {
    if (auto* path = std::get_if<PathWork>(&item.work)) return {std::move(path->path), std::nullopt, failure};
    if (auto* image = std::get_if<ImageWork>(&item.work)) return {std::move(image->name), std::nullopt, failure};
    auto& failed = std::get<FailedWork>(item.work);
    return {std::move(failed.name), std::nullopt, std::move(failed.error)};
}

}  // namespace

std::pair<WorkSender, WorkReceiver> make_work_queue(std::uint64_t workers) {
    // Zero workers count as one. A product that overflows, or that does not fit size_t, saturates
    // at the size_t maximum instead of wrapping to a small capacity, or to 0, which means
    // unbounded.
    const std::uint64_t w = std::max<std::uint64_t>(workers, 1);
    std::uint64_t capacity = 0;
    if (__builtin_mul_overflow(w, kWorkQueueSlotsPerWorker, &capacity) ||
        capacity > std::numeric_limits<std::size_t>::max()) {
        capacity = std::numeric_limits<std::size_t>::max();
    }
    return make_channel<WorkItem>(static_cast<std::size_t>(capacity));
}

std::string iter_label(std::uint64_t index) { return "iter[" + std::to_string(index) + "]"; }

void stream_work_queue(QueueWorkerTask task) {
    run_producer(task.sender, [&] {
        std::optional<PrivatePool> pool;
        std::string pool_failure;
        try {
            pool.emplace(task.num_threads);
        } catch (const std::exception& error) {
            pool_failure = message_of(error);
            report_internal_fault(pool_failure);
        }
        Frame frame;
        // The loop ends once the queue is empty and every work sender is gone.
        while (std::optional<WorkItem> item = task.queue.receive()) {
            StreamMessage message{item->index, {}};
            if (pool) {
                message.item = pool->run([&] { return process(*item, frame, *task.state, task.params); });
            } else {
                // Without a pool this worker still answers what it takes, so nothing is lost.
                message.item = refused(*item, pool_failure);
            }
            // A send fails only when no result receiver is left; the worker then stops taking
            // items.
            if (!task.sender.send(message)) break;
        }
    });
}

StreamHandle spawn_queue_stream(WorkReceiver queue, std::shared_ptr<IntegratorState> state, const KernelParams& params,
                                WorkerCounts counts, const ThreadStarter& start) {
    return start_producers(
        std::max<std::uint64_t>(counts.workers, 1),
        [&](std::uint64_t, const ResultSender& sender) {
            QueueWorkerTask task{sender, queue, state, counts.threads_per_worker, params};
            return [task = std::move(task)]() mutable { stream_work_queue(std::move(task)); };
        },
        start);
}

}  // namespace kestoral::batch
