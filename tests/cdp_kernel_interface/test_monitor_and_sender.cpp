// The monitor manager and the kernel sender against the module's stand-in:
// the start sequence with a refusal, the module's status through a task's
// life, and values that do not fit their fields.
#include <chrono>
#include <string>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "kernel_test_util.h"

namespace {

using namespace kiftest;
using Clock = std::chrono::steady_clock;

class MonitorMgrTest : public StandInTest {
protected:
    bl::BlMonitorMgrLinux monitor_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
    bl::BlKernelSenderLinux sender_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
};

TEST_F(MonitorMgrTest, ThreeVolumesWithTheSecondRefused) {
    // Long enough that a loaded machine's delay between the refusal and the
    // return cannot pass for a pause, nor a short pause for the whole one.
    const int pause_ms = 5000;
    bl::BlTimeouts::SetMonitorStartPauseMs(pause_ms);
    module_.RefuseMonitorStart(2, CDP_ERROR_OPEN_DEV_FAILED);
    const std::vector<bl::VolumeItem> items = {bl::VolumeItem(0, "/dev/loop1", 1), bl::VolumeItem(1, "/dev/loop2", 1),
                                               bl::VolumeItem(2, "/dev/loop3", 1)};
    EXPECT_FALSE(monitor_.StartMonitor(9, items));
    const Clock::time_point returned = Clock::now();

    const std::vector<testkit::KernelRequest> sent = module_.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("/dev/loop1", sent[0].path);
    EXPECT_EQ(1, sent[0].first_volume);
    EXPECT_EQ("/dev/loop2", sent[1].path);
    EXPECT_EQ(0, sent[1].first_volume);
    EXPECT_EQ(9, sent[1].task_id);
    EXPECT_EQ("", sent[1].buff_path);
    EXPECT_EQ(4, sent[1].answer);
    // One pause, after the accepted first volume; none after the refusal
    // (the start returned sooner after the refusal than a pause lasts).
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sent[1].at - sent[0].at).count();
    EXPECT_GE(gap, pause_ms - 10);
    const auto after_refusal = std::chrono::duration_cast<std::chrono::milliseconds>(returned - sent[1].at).count();
    EXPECT_LT(after_refusal, pause_ms);
    // The first device stays monitored; the caller stops it.
    EXPECT_EQ(std::vector<std::string>{"/dev/loop1"}, module_.Devices());
}

TEST_F(MonitorMgrTest, EmptyListSendsNothing) {
    EXPECT_TRUE(monitor_.StartMonitor(9, {}));
    EXPECT_EQ(0u, module_.RequestCount());
}

TEST_F(MonitorMgrTest, StatusThroughATaskLife) {
    EXPECT_EQ(CDP_AGENT_INIT, monitor_.QueryStatus());
    ASSERT_TRUE(monitor_.StartMonitor(5, {bl::VolumeItem(0, "/dev/loop4", 1), bl::VolumeItem(1, "/dev/loop5", 1)}));
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());  // sender not connected yet
    ASSERT_TRUE(sender_.SetServerInfo(5, "127.0.0.1", 9002));
    ASSERT_TRUE(sender_.StartSender(0, 1, 1));
    EXPECT_EQ(CDP_AGENT_RUNNING, monitor_.QueryStatus());
    EXPECT_TRUE(sender_.StopSender(1));
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());
    EXPECT_TRUE(monitor_.StopMonitor(5));
    EXPECT_EQ(CDP_AGENT_ERROR, monitor_.QueryStatus());
    EXPECT_EQ(CDP_ERROR_USER_CANCEL, module_.ErrorCode());
    EXPECT_TRUE(module_.Devices().empty());
    // The next task's first device resets the module.
    ASSERT_TRUE(monitor_.StartMonitor(6, {bl::VolumeItem(0, "/dev/loop4", 1)}));
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());
    // A forced sequence is answered in order, then the model again.
    module_.ForceStatus({CDP_AGENT_RUNNING, CDP_AGENT_ERROR});
    EXPECT_EQ(CDP_AGENT_RUNNING, monitor_.QueryStatus());
    EXPECT_EQ(CDP_AGENT_ERROR, monitor_.QueryStatus());
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());
}

TEST_F(MonitorMgrTest, DevicePathsThatDoNotFitAreRefusedUnsent) {
    const std::string fits = "/dev/" + std::string(122, 'a');   // 127 characters
    const std::string too_long = fits + "b";                    // 128: a cut would name another device
    ASSERT_EQ(127u, fits.size());
    EXPECT_TRUE(monitor_.StartMonitor(1, {bl::VolumeItem(0, fits, 1)}));
    ASSERT_EQ(1u, module_.RequestCount());
    EXPECT_EQ(fits, module_.Requests()[0].path);

    module_.ClearRequests();
    EXPECT_FALSE(monitor_.StartMonitor(1, {bl::VolumeItem(0, "/dev/loop1", 1), bl::VolumeItem(1, too_long, 1)}));
    ASSERT_EQ(1u, module_.RequestCount());  // the first only
    EXPECT_FALSE(monitor_.StartMonitor(1, {bl::VolumeItem(0, std::string("/dev/sd\0a", 9), 1)}));
    EXPECT_EQ(1u, module_.RequestCount());

    EXPECT_FALSE(monitor_.SetBufferPath(std::string(128, 'p'), 0));
    EXPECT_TRUE(monitor_.SetBufferPath(std::string(127, 'p'), 0));
    module_.ClearRequests();
    EXPECT_TRUE(monitor_.StartMonitor(1, {bl::VolumeItem(0, "/dev/loop1", 1)}));
    EXPECT_EQ(std::string(127, 'p'), module_.Requests().at(0).buff_path);
}

