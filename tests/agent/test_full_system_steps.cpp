// The full-system steps of a recovery: the agent in this process against the
// test servers, writing XFS and ext4 images onto loop devices. The
// partition manager is a stand-in behind its interface (it records the
// rebuild it is asked for and names the recreated volumes); the file-system
// repair runs the real tools, in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "common/cdp_recover_task.h"
#include "common/cdp_task.h"
#include "common/cdp_task_manager.h"
#include "define/ozm_common_error.h"
#include "event_wait.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_timeouts.h"
#include "part_manager/Linux/ozm_part_manager.h"
#include "src/cdp_linux_agent.h"
#include "storage/storage_fixtures.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"

namespace {

using agenttest::ScratchRoot;
using testkit::DataServer;

const int kTaskId = 9;

// What the stand-in partition manager was asked and how it answers; shared,
// since the task makes its manager through a factory.
struct PartState {
    std::mutex mu;
    int restore_result = 0;
    int fix_boot_result = 0;
    std::map<std::string, std::string> targets;  // source volume -> recreated one
    std::vector<std::string> calls;              // "restore", "target <name>", "fixboot", "undo"
    std::string document;
    std::vector<OzmDiskTarget> pairs;
    std::string changes;  // what a refused rebuild says it changed
};
PartState g_part;

class StandInPartManager : public OzmPartManager {
public:
    int ScanPartitonInfo(std::string&) override { return 1; }
    int RestorePartitonInfo(const std::string& part_info, const std::vector<OzmDiskTarget>& pairs) override {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.calls.push_back("restore");
        g_part.document = part_info;
        g_part.pairs = pairs;
        return g_part.restore_result;
    }
    std::string GetVolumeRecoveryTarget(const std::string& volume) override {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.calls.push_back("target " + volume);
        return g_part.targets.count(volume) != 0 ? g_part.targets[volume] : "";
    }
    int FixBoot() override {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.calls.push_back("fixboot");
        return g_part.fix_boot_result;
    }
    void UndoActivation() override {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.calls.push_back("undo");
    }
    std::string RebuildChanges() const override {
        std::lock_guard<std::mutex> lock(g_part.mu);
        return g_part.changes;
    }
};

OzmPartManager* NewStandIn() { return new StandInPartManager(); }

// Records every program the agent starts and lets it run, except those it
// is told to answer itself.
class RecordingRunner : public bl::IBlCommandRunner {
public:
    RecordingRunner() { _previous = bl::BlSetCommandRunner(this); }
    ~RecordingRunner() override { bl::BlSetCommandRunner(_previous); }
    void Answer(const std::string& program, int exit_code, const std::string& output) {
        std::lock_guard<std::mutex> lock(_mu);
        _answers[program] = std::make_pair(exit_code, output);
    }
    bool Run(const std::vector<std::string>& argv, const bl::BlCommandOptions&, bl::BlCommandResult* result) override {
        std::lock_guard<std::mutex> lock(_mu);
        _calls.push_back(argv);
        if (argv.empty() || _answers.count(argv[0]) == 0) return false;
        result->started = true;
        result->complete = true;
        result->wait_status = (_answers[argv[0]].first & 0xff) << 8;
        result->output = _answers[argv[0]].second;
        return true;
    }
    // The calls whose arguments name `device`.
    std::vector<std::vector<std::string>> CallsOn(const std::string& device) {
        std::lock_guard<std::mutex> lock(_mu);
        std::vector<std::vector<std::string>> out;
        for (const auto& c : _calls) {
            if (std::find(c.begin(), c.end(), device) != c.end()) out.push_back(c);
        }
        return out;
    }
    std::vector<std::vector<std::string>> CallsOf(const std::string& program) {
        std::lock_guard<std::mutex> lock(_mu);
        std::vector<std::vector<std::string>> out;
        for (const auto& c : _calls) {
            if (!c.empty() && c[0] == program) out.push_back(c);
        }
        return out;
    }

private:
    std::mutex _mu;
    std::map<std::string, std::pair<int, std::string>> _answers;
    std::vector<std::vector<std::string>> _calls;
    bl::IBlCommandRunner* _previous;
};

class FullSystemStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
        // The agent's threads are made later and share this namespace: the
        // XFS repair's mount never reaches the machine.
        if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";
        bl::BlTimeouts::SetClientPauseMs(50);
        bl::BlTimeouts::SetAckWaitMs(20000);
        {
            std::lock_guard<std::mutex> lock(g_part.mu);
            g_part.restore_result = 0;
            g_part.fix_boot_result = 0;
            g_part.targets.clear();
            g_part.calls.clear();
            g_part.changes.clear();
        }
        CCdpTask::SetPartManagerFactory(&NewStandIn);
        std::filesystem::create_directories(root_.Path("/stored"));
        std::filesystem::create_directories(root_.Path("/etc"));
        std::filesystem::create_directory_symlink("/proc", root_.Path("/proc"));
        std::filesystem::create_directory_symlink("/sys", root_.Path("/sys"));
        std::filesystem::create_symlink("/proc/self/mounts", root_.Path("/etc/mtab"));
    }
    void TearDown() override {
        if (agent_) agent_->Stop();
        agent_.reset();
        data_.Stop();
        control_.Stop();
        CCdpTask::SetPartManagerFactory(nullptr);
    }
    void StartAll(const std::string& partition_info, DataServer::Options d = DataServer::Options()) {
        testkit::ControlServer::Options c;
        c.link.encrypt = false;
        ASSERT_TRUE(control_.Start(c));
        d.encrypt = false;
        d.recovery_dir = root_.Path("/stored");
        d.partition_info = partition_info;
        ASSERT_TRUE(data_.Start(d));
        root_.WriteAgentFiles(control_.Port(), false);
        agent_.reset(new cdp::CdpLinuxAgent());
        ASSERT_TRUE(agent_->Init(root_.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE));
        ASSERT_TRUE(agent_->Start());
        testkit::AgentMessage m;
        ASSERT_TRUE(control_.WaitMessage(&m, testkit::kMsgHandshake, 30000));
    }
    // A source volume: a loop device formatted by `mkfs`, stored on the data
    // server as `name`.
    void StoreSource(const std::string& name, uint64_t bytes, const std::string& mkfs) {
        storagetest::LoopDevice source(bytes);
        ASSERT_TRUE(source.ok());
        ASSERT_EQ(0, storagetest::Shell(mkfs + " " + source.device() + " >/dev/null 2>&1"));
        ASSERT_EQ(0, storagetest::Shell("dd if=" + source.device() + " of=" + root_.Path("/stored/" + name) +
                                        " bs=1M conv=sparse status=none"));
    }
    std::string Order(int object_type, int rebuild, const std::vector<std::pair<std::string, std::string>>& volumes) {
        std::string list;
        for (const auto& v : volumes) {
            if (!list.empty()) list += ",";
            list += "{\"target_volume\":\"" + v.first + "\",\"data_source_path\":\"" + v.second + "\"}";
        }
        return "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"" + std::to_string(kTaskId) +
               "\",\"task_type\":\"2\",\"task_mode\":\"1\",\"object_type\":\"" + std::to_string(object_type) +
               "\",\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},"
               "\"recover_type\":\"1\",\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"" +
               std::to_string(data_.Port()) + "\",\"storage_path\":\"/s\",\"rebuild_flag\":\"" +
               std::to_string(rebuild) + "\",\"recovery_disk_list\":[{\"source_disk_name\":\"sdx\","
               "\"target_disk_name\":\"sdy\"}],\"volumes\":[" + list + "]}";
    }
    // Sends the order; the error code of the recovery's finish (code 7).
    // The real tools (mkfs, xfs_repair) under a sanitizer on a busy machine
    // took minutes: no total bound holds there, so the wait goes on while the
    // recovery advances and gives up only after an event wait without any
    // step (a hang).
    std::string Recover(const std::string& order, uint64_t seq) {
        if (!control_.SendOrder(seq, order)) return "not sent";
        std::string finish;
        return WaitFinish(&finish) ? finish : "no finish: " + finish;
    }
    // Waits for the finish (code 7) while the recovery keeps advancing; false
    // with the last progress seen in `finish` after an event wait without one.
    bool WaitFinish(std::string* finish) {
        auto finished = [&](int ms) {
            testkit::AgentMessage m;
            if (!control_.WaitMessage(&m, testkit::kMsgControl, ms)) return false;
            if (testkit::JsonScalar(m.json, "control_code") != "7") return false;  // no sign of a step
            *finish = testkit::JsonScalar(m.json, "error_code");
            return true;
        };
        std::string last;
        if (agenttest::WaitWhileAdvancing(finished, [&] { return Progress(); }, &last)) return true;
        *finish = "nothing advanced within the event wait; " + last;
        return false;
    }
    // What advances while a recovery works: the records served, the data
    // server's messages, the partition manager's calls, and the programs the
    // agent runs (each one started, and the processor time it uses).
    std::string Progress() {
        std::string text = "served " + std::to_string(data_.Served()) + ", data messages " +
                           std::to_string(data_.Messages().size()) + ", calls";
        for (const std::string& call : PartCalls()) text += " [" + call + "]";
        return text + ", programs" + agenttest::DescendantTicks();
    }
    std::vector<std::string> PartCalls() {
        std::lock_guard<std::mutex> lock(g_part.mu);
        return g_part.calls;
    }
    std::string AgentLog() {
        std::string all;
        std::error_code ec;
        const std::string dir = bl::BlLogManager::Instance().GetLogDir();
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file()) all += agenttest::ReadFile(it->path().string());
        }
        return all;
    }
    std::vector<std::string> StartTransPaths() {
        std::vector<std::string> out;
        for (const DataServer::Message& m : data_.Messages()) {
            if (m.control_code == "4") out.push_back(testkit::JsonScalar(m.json, "volume_path"));
        }
        return out;
    }
    bool Mounted(const std::string& mount_point) {
        const std::string table = agenttest::ReadFile("/proc/self/mountinfo");
        return table.find(" " + mount_point + " ") != std::string::npos;
    }

    ScratchRoot root_;
    testkit::ControlServer control_;
    DataServer data_;
    std::unique_ptr<cdp::CdpLinuxAgent> agent_;
};

