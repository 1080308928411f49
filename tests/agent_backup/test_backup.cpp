// The backup end to end: the agent's service in this process, ordered by the
// test control server, copying loop devices to the test data server while the
// kernel module's stand-in answers its netlink commands. Covers the main
// road, the control message dispatch, stop and link loss during the copy,
// supervision driven by the stand-in's status, the checks made when an order
// arrives, a read that comes back empty, and the real kernel channel of this
// machine (no module).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "daemon/daemon_process.h"
#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "common/cdp_backup_task.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_task_manager.h"
#include "libbasic/bl_timeouts.h"
#include "libbasic/bl_volume.h"
#include "part_manager/Linux/ozm_part_manager.h"
#include "src/cdp_linux_agent.h"
#include "testkit/refusing_port.h"
#include "storage/storage_fixtures.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"
#include "testkit/kernel_module_stand_in.h"

namespace {

using agenttest::ScratchRoot;
using agenttest::WaitFor;
using testkit::AgentMessage;
using testkit::DataServer;
using testkit::JsonScalar;
using testkit::KernelModuleStandIn;

const int kChunk = 512 * 1024;
const char* const kDocument = "{\"disk_list\":null,\"mbr\":\"\",\"vg_list\":null}";

// ---------------------------------------------------------------- seams

std::atomic<int> g_flushes{0};
std::mutex g_flush_mutex;
std::vector<std::chrono::steady_clock::time_point> g_flush_times;
void CountFlush() {
    {
        std::lock_guard<std::mutex> lock(g_flush_mutex);
        g_flush_times.push_back(std::chrono::steady_clock::now());
    }
    ++g_flushes;
}
std::vector<std::chrono::steady_clock::time_point> FlushTimes() {
    std::lock_guard<std::mutex> lock(g_flush_mutex);
    return g_flush_times;
}

// The partition scan is its own subsystem with its own tests; here it gives
// a fixed document, or fails on request.
std::atomic<bool> g_scan_fails{false};
class FixedPartManager : public OzmPartManager {
public:
    int ScanPartitonInfo(std::string& part_info) override {
        if (g_scan_fails.load()) return 1;
        part_info = kDocument;
        return 0;
    }
    int RestorePartitonInfo(const std::string&, const std::vector<OzmDiskTarget>&) override { return 1; }
    std::string GetVolumeRecoveryTarget(const std::string&) override { return ""; }
    int FixBoot() override { return 1; }
};
OzmPartManager* NewFixedPartManager() { return new FixedPartManager(); }

using agenttest::ParseJson;

std::string FileSha256(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(md), len);
}

// A loop device filled with random bytes.
struct Volume {
    Volume(uint64_t bytes, unsigned seed) : loop(bytes) {
        if (!loop.ok()) return;
        const int fd = open(loop.device().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::mt19937 gen(seed);
        std::vector<char> buf(1 << 20);
        uint64_t done = 0;
        const uint64_t size = bytes / 512 * 512;
        while (done < size) {
            for (char& c : buf) c = static_cast<char>(gen());
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
            if (pwrite(fd, buf.data(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n)) break;
            done += n;
        }
        fsync(fd);
        close(fd);
        filled = done == size;
    }
    std::string Name() const { return loop.device().substr(5); }  // "loopN"
    storagetest::LoopDevice loop;
    bool filled = false;
};

// A volume whose reads come back empty from the second chunk on.
class EmptyReadVolume : public bl::BlVolume {
public:
    explicit EmptyReadVolume(const std::string& name) : bl::BlVolume(name) {}
    bool Open(bool) override { return true; }
    bool Close() override { return true; }
    bool Read(char* buf, int64_t offset, int64_t len, int64_t* ret) override {
        if (offset == 0) {
            memset(buf, 0x5a, static_cast<size_t>(len));
            *ret = len;
        } else {
            *ret = 0;
        }
        return true;
    }
    bool Write(char*, int64_t, int64_t, int64_t*) override { return false; }
    bool Lock() override { return false; }
    bool UnLock() override { return false; }
    int64_t GetSize() override { return 0; }
};

class EmptyReadTask : public CCdpBackupTask {
public:
    explicit EmptyReadTask(CdpCoreAgent* core) : CCdpBackupTask(core) {}
    // The thread calls virtual members to its end: it is joined before this
    // part of the object goes.
    ~EmptyReadTask() override { StopTask(); }

protected:
    bl::BlVolume* OpenVolume(const std::string& path) override { return new EmptyReadVolume(path); }
};

// ---------------------------------------------------------------- fixture

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
        bl::BlTimeouts::SetClientPauseMs(50);
        bl::BlTimeouts::SetMasterRetryMs(100);
        bl::BlTimeouts::SetAuthBackoffStepMs(50);
        bl::BlTimeouts::SetAuthBackoffCapMs(200);
        bl::BlTimeouts::SetQueueClearWaitMs(10);
        // Generous: the finish waits until the data server has taken every
        // record of the copy, which takes a while on a loaded machine.
        bl::BlTimeouts::SetAckWaitMs(wardlentest::kEventWaitMs);
        bl::BlTimeouts::SetMonitorStartPauseMs(10);
        bl::BlTimeouts::SetSupervisionPassMs(100);
        bl::BlTimeouts::SetSupervisionLinkDownPassMs(60);
        bl::BlTimeouts::SetDiskFlushSecondMs(1);  // the 300 s period takes 300 ms
        bl::BlTimeouts::SetTaskStopGraceMs(2000);
        bl::SelectTestKernelChannel(true, testkit::KernelPortOfThisRun());
        CCdpBackupTask::SetDiskFlushStep(&CountFlush);
        CCdpTask::SetPartManagerFactory(&NewFixedPartManager);
        g_flushes = 0;
        {
            std::lock_guard<std::mutex> lock(g_flush_mutex);
            g_flush_times.clear();
        }
        g_scan_fails = false;
        ASSERT_TRUE(stand_in_.Start());
    }
    void TearDown() override {
        if (agent_) agent_->Stop();
        agent_.reset();
        control_.Stop();
        data_.Stop();
        stand_in_.Stop();
        bl::SelectTestKernelChannel(false);
        CCdpBackupTask::SetDiskFlushStep(nullptr);
        CCdpTask::SetPartManagerFactory(nullptr);
    }

