/*
 * Tests for the batch runner that integrates many TIFF files across worker threads. One group
 * checks the pure helpers: how paths are cut into chunks, how worker and thread counts are
 * resolved, and when refused thread starts are retried. The BlockingBatch fixture integrates each
 * file alone as the reference, then feeds run_blocking_batch path lists with missing files,
 * mismatched masks, and thread starters that refuse a spawn or throw from a body. It checks that
 * every path still gets exactly one result or error at its own index. Other tests cover
 * WorkerThread's stack size and failure report, and PrivatePool running handed-over work when no
 * pool thread exists.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_job.h"
#include "batch/blocking_pool.h"
#include "error.h"
#include "pool.h"
#include "integration/integrator_state.h"
#include "batch_fixtures.h"

using namespace kestoral;
using namespace kestoral::batch;

using test::small_state;
using test::write_image;

// The expected ranges follow chunks of ceil(n / workers) paths, with 0 workers treated as 1. For
// example, 10 paths on 4 workers gives chunks of 3 ending in a chunk of 1, while 5 paths on 4
// workers gives only 3 chunks of 2, 2 and 1.
TEST(ChunkRanges, CutsContiguousChunksNeverMoreThanWorkers) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        std::size_t n;
        std::uint64_t workers;
        Ranges expected;
    } cases[] = {
        {0, 4, {}},
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {9, 4, {{0, 3}, {3, 6}, {6, 9}}},
        {5, 4, {{0, 2}, {2, 4}, {4, 5}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {4, 1, {{0, 4}}},
        {4, 0, {{0, 4}}},
        {2, UINT64_MAX, {{0, 1}, {1, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(chunk_ranges(c.n, c.workers), c.expected) << c.n << " / " << c.workers;
}

// With no worker count given, the table expects max(1, cpus / threads − 1) workers and 2 threads
// each by default. For example, 16 CPUs gives 16 / 2 − 1 = 7, and 16 CPUs with 4 threads gives 3.
// An explicit worker count is kept even far above the CPU count.
TEST(WorkerCounts, DefaultsAndRefusals) {
    struct Case {
        std::optional<std::uint64_t> workers, threads;
        std::uint64_t cpus;
        WorkerCounts expected;
    } cases[] = {
        {{}, {}, 16, {7, 2}}, {{}, {}, 8, {3, 2}},   {{}, {}, 6, {2, 2}},   {{}, {}, 5, {1, 2}},
        {{}, {}, 4, {1, 2}},  {{}, {}, 1, {1, 2}},   {{}, {}, 0, {1, 2}},   {{}, 4, 16, {3, 4}},
        {{}, 16, 16, {1, 16}}, {{}, 32, 16, {1, 32}}, {1000, {}, 4, {1000, 2}}, {3, 1, 64, {3, 1}},
    };
    for (const auto& c : cases) {
        WorkerCounts got = resolve_worker_counts(c.workers, c.threads, c.cpus);
        EXPECT_EQ(got.workers, c.expected.workers) << c.cpus;
        EXPECT_EQ(got.threads_per_worker, c.expected.threads_per_worker) << c.cpus;
    }
    const auto message = [](std::optional<std::uint64_t> w, std::optional<std::uint64_t> t) {
        try {
            resolve_worker_counts(w, t, 8);
        } catch (const ValueError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // When both counts are zero, the thread count is refused first.
    EXPECT_EQ(message(0, 0), "num_threads must be > 0");
    EXPECT_EQ(message(std::nullopt, 0), "num_threads must be > 0");
    EXPECT_EQ(message(0, std::nullopt), "num_workers must be > 0");
}

// Each test gets its own scratch directory and its own state built from the small detector, so a
// mask set in one test does not reach another.
class BlockingBatch : public ::testing::Test {
protected:
    test::ScratchDir dir;
    std::shared_ptr<IntegratorState> state = small_state();
    KernelParams params = Kernel1d{20, true, false};

    // Reference: the same file integrated alone.
    IntegrationResult single(const std::string& path) {
        Frame frame;
        // load_tiff answers with an error message and returns nothing on success.
        EXPECT_FALSE(frame.load_tiff(path).has_value());
        return integrate_frame(*state, frame, params);
    }
};

TEST_F(BlockingBatch, OneResultPerPathInOrderWithLoadErrorsInPlace) {
    const std::string a = dir.file("a.tif"), b = dir.file("b.tif"), missing = dir.file("missing.tif");
    write_image(a, 12, 9, 0.1);
    write_image(b, 12, 9, 1.7);
    // Each file appears several times and the missing file appears twice, so the check also covers
    // repeated paths landing in different chunks.
    const std::vector<std::string> paths = {a, missing, b, a, b, b, missing};
    Frame probe;
    // The expected message comes from the same loader, so the batch must pass the load error
    // through unchanged.
    const std::string missing_message = *probe.load_tiff(missing);
    const IntegrationResult ra = single(a), rb = single(b);
    // With 100 workers and 7 paths, every chunk holds a single path.
    for (std::uint64_t workers : {1u, 2u, 3u, 100u}) {
        auto items = run_blocking_batch(paths, state, params, {workers, 2});
        ASSERT_EQ(items.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(items[i].filename, paths[i]);
            if (paths[i] == missing) {
                EXPECT_FALSE(items[i].result);
                EXPECT_EQ(items[i].error, missing_message);
            } else {
                ASSERT_TRUE(items[i].result) << *items[i].error;
                const IntegrationResult& want = paths[i] == a ? ra : rb;
                EXPECT_EQ(items[i].result->intensity, want.intensity);
                EXPECT_EQ(items[i].result->errors, want.errors);
            }
        }
    }
    EXPECT_EQ(state.use_count(), 1);  // no thread keeps a handle
}

TEST_F(BlockingBatch, KernelErrorStaysWithItsPath) {
    const std::string small = dir.file("small.tif"), large = dir.file("large.tif");
    write_image(small, 6, 4, 0.3);
    write_image(large, 8, 5, 0.9);
    // The 4-row, 6-column mask fits the 6×4 small image but not the 5-row large one, so only the
    // large file fails, in the kernel rather than at load time.
    auto mask = std::make_shared<Mask>();
    mask->rows = 4;
    mask->cols = 6;
    mask->data.assign(24, 0);
    state->set_mask(mask);
    const std::vector<std::string> paths = {small, large, small, large};
    testing::internal::CaptureStderr();
    // A single worker runs all four items on one thread, so a failed item must not spoil the items
    // that come after it on that thread.
    auto items = run_blocking_batch(paths, state, params, {1, 1});
    const std::string report = testing::internal::GetCapturedStderr();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].result && items[2].result);
    ASSERT_TRUE(items[1].error && items[3].error);
    EXPECT_NE(items[1].error->find("mask dim1 mismatch: mask = 4, data = 5"), std::string::npos);
    // The caller's mistake is not reported as an internal fault.
    EXPECT_EQ(report.find("internal fault: "), std::string::npos);
    EXPECT_EQ(report.find("Worker thread panicked"), std::string::npos);
}

TEST_F(BlockingBatch, RefusedThreadsAnswerTheirChunksWithErrors) {
    const std::string a = dir.file("a.tif"), b = dir.file("b.tif");
    write_image(a, 12, 9, 0.1);
    write_image(b, 12, 9, 1.7);
    const std::vector<std::string> paths = {a, a, b, b, a, b, b};  // chunks {a, a}, {b, b}, {a, b}, {b}
    const IntegrationResult ra = single(a), rb = single(b);
    // Refused: none, the first, a middle one, all.
    for (const std::vector<int>& refused : {std::vector<int>{}, {1}, {3}, {1, 2, 3, 4}}) {
        SCOPED_TRACE(refused.size());
        int started = 0;
        // started counts spawns from 1, and the test relies on the spawns coming in chunk order,
        // so refusing number k hits chunk k.
        ThreadStarter refusing = [&](std::function<void()> body) {
            if (std::find(refused.begin(), refused.end(), ++started) != refused.end())
                throw InternalFault("failed to spawn thread: injected");
            return WorkerThread::start(std::move(body));
        };
        testing::internal::CaptureStderr();
        auto items = run_blocking_batch(paths, state, params, {4, 1}, refusing);
        // A thread refused at spawn only turns into per-item errors and writes nothing to stderr,
        // unlike a body that throws.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(items.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(items[i].filename, paths[i]);
            // Chunks hold 2 paths each here, so path i belongs to chunk i / 2 + 1.
            const int chunk = static_cast<int>(i / 2) + 1;
            if (std::find(refused.begin(), refused.end(), chunk) != refused.end()) {
                EXPECT_FALSE(items[i].result);
                EXPECT_EQ(items[i].error, "worker thread failed: failed to spawn thread: injected");
            } else {
                ASSERT_TRUE(items[i].result) << *items[i].error;
                EXPECT_EQ(items[i].result->intensity, (paths[i] == a ? ra : rb).intensity);
            }
        }
        EXPECT_EQ(state.use_count(), 1);  // no thread keeps a handle
    }
}

TEST_F(BlockingBatch, ChunkThreadThatDiesKeepsWhatItDeliveredAndAnswersTheRest) {
    const std::string a = dir.file("a.tif"), b = dir.file("b.tif");
    write_image(a, 12, 9, 0.1);
    write_image(b, 12, 9, 1.7);
    const std::vector<std::string> paths = {a, a, b, b, a};  // chunks {a, a}, {b, b}, {a}
    // A thread that dies before its first file, or after its last.
    for (const bool before : {true, false}) {
        // Only the first two chunks are tried as the dying one.
        for (const int dying : {1, 2}) {
            SCOPED_TRACE(testing::Message() << dying << (before ? " before" : " after"));
            int started = 0;
            ThreadStarter one_dies = [&](std::function<void()> body) {
                if (++started != dying) return WorkerThread::start(std::move(body));
                // The wrapper either throws before running the real body or runs it fully and then
                // throws.
                return WorkerThread::start([before, body = std::move(body)] {
                    if (!before) body();
                    throw InternalFault("failed to build thread pool: none");
                });
            };
            testing::internal::CaptureStderr();
            auto items = run_blocking_batch(paths, state, params, {3, 1}, one_dies);
            const std::string report = testing::internal::GetCapturedStderr();
            ASSERT_EQ(items.size(), paths.size());
            for (std::size_t i = 0; i < paths.size(); ++i) {
                EXPECT_EQ(items[i].filename, paths[i]);
                if (before && static_cast<int>(i / 2) + 1 == dying) {
                    EXPECT_FALSE(items[i].result);
                    EXPECT_EQ(items[i].error, "worker thread failed: failed to build thread pool: none");
                } else {
                    EXPECT_TRUE(items[i].result) << *items[i].error;
                }
            }
            // Exactly one fault report is expected, whether the thread died before or after
            // delivering its items.
            EXPECT_EQ(report, "kestoral: internal fault: failed to build thread pool: none\nWorker thread panicked\n");
        }
    }
}

TEST_F(BlockingBatch, ItemsAreWholeUnderACancelledCaller) {
    // A refused pool thread cancels the context of the loop that asked for it, and
    // the loops nested in it then skip their bodies: an item, its table included,
    // must come out whole or fail, never as a half-done success.
    const std::string a = dir.file("a.tif");
    write_image(a, 40, 30, 0.4);
    const IntegrationResult want = single(a);
    std::vector<Frame> frames(3);
    for (Frame& frame : frames) ASSERT_FALSE(frame.load_tiff(a).has_value());
    const auto cold = [] { return small_state(); };
    BatchResult item;
    item.filename = a;
    std::vector<BatchResult> mapped;
    // These are fresh states rather than the fixture's, which single() has already used, so each
    // call starts from an unused state while the context is cancelled.
    const auto item_state = cold(), map_state = cold();
    tbb::task_group_context outer;
    // The range 0..1 runs the body once, and the body cancels its own context before it integrates
    // anything.
    tbb::parallel_for(
        0, 1,
        [&](int) {
            outer.cancel_group_execution();
            integrate_item(*item_state, frames[0], params, item);
            mapped = integrate_array_items(frames, *map_state, std::get<Kernel1d>(params));
        },
        outer);
    ASSERT_TRUE(item.result) << *item.error;
    EXPECT_EQ(item.result->intensity, want.intensity);
    EXPECT_EQ(item.result->errors, want.errors);
    ASSERT_EQ(mapped.size(), frames.size());
    for (const BatchResult& one : mapped) {
        ASSERT_TRUE(one.result) << one.filename;
        EXPECT_EQ(one.result->intensity, want.intensity) << one.filename;
    }
}

TEST(WorkerThread, RunsOnTwoMebibyteStack) {
    std::size_t stack = 0;
    WorkerThread::start([&] {
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }).join();
    // 2 << 20 is 2,097,152 bytes.
    EXPECT_EQ(stack, std::size_t{2} << 20);
}

TEST(WorkerThread, FailedBodyIsReportedAndJoinSaysSo) {
    testing::internal::CaptureStderr();
    WorkerThread failing = WorkerThread::start([] { throw InternalFault("broken"); });
    WorkerThread fine = WorkerThread::start([] {});
    EXPECT_FALSE(failing.join());
    EXPECT_EQ(failing.failure(), "broken");
    EXPECT_TRUE(fine.join());
    EXPECT_EQ(fine.failure(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kestoral: internal fault: broken"), std::string::npos);
}

TEST(PrivatePool, HandedOverWorkIsDoneByTheWaiterWhenNoPoolThreadComes) {
    // No pool thread at all: only the thread that waits, or that destroys the pool
    // with the job still handed over, can do it.
    tbb::global_control callers_only(tbb::global_control::max_allowed_parallelism, 1);
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "wait" : "destroy");
        // The promises are shared pointers, so they stay alive in the lambda's copies even if the
        // thread is detached below.
        auto ran_on = std::make_shared<std::promise<std::thread::id>>();
        auto ended = std::make_shared<std::promise<std::thread::id>>();
        std::future<std::thread::id> ran = ran_on->get_future(), end = ended->get_future();
        WorkerThread thread = WorkerThread::start([=] {
            {
                PrivatePool pool(2);
                pool.start([=] { ran_on->set_value(std::this_thread::get_id()); });
                if (waits) pool.wait();
            }
            ended->set_value(std::this_thread::get_id());
        });
        if (end.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // The thread is detached so that a job that never runs fails the test instead of
            // hanging it in join.
            thread.detach();
            FAIL() << "the job handed over was never done";
        }
        // Equal ids show that the job ran on the worker thread that waited on the pool or
        // destroyed it.
        EXPECT_EQ(ran.get(), end.get());
        EXPECT_TRUE(thread.join());
    }
}

TEST(RetryRefusedThreads, RunsAgainOnlyAfterARefusedThreadAndNotForever) {
    // Both failures are std::runtime_error, so only the message marks this one as a refused
    // thread.
    const std::runtime_error refused("pthread_create has failed: Resource temporarily unavailable");
    struct Case {
        int refusals;
        bool other_failure;
        int expected_runs;
        bool throws;
    } cases[] = {{0, false, 1, false}, {1, false, 2, false}, {3, false, 4, false},
                 {100, false, 4, true}, {0, true, 1, true}};
    for (const auto& c : cases) {
        int runs = 0;
        const auto work = [&] {
            ++runs;
            if (c.other_failure) throw std::runtime_error("something else");
            if (runs <= c.refusals) throw refused;
            return runs;
        };
        if (c.throws) {
            EXPECT_THROW(retry_refused_threads(work), std::runtime_error) << c.refusals;
        } else {
            EXPECT_EQ(retry_refused_threads(work), c.expected_runs) << c.refusals;
        }
        EXPECT_EQ(runs, c.expected_runs) << c.refusals;
    }
}
