#pragma once
// A list of arrays streamed by one producer thread that maps it on the global pool.
#include <memory>
#include <vector>

#include "batch/batch_job.h"
#include "batch/stream.h"
#include "frame.h"
#include "integration/integrator_state.h"

namespace kestoral::batch {

struct ArrayListTask {
    ResultSender sender;
    std::shared_ptr<IntegratorState> state;
    std::vector<Frame> frames;
    Kernel1d params;
};

// The producer's body. With the azimuthal spread each result is sent as soon as its
// image is done; otherwise all are integrated first and sent in index order. A gone
// consumer does not stop it: every frame is integrated.
void stream_array_list(ArrayListTask task);

// Starts the producer on its own thread, detached, and returns the results.
ResultReceiver spawn_array_stream(std::vector<Frame> frames, std::shared_ptr<IntegratorState> state,
                                  const Kernel1d& params, const ThreadStarter& start = WorkerThread::start);

}  // namespace kestoral::batch
