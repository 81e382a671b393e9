#pragma once
// Items handed over one at a time (an iterable's items, a 2-D array list) go through a
// bounded work queue to a fixed set of detached workers, each with its own pool.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "batch/batch_job.h"
#include "batch/stream.h"
#include "frame.h"
#include "integration/integrator_state.h"

namespace kestoral::batch {

struct PathWork {
    std::string path;
};
struct ImageWork {
    std::string name;
    Frame frame;
};
// An input that could not be used; it is answered with `error` as it stands.
struct FailedWork {
    std::string name;
    std::string error;
};

struct WorkItem {
    std::uint64_t index = 0;
    std::variant<PathWork, ImageWork, FailedWork> work;
};

using WorkSender = Sender<WorkItem>;
using WorkReceiver = Receiver<WorkItem>;

inline constexpr std::uint64_t kWorkQueueSlotsPerWorker = 2;

// A queue of kWorkQueueSlotsPerWorker items per worker (at least one worker).
std::pair<WorkSender, WorkReceiver> make_work_queue(std::uint64_t workers);

// "iter[i]"
std::string iter_label(std::uint64_t index);

struct QueueWorkerTask {
    ResultSender sender;
    WorkReceiver queue;
    std::shared_ptr<IntegratorState> state;
    std::uint64_t num_threads;
    KernelParams params;
};

// The body of one queue worker: takes items until the queue is closed and empty, and
// stops at the first result the consumer no longer takes.
void stream_work_queue(QueueWorkerTask task);

// Starts max(workers, 1) queue workers. Throws InternalFault "failed to spawn thread:
// ..." when the system refuses a thread; those already started end by themselves.
StreamHandle spawn_queue_stream(WorkReceiver queue, std::shared_ptr<IntegratorState> state, const KernelParams& params,
                                WorkerCounts counts, const ThreadStarter& start = WorkerThread::start);

}  // namespace kestoral::batch
