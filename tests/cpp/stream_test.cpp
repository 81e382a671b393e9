/*
 * Tests the batch streaming layer. OrderedStream takes indexed StreamMessage items from a channel,
 * hands them out in index order and raises InternalFault when input ends before an expected index.
 * Path, queue and array producers integrate frames on worker threads and feed such streams. Their
 * results are compared with direct integrate_frame calls on the same shared IntegratorState.
 * wait_for_producers then checks that the detached workers let go of that state. A last test
 * checks how many items the work queue holds before a send blocks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/array_stream.h"
#include "batch/path_stream.h"
#include "batch/stream.h"
#include "batch/work_queue.h"
#include "error.h"
#include "integration/integrator_state.h"
#include "batch_fixtures.h"

using namespace kestoral;
using namespace kestoral::batch;

namespace {

// Tag type given as the template argument of every next call in these tests.
struct NoWait {};

// Fills a row-major frame with test::image_sample values, so equal rows, cols and seed give an
// equal frame; this lets a test rebuild the exact frame a worker integrated and compute the
// expected result directly.
Frame synthetic_frame(std::uint64_t rows, std::uint64_t cols, double seed) {
    Frame frame;
    frame.height = rows;
    frame.width = cols;
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) frame.data.push_back(test::image_sample(seed, r, c));
    }
    return frame;
}

// Each message is named after its own index, so the names drain collects show the order in which
// items came out.
StreamMessage message(std::uint64_t index) { return {index, BatchResult{std::to_string(index), std::nullopt, "x"}}; }

// Everything a stream hands out, in order; a short end is recorded as "fault: {message}".
std::vector<std::string> drain(OrderedStream& stream) {
    std::vector<std::string> names;
    while (true) {
        // The catch sits inside the loop, so draining continues after a fault; the cases then
        // check that the stream stays ended.
        try {
            auto item = stream.next<NoWait>();
            if (!item) break;
            names.push_back(item->filename);
        } catch (const InternalFault& fault) {
            names.push_back(std::string("fault: ") + fault.what());
        }
    }
    return names;
}

// Waits until no producer holds the state any more (they are detached).
void wait_for_producers(const std::shared_ptr<IntegratorState>& state) {
    // The 60 second deadline turns a leaked reference into a failed check instead of a hang; a use
    // count of 1 means only the fixture still holds the state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state.use_count(), 1);
}

}  // namespace

TEST(OrderedStream, HandsOutInInputOrderAndNeverEndsShortSilently) {
    // A total of 0 means no expected count. Traced cases: arrivals {1, 0} with total 4 hand out 0
    // and 1, then fault before 2 because the channel closed short of four items. Arrivals {2} with
    // total 0 fault before 0, since a buffered later index shows item 0 never came.
    struct Case {
        std::vector<std::uint64_t> arrivals;
        std::uint64_t total;
        bool producer_fault;
        std::vector<std::string> expected;
    } cases[] = {
        {{2, 0, 1}, 3, false, {"0", "1", "2"}},
        {{3, 1, 2, 0}, 0, false, {"0", "1", "2", "3"}},
        {{}, 0, false, {}},
        {{0, 2}, 3, false, {"0", "fault: batch stream ended before item 1"}},
        {{1, 0}, 4, false, {"0", "1", "fault: batch stream ended before item 2"}},
        {{0, 1}, 0, true, {"0", "1", "fault: batch stream ended before item 2"}},
        {{2}, 0, false, {"fault: batch stream ended before item 0"}},
    };
    for (const auto& c : cases) {
        auto [sender, receiver] = make_channel<StreamMessage>();
        for (std::uint64_t index : c.arrivals) ASSERT_TRUE(sender.send(message(index)));
        if (c.producer_fault) {
            // A message with its third field true marks a producer fault; the expected names show
            // the stream still hands out 0 and 1 before faulting at 2.
            ASSERT_TRUE(sender.send(StreamMessage{0, {}, true}));
        }
        // Dropping the only sender closes the channel, so the stream can see the end of input.
        sender.reset();
        OrderedStream stream(std::move(receiver), c.total);
        EXPECT_EQ(drain(stream), c.expected);
        EXPECT_FALSE(stream.next<NoWait>());  // ended for good
    }
}

// completed counts items handed out, not items received: index 2 is buffered early yet the count
// stays 0 until 0 leaves.
TEST(OrderedStream, CountsOnlyWhatWasHandedOut) {
    auto [sender, receiver] = make_channel<StreamMessage>();
    OrderedStream stream(std::move(receiver), 3);
    ASSERT_TRUE(sender.send(message(2)));
    ASSERT_TRUE(sender.send(message(0)));
    EXPECT_EQ(stream.completed(), 0u);
    EXPECT_EQ(stream.next<NoWait>()->filename, "0");
    EXPECT_EQ(stream.completed(), 1u);
    ASSERT_TRUE(sender.send(message(1)));
    EXPECT_EQ(stream.next<NoWait>()->filename, "1");
    EXPECT_EQ(stream.next<NoWait>()->filename, "2");
    EXPECT_EQ(stream.completed(), 3u);
}

// Early results that keep arriving do not put the check off while the next one is missing.
TEST(OrderedStream, ChecksWhileWaitingAndStaysUsable) {
    auto [sender, receiver] = make_channel<StreamMessage>();
    OrderedStream stream(std::move(receiver), 0);
    // Items 1 to 40 keep arriving every 10 ms while 0 is missing. The interrupt throws on its
    // first call, and exactly one check is expected, so next must consult it while it waits.
    std::thread early([&sender] {
        for (std::uint64_t i = 1; i <= 40; ++i) {
            ASSERT_TRUE(sender.send(message(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int checks = 0;
    const InterruptCheck interrupt = [&] {
        ++checks;
        throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(stream.next<NoWait>(interrupt), std::runtime_error);
    EXPECT_EQ(checks, 1);
    early.join();
    // Once 0 arrives the same stream hands out all 41 items in order. The check count stays 1, so
    // these later calls, with everything already sent, never consulted the interrupt.
    ASSERT_TRUE(sender.send(message(0)));
    sender.reset();
    std::vector<std::string> names;
    while (auto item = stream.next<NoWait>(interrupt)) names.push_back(item->filename);
    ASSERT_EQ(names.size(), 41u);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], std::to_string(i));
    EXPECT_EQ(checks, 1);
}

// Fixture with a scratch directory and a small shared state; image writes a test TIFF and returns
// its path, single loads and integrates one path directly as the reference.
class Streams : public ::testing::Test {
protected:
    test::ScratchDir dir;
    std::shared_ptr<IntegratorState> state = test::small_state();

    std::string image(const char* name, std::uint32_t width, std::uint32_t height, double seed) {
        std::string path = dir.file(name);
        test::write_image(path, width, height, seed);
        return path;
    }

    IntegrationResult single(const std::string& path, const KernelParams& params) {
        Frame frame;
        // load_tiff returns an optional error message that is empty on success.
        EXPECT_FALSE(frame.load_tiff(path).has_value());
        return integrate_frame(*state, frame, params);
    }
};

TEST_F(Streams, PathChunksStreamEveryPathInOrderWithItsOwnOutcome) {
    // The paths repeat and include a missing file twice. Worker counts of 1, 4 and 100, more
    // workers than paths, must all keep input order and give each path its own outcome.
    const std::string a = image("a.tif", 12, 9, 0.1), b = image("b.tif", 10, 7, 1.7), missing = dir.file("none.tif");
    const std::vector<std::string> paths = {a, missing, b, a, b, b, missing, a, a, b};
    Frame probe;
    // The expected error text comes from a direct load of the missing path, so the test doesn't
    // fix its wording.
    const std::string missing_message = *probe.load_tiff(missing);
    for (const KernelParams& params : {KernelParams{Kernel1d{20, true, true}}, KernelParams{Kernel2d{8, 6, true, {}}}}) {
        const IntegrationResult ra = single(a, params), rb = single(b, params);
        for (std::uint64_t workers : {1u, 4u, 100u}) {
            OrderedStream stream(spawn_path_stream(paths, state, params, {workers, 2}).into_result_receiver(),
                                 paths.size());
            for (std::size_t i = 0; i < paths.size(); ++i) {
                auto item = stream.next<NoWait>();
                ASSERT_TRUE(item);
                EXPECT_EQ(item->filename, paths[i]);
                if (paths[i] == missing) {
                    EXPECT_EQ(item->error, missing_message);
                    continue;
                }
                ASSERT_TRUE(item->result) << *item->error;
                const IntegrationResult& want = paths[i] == a ? ra : rb;
                // Vectors are compared with plain equality, so streamed results must equal the
                // single-threaded reference exactly.
                EXPECT_EQ(item->result->intensity, want.intensity);
                EXPECT_EQ(item->result->errors, want.errors);
                EXPECT_EQ(item->result->azimuthal_std, want.azimuthal_std);
                EXPECT_EQ(item->result->n_radial, want.n_radial);
            }
            EXPECT_FALSE(stream.next<NoWait>());
        }
    }
    wait_for_producers(state);
}

TEST_F(Streams, KernelFaultsBecomeItemErrorsInEveryProducer) {
    const std::string small = image("small.tif", 6, 4, 0.3), large = image("large.tif", 8, 5, 0.9);
    // A 4x6 mask fits small.tif (6 wide, 4 high) but not the 8x5 images, so kernels on those
    // report a mask mismatch that must arrive as an item error rather than end the stream.
    auto mask = std::make_shared<Mask>();
    mask->rows = 4;
    mask->cols = 6;
    mask->data.assign(24, 0);
    state->set_mask(mask);
    const Kernel1d params{16, false, false};
    // Standard error is captured here and discarded after the checks.
    testing::internal::CaptureStderr();

    OrderedStream paths(spawn_path_stream({small, large, small}, state, params, {1, 1}).into_result_receiver(), 3);
    auto [work, queue] = make_work_queue(2);
    // The queue gets the large file, a 5x8 frame and the small file, so its first two items fail
    // and only the third succeeds. The path stream's order small, large, small fails only the
    // middle one.
    OrderedStream queued(spawn_queue_stream(std::move(queue), state, params, {2, 1}).into_result_receiver(), 0);
    ASSERT_TRUE(work.send(WorkItem{0, PathWork{large}}));
    ASSERT_TRUE(work.send(WorkItem{1, ImageWork{"iter[1]", synthetic_frame(5, 8, 0.2)}}));
    ASSERT_TRUE(work.send(WorkItem{2, PathWork{small}}));
    work.reset();
    std::vector<Frame> frames;
    frames.push_back(synthetic_frame(4, 6, 0.5));
    frames.push_back(synthetic_frame(5, 8, 0.5));
    // The array stream's second frame is 5x8 and must fail under the name "array[1]", whatever the
    // third Kernel1d flag is.
    for (bool as_done : {false, true}) {
        OrderedStream arrays(spawn_array_stream(frames, state, Kernel1d{16, false, as_done}), 2);
        auto first = arrays.next<NoWait>(), second = arrays.next<NoWait>();
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(first->result);
        ASSERT_TRUE(second->error);
        EXPECT_EQ(second->filename, "array[1]");
        EXPECT_FALSE(arrays.next<NoWait>());
    }

    for (OrderedStream* stream : {&paths, &queued}) {
        auto first = stream->next<NoWait>(), second = stream->next<NoWait>(), third = stream->next<NoWait>();
        ASSERT_TRUE(first && second && third);
        EXPECT_FALSE(stream->next<NoWait>());
        ASSERT_TRUE(second->error);
        EXPECT_NE(second->error->find("mask dim1 mismatch: mask = 4, data = 5"), std::string::npos);
        EXPECT_EQ(first->result.has_value(), stream == &paths);  // the queue's first is the large image
        EXPECT_TRUE(third->result);
    }
    (void)testing::internal::GetCapturedStderr();
    wait_for_producers(state);
}

// The queue accepts a path, an in-memory frame and an already failed item whose message passes
// through unchanged. Path items are named by their path, which is why an empty name in the loop
// stands for a.
TEST_F(Streams, QueueWorkersAnswerEveryFormAndStopOnceTheConsumerIsGone) {
    const std::string a = image("a.tif", 12, 9, 0.1);
    const Kernel1d params{20, false, false};
    auto [work, queue] = make_work_queue(3);
    OrderedStream stream(spawn_queue_stream(std::move(queue), state, params, {3, 1}).into_result_receiver(), 0);
    ASSERT_TRUE(work.send(WorkItem{0, PathWork{a}}));
    ASSERT_TRUE(work.send(WorkItem{1, ImageWork{"iter[1]", synthetic_frame(9, 12, 0.1)}}));
    ASSERT_TRUE(work.send(WorkItem{2, FailedWork{"iter[2]", "error: ValueError: boom"}}));
    ASSERT_TRUE(work.send(WorkItem{3, PathWork{a}}));
    const IntegrationResult from_path = single(a, params);
    const IntegrationResult from_image = integrate_frame(*state, synthetic_frame(9, 12, 0.1), params);
    for (const char* name : {"", "iter[1]", "iter[2]", ""}) {
        auto item = stream.next<NoWait>();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->filename, *name ? std::string(name) : a);
        if (std::string(name) == "iter[2]") {
            EXPECT_EQ(item->error, "error: ValueError: boom");
        } else {
            ASSERT_TRUE(item->result);
            EXPECT_EQ(item->result->intensity, (*name ? from_image : from_path).intensity);
        }
    }
    // Dropped consumer: each worker ends at its next result, then the producer's sends fail.
    { OrderedStream dropped = std::move(stream); }
    bool refused = false;
    // Up to 100 sends are tried: sends may still land in the queue's buffer until every worker has
    // stopped, and the bound keeps the loop finite.
    for (int i = 0; i < 100 && !refused; ++i) refused = !work.send(WorkItem{4, PathWork{a}});
    EXPECT_TRUE(refused);
    wait_for_producers(state);
}

TEST(WorkQueue, HoldsTwoItemsPerWorkerBeforeAnyWorkerRuns) {
    for (std::uint64_t workers : {0u, 1u, 3u}) {
        auto [work, queue] = make_work_queue(workers);
        // Zero workers still get room for two items, since the worker count is raised to at least
        // 1.
        const std::uint64_t capacity = 2 * std::max<std::uint64_t>(workers, 1);
        for (std::uint64_t i = 0; i < capacity; ++i) ASSERT_TRUE(work.send(WorkItem{i, FailedWork{}}));
        std::atomic<bool> sent{false};
        // The copied sender gives the thread its own handle. Its send must block on the full
        // queue: it is still pending after 30 ms, and it completes only once one receive frees a
        // slot.
        std::thread extra([&, copy = work]() mutable { sent = copy.send(WorkItem{capacity, FailedWork{}}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(sent.load());
        EXPECT_TRUE(queue.receive());
        extra.join();
        EXPECT_TRUE(sent.load());
    }
}
