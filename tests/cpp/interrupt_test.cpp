/*
 * Tests how interruption works in the blocking file batch and the in-memory array batch, and tests
 * the timed join of WorkerThread. An InterruptCheck is handed to each runner; when it throws, the
 * runner passes the exception on at once and does not wait for its workers. Those workers stay
 * alive holding shared_ptr copies of the IntegratorState. Tests hold workers back with held_until
 * until after the interrupt, then count owners with wait_for_threads to see them exit. Empty LUT
 * caches show that no frame was integrated. Checks that return normally must leave the results
 * exactly as an unchecked run gives them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/array_batch.h"
#include "batch/blocking_pool.h"
#include "batch/channel.h"
#include "batch/interrupt.h"
#include "error.h"
#include "integration/integrator_state.h"
#include "batch_fixtures.h"

using namespace kestoral;
using namespace kestoral::batch;
using namespace std::chrono_literals;

namespace {

// Threads that wait for `released` before they run their body, so that the batch is
// interrupted before any of them has started work.
ThreadStarter held_until(std::shared_future<void> released) {
    // Every started thread copies the same shared_future, so a single set_value on the promise
    // releases all of them at once.
    return [released](std::function<void()> body) {
        return WorkerThread::start([released, body = std::move(body)] {
            released.wait();
            body();
        });
    };
}

// Each detached worker holds a copy of the state, so a use_count of 1 means only the test's copy
// remains and every worker has returned. Polling gives up after 60 s.
void wait_for_threads(const std::shared_ptr<IntegratorState>& state) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state.use_count(), 1);
}

Frame ones(std::uint64_t rows, std::uint64_t cols) {
    Frame frame;
    frame.height = rows;
    frame.width = cols;
    frame.data.assign(rows * cols, 1.0);
    return frame;
}

// A distinct type lets EXPECT_THROW tell the interrupt apart from any other runtime_error.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace

TEST(WorkerThread, TimedJoinWaitsAtMostItsTime) {
    std::promise<void> release;
    WorkerThread thread = WorkerThread::start([released = release.get_future().share()] { released.wait(); });
    using Outcome = WorkerThread::JoinOutcome;
    // The thread is blocked on the future, so a 1 ms join times out and the thread stays joinable.
    EXPECT_EQ(thread.join_for(1ms), Outcome::TimedOut);
    EXPECT_TRUE(thread.joinable());
    release.set_value();
    EXPECT_EQ(thread.join_for(60s), Outcome::Joined);
    EXPECT_FALSE(thread.joinable());
    // An exception escaping the body is reported as Failed. Its stderr output is captured and
    // thrown away.
    WorkerThread failing = WorkerThread::start([] { throw std::runtime_error("injected"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(failing.join_for(60s), Outcome::Failed);
    testing::internal::GetCapturedStderr();
}

// An interrupted batch returns while its threads are still stuck; they own all they
// touch, and once let go they start no file.
TEST(InterruptedBatch, ReturnsAtOnceAndLeavesNoWorkStarted) {
    test::ScratchDir dir;
    const std::string a = dir.file("a.tif");
    test::write_image(a, 12, 9, 0.1);
    // The same scenario runs once with a 1-D kernel and once with a 2-D kernel.
    for (const KernelParams& params : {KernelParams{Kernel1d{20, false, false}}, KernelParams{Kernel2d{8, 4, true, {}}}}) {
        auto state = test::small_state();
        std::promise<void> release;
        int checks = 0;
        // The check throws on its first call, so a count of exactly one shows the runner stops
        // consulting it after the throw.
        const InterruptCheck interrupt = [&] {
            ++checks;
            throw Interrupted();
        };
        EXPECT_THROW(
            run_blocking_batch(std::vector<std::string>(40, a), state, params, {4, 1},
                               held_until(release.get_future().share()), interrupt),
            Interrupted);
        EXPECT_EQ(checks, 1);
        EXPECT_GT(state.use_count(), 1);  // the threads run on, detached
        release.set_value();
        wait_for_threads(state);
        EXPECT_TRUE(state->lut1d.empty() && state->lut2d.empty());  // nothing was integrated
    }
}

TEST(InterruptedBatch, ChecksThatPassChangeNothing) {
    test::ScratchDir dir;
    const std::string a = dir.file("a.tif"), b = dir.file("b.tif");
    test::write_image(a, 12, 9, 0.1);
    test::write_image(b, 12, 9, 1.7);
    auto state = test::small_state();
    const KernelParams params = Kernel1d{20, true, false};
    // The missing file makes the per-item error fields part of the comparison as well as the
    // results.
    const std::vector<std::string> paths = {a, b, dir.file("missing.tif"), b, a};
    const auto plain = run_blocking_batch(paths, state, params, {2, 1});
    std::promise<void> release;
    // Workers are held for 120 ms, during which the runner calls the check repeatedly; this is why
    // checks > 0.
    std::thread later([&] {
        std::this_thread::sleep_for(120ms);  // a few checks come first
        release.set_value();
    });
    int checks = 0;
    const auto checked = run_blocking_batch(paths, state, params, {2, 1}, held_until(release.get_future().share()),
                                            [&] { ++checks; });
    later.join();
    EXPECT_GT(checks, 0);
    ASSERT_EQ(checked.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(checked[i].filename, plain[i].filename);
        EXPECT_EQ(checked[i].error, plain[i].error);
        EXPECT_EQ(checked[i].result.has_value(), plain[i].result.has_value());
        if (plain[i].result) {
            EXPECT_EQ(checked[i].result->intensity, plain[i].result->intensity);
        }
    }
    // Unlike the interrupted case, a finished batch has let go of every worker's copy of the
    // state.
    EXPECT_EQ(state.use_count(), 1);
}

TEST(ArrayBatch, InterruptedMapReturnsAtOnceAndStartsNoFrame) {
    auto state = test::small_state();
    std::promise<void> release;
    std::vector<Frame> frames;
    for (int i = 0; i < 6; ++i) frames.push_back(ones(9, 12));
    // The array batch behaves like the file batch: the interrupt propagates before any held frame
    // starts, so lut1d stays empty.
    EXPECT_THROW(run_array_batch(std::move(frames), state, Kernel1d{20, false, false}, [] { throw Interrupted(); },
                                 held_until(release.get_future().share())),
                 Interrupted);
    EXPECT_GT(state.use_count(), 1);
    release.set_value();
    wait_for_threads(state);
    EXPECT_TRUE(state->lut1d.empty());
}

TEST(ArrayBatch, SameResultsAndFailuresOnEveryThread) {
    auto state = test::small_state();
    std::vector<Frame> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(ones(9, 12));
    const Kernel1d params{20, true, true};
    const auto plain = integrate_array_items(frames, *state, params);
    // A starter that refuses to spawn. The items must still equal the direct integrate_array_items
    // output, so the work is done without extra threads.
    const ThreadStarter refused = [](std::function<void()>) -> WorkerThread {
        throw InternalFault("failed to spawn thread: injected");
    };
    for (const ThreadStarter& start : {ThreadStarter(WorkerThread::start), refused}) {
        const auto items = run_array_batch(frames, state, params, [] {}, start);
        ASSERT_EQ(items.size(), plain.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].filename, plain[i].filename);
            EXPECT_EQ(items[i].result->intensity, plain[i].result->intensity);
            EXPECT_EQ(items[i].result->azimuthal_std, plain[i].result->azimuthal_std);
        }
    }
    // A frame the kernel refuses fails the call alike, from the map's own thread.
    frames.push_back(ones(4, 4));
    auto mask = std::make_shared<Mask>();
    mask->rows = 9;
    mask->cols = 12;
    mask->data.assign(9 * 12, 0);
    state->set_mask(mask);
    EXPECT_THROW(run_array_batch(frames, state, params, [] {}), ValueError);
    EXPECT_THROW(run_array_batch(frames, state, params), ValueError);
}

// A queue that drains slowly lets every send through before the interval runs out;
// the check must still come.
TEST(InterruptClock, SendsThatEachWaitALittleStillGetChecked) {
    // With a capacity of 1 and a consumer sleeping 10 ms per item, every send waits briefly but
    // succeeds. The interval clock must still fire long before all 200 have gone.
    auto [sender, receiver] = make_channel<int>(1);
    std::thread consumer([receiver = std::move(receiver)]() mutable {
        while (receiver.receive()) std::this_thread::sleep_for(10ms);
    });
    InterruptClock clock([] { throw Interrupted(); });
    int sent = 0;
    EXPECT_THROW(
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(send_interruptibly(sender, i, clock));
            ++sent;
        },
        Interrupted);
    EXPECT_LT(sent, 200);
    // Resetting the sender closes the channel, so receive returns empty and the consumer loop
    // ends.
    sender.reset();
    consumer.join();
}
