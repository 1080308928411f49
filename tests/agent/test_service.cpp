// The service in this process against the test control server, with
// encryption on and off: the handshake on every connection, reconnection,
// the handshake's answers, bad input on the control link, acknowledgements
// while the core thread waits, and stopping while callbacks arrive.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent_test_support.h"
#include "common/cdp_backup_task.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_event_handler.h"
#include "common/cdp_task_manager.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_timeouts.h"
#include "src/cdp_linux_agent.h"
#include "testkit/control_server.h"

namespace {

using agenttest::ScratchRoot;
using agenttest::WaitFor;
using Clock = std::chrono::steady_clock;

const uint32_t kServerMagic = 0x5A5A1234u;

using agenttest::ParseJson;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class ServiceTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        bl::BlTimeouts::SetClientPauseMs(50);
        bl::BlTimeouts::SetMasterRetryMs(100);
        bl::BlTimeouts::SetAuthBackoffStepMs(50);
        bl::BlTimeouts::SetAuthBackoffCapMs(200);
        bl::BlTimeouts::SetQueueClearWaitMs(10);
    }
    void TearDown() override {
        if (agent_) agent_->Stop();
        agent_.reset();
        server_.Stop();
    }
    bool Crypto() const { return GetParam(); }

    void StartServer(testkit::HandshakeReply reply = testkit::HandshakeReply::Accept, int refuse_code = 1,
                     int server_status = 0) {
        testkit::ControlServer::Options o;
        o.link.encrypt = Crypto();
        o.link.key_text = agenttest::kKeyText;
        o.link.packet_magic = kServerMagic;
        o.handshake = reply;
        o.refuse_code = refuse_code;
        o.server_status = server_status;
        ASSERT_TRUE(server_.Start(o));
    }
    void StartAgent(const std::string& restore = "") {
        root_.WriteAgentFiles(server_.Port(), Crypto());
        if (!restore.empty()) {
            agenttest::WriteFile(root_.ConfDir() + "halvern/korvane_wardlen/\\task.data", restore);
        }
        agent_.reset(new cdp::CdpLinuxAgent());
        ASSERT_TRUE(agent_->Init(root_.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE));
        ASSERT_TRUE(agent_->Start());
    }
    testkit::AgentMessage Expect(int type, int timeout_ms = agenttest::kEventWaitMs) {
        testkit::AgentMessage m;
        EXPECT_TRUE(server_.WaitMessage(&m, type, timeout_ms)) << "no message of type " << type;
        return m;
    }

    ScratchRoot root_;
    testkit::ControlServer server_;
    std::unique_ptr<cdp::CdpLinuxAgent> agent_;
};

TEST_P(ServiceTest, HandshakeOnEveryConnection) {
    // True in a fresh process; false when an earlier test of this program
    // already hand-shook.
    const bool first_in_process = CCdpEventHandler::IsFirstConnection();
    StartServer();
    StartAgent();
    const testkit::AgentMessage first = Expect(testkit::kMsgHandshake);
    EXPECT_EQ(first.connection, 1);
    EXPECT_EQ(first.packet_seq, 0u);
    EXPECT_EQ(first.magic, Crypto() ? kServerMagic : 0xFEFCFEFCu);
    EXPECT_EQ(first.enciphered, Crypto());
    Json::Value hs = ParseJson(first.json);
    EXPECT_EQ(hs["client_uuid"].asString(), agenttest::kHostUUID);
    EXPECT_EQ(hs["client_name"].asString(), "test-host");
    EXPECT_EQ(hs["cache_volume"].asString(), "");
    ASSERT_TRUE(hs["first_connection"].isBool());
    EXPECT_EQ(hs["first_connection"].asBool(), first_in_process);
    EXPECT_FALSE(hs["sequence"].asString().empty());

    // The server drops the link: the agent reconnects and hand-shakes again.
    ASSERT_TRUE(server_.DropConnection());
    const testkit::AgentMessage second = Expect(testkit::kMsgHandshake);
    EXPECT_EQ(second.connection, 2);
    Json::Value hs2 = ParseJson(second.json);
    EXPECT_FALSE(hs2["first_connection"].asBool());
    EXPECT_NE(hs2["sequence"].asString(), hs["sequence"].asString());

    // Orders are answered on the new connection with their packet sequence.
    ASSERT_TRUE(server_.SendOrder(77, "{\"control_type\":\"0\",\"control_code\":\"1\"}"));
    const testkit::AgentMessage reply = Expect(testkit::kMsgAck);
    EXPECT_EQ(reply.packet_seq, 77u);
    Json::Value r = ParseJson(reply.json);
    EXPECT_EQ(r["sequence"].asString(), "77");
    EXPECT_EQ(r["error_code"].asString(), "0");
}

