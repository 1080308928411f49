// The recovery task: the agent in this process against the test control and
// data servers, writing real loop devices. The data server serves stored
// images as records (shuffled, before or after the start-trans
// acknowledgement) and misbehaves on request; the targets are checked byte
// for byte. One packet's handling is also driven directly.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "common/cdp_frame.h"
#include "common/cdp_recover_task.h"
#include "common/cdp_task_manager.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_timeouts.h"
#include "libbasic/bl_volume_linux.h"
#include "src/cdp_linux_agent.h"
#include "storage/storage_fixtures.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"

namespace {

using agenttest::ScratchRoot;
using agenttest::WaitFor;
using agenttest::kEventWaitMs;
using testkit::DataServer;
using Fault = testkit::DataServer::Options::ServeFault;
using Clock = std::chrono::steady_clock;

const int kTaskId = 7;
// The acknowledgement wait of cases whose acknowledgements come; cases that
// wait for a missing one shorten it (kNoAckMs).
const uint32_t kAckMs = agenttest::kEventWaitMs;
const uint32_t kNoAckMs = 3000;

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

std::string Sha256(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof(md));
}

std::string ReadDevice(const std::string& path, size_t n) {
    std::string out(n, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    const ssize_t got = pread(fd, &out[0], n, 0);
    close(fd);
    return got == static_cast<ssize_t>(n) ? out : std::string();
}

bool WriteDevice(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string BaseName(const std::string& device) { return device.substr(device.rfind('/') + 1); }

// A whole data-link frame around a payload, as the receive thread hands it
// over (packet header, module header, message header, payload).
std::string Frame(int32_t type, const std::string& payload, int32_t msg_len_delta = 0, int extra = 0) {
    std::string f(CDP_FRAME_HEAD_LEN, '\0');
    const int32_t body_len = static_cast<int32_t>(32 + payload.size());
    memcpy(&f[52], &body_len, 4);
    const int32_t module_len = static_cast<int32_t>(8 + payload.size());
    memcpy(&f[56 + 20], &module_len, 4);
    const int32_t msg_len = static_cast<int32_t>(payload.size()) + msg_len_delta;
    memcpy(&f[80], &type, 4);
    memcpy(&f[84], &msg_len, 4);
    f += payload;
    f.append(static_cast<size_t>(extra), 'x');
    return f;
}

std::string RecordPayload(uint64_t offset, int32_t task_id, const std::string& data, int32_t data_len_override = -2) {
    CdpDataRecord r;
    memset(&r, 0, sizeof(r));
    r.offset = offset;
    r.task_id = task_id;
    r.data_len = data_len_override != -2 ? data_len_override : static_cast<int32_t>(data.size());
    return std::string(reinterpret_cast<const char*>(&r), sizeof(r)) + data;
}

// The agent in this process with its servers; targets are loop devices.
class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
        bl::BlTimeouts::SetClientPauseMs(50);
        bl::BlTimeouts::SetMasterRetryMs(100);
        bl::BlTimeouts::SetQueueClearWaitMs(10);
        // Every acknowledgement that comes does so within this on a loaded
        // machine; cases that wait for a missing one shorten it (kNoAckMs).
        bl::BlTimeouts::SetAckWaitMs(kAckMs);
        std::filesystem::create_directories(root_.Path("/stored"));
        std::filesystem::create_directories(root_.Path("/etc"));
        // The agent reads the machine's mount and device tables through the
        // scratch root.
        UseRealSystemTables();
    }
    void TearDown() override {
        if (agent_) agent_->Stop();
        agent_.reset();
        data_.Stop();
        control_.Stop();
    }
    void UseRealSystemTables() {
        std::error_code ec;
        std::filesystem::remove_all(root_.Path("/proc"), ec);
        std::filesystem::remove(root_.Path("/sys"), ec);
        std::filesystem::remove(root_.Path("/etc/mtab"), ec);
        std::filesystem::create_directory_symlink("/proc", root_.Path("/proc"));
        std::filesystem::create_directory_symlink("/sys", root_.Path("/sys"));
        std::filesystem::create_symlink("/proc/self/mounts", root_.Path("/etc/mtab"));
    }
    void StartAll(bool crypto, const DataServer::Options& extra = DataServer::Options(),
                  const std::string& agent_lines = "") {
        testkit::ControlServer::Options c;
        c.link.encrypt = crypto;
        c.link.key_text = agenttest::kKeyText;
        ASSERT_TRUE(control_.Start(c));
        StartData(crypto, extra);
        root_.WriteAgentFiles(control_.Port(), crypto, agent_lines);
        agent_.reset(new cdp::CdpLinuxAgent());
        ASSERT_TRUE(agent_->Init(root_.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE));
        ASSERT_TRUE(agent_->Start());
        testkit::AgentMessage m;
        ASSERT_TRUE(control_.WaitMessage(&m, testkit::kMsgHandshake, 30000));
    }
    void StartData(bool crypto, DataServer::Options o) {
        data_.Stop();
        o.encrypt = crypto;
        o.key_text = agenttest::kKeyText;
        o.recovery_dir = root_.Path("/stored");
        ASSERT_TRUE(data_.Start(o));
    }
    std::unique_ptr<storagetest::LoopDevice> Loop(uint64_t bytes) {
        std::unique_ptr<storagetest::LoopDevice> loop(new storagetest::LoopDevice(bytes));
        if (!loop->ok()) return nullptr;
        return loop;
    }
    std::string Order(const std::vector<std::pair<std::string, std::string>>& volumes, int recover_type = 1,
                      const std::string& ip = "127.0.0.1", int port = -1) {
        std::string list;
        for (const auto& v : volumes) {
            if (!list.empty()) list += ",";
            list += "{\"target_volume\":\"" + v.first + "\",\"data_source_path\":\"" + v.second + "\"}";
        }
        return "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"" + std::to_string(kTaskId) +
               "\",\"task_type\":\"2\",\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\","
               "\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"recover_type\":\"" +
               std::to_string(recover_type) + "\",\"storage_server_ip\":\"" + ip +
               "\",\"storage_server_port\":\"" + std::to_string(port < 0 ? data_.Port() : port) +
               "\",\"storage_path\":\"/s\",\"volumes\":[" + list + "]}";
    }
    // An iSCSI mount order for a target at the data server.
    std::string MountOrder(const std::string& target) {
        return "{\"target_name\":\"" + target + "\"," + Order({}, 2).substr(1);
    }
    // Sends the order and returns the start reply's error code.
    std::string Start(const std::string& order, uint64_t seq) {
        EXPECT_TRUE(control_.SendOrder(seq, order));
        testkit::AgentMessage m;
        while (control_.WaitMessage(&m, testkit::kMsgAck, 30000)) {
            if (m.packet_seq == seq) return testkit::JsonScalar(m.json, "error_code");
        }
        return "no reply";
    }
    // The error code of the next recovery finish (control code 7); the wait
    // is generous, since locking a target runs programs that take seconds
    // on a loaded machine.
    std::string ControlFinish(int timeout_ms = 60000) {
        testkit::AgentMessage m;
        while (control_.WaitMessage(&m, testkit::kMsgControl, timeout_ms)) {
            if (testkit::JsonScalar(m.json, "control_code") == "7") {
                EXPECT_EQ(std::to_string(kTaskId), testkit::JsonScalar(m.json, "task_id"));
                return testkit::JsonScalar(m.json, "error_code");
            }
        }
        return "no finish";
    }
    // Every acknowledged request accepted from now on.
    void AcceptAll() {
        for (DataServer::Request r : {DataServer::Request::Handshake, DataServer::Request::Start,
                                      DataServer::Request::Finish, DataServer::Request::StartTrans}) {
            data_.Script(r, DataServer::AckMode::Accept);
        }
    }
    // The data server's view: control codes in order, and the finish's code.
    std::vector<std::string> DataCodes(std::string* finish_code = nullptr) {
        std::vector<std::string> codes;
        for (const DataServer::Message& m : data_.Messages()) {
            codes.push_back(m.type == testkit::kMsgHandshake ? "handshake" : m.control_code);
            if (m.control_code == "2" && finish_code != nullptr) *finish_code = testkit::JsonScalar(m.json, "error_code");
        }
        return codes;
    }
    // Everything the agent's log files hold.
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
    int TaskStatus() {
        CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
        return task != nullptr ? task->GetStatus() : 0;
    }

    ScratchRoot root_;
    testkit::ControlServer control_;
    DataServer data_;
    std::unique_ptr<cdp::CdpLinuxAgent> agent_;
};

