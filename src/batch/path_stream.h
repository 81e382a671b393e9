#pragma once
// Lists of paths streamed by detached chunk workers, each with its own pool.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch_job.h"
#include "batch/stream.h"
#include "integration/integrator_state.h"

namespace kestoral::batch {

struct PathChunkTask {
    ResultSender sender;
    std::uint64_t first_index;       // input index of paths[0]
    std::vector<std::string> paths;  // the chunk, in input order
    std::shared_ptr<IntegratorState> state;
    std::uint64_t num_threads;
    KernelParams params;
};

// The body of one chunk worker. It sends one message per item, in index order, and
// finishes its chunk even after the consumer is gone; a worker that fails as a whole
// (its pool cannot be built) sends each item it has not sent with that failure, since
// no other worker takes them.
void stream_path_chunk(PathChunkTask task);

// One worker per chunk of the blocking batch's cut, started in chunk order; returns
// as soon as they run. Throws InternalFault "failed to spawn thread: ..." when the
// system refuses a thread; those already started run on.
StreamHandle spawn_path_stream(const std::vector<std::string>& paths, std::shared_ptr<IntegratorState> state,
                               const KernelParams& params, WorkerCounts counts,
                               const ThreadStarter& start = WorkerThread::start);

}  // namespace kestoral::batch