// The rebuild is asked first with the data server's document and the order's
// disk pairs; each volume goes to the device the partition manager names;
// the XFS volume is mounted (nosuid, nodev, noexec) at the fixed mount point,
// unmounted and repaired twice, the ext4 volume is left as written; the boot
// repair comes last.
TEST_F(FullSystemStepsTest, RebuildThenRecreatedVolumesThenRepairsThenBoot) {
    StoreSource("srcx", 320u << 20, "mkfs.xfs -q -f");
    StoreSource("srce", 16u << 20, "mkfs.ext4 -q -F");
    storagetest::LoopDevice xfs_target(320u << 20);
    storagetest::LoopDevice ext_target(16u << 20);
    ASSERT_TRUE(xfs_target.ok() && ext_target.ok());
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.targets["sdx1"] = xfs_target.device().substr(5);
        g_part.targets["sdx2"] = ext_target.device().substr(5);
    }
    RecordingRunner runner;
    const std::string document = "{\"mbr\":\"x\",\"disk_list\":null,\"vg_list\":null}";
    StartAll(document);
    EXPECT_EQ("0", Recover(Order(1, 1, {{"sdx1", "srcx"}, {"sdx2", "srce"}}), 1)) << AgentLog();

    EXPECT_EQ((std::vector<std::string>{"restore", "target sdx1", "target sdx2", "fixboot"}), PartCalls());
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        EXPECT_EQ(document, g_part.document);
        ASSERT_EQ(1u, g_part.pairs.size());
        EXPECT_EQ("sdx", g_part.pairs[0].source_disk_name);
        EXPECT_EQ("sdy", g_part.pairs[0].target_disk_name);
    }
    EXPECT_EQ((std::vector<std::string>{"srcx", "srce"}), StartTransPaths());

    const std::string mount_point = root_.Path("/mnt/cdp");
    const std::string x = xfs_target.device();
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"blkid", "-p", "-o", "export", x},
                  {"mount", "-t", "xfs", "-o", "nosuid,nodev,noexec", x, mount_point},
                  {"xfs_repair", x},
                  {"xfs_repair", x}}),
              runner.CallsOn(x));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"umount", mount_point}}), runner.CallsOf("umount"));
    EXPECT_FALSE(Mounted(mount_point));
    // ext4 gets no repair: the target is the stored image, byte for byte.
    const std::string e = ext_target.device();
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"blkid", "-p", "-o", "export", e}}), runner.CallsOn(e));
    EXPECT_EQ(storagetest::Checksum(root_.Path("/stored/srce")), storagetest::Checksum(e));
    EXPECT_EQ(0, storagetest::Shell("e2fsck -fn " + e + " >/dev/null 2>&1"));
    EXPECT_EQ(0, storagetest::Shell("xfs_repair -n " + x + " >/dev/null 2>&1"));
}