TEST_F(RecoveryTest, VolumesComeBackByteForByteInAnyOrder) {
    DataServer::Options o;
    o.serve_chunk = 300000;  // records that do not line up with sectors
    o.shuffle = true;
    o.records_before_ack = true;
    StartAll(true, o);
    const size_t sizes[] = {3u << 20, 1u << 20};
    std::vector<std::unique_ptr<storagetest::LoopDevice>> loops;
    std::vector<std::string> images;
    std::vector<std::pair<std::string, std::string>> volumes;
    for (int i = 0; i < 2; ++i) {
        loops.push_back(Loop(sizes[i]));
        if (!loops.back()) GTEST_SKIP() << "no loop device";
        images.push_back(RandomBytes(sizes[i], 10 + i));
        agenttest::WriteFile(root_.Path("/stored/src" + std::to_string(i)), images.back());
        volumes.emplace_back(BaseName(loops.back()->device()), "src" + std::to_string(i));
    }
    ASSERT_EQ("0", Start(Order(volumes), 41));
    EXPECT_EQ("0", ControlFinish());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Sha256(images[i]), Sha256(ReadDevice(loops[i]->device(), sizes[i]))) << "volume " << i;
    }
    std::string finish;
    EXPECT_EQ((std::vector<std::string>{"handshake", "1", "4", "4", "2"}), DataCodes(&finish));
    EXPECT_EQ("0", finish);
    // Each start-trans names the data server's source and the target's size.
    int k = 0;
    for (const DataServer::Message& m : data_.Messages()) {
        if (m.control_code != "4") continue;
        EXPECT_EQ("src" + std::to_string(k), testkit::JsonScalar(m.json, "volume_path"));
        EXPECT_EQ(std::to_string(sizes[k]), testkit::JsonScalar(m.json, "local_vol_size"));
        EXPECT_EQ("0", testkit::JsonScalar(m.json, "offset"));
        ++k;
    }
    // Progress went to the control server on the way, with a real rate: a
    // few MiB over loopback come at far more than 1 KB/s, also in the first
    // report, which goes out with the first record.
    int progress = 0;
    for (const testkit::AgentMessage& m : control_.Messages()) {
        if (m.type == testkit::kMsgHeartbeat && testkit::JsonScalar(m.json, "task_id") == std::to_string(kTaskId)) {
            ++progress;
            EXPECT_GT(std::strtod(testkit::JsonScalar(m.json, "speed").c_str(), nullptr), 1000.0) << m.json;
        }
    }
    EXPECT_GE(progress, 1);
    EXPECT_EQ(0, data_.ProtocolErrors()) << data_.LastProtocolError();
    EXPECT_TRUE(WaitFor([&] { return TaskStatus() == CCdpTask::Finish; }, kEventWaitMs));
    // A success leaves no warning in the agent's log.
    const std::string log = AgentLog();
    EXPECT_NE(std::string::npos, log.find("DataLinkFullRecover error_code : 0")) << "no log read";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const bool warning = line.find("|warn|") != std::string::npos || line.find("|error|") != std::string::npos;
        EXPECT_FALSE(warning && line.find("RecoveryTaskRun") != std::string::npos) << line;
    }
}

