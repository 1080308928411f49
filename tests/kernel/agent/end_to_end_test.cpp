// The whole chain on a real loop device: the agent's own kernel-interface
// classes start monitoring and the module's data link, a workload writes
// through the hosted block layer, the device is copied whole, and the change
// records stream to the test data server. Once the writes stop and the
// queues drain, the replica (copy plus records in order) equals the device
// byte for byte; at every consistency point it equals the device as it was
// after some prefix of the writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "khost/block_api.h"
#include "host_process.h"
#include "replica_check.h"
#include "khost_fixture.h"
#include "testkit/data_server.h"
#include "../../storage/stale_loop_devices.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDeviceBytes = 16u << 20;
constexpr size_t kSector = 512;
constexpr const char* kLoopPrefix = "/tmp/qm-e2e-";

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The data server's image folder, removed at the end whatever the test's
// outcome: a failed assertion returns early and must leave nothing in /tmp.
// Its name carries the process id, so the folders of a killed run are
// removed by the next one.
struct ImageDir {
  static constexpr const char* kPrefix = "/tmp/qm-e2e-images-";
  std::string path;
  ImageDir() {
    looptest::RemoveStaleScratchDirs(kPrefix);
    std::string name = looptest::OwnPrefix(kPrefix) + "XXXXXX";
    if (mkdtemp(&name[0]) != nullptr) path = name;
  }
  ~ImageDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ImageDir(const ImageDir&) = delete;
  ImageDir& operator=(const ImageDir&) = delete;
};

