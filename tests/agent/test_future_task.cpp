// Acknowledgement futures: completion before and after the wait, duplicates,
// unknown numbers, the owner rule of removal, cancellation on stop and the
// uniqueness of numbers across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/futuretask/future_task.h"
#include "event_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(FutureTask, AcknowledgementBeforeTheWaitIsKept) {
    CFutureManager* manager = CFutureManager::ins();
    const uint64_t seq = manager->GenTaskSeqnum();
    CFutureTask future(seq);
    ASSERT_TRUE(manager->FinishFutureTask(seq, 5, "{\"error_code\":\"5\"}"));
    CCdpProtAck* ack = future.get(0);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->_seq_num, seq);
    EXPECT_EQ(ack->_status, 5);
    EXPECT_EQ(ack->_data, "{\"error_code\":\"5\"}");
    // The entry went with the first acknowledgement: a duplicate is dropped.
    EXPECT_FALSE(manager->FinishFutureTask(seq, 0, "again"));
    EXPECT_EQ(future.get(0)->_status, 5);
}

TEST(FutureTask, LateAcknowledgementWakesTheWaiter) {
    CFutureManager* manager = CFutureManager::ins();
    const uint64_t seq = manager->GenTaskSeqnum();
    CFutureTask future(seq);
    std::thread acker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        manager->FinishFutureTask(seq, 0, "ok");
    });
    const Clock::time_point start = Clock::now();
    CCdpProtAck* ack = future.get(60000);
    acker.join();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->_data, "ok");
    EXPECT_LT(MsSince(start), wardlentest::kEventWaitMs);  // not the 60 s
}

TEST(FutureTask, TimeoutAndUnknownNumbers) {
    CFutureManager* manager = CFutureManager::ins();
    EXPECT_FALSE(manager->FinishFutureTask(0xFFFFFFFFFFFFull, 0, "nobody"));
    const uint64_t seq = manager->GenTaskSeqnum();
    {
        CFutureTask future(seq);
        EXPECT_EQ(future.get(0), nullptr);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(future.get(30), nullptr);
        EXPECT_GE(MsSince(start), 25);
        // Late, but the entry is still there: taken, and freed by the future.
        EXPECT_TRUE(manager->FinishFutureTask(seq, 0, "late"));
    }
    // The future is gone and unregistered.
    EXPECT_FALSE(manager->FinishFutureTask(seq, 0, "after"));
}

// A second waiter under a number already taken must not remove the first
// waiter's entry when it goes.
TEST(FutureTask, DuplicateRegistrationLeavesTheFirstWaiterRegistered) {
    CFutureManager* manager = CFutureManager::ins();
    const uint64_t seq = manager->GenTaskSeqnum();
    CFutureTask first(seq);
    {
        CFutureTask second(seq);
        EXPECT_FALSE(manager->AddFutureTask(seq, &second));
        EXPECT_EQ(second.get(10), nullptr);
    }
    ASSERT_TRUE(manager->FinishFutureTask(seq, 0, "first"));
    ASSERT_NE(first.get(0), nullptr);
    EXPECT_EQ(first.get(0)->_data, "first");
}

TEST(FutureTask, CancelEndsCurrentAndLaterWaitsAtOnce) {
    CFutureManager* manager = CFutureManager::ins();
    const uint64_t seq = manager->GenTaskSeqnum();
    CFutureTask waiting(seq);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        manager->CancelAll();
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(waiting.get(60000), nullptr);
    canceller.join();
    EXPECT_LT(MsSince(start), wardlentest::kEventWaitMs);  // not the 60 s

    // A wait begun after the cancel does not wait either, but an
    // acknowledgement still completes its future.
    const uint64_t later = manager->GenTaskSeqnum();
    CFutureTask after(later);
    const Clock::time_point start2 = Clock::now();
    EXPECT_EQ(after.get(60000), nullptr);
    EXPECT_LT(MsSince(start2), wardlentest::kEventWaitMs);  // not the 60 s
    EXPECT_TRUE(manager->FinishFutureTask(later, 0, "still"));
    ASSERT_NE(after.get(60000), nullptr);

    manager->Reopen();
    CFutureTask reopened(manager->GenTaskSeqnum());
    const Clock::time_point start3 = Clock::now();
    EXPECT_EQ(reopened.get(40), nullptr);
    EXPECT_GE(MsSince(start3), 35);
}

TEST(FutureTask, WakeEndsOneWaitWithoutAnAcknowledgement) {
    CFutureManager* manager = CFutureManager::ins();
    EXPECT_FALSE(manager->WakeFutureTask(0xFFFFFFFFFFFEull));
    const uint64_t seq = manager->GenTaskSeqnum();
    CFutureTask future(seq);
    CFutureTask other(manager->GenTaskSeqnum());
    ASSERT_TRUE(manager->WakeFutureTask(seq));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(future.get(60000), nullptr);
    EXPECT_LT(MsSince(start), wardlentest::kEventWaitMs);  // not the 60 s
    // Still registered: a late acknowledgement is taken and freed.
    EXPECT_TRUE(manager->FinishFutureTask(seq, 0, "late"));
    EXPECT_EQ(other.get(20), nullptr);
}

TEST(FutureTask, NumbersAreUniqueAcrossThreads) {
    CFutureManager* manager = CFutureManager::ins();
    const int kThreads = 8;
    const int kEach = 10000;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            got[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i) got[t].push_back(manager->GenTaskSeqnum());
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<uint64_t> all;
    for (const std::vector<uint64_t>& v : got) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.back() - all.front() + 1, static_cast<uint64_t>(kThreads * kEach));
}

// Waiters that time out while acknowledgements race in from other threads:
// every future ends either completed or empty, never half-written (TSan); and
// no acknowledgement is lost: one that came after its waiter gave up is still
// in the future, whole, once the acknowledging thread is done.
TEST(FutureTask, CompletionRacingWithTimeouts) {
    CFutureManager* manager = CFutureManager::ins();
    const int kThreads = 4;
    const int kEach = 200;
    std::atomic<int> taken{0};
    std::atomic<int> kept{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const uint64_t seq = manager->GenTaskSeqnum();
                CFutureTask future(seq);
                std::thread acker([&, seq] {
                    if (manager->FinishFutureTask(seq, 0, "x")) ++taken;
                });
                CCdpProtAck* ack = future.get(i % 2);
                if (ack != nullptr) {
                    EXPECT_EQ(ack->_seq_num, seq);
                }
                acker.join();
                ack = future.get(0);
                if (ack != nullptr && ack->_seq_num == seq && ack->_status == 0 && ack->_data == "x") ++kept;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken.load(), kThreads * kEach);
    EXPECT_EQ(kept.load(), kThreads * kEach);
}

}  // namespace
