// Core agent: the bounded event queue and stopping with posters waiting,
// the restore file, the task base and the task manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "agent_test_support.h"
#include "common/cdp_backup_task.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_event_handler.h"
#include "common/cdp_recover_task.h"
#include "common/cdp_task_manager.h"
#include "define/ozm_common_error.h"

namespace {

using agenttest::ScratchRoot;
using agenttest::WriteFile;

// Satisfies the constructor's service argument. It has no core agent to hand out because each test
// owns its agent itself.
class NoService : public ICdpCommonAgent {
public:
    CdpCoreAgent* GetCdpCoreAgent() override { return nullptr; }
};

// An event the core thread drops without doing anything: a data event whose
// body does not parse.
CCdpEvent* InertEvent() { return new CCdpEvent(SYS_SERVER_NET_DATA, "x", 1, 0); }

// The agent keeps company with pointers to client_ and service_, so tests hold it in a local
// variable that is gone before the fixture's members are destroyed.
class CoreAgentTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a configuration.
    void SetUp() override { ASSERT_TRUE(root_.InitConfig(false)); }
    // Only constructs the agent. No core thread takes events until StartCoreAgent, which is what
    // lets the tests fill the queue and count it exactly.
    std::unique_ptr<CdpCoreAgent> NewAgent() {
        return std::unique_ptr<CdpCoreAgent>(new CdpCoreAgent(&client_, &service_, root_.ConfDir()));
    }
    ScratchRoot root_;
    fw::BfClient client_;
    NoService service_;
};