// A data server that breaks the rules, or a volume that fails: the code the
// task ends with on both links, and what is on the targets afterwards.
TEST_F(RecoveryTest, AMisbehavingDataServerNeverGetsDataWrittenOutOfPlace) {
    // A volume whose data stops coming ends after this many idle seconds.
    StartAll(false, DataServer::Options(), "RecoverIdleTimeout = 4\n");
    const size_t size = 1u << 20;
    const size_t chunk = 131072;
    auto first = Loop(size);
    auto second = Loop(size);
    if (!first || !second) GTEST_SKIP() << "no loop device";
    const std::string image = RandomBytes(size, 3);
    agenttest::WriteFile(root_.Path("/stored/a"), image);
    agenttest::WriteFile(root_.Path("/stored/b"), RandomBytes(size, 4));
    const std::string zeros(size, '\0');
    // Each case leaves on the first target whole records of the image, in
    // order: exactly the first `written` records, or at most that many when
    // the failure can overtake records still queued. The second target is
    // never written; it is asked for at most `asks` - 1 times.
    struct Case {
        const char* what;
        Fault fault;
        const char* code;
        size_t written;
        bool exact;
        int asks;                // start-trans requests, at most (exactly, when exact)
        const char* data_finish; // the data server's finish code ("" none)
        DataServer::Request script = DataServer::Request::Handshake;
        DataServer::AckMode mode = DataServer::AckMode::Accept;
        int refuse = 0;
        bool before_ack = false;      // records ahead of the start-trans acknowledgement
        size_t serve_chunk = 131072;
        bool second_missing = false;  // the second target does not exist
        bool control_lost = false;    // the control link drops once records flow
    };
    const size_t all = size / chunk;
    const Case cases[] = {
        {"a record of another task", Fault::ForeignTask, "1", 2, true, 1, "1"},
        {"a record past the end of the target", Fault::PastEnd, "1", 2, true, 1, "1"},
        {"a negative data length", Fault::NegativeLength, "7015", 2, true, 1, "7015"},
        // The stray record may come before or after the second volume was
        // asked for; either way it is refused and nothing of it is written.
        {"a record behind the end record", Fault::RecordAfterEnd, "7015", all, false, 2, "7015"},
        {"a late record of the first volume ahead of the second's acknowledgement", Fault::LateRecordBeforeNextAck,
         "7015", all, true, 2, "7015"},
        {"the data server closing", Fault::Drop, "7015", 2, false, 1, ""},
        {"the data server going silent", Fault::Stall, "7015", 2, true, 1, "7015"},
        {"a frame longer than the link allows", Fault::OversizedFrame, "7015", 2, false, 1, "7015"},
        {"a start-trans refused", Fault::None, "9", 0, true, 1, "9", DataServer::Request::StartTrans,
         DataServer::AckMode::Refuse, 9},
        {"a start-trans unanswered", Fault::None, "7017", 0, true, 1, "7017", DataServer::Request::StartTrans,
         DataServer::AckMode::Silent},
        // More than the 100-slot queue holds, all ahead of the acknowledgement:
        // the receive thread waits for room and never reads the
        // acknowledgement, so the wait for it ends the task.
        {"the receive queue full before the acknowledgement", Fault::None, "7017", 0, true, 1, "7017",
         DataServer::Request::Handshake, DataServer::AckMode::Accept, 0, true, 4096},
        {"a second volume that does not open", Fault::None, "80", all, true, 1, "80", DataServer::Request::Handshake,
         DataServer::AckMode::Accept, 0, false, 131072, true},
        // Last: the control server answers no handshake from here on.
        {"the control link lost during a volume", Fault::Stall, "7016", 2, true, 1, "7016",
         DataServer::Request::Handshake, DataServer::AckMode::Accept, 0, false, 131072, false, true},
    };
    auto written_records = [&](const std::string& got) -> long {
        size_t n = 0;
        while (n < all && got.compare(n * chunk, chunk, image, n * chunk, chunk) == 0) ++n;
        return got.compare(n * chunk, size - n * chunk, zeros, 0, size - n * chunk) == 0 ? static_cast<long>(n) : -1;
    };
    uint64_t seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteDevice(first->device(), zeros));
        ASSERT_TRUE(WriteDevice(second->device(), zeros));
        DataServer::Options o;
        o.serve_chunk = static_cast<int>(c.serve_chunk);
        o.serve_fault = c.fault;
        o.fault_at = 2;
        o.records_before_ack = c.before_ack;
        StartData(false, o);
        AcceptAll();
        if (c.mode != DataServer::AckMode::Accept) data_.Script(c.script, c.mode, c.refuse);
        const bool ack_missing = c.mode == DataServer::AckMode::Silent || c.before_ack;
        bl::BlTimeouts::SetAckWaitMs(ack_missing ? kNoAckMs : kAckMs);
        const std::string second_name = c.second_missing ? "loop-none-such" : BaseName(second->device());
        ASSERT_EQ("0", Start(Order({{BaseName(first->device()), "a"}, {second_name, "b"}}), ++seq));
        if (c.control_lost) {
            ASSERT_TRUE(WaitFor([&] { return data_.Served() >= 2; }, 60000));
            control_.SetHandshakeReply(testkit::HandshakeReply::Ignore);
            ASSERT_TRUE(control_.DropConnection());
            // Its finish cannot reach the control server; the data server's
            // and the status tell.
            ASSERT_TRUE(data_.WaitMessage("2", 60000));
        } else {
            EXPECT_EQ(c.code, ControlFinish());
            // A closed link is noticed as such, not by the idle time (this
            // row comes before the one that lets the idle time run out).
            if (c.fault == Fault::Drop) {
                EXPECT_EQ(std::string::npos, AgentLog().find("no data from the data server"));
            }
        }
        EXPECT_TRUE(WaitFor([&] { return TaskStatus() == CCdpTask::Error; }, kEventWaitMs));
        const long n = written_records(ReadDevice(first->device(), size));
        EXPECT_GE(n, 0) << "something other than the image's records, in order, was written";
        if (c.exact) {
            EXPECT_EQ(static_cast<long>(c.written), n);
        } else {
            EXPECT_LE(n, static_cast<long>(c.written));
        }
        EXPECT_EQ(Sha256(zeros), Sha256(ReadDevice(second->device(), size)));
        std::string finish;
        std::vector<std::string> codes = DataCodes(&finish);
        const long asks = std::count(codes.begin(), codes.end(), "4");
        if (c.exact) {
            EXPECT_EQ(c.asks, asks);
        } else {
            EXPECT_GE(asks, 1);
            EXPECT_LE(asks, c.asks);
        }
        EXPECT_EQ(c.data_finish, finish);
    }
}

TEST_F(RecoveryTest, StopDuringRecoveryReportsTheCancelOnBothLinks) {
    DataServer::Options o;
    o.serve_chunk = 65536;
    o.serve_fault = Fault::Stall;
    o.fault_at = 3;
    StartAll(false, o);
    auto loop = Loop(1u << 20);
    if (!loop) GTEST_SKIP() << "no loop device";
    agenttest::WriteFile(root_.Path("/stored/a"), RandomBytes(1u << 20, 5));
    ASSERT_EQ("0", Start(Order({{BaseName(loop->device()), "a"}}), 51));
    ASSERT_TRUE(data_.WaitMessage("4", 60000));
    ASSERT_TRUE(WaitFor([&] { return data_.Served() >= 3; }, 60000));
    ASSERT_TRUE(control_.SendOrder(52, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"));
    EXPECT_EQ("112", ControlFinish());
    ASSERT_TRUE(data_.WaitMessage("2", 30000));
    std::string finish;
    DataCodes(&finish);
    EXPECT_EQ("112", finish);
    testkit::AgentMessage m;
    bool replied = false;
    while (!replied && control_.WaitMessage(&m, testkit::kMsgAck, 30000)) replied = m.packet_seq == 52;
    EXPECT_TRUE(replied);
}

namespace {

typedef std::vector<std::string> Argv;

const char kMountTarget[] = "iqn.2001-05.com.example:restore-7";

Argv IscsiLogin(const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", kMountTarget, "-p", portal, "-l"};
}
Argv IscsiLogout(const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", kMountTarget, "-p", portal, "-u"};
}
Argv IscsiDiscover(const std::string& portal) {
    return {"iscsiadm", "-m", "discovery", "-t", "sendtargets", "-p", portal};
}
Argv IscsiDelete(const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", kMountTarget, "-p", portal, "--o=delete"};
}
Argv IscsiManual(const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", kMountTarget, "-p", portal, "-o", "update", "-n", "node.startup", "-v", "manual"};
}

// Where a command first ran among the calls; -1 when it never did.
int IndexOf(const std::vector<Argv>& calls, const Argv& argv) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == argv) return static_cast<int>(i);
    }
    return -1;
}