TEST_F(MonitorMgrTest, SenderFieldsThatDoNotFitAreRefused) {
    struct ServerCase {
        std::string ip;
        int port;
        bool ok;
    };
    const ServerCase servers[] = {
        {"10.0.0.1", 1, true},
        {"255.255.255.255", 65535, true},  // 15 characters
        {"10.0.0.1", 0, false},
        {"10.0.0.1", 65536, false},  // the module keeps 16 bits: another port
        {"10.0.0.1", -1, false},
        {"", 9002, false},
        {"::1", 9002, false},
        {"fe80::1234:5678:9abc", 9002, false},
        {"backup.example.com", 9002, false},  // a cut name is another host
        {"10.0.0.1.5", 9002, false},
        {"10.0.0.256", 9002, false},
        {std::string("10.0.0.1\0 9", 11), 9002, false},
    };
    for (const ServerCase& c : servers) {
        SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
        bl::BlKernelSenderLinux sender(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
        EXPECT_EQ(c.ok, sender.SetServerInfo(3, c.ip, c.port));
        if (!c.ok) {
            EXPECT_EQ(0, sender.GetStartMsg().server_ip[0]);
        }
    }

    const std::string uuid39(39, 'u');
    const std::string uuid40(40, 'u');
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
    bl::BlKernelSenderLinux sender(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
    EXPECT_TRUE(sender.SetClientInfo(u(uuid39), name255.c_str()));
    EXPECT_FALSE(sender.SetClientInfo(u(uuid40), "host"));
    EXPECT_FALSE(sender.SetClientInfo(u(uuid39), name256.c_str()));
    EXPECT_FALSE(sender.SetClientInfo(NULL, "host"));
    EXPECT_EQ(uuid39, std::string(sender.GetStartMsg().client_uuid));
    EXPECT_TRUE(sender.SetStoragePath(std::string(511, 's')));
    EXPECT_FALSE(sender.SetStoragePath(std::string(512, 't')));
    EXPECT_EQ(std::string(511, 's'), std::string(sender.GetStartMsg().storage_path, 511));
}

TEST_F(MonitorMgrTest, SenderStartFailsWhileARefusedValueStands) {
    // A refused storage path must not leave the module streaming under the
    // path of the previous start.
    ASSERT_TRUE(sender_.SetServerInfo(3, "127.0.0.1", 9002));
    ASSERT_TRUE(sender_.SetStoragePath("/store/old"));
    ASSERT_TRUE(sender_.StartSender(0, 1, 1));
    EXPECT_FALSE(sender_.SetStoragePath(std::string(512, 'x')));
    EXPECT_FALSE(sender_.StartSender(0, 2, 1));
    EXPECT_FALSE(sender_.SetServerInfo(3, "host.example", 9002));
    EXPECT_FALSE(sender_.StartSender(0, 3, 1));
    EXPECT_EQ(1u, module_.RequestsOf(SEND_START).size());
    // Replacing both refused values makes the start possible again.
    EXPECT_TRUE(sender_.SetStoragePath("/store/new"));
    EXPECT_FALSE(sender_.StartSender(0, 4, 1));
    EXPECT_TRUE(sender_.SetServerInfo(3, "127.0.0.2", 9003));
    EXPECT_TRUE(sender_.StartSender(0, 5, 1));
    const std::vector<testkit::KernelRequest> starts = module_.RequestsOf(SEND_START);
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ("/store/new", starts[1].storage_path);
    EXPECT_EQ("127.0.0.2", starts[1].server_ip);
    EXPECT_EQ(9003, starts[1].server_port);
    EXPECT_EQ(5, starts[1].snap_time);
    EXPECT_EQ(0, starts[1].enable_crypto);
}

TEST_F(MonitorMgrTest, CacheCommandsIgnoreTheModulesAnswer) {
    // The module refuses these values; the agent reports nothing and the
    // module keeps its own settings.
    struct CacheCase {
        bool is_mode;
        long long value;
        int32_t answer;
    };
    const CacheCase cases[] = {
        {true, 0, -1},           {true, 1, 0},           {true, 2, 0},           {true, 3, -1},
        {false, 0, -1},          {false, 1048576, -1},   {false, 1048577, 0},    {false, 1073741823, 0},
        {false, 1073741824, -1}, {false, -1, -1},
    };
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.value));
        module_.ClearRequests();
        EXPECT_TRUE(c.is_mode ? sender_.SetCacheMode(static_cast<int>(c.value)) : sender_.SetCacheSize(c.value));
        ASSERT_EQ(1u, module_.RequestCount());
        EXPECT_EQ(c.answer, module_.Requests()[0].answer);
    }
    EXPECT_EQ(CDP_CACHE_MODE_DATA, module_.CacheMode());
    EXPECT_EQ(1073741823, module_.CacheSize());
}