TEST_F(CoreAgentTest, QueueHoldsAHundredAndTheNextPosterWaitsForRoom) {
    std::unique_ptr<CdpCoreAgent> agent = NewAgent();
    for (uint32_t i = 0; i < CdpCoreAgent::kQueueCapacity; ++i) {
        // OZM_ERROR_CDP_OP_PENDING is the success value here: the queue has accepted the event and
        // now owns it, so the test must not delete it.
        ASSERT_EQ(agent->DispatchEvent(InertEvent()), OZM_ERROR_CDP_OP_PENDING);
    }
    // The literal 100 pins the capacity itself; comparing with kQueueCapacity would follow any
    // change to the constant.
    EXPECT_EQ(agent->QueuedEvents(), 100u);
    CCdpEvent* extra = InertEvent();
    // std::launch::async forces a real second thread; a deferred call would not run until get().
    // The future is declared after the agent, so its destructor, which waits for that thread, runs
    // before the agent goes away.
    std::future<int> posted = std::async(std::launch::async, [&] { return agent->PostEvent(extra); });
    EXPECT_EQ(posted.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The core thread takes events: the waiting poster gets its place.
    agent->StartCoreAgent();
    ASSERT_EQ(posted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(posted.get(), OZM_ERROR_CDP_OP_PENDING);
    // Polled, because the poster returns as soon as its event has a place, while others may still
    // be queued.
    EXPECT_TRUE(agenttest::WaitFor([&] { return agent->QueuedEvents() == 0; }, wardlentest::kEventWaitMs));
}

// With no core thread to make room, a stop must release the waiting poster,
// which keeps (and frees) its event; the events already queued are freed by
// the core agent.
TEST_F(CoreAgentTest, StopReleasesAPosterThatWaitsOnAFullQueue) {
    std::unique_ptr<CdpCoreAgent> agent = NewAgent();
    for (uint32_t i = 0; i < CdpCoreAgent::kQueueCapacity; ++i) {
        ASSERT_EQ(agent->PostEvent(InertEvent()), OZM_ERROR_CDP_OP_PENDING);
    }
    CCdpEvent* extra = InertEvent();
    std::future<int> posted = std::async(std::launch::async, [&] { return agent->PostEvent(extra); });
    EXPECT_EQ(posted.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    agent->BeginStop();
    ASSERT_EQ(posted.wait_for(std::chrono::milliseconds(agenttest::kEventWaitMs)), std::future_status::ready);
    // Any other code means the event was not taken. Ownership stays with the caller, hence the
    // delete below; after a pending result the same delete would free the event twice.
    EXPECT_NE(posted.get(), OZM_ERROR_CDP_OP_PENDING);
    delete extra;
    // Refused at once from now on.
    CCdpEvent* late = InertEvent();
    EXPECT_NE(agent->PostEvent(late), OZM_ERROR_CDP_OP_PENDING);
    delete late;
    const auto start = std::chrono::steady_clock::now();
    // Destroys the agent with 100 events still queued and a core thread that was never started, so
    // the destructor must not wait for the queue to drain.
    agent.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(CoreAgentTest, StopIsPromptWhileTheCoreThreadIdles) {
    std::unique_ptr<CdpCoreAgent> agent = NewAgent();
    agent->StartCoreAgent();
    // Gives the core thread time to find the queue empty and begin waiting, so that the stop has
    // to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    agent.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(CoreAgentTest, DispatchRoutesByEventCode) {
    std::unique_ptr<CdpCoreAgent> agent = NewAgent();
    // On the stack because a result of 0 leaves the event with the caller. The connection events
    // below are allocated with new because the queue takes them over.
    CCdpEvent unknown(SYS_DATA_LINK_ERROR);
    EXPECT_EQ(agent->DispatchEvent(&unknown), 0);
    EXPECT_EQ(agent->QueuedEvents(), 0u);
    for (int code : {SYS_SERVER_NET_CONNECT, SYS_SERVER_NET_ERROR, SYS_SERVER_NET_CLOSE}) {
        EXPECT_EQ(agent->DispatchEvent(new CCdpEvent(code)), OZM_ERROR_CDP_OP_PENDING);
    }
    EXPECT_EQ(agent->QueuedEvents(), 3u);
    // A heartbeat from the server is consumed on the caller's thread.
    const std::string body = CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_HEARTBEAT, "{}", 2);
    CCdpEvent heartbeat(SYS_SERVER_NET_DATA, body.data(), static_cast<int>(body.size()), 4);
    // The event parses its body on construction. Without a parsed message it would be dropped like
    // InertEvent, and the result would say nothing about heartbeats.
    ASSERT_NE(heartbeat._msg, nullptr);
    EXPECT_EQ(agent->DispatchEvent(&heartbeat), 0);
    // Still the three connection events: with no core thread running, a queued heartbeat would
    // have made it four.
    EXPECT_EQ(agent->QueuedEvents(), 3u);
}

TEST_F(CoreAgentTest, RestoreFile) {
    // With type 0 the remaining expectations go unused. The recovery row lists two tasks and
    // expects only the first, id 9. The malformed rows show that one bad field, such as the 5
    // among the volume names, discards the whole task and not just that field.
    struct Case {
        const char* name;
        const char* content;
        int type;  // 0: nothing restored
        int id;
        int enable_cdp;
        std::vector<std::string> volumes;
    } cases[] = {
        {"backup", "[{\"task_id\":7,\"task_type\":1,\"is_cdp_enable\":1,\"bkup_task_volumes\":[\"sdb1\",\"vg-lv\"]}]",
         1, 7, 1, {"sdb1", "vg-lv"}},
        {"recovery", "[{\"task_id\":9,\"task_type\":2},{\"task_id\":1,\"task_type\":1}]", 2, 9, 0, {}},
        {"other type", "[{\"task_id\":7,\"task_type\":3}]", 0, 0, 0, {}},
        {"empty array", "[]", 0, 0, 0, {}},
        {"not JSON", "[{\"task_id\":", 0, 0, 0, {}},
        {"root not an array", "{\"task_id\":7,\"task_type\":1}", 0, 0, 0, {}},
        {"element not an object", "[7]", 0, 0, 0, {}},
        {"id as text", "[{\"task_id\":\"7\",\"task_type\":2}]", 0, 0, 0, {}},
        {"volume not a name", "[{\"task_id\":7,\"task_type\":1,\"is_cdp_enable\":1,\"bkup_task_volumes\":[\"a\",5]}]",
         0, 0, 0, {}},
        {"volumes not a list", "[{\"task_id\":7,\"task_type\":1,\"is_cdp_enable\":1,\"bkup_task_volumes\":\"a\"}]", 0,
         0, 0, {}},
        {"switch missing", "[{\"task_id\":7,\"task_type\":1,\"bkup_task_volumes\":[]}]", 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CdpCoreAgent> agent = NewAgent();
        // Must be written before StartCoreAgent, which reads it.
        WriteFile(agent->GetRestoreFilePath(), c.content);
        // The backslash is part of the file name, since on Linux only the forward slash separates
        // directories.
        EXPECT_EQ(agent->GetRestoreFilePath(), root_.ConfDir() + "halvern/korvane_wardlen/\\task.data");
        // Expected to be 0 for every row: unusable restore data leaves the agent without a task
        // but does not stop it from starting.
        EXPECT_EQ(agent->StartCoreAgent(), 0);
        // The manager ignores the id it is asked for, so 0 finds the restored task whatever its
        // own id is.
        CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
        if (c.type == 0) {
            EXPECT_EQ(task, nullptr);
        } else {
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(task->GetTaskType(), c.type);
            EXPECT_EQ(task->GetTaskID(), c.id);
            EXPECT_EQ(task->GetStatus(), CCdpTask::Created);
            if (c.type == 1) {
                // The cast depends on task type 1 being created as a CCdpBackupTask.
                CCdpBackupTask* backup = static_cast<CCdpBackupTask*>(task);
                EXPECT_EQ(backup->_enable_cdp, c.enable_cdp);
                EXPECT_EQ(backup->_volume_names, c.volumes);
                // Restored, not started: no supervision, no kernel interface.
                EXPECT_FALSE(backup->IsSupervising());
                EXPECT_FALSE(backup->CheckKernelStatus());
            }
        }
        agent.reset();  // stops and deletes the restored task
        EXPECT_EQ(CCdpTaskManager::Instance().GetTask(0), nullptr);
    }
}

TEST(TaskBase, StatusStartEventAndLinkErrors) {
    // A recovery task serves as the concrete type here; a null agent is enough because only the
    // status and the link error words are used.
    CCdpRecoverTask task(nullptr);
    EXPECT_EQ(task.GetStatus(), CCdpTask::Created);
    EXPECT_EQ(task.GetCtlLinkError(), 0);
    EXPECT_EQ(task.GetDataLinkError(), 0);
    EXPECT_TRUE(task.SetStatus(CCdpTask::Recovering));
    EXPECT_EQ(task.GetStatus(), CCdpTask::Recovering);
}

// The control-link error word is what the task's thread polls: the core
// thread sets it when the connection the task hand-shook on closes or fails,
// and leaves it for events of an older connection. (The next accepted
// handshake clears it: OutcomeResendTest.)
TEST_F(CoreAgentTest, TheTasksControlLinkErrorFollowsItsConnection) {
    std::unique_ptr<CdpCoreAgent> agent = NewAgent();
    CCdpBackupTask task(agent.get());
    agent->OnLinkConnected();
    // The link is connected twice so that the task's generation has a real predecessor, which the
    // older events below use as generation minus one.
    task._connect_generation = agent->OnLinkConnected();
    CCdpTaskManager::Instance().AddTask(&task);
    // Calling the handler directly runs it on this thread, so the error word can be read right
    // after each call.
    CCdpEventHandler handler(agent.get());
    for (int code : {SYS_SERVER_NET_CLOSE, SYS_SERVER_NET_ERROR}) {
        SCOPED_TRACE(code);
        // Clears the error left by the previous code, otherwise the check on the older event would
        // fail in the second round.
        task.SetCtlLinkError(0);
        CCdpEvent older(code);
        older._conn_generation = task._connect_generation - 1;
        EXPECT_EQ(handler.HandleEvent(&older), 0);
        EXPECT_EQ(task.GetCtlLinkError(), 0);
        CCdpEvent own(code);
        own._conn_generation = task._connect_generation;
        EXPECT_EQ(handler.HandleEvent(&own), 0);
        EXPECT_EQ(task.GetCtlLinkError(), OZM_ERROR_CDP_CTLLINK_FAILED);
        // A failed link alone is not a request to stop.
        EXPECT_FALSE(task.CheckStop());
    }
    // The manager holds a plain pointer to a task on this stack, so it has to be taken out before
    // the function returns.
    CCdpTaskManager::Instance().RemoveTask(0);
}

TEST(TaskManager, HoldsOneTaskAndOwnsNone) {
    CCdpTaskManager& tasks = CCdpTaskManager::Instance();
    // Removing from an empty manager counts as success.
    EXPECT_TRUE(tasks.RemoveTask(1));
    EXPECT_EQ(tasks.GetTask(1), nullptr);
    CCdpBackupTask first(nullptr);
    CCdpRecoverTask second(nullptr);
    first.SetTaskID(3);
    EXPECT_TRUE(tasks.AddTask(&first));
    // The task's id is 3, yet asking for 99 returns it: there is one slot and the id is not
    // compared.
    EXPECT_EQ(tasks.GetTask(99), &first);
    EXPECT_TRUE(tasks.AddTask(&second));
    // Asks for the first task's id and gets the second, so the later AddTask has replaced the
    // earlier one.
    EXPECT_EQ(tasks.GetTask(3), &second);
    EXPECT_EQ(first.GetStatus(), CCdpTask::Created);  // replaced, not touched
    EXPECT_TRUE(tasks.RemoveTask(0));
    EXPECT_EQ(tasks.GetTask(0), nullptr);
}

}  // namespace