// How the initiator answers, step by step.
struct MountScript {
    int discovery_exit = 0;
    bool recorded = true;             // the discovery made the target's record
    int login_exit = 0;
    int login_wait_status = -1;       // when not -1: the login run ended so (a kill)
    bool session_after_login = true;  // the session list shows it from the login on
    int good_node_scans = 0;          // when not 0: later node scans fail
};

// The initiator as it answers a whole mount: the discovery makes the node
// record, the login opens the one session (recorded texts of open-iscsi).
void ScriptMount(bl::BlScriptedRunner* runner, const std::string& portal, const MountScript& m = MountScript()) {
    const std::string record = portal + ",1 " + kMountTarget + "\n";
    runner->Add(IscsiDiscover(portal), m.discovery_exit, m.discovery_exit == 0 ? record : "");
    runner->Add(IscsiManual(portal), m.recorded ? 0 : 21, "");
    bl::BlScriptedRunner::Reply nodes;
    nodes.pattern = {"iscsiadm", "-m", "node"};
    nodes.exit_code = m.recorded ? 0 : 21;
    nodes.output = m.recorded ? record : "";
    nodes.times = m.good_node_scans;
    runner->Add(nodes);
    if (m.good_node_scans != 0) runner->Add({"iscsiadm", "-m", "node"}, 6, "");
    bl::BlScriptedRunner::Reply none;
    none.pattern = {"iscsiadm", "-m", "session"};
    none.exit_code = 21;
    none.times = m.session_after_login ? 1 : 0;
    runner->Add(none);
    runner->Add({"iscsiadm", "-m", "session"}, 0, "tcp: [4] " + record.substr(0, record.size() - 1) + " (non-flash)\n");
    bl::BlScriptedRunner::Reply login;
    login.pattern = IscsiLogin(portal);
    login.exit_code = m.login_exit;
    login.wait_status = m.login_wait_status;
    login.output = "Logging in to [iface: default, target: " + std::string(kMountTarget) + ", portal: 127.0.0.1,3260]\n";
    runner->Add(login);
    runner->Add(IscsiLogout(portal), 0, "");
    runner->Add(IscsiDelete(portal), 0, "");
}

}  // namespace