// A loop device over a zeroed file; detached and removed at the end. The
// file's name carries the process id: the devices of a run killed before
// its teardown are freed by the next one.
struct LoopDevice {
  std::string file, dev;
  LoopDevice() {
    looptest::FreeStaleLoopDevices(kLoopPrefix);
    std::string name = looptest::OwnPrefix(kLoopPrefix) + "XXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd < 0) return;
    file = name;
    if (ftruncate(fd, kDeviceBytes) != 0) file.clear();
    close(fd);
    if (!file.empty()) dev = Run("losetup -f --show " + file + " 2>/dev/null");
    if (dev.rfind("/dev/loop", 0) != 0) dev.clear();
  }
  ~LoopDevice() {
    if (!dev.empty()) Run("losetup -d " + dev);
    if (!file.empty()) unlink(file.c_str());
  }
  std::string Read() const {
    std::string s(kDeviceBytes, '\0');
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (fd >= 0 && got < s.size()) {
      ssize_t n = pread(fd, &s[got], s.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    return got == s.size() ? s : std::string();
  }
};

// Every sector of a write carries its write's number and its own sector
// number, so any sector of the replica names its version.
std::string SectorData(uint32_t write_no, uint64_t sector) {
  std::string s(kSector, '\0');
  std::memcpy(&s[0], &write_no, 4);
  std::memcpy(&s[4], &sector, 8);
  for (size_t i = 12; i < kSector; ++i) s[i] = static_cast<char>(write_no * 13 + sector * 7 + i);
  return s;
}

int64_t VersionOf(uint64_t sector, const char* bytes) {
  uint32_t no;
  std::memcpy(&no, bytes, 4);
  if (no == 0) return std::string(bytes, kSector) == std::string(kSector, '\0') ? 0 : -1;
  return std::string(bytes, kSector) == SectorData(no, sector) ? no : -1;
}

using qmtest::History;

// The test data server as these tests use it: records acknowledged and
// written over the full copy placed in its image beforehand.
testkit::DataServer::Options ReplicaServer(const std::string& image_dir) {
  testkit::DataServer::Options o;
  o.key_text = qmtest::TestKey();
  o.image_dir = image_dir;
  o.keep_images = true;
  o.acknowledge_records = true;
  return o;
}

bool PutFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

std::string GetFile(const std::string& path, size_t n) {
  std::string s(n, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  bool ok = pread(fd, &s[0], n, 0) == static_cast<ssize_t>(n);
  close(fd);
  return ok ? s : std::string();
}

// The module's data link started as the agent's backup starts it.
bool StartAgentSender(bl::BlKernelSenderLinux& sender, uint16_t port, int module_type = 8) {
  if (!sender.SetServerInfo(9, "127.0.0.1", port) ||
      !sender.SetClientInfo(reinterpret_cast<const unsigned char*>("4f1c2a9e-0b7d-4c55-9e1a-7a3b2c1d0e9f"),
                            "host-a") ||
      !sender.SetStoragePath("/pool/cdp") || !sender.SetModuleType(module_type))
    return false;
  sender.EnableAuth();
  return sender.StartSender(0, 1700000000123456LL, 1);
}

struct E2ECase {
  const char* name;
  int cache_mode;
  bool copy_during_writes;  // the copy is taken while the workload writes
  bool drop_link;           // the data link is dropped and started again midway
};

class EndToEnd : public qmtest::ModuleAtTestPort, public ::testing::WithParamInterface<E2ECase> {
 protected:
  bool StartSender(uint16_t port) { return StartAgentSender(sender_, port); }

  bl::BlMonitorMgrLinux monitor_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
  bl::BlKernelSenderLinux sender_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
};

TEST_P(EndToEnd, TheReplicaEqualsTheDeviceOnceWritesStop) {
  const E2ECase& c = GetParam();
  LoopDevice loop;
  if (loop.dev.empty()) GTEST_SKIP() << "no loop device available";
  const std::string vol = loop.dev.substr(loop.dev.rfind('/') + 1);
  khost_disk* disk = khost_disk_create(loop.dev.c_str(), 0, loop.dev.c_str());
  ASSERT_TRUE(disk != nullptr);

  const ImageDir images;
  ASSERT_FALSE(images.path.empty());
  const std::string dir = images.path;

  // The replica as the records arrive, checked at each consistency point.
  History history;
  std::mutex replica_mu;
  std::string replica;
  std::string first_fault;
  std::atomic<int> points{0}, records{0};
  std::atomic<bool> check_points{!c.copy_during_writes};
  testkit::DataServer ds;
  testkit::DataServer::Options o = ReplicaServer(dir);
  o.on_record = [&](const testkit::Record& r, const std::string& data) {
    std::lock_guard<std::mutex> l(replica_mu);
    ++records;
    if (r.volume_name != vol || r.offset + data.size() > replica.size()) {
      if (first_fault.empty()) first_fault = "record outside the device: " + r.volume_name;
      return;
    }
    replica.replace(r.offset, data.size(), data);
    if (r.timestamp && check_points) {
      ++points;
      std::string why = history.PrefixConsistent(replica, VersionOf);
      if (!why.empty() && first_fault.empty())
        first_fault = "at record " + std::to_string(r.sequence_number) + ": " + why;
    }
  };
  ASSERT_TRUE(ds.Start(o));

  ASSERT_TRUE(sender_.SetCacheMode(c.cache_mode));
  ASSERT_TRUE(monitor_.StartMonitor(9, {bl::VolumeItem(0, loop.dev, kDeviceBytes)}));

  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0}, writes{0};
  auto workload = [&] {
    std::mt19937_64 rng(42 + c.cache_mode);
    while (!stop) {
      const uint32_t len = static_cast<uint32_t>((1 + rng() % 32) * kSector) * (rng() % 4 == 0 ? 4 : 1);
      const uint64_t off = (rng() % ((kDeviceBytes - len) / kSector)) * kSector;
      const uint32_t no = history.Add(off, len);
      std::string data;
      for (uint64_t s = off / kSector; s < (off + len) / kSector; ++s) data += SectorData(no, s);
      if (khost_block_submit(loop.dev.c_str(), KHOST_OP_WRITE, off, &data[0], len, nullptr, 0, nullptr) != 0)
        ++failed_writes;
      ++writes;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };

  std::thread writer;
  if (c.copy_during_writes) writer = std::thread(workload);
  // The full copy, read from the real device as the agent reads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string copy = loop.Read();
  ASSERT_EQ(kDeviceBytes, copy.size());
  {
    std::lock_guard<std::mutex> l(replica_mu);
    replica = copy;
  }
  ASSERT_TRUE(PutFile(ds.ImagePath(vol), copy));
  ASSERT_TRUE(StartSender(ds.Port()));
  if (!c.copy_during_writes) writer = std::thread(workload);

  // The workload runs until it has made a number of writes, and for at least
  // a little while: a busy machine can leave the writer unscheduled for
  // longer than any fixed time.
  auto write_more = [&](int n) {
    const int want = writes + n;
    const auto least = Clock::now() + std::chrono::milliseconds(300);
    const auto most = Clock::now() + std::chrono::seconds(60);
    while ((writes < want || Clock::now() < least) && Clock::now() < most)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  write_more(200);
  if (c.drop_link) {
    ASSERT_TRUE(ds.Connections().DropConnection());
    auto end = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
    while (monitor_.QueryStatus() != 2 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(2, monitor_.QueryStatus());
    ASSERT_TRUE(StartSender(ds.Port()));  // as the agent's supervision does on status 2
    write_more(200);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(0, failed_writes.load());

  // Quiet: no change record left, the queue empty and nothing new arriving.
  // A long backlog drains slowly on a busy machine (or under a sanitizer):
  // the wait goes on while records keep arriving, and gives up after an
  // event wait without one (or 5 minutes in all).
  const auto give_up = Clock::now() + std::chrono::minutes(5);
  auto end = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
  int last = -1;
  while (Clock::now() < end && Clock::now() < give_up) {
    struct qm_test_dev_info info {};
    const bool idle = qm_test_device_info(loop.dev.c_str(), &info) == 0 && info.inc == 0 &&
                      qm_test_queue_records() == 0;
    const int now_records = records.load();
    if (idle && now_records == last) break;
    if (now_records != last) end = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
    last = now_records;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(1, monitor_.QueryStatus()) << "the module should be running with its link up";

  const std::string device = loop.Read();
  {
    std::lock_guard<std::mutex> l(replica_mu);
    EXPECT_TRUE(first_fault.empty()) << first_fault;
    EXPECT_TRUE(replica == device) << "the replica differs from the device";
  }
  // The data server's own image, copy plus records, says the same.
  EXPECT_TRUE(GetFile(ds.ImagePath(vol), kDeviceBytes) == device)
      << "the data server's image differs from the device";
  EXPECT_GT(records.load(), 0);
  if (check_points) {
    EXPECT_GT(points.load(), 0);
  }
  EXPECT_EQ(0, ds.ProtocolErrors()) << ds.LastProtocolError();

  EXPECT_TRUE(sender_.StopSender(0));
  EXPECT_TRUE(monitor_.StopMonitor(9));
  EXPECT_FALSE(khost_disk_hooked(disk));
  ds.Stop();
  EXPECT_EQ(0, khost_disk_destroy(disk));
  std::remove(ds.ImagePath(vol).c_str());
  rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    BothCacheModes, EndToEnd,
    ::testing::Values(E2ECase{"meta_copy_during_writes_link_dropped", 1, true, true},
                      E2ECase{"data_copy_during_writes_link_dropped", 2, true, true},
                      E2ECase{"meta_consistency_points", 1, false, false},
                      E2ECase{"data_consistency_points", 2, false, false}),
    [](const ::testing::TestParamInfo<E2ECase>& i) { return std::string(i.param.name); });

// A backup whose module type is not CDP ends with the module's finish: the
// agent's SEND_STOP(0) comes while the changes of the writes made during the
// copy still wait (a slow data server), and once the module reports 4 the
// replica and the data server's image equal the device.
class EndToEndFinish : public qmtest::ModuleAtTestPort {
 protected:
  // On every path, a failed assertion's early return included: the writer
  // ends, and the disk goes once the module that holds it is unloaded (its
  // loop device then detaches).
  void TearDown() override {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    ModuleAtTestPort::TearDown();
    if (disk_) {
      EXPECT_EQ(0, khost_disk_destroy(disk_));
    }
  }

  bl::BlMonitorMgrLinux monitor_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
  bl::BlKernelSenderLinux sender_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
  khost_disk* disk_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST_F(EndToEndFinish, TheReplicaEqualsTheDeviceOnceTheModuleReportsTheFinish) {
  LoopDevice loop;
  if (loop.dev.empty()) GTEST_SKIP() << "no loop device available";
  const std::string vol = loop.dev.substr(loop.dev.rfind('/') + 1);
  disk_ = khost_disk_create(loop.dev.c_str(), 0, loop.dev.c_str());
  ASSERT_TRUE(disk_ != nullptr);
  const ImageDir images;
  ASSERT_FALSE(images.path.empty());
  const std::string dir = images.path;

  std::mutex replica_mu;
  std::string replica;
  std::atomic<int> records{0};
  testkit::DataServer ds;
  testkit::DataServer::Options o = ReplicaServer(dir);
  o.max_read_bytes_per_second = 4u << 20;
  o.on_record = [&](const testkit::Record& r, const std::string& data) {
    std::lock_guard<std::mutex> l(replica_mu);
    ++records;
    if (r.volume_name == vol && r.offset + data.size() <= replica.size()) replica.replace(r.offset, data.size(), data);
  };
  ASSERT_TRUE(ds.Start(o));
  ASSERT_TRUE(sender_.SetCacheMode(1));
  ASSERT_TRUE(monitor_.StartMonitor(9, {bl::VolumeItem(0, loop.dev, kDeviceBytes)}));

  std::atomic<int> failed_writes{0};
  writer_ = std::thread([&] {
    std::mt19937_64 rng(7);
    for (uint32_t no = 1; !stop_; ++no) {
      const uint32_t len = static_cast<uint32_t>((1 + rng() % 32) * kSector) * (rng() % 4 == 0 ? 4 : 1);
      const uint64_t off = (rng() % ((kDeviceBytes - len) / kSector)) * kSector;
      std::string data;
      for (uint64_t sct = off / kSector; sct < (off + len) / kSector; ++sct) data += SectorData(no, sct);
      if (khost_block_submit(loop.dev.c_str(), KHOST_OP_WRITE, off, &data[0], len, nullptr, 0, nullptr) != 0)
        ++failed_writes;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string copy = loop.Read();  // the full copy, under the writes
  ASSERT_EQ(kDeviceBytes, copy.size());
  {
    std::lock_guard<std::mutex> l(replica_mu);
    replica = copy;
  }
  ASSERT_TRUE(PutFile(ds.ImagePath(vol), copy));
  ASSERT_TRUE(StartAgentSender(sender_, ds.Port(), 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_ = true;
  writer_.join();
  EXPECT_EQ(0, failed_writes.load());

  struct qm_test_dev_info info {};
  ASSERT_EQ(0, qm_test_device_info(loop.dev.c_str(), &info));
  EXPECT_TRUE(info.inc > 0 || qm_test_queue_records() > 0) << "nothing was left to send at the stop";
  EXPECT_TRUE(sender_.StopSender(0));
  // The data server is busy for a moment while the module drains, as a real
  // one may be (its store flushing, its machine loaded): the module waits
  // for it as long as it would in production.
  ds.Connections().SetSilent(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ds.Connections().SetSilent(false);
  // The drain's pace is the host's: the wait goes on while records keep
  // arriving, and gives up after an event wait without one.
  int status = -1;
  int last = records.load();
  auto end = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
  while (Clock::now() < end) {
    status = monitor_.QueryStatus();
    if (status != 1) break;
    const int now_records = records.load();
    if (now_records != last) end = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
    last = now_records;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(4, status);
  EXPECT_GT(records.load(), 0);
  const std::string device = loop.Read();
  {
    std::lock_guard<std::mutex> l(replica_mu);
    EXPECT_TRUE(replica == device) << "the replica differs from the device";
  }
  EXPECT_TRUE(GetFile(ds.ImagePath(vol), kDeviceBytes) == device)
      << "the data server's image differs from the device";
  EXPECT_EQ(0, ds.ProtocolErrors()) << ds.LastProtocolError();

  EXPECT_TRUE(monitor_.StopMonitor(9));
  EXPECT_FALSE(khost_disk_hooked(disk_));
  ds.Stop();
  EXPECT_EQ(0, khost_disk_destroy(disk_));
  disk_ = nullptr;
  std::remove(ds.ImagePath(vol).c_str());
  rmdir(dir.c_str());
}

// A scripted workload waits for the agent's MONITOR_START, then writes its
// lines through the hosted block layer to the file behind the disk.
TEST(QuellmodHostEndToEnd, AScriptedWorkloadWritesItsLinesOnceMonitored) {
  char disk[] = "/tmp/qm-script-disk-XXXXXX";
  int fd = mkstemp(disk);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 1 << 20));
  close(fd);
  char script[] = "/tmp/qm-script-XXXXXX";
  fd = mkstemp(script);
  ASSERT_GE(fd, 0);
  const std::string lines = "# offset length byte\n4096 8192 0x5a\n0x10000 512 7\nnot a line\n";
  ASSERT_EQ(static_cast<ssize_t>(lines.size()), write(fd, lines.data(), lines.size()));
  close(fd);

  qmtest::HostProcess host({"--disk", disk, "--workload", std::string("script:") + disk + ":" + script});
  ASSERT_TRUE(host.Started());
  EXPECT_NE(std::string::npos, host.Line().find("module loaded"));
  EXPECT_EQ(std::string(1 << 20, '\0'), GetFile(disk, 1 << 20));  // nothing before monitoring
  bl::BlMonitorMgrLinux monitor(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
  EXPECT_TRUE(monitor.StartMonitor(9, {bl::VolumeItem(0, disk, 1 << 20)}));
  const std::string done = host.Line();
  EXPECT_NE(std::string::npos, done.find("done: 2 writes, 0 failed")) << done;
  std::string want(1 << 20, '\0');
  want.replace(4096, 8192, std::string(8192, '\x5a'));
  want.replace(0x10000, 512, std::string(512, '\x07'));
  EXPECT_TRUE(GetFile(disk, 1 << 20) == want);
  EXPECT_EQ(2, monitor.QueryStatus());  // monitoring, no data link
  EXPECT_TRUE(monitor.StopMonitor(9));
  bool clean = false;
  host.Stop(&clean);
  EXPECT_TRUE(clean);
  unlink(disk);
  unlink(script);
}

// The same chain with the module in its own process: quellmod-host maps the
// loop device to a disk of its block layer and writes a random workload to
// it once the agent's MONITOR_START has hooked it.
TEST(QuellmodHostEndToEnd, AWorkloadOnAMappedLoopDeviceReachesTheReplica) {
  LoopDevice loop;
  if (loop.dev.empty()) GTEST_SKIP() << "no loop device available";
  const std::string vol = loop.dev.substr(loop.dev.rfind('/') + 1);
  const ImageDir images;
  ASSERT_FALSE(images.path.empty());
  const std::string dir = images.path;
  testkit::DataServer ds;
  ASSERT_TRUE(ds.Start(ReplicaServer(dir)));
  ASSERT_TRUE(PutFile(ds.ImagePath(vol), loop.Read()));  // the full copy, before any write

  qmtest::HostProcess host({"--disk", loop.dev, "--workload", "random:" + loop.dev + ":300:7:300"});
  ASSERT_TRUE(host.Started());
  EXPECT_NE(std::string::npos, host.Line().find("module loaded"));

  bl::BlMonitorMgrLinux monitor(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
  bl::BlKernelSenderLinux sender(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
  EXPECT_TRUE(sender.SetCacheMode(1));
  EXPECT_TRUE(monitor.StartMonitor(9, {bl::VolumeItem(0, loop.dev, kDeviceBytes)}));
  EXPECT_TRUE(StartAgentSender(sender, ds.Port()));
  const std::string done = host.Line();
  EXPECT_NE(std::string::npos, done.find("300 writes, 0 failed")) << done;

  // Drained once the image equals the device. A loaded machine may leave
  // the reader paused for seconds, so no quiet spell says it is done: the
  // wait gives up only after an event wait without a record.
  const std::string device = loop.Read();
  auto idle_until = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
  int last = ds.Records();
  bool same = false;
  while (!(same = GetFile(ds.ImagePath(vol), kDeviceBytes) == device) && Clock::now() < idle_until) {
    if (ds.Records() != last) {
      last = ds.Records();
      idle_until = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(1, monitor.QueryStatus());
  EXPECT_GT(ds.Records(), 0);
  EXPECT_TRUE(same) << "the data server's image differs from the device";
  EXPECT_TRUE(sender.StopSender(0));
  EXPECT_TRUE(monitor.StopMonitor(9));

  bool clean = false;
  const std::string rest = host.Stop(&clean);
  EXPECT_TRUE(clean);
  EXPECT_NE(std::string::npos, rest.find("module unloaded cleanly")) << rest;
  ds.Stop();
  std::remove(ds.ImagePath(vol).c_str());
  rmdir(dir.c_str());
}

}  // namespace