    void StartServers(bool crypto = true, uint64_t data_rate = 0) {
        crypto_ = crypto;
        testkit::ControlServer::Options c;
        c.link.encrypt = crypto;
        c.link.key_text = agenttest::kKeyText;
        ASSERT_TRUE(control_.Start(c));
        DataServer::Options d;
        d.encrypt = crypto;
        d.key_text = agenttest::kKeyText;
        d.image_dir = root_.Dir();
        d.max_read_bytes_per_second = data_rate;
        ASSERT_TRUE(data_.Start(d));
    }
    void StartAgent() {
        root_.WriteAgentFiles(control_.Port(), crypto_);
        agent_.reset(new cdp::CdpLinuxAgent());
        ASSERT_TRUE(agent_->Init(root_.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE));
        ASSERT_TRUE(agent_->Start());
        AgentMessage m;
        ASSERT_TRUE(control_.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kEventWaitMs));
        // The handshake's acknowledgement reaches the agent through a pool
        // worker; orders are queued behind its handling anyway.
    }

    std::string Order(const std::vector<std::string>& volumes, int task_id = 7, const std::string& ip = "127.0.0.1",
                      int port = -1, int task_mode = 1, int module_type = 8) {
        std::string list;
        for (const std::string& v : volumes) {
            list += std::string(list.empty() ? "" : ",") + "{\"volume_name\":\"" + v + "\"}";
        }
        return "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"" + std::to_string(task_id) +
               "\",\"task_type\":\"1\",\"task_mode\":\"" + std::to_string(task_mode) +
               "\",\"object_type\":\"0\",\"module_type\":\"" + std::to_string(module_type) +
               "\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"is_cdp\":true,\"volumes\":[" + list +
               "],\"storage_server_ip\":\"" + ip + "\",\"storage_server_port\":\"" +
               std::to_string(port < 0 ? data_.Port() : port) +
               "\",\"storage_path\":\"/store/t7\",\"user_uuid\":\"user-1\"}";
    }

    // Sends an order and waits for the reply carrying its packet sequence.
    bool Ask(uint64_t seq, const std::string& json, AgentMessage* reply, int timeout_ms = wardlentest::kEventWaitMs) {
        if (!control_.SendOrder(seq, json)) return false;
        return WaitReply(seq, reply, timeout_ms);
    }
    bool WaitReply(uint64_t seq, AgentMessage* reply, int timeout_ms = wardlentest::kEventWaitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            AgentMessage m;
            if (!control_.WaitMessage(&m, testkit::kMsgAck, 100)) continue;
            if (m.packet_seq == seq) {
                *reply = m;
                return true;
            }
        }
        return false;
    }
    // The next control message (type 2) with this control code.
    bool WaitControl(const std::string& code, AgentMessage* out, int timeout_ms = wardlentest::kEventWaitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            AgentMessage m;
            if (!control_.WaitMessage(&m, testkit::kMsgControl, 100)) continue;
            if (JsonScalar(m.json, "control_code") == code) {
                *out = m;
                return true;
            }
        }
        return false;
    }
    std::vector<DataServer::Message> DataMessages(const std::string& code) {
        std::vector<DataServer::Message> out;
        for (const DataServer::Message& m : data_.Messages()) {
            if (m.control_code == code) out.push_back(m);
        }
        return out;
    }
    size_t Count(uint32_t op) { return stand_in_.RequestsOf(op).size(); }
    size_t ControlCount(const std::string& code) {
        size_t n = 0;
        for (const AgentMessage& m : control_.Messages()) {
            if (m.type == testkit::kMsgControl && JsonScalar(m.json, "control_code") == code) ++n;
        }
        return n;
    }
    CCdpBackupTask* Task() {
        CCdpTask* t = CCdpTaskManager::Instance().GetTask(0);
        return t != nullptr && t->GetTaskType() == 1 ? static_cast<CCdpBackupTask*>(t) : nullptr;
    }
    // Starts a backup of `volumes` and waits until it supervises.
    void RunBackupToSupervision(const std::vector<std::string>& volumes, int module_type = 8) {
        AgentMessage reply;
        ASSERT_TRUE(Ask(1, Order(volumes, 7, "127.0.0.1", -1, 1, module_type), &reply));
        ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
        AgentMessage finish;
        ASSERT_TRUE(WaitControl("6", &finish));
        ASSERT_EQ(JsonScalar(finish.json, "error_code"), "0");
        ASSERT_TRUE(WaitFor([&] { return Task() != nullptr && Task()->IsSupervising(); }, wardlentest::kEventWaitMs));
    }

    ScratchRoot root_;
    bool crypto_ = true;
    testkit::ControlServer control_;
    DataServer data_;
    KernelModuleStandIn stand_in_;
    std::unique_ptr<cdp::CdpLinuxAgent> agent_;
};

// ---------------------------------------------------------------- main road

class BackupMainRoad : public BackupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BackupMainRoad, TwoVolumesReachTheDataServerWhole) {
    // Loop devices come in whole sectors: 3 MiB and one sector leaves a last
    // record shorter than the others.
    const uint64_t size = 3 * 1024 * 1024 + 512;
    Volume a(size, 1), b(size, 2);
    ASSERT_TRUE(a.filled && b.filled);
    StartServers(GetParam());
    StartAgent();