TEST_P(ServiceTest, BadInputIsDroppedAndTheNextOrderAnswered) {
    StartServer();
    StartAgent();
    Expect(testkit::kMsgHandshake);
    std::vector<uint8_t> short_body = testkit::EncodeBody(testkit::kMsgControl, "");
    short_body.resize(31);
    ASSERT_TRUE(server_.SendBody(1, short_body));
    std::vector<uint8_t> mismatch = testkit::EncodeBody(testkit::kMsgControl, "{\"control_code\":\"1\"}");
    mismatch.push_back('x');  // one byte more than the message length says
    ASSERT_TRUE(server_.SendBody(2, mismatch));
    ASSERT_TRUE(server_.SendOrder(3, "{\"control_code\":"));                              // does not load
    ASSERT_TRUE(server_.SendOrder(4, "{\"control_type\":\"0\"}"));                        // no control code
    ASSERT_TRUE(server_.SendOrder(5, "{\"control_type\":\"0\",\"control_code\":\"42\"}"));  // unknown code
    ASSERT_TRUE(server_.SendOrder(6, "{\"control_type\":\"0\",\"control_code\":\"1\"}"));
    // Workers deliver concurrently, so replies may come in any order.
    std::map<uint64_t, std::string> codes;
    for (int i = 0; i < 4; ++i) {
        const testkit::AgentMessage reply = Expect(testkit::kMsgAck);
        codes[reply.packet_seq] = ParseJson(reply.json)["error_code"].asString();
    }
    const std::map<uint64_t, std::string> want = {{3, "501"}, {4, "501"}, {5, "501"}, {6, "0"}};
    EXPECT_EQ(codes, want);
    // Nothing answered the first two.
    testkit::AgentMessage extra;
    EXPECT_FALSE(server_.WaitMessage(&extra, testkit::kMsgAck, 200));
}

// The handshake's answer decides whether the current task may go on.
TEST_P(ServiceTest, HandshakeAnswersAndTheRestoredTask) {
    // The client framework's workers pick up a delivery within a second, so
    // an answered handshake needs more than that, also on a loaded machine.
    bl::BlTimeouts::SetAckWaitMs(3000);
    struct Case {
        const char* name;
        testkit::HandshakeReply reply;
        int code;
        int server_status;
        bool stopped;
    } cases[] = {
        {"accepted", testkit::HandshakeReply::Accept, 0, 0, false},
        {"refused", testkit::HandshakeReply::Refuse, 9, 0, true},
        {"server busy", testkit::HandshakeReply::Accept, 0, 3, true},
        {"no answer", testkit::HandshakeReply::Ignore, 0, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        StartServer(k.reply, k.code, k.server_status);
        StartAgent("[{\"task_id\":7,\"task_type\":1,\"is_cdp_enable\":1,\"bkup_task_volumes\":[\"sdb\"]}]");
        Expect(testkit::kMsgHandshake);
        // A refresh order is handled after the handshake's outcome.
        ASSERT_TRUE(server_.SendOrder(11, "{\"control_type\":\"0\",\"control_code\":\"1\"}"));
        Expect(testkit::kMsgAck);
        CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
        ASSERT_NE(task, nullptr);
        // A stopped task has its stop flag set (its thread, had it one,
        // would end).
        ASSERT_EQ(task->GetTaskType(), OZM_TT_BACKUP);
        EXPECT_EQ(static_cast<CCdpBackupTask*>(task)->CheckStop(), k.stopped);
        EXPECT_EQ(task->GetCtlLinkError(), 0);
        agent_->Stop();
        agent_.reset();
        server_.Stop();
    }
}

TEST_P(ServiceTest, RealTimeOrderForATaskThatIsNotSupervising) {
    StartServer();
    StartAgent("[{\"task_id\":7,\"task_type\":1,\"is_cdp_enable\":1,\"bkup_task_volumes\":[\"sdb\"]}]");
    Expect(testkit::kMsgHandshake);
    const std::string order =
        "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"%d\",\"task_type\":\"1\",\"task_mode\":\"4\","
        "\"object_type\":\"0\",\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},"
        "\"is_cdp\":true,\"volumes\":[{\"volume_name\":\"sdb\"}],\"storage_server_ip\":\"127.0.0.1\","
        "\"storage_server_port\":\"9002\",\"storage_path\":\"/s\",\"user_uuid\":\"u\"}";
    char text[1024];
    snprintf(text, sizeof(text), order.c_str(), 7);
    ASSERT_TRUE(server_.SendOrder(21, text));
    testkit::AgentMessage reply = Expect(testkit::kMsgAck);
    EXPECT_EQ(reply.packet_seq, 21u);
    Json::Value r = ParseJson(reply.json);
    EXPECT_EQ(r["error_code"].asString(), "7012");
    EXPECT_EQ(r["sequence"].asString(), "0");  // a start reply
    EXPECT_EQ(r["start_time"].asString(), "0");
    // Another task id: the held task is not that task.
    snprintf(text, sizeof(text), order.c_str(), 8);
    ASSERT_TRUE(server_.SendOrder(22, text));
    EXPECT_EQ(ParseJson(Expect(testkit::kMsgAck).json)["error_code"].asString(), "7005");
    // A stop order empties the task manager; a real-time order then finds no task.
    ASSERT_TRUE(server_.SendOrder(23, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"99\"}"));
    EXPECT_EQ(ParseJson(Expect(testkit::kMsgAck).json)["error_code"].asString(), "0");
    snprintf(text, sizeof(text), order.c_str(), 7);
    ASSERT_TRUE(server_.SendOrder(24, text));
    EXPECT_EQ(ParseJson(Expect(testkit::kMsgAck).json)["error_code"].asString(), "7005");
}

// While the core thread waits for the handshake's acknowledgement, other
// acknowledgements still complete their futures on the worker; and a stop
// does not wait for the handshake's full timeout.
TEST_P(ServiceTest, AcknowledgementsPassTheBlockedCoreThreadAndStopIsPrompt) {
    bl::BlTimeouts::SetAckWaitMs(60000);
    StartServer(testkit::HandshakeReply::Ignore);
    StartAgent();
    Expect(testkit::kMsgHandshake);
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    CFutureTask future(seq);
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(server_.SendOrder(0, "{\"sequence\":\"" + std::to_string(seq) + "\",\"error_code\":\"5\"}",
                                  testkit::kMsgAck));
    CCdpProtAck* ack = future.get(agenttest::kEventWaitMs);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->_status, 5);
    // Far below the 60 s the core thread waits for the handshake.
    EXPECT_LT(MsSince(sent), agenttest::kEventWaitMs);

    const Clock::time_point stop = Clock::now();
    agent_->Stop();
    EXPECT_LT(MsSince(stop), agenttest::kEventWaitMs);
    agent_.reset();
}