// The iSCSI mount: after the start reply the data server's target is
// discovered and logged in to, and held until the stop; the stop then logs
// out, deletes the portal's records and reports the cancel.
TEST_F(RecoveryTest, AnIscsiMountIsHeldUntilTheStopThenLetGo) {
    StartAll(false, DataServer::Options(), "iSCSIPort = 3260\n");
    const std::string portal = "127.0.0.1:3260";
    bl::BlScriptedRunner runner;
    ScriptMount(&runner, portal);
    ASSERT_EQ("0", Start(MountOrder(kMountTarget), 91));
    ASSERT_TRUE(WaitFor([&] { return IndexOf(runner.Calls(), IscsiLogin(portal)) >= 0; }, 30000));
    // Held: no finish, no logout while the task runs.
    testkit::AgentMessage m;
    EXPECT_FALSE(control_.WaitMessage(&m, testkit::kMsgControl, 1500));
    EXPECT_EQ(-1, IndexOf(runner.Calls(), IscsiLogout(portal)));
    EXPECT_EQ(CCdpTask::Recovering, TaskStatus());

    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(control_.SendOrder(92, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"));
    EXPECT_EQ("112", ControlFinish(30000));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("stop to finish of the held mount: %.3f s\n", seconds);
    // The hold sees the stop at once; a hung step would run into the 30 s
    // wait above. The bound leaves a loaded machine room: the point is that
    // the stop ends the hold, not how fast the machine is.
    EXPECT_LT(seconds, 25.0);
    const std::vector<Argv> calls = runner.Calls();
    const int discover = IndexOf(calls, IscsiDiscover(portal));
    const int login = IndexOf(calls, IscsiLogin(portal));
    const int logout = IndexOf(calls, IscsiLogout(portal));
    const int remove = IndexOf(calls, IscsiDelete(portal));
    const int manual = IndexOf(calls, IscsiManual(portal));
    EXPECT_EQ(0, discover);
    EXPECT_LT(discover, manual);
    EXPECT_LT(manual, login);
    EXPECT_LT(login, logout);
    EXPECT_LT(logout, remove);
    EXPECT_TRUE(runner.Unmatched().empty());
    // The mount never touches the data link.
    EXPECT_TRUE(data_.Messages().empty());
}

// A mount that cannot be made ends at once with its own code. Once the
// discovery has made the target's record, the record goes again, and so
// does a session that a login left behind (one killed while the initiator
// went on, say); names that are no target or portal run nothing at all.
TEST_F(RecoveryTest, AnIscsiMountThatCannotBeMadeEndsWithItsCode) {
    StartAll(false);
    const std::string portal = "127.0.0.1:9326";
    MountScript discovery_fails;
    discovery_fails.discovery_exit = 12;
    MountScript login_fails;
    login_fails.login_exit = 20;
    login_fails.session_after_login = false;
    MountScript login_killed;  // the session comes up all the same
    login_killed.login_wait_status = 9;
    MountScript not_exported;
    not_exported.recorded = false;
    struct Case {
        const char* what;
        std::string target;
        MountScript script;
        const char* code;
        std::vector<Argv> ran;
    };
    const Case cases[] = {
        {"the discovery fails", kMountTarget, discovery_fails, "410", {IscsiDiscover(portal)}},
        {"the login fails", kMountTarget, login_fails, "411",
         {IscsiDiscover(portal), IscsiManual(portal), IscsiLogin(portal), IscsiDelete(portal)}},
        {"the login is killed and its session comes up", kMountTarget, login_killed, "411",
         {IscsiDiscover(portal), IscsiManual(portal), IscsiLogin(portal), IscsiLogout(portal), IscsiDelete(portal)}},
        {"the portal does not export the target", kMountTarget, not_exported, "411",
         {IscsiDiscover(portal), IscsiManual(portal)}},
        {"an option for a target name", "-p", MountScript(), "250", {}},
        {"no target name", "", MountScript(), "250", {}},
    };
    uint64_t seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bl::BlScriptedRunner runner;
        ScriptMount(&runner, portal, c.script);
        ASSERT_EQ("0", Start(MountOrder(c.target), ++seq));
        EXPECT_EQ(c.code, ControlFinish(30000));
        EXPECT_TRUE(WaitFor([&] { return TaskStatus() == CCdpTask::Error; }, kEventWaitMs));
        std::vector<Argv> ran;
        for (const Argv& a : runner.Calls()) {
            if (a.size() < 3 || a[0] != "iscsiadm") continue;
            if (a.back() == "-l" || a.back() == "-u" || a.back() == "--o=delete" || a.back() == "manual" ||
                a[2] == "discovery") {
                ran.push_back(a);
            }
        }
        EXPECT_EQ(c.ran, ran);
    }
}

// A logout that cannot be known to have happened (the initiator's records
// cannot be listed at the stop) is logged as failed, never as done.
TEST_F(RecoveryTest, AnIscsiLogoutIsReportedOnlyWhenItHappened) {
    StartAll(false, DataServer::Options(), "iSCSIPort = 3260\n");
    const std::string portal = "127.0.0.1:3260";
    bl::BlScriptedRunner runner;
    MountScript script;
    script.good_node_scans = 1;  // the login's
    ScriptMount(&runner, portal, script);
    ASSERT_EQ("0", Start(MountOrder(kMountTarget), 95));
    ASSERT_TRUE(WaitFor([&] { return IndexOf(runner.Calls(), IscsiLogin(portal)) >= 0; }, 30000));
    ASSERT_TRUE(control_.SendOrder(96, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"));
    EXPECT_EQ("112", ControlFinish(30000));
    const std::string target = std::string("iscsi target[") + kMountTarget + "]";
    ASSERT_TRUE(WaitFor([&] { return AgentLog().find("Remove " + target) != std::string::npos; }, kEventWaitMs));
    const std::string log = AgentLog();
    EXPECT_EQ(std::string::npos, log.find("Logout " + target + " ok.")) << log;
    EXPECT_NE(std::string::npos, log.find("Logout " + target + " failed.")) << log;
    EXPECT_EQ(-1, IndexOf(runner.Calls(), IscsiLogout(portal)));
    EXPECT_EQ(-1, IndexOf(runner.Calls(), IscsiDelete(portal)));
}

// Like every recovery, the mount waits for its start (which follows the
// start reply) before it reaches the data server.
TEST(RecoveryMountTest, NothingIsAttachedBeforeTheStart) {
    ScratchRoot root;
    ASSERT_TRUE(root.InitConfig(false));
    bl::BlScriptedRunner runner;
    CCdpRecoverTask task(nullptr);
    task.SetTaskID(kTaskId);
    task._recover_type = OZM_RTT_ISCSI_MOUNT;
    task._server_ip = "127.0.0.1";
    task._target_name = kMountTarget;
    unsigned long start_time = 0;
    ASSERT_EQ(0, task.StartTask(start_time));
    // Counted from the moment the task's thread runs (it marks itself
    // recovering first), not from the start call a loaded machine may run
    // long before it: well past the pause before the discovery.
    ASSERT_TRUE(WaitFor([&] { return task.GetStatus() == CCdpTask::Recovering; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_TRUE(runner.Calls().empty());
    task.NotifyStart();
    EXPECT_TRUE(WaitFor([&] { return !runner.Calls().empty(); }, 30000));
    task.StopTask();
}

namespace {

// Holds the login until released, as a login to a slow portal would.
class HeldLogin : public bl::IBlCommandRunner {
public:
    explicit HeldLogin(bl::IBlCommandRunner* scripted) : scripted_(scripted), previous_(bl::BlSetCommandRunner(this)) {}
    ~HeldLogin() override { bl::BlSetCommandRunner(previous_); }
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        if (!argv.empty() && argv.back() == "-l") {
            entered = true;
            while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return scripted_->Run(argv, options, result);
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};

private:
    bl::IBlCommandRunner* scripted_;
    bl::IBlCommandRunner* previous_;
};

}  // namespace

// A stop that comes while the login still runs: the target is let go at
// once, and the task ends as stopped, not as a success.
TEST(RecoveryMountTest, AStopDuringTheLoginEndsAsAStop) {
    ScratchRoot root;
    ASSERT_TRUE(root.InitConfig(false));
    const std::string portal = "127.0.0.1:9326";
    bl::BlScriptedRunner scripted;
    ScriptMount(&scripted, portal);
    HeldLogin held(&scripted);
    CCdpRecoverTask task(nullptr);
    task.SetTaskID(kTaskId);
    task._recover_type = OZM_RTT_ISCSI_MOUNT;
    task._server_ip = "127.0.0.1";
    task._target_name = kMountTarget;
    unsigned long start_time = 0;
    ASSERT_EQ(0, task.StartTask(start_time));
    task.NotifyStart();
    ASSERT_TRUE(WaitFor([&] { return held.entered.load(); }, 30000));
    std::thread stopper([&] { task.StopTask(); });
    ASSERT_TRUE(WaitFor([&] { return task.CheckStop(); }, 30000));
    held.released = true;
    stopper.join();
    EXPECT_EQ(CCdpTask::Error, task.GetStatus());
    const std::vector<Argv> calls = scripted.Calls();
    EXPECT_LT(IndexOf(calls, IscsiLogin(portal)), IndexOf(calls, IscsiLogout(portal)));
    EXPECT_LT(IndexOf(calls, IscsiLogout(portal)), IndexOf(calls, IscsiDelete(portal)));
}

TEST(RecoveryMountTest, DiskNumbersFromDiskNames) {
    const std::pair<std::string, int> names[] = {{"sdb", 0}, {"disk12", 12}, {"", -1}, {"sdc3", 3}, {"nvme0n1", 0}};
    for (const auto& n : names) EXPECT_EQ(n.second, GetDiskNumberByDiskName(n.first)) << n.first;
    EXPECT_TRUE(IsInDiskList({4, 12}, 12));
    EXPECT_FALSE(IsInDiskList({4, 12}, 1));
    EXPECT_FALSE(IsInDiskList({}, 0));
}

// A stop that lands while the data link is still being set up (here: a data
// server that never answers the authentication) ends the task at once with
// the cancel, instead of holding the core thread for the whole wait.
TEST_F(RecoveryTest, AStopWhileTheDataLinkIsSetUpEndsTheTaskPromptly) {
    StartAll(true);
    bl::BlTimeouts::SetAuthSeconds(60);
    bl::BlTimeouts::SetAckWaitMs(60000);
    bl::BlTimeouts::SetTaskStopGraceMs(200);
    data_.Connections().SetAuthFault(testkit::AuthFault::Silence);
    auto loop = Loop(256u << 10);
    if (!loop) GTEST_SKIP() << "no loop device";
    const uint64_t before = storagetest::Checksum(loop->device());
    ASSERT_EQ("0", Start(Order({{BaseName(loop->device()), "a"}}), 55));
    ASSERT_TRUE(data_.Connections().WaitConnections(1, 30000));
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(control_.SendOrder(56, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"));
    EXPECT_EQ("112", ControlFinish(30000));
    testkit::AgentMessage m;
    bool replied = false;
    while (!replied && control_.WaitMessage(&m, testkit::kMsgAck, 30000)) replied = m.packet_seq == 56;
    EXPECT_TRUE(replied);
    // Far inside the authentication wait (60 s) it would otherwise take.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(data_.Messages().empty());
    EXPECT_EQ(before, storagetest::Checksum(loop->device()));
}

// Targets that must not or cannot be written: nothing is written, and the
// refusal happens before any program runs.
TEST_F(RecoveryTest, TargetsThatCannotBeTakenAreLeftAlone) {
    StartAll(false);
    auto loop = Loop(256u << 10);
    if (!loop) GTEST_SKIP() << "no loop device";
    const std::string dev = loop->device();
    agenttest::WriteFile(root_.Path("/stored/a"), RandomBytes(256u << 10, 6));
    ASSERT_TRUE(WriteDevice(dev, "data-on-disk"));
    const uint64_t before = storagetest::Checksum(dev);
    struct stat st;
    ASSERT_EQ(0, stat(dev.c_str(), &st));
    const std::string devno = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));

    // Mounted at "/": the guard refuses before fuser or umount could run.
    {
        std::error_code ec;
        std::filesystem::remove(root_.Path("/proc"), ec);
        agenttest::WriteFile(root_.Path("/proc/self/mountinfo"),
                             "30 1 " + devno + " / / rw,relatime shared:1 - ext4 " + dev + " rw\n");
        agenttest::WriteFile(root_.Path("/proc/swaps"), "Filename\tType\tSize\tUsed\tPriority\n");
        bl::BlScriptedRunner runner;
        ASSERT_EQ("0", Start(Order({{BaseName(dev), "a"}}), 61));
        EXPECT_EQ("83", ControlFinish());
        EXPECT_TRUE(runner.Calls().empty());
        EXPECT_EQ(before, storagetest::Checksum(dev));
        EXPECT_TRUE(data_.WaitMessage("2", 30000));
        std::vector<std::string> codes = DataCodes();
        EXPECT_EQ(0, std::count(codes.begin(), codes.end(), "4"));
        UseRealSystemTables();
    }
    // Held open exclusively by another user: the lock fails.
    {
        const int held = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ("0", Start(Order({{BaseName(dev), "a"}}), 62));
        EXPECT_EQ("83", ControlFinish());
        close(held);
        EXPECT_EQ(before, storagetest::Checksum(dev));
    }
    // A device that refuses every write: the first failure ends the
    // writing, the task reports 1.
    {
        ASSERT_EQ(0, storagetest::Shell("blockdev --setro " + dev));
        ASSERT_EQ("0", Start(Order({{BaseName(dev), "a"}}), 63));
        EXPECT_EQ("1", ControlFinish());
        ASSERT_EQ(0, storagetest::Shell("blockdev --setrw " + dev));
        EXPECT_EQ(before, storagetest::Checksum(dev));
    }
    // A device that is not there does not open.
    ASSERT_EQ("0", Start(Order({{"loop-none-such", "a"}}), 64));
    EXPECT_EQ("80", ControlFinish());
}

// Orders that end before any volume: refused at once (250), unsupported
// recovery types, and a data server that refuses the start.
TEST_F(RecoveryTest, OrdersThatEndBeforeAnyVolume) {
    StartAll(false);
    EXPECT_EQ("250", Start(Order({{"../sda", "a"}}), 71));
    EXPECT_EQ("250", Start(Order({{"-sda", "a"}}), 72));
    EXPECT_EQ("250", Start(Order({{"loop0", "a"}}, 1, "data.example"), 73));
    EXPECT_EQ("250", Start(Order({{"loop0", "a"}}, 1, "127.0.0.1", 70000), 74));
    EXPECT_TRUE(data_.Messages().empty());

    ASSERT_EQ("0", Start(Order({{"loop0", "a"}}, 3), 75));
    EXPECT_EQ("250", ControlFinish());
    EXPECT_TRUE(WaitFor([&] { return TaskStatus() == CCdpTask::Error; }, kEventWaitMs));
    EXPECT_TRUE(data_.Messages().empty());

    // The data link fails before the start is acknowledged: neither a
    // start-trans nor a finish follows.
    struct LinkCase {
        const char* what;
        DataServer::Request request;
        DataServer::AckMode mode;
        const char* code;
        std::vector<std::string> data_codes;
        bool nobody_listens = false;
    };
    const LinkCase link_cases[] = {
        {"nobody listening", DataServer::Request::Handshake, DataServer::AckMode::Accept, "7015", {}, true},
        {"the handshake refused", DataServer::Request::Handshake, DataServer::AckMode::Refuse, "7046", {"handshake"}},
        {"the handshake unanswered", DataServer::Request::Handshake, DataServer::AckMode::Silent, "7017",
         {"handshake"}},
        {"the start refused", DataServer::Request::Start, DataServer::AckMode::Refuse, "7046", {"handshake", "1"}},
        {"the start unanswered", DataServer::Request::Start, DataServer::AckMode::Silent, "7017", {"handshake", "1"}},
    };
    uint64_t seq = 80;
    for (const LinkCase& c : link_cases) {
        SCOPED_TRACE(c.what);
        StartData(false, DataServer::Options());
        AcceptAll();
        data_.Script(c.request, c.mode, 7046);
        bl::BlTimeouts::SetAckWaitMs(c.mode == DataServer::AckMode::Silent ? kNoAckMs : kAckMs);
        // A bound socket that does not listen refuses every connection; it
        // holds its port for the case.
        int closed_port = -1;
        const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(bound, 0);
        if (c.nobody_listens) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t alen = sizeof(addr);
            ASSERT_EQ(0, bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
            ASSERT_EQ(0, getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &alen));
            closed_port = ntohs(addr.sin_port);
        }
        ASSERT_EQ("0", Start(Order({{"loop0", "a"}}, 1, "127.0.0.1", closed_port), ++seq));
        EXPECT_EQ(c.code, ControlFinish());
        close(bound);
        EXPECT_TRUE(WaitFor([&] { return TaskStatus() == CCdpTask::Error; }, kEventWaitMs));
        EXPECT_EQ(c.data_codes, DataCodes());
    }
    AcceptAll();
}

// One packet at a time against a real target, and the stream rules of the
// receive thread.
class RecoverPacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
        loop_.reset(new storagetest::LoopDevice(kSize));
        if (!loop_->ok()) GTEST_SKIP() << "no loop device";
        vol_.reset(new bl::BlVolumeLinux(loop_->device()));
        ASSERT_TRUE(vol_->Open(false));
        task_.reset(new CCdpRecoverTask(nullptr));
        task_->SetTaskID(kTaskId);
    }
    static const size_t kSize = 64u << 10;
    std::unique_ptr<storagetest::LoopDevice> loop_;
    std::unique_ptr<bl::BlVolumeLinux> vol_;
    std::unique_ptr<CCdpRecoverTask> task_;
};

TEST_F(RecoverPacketTest, EveryRecordIsCheckedBeforeAnythingIsWritten) {
    const std::string data(512, 'd');
    const int max = CCdpRecoverTask::kMaxRecordDataLen;
    struct Case {
        const char* what;
        std::string frame;
        int rt;
    };
    const Case cases[] = {
        {"a progress message", Frame(OZM_MT_HEARTBEAT, RecordPayload(0, kTaskId, data)), -1},
        {"shorter than a packet head", Frame(OZM_MT_DATA, "").substr(0, 60), -1},
        {"shorter than a record head", Frame(OZM_MT_DATA, std::string(100, 'r')), -1},
        {"message length one more", Frame(OZM_MT_DATA, RecordPayload(4096, kTaskId, data), 1), -1},
        {"message length one less", Frame(OZM_MT_DATA, RecordPayload(4096, kTaskId, data), -1), -1},
        {"frame longer than the message", Frame(OZM_MT_DATA, RecordPayload(4096, kTaskId, data), 0, 1), -1},
        {"negative data length", Frame(OZM_MT_DATA, RecordPayload(4096, kTaskId, "", -1), -1 - 0), -1},
        {"data length over the largest", Frame(OZM_MT_DATA, RecordPayload(0, kTaskId, "", max + 1), max + 1), -1},
        {"another task", Frame(OZM_MT_DATA, RecordPayload(4096, kTaskId + 1, data)), -2},
        {"running past the end", Frame(OZM_MT_DATA, RecordPayload(kSize - 511, kTaskId, data)), -2},
        {"offset past the end", Frame(OZM_MT_DATA, RecordPayload(kSize + 512, kTaskId, data)), -2},
        {"offset that wraps", Frame(OZM_MT_DATA, RecordPayload(~0ULL - 100, kTaskId, data)), -2},
        {"the end record", Frame(OZM_MT_DATA, RecordPayload(0, kTaskId, "")), 0},
    };
    const uint64_t before = storagetest::Checksum(loop_->device());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CCdpRecoverTask task(nullptr);
        task.SetTaskID(kTaskId);
        EXPECT_EQ(c.rt, task.HandleMessage(c.frame.data(), static_cast<int>(c.frame.size()), vol_.get()));
        EXPECT_EQ(0u, task.GetTotalReceiveBytes());
    }
    ASSERT_TRUE(vol_->Close());
    EXPECT_EQ(before, storagetest::Checksum(loop_->device()));
}

TEST_F(RecoverPacketTest, AfterARefusedRecordTheVolumeIsOnlyDrained) {
    const std::string good = Frame(OZM_MT_DATA, RecordPayload(kSize - 512, kTaskId, std::string(512, 'a')));
    EXPECT_EQ(1, task_->HandleMessage(good.data(), static_cast<int>(good.size()), vol_.get()));
    EXPECT_EQ(512u, task_->GetTotalReceiveBytes());
    const std::string foreign = Frame(OZM_MT_DATA, RecordPayload(0, kTaskId + 1, std::string(512, 'f')));
    EXPECT_EQ(-2, task_->HandleMessage(foreign.data(), static_cast<int>(foreign.size()), vol_.get()));
    const std::string later = Frame(OZM_MT_DATA, RecordPayload(512, kTaskId, std::string(512, 'b')));
    EXPECT_EQ(-2, task_->HandleMessage(later.data(), static_cast<int>(later.size()), vol_.get()));
    const std::string end = Frame(OZM_MT_DATA, RecordPayload(0, kTaskId, ""));
    EXPECT_EQ(0, task_->HandleMessage(end.data(), static_cast<int>(end.size()), vol_.get()));
    ASSERT_TRUE(vol_->Close());
    const std::string content = ReadDevice(loop_->device(), kSize);
    EXPECT_EQ(std::string(512, 'a'), content.substr(kSize - 512));
    EXPECT_EQ(std::string(kSize - 512, '\0'), content.substr(0, kSize - 512));
    EXPECT_EQ(512u, task_->GetTotalReceiveBytes());
}

// A task whose thread cannot start says so to the start order (the handler
// then drops it) instead of answering 0 and never finishing. A second start
// while the first thread still waits for its start event is such a case.
TEST_F(RecoverPacketTest, AThreadThatCannotStartIsAnError) {
    task_->_recover_type = OZM_RTT_NORMAL;  // its thread waits for the start event
    unsigned long start_time = 1;
    ASSERT_EQ(0, task_->StartTask(start_time));
    EXPECT_EQ(OZM_ERROR_TASK_CREATE_FAILED, task_->StartTask(start_time));
    EXPECT_EQ(CCdpTask::Error, task_->GetStatus());
    task_->StopTask();
}

TEST_F(RecoverPacketTest, ARecordOutsideAnOpenTransferBreaksTheLink) {
    // Before any start-trans was sent, a record belongs to no volume.
    const std::string record = Frame(OZM_MT_DATA, RecordPayload(0, kTaskId, std::string(512, 'r')));
    EXPECT_FALSE(task_->DataLinkError());
    task_->OnReceice(record.data(), static_cast<int>(record.size()));
    EXPECT_TRUE(task_->DataLinkError());
    EXPECT_EQ(OZM_ERROR_CDP_DATALINK_FAILED, task_->GetDataLinkError());
}

}  // namespace

namespace {

// A receiver that holds the receive thread on its first frame until told to
// let go, so data piles up unread on the agent's side of the link.
class HoldingReceiver : public ICdpSenderOnReceive {
public:
    void OnReceice(const char*, int) override {
        holding = true;
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void OnError(int) override {}
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
};

// The finish of a recovery reaches the data server, and the link ends in an
// orderly close rather than a reset, even while the server still has data
// in flight that the agent never reads.
TEST(RecoveryFinishTest, TheLinkEndsInAnOrderlyCloseAfterTheFinish) {
    agenttest::ScratchRoot root;
    ASSERT_TRUE(root.InitConfig(false));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t alen = sizeof(addr);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen));

    HoldingReceiver receiver;
    std::unique_ptr<CCdpSender> sender(new CCdpSender(nullptr, &receiver));
    ASSERT_EQ(0, sender->Init("127.0.0.1", ntohs(addr.sin_port)));
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    close(listener);
    ASSERT_TRUE(sender->StartThread());

    // The server streams 8 MiB of records; the agent reads one and stalls.
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        const std::string frame = Frame(OZM_MT_DATA, RecordPayload(0, kTaskId, std::string(512 * 1024, 'z')));
        for (int i = 0; i < 16; ++i) {
            if (send(peer, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
        }
        writer_done = true;
    });
    // The finish goes out while the agent holds a record and more wait unread.
    EXPECT_TRUE(WaitFor([&] { return receiver.holding.load(); }, 30000));

    const std::string finish_json = "{\"control_code\":\"2\",\"error_code\":\"112\"}";
    const std::string finish = CCdpMessage::ConstruckMessage(OZM_MT_CONTROL, finish_json.data(),
                                                              static_cast<int>(finish_json.size()));
    ASSERT_EQ(0, sender->SendData(finish.data(), static_cast<int>(finish.size())));

    receiver.released = true;
    int drained = -9;
    std::thread closer([&] { drained = sender->ShutdownSend(kEventWaitMs); });
    writer.join();
    EXPECT_TRUE(writer_done.load());
    shutdown(peer, SHUT_WR);
    closer.join();
    EXPECT_EQ(0, drained);  // the server's close was seen within the wait
    sender.reset();

    // Only now does the server read: everything the agent sent, then the
    // end of the stream, not a reset.
    std::string got;
    int end_errno = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(peer, buf, sizeof(buf), 0);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        end_errno = n == 0 ? 0 : errno;
        break;
    }
    EXPECT_EQ(0, end_errno) << "the link was reset";
    // The whole finish frame (the link puts its own magic in the header).
    ASSERT_EQ(finish.size(), got.size());
    EXPECT_EQ(finish.substr(52), got.substr(52));
    close(peer);
}

}  // namespace