    AgentMessage reply;
    ASSERT_TRUE(Ask(41, Order({a.Name(), b.Name()}), &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "0");
    EXPECT_EQ(JsonScalar(reply.json, "sequence"), "0");
    const std::string start_time = JsonScalar(reply.json, "start_time");
    ASSERT_FALSE(start_time.empty());
    const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t t = std::stoll(start_time);
    EXPECT_GT(t, now_us - 15000000);  // about ten seconds before the start
    EXPECT_LT(t, now_us - 9000000);

    AgentMessage finish;
    ASSERT_TRUE(WaitControl("6", &finish));
    EXPECT_EQ(JsonScalar(finish.json, "error_code"), "0");
    EXPECT_EQ(JsonScalar(finish.json, "task_id"), "7");

    // The data link: handshake, start with the volumes and the document,
    // the records, one separator, the finish.
    const std::vector<DataServer::Message> all = data_.Messages();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].type, testkit::kMsgHandshake);
    const std::vector<DataServer::Message> starts = DataMessages("1");
    ASSERT_EQ(starts.size(), 1u);
    const Json::Value start = ParseJson(starts[0].json);
    EXPECT_EQ(start["start_time"].asString(), start_time);
    EXPECT_EQ(start["task_type"].asString(), "1");
    EXPECT_EQ(start["task_mode"].asString(), "1");
    EXPECT_EQ(start["partition_info"].asString(), kDocument);
    EXPECT_EQ(start["storage_path"].asString(), "/store/t7");
    ASSERT_EQ(start["volumes"].size(), 2u);
    EXPECT_EQ(start["volumes"][0]["vol_name"].asString(), a.Name());
    EXPECT_EQ(start["volumes"][0]["vol_size"].asString(), std::to_string(size));
    const std::vector<DataServer::Message> finishes = DataMessages("2");
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(JsonScalar(finishes[0].json, "error_code"), "0");
    EXPECT_EQ(data_.Records(), 2 * 7);  // 6 whole chunks and a short one each
    EXPECT_EQ(data_.Separators(), 1);
    EXPECT_EQ(data_.ProtocolErrors(), 0) << data_.LastProtocolError();
    EXPECT_EQ(FileSha256(data_.ImagePath(a.Name())), FileSha256(a.loop.device()));
    EXPECT_EQ(FileSha256(data_.ImagePath(b.Name())), FileSha256(b.loop.device()));

    // Progress went out on the control link.
    bool progress = false;
    for (const AgentMessage& m : control_.Messages()) {
        if (m.type == testkit::kMsgHeartbeat && JsonScalar(m.json, "task_id") == "7") progress = true;
    }
    EXPECT_TRUE(progress);

    // The module: monitoring of both devices, then its sender started with
    // the data server, the storage path and the backup's time.
    const std::vector<testkit::KernelRequest> monitors = stand_in_.RequestsOf(testkit::kOpMonitorStart);
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].path, a.loop.device());
    EXPECT_EQ(monitors[0].first_volume, 1);
    EXPECT_EQ(monitors[1].path, b.loop.device());
    EXPECT_EQ(monitors[1].task_id, 7);
    const std::vector<testkit::KernelRequest> sends = stand_in_.RequestsOf(testkit::kOpSendStart);
    ASSERT_GE(sends.size(), 1u);
    EXPECT_EQ(sends[0].server_ip, "127.0.0.1");
    EXPECT_EQ(sends[0].server_port, data_.Port());
    EXPECT_EQ(sends[0].storage_path, "/store/t7");
    EXPECT_EQ(sends[0].snap_time, t);
    EXPECT_EQ(sends[0].is_cdp, 1);
    EXPECT_EQ(sends[0].enable_crypto, GetParam() ? 1 : 0);
    EXPECT_GE(g_flushes.load(), 1);  // before the copy

    // A stop ends supervision: the module's sender and monitoring stop.
    ASSERT_TRUE(Ask(42, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}", &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "0");
    EXPECT_GE(Count(testkit::kOpMonitorStop), 1u);
    EXPECT_EQ(CCdpTaskManager::Instance().GetTask(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Crypto, BackupMainRoad, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

// ---------------------------------------------------------------- dispatch

TEST_F(BackupTest, DispatchTable) {
    Volume v(1024 * 1024, 3);
    ASSERT_TRUE(v.filled);
    StartServers();
    StartAgent();
    const std::string refresh = "{\"control_type\":\"0\",\"control_code\":\"1\"}";
    struct Case {
        const char* name;
        std::string json;
        std::string code;        // the reply's error_code
        std::string sequence;    // its JSON "sequence"
    } cases[] = {
        {"refresh", refresh, "0", "SEQ"},
        {"unknown control code", "{\"control_type\":\"0\",\"control_code\":\"9\"}", "501", "SEQ"},
        {"no control code", "{\"control_type\":\"0\"}", "501", "SEQ"},
        {"not JSON", "{control", "501", "SEQ"},
        {"start that does not load", "{\"control_type\":\"0\",\"control_code\":\"2\"}", "501", "0"},
        {"task type 5", "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_type\":\"5\",\"task_mode\":\"1\","
                        "\"object_type\":\"0\",\"module_type\":\"8\",\"break_point\":{},\"is_cdp\":true,"
                        "\"volumes\":[]}",
         "1", "0"},
        {"stop without a task, other id", "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"99\"}", "0",
         "SEQ"},
        {"real-time without a task", Order({v.Name()}, 7, "127.0.0.1", -1, 4), "7005", "0"},
        {"name with ..", Order({"../sda"}), "250", "0"},
        {"name with a leading /", Order({"/dev/" + v.Name()}), "250", "0"},
        {"name with a leading -", Order({"-rf"}), "250", "0"},
        {"name with a shell character", Order({v.Name() + ";x"}), "250", "0"},
        {"name of no device", Order({"wardlen-no-such-dev"}), "250", "0"},
        {"name of a file, not a block device", Order({"null"}), "250", "0"},
        {"address not IPv4", Order({v.Name()}, 7, "::1"), "250", "0"},
        {"address cut short", Order({v.Name()}, 7, "127.0.0"), "250", "0"},
        {"host name", Order({v.Name()}, 7, "localhost"), "250", "0"},
        {"port 0", Order({v.Name()}, 7, "127.0.0.1", 0), "250", "0"},
        {"port 65536", Order({v.Name()}, 7, "127.0.0.1", 65536), "250", "0"},
    };
    // All orders go out at once (each delivery inside the client framework
    // takes its time); the replies are told apart by packet sequence.
    const uint64_t first_seq = 101;
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(control_.SendOrder(first_seq + i, cases[i].json));
    std::map<uint64_t, AgentMessage> replies;
    ASSERT_TRUE(WaitFor(
        [&] {
            AgentMessage m;
            while (control_.WaitMessage(&m, testkit::kMsgAck, 0)) replies[m.packet_seq] = m;
            return replies.size() >= n;
        },
        15000));
    for (size_t i = 0; i < n; ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        const uint64_t seq = first_seq + i;
        ASSERT_EQ(replies.count(seq), 1u);
        const AgentMessage& reply = replies[seq];
        EXPECT_EQ(JsonScalar(reply.json, "error_code"), k.code);
        EXPECT_EQ(JsonScalar(reply.json, "sequence"), k.sequence == "SEQ" ? std::to_string(seq) : k.sequence);
        if (k.sequence == "0") {
            EXPECT_EQ(JsonScalar(reply.json, "start_time"), "0");
        }
    }
    EXPECT_EQ(Count(testkit::kOpMonitorStart), 0u);  // nothing refused was started
    EXPECT_EQ(data_.Connections().Accepted(), 0);

    // A body shorter than 32 bytes gets no reply; the next order does.
    ASSERT_TRUE(control_.SendBody(500, std::vector<uint8_t>(31, 0)));
    AgentMessage reply;
    ASSERT_TRUE(Ask(501, refresh, &reply));
    EXPECT_EQ(JsonScalar(reply.json, "sequence"), "501");
    for (const AgentMessage& m : control_.Messages()) EXPECT_NE(m.packet_seq, 500u);
}

TEST_F(BackupTest, ARefusedOrderLeavesTheRunningTaskAlone) {
    Volume v(1024 * 1024, 4);
    ASSERT_TRUE(v.filled);
    StartServers();
    StartAgent();
    RunBackupToSupervision({v.Name()});
    CCdpBackupTask* running = Task();
    AgentMessage reply;
    ASSERT_TRUE(Ask(2, Order({"../" + v.Name()}, 8), &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "250");
    EXPECT_EQ(Task(), running);
    EXPECT_TRUE(running->IsSupervising());
    EXPECT_EQ(Count(testkit::kOpMonitorStop), 0u);

    // A stop naming another task id stops the current task all the same.
    ASSERT_TRUE(Ask(3, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"99\"}", &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "0");
    EXPECT_EQ(JsonScalar(reply.json, "sequence"), "3");
    EXPECT_EQ(CCdpTaskManager::Instance().GetTask(0), nullptr);
    EXPECT_GE(Count(testkit::kOpMonitorStop), 1u);
}

// The default flush step: sync, then "3" into the drop_caches file, which a
// scratch root stands in for here (the real one would drop every process's
// cache on this machine).
TEST(DiskFlush, DefaultStepWritesTheDropCachesFile) {
    ScratchRoot root;
    agenttest::WriteFile(root.Path("/proc/sys/vm/drop_caches"), "");
    CCdpBackupTask::DefaultDiskFlush();
    EXPECT_EQ(agenttest::ReadFile(root.Path("/proc/sys/vm/drop_caches")), "3");
    // A missing file is logged, not a crash.
    std::filesystem::remove(root.Path("/proc/sys/vm/drop_caches"));
    CCdpBackupTask::DefaultDiskFlush();
}

TEST(KernelVersion, PackedAsTheKernelPacksIt) {
    struct Case {
        const char* release;
        int version;
    } cases[] = {
        {"3.10.0-1160.el7.x86_64", 199168},
        {"2.6.32-642.el6.x86_64", 132640},
        {"6.1.0-13-amd64", (6 << 16) + (1 << 8)},
        {"5.10", (5 << 16) + (10 << 8)},
        {"garbage", 0},
    };
    for (const Case& k : cases) EXPECT_EQ(ParseKernelVersion(k.release), k.version) << k.release;
    EXPECT_GT(GetKernelVersion(), 0);
}

// ---------------------------------------------------------------- stop and link loss

TEST_F(BackupTest, StopDuringTheCopyFinishesBothLinksWithOneThenANewStartWorks) {
    Volume v(64 * 1024 * 1024, 5);
    ASSERT_TRUE(v.filled);
    bl::BlTimeouts::SetTaskStopGraceMs(8000);
    StartServers(true, 8 * 1024 * 1024);  // a slow data server: the copy takes seconds
    StartAgent();
    AgentMessage reply;
    ASSERT_TRUE(Ask(1, Order({v.Name()}), &reply));
    ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
    ASSERT_TRUE(data_.WaitRecords(2, wardlentest::kEventWaitMs));

    ASSERT_TRUE(control_.SendOrder(2, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"));
    AgentMessage finish;
    ASSERT_TRUE(WaitControl("6", &finish));
    EXPECT_EQ(JsonScalar(finish.json, "error_code"), "1");
    ASSERT_TRUE(WaitReply(2, &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "0");
    // The finish went out before the stop reply.
    size_t finish_at = 0, reply_at = 0;
    const std::vector<AgentMessage> all = control_.Messages();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type == testkit::kMsgControl && JsonScalar(all[i].json, "control_code") == "6") finish_at = i;
        if (all[i].type == testkit::kMsgAck && all[i].packet_seq == 2) reply_at = i;
    }
    EXPECT_LT(finish_at, reply_at);
    ASSERT_TRUE(data_.WaitMessage("2", wardlentest::kEventWaitMs));
    EXPECT_EQ(JsonScalar(DataMessages("2").back().json, "error_code"), "1");
    EXPECT_LT(data_.Records(), 128);
    EXPECT_GE(Count(testkit::kOpMonitorStop), 1u);
    EXPECT_GE(Count(testkit::kOpSendStop), 1u);

    // A new start after the stop runs to its end.
    Volume small(1024 * 1024, 6);
    ASSERT_TRUE(small.filled);
    ASSERT_TRUE(Ask(3, Order({small.Name()}, 8), &reply));
    ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
    ASSERT_TRUE(WaitControl("6", &finish));
    EXPECT_EQ(JsonScalar(finish.json, "error_code"), "0");
}

TEST_F(BackupTest, LinkLossDuringTheCopy) {
    Volume v(32 * 1024 * 1024, 7);
    ASSERT_TRUE(v.filled);
    struct Case {
        const char* name;
        bool drop_data_link;
        const char* code;
    } cases[] = {
        {"data server closes", true, "7015"},
        {"control server closes", false, "7016"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        StartServers(true, 2 * 1024 * 1024);
        StartAgent();
        AgentMessage reply;
        ASSERT_TRUE(Ask(1, Order({v.Name()}), &reply));
        ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
        ASSERT_TRUE(data_.WaitRecords(2, wardlentest::kEventWaitMs));
        if (k.drop_data_link) {
            ASSERT_TRUE(data_.Connections().DropConnection());
            AgentMessage finish;
            ASSERT_TRUE(WaitControl("6", &finish));
            EXPECT_EQ(JsonScalar(finish.json, "error_code"), k.code);
            ASSERT_TRUE(WaitFor([&] { return Task() != nullptr && Task()->GetStatus() == CCdpTask::Error; }, wardlentest::kEventWaitMs));
        } else {
            // The control server goes away for good (a connection that came
            // back at once would let the copy go on); the data link carries
            // the code.
            control_.Stop();
            ASSERT_TRUE(WaitFor([&] { return Task()->GetCtlLinkError() != 0; }, wardlentest::kEventWaitMs));
            // Once the loss is known the data server may catch up.
            data_.Connections().SetMaxReadBytesPerSecond(0);
            ASSERT_TRUE(data_.WaitMessage("2", wardlentest::kEventWaitMs));
            EXPECT_EQ(JsonScalar(DataMessages("2").back().json, "error_code"), k.code);
            ASSERT_TRUE(
                WaitFor([&] { return Task() != nullptr && Task()->GetStatus() == CCdpTask::RetryError; }, wardlentest::kEventWaitMs));
        }
        EXPECT_TRUE(WaitFor([&] { return Count(testkit::kOpMonitorStop) >= 1; }, wardlentest::kEventWaitMs));
        EXPECT_GE(Count(testkit::kOpSendStop), 1u);
        agent_->Stop();
        agent_.reset();
        control_.Stop();
        data_.Stop();
        stand_in_.ClearRequests();
    }
}

// ---------------------------------------------------------------- supervision

TEST_F(BackupTest, RealTimeOrdersAndNetworkFailureOfTheModule) {
    Volume v(1024 * 1024, 8);
    ASSERT_TRUE(v.filled);
    StartServers();
    StartAgent();
    RunBackupToSupervision({v.Name()});
    const size_t starts = Count(testkit::kOpSendStart);

    // Real-time on: the next pass starts the module's sender.
    AgentMessage reply;
    ASSERT_TRUE(Ask(2, Order({v.Name()}, 7, "127.0.0.1", -1, 4), &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "0");
    EXPECT_EQ(JsonScalar(reply.json, "start_time"), "0");
    ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpSendStart) == starts + 1; }, wardlentest::kEventWaitMs));

    // The module reports a network failure: its sender is stopped and
    // started again on a later pass.
    const size_t stops = Count(testkit::kOpSendStop);
    stand_in_.ForceStatus({2});
    ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpSendStop) > stops; }, wardlentest::kEventWaitMs));
    ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpSendStart) == starts + 2; }, wardlentest::kEventWaitMs));

    // Real-time for another task id.
    ASSERT_TRUE(Ask(3, Order({v.Name()}, 8, "127.0.0.1", -1, 4), &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "7005");

    // Real-time off is the stop of the module's sender on the next pass;
    // a later network failure then does not start it again.
    const size_t stops_before_off = Count(testkit::kOpSendStop);
    Task()->SetKernelNetCtlCode(2);
    ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpSendStop) > stops_before_off; }, wardlentest::kEventWaitMs));
    const size_t before = Count(testkit::kOpSendStart);
    const size_t queries = Count(testkit::kOpGetStatus);
    stand_in_.ForceStatus({2, 2});
    // A start would come at the beginning of the pass after a status 2,
    // before that pass's query: once two more queries than the forced
    // answers have been made, every chance to start has passed.
    ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpGetStatus) >= queries + 4; }, wardlentest::kEventWaitMs));
    EXPECT_EQ(Count(testkit::kOpSendStart), before);

    // Real-time while the module is in error: refused, whether the order's
    // own status query or a supervision pass (which then ends with a fault
    // notice) meets the error first.
    stand_in_.InjectError(5);
    ASSERT_TRUE(Ask(4, Order({v.Name()}, 7, "127.0.0.1", -1, 4), &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "7012");
}

