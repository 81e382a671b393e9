/*
 * Tests a channel made by make_channel whose Sender and Receiver handles are copied and reset like
 * shared owners. Receivers see the end only once every sender handle is gone. Once every receiver
 * handle is gone, send fails and hands the item back. An optional capacity bounds the queue, so
 * send blocks and send_for times out when it is full. The tests check per-sender ordering,
 * delivery across several receivers, timed calls, and that the last receiver releases queued
 * items.
 */
#include "batch/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kestoral::batch {
namespace {

TEST(Channel, EndsOnlyWhenTheLastSenderIsGoneAndKeepsEachSendersOrder) {
    auto [sender, receiver] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns its own sender copy, so the channel ends only after all four copies are
        // destroyed.
        threads.emplace_back([copy = sender, t]() mutable {
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(copy.send(t * 1000 + i));
        });
    }
    // Dropping the original here is needed: while it lives, receive would block after the 4000th
    // item instead of ending.
    sender.reset();
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto item = receiver.receive()) {
        // Items encode sender t and sequence i as t * 1000 + i, so dividing finds the sender and
        // each sender's remainders must rise.
        const int t = *item / 1000;
        EXPECT_GT(*item % 1000, last[t]);
        last[t] = *item % 1000;
        ++count;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(count, 4000);
    EXPECT_FALSE(receiver.receive());  // stays ended
}

TEST(Channel, SendFailsOnceEveryReceiverIsGoneAndHandsTheItemBack) {
    auto [sender, receiver] = make_channel<std::unique_ptr<int>>();
    Receiver<std::unique_ptr<int>> second = receiver;
    receiver.reset();
    auto item = std::make_unique<int>(7);
    // send moves out of the item on success, leaving it null; on failure the item stays with the
    // caller.
    ASSERT_TRUE(sender.send(item));  // one receiver is left
    EXPECT_EQ(item, nullptr);
    second.reset();
    item = std::make_unique<int>(8);
    EXPECT_FALSE(sender.send(item));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, 8);
}

TEST(Channel, TimedReceiveTellsRunningOutFromEnd) {
    using namespace std::chrono_literals;
    auto [sender, receiver] = make_channel<int>();
    std::optional<int> item = 5;
    // receive_for returns false only when time runs out, leaving the output alone; true with an
    // empty optional marks the end.
    EXPECT_FALSE(receiver.receive_for(1ms, item));
    EXPECT_EQ(item, 5);  // untouched
    ASSERT_TRUE(sender.send(7));
    ASSERT_TRUE(receiver.receive_for(0ms, item));
    EXPECT_EQ(item, 7);
    std::thread late([&sender] {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(sender.send(8));
        sender.reset();
    });
    ASSERT_TRUE(receiver.receive_for(60s, item));
    EXPECT_EQ(item, 8);
    ASSERT_TRUE(receiver.receive_for(60s, item));  // closed and empty: the end
    EXPECT_FALSE(item);
    late.join();
}

TEST(Channel, TimedSendTellsRunningOutFromGoneReceivers) {
    using namespace std::chrono_literals;
    // Capacity 1: the first send fills the queue, so the next one times out and keeps its item.
    auto [sender, receiver] = make_channel<std::unique_ptr<int>>(1);
    auto item = std::make_unique<int>(1);
    EXPECT_EQ(sender.send_for(0ms, item), SendOutcome::Sent);
    item = std::make_unique<int>(2);
    EXPECT_EQ(sender.send_for(1ms, item), SendOutcome::TimedOut);  // full
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(**receiver.receive(), 1);
    EXPECT_EQ(sender.send_for(60s, item), SendOutcome::Sent);
    item = std::make_unique<int>(3);
    receiver.reset();
    EXPECT_EQ(sender.send_for(60s, item), SendOutcome::ReceiverGone);  // full, but nobody is left to wait for
    ASSERT_NE(item, nullptr);
}

TEST(Channel, LastReceiverReleasesWhatIsQueued) {
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    auto shared = std::make_shared<int>(1);
    ASSERT_TRUE(sender.send(std::shared_ptr<int>(shared)));
    ASSERT_TRUE(sender.send(std::shared_ptr<int>(shared)));
    EXPECT_EQ(shared.use_count(), 3);
    receiver.reset();
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Channel, BoundedSendWaitsForRoomAndWakesWhenTheReceiversGo) {
    auto [sender, receiver] = make_channel<int>(6);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(sender.send(i));
    std::atomic<int> outcome{-1};
    // Sends a seventh item into a full queue of six, so the thread blocks and outcome stays -1
    // until a receive makes room.
    std::thread seventh([&, copy = sender]() mutable { outcome = copy.send(6) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcome.load(), -1);  // still waiting for room
    EXPECT_EQ(receiver.receive(), 0);
    seventh.join();
    EXPECT_EQ(outcome.load(), 1);

    std::thread blocked([&, copy = sender]() mutable { outcome = copy.send(7) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Dropping the only receiver wakes the blocked send, which fails and stores 0.
    receiver.reset();
    blocked.join();
    EXPECT_EQ(outcome.load(), 0);
}

TEST(Channel, ManyReceiversTakeEveryItemOnce) {
    auto [sender, receiver] = make_channel<int>(2);
    std::vector<std::thread> workers;
    std::vector<std::vector<int>> taken(3);
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w, copy = receiver]() mutable {
            while (auto item = copy.receive()) taken[w].push_back(*item);
        });
    }
    // The three worker copies are now the only receivers; with capacity 2, the sends below must
    // wait for the workers.
    receiver.reset();
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(sender.send(i));
    sender.reset();
    for (auto& worker : workers) worker.join();
    std::set<int> all;
    for (const auto& items : taken) {
        for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LT(items[i - 1], items[i]);  // send order
        all.insert(items.begin(), items.end());
    }
    // 500 distinct values across the workers show that every sent item reached some worker.
    EXPECT_EQ(all.size(), 500u);
}

}  // namespace
}  // namespace kestoral::batch
