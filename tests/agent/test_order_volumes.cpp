// The volume list of a backup order: bounded, no block device twice, no two
// volumes that share blocks (checked on real loop devices, one of them
// partitioned); and a start of monitoring, which pauses after every volume on
// the core thread, ends as soon as the core agent stops.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_message_handler.h"
#include "common/cdp_task_manager.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_timeouts.h"
#include "storage/storage_fixtures.h"

namespace {

using agenttest::ScratchRoot;
using agenttest::WaitFor;

class NoService : public ICdpCommonAgent {
public:
    CdpCoreAgent* GetCdpCoreAgent() override { return nullptr; }
};

std::string BaseName(const std::string& device) { return device.substr(device.rfind('/') + 1); }

std::string BackupOrder(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += ",";
        list += "{\"volume_name\":\"" + name + "\"}";
    }
    return "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"7\",\"task_type\":\"1\","
           "\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\","
           "\"offset\":\"0\"},\"is_cdp\":true,\"volumes\":[" +
           list + "],\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"9002\",\"storage_path\":\"/s\","
                  "\"user_uuid\":\"u\"}";
}

class OrderVolumesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.InitConfig(false));
        // Device stacks are read from the machine's sysfs.
        std::filesystem::create_directory_symlink("/sys", root_.Path("/sys"));
    }
    ScratchRoot root_;
    fw::BfClient client_;
    NoService service_;
};

TEST_F(OrderVolumesTest, DuplicateOverlappingAndTooManyVolumesAreRefusedBeforeAnythingStarts) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
    storagetest::LoopDevice plain(4 << 20);
    storagetest::LoopDevice other(4 << 20);
    storagetest::LoopDevice disk(8 << 20, "msdos");
    if (!plain.ok() || !other.ok() || !disk.ok()) GTEST_SKIP() << "no loop device";
    const std::string part_path = disk.Partition(1);
    if (part_path.empty()) GTEST_SKIP() << "no partition node";
    const std::string a = BaseName(plain.device());
    const std::string b = BaseName(other.device());
    const std::string d = BaseName(disk.device());
    const std::string p = BaseName(part_path);
    // A second node of a's block device under another name.
    struct stat st;
    ASSERT_EQ(stat(plain.device().c_str(), &st), 0);
    const std::string alias = "wardlenalias" + std::to_string(getpid());
    ASSERT_EQ(mknod(("/dev/" + alias).c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    struct RemoveAlias {
        std::string path;
        ~RemoveAlias() { unlink(path.c_str()); }
    } remove_alias{"/dev/" + alias};

    const std::vector<std::string> too_many(CCdpMessageHandler::kMaxOrderVolumes + 1, a);
    const std::vector<std::string> ten_thousand(10000, a);
    const std::vector<std::string> at_bound(CCdpMessageHandler::kMaxOrderVolumes, a);
    struct Case {
        const char* name;
        std::vector<std::string> volumes;
        int code;
    } cases[] = {
        {"one volume", {a}, 0},
        {"two devices", {a, b}, 0},
        {"a partition and another device", {p, a}, 0},
        {"the same name twice", {a, b, a}, OZM_ERROR_PARAM_INVALID},
        {"two names of one device", {a, alias}, OZM_ERROR_PARAM_INVALID},
        {"a disk and its partition", {d, p}, OZM_ERROR_PARAM_INVALID},
        {"a partition and its disk", {p, b, d}, OZM_ERROR_PARAM_INVALID},
        {"250 of one name: bounded, but duplicates", at_bound, OZM_ERROR_PARAM_INVALID},
        {"251 volumes", too_many, OZM_ERROR_CDP_TASK_TOO_MANY_VOLUMES},
        {"10,000 volumes", ten_thousand, OZM_ERROR_CDP_TASK_TOO_MANY_VOLUMES},
    };
    CdpCoreAgent core(&client_, &service_, root_.ConfDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CCdpMessageHandler::CheckOrderVolumes(7, c.volumes), c.code);
        if (c.code == 0) continue;
        // Through the start order: refused at once, nothing monitored, no
        // task made.
        cdp::CdpMsgC2AStartBackupTask order;
        ASSERT_TRUE(order.Load(BackupOrder(c.volumes)));
        unsigned long start_time = 99;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(CCdpMessageHandler(&core).NewBackupTask(order, start_time), c.code);
        // Far less than one monitoring pause per volume.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
        EXPECT_EQ(CCdpTaskManager::Instance().GetTask(0), nullptr);
    }
}

std::string RecoveryOrder(const std::string& target) {
    return "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"7\",\"task_type\":\"2\","
           "\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\","
           "\"offset\":\"0\"},\"recover_type\":\"1\",\"storage_server_ip\":\"127.0.0.1\","
           "\"storage_server_port\":\"9002\",\"storage_path\":\"/s\",\"volumes\":[{\"target_volume\":\"" +
           target + "\",\"data_source_path\":\"a\"}]}";
}

