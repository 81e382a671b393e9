/*
 * Cuts a list of paths into contiguous chunks and streams each chunk from a thread of its own.
 * Every result carries its input index, so the consumer can restore input order.
 */
#include "batch/path_stream.h"

#include <optional>

#include "batch/blocking_pool.h"

namespace kestoral::batch {

void stream_path_chunk(PathChunkTask task) {
    run_producer(task.sender, [&] {
        std::size_t sent = 0;
        auto send = [&](BatchResult&& item) {
            // The n-th item this chunk sends gets index first_index + n; for a chunk starting at
            // input 40, that is 40, 41, and so on.
            StreamMessage message{task.first_index + sent++, std::move(item)};
            (void)task.sender.send(message);  // a consumer that is gone does not stop the chunk
        };
        try {
            integrate_path_chunk(task.paths, *task.state, task.num_threads, task.params, send);
        } catch (const std::exception& error) {
            // Every item the chunk had not sent before the failure goes out with the failure's
            // message, starting from the first unsent one, so the consumer still gets one result
            // per input.
            const std::string message(message_of(error));
            report_internal_fault(message);
            while (sent < task.paths.size()) send(BatchResult{std::move(task.paths[sent]), std::nullopt, message});
        }
    });
}

StreamHandle spawn_path_stream(const std::vector<std::string>& paths, std::shared_ptr<IntegratorState> state,
                               const KernelParams& params, WorkerCounts counts, const ThreadStarter& start) {
    const auto ranges = chunk_ranges(paths.size(), counts.workers);
    return start_producers(
        ranges.size(),
        [&](std::uint64_t k, const ResultSender& sender) {
            const auto [begin, end] = ranges[k];
            PathChunkTask task{sender, begin, {paths.begin() + static_cast<std::ptrdiff_t>(begin),
                                               paths.begin() + static_cast<std::ptrdiff_t>(end)},
                               state, counts.threads_per_worker, params};
            return [task = std::move(task)]() mutable { stream_path_chunk(std::move(task)); };
        },
        start);
}

}  // namespace kestoral::batch