TEST_F(MonitorMgrTest, SenderCommandsReportTheModulesAnswer) {
    // A sender the module could not start (no data server, or encryption
    // asked of a module loaded without a key) streams nothing: that is a
    // failure, and so is a command the module never answered.
    struct Case {
        const char* name;
        bool connects;
        testkit::ReplyFault fault;
        bool started;
    };
    const Case cases[] = {
        {"connected", true, testkit::ReplyFault::None, true},
        {"refused", false, testkit::ReplyFault::None, false},
        {"no reply", true, testkit::ReplyFault::Swallow, false},
        {"reply of the wrong type", true, testkit::ReplyFault::WrongType, false},
    };
    ASSERT_TRUE(sender_.SetServerInfo(3, "127.0.0.1", 9002));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Short only where no proper reply comes; a reply that does come
        // has the event wait.
        const uint32_t reply_ms = c.fault == testkit::ReplyFault::None ? kEventWaitMs : 300;
        bl::BlTimeouts::SetKernelSendStartReplyMs(reply_ms);
        bl::BlTimeouts::SetKernelReplyMs(reply_ms);
        module_.SetSenderConnects(c.connects);
        if (c.fault != testkit::ReplyFault::None) module_.AddReplyFault(c.fault, SEND_START);
        EXPECT_EQ(c.started, sender_.StartSender(0, 1, 1));
        if (c.fault != testkit::ReplyFault::None) module_.AddReplyFault(c.fault, SEND_STOP);
        EXPECT_EQ(c.fault == testkit::ReplyFault::None, sender_.StopSender(1));
    }
}

TEST_F(MonitorMgrTest, TheModulesSenderFinishesBeforeItReportsFinish) {
    ASSERT_TRUE(monitor_.StartMonitor(5, {bl::VolumeItem(0, "/dev/loop4", 1)}));
    ASSERT_TRUE(sender_.SetServerInfo(5, "127.0.0.1", 9002));
    ASSERT_TRUE(sender_.StartSender(0, 1, 1));
    module_.HoldChanges(3);
    module_.SetFinishPolls(2);
    // Finish: the link stays while the held changes go, then 4 until the
    // next start.
    EXPECT_TRUE(sender_.StopSender(0));
    EXPECT_EQ(CDP_AGENT_RUNNING, monitor_.QueryStatus());
    EXPECT_EQ(CDP_AGENT_RUNNING, monitor_.QueryStatus());
    EXPECT_EQ(0, module_.DeliveredChanges());
    EXPECT_EQ(CDP_AGENT_FINISH, monitor_.QueryStatus());
    EXPECT_EQ(3, module_.DeliveredChanges());
    EXPECT_EQ(0, module_.HeldChanges());
    EXPECT_FALSE(module_.SenderConnected());
    EXPECT_TRUE(sender_.StopSender(1));
    EXPECT_EQ(CDP_AGENT_FINISH, monitor_.QueryStatus());
    ASSERT_TRUE(sender_.StartSender(0, 2, 1));
    EXPECT_EQ(CDP_AGENT_RUNNING, monitor_.QueryStatus());

    // A link that fails while finishing: 2, the changes stay held, and a
    // new start ends the finish, which is asked again.
    module_.SetFinishPolls(0);
    module_.HoldChanges(2);
    module_.FailLinkWhileFinishing(1);
    EXPECT_TRUE(sender_.StopSender(0));
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());
    EXPECT_EQ(2, module_.HeldChanges());
    ASSERT_TRUE(sender_.StartSender(0, 3, 1));
    EXPECT_FALSE(module_.Finishing());
    EXPECT_EQ(CDP_AGENT_RUNNING, monitor_.QueryStatus());
    EXPECT_TRUE(sender_.StopSender(0));
    EXPECT_EQ(CDP_AGENT_FINISH, monitor_.QueryStatus());
    EXPECT_EQ(5, module_.DeliveredChanges());

    // Immediate stop, and a finish asked of a sender without a link, are
    // no finish; a new task's first device clears a finish.
    ASSERT_TRUE(sender_.StartSender(0, 4, 1));
    EXPECT_TRUE(sender_.StopSender(1));
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());
    EXPECT_TRUE(sender_.StopSender(0));
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());
    ASSERT_TRUE(sender_.StartSender(0, 5, 1));
    EXPECT_TRUE(sender_.StopSender(0));
    EXPECT_EQ(CDP_AGENT_FINISH, monitor_.QueryStatus());
    EXPECT_TRUE(monitor_.StopMonitor(5));
    EXPECT_EQ(CDP_AGENT_ERROR, monitor_.QueryStatus());
    ASSERT_TRUE(monitor_.StartMonitor(6, {bl::VolumeItem(0, "/dev/loop4", 1)}));
    EXPECT_EQ(CDP_AGENT_NETWORK_FAILURE, monitor_.QueryStatus());
}

}  // namespace
