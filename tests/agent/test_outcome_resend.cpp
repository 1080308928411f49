// A task's outcome (finish, fault notice) that was queued while the control
// link was down: the client framework empties its queues when it reconnects,
// so the agent sends the outcome again once the new connection's handshake is
// accepted, and only then. The agent runs in this process against the test
// control server, which is stopped and started again on its port to make the
// outage. Encryption plays no part here and stays on, as installed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "common/cdp_backup_task.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_recover_task.h"
#include "common/cdp_task_manager.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_timeouts.h"
#include "src/cdp_linux_agent.h"
#include "testkit/control_server.h"
#include "event_wait.h"

namespace {

using agenttest::ScratchRoot;
using agenttest::WaitFor;
using testkit::AgentMessage;
using testkit::JsonScalar;

using wardlentest::kEventWaitMs;

class OutcomeResendTest : public ::testing::Test {
protected:
    void SetUp() override {
        bl::BlTimeouts::SetClientPauseMs(50);
        bl::BlTimeouts::SetMasterRetryMs(100);
        bl::BlTimeouts::SetQueueClearWaitMs(10);
        bl::BlTimeouts::SetAckWaitMs(5000);
        options_.link.encrypt = true;
        options_.link.key_text = agenttest::kKeyText;
        ASSERT_TRUE(server_.Start(options_));
        options_.link.port = server_.Port();  // the same port after every restart
        root_.WriteAgentFiles(server_.Port(), true);
        // A task restored at start: idle, but its control-link state moves
        // with the connections.
        agenttest::WriteFile(root_.ConfDir() + "halvern/korvane_wardlen/\\task.data",
                             "[{\"task_id\":5,\"task_type\":1,\"is_cdp_enable\":1,\"bkup_task_volumes\":[\"sdb\"]}]");
        agent_.reset(new cdp::CdpLinuxAgent());
        ASSERT_TRUE(agent_->Init(root_.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE));
        ASSERT_TRUE(agent_->Start());
        AgentMessage m;
        // An encrypted handshake on a loaded machine: the wait ends at the
        // message, and its bound is only there so a lost one fails the test.
        ASSERT_TRUE(server_.WaitMessage(&m, testkit::kMsgHandshake, kEventWaitMs));
    }
    void TearDown() override {
        if (agent_) agent_->Stop();
        agent_.reset();
        server_.Stop();
    }
    CdpCoreAgent* Core() { return agent_->GetCdpCoreAgent(); }
    bool LinkUp() { return Core()->GetBfClient()->GetStatus() == fw::BFCLIENT_STATUS_OK; }

    // Ends the current connection and keeps the agent out until Reopen.
    void Outage() {
        server_.Stop();
        ASSERT_TRUE(WaitFor([&] { return !LinkUp(); }, kEventWaitMs));
    }
    void Reopen() { ASSERT_TRUE(server_.Start(options_)); }

    // Everything the agent sends from message `from` on, up to the reply to
    // a refresh order sent once a new handshake has come. The core thread
    // handles the connection (handshake, any resend) before the order, and
    // the link keeps the order of sends, so nothing sent for the reconnection
    // can come after the reply.
    std::vector<AgentMessage> UntilRefreshReply(size_t from, uint64_t order_seq) {
        EXPECT_TRUE(WaitFor([&] { return server_.Messages().size() > from &&
                                         HasHandshake(server_.Messages(), from); },
                            kEventWaitMs))
            << "no handshake after the reconnection";
        EXPECT_TRUE(server_.SendOrder(order_seq, "{\"control_type\":\"0\",\"control_code\":\"1\"}"));
        std::vector<AgentMessage> out;
        EXPECT_TRUE(WaitFor(
            [&] {
                const std::vector<AgentMessage> all = server_.Messages();
                for (size_t i = from; i < all.size(); ++i) {
                    if (all[i].type == testkit::kMsgAck && all[i].packet_seq == order_seq) {
                        out.assign(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(i) + 1);
                        return true;
                    }
                }
                return false;
            },
            kEventWaitMs))
            << "no reply to the refresh order";
        return out;
    }
    static bool HasHandshake(const std::vector<AgentMessage>& all, size_t from) {
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].type == testkit::kMsgHandshake) return true;
        }
        return false;
    }
    // What the list holds, in order, as short words: "handshake",
    // "control <code> <task> <error>", "progress", "ack".
    static std::vector<std::string> Words(const std::vector<AgentMessage>& list) {
        std::vector<std::string> words;
        for (const AgentMessage& m : list) {
            switch (m.type) {
                case testkit::kMsgHandshake:
                    words.push_back("handshake");
                    break;
                case testkit::kMsgControl:
                    words.push_back("control " + JsonScalar(m.json, "control_code") + " " +
                                    JsonScalar(m.json, "task_id") + " " + JsonScalar(m.json, "error_code"));
                    break;
                case testkit::kMsgHeartbeat:
                    words.push_back("progress");
                    break;
                case testkit::kMsgAck:
                    words.push_back("ack");
                    break;
                default:
                    words.push_back("type " + std::to_string(m.type));
            }
        }
        return words;
    }

    ScratchRoot root_;
    testkit::ControlServer::Options options_;
    testkit::ControlServer server_;
    std::unique_ptr<cdp::CdpLinuxAgent> agent_;
};

