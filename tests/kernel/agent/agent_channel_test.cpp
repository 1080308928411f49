// The hosted module driven by the agent's own kernel-interface classes at
// the command channel's test port (this test run's own), streaming to the
// test data server; and the quellmod-host program serving the same channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "host_process.h"
#include "khost_fixture.h"
#include "testkit/data_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUuid[] = "4f1c2a9e-0b7d-4c55-9e1a-7a3b2c1d0e9f";

// The module at the port the agent's test channel talks to.
class AgentChannel : public qmtest::ModuleAtTestPort {
 protected:
  bool WaitStatus(bl::BlMonitorMgrLinux& m, int want, int timeout_ms = qmtest::kEventWaitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      if (m.QueryStatus() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bl::BlMonitorMgrLinux monitor_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
  bl::BlKernelSenderLinux sender_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
};

TEST_F(AgentChannel, CommandTable) {
  EXPECT_EQ(0, monitor_.QueryStatus());

  const struct { int mode; int after; } modes[] = {{0, 1}, {2, 2}, {3, 2}, {1, 1}};
  for (const auto& m : modes) {
    EXPECT_TRUE(sender_.SetCacheMode(m.mode));
    EXPECT_EQ(m.after, qm_test_cache_mode()) << m.mode;
  }
  const struct { long long size; long long after; } sizes[] = {
      {0, 83886080}, {1048576, 83886080}, {1048577, 1048577}, {1073741824, 1048577}, {1073741823, 1073741823}};
  for (const auto& s : sizes) {
    EXPECT_TRUE(sender_.SetCacheSize(s.size));
    EXPECT_EQ(s.after, qm_test_cache_capacity()) << s.size;
  }

  // No such device here: refused with "open device failed", nothing kept.
  EXPECT_FALSE(monitor_.StartMonitor(5, {bl::VolumeItem(0, "/dev/quellmod-none", 1 << 20)}));
  EXPECT_EQ(1, khost_log_count("Start monitor for task[5] dev[/dev/quellmod-none], ret:4"));
  EXPECT_EQ(0, monitor_.QueryStatus());

  qm_test_task_begin();
  EXPECT_EQ(2, monitor_.QueryStatus());
  EXPECT_TRUE(sender_.StopSender(1));
  EXPECT_TRUE(monitor_.StopMonitor(5));
  EXPECT_EQ(3, monitor_.QueryStatus());
  EXPECT_EQ(1, khost_log_count("--------------->status error[7]"));
}

// SEND_START from the agent's class: the module authenticates, greets the
// test data server and streams the queued record, whose image lands at its
// offset. The data server does not acknowledge records, so the module fails
// the link after its time-out, and the agent reads status 2. That time-out
// is the module's real 30 s: on the same connection the data server must
// answer the greeting, which a loaded machine may not do within a scaled one.
TEST_F(AgentChannel, SenderStreamsToTheTestDataServer) {
  char dir_template[] = "/tmp/quellmod-images-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  const std::string dir = dir_template;
  testkit::DataServer ds;
  testkit::DataServer::Options o;
  o.key_text = qmtest::TestKey();
  o.image_dir = dir;
  ASSERT_TRUE(ds.Start(o));

  qm_test_task_begin();
  const std::string data(4096, 'x');
  ASSERT_EQ(0, qm_test_queue_record("/dev/sdb1", 8192, data.data(), static_cast<int>(data.size()), 0));

  ASSERT_TRUE(sender_.SetServerInfo(9, "127.0.0.1", ds.Port()));
  ASSERT_TRUE(sender_.SetClientInfo(reinterpret_cast<const unsigned char*>(kUuid), "host-a"));
  ASSERT_TRUE(sender_.SetStoragePath("/pool/cdp"));
  ASSERT_TRUE(sender_.SetModuleType(8));
  sender_.EnableAuth();
  ASSERT_TRUE(sender_.StartSender(0, 1700000000123456LL, 1));
  EXPECT_EQ(1, khost_log_count("authenticate done[1515852340]"));  // 0x5A5A1234

  ASSERT_TRUE(ds.WaitMessage("handshake", qmtest::kEventWaitMs));
  ASSERT_TRUE(ds.WaitMessage("1", qmtest::kEventWaitMs));
  ASSERT_TRUE(ds.WaitRecords(1, qmtest::kEventWaitMs));
  EXPECT_EQ(0, ds.ProtocolErrors()) << ds.LastProtocolError();
  std::vector<testkit::DataServer::Message> msgs = ds.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_NE(std::string::npos, msgs[0].json.find(std::string("\"client_uuid\":\"") + kUuid + "\""));
  EXPECT_NE(std::string::npos, msgs[0].json.find("\"client_name\":\"host-a\""));
  EXPECT_NE(std::string::npos, msgs[1].json.find("\"storage_path\":\"/pool/cdp\""));
  EXPECT_NE(std::string::npos, msgs[1].json.find("\"task_id\":9"));
  EXPECT_EQ(0x5A5A1234u, msgs[0].magic);

  std::ifstream img(ds.ImagePath("sdb1"), std::ios::binary);
  std::stringstream ss;
  ss << img.rdbuf();
  const std::string image = ss.str();
  ASSERT_EQ(8192u + 4096u, image.size());
  EXPECT_EQ(data, image.substr(8192));

  EXPECT_TRUE(WaitStatus(monitor_, 2, 2 * qmtest::kEventWaitMs));
  EXPECT_TRUE(sender_.StopSender(0));
  ds.Stop();
  std::remove(ds.ImagePath("sdb1").c_str());
  rmdir(dir.c_str());
}

// quellmod-host serves the module to another process at the same port, and
// unloads it cleanly on SIGTERM.
TEST(QuellmodHost, ServesTheAgentAndUnloadsCleanly) {
  qmtest::HostProcess host;
  ASSERT_TRUE(host.Started());
  const std::string first = host.Line();
  EXPECT_NE(std::string::npos, first.find("module loaded")) << first;

  bl::BlMonitorMgrLinux monitor(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
  EXPECT_EQ(0, monitor.QueryStatus());
  bl::BlKernelSenderLinux sender(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
  EXPECT_TRUE(sender.SetCacheMode(2));

  bool clean = false;
  const std::string rest = host.Stop(&clean);
  EXPECT_TRUE(clean);
  EXPECT_NE(std::string::npos, rest.find("module unloaded cleanly")) << rest;
}

}  // namespace