// A repair that fails is logged with its output, and the recovery goes on. A
// boot repair that fails is logged too, and is the recovery's outcome: the
// volumes are written, but the system will not start; what the rebuild left
// active is undone for the next attempt. A mount that fails is not undone by
// an unmount.
TEST_F(FullSystemStepsTest, FailingRepairsAreLoggedWithTheirOutput) {
    StoreSource("srcx", 320u << 20, "mkfs.xfs -q -f");
    storagetest::LoopDevice xfs_target(320u << 20);
    ASSERT_TRUE(xfs_target.ok());
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.targets["sdx1"] = xfs_target.device().substr(5);
        g_part.fix_boot_result = OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED;
    }
    RecordingRunner runner;
    runner.Answer("mount", 32, "mount: wrong fs type, bad option, bad superblock\n");
    runner.Answer("xfs_repair", 1, "Phase 1 - find and verify superblock...\nbad primary superblock - bad magic\n");
    StartAll("{}");
    EXPECT_EQ("7045", Recover(Order(1, 1, {{"sdx1", "srcx"}}), 1));
    EXPECT_EQ((std::vector<std::string>{"restore", "target sdx1", "fixboot", "undo"}), PartCalls());
    EXPECT_TRUE(runner.CallsOf("umount").empty());
    EXPECT_EQ(2u, runner.CallsOf("xfs_repair").size());
    const std::string log = AgentLog();
    EXPECT_NE(std::string::npos, log.find("bad primary superblock - bad magic")) << log;
    EXPECT_NE(std::string::npos, log.find("xfs_repair " + xfs_target.device() + " failed (exit 1")) << log;
    EXPECT_NE(std::string::npos, log.find("wrong fs type, bad option")) << log;
    EXPECT_NE(std::string::npos, log.find("Fix boot failed, err:7045")) << log;
}

