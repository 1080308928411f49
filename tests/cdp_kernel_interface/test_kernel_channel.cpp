// The exchange itself: replies refused by origin, type and length, bounded
// waits, failures that read as -1, the process-wide serialisation, and the
// production channel on a machine without the module.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "kernel_test_util.h"

namespace {

using namespace kiftest;
using Clock = std::chrono::steady_clock;

// The reply wait of exchanges whose proper reply does not come.
constexpr uint32_t kNoReplyMs = 300;
// The production reply wait: an exchange that waits for nothing ends far
// below it.
constexpr int64_t kDefaultReplyMs = 10000;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class KernelChannelTest : public StandInTest {
protected:
    // A reply that came after its exchange gave up must be waiting at the
    // socket before the next exchange of the case starts, which clears it;
    // one still on its way would be taken as that exchange's answer.
    void LetLateRepliesPass(size_t requests) {
        ASSERT_TRUE(module_.WaitSettled(requests, kEventWaitMs));
    }
    bl::BlMonitorMgrLinux monitor_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
};

TEST_F(KernelChannelTest, FaultyRepliesGiveMinusOneAndNeverZero) {
    struct Case {
        const char* name;
        testkit::ReplyFault fault;
        int delay_ms;
    };
    // The late reply is let go only once its exchange has given up: a
    // reply merely timed to come after the wait could still find a starved
    // exchange looking (its poll sees what arrived before it ran again).
    const Case cases[] = {
        {"swallowed", testkit::ReplyFault::Swallow, 0},
        {"later than the wait", testkit::ReplyFault::Held, 0},
        {"short", testkit::ReplyFault::Short, 0},
        {"wrong type", testkit::ReplyFault::WrongType, 0},
        {"from another port", testkit::ReplyFault::WrongPort, 0},
    };
    bl::BlTimeouts::SetKernelReplyMs(kNoReplyMs);
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module_.AddReplyFault(c.fault, MONITOR_START, c.delay_ms);
        const Clock::time_point start = Clock::now();
        // The module accepts the device (answer 0); without a good reply the
        // start must still fail: 0 would mean the writes are monitored.
        EXPECT_FALSE(monitor_.StartMonitor(3, {bl::VolumeItem(0, "/dev/loop7", 4096)}));
        // Ended by its own short wait, not the default one, and one request
        // only (no second try).
        EXPECT_LT(MsSince(start), kDefaultReplyMs);
        if (c.fault == testkit::ReplyFault::Held) module_.ReleaseHeldReply();
        ++requests;
        LetLateRepliesPass(requests);
        EXPECT_EQ(requests, module_.RequestCount());
        EXPECT_EQ(0, module_.Requests().back().answer);
    }
    // Same faults on the status query: -1, not a status.
    module_.AddReplyFault(testkit::ReplyFault::WrongType, MONISTOR_GET_STATUS);
    EXPECT_EQ(-1, monitor_.QueryStatus());
    module_.AddReplyFault(testkit::ReplyFault::Swallow, MONISTOR_GET_STATUS);
    EXPECT_EQ(-1, monitor_.QueryStatus());
    LetLateRepliesPass(requests + 2);
    // And the channel works again afterwards.
    bl::BlTimeouts::SetKernelReplyMs(kEventWaitMs);
    EXPECT_EQ(2, monitor_.QueryStatus());
}

TEST_F(KernelChannelTest, ReplyWithinTheWaitIsTaken) {
    module_.AddReplyFault(testkit::ReplyFault::Delay, MONISTOR_GET_STATUS, 100);
    module_.ForceStatus({3});
    EXPECT_EQ(3, monitor_.QueryStatus());
}

