#include "batch/path_stream.h"

#include <optional>

namespace kestoral::batch {

void stream_path_chunk(PathChunkTask task) {
    run_producer(task.sender, [&] {
        std::optional<PrivatePool> pool;
        std::string pool_failure;
        try {
            pool.emplace(task.num_threads);
        } catch (const std::exception& error) {
            report_internal_fault(error.what());
            pool_failure = error.what();
        }
        Frame frame;
        for (auto& [index, path] : task.items) {
            StreamMessage message{index, {}};
            if (pool) {
                message.item = pool->run([&] { return load_and_integrate(frame, std::move(path), *task.state, task.params); });
            } else {
                message.item = BatchResult{std::move(path), std::nullopt, pool_failure};
            }
            (void)task.sender.send(message);  // a consumer that is gone does not stop the chunk
        }
    });
}

StreamHandle spawn_path_stream(const std::vector<std::string>& paths, std::shared_ptr<IntegratorState> state,
                               const KernelParams& params, WorkerCounts counts, const ThreadStarter& start) {
    auto [sender, receiver] = make_channel<StreamMessage>();
    StreamHandle handle{std::move(receiver), {}};
    const auto ranges = chunk_ranges(paths.size(), counts.workers);
    handle.threads.reserve(ranges.size());
    try {
        for (const auto& [begin, end] : ranges) {
            PathChunkTask task{sender, {}, state, counts.threads_per_worker, params};
            task.items.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) task.items.emplace_back(i, paths[i]);
            handle.threads.push_back(start([task = std::move(task)]() mutable { stream_path_chunk(std::move(task)); }));
        }
    } catch (...) {
        detach_all(handle.threads);
        throw;
    }
    return handle;
}

}  // namespace kestoral::batch