// A recovery target that exists must be a block device: a character device
// (the task would open /dev/watchdog and arm it, or make a terminal the
// agent's own), a file or a directory is refused with the order, and the
// task that would open it is never made.
TEST_F(OrderVolumesTest, RecoveryTargetsThatAreNoBlockDeviceAreRefusedWithTheOrder) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (nodes under /dev)";
    const std::string tag = std::to_string(getpid());
    const std::string fifo = "wardlenfifo" + tag;
    const std::string chr = "wardlenchr" + tag;
    const std::string file = "wardlenfile" + tag;
    const std::string dir = "wardlendir" + tag;
    struct Remove {
        std::vector<std::string> paths;
        ~Remove() {
            for (const std::string& p : paths) remove(p.c_str());
        }
    } remove_nodes{{"/dev/" + fifo, "/dev/" + chr, "/dev/" + file, "/dev/" + dir}};
    ASSERT_EQ(mkfifo(("/dev/" + fifo).c_str(), 0600), 0);
    ASSERT_EQ(mknod(("/dev/" + chr).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // as /dev/null
    agenttest::WriteFile("/dev/" + file, "not a device");
    ASSERT_EQ(mkdir(("/dev/" + dir).c_str(), 0700), 0);
    storagetest::LoopDevice loop(64 << 10);
    if (!loop.ok()) GTEST_SKIP() << "no loop device";
    storagetest::FifoWatch watch("/dev/" + fifo);
    ASSERT_TRUE(watch.ok());

    const std::string refused[] = {"null", chr, fifo, file, dir};
    CdpCoreAgent core(&client_, &service_, root_.ConfDir());
    for (const std::string& target : refused) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(CCdpMessageHandler::IsPossibleTarget("/dev/" + target));
        cdp::CdpMsgC2AStartRecoverTask order;
        ASSERT_TRUE(order.Load(RecoveryOrder(target)));
        unsigned long start_time = 0;
        EXPECT_EQ(CCdpMessageHandler(&core).NewRecorverTask(order, start_time), OZM_ERROR_PARAM_INVALID);
        EXPECT_EQ(CCdpTaskManager::Instance().GetTask(0), nullptr);
    }
    // Still possible: a block device, and a target that is not there yet.
    EXPECT_TRUE(CCdpMessageHandler::IsPossibleTarget(loop.device()));
    EXPECT_TRUE(CCdpMessageHandler::IsPossibleTarget("/dev/wardlennone" + tag));
    EXPECT_FALSE(watch.OpenedForWriting());
}

// Answers every command with success, as the module does for devices it can
// monitor, and counts them.
class AcceptingChannel : public bl::IKernelChannel {
public:
    int Exchange(const char*, uint32_t, char* reply, uint32_t reply_cap, uint32_t) override {
        ++commands;
        const uint32_t n = reply_cap < CDP_NETLINK_MSG_LEN ? reply_cap : CDP_NETLINK_MSG_LEN;
        memset(reply, 0, n);
        const uint32_t len = CDP_NETLINK_MSG_LEN + 16;
        const uint16_t type = 18;
        memcpy(reply, &len, 4);
        memcpy(reply + 4, &type, 2);
        return static_cast<int>(n);
    }
    std::atomic<int> commands{0};
};

TEST_F(OrderVolumesTest, TheCoreAgentsStopEndsAStartOfMonitoringAtOnce) {
    bl::BlTimeouts::SetMonitorStartPauseMs(2000);
    std::shared_ptr<AcceptingChannel> channel(new AcceptingChannel());
    bl::BlMonitorMgrLinux monitor(channel);
    const std::vector<bl::VolumeItem> items(100, bl::VolumeItem(0, "/dev/wardlen-test", 1));
    std::unique_ptr<CdpCoreAgent> core(new CdpCoreAgent(&client_, &service_, root_.ConfDir()));
    core->StartCoreAgent();
    // As on the core thread: 100 volumes would hold it for 200 s.
    std::future<bool> started = std::async(std::launch::async, [&] { return monitor.StartMonitor(7, items); });
    ASSERT_TRUE(WaitFor([&] { return channel->commands.load() >= 1; }, wardlentest::kEventWaitMs));
    core.reset();  // BeginStop, then the join
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_LT(channel->commands.load(), 100);

    // A core agent started again monitors in full again.
    bl::BlTimeouts::SetMonitorStartPauseMs(1);
    core.reset(new CdpCoreAgent(&client_, &service_, root_.ConfDir()));
    core->StartCoreAgent();
    const int before = channel->commands.load();
    EXPECT_TRUE(monitor.StartMonitor(7, std::vector<bl::VolumeItem>(3, bl::VolumeItem(0, "/dev/x", 1))));
    EXPECT_EQ(channel->commands.load() - before, 3);
    core.reset();
    bl::BlTimeouts::SetMonitorStartPauseMs(2000);
}

}  // namespace
