// The platform steps of the service's start-up, seen from outside: the
// module's stand-in receives the configured cache settings, a module that
// does not answer leaves a warning and the agent running, the volume groups
// are scanned, and the storage platform's guard knows the agent's
// directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "daemon_process.h"
#include "libbasic/bl_target_guard.h"
#include "libbasic/bl_timeouts.h"
#include "src/cdp_linux_agent.h"
#include "storage/storage_fixtures.h"
#include "testkit/kernel_module_stand_in.h"

namespace {

using agenttest::Daemon;
using agenttest::LogText;
using agenttest::ScratchRoot;

const char* const kStarted = "CdpLinuxAgent start ok.";
const char* const kNotDelivered = "not delivered: the kernel module did not answer";

// Starts the test-bed daemon (no control server: it keeps trying) and waits
// until it reports its start; false when it ended instead.
bool StartAndWait(const ScratchRoot& root, std::unique_ptr<Daemon>* d, const std::vector<std::string>& env = {}) {
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    d->reset(new Daemon(root, {}, WARDLEN_TESTBED_PATH, "daemon", env));
    agenttest::WaitFor([&] { return LogText(root).find(kStarted) != std::string::npos || !(*d)->Running(); },
                       agenttest::kEventWaitMs);
    return (*d)->Running() && LogText(root).find(kStarted) != std::string::npos;
}

void StopDaemon(Daemon* d) {
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(agenttest::kEventWaitMs), 0);
}

TEST(StartUp, CacheSettingsFromTheConfigurationReachTheModule) {
    struct Case {
        const char* name;
        const char* agent_lines;
        int32_t sent_mode;
        int64_t sent_size;
        // What the module holds afterwards: values it refuses leave its own.
        int32_t module_mode;
        int64_t module_size;
    } const cases[] = {
        {"configured", "CacheMode = 2\nCacheSize = 104857600\n", 2, 104857600, 2, 104857600},
        {"defaults", "", 0, 0, 1, 80 * 1024 * 1024},
        {"size below the floor", "CacheMode = 1\nCacheSize = 1048576\n", 1, 1048576, 1, 80 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::KernelModuleStandIn module;
        ASSERT_TRUE(module.Start());
        ScratchRoot root;
        root.WriteAgentFiles(1, false, c.agent_lines);
        std::unique_ptr<Daemon> d;
        ASSERT_TRUE(StartAndWait(root, &d)) << d->Err();
        const std::vector<testkit::KernelRequest> sent = module.Requests();
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(testkit::kOpCacheMode, sent[0].op);
        EXPECT_EQ(c.sent_mode, sent[0].cache_mode);
        EXPECT_EQ(testkit::kOpCacheSize, sent[1].op);
        EXPECT_EQ(c.sent_size, sent[1].cache_size);
        EXPECT_TRUE(sent[0].replied && sent[1].replied);
        EXPECT_EQ(c.module_mode, module.CacheMode());
        EXPECT_EQ(c.module_size, module.CacheSize());
        // A refusal is the module's own business; only silence is reported.
        EXPECT_EQ(LogText(root).find(kNotDelivered), std::string::npos);
        StopDaemon(d.get());
    }
}

// Nothing listens at the module's port: the commands are refused at once,
// the agent says so and runs.
TEST(StartUp, WithoutAModuleTheAgentWarnsAndStarts) {
    ScratchRoot root;
    root.WriteAgentFiles(1, false, "CacheMode = 2\nCacheSize = 2097152\n");
    std::unique_ptr<Daemon> d;
    ASSERT_TRUE(StartAndWait(root, &d)) << d->Err();
    EXPECT_NE(LogText(root).find("cache mode 2 and cache size 2097152 " + std::string(kNotDelivered)),
              std::string::npos)
        << LogText(root);
    StopDaemon(d.get());
}

// In this process, against a module that takes the commands and never
// answers: the start is held only for the reply wait, the agent warns, and
// the guard has learned the agent's directories.
TEST(StartUp, AModuleThatNeverAnswersHoldsTheStartOnlyForTheReplyWait) {
    const uint32_t reply_ms = bl::BlTimeouts::KernelReplyMs();
    bl::BlTimeouts::SetKernelReplyMs(200);
    bl::SelectTestKernelChannel(true, testkit::KernelPortOfThisRun());
    testkit::KernelModuleStandIn module;
    ASSERT_TRUE(module.Start());
    module.AddReplyFault(testkit::ReplyFault::Swallow, testkit::kOpCacheMode);
    module.AddReplyFault(testkit::ReplyFault::Swallow, testkit::kOpCacheSize);
    ScratchRoot root;
    root.WriteAgentFiles(1, false, "CacheMode = 1\nCacheSize = 2097152\n");
    cdp::CdpLinuxAgent agent;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.Init(root.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE));
    // Two unanswered requests at the production reply wait would hold it
    // 20 s; a busy machine's start-up (the volume-group scan) may take
    // several seconds on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(2u, module.RequestCount());
    EXPECT_NE(LogText(root).find(kNotDelivered), std::string::npos);

    const std::vector<std::string> guarded = bl::BlTargetGuard::ProtectedDirectories();
    const CdpCoreAgent* core = agent.GetCdpCoreAgent();
    ASSERT_NE(core, nullptr);
    for (const std::string& dir : std::vector<std::string>{root.ConfDir(), core->GetWorkDir(), core->GetLogDir()}) {
        EXPECT_TRUE(std::find(guarded.begin(), guarded.end(), dir) != guarded.end()) << dir;
    }
    agent.Stop();
    bl::BlTimeouts::SetKernelReplyMs(reply_ms);
}

// The LVM tools see only the test's own loop device (or cannot read their
// configuration): the scan runs at start, and a failing scan does not stop
// the agent.
TEST(StartUp, VolumeGroupsAreScannedAtStart) {
    if (!storagetest::IsRoot() || !storagetest::HaveLvmTools()) GTEST_SKIP() << "needs root and the LVM tools";
    storagetest::LoopDevice loop(16 << 20);
    if (!loop.ok()) GTEST_SKIP() << "no loop device";
    const std::string vg = storagetest::UniqueVgName();
    struct Case {
        const char* name;
        bool broken;
        const char* logged;
    } const cases[] = {
        {"one group", false, "volume group scan found 1 volume groups"},
        {"unreadable configuration", true, "volume group scan failed; the agent starts without it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storagetest::LvmSandbox sandbox(std::vector<std::string>{loop.device()}, c.broken);
        if (!c.broken) {
            ASSERT_EQ(0, storagetest::Shell("vgcreate -q " + vg + " " + loop.device() + " >/dev/null 2>&1"));
        }
        ScratchRoot root;
        root.WriteAgentFiles(1, false);
        std::unique_ptr<Daemon> d;
        const bool started = StartAndWait(
            root, &d, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("LVM_SYSTEM_DIR=") + getenv("LVM_SYSTEM_DIR")});
        if (!c.broken) storagetest::Shell("vgremove -f " + vg + " >/dev/null 2>&1; pvremove -ff -y " + loop.device() +
                                          " >/dev/null 2>&1");
        ASSERT_TRUE(started) << d->Err();
        EXPECT_NE(LogText(root).find(c.logged), std::string::npos) << LogText(root);
        StopDaemon(d.get());
    }
}

}  // namespace