TEST_F(OutcomeResendTest, AnOutcomeQueuedDuringAnOutageArrivesOnceAfterTheNextAcceptedHandshake) {
    struct Row {
        const char* name;
        int (*report)(CdpCoreAgent* core, int task_id);
        std::vector<std::string> want;  // after the reconnection, up to the refresh reply
    } rows[] = {
        {"backup finish",
         [](CdpCoreAgent* core, int id) {
             CCdpBackupTask task(core);
             task.SetTaskID(id);
             return task.ControlLinkFinishBackup(OZM_ERROR_CDP_CTLLINK_FAILED);
         },
         {"handshake", "control 6 21 7016", "ack"}},
        {"fault notice",
         [](CdpCoreAgent* core, int id) {
             CCdpBackupTask task(core);
             task.SetTaskID(id);
             return task.ControlLintRtMonitorFault(OZM_ERROR_CDP_MONITOR_FAILED);
         },
         {"handshake", "control 9 22 7012", "ack"}},
        {"recovery finish",
         [](CdpCoreAgent* core, int id) {
             CCdpRecoverTask task(core);
             task.SetTaskID(id);
             return task.ControlLinkFinishRecover(OZM_ERROR_CDP_CTLLINK_FAILED);
         },
         {"handshake", "control 7 23 7016", "ack"}},
        // Progress is no outcome: a later report supersedes it.
        {"progress report",
         [](CdpCoreAgent* core, int id) {
             CCdpRecoverTask task(core);
             task.SetTaskID(id);
             return task.ReportProgress(1.0);
         },
         {"handshake", "ack"}},
    };
    uint64_t order_seq = 100;
    int task_id = 21;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outage();
        // Queued while nothing can carry it.
        EXPECT_EQ(row.report(Core(), task_id++), 0);
        size_t from = server_.Messages().size();
        Reopen();
        EXPECT_EQ(Words(UntilRefreshReply(from, ++order_seq)), row.want);

        // Sent once: a further reconnection does not repeat it.
        from = server_.Messages().size();
        ASSERT_TRUE(server_.DropConnection());
        EXPECT_EQ(Words(UntilRefreshReply(from, ++order_seq)),
                  (std::vector<std::string>{"handshake", "ack"}));
    }
}

// The task's control-link error: set when its connection is lost, cleared by
// the handshake the server accepts on the next one.
TEST_F(OutcomeResendTest, AnAcceptedHandshakeClearsTheTasksControlLinkError) {
    CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
    ASSERT_NE(task, nullptr);
    // Orders are handled after the connection's handshake: once one is
    // answered, the task belongs to this connection.
    ASSERT_TRUE(server_.SendOrder(299, "{\"control_type\":\"0\",\"control_code\":\"1\"}"));
    AgentMessage reply;
    ASSERT_TRUE(server_.WaitMessage(&reply, testkit::kMsgAck, kEventWaitMs));
    Outage();
    ASSERT_TRUE(WaitFor([&] { return task->GetCtlLinkError() == OZM_ERROR_CDP_CTLLINK_FAILED; }, kEventWaitMs));
    const size_t from = server_.Messages().size();
    Reopen();
    UntilRefreshReply(from, 300);
    EXPECT_EQ(task->GetCtlLinkError(), 0);
    EXPECT_FALSE(static_cast<CCdpBackupTask*>(task)->CheckStop());
}

// The copy carries the same JSON "sequence" as the first send, so the
// control server can tell it from a new report; and a handshake the server
// refuses does not release it.
TEST_F(OutcomeResendTest, TheCopyWaitsForAnAcceptedHandshakeAndKeepsItsSequence) {
    bl::BlTimeouts::SetAckWaitMs(1000);
    // Sent on a live link first, then the link drops before anything else.
    CCdpBackupTask task(Core());
    task.SetTaskID(31);
    ASSERT_EQ(task.ControlLinkFinishBackup(0), 0);
    AgentMessage first;
    ASSERT_TRUE(server_.WaitMessage(&first, testkit::kMsgControl, kEventWaitMs));
    const std::string sequence = JsonScalar(first.json, "sequence");
    ASSERT_FALSE(sequence.empty());

    server_.SetHandshakeReply(testkit::HandshakeReply::Refuse, 9);
    size_t from = server_.Messages().size();
    ASSERT_TRUE(server_.DropConnection());
    EXPECT_EQ(Words(UntilRefreshReply(from, 200)), (std::vector<std::string>{"handshake", "ack"}));

    server_.SetHandshakeReply(testkit::HandshakeReply::Accept);
    from = server_.Messages().size();
    ASSERT_TRUE(server_.DropConnection());
    const std::vector<AgentMessage> after = UntilRefreshReply(from, 201);
    ASSERT_EQ(Words(after), (std::vector<std::string>{"handshake", "control 6 31 0", "ack"}));
    EXPECT_EQ(JsonScalar(after[1].json, "sequence"), sequence);
}

}  // namespace