TEST_F(BackupTest, AModuleSenderThatKeepsRefusingToStartRaisesOneFaultNotice) {
    Volume v(1024 * 1024, 16);
    ASSERT_TRUE(v.filled);
    StartServers();
    StartAgent();
    RunBackupToSupervision({v.Name()});
    // Real-time on, but the module cannot start its sender (for example
    // encryption asked of a module loaded without a key).
    stand_in_.SetSenderConnects(false);
    const size_t starts = Count(testkit::kOpSendStart);
    AgentMessage reply;
    ASSERT_TRUE(Ask(2, Order({v.Name()}, 7, "127.0.0.1", -1, 4), &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "0");
    AgentMessage fault;
    ASSERT_TRUE(WaitControl("9", &fault));
    EXPECT_EQ(JsonScalar(fault.json, "error_code"), "7012");
    EXPECT_GE(Count(testkit::kOpSendStart), starts + 3);
    // Retried on later passes, but told only once.
    const size_t after = Count(testkit::kOpSendStart);
    ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpSendStart) >= after + 3; }, wardlentest::kEventWaitMs));
    EXPECT_EQ(ControlCount("9"), 1u);
    EXPECT_TRUE(Task()->IsSupervising());
    // Once it starts again the retries end.
    stand_in_.SetSenderConnects(true);
    ASSERT_TRUE(WaitFor([&] { return stand_in_.SenderConnected(); }, wardlentest::kEventWaitMs));
}