namespace {

// The error code of the task's finish as the data server received it. The
// task's status can change before its finish has crossed the link, so this
// waits for the finish; "" when none came.
std::string FinishErrorCode(const DataServer& data) {
    data.WaitMessage("2", kEventWaitMs);
    std::string finish;
    for (const DataServer::Message& m : data.Messages()) {
        if (m.control_code == "2") finish = testkit::JsonScalar(m.json, "error_code");
    }
    return finish;
}

// A target whose data cannot reach its backing store: every write lands in
// the device's cache, and only the flush at the end of the volume finds out.
// The recovery must not report success then.
TEST(RecoveryFlushTest, AFlushThatFailsIsNoSuccess) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
    if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";
    storagetest::TempDir dir;
    ASSERT_EQ(0, storagetest::Shell("mount -t tmpfs -o size=1m none '" + dir.path() + "'"));
    // A 4 MiB device over a file that can hold only 1 MiB.
    std::string device;
    ASSERT_EQ(0, storagetest::Shell("truncate -s 4M '" + dir.path() + "/small.img'"));
    ASSERT_EQ(0, storagetest::Shell("losetup -f --show '" + dir.path() + "/small.img'", &device));
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    ASSERT_FALSE(device.empty());
    struct Detach {
        std::string dev;
        ~Detach() { storagetest::Shell("losetup -d " + dev); }
    } detach{device};