// Without a rebuild (object type 1 with rebuild_flag 0, or another object)
// neither the rebuild nor the boot repair runs and the volume is written by
// its own name; a rebuild that fails ends the recovery with its code before
// any volume is asked for or touched.
TEST_F(FullSystemStepsTest, RebuildOnlyWhenAskedAndItsFailureEndsTheRecovery) {
    StoreSource("srce", 16u << 20, "mkfs.ext4 -q -F");
    storagetest::LoopDevice target(16u << 20);
    ASSERT_TRUE(target.ok());
    const std::string name = target.device().substr(5);
    RecordingRunner runner;
    StartAll("{}");
    EXPECT_EQ("0", Recover(Order(1, 0, {{name, "srce"}}), 1));
    EXPECT_EQ("0", Recover(Order(0, 1, {{name, "srce"}}), 2));
    EXPECT_TRUE(PartCalls().empty());
    EXPECT_EQ(storagetest::Checksum(root_.Path("/stored/srce")), storagetest::Checksum(target.device()));
    EXPECT_EQ(2u, runner.CallsOf("blkid").size());

    ASSERT_EQ(0, storagetest::Shell("dd if=/dev/zero of=" + target.device() + " bs=1M count=1 conv=fsync status=none"));
    const uint64_t before = storagetest::Checksum(target.device());
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.restore_result = OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND;
        g_part.targets["sdx1"] = name;
    }
    const size_t trans_before = StartTransPaths().size();
    EXPECT_EQ("7046", Recover(Order(1, 1, {{"sdx1", "srce"}}), 3));
    EXPECT_EQ((std::vector<std::string>{"restore"}), PartCalls());
    EXPECT_EQ(trans_before, StartTransPaths().size());
    EXPECT_EQ(before, storagetest::Checksum(target.device()));

    // A rebuild refused after it had removed old volume groups: the log says
    // what went, next to the failure.
    const std::string changes =
        "Rebuild refused after the old volume groups vg_old (uuid x1Yz2a-0000-0000-0000-0000-0000-000000) were "
        "removed from the target disks.";
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.restore_result = OZM_ERROR_CDP_RESTORE_LVM;
        g_part.changes = changes;
        g_part.calls.clear();
    }
    EXPECT_EQ("7049", Recover(Order(1, 1, {{"sdx1", "srce"}}), 4));
    EXPECT_EQ(trans_before, StartTransPaths().size());
    const std::string log = AgentLog();
    EXPECT_NE(std::string::npos, log.find("Rebuild partition table failed, err:7049")) << log;
    EXPECT_NE(std::string::npos, log.find(changes)) << log;
}

