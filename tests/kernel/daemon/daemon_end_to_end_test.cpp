// The whole protection chain with every part in its own process: the
// test-bed daemon, ordered by the test control server, backs up a loop device
// that quellmod-host serves as a disk of its hosted block layer, while a
// workload writes to it through that layer. The daemon copies the device in
// full over its data link, the hosted module streams the change records over
// its own, and the test data server builds the replica: the copy with the
// change records applied in order on top. Once the writes stop and the queues
// drain, the replica equals the device byte for byte; at every record that
// marks a consistency point after the copy, it equals the device as it was
// after some prefix of the writes. In both cache modes, each also with the
// module's data link dropped midway, and once with the RHEL 6 build of the
// module.
//
// The workload's lines reach quellmod-host through a named pipe. It reads a
// line, writes it through the hosted block layer, waits for the write to
// complete and reads the next, so the test decides when each write happens,
// and the order of the lines is the order in which the writes completed.
// Each write fills its sectors with its own number (1 to 250), so any sector
// of the replica names the write it came from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "daemon_task_wait.h"
#include "agent/host_process.h"
#include "agent/replica_check.h"
#include "daemon/daemon_process.h"
#include "storage/storage_fixtures.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"
#include "event_wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using wardlentest::kEventWaitMs;
using testkit::AgentMessage;
using testkit::JsonScalar;

constexpr uint64_t kDeviceBytes = 16u << 20;
constexpr uint64_t kSectors = kDeviceBytes / qmtest::kSectorBytes;
constexpr uint32_t kWritesDuringCopy = 150;  // at most; the copy may end sooner
constexpr uint32_t kWrites = 250;            // fill bytes 1..250 name the writes