// Orders keep arriving while the service stops: no callback reaches a core
// agent that is gone, and the stop ends (ASan, TSan).
TEST_P(ServiceTest, StopWhileOrdersArrive) {
    StartServer();
    StartAgent();
    Expect(testkit::kMsgHandshake);
    std::atomic<bool> flood{true};
    std::thread sender([&] {
        for (uint64_t seq = 100; flood; ++seq) {
            server_.SendOrder(seq, "{\"control_type\":\"0\",\"control_code\":\"1\"}");
            server_.SendOrder(0, "{\"sequence\":\"1\",\"error_code\":\"0\"}", testkit::kMsgAck);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point stop = Clock::now();
    agent_->Stop();
    EXPECT_LT(MsSince(stop), agenttest::kEventWaitMs);
    EXPECT_EQ(agent_->GetHandler()->InFlight(), 0);
    EXPECT_EQ(agent_->GetCdpCoreAgent(), nullptr);
    flood = false;
    sender.join();
    agent_.reset();
}

INSTANTIATE_TEST_SUITE_P(Crypto, ServiceTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// A close or error event counts for the task only when it belongs to the
// connection on which the task last hand-shook; connections within one second
// have the same connect time and are told apart by generation.
TEST(LinkEvents, OldConnectionEventsAreSkippedEvenWithinOneSecond) {
    ScratchRoot root;
    ASSERT_TRUE(root.InitConfig(false));
    fw::BfClient client;
    struct NoService : ICdpCommonAgent {
        CdpCoreAgent* GetCdpCoreAgent() override { return nullptr; }
    } service;
    CdpCoreAgent core(&client, &service, root.ConfDir());
    CCdpBackupTask task(&core);
    task._connect_time = 1700000000;
    task._connect_generation = 2;
    CCdpTaskManager::Instance().AddTask(&task);
    CCdpEventHandler handler(&core);
    for (int code : {SYS_SERVER_NET_CLOSE, SYS_SERVER_NET_ERROR}) {
        CCdpEvent old(code);
        old._conn_time = 1700000000;
        old._conn_generation = 1;
        EXPECT_EQ(handler.HandleEvent(&old), 0);
        EXPECT_EQ(task.GetCtlLinkError(), 0) << code;
        CCdpEvent current(code);
        current._conn_time = 1700000000;
        current._conn_generation = 2;
        EXPECT_EQ(handler.HandleEvent(&current), 0);
        EXPECT_EQ(task.GetCtlLinkError(), OZM_ERROR_CDP_CTLLINK_FAILED) << code;
        task.SetCtlLinkError(0);
    }
    CCdpTaskManager::Instance().RemoveTask(0);
}

}  // namespace