TEST_F(KernelChannelTest, SenderStartWaitsLongerThanOtherCommands) {
    bl::BlKernelSenderLinux sender(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
    ASSERT_TRUE(sender.SetServerInfo(1, "127.0.0.1", 9002));
    // SEND_START's reply after 400 ms arrives inside its own wait, though
    // other commands give up after 100 ms: the exchange ends with it, so the
    // next command gets its own reply.
    bl::BlTimeouts::SetKernelReplyMs(100);
    module_.AddReplyFault(testkit::ReplyFault::Delay, SEND_START, 400);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(sender.StartSender(0, 1, 1));
    EXPECT_GE(MsSince(start), 380);
    bl::BlTimeouts::SetKernelReplyMs(kEventWaitMs);
    module_.ForceStatus({3});
    EXPECT_EQ(3, monitor_.QueryStatus());
    EXPECT_EQ(2u, module_.RequestCount());
}

TEST_F(KernelChannelTest, ConcurrentExchangesAreSerialised) {
    // The core thread and the task thread both ask at once; each exchange
    // binds the process id, so without one lock a bind fails or a reply goes
    // to the wrong socket.
    std::atomic<int> failures(0);
    std::atomic<int> wrong(0);
    auto poll = [&](int rounds) {
        bl::BlMonitorMgrLinux mine(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
        for (int i = 0; i < rounds; ++i) {
            const int s = mine.QueryStatus();
            if (s == -1) ++failures;
            else if (s != 0) ++wrong;
        }
    };
    std::thread a(poll, 40);
    std::thread b(poll, 40);
    std::thread c(poll, 40);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(120u, module_.RequestCount());
}

TEST_F(KernelChannelTest, BindFailureIsReportedNotIgnored) {
    // Something else in the process holds the process id's port.
    const int squatter = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_USERSOCK);
    ASSERT_GE(squatter, 0);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = static_cast<uint32_t>(getpid());
    ASSERT_EQ(0, bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // A wait for a reply would take twice the event wait here.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(-1, monitor_.QueryStatus());
    EXPECT_FALSE(monitor_.StartMonitor(1, {bl::VolumeItem(0, "/dev/loop1", 1)}));
    EXPECT_LT(MsSince(start), kEventWaitMs);  // failed at once, no wait for a reply
    close(squatter);
    EXPECT_EQ(0u, module_.RequestCount());
    EXPECT_EQ(0, monitor_.QueryStatus());
}

TEST(ProductionKernelChannel, FailsCleanlyWithoutTheModule) {
    const int probe = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, CDP_NETLINK_PROTOCOL);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "the kernel module's protocol is present on this machine";
    }
    bl::BlTimeouts::SetMonitorStartPauseMs(1);
    bl::BlMonitorMgrLinux monitor;
    bl::BlKernelSenderLinux sender;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(-1, monitor.QueryStatus());
    EXPECT_FALSE(monitor.StartMonitor(1, {bl::VolumeItem(0, "/dev/sda1", 1)}));
    EXPECT_TRUE(monitor.StartMonitor(1, {}));
    EXPECT_TRUE(monitor.StopMonitor(1));
    // The sender and cache commands have no effect and do not hang.
    EXPECT_TRUE(sender.SetCacheMode(1));
    EXPECT_TRUE(sender.SetCacheSize(2 << 20));
    EXPECT_TRUE(sender.SetServerInfo(1, "127.0.0.1", 9002));
    // No module, no sender: the start and the finish request failed.
    EXPECT_FALSE(sender.StartSender(0, 1, 1));
    EXPECT_FALSE(sender.StopSender(0));
    EXPECT_LT(MsSince(start), kDefaultReplyMs);  // no command waited for a reply
}

// The selection lasts for the process: CTest runs every case in a process of
// its own, and this case stays the last of the file. It is undone at the end
// all the same, so that a repeated run of the whole program (--gtest_repeat)
// meets the production channel again in the cases before it.
TEST_F(KernelChannelTest, TestBedSelectionSendsDefaultObjectsToTheStandIn) {
    bl::SelectTestKernelChannel(true, testkit::KernelPortOfThisRun());
    {
        bl::BlMonitorMgrLinux monitor;
        bl::BlKernelSenderLinux sender;
        // Both exchanges wait the suite's event wait for their replies (the
        // fixture's), not a short one.
        EXPECT_EQ(CDP_AGENT_INIT, monitor.QueryStatus());
        EXPECT_TRUE(sender.SetCacheMode(2));
    }
    bl::SelectTestKernelChannel(false);
    EXPECT_EQ(2u, module_.RequestCount());
    EXPECT_EQ(CDP_CACHE_MODE_DATA, module_.CacheMode());
}

}  // namespace
