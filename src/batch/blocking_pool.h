#pragma once
// Path batches that return once every file is done: one thread per chunk, each with
// a private pool, joined in start order.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "batch/batch_job.h"
#include "batch/interrupt.h"
#include "batch/worker_thread.h"
#include "integration/integrator_state.h"

namespace kestoral::batch {

// The work of one chunk thread: its own pool of `threads`. 1-D files without the
// azimuthal spread are decoded and integrated in strips, one file per thread of
// the pool and this one; the others in groups of kFramesPerGroup (the first group
// one file), each group loaded on this thread while the pool integrates the group
// before. `deliver` receives every item, in path order, on this thread. Once `stop`
// is requested no more files are started.
void integrate_path_chunk(std::vector<std::string> paths, IntegratorState& state, std::uint64_t threads,
                          const KernelParams& params, const std::function<void(BatchResult&&)>& deliver,
                          std::stop_token stop = {});

// The body of one chunk thread: integrate_path_chunk's items, appended to `items` as
// each is delivered, so that a thread that dies keeps what it delivered.
void process_path_chunk(std::vector<std::string> paths, std::shared_ptr<IntegratorState> state,
                        std::uint64_t threads, const KernelParams& params, std::vector<BatchResult>& items,
                        std::stop_token stop = {});

// One result per path, in input order, always. A chunk whose thread cannot be started,
// or dies, answers each path it did not deliver with "worker thread failed: {cause}";
// a thread that dies is also reported on standard error, "Worker thread panicked".
// What `check` throws while the calling thread waits abandons the batch (join_interruptibly).
std::vector<BatchResult> run_blocking_batch(const std::vector<std::string>& paths,
                                            std::shared_ptr<IntegratorState> state, const KernelParams& params,
                                            WorkerCounts counts, const ThreadStarter& start = WorkerThread::start,
                                            const InterruptCheck& check = {});

}  // namespace kestoral::batch