TEST_F(BackupTest, ModuleStatusEndsSupervisionWithAFaultNotice) {
    Volume v(1024 * 1024, 9);
    ASSERT_TRUE(v.filled);
    struct Case {
        int32_t status;
        const char* code;
    } cases[] = {{3, "7012"}, {0, "0"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status);
        StartServers();
        StartAgent();
        RunBackupToSupervision({v.Name()});
        stand_in_.ForceStatus({k.status});
        AgentMessage fault;
        ASSERT_TRUE(WaitControl("9", &fault));
        EXPECT_EQ(JsonScalar(fault.json, "error_code"), k.code);
        EXPECT_TRUE(WaitFor([&] { return !Task()->IsSupervising(); }, wardlentest::kEventWaitMs));
        EXPECT_TRUE(WaitFor([&] { return Count(testkit::kOpMonitorStop) >= 1; }, wardlentest::kEventWaitMs));
        agent_->Stop();
        agent_.reset();
        control_.Stop();
        data_.Stop();
        stand_in_.ClearRequests();
    }
}

TEST_F(BackupTest, ControlLinkDownMeansSlowerPassesAndNoSends) {
    Volume v(1024 * 1024, 10);
    ASSERT_TRUE(v.filled);
    StartServers();
    StartAgent();
    RunBackupToSupervision({v.Name()});
    // The task's connection goes; the agent cannot reconnect while the
    // server is away.
    control_.Stop();
    ASSERT_TRUE(WaitFor([&] { return Task()->GetCtlLinkError() != 0; }, wardlentest::kEventWaitMs));
    stand_in_.ClearRequests();
    ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpGetStatus) >= 5; }, wardlentest::kEventWaitMs));
    // One query per 60 ms pass: five queries take at least four pauses.
    const std::vector<testkit::KernelRequest> queries = stand_in_.RequestsOf(testkit::kOpGetStatus);
    EXPECT_GE(queries[4].at - queries[0].at, std::chrono::milliseconds(4 * 60 - 5));
    EXPECT_EQ(Count(testkit::kOpSendStart), 0u);
    EXPECT_EQ(Count(testkit::kOpSendStop), 0u);
}