std::string ReadBytes(const std::string& path, size_t n) {
  std::string s(n, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < n) {
    const ssize_t r = pread(fd, &s[got], n - got, static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (fd >= 0) close(fd);
  s.resize(got);
  return s;
}

// A sector filled with one byte is the version of that write (0: the zeroed
// device); anything else is no version.
int64_t FillVersion(uint64_t, const char* bytes) {
  const std::string fill(qmtest::kSectorBytes, bytes[0]);
  return std::memcmp(bytes, fill.data(), fill.size()) == 0 ? static_cast<unsigned char>(bytes[0]) : -1;
}

// Where an image differs from the device: how many sectors, and the first
// one with the write each holds.
std::string Difference(const std::string& image, const std::string& device) {
  if (image.size() != device.size()) return "the image has " + std::to_string(image.size()) + " bytes";
  uint64_t count = 0, first = 0;
  for (uint64_t s = 0; s < image.size() / qmtest::kSectorBytes; ++s) {
    const size_t at = s * qmtest::kSectorBytes;
    if (image.compare(at, qmtest::kSectorBytes, device, at, qmtest::kSectorBytes) == 0) continue;
    if (count++ == 0) first = s;
  }
  if (count == 0) return "none";
  const size_t at = first * qmtest::kSectorBytes;
  return std::to_string(count) + " sectors, the first " + std::to_string(first) + " holds write " +
         std::to_string(FillVersion(first, &image[at])) + " where the device holds write " +
         std::to_string(FillVersion(first, &device[at]));
}

// The named pipe quellmod-host reads its workload from. The test keeps both
// ends open (so its lines wait in the pipe until quellmod-host opens it) and
// closing them is the workload's end.
class ScriptPipe {
 public:
  explicit ScriptPipe(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~ScriptPipe() {
    Close();
    unlink(path_.c_str());
  }
  ScriptPipe(const ScriptPipe&) = delete;
  ScriptPipe& operator=(const ScriptPipe&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Line(uint64_t off, uint32_t len, uint32_t byte) {
    const std::string line = std::to_string(off) + " " + std::to_string(len) + " " + std::to_string(byte) + "\n";
    return fd_ >= 0 && write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Random writes of 1 to 64 sectors, half of them 4 KiB-aligned multiples of
// 4 KiB (which the data cache mode copies at once) and half anywhere.
class Workload {
 public:
  Workload(ScriptPipe& pipe, unsigned seed) : pipe_(pipe), rng_(seed) {}
  bool Next() {
    if (history_.Writes() >= kWrites) return false;
    uint64_t sectors, first;
    if (rng_() % 2 == 0) {
      sectors = 8 * (1 + rng_() % 8);
      first = 8 * (rng_() % ((kSectors - sectors) / 8));
    } else {
      sectors = 1 + rng_() % 64;
      first = rng_() % (kSectors - sectors + 1);
    }
    const uint64_t off = first * qmtest::kSectorBytes;
    const uint32_t len = static_cast<uint32_t>(sectors * qmtest::kSectorBytes);
    return pipe_.Line(off, len, history_.Add(off, len));
  }
  bool Write(uint64_t off, uint32_t len) {
    return history_.Writes() < kWrites && pipe_.Line(off, len, history_.Add(off, len));
  }
  const qmtest::History& history() const { return history_; }

 private:
  ScriptPipe& pipe_;
  std::mt19937_64 rng_;
  qmtest::History history_;
};

// module_type 8 is continuous protection; any other is a one-time backup.
std::string BackupOrder(const std::string& volume, uint16_t data_port, int task_mode, int module_type = 8) {
  return "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"7\",\"task_type\":\"1\",\"task_mode\":\"" +
         std::to_string(task_mode) + "\",\"object_type\":\"0\",\"module_type\":\"" + std::to_string(module_type) +
         "\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},"
         "\"is_cdp\":true,\"volumes\":[{\"volume_name\":\"" +
         volume + "\"}],\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"" + std::to_string(data_port) +
         "\",\"storage_path\":\"/store/t7\",\"user_uuid\":\"user-1\"}";
}

// The error code of the agent's reply to the order with this packet
// sequence, or "none".
std::string Reply(testkit::ControlServer& control, uint64_t seq) {
  AgentMessage m;
  while (control.WaitMessage(&m, testkit::kMsgAck, kEventWaitMs)) {
    if (m.packet_seq == seq) return JsonScalar(m.json, "error_code");
  }
  return "none";
}

template <typename Cond>
bool WaitUntil(Cond cond, int timeout_ms, int step_ms = 20) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return true;
}

// Waits until the replica equals the device. The module's reader and sender
// and the daemon get what CPU a loaded machine leaves them (under the
// sanitizers beside load, past the old bound of ten event waits for the last
// records): the wait goes on while records reach the data server or the
// programs below the test use processor time, and gives up after an event
// wait without either.
template <typename Cond>
bool WaitForReplica(Cond replica_is_device, const testkit::DataServer& data) {
  // Each look reads the whole image and device: every 100 ms.
  auto caught_up = [&](int ms) { return WaitUntil(replica_is_device, ms, 100); };
  auto progress = [&] { return "records " + std::to_string(data.Records()) + agenttest::DescendantTicks(); };
  std::string last;
  return agenttest::WaitWhileAdvancing(caught_up, progress, &last);
}

struct Case {
  const char* name;
  int cache_mode;  // the agent file's CacheMode: 1 metadata, 2 data
  bool drop_link;  // the module's data link is dropped while the workload writes
  const char* host;  // the build of quellmod-host: the RHEL 7 or the RHEL 6 module
};

// Names the case in test listings (instead of its bytes).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DaemonEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(DaemonEndToEnd, TheReplicaIsTheDeviceAtQuiescenceAndAPrefixAtConsistencyPoints) {
  if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
  const Case& c = GetParam();
  storagetest::LoopDevice loop(kDeviceBytes);
  ASSERT_TRUE(loop.ok());
  // The task's partition scan needs a boot disk: a small disk whose
  // partition the daemon sees mounted on /boot in its own mount namespace.
  storagetest::LoopDevice boot(8u << 20, "msdos");
  ASSERT_TRUE(boot.ok());
  const std::string boot_part = boot.Partition(1);
  ASSERT_FALSE(boot_part.empty());
  ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + boot_part + " >/dev/null 2>&1"));
  const std::string device = loop.device();
  const std::string volume = device.substr(device.rfind('/') + 1);  // the module's name for it, too
  agenttest::ScratchRoot root;
  std::filesystem::create_directories(root.Path("/images"));

  testkit::ControlServer control;
  testkit::ControlServer::Options co;
  co.link.key_text = agenttest::kKeyText;
  ASSERT_TRUE(control.Start(co));

  // Consistency points are checked once the copy has ended and the replica
  // has caught up with the device: before that the image holds copy chunks
  // read at different moments of the workload, which no prefix describes.
  std::atomic<bool> check_points{false};
  std::atomic<int> points{0};
  std::mutex fault_mu;
  std::string first_fault;
  std::unique_ptr<Workload> workload;
  testkit::DataServer data;
  testkit::DataServer::Options d;
  d.key_text = agenttest::kKeyText;
  d.image_dir = root.Path("/images");
  d.acknowledge_records = true;
  d.changes_after_copy = true;
  // A slower reader makes the copy last (about 2 s) while the workload writes.
  d.max_read_bytes_per_second = 8u << 20;
  // The image as the checks see it, kept on the data server's thread: read
  // once when the checks begin, then each applied record written into it.
  // Reading the whole image at every point would slow the acknowledgements
  // and with them the stream.
  std::string checked;
  d.on_change_applied = [&](const testkit::Record& r, const std::string& bytes) {
    if (!check_points) return;
    if (checked.empty()) {
      checked = ReadBytes(data.ImagePath(volume), kDeviceBytes);
    } else if (r.offset + bytes.size() <= checked.size()) {
      checked.replace(r.offset, bytes.size(), bytes);
    }
    if (r.timestamp == 0) return;
    ++points;
    const std::string why = workload->history().PrefixConsistent(checked, FillVersion);
    std::lock_guard<std::mutex> l(fault_mu);
    if (!why.empty() && first_fault.empty()) {
      first_fault = "at the record of sequence " + std::to_string(r.sequence_number) + ": " + why;
    }
  };
  ASSERT_TRUE(data.Start(d));

  // quellmod-host outlives the pipe: its workload ends when the pipe closes.
  std::unique_ptr<qmtest::HostProcess> host;
  ScriptPipe pipe(root.Path("/workload"));
  ASSERT_TRUE(pipe.ok());
  workload.reset(new Workload(pipe, 1000 + c.cache_mode * 10 + c.drop_link));
  host.reset(new qmtest::HostProcess({"--disk", device, "--workload", "script:" + device + ":" + root.Path("/workload")},
                                     agenttest::kKeyText, c.host));
  ASSERT_TRUE(host->Started());
  ASSERT_NE(std::string::npos, host->Line().find("module loaded"));

  root.WriteAgentFiles(control.Port(), true, "CacheMode = " + std::to_string(c.cache_mode) + "\n");
  std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
  std::unique_ptr<agenttest::Daemon> started = agenttest::StartWithBootMount(
      root, boot_part,
      agenttest::TestbedEnvironment(boot.device() + ":" + device, {"WARDLEN_TESTBED_ACK_WAIT_MS=30000",
                                                                    "WARDLEN_TESTBED_SUPERVISION_PASS_MS=100"}));
  agenttest::Daemon& daemon = *started;
  AgentMessage m;
  ASSERT_TRUE(control.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs)) << daemon.Err();

  // The backup order; the workload writes while the copy runs.
  ASSERT_TRUE(control.SendOrder(1, BackupOrder(volume, data.Port(), 1)));
  // A few writes land once monitoring has begun and before the copy, the
  // rest while copy chunks arrive. They come in bursts with pauses between:
  // the module's reader waits while its change list grows by more than 10
  // records between two looks 100 ms apart, and the change records should
  // reach the data server while the copy still runs.
  uint32_t before_copy = 0, during_copy = 0;
  // The copy's start is the daemon's to come: on a starved machine, under a
  // sanitizer, it came more than 30 s after the order.
  const auto give_up = Clock::now() + std::chrono::milliseconds(wardlentest::kDaemonWaitMs);
  while (!data.CopyEnded(volume) && workload->history().Writes() < kWritesDuringCopy && Clock::now() < give_up) {
    const bool copying = data.Records() > data.ChangeRecords();
    if (!copying && before_copy >= 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ASSERT_TRUE(workload->Next());
    ++(copying ? during_copy : before_copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(workload->history().Writes() % 6 == 0 ? 110 : 1));
  }
  ASSERT_EQ("0", Reply(control, 1)) << daemon.Err();
  ASSERT_EQ("0", agenttest::WaitTaskMessage(control, data, "6")) << "the backup's finish" << daemon.Err();
  ASSERT_TRUE(data.WaitCopyEnded(volume, kEventWaitMs));
  EXPECT_GT(during_copy, 0u) << "no write happened while the copy ran";
  data.Connections().SetMaxReadBytesPerSecond(0);
  // Real-time transfer on, as the control server asks after the copy: the
  // supervision then restarts the module's sender when its link fails.
  ASSERT_TRUE(control.SendOrder(2, BackupOrder(volume, data.Port(), 4)));
  ASSERT_EQ("0", Reply(control, 2));

  auto replica_is_device = [&] {
    const std::string image = ReadBytes(data.ImagePath(volume), kDeviceBytes);
    return image.size() == kDeviceBytes && image == ReadBytes(device, kDeviceBytes);
  };
  EXPECT_TRUE(WaitForReplica(replica_is_device, data)) << "the replica did not catch up after the copy";

  // The stream: more writes in bursts, consistency points checked as they
  // are applied; the module's link is dropped once records flow.
  check_points = true;
  const int stream_records = data.ChangeRecords();
  int dropped = 0;
  int records_at_drop = 0;
  auto drop = [&] {
    dropped = data.ChangeStreamConnection();
    records_at_drop = data.ChangeRecords();
    return dropped > 0 && data.Connections().DropConnection(dropped);
  };
  while (workload->Next()) {
    if (c.drop_link && dropped == 0 && data.ChangeRecords() >= stream_records + 15) {
      ASSERT_TRUE(drop());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(workload->history().Writes() % 6 == 0 ? 110 : 1));
  }
  if (c.drop_link && dropped == 0) {
    ASSERT_TRUE(drop());
  }
  pipe.Close();
  const std::string done = host->Line();
  EXPECT_NE(std::string::npos, done.find("done: " + std::to_string(kWrites) + " writes, 0 failed")) << done;
  if (c.drop_link) {
    EXPECT_TRUE(WaitUntil([&] { return data.ChangeStreamConnection() > dropped; }, kEventWaitMs))
        << "the module's sender did not come back";
  }
  EXPECT_TRUE(WaitForReplica(replica_is_device, data))
      << "the replica differs from the device at quiescence: "
      << Difference(ReadBytes(data.ImagePath(volume), kDeviceBytes), ReadBytes(device, kDeviceBytes));
  {
    std::lock_guard<std::mutex> l(fault_mu);
    EXPECT_TRUE(first_fault.empty()) << first_fault;
  }
  EXPECT_GT(points.load(), 0) << "no consistency point after the copy";
  std::printf("[case %s] writes: %u before the copy, %u during it, %u after; change records: %d (%d held for "
              "the copy, %d after the link was dropped); consistency points checked: %d\n",
              c.name, before_copy, during_copy, kWrites - before_copy - during_copy, data.ChangeRecords(),
              data.HeldChangeRecords(), dropped ? data.ChangeRecords() - records_at_drop : 0, points.load());
  // The agent delivered the case's cache mode to the module at start-up.
  EXPECT_NE(std::string::npos,
            (agenttest::LogText(root) + daemon.Err()).find("cache mode " + std::to_string(c.cache_mode) +
                                                           " and cache size 0 sent to the kernel module"));
  EXPECT_EQ(0, data.ProtocolErrors()) << data.LastProtocolError();
  // The copy (named by the order's volume) and the change records (named by
  // the device path after its last '/') went to one image.
  EXPECT_EQ(1u, data.VolumeBytes().size());

  // Stop: the task ends, monitoring is removed, both processes end cleanly.
  ASSERT_TRUE(control.SendOrder(3, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"));
  EXPECT_EQ("0", Reply(control, 3));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(0, daemon.Wait(wardlentest::kDaemonWaitMs)) << daemon.Err();
  bool clean = false;
  const std::string rest = host->Stop(&clean);
  EXPECT_TRUE(clean) << rest;
  EXPECT_NE(std::string::npos, rest.find("module unloaded cleanly")) << rest;
  data.Stop();
  control.Stop();
}

INSTANTIATE_TEST_SUITE_P(BothCacheModes, DaemonEndToEnd,
                         ::testing::Values(Case{"metadata", 1, false, QUELLMOD_HOST_PATH},
                                           Case{"data", 2, false, QUELLMOD_HOST_PATH},
                                           Case{"metadata_link_dropped", 1, true, QUELLMOD_HOST_PATH},
                                           Case{"data_link_dropped", 2, true, QUELLMOD_HOST_PATH},
                                           Case{"data_rhel6_module", 2, false, QUELLMOD_HOST_RHEL6_PATH}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A backup whose module type is not continuous protection (10, a volume
// backup) is the full copy plus the changes of the writes made while it ran.
// The writes end while the copy still runs, the last of them a burst larger
// than what the data server reads of the copy's rest, so the module still
// holds change records when the copy ends. The finish (control code 6, error
// 0) may come only once the image holds them all: when it arrives, the
// image already equals the device byte for byte. The task then ends by
// itself: one finish, no supervision passes afterwards, monitoring removed
// without a stop order.
TEST(DaemonOneTimeBackup, TheFinishComesOnceTheImageHoldsTheChangesOfTheCopyWindow) {
  if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
  constexpr int kVolumeBackup = 10;
  constexpr uint64_t kReadRate = 8u << 20;  // the copy lasts about 2 s
  constexpr uint32_t kChunk = 512u << 10;                   // the size of the copy's records
  constexpr uint32_t kCopyRecords = kDeviceBytes / kChunk;
  // The module records changed ranges, so the burst writes distinct chunks:
  // 12 MiB of change records against the copy's last 6 MiB.
  constexpr uint32_t kBurstWrites = 24;
  constexpr uint32_t kCopyRecordsBeforeBurst = kCopyRecords * 5 / 8;
  storagetest::LoopDevice loop(kDeviceBytes);
  ASSERT_TRUE(loop.ok());
  storagetest::LoopDevice boot(8u << 20, "msdos");
  ASSERT_TRUE(boot.ok());
  const std::string boot_part = boot.Partition(1);
  ASSERT_FALSE(boot_part.empty());
  ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + boot_part + " >/dev/null 2>&1"));
  const std::string device = loop.device();
  const std::string volume = device.substr(device.rfind('/') + 1);
  agenttest::ScratchRoot root;
  std::filesystem::create_directories(root.Path("/images"));

  testkit::ControlServer control;
  testkit::ControlServer::Options co;
  co.link.key_text = agenttest::kKeyText;
  ASSERT_TRUE(control.Start(co));
  testkit::DataServer data;
  testkit::DataServer::Options d;
  d.key_text = agenttest::kKeyText;
  d.image_dir = root.Path("/images");
  d.acknowledge_records = true;
  d.changes_after_copy = true;
  d.max_read_bytes_per_second = kReadRate;
  ASSERT_TRUE(data.Start(d));

  std::unique_ptr<qmtest::HostProcess> host;
  ScriptPipe pipe(root.Path("/workload"));
  ASSERT_TRUE(pipe.ok());
  Workload workload(pipe, 77);
  const std::string module_log = root.Path("/module.log");
  host.reset(new qmtest::HostProcess(
      {"--verbose", "--disk", device, "--workload", "script:" + device + ":" + root.Path("/workload")},
      agenttest::kKeyText, QUELLMOD_HOST_PATH, module_log));
  ASSERT_TRUE(host->Started());
  ASSERT_NE(std::string::npos, host->Line().find("module loaded"));

  root.WriteAgentFiles(control.Port(), true, "CacheMode = 1\n");
  std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
  // The data server stays silent while the burst is written: the daemon's
  // wait for an acknowledgement must outlast that however starved the
  // machine (a 30 s wait ran out under a sanitizer beside 32 busy loops).
  std::unique_ptr<agenttest::Daemon> started = agenttest::StartWithBootMount(
      root, boot_part,
      agenttest::TestbedEnvironment(boot.device() + ":" + device, {"WARDLEN_TESTBED_ACK_WAIT_MS=300000",
                                                                    "WARDLEN_TESTBED_SUPERVISION_PASS_MS=100"}));
  agenttest::Daemon& daemon = *started;
  AgentMessage m;
  ASSERT_TRUE(control.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs)) << daemon.Err();
  ASSERT_TRUE(control.SendOrder(1, BackupOrder(volume, data.Port(), 1, kVolumeBackup)));

  // Small writes in bursts until five eighths of the copy have arrived, then
  // the big burst; the workload ends with it.
  auto copy_records = [&] { return data.Records() - data.ChangeRecords(); };
  uint32_t before_copy = 0, during_copy = 0;
  const auto give_up = Clock::now() + std::chrono::milliseconds(wardlentest::kDaemonWaitMs);
  while (copy_records() < static_cast<int>(kCopyRecordsBeforeBurst) && Clock::now() < give_up) {
    const bool copying = copy_records() > 0;
    if (!copying && before_copy >= 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ASSERT_TRUE(workload.Next());
    ++(copying ? during_copy : before_copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(workload.history().Writes() % 6 == 0 ? 110 : 1));
  }
  // The data server reads nothing while the burst is written, so the copy
  // cannot end before every write has completed, however slow this machine.
  data.Connections().SetSilent(true);
  std::vector<uint64_t> chunks(kCopyRecords);
  for (uint32_t i = 0; i < kCopyRecords; ++i) chunks[i] = i;
  std::shuffle(chunks.begin(), chunks.end(), std::mt19937_64(78));
  for (uint32_t i = 0; i < kBurstWrites; ++i) ASSERT_TRUE(workload.Write(chunks[i] * kChunk, kChunk));
  pipe.Close();
  const std::string done = host->Line();
  const auto writes_ended = Clock::now();
  const uint32_t writes = workload.history().Writes();
  ASSERT_NE(std::string::npos, done.find("done: " + std::to_string(writes) + " writes, 0 failed")) << done;
  ASSERT_FALSE(data.CopyEnded(volume)) << "the writes did not all fall into the copy";
  data.Connections().SetSilent(false);
  during_copy += kBurstWrites;
  ASSERT_EQ("0", Reply(control, 1)) << daemon.Err();

  // The finish, and at that moment the image against the device.
  const std::string finish = agenttest::WaitTaskMessage(control, data, "6");
  const std::string image_at_finish = ReadBytes(data.ImagePath(volume), kDeviceBytes);
  const std::string device_bytes = ReadBytes(device, kDeviceBytes);
  const auto finished_at = Clock::now();
  ASSERT_EQ("0", finish) << "the backup's finish" << daemon.Err();
  EXPECT_TRUE(data.CopyEnded(volume));
  EXPECT_TRUE(image_at_finish == device_bytes)
      << "the image at the finish differs from the device: " << Difference(image_at_finish, device_bytes);

  // The task ended by itself. It removes monitoring as its last step, so
  // once the module has been told, every status query of the task is in the
  // log; then ten passes without a status query and without any further
  // notice to the control server. The module took one finish request and
  // the agent removed monitoring itself, before any stop order.
  EXPECT_TRUE(WaitUntil(
      [&] { return agenttest::ReadFile(module_log).find("Stop monitor for task[7]") != std::string::npos; }, kEventWaitMs))
      << agenttest::ReadFile(module_log);
  const size_t queries = Count(agenttest::LogText(root), "_monitor_manager->QueryStatus");
  int later_notices = 0;
  std::string later;
  const auto quiet_until = Clock::now() + std::chrono::milliseconds(1000);
  for (auto now = Clock::now(); now < quiet_until; now = Clock::now()) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - now).count());
    if (!control.WaitMessage(&m, testkit::kMsgControl, std::max(left, 1))) continue;
    ++later_notices;
    later += m.json + "\n";
  }
  const std::string log = agenttest::LogText(root);
  EXPECT_GT(queries, 0u) << "the agent's status queries are not in its log";
  EXPECT_EQ(queries, Count(log, "_monitor_manager->QueryStatus")) << "supervision went on after the finish";
  EXPECT_EQ(0, later_notices) << later;
  EXPECT_EQ(1u, Count(agenttest::ReadFile(module_log), "[stop_sender] finish:"));
  EXPECT_EQ(0, data.ProtocolErrors()) << data.LastProtocolError();
  std::printf("[one-time backup] writes: %u before the copy, %u during it (%u of 512 KiB at the end); change "
              "records: %d (%d held for the copy); finish %.2f s after the writes ended, %zu status queries\n",
              before_copy, during_copy, kBurstWrites, data.ChangeRecords(), data.HeldChangeRecords(),
              std::chrono::duration<double>(finished_at - writes_ended).count(), queries);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(0, daemon.Wait(wardlentest::kDaemonWaitMs)) << daemon.Err();
  bool clean = false;
  const std::string rest = host->Stop(&clean);
  EXPECT_TRUE(clean) << rest;
  EXPECT_NE(std::string::npos, rest.find("module unloaded cleanly")) << rest;
  data.Stop();
  control.Stop();
}

}  // namespace