    agenttest::ScratchRoot root;
    ASSERT_TRUE(root.InitConfig(false));
    std::filesystem::create_directory_symlink("/proc", root.Path("/proc"));
    std::filesystem::create_directory_symlink("/sys", root.Path("/sys"));
    bl::BlTimeouts::SetAckWaitMs(kAckMs);
    DataServer data;
    DataServer::Options o;
    o.encrypt = false;
    o.recovery_dir = root.Path("/stored");
    std::filesystem::create_directories(o.recovery_dir);
    agenttest::WriteFile(o.recovery_dir + "/a", RandomBytes(4u << 20, 9));
    ASSERT_TRUE(data.Start(o));
    {
        CCdpRecoverTask task(nullptr);
        task.SetTaskID(kTaskId);
        task._server_ip = "127.0.0.1";
        task._server_port = data.Port();
        task._recover_type = OZM_RTT_NORMAL;
        task._vol_list.push_back(cdp::CdpRecoverVolumeInfo{BaseName(device), "a"});
        unsigned long start_time = 1;
        ASSERT_EQ(0, task.StartTask(start_time));
        task.NotifyStart();
        EXPECT_TRUE(WaitFor([&] { return task.GetStatus() == CCdpTask::Error || task.GetStatus() == CCdpTask::Finish; },
                            kEventWaitMs));
        EXPECT_EQ(CCdpTask::Error, task.GetStatus());
        task.StopTask();
    }
    EXPECT_EQ("1", FinishErrorCode(data));
    data.Stop();
}

}  // namespace