TEST_F(BackupTest, DiskFlushAtTheFirstPassAndThenEachPeriod) {
    Volume v(1024 * 1024, 11);
    ASSERT_TRUE(v.filled);
    StartServers();
    StartAgent();
    RunBackupToSupervision({v.Name()});
    // One flush before the copy, one at the first pass, then one per 300 ms.
    ASSERT_TRUE(WaitFor([] { return g_flushes.load() >= 2; }, wardlentest::kEventWaitMs));
    ASSERT_TRUE(WaitFor([] { return g_flushes.load() >= 5; }, wardlentest::kEventWaitMs));
    const std::vector<std::chrono::steady_clock::time_point> times = FlushTimes();
    for (size_t i = 2; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(300)) << i;
    }
}

// A backup of a module type other than CDP is the copy plus the changes
// recorded while it ran: the module's sender is asked to finish, and the
// finish goes to the control server only once the module has delivered what
// it held and reports 4, or with the real outcome when it cannot.
TEST_F(BackupTest, OtherModuleTypesReportTheFinishOnceTheModuleHasDeliveredItsChanges) {
    Volume v(1024 * 1024, 12);
    ASSERT_TRUE(v.filled);
    struct Case {
        const char* name;
        std::function<void()> before;  // before the order
        std::function<void()> during;  // once the finish was asked
        const char* code;
        int status;  // final task status; 0: the task is stopped
        size_t sender_starts;
    } cases[] = {
        {"drains, then finishes",
         [&] {
             stand_in_.HoldChanges(4);
             stand_in_.SetFinishPolls(3);
         },
         [] {}, "0", CCdpTask::Finish, 1},
        {"its link fails once while finishing",
         [&] {
             stand_in_.HoldChanges(2);
             stand_in_.FailLinkWhileFinishing(1);
         },
         [] {}, "0", CCdpTask::Finish, 2},
        {"its link keeps failing", [&] { stand_in_.FailLinkWhileFinishing(1000); }, [] {}, "7015", CCdpTask::Error,
         6},
        {"the module errs while finishing", [&] { stand_in_.SetFinishPolls(1000000); },
         [&] { stand_in_.InjectError(5); }, "7012", CCdpTask::Error, 1},
        {"the task is stopped while finishing", [&] { stand_in_.SetFinishPolls(1000000); },
         [&] { control_.SendOrder(9, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"); },
         "1", 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stand_in_.SetFinishPolls(0);
        stand_in_.FailLinkWhileFinishing(0);
        StartServers();
        StartAgent();
        k.before();
        const int held = stand_in_.HeldChanges();
        const int delivered = stand_in_.DeliveredChanges();
        const size_t finishes = ControlCount("6");
        AgentMessage reply;
        ASSERT_TRUE(Ask(1, Order({v.Name()}, 7, "127.0.0.1", -1, 1, 1), &reply));
        ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
        // The copy itself was taken by the data server.
        ASSERT_TRUE(data_.WaitMessage("2", wardlentest::kEventWaitMs));
        EXPECT_EQ(JsonScalar(DataMessages("2").back().json, "error_code"), "0");
        ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpSendStop) >= 1; }, wardlentest::kEventWaitMs));
        k.during();

        AgentMessage finish;
        ASSERT_TRUE(WaitControl("6", &finish, wardlentest::kEventWaitMs));
        EXPECT_EQ(JsonScalar(finish.json, "error_code"), k.code);
        if (std::string(k.code) == "0") {
            // Everything the module held was delivered before the finish.
            EXPECT_EQ(stand_in_.DeliveredChanges() - delivered, held);
            EXPECT_TRUE(stand_in_.Finished());
        }
        // The task's thread ends with the monitoring's stop, its last
        // command; nothing is repeated after it.
        ASSERT_TRUE(WaitFor([&] { return Count(testkit::kOpMonitorStop) >= 1; }, wardlentest::kEventWaitMs));
        EXPECT_EQ(Count(testkit::kOpSendStart), k.sender_starts);
        const std::vector<testkit::KernelRequest> stops = stand_in_.RequestsOf(testkit::kOpSendStop);
        ASSERT_GE(stops.size(), 2u);
        EXPECT_EQ(stops.front().skip_cache, 0);  // finish: send what it holds
        EXPECT_EQ(stops.back().skip_cache, 1);   // the task's end
        if (k.status != 0) {
            ASSERT_NE(Task(), nullptr);
            EXPECT_EQ(Task()->GetStatus(), k.status);
            EXPECT_FALSE(Task()->IsSupervising());
            // One finish request per sender start, and one stop at the end.
            EXPECT_EQ(stops.size(), k.sender_starts + 1);
        }
        EXPECT_EQ(ControlCount("6"), finishes + 1);
        agent_->Stop();
        agent_.reset();
        control_.Stop();
        data_.Stop();
        stand_in_.ClearRequests();
    }
}