// No boot repair after a volume that failed or a stop: the recovery ends
// with that volume's code, and what the rebuild left active is undone.
TEST_F(FullSystemStepsTest, NoBootRepairAfterAFailedOrStoppedVolume) {
    StoreSource("srce", 16u << 20, "mkfs.ext4 -q -F");
    storagetest::LoopDevice target(16u << 20);
    ASSERT_TRUE(target.ok());
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.targets["sdx1"] = target.device().substr(5);
    }
    RecordingRunner runner;
    DataServer::Options d;
    d.serve_chunk = 65536;
    d.serve_fault = DataServer::Options::ServeFault::Stall;
    d.fault_at = 3;
    StartAll("{}", d);

    // Stopped while the data server holds the volume back.
    ASSERT_TRUE(control_.SendOrder(1, Order(1, 1, {{"sdx1", "srce"}})));
    for (int i = 0; i < 600 && data_.Served() < 3; ++i) usleep(100000);
    ASSERT_GE(data_.Served(), 3);
    ASSERT_TRUE(control_.SendOrder(2, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"" +
                                          std::to_string(kTaskId) + "\"}"));
    std::string finish;
    EXPECT_TRUE(WaitFinish(&finish)) << finish;
    EXPECT_EQ("112", finish);
    EXPECT_EQ((std::vector<std::string>{"restore", "target sdx1", "undo"}), PartCalls());

    // A volume the rebuild made nothing for cannot be opened.
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.calls.clear();
    }
    EXPECT_EQ("80", Recover(Order(1, 1, {{"sdx9", "srce"}}), 3));
    EXPECT_EQ((std::vector<std::string>{"restore", "target sdx9", "undo"}), PartCalls());
}

// A rebuild with no volume to write still rebuilds, and repairs the boot
// loader of what it rebuilt.
TEST_F(FullSystemStepsTest, ARebuildWithAnEmptyVolumeList) {
    RecordingRunner runner;
    const std::string document = "{\"mbr\":\"y\",\"disk_list\":null,\"vg_list\":null}";
    StartAll(document);
    EXPECT_EQ("0", Recover(Order(1, 1, {}), 1));
    EXPECT_EQ((std::vector<std::string>{"restore", "fixboot"}), PartCalls());
    std::lock_guard<std::mutex> lock(g_part.mu);
    EXPECT_EQ(document, g_part.document);
    EXPECT_TRUE(StartTransPaths().empty());
}

// Under a rebuild, a target volume whose name holds '-' (a device-mapper
// name) is written under /dev/mapper/, whatever name the rebuild gave it;
// one without '-' under /dev/. Neither exists here: the recovery names the
// path it looked for and ends before asking for any data.
TEST_F(FullSystemStepsTest, TargetNamesHoldingADashAreDeviceMapperNames) {
    {
        std::lock_guard<std::mutex> lock(g_part.mu);
        g_part.targets["centos-root"] = "wl--absent-root";
        g_part.targets["sdx2"] = "wl-absent-part";
    }
    RecordingRunner runner;
    StartAll("{}");
    EXPECT_EQ("80", Recover(Order(1, 1, {{"centos-root", "a"}}), 1));
    EXPECT_EQ("80", Recover(Order(1, 1, {{"sdx2", "b"}}), 2));
    const std::string log = AgentLog();
    EXPECT_NE(std::string::npos, log.find("/dev/mapper/wl--absent-root does not exist")) << log;
    EXPECT_NE(std::string::npos, log.find("/dev/wl-absent-part does not exist")) << log;
    EXPECT_TRUE(StartTransPaths().empty());
}

}  // namespace

// The ext repair is a member nothing in the agent calls; tests reach it here.
struct CCdpRecoverTaskTestAccess {
    static bool FixExtFS(CCdpRecoverTask& task, const std::string& dev) { return task._FixExtFS(dev); }
};

namespace {

// Two forced e2fsck runs, 2 s apart; a file system with errors it corrected
// counts as repaired, one it could not repair does not.
TEST(RecoveryExtRepairTest, TwoForcedChecksAndTheirOutcome) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
    storagetest::LoopDevice disk(16u << 20);
    ASSERT_TRUE(disk.ok());
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + disk.device() + " >/dev/null 2>&1"));
    CCdpRecoverTask task(nullptr);
    {
        RecordingRunner runner;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(CCdpRecoverTaskTestAccess::FixExtFS(task, disk.device()));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
        const std::vector<std::string> check = {"e2fsck", "-fy", disk.device()};
        EXPECT_EQ((std::vector<std::vector<std::string>>{check, check}), runner.CallsOn(disk.device()));
    }
    {
        RecordingRunner runner;
        runner.Answer("e2fsck", 1, "errors corrected\n");
        EXPECT_TRUE(CCdpRecoverTaskTestAccess::FixExtFS(task, disk.device()));
        runner.Answer("e2fsck", 4, "UNEXPECTED INCONSISTENCY; RUN fsck MANUALLY.\n");
        EXPECT_FALSE(CCdpRecoverTaskTestAccess::FixExtFS(task, disk.device()));
        EXPECT_EQ(4u, runner.CallsOf("e2fsck").size());
    }
    EXPECT_EQ(0, storagetest::Shell("e2fsck -fn " + disk.device() + " >/dev/null 2>&1"));
}

}  // namespace