namespace {

// A target the guard refuses is never opened, not even to ask its size:
// here a FIFO under /dev (an order could not name one; the task is made
// directly), whose opening the test would see.
TEST(RecoveryTargetTest, ATargetTheGuardRefusesIsNeverOpened) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (a node under /dev)";
    const std::string name = "wardlenfifo" + std::to_string(getpid());
    const std::string path = "/dev/" + name;
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    struct Remove {
        std::string path;
        ~Remove() { unlink(path.c_str()); }
    } remove_fifo{path};
    storagetest::FifoWatch watch(path);
    ASSERT_TRUE(watch.ok());

    agenttest::ScratchRoot root;
    ASSERT_TRUE(root.InitConfig(false));
    std::filesystem::create_directory_symlink("/proc", root.Path("/proc"));
    std::filesystem::create_directory_symlink("/sys", root.Path("/sys"));
    bl::BlTimeouts::SetAckWaitMs(kAckMs);
    DataServer data;
    DataServer::Options o;
    o.encrypt = false;
    o.recovery_dir = root.Path("/stored");
    std::filesystem::create_directories(o.recovery_dir);
    agenttest::WriteFile(o.recovery_dir + "/a", RandomBytes(64u << 10, 11));
    ASSERT_TRUE(data.Start(o));
    {
        CCdpRecoverTask task(nullptr);
        task.SetTaskID(kTaskId);
        task._server_ip = "127.0.0.1";
        task._server_port = data.Port();
        task._recover_type = OZM_RTT_NORMAL;
        task._vol_list.push_back(cdp::CdpRecoverVolumeInfo{name, "a"});
        unsigned long start_time = 1;
        ASSERT_EQ(0, task.StartTask(start_time));
        task.NotifyStart();
        EXPECT_TRUE(WaitFor([&] { return task.GetStatus() == CCdpTask::Error || task.GetStatus() == CCdpTask::Finish; },
                            kEventWaitMs));
        EXPECT_EQ(CCdpTask::Error, task.GetStatus());
        task.StopTask();
    }
    EXPECT_FALSE(watch.OpenedForWriting());
    EXPECT_EQ(std::to_string(OZM_ERROR_VOL_LOCK_FAILED), FinishErrorCode(data));
    for (const DataServer::Message& m : data.Messages()) {
        EXPECT_NE("4", m.control_code) << "asked for data for a refused target";
    }
    data.Stop();
}

}  // namespace