// The data server's acknowledgement of the finish is the backup's outcome:
// the copy's records are not acknowledged one by one.
TEST_F(BackupTest, TheFinishAcknowledgementIsTheBackupsOutcome) {
    Volume v(1024 * 1024, 17);
    ASSERT_TRUE(v.filled);
    struct Case {
        const char* name;
        DataServer::AckMode mode;
        const char* code;
    } cases[] = {
        {"refused (disk full)", DataServer::AckMode::Refuse, "28"},
        {"link dropped before the acknowledgement", DataServer::AckMode::Drop, "7015"},
        {"no acknowledgement", DataServer::AckMode::Silent, "7017"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        StartServers();
        data_.Script(DataServer::Request::Finish, k.mode, 28);
        StartAgent();
        AgentMessage reply;
        ASSERT_TRUE(Ask(1, Order({v.Name()}), &reply));
        ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
        if (k.mode == DataServer::AckMode::Silent) {
            // Once the copy's records come the start has been acknowledged;
            // a shorter wait for the finish keeps the case quick (a finish
            // already waiting just waits longer).
            ASSERT_TRUE(data_.WaitRecords(1, wardlentest::kEventWaitMs));
            bl::BlTimeouts::SetAckWaitMs(1000);
        }
        AgentMessage finish;
        ASSERT_TRUE(WaitControl("6", &finish, 40000));
        bl::BlTimeouts::SetAckWaitMs(wardlentest::kEventWaitMs);
        EXPECT_EQ(JsonScalar(finish.json, "error_code"), k.code);
        EXPECT_EQ(data_.Records(), 2);
        ASSERT_TRUE(WaitFor([&] { return Task() != nullptr && Task()->GetStatus() == CCdpTask::Error; }, wardlentest::kEventWaitMs));
        EXPECT_TRUE(WaitFor([&] { return Count(testkit::kOpMonitorStop) >= 1; }, wardlentest::kEventWaitMs));
        agent_->Stop();
        agent_.reset();
        control_.Stop();
        data_.Stop();
        stand_in_.ClearRequests();
    }
}

// ---------------------------------------------------------------- early ends

TEST_F(BackupTest, EarlyEndsOfTheDataLinkPhase) {
    Volume v(1024 * 1024, 13);
    ASSERT_TRUE(v.filled);
    struct Case {
        const char* name;
        std::function<void(DataServer*)> script;
        int port_choice;  // 0: the data server's port; -1: one nobody listens on
        const char* code;
        bool data_finish;
    } cases[] = {
        {"nobody listens", [](DataServer*) {}, -1, "7015", false},
        {"handshake refused",
         [](DataServer* d) { d->Script(DataServer::Request::Handshake, DataServer::AckMode::Refuse, 9); }, 0, "9",
         false},
        {"start refused", [](DataServer* d) { d->Script(DataServer::Request::Start, DataServer::AckMode::Refuse, 5); },
         0, "5", false},
        {"partition scan fails", [](DataServer*) { g_scan_fails = true; }, 0, "7044", false},
        {"module's sender refuses a field", [](DataServer*) {}, 0, "7012", true},
        {"module refuses to start its sender", [this](DataServer*) { stand_in_.SetSenderConnects(false); }, 0,
         "7012", true},
    };
    const testkit::RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g_scan_fails = false;
        stand_in_.SetSenderConnects(true);
        StartServers();
        for (DataServer::Request r : {DataServer::Request::Handshake, DataServer::Request::Start}) {
            data_.Script(r, DataServer::AckMode::Accept);
        }
        StartAgent();
        k.script(&data_);
        const int port = k.port_choice == 0 ? data_.Port() : refusing.Port();
        std::string order = Order({v.Name()}, 7, "127.0.0.1", port);
        if (std::string(k.name) == "module's sender refuses a field") {
            // A storage path the module's field cannot hold.
            const std::string key = "\"storage_path\":\"/store/t7\"";
            order.replace(order.find(key), key.size(), "\"storage_path\":\"" + std::string(600, 'p') + "\"");
        }
        AgentMessage reply;
        ASSERT_TRUE(Ask(1, order, &reply));
        ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
        AgentMessage finish;
        ASSERT_TRUE(WaitControl("6", &finish));
        EXPECT_EQ(JsonScalar(finish.json, "error_code"), k.code);
        EXPECT_EQ(DataMessages("2").size(), k.data_finish ? 1u : 0u);
        EXPECT_EQ(data_.Records(), 0);
        ASSERT_TRUE(WaitFor([&] { return Task() != nullptr && Task()->GetStatus() == CCdpTask::Error; }, wardlentest::kEventWaitMs));
        agent_->Stop();
        agent_.reset();
        control_.Stop();
        data_.Stop();
    }
}

