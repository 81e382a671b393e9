#pragma once
// A blocking list of arrays: one parallel map on the global pool, run from a thread of
// its own so that the calling thread can wait for it interruptibly.
#include <memory>
#include <vector>

#include "batch/batch_job.h"
#include "batch/interrupt.h"
#include "batch/worker_thread.h"
#include "frame.h"
#include "integration/integrator_state.h"

namespace kestoral::batch {

// integrate_array_items on the global pool; throws what it throws. The calling thread
// runs the map itself when there is no `check` or no thread can be started; otherwise
// it waits as join_interruptibly does, and an abandoned map starts no more frames.
std::vector<BatchResult> run_array_batch(std::vector<Frame> frames, std::shared_ptr<IntegratorState> state,
                                         const Kernel1d& params, const InterruptCheck& check = {},
                                         const ThreadStarter& start = WorkerThread::start);

}  // namespace kestoral::batch
