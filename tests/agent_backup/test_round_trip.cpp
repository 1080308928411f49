// The round trip with the real daemon (its test-bed build) against the test
// servers and the module's stand-in: a disk is backed up, then the data
// server's copy is recovered onto a second loop device of the same size, the
// records coming shuffled and ahead of their start-trans acknowledgement.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "daemon_task_wait.h"
#include "daemon/daemon_process.h"
#include "libbasic/bl_timeouts.h"
#include "storage/storage_fixtures.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"
#include "testkit/kernel_module_stand_in.h"

namespace {

using testkit::AgentMessage;
using testkit::JsonScalar;

std::string DeviceSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof(md));
}

bool WaitReply(testkit::ControlServer& control, uint64_t seq, std::string* code) {
    AgentMessage m;
    while (control.WaitMessage(&m, testkit::kMsgAck, wardlentest::kEventWaitMs)) {
        if (m.packet_seq == seq) {
            *code = JsonScalar(m.json, "error_code");
            return true;
        }
    }
    return false;
}

TEST(RoundTrip, TheDaemonBacksUpAndRecoversOntoASecondDeviceByteForByte) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
    const uint64_t size = 16u << 20;
    storagetest::LoopDevice source(size, "msdos");
    storagetest::LoopDevice target(size);
    ASSERT_TRUE(source.ok() && target.ok());
    const std::string part = source.Partition(1);
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(storagetest::Shell("mkfs.ext4 -q -F " + part + " >/dev/null 2>&1"), 0);
    // Random data in the gap between the label and the partition.
    ASSERT_EQ(storagetest::Shell("head -c 1040000 /dev/urandom | dd of=" + source.device() +
                                 " bs=4096 seek=1 conv=notrunc,fsync status=none"),
              0);
    const std::string source_sum = DeviceSha256(source.device());

    agenttest::ScratchRoot root;
    testkit::KernelModuleStandIn module;
    ASSERT_TRUE(module.Start());
    testkit::ControlServer control;
    testkit::ControlServer::Options c;
    c.link.key_text = agenttest::kKeyText;
    ASSERT_TRUE(control.Start(c));
    testkit::DataServer data;
    testkit::DataServer::Options d;
    d.key_text = agenttest::kKeyText;
    d.image_dir = root.Dir();
    d.recovery_dir = root.Dir();
    d.serve_chunk = 300000;
    d.shuffle = true;
    d.records_before_ack = true;
    ASSERT_TRUE(data.Start(d));
    root.WriteAgentFiles(control.Port(), true);
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    // The source's partition is the daemon's /boot (read-only, in its own
    // mount namespace): the partition scan finds its boot disk, and the
    // target guard keeps the source out of reach. Every acknowledgement
    // comes; the wait for one only has to outlast a loaded machine.
    std::unique_ptr<agenttest::Daemon> started = agenttest::StartWithBootMount(
        root, part, agenttest::TestbedEnvironment(source.device(), {"WARDLEN_TESTBED_ACK_WAIT_MS=30000"}));
    agenttest::Daemon& daemon = *started;
    AgentMessage m;
    ASSERT_TRUE(control.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs)) << daemon.Err();

    const std::string src = source.device().substr(5);
    const std::string dst = target.device().substr(5);
    const std::string common = "\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\","
                               "\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},"
                               "\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"" +
                               std::to_string(data.Port()) + "\",\"storage_path\":\"/s\",\"user_uuid\":\"u\",";
    std::string code;
    ASSERT_TRUE(control.SendOrder(1, "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"7\","
                                     "\"task_type\":\"1\"," + common + "\"is_cdp\":true,\"volumes\":[{\"volume_name\":\"" +
                                     src + "\"}]}"));
    ASSERT_TRUE(WaitReply(control, 1, &code));
    ASSERT_EQ("0", code);
    ASSERT_EQ("0", agenttest::WaitTaskMessage(control, data, "6")) << daemon.Err();
    ASSERT_TRUE(control.SendOrder(2, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"));
    ASSERT_TRUE(WaitReply(control, 2, &code));

    // From here the daemon reads the machine's own mount and device tables
    // through its scratch root, as the target guard needs them.
    std::filesystem::create_directory_symlink("/proc", root.Path("/proc"));
    std::filesystem::create_directory_symlink("/sys", root.Path("/sys"));
    std::filesystem::create_symlink("/proc/self/mounts", root.Path("/etc/mtab"));
    const size_t messages_before = control.Messages().size();
    ASSERT_TRUE(control.SendOrder(3, "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"8\","
                                     "\"task_type\":\"2\"," + common + "\"recover_type\":\"1\",\"volumes\":["
                                     "{\"target_volume\":\"" + dst + "\",\"data_source_path\":\"" + src + "\"}]}"));
    ASSERT_TRUE(WaitReply(control, 3, &code));
    ASSERT_EQ("0", code);
    EXPECT_EQ("0", agenttest::WaitTaskMessage(control, data, "7")) << daemon.Err();

    EXPECT_EQ(source_sum, DeviceSha256(target.device()));
    EXPECT_EQ(source_sum, DeviceSha256(source.device()));
    // Progress went to the control server during the recovery.
    const std::vector<AgentMessage> all = control.Messages();
    int progress = 0;
    for (size_t i = messages_before; i < all.size(); ++i) {
        if (all[i].type == testkit::kMsgHeartbeat && JsonScalar(all[i].json, "task_id") == "8") ++progress;
    }
    EXPECT_GE(progress, 1);
    // The data link of the recovery: start (task type 2), one start-trans
    // for the source, and the finish with 0.
    std::vector<std::string> codes;
    std::string finish;
    for (const testkit::DataServer::Message& dm : data.Messages()) {
        if (JsonScalar(dm.json, "task_id") != "8" || dm.control_code.empty()) continue;
        codes.push_back(dm.control_code);
        if (dm.control_code == "4") {
            EXPECT_EQ(src, JsonScalar(dm.json, "volume_path"));
        }
        if (dm.control_code == "2") finish = JsonScalar(dm.json, "error_code");
    }
    EXPECT_EQ((std::vector<std::string>{"1", "4", "2"}), codes);
    EXPECT_EQ("0", finish);
    EXPECT_EQ(0, data.ProtocolErrors()) << data.LastProtocolError();

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(wardlentest::kDaemonWaitMs), 0) << daemon.Err();
}

}  // namespace