TEST_F(BackupTest, AReadThatComesBackEmptyBeforeTheEndFailsTheCopy) {
    Volume v(2 * 1024 * 1024, 14);
    ASSERT_TRUE(v.filled);
    StartServers();
    StartAgent();
    CdpCoreAgent* core = agent_->GetCdpCoreAgent();
    std::unique_ptr<EmptyReadTask> task(new EmptyReadTask(core));
    task->SetTaskID(9);
    task->_server_ip = "127.0.0.1";
    task->_server_port = data_.Port();
    task->_volume_names.push_back(v.Name());
    task->_volume_paths.push_back(v.loop.device());
    unsigned long start_time = 0;
    ASSERT_EQ(task->StartTask(start_time), 0);
    task->NotifyStart();
    AgentMessage finish;
    ASSERT_TRUE(WaitControl("6", &finish));
    EXPECT_EQ(JsonScalar(finish.json, "error_code"), "7020");
    ASSERT_TRUE(data_.WaitMessage("2", wardlentest::kEventWaitMs));
    EXPECT_EQ(JsonScalar(DataMessages("2").back().json, "error_code"), "7020");
    EXPECT_EQ(data_.Records(), 1);
    task.reset();
}

// ---------------------------------------------------------------- this machine's kernel channel

TEST_F(BackupTest, TheRealKernelChannelWithoutAModuleRefusesTheStart) {
    Volume v(1024 * 1024, 15);
    ASSERT_TRUE(v.filled);
    bl::SelectTestKernelChannel(false);
    bl::BlTimeouts::SetKernelReplyMs(500);
    StartServers();
    StartAgent();
    AgentMessage reply;
    ASSERT_TRUE(Ask(1, Order({v.Name()}), &reply));
    EXPECT_EQ(JsonScalar(reply.json, "error_code"), "7008");
    EXPECT_EQ(JsonScalar(reply.json, "start_time"), "0");
    EXPECT_EQ(CCdpTaskManager::Instance().GetTask(0), nullptr);
    EXPECT_EQ(data_.Connections().Accepted(), 0);
}

}  // namespace

// ---------------------------------------------------------------- the daemon binary

namespace {

// The test-bed daemon as a process, with the real partition scan: it runs in
// a private mount namespace in which the disk's partition is mounted
// read-only on /boot, so the scan finds that disk as the boot disk.
TEST_F(BackupTest, TheDaemonBacksUpADiskWithTheRealPartitionScan) {
    storagetest::LoopDevice disk(16 * 1024 * 1024, "msdos");
    ASSERT_TRUE(disk.ok());
    const std::string part = disk.Partition(1);
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(storagetest::Shell("mkfs.ext4 -q -F " + part + " >/dev/null 2>&1"), 0);
    {
        // Data in the gap between the label and the partition too.
        const int fd = open(disk.device().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::mt19937 gen(16);
        std::vector<char> buf(512 * 1024);
        for (char& c : buf) c = static_cast<char>(gen());
        ASSERT_EQ(pwrite(fd, buf.data(), buf.size(), 4096), static_cast<ssize_t>(buf.size()));
        fsync(fd);
        close(fd);
    }
    StartServers();
    root_.WriteAgentFiles(control_.Port(), true);
    std::filesystem::create_directories(root_.Path("/var/opt/ozm_agent/korvane_wardlen"));
    std::unique_ptr<agenttest::Daemon> started =
        agenttest::StartWithBootMount(root_, part, agenttest::TestbedEnvironment(disk.device()));
    agenttest::Daemon& daemon = *started;
    AgentMessage m;
    ASSERT_TRUE(control_.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs)) << daemon.Err();
    AgentMessage reply;
    const std::string name = disk.device().substr(5);
    ASSERT_TRUE(Ask(1, Order({name}), &reply, wardlentest::kEventWaitMs));
    ASSERT_EQ(JsonScalar(reply.json, "error_code"), "0");
    AgentMessage finish;
    ASSERT_TRUE(WaitControl("6", &finish, wardlentest::kDaemonWaitMs));
    EXPECT_EQ(JsonScalar(finish.json, "error_code"), "0");

    const std::vector<DataServer::Message> starts = DataMessages("1");
    ASSERT_EQ(starts.size(), 1u);
    const Json::Value document = ParseJson(ParseJson(starts[0].json)["partition_info"].asString());
    ASSERT_TRUE(document.isObject()) << starts[0].json;
    EXPECT_FALSE(document["mbr"].asString().empty());
    EXPECT_NE(starts[0].json.find(disk.device()), std::string::npos);
    EXPECT_EQ(FileSha256(data_.ImagePath(name)), FileSha256(disk.device()));

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(wardlentest::kEventWaitMs), 0) << daemon.Err();
    EXPECT_GE(Count(testkit::kOpMonitorStop), 1u);
}

}  // namespace
