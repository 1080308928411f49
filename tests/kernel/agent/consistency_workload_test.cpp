// Consistency points under a fast writer: one writer issues writes a few
// tens of microseconds apart over a small region of a hosted disk, mixing
// whole 4 KiB blocks (which data caching copies as they are submitted) with
// writes of odd sectors (which it records as changes and reads back later).
// At every record that carries a time stamp, the replica built from the
// records so far must equal the device as it was after some prefix of the
// writes; once the writes stop, it must equal the device. Each run starts
// monitoring and the data link afresh, so its first writes meet a sender
// that has not yet greeted the data server (the first writes come before
// the link is started at all).
//
// QM_CONSISTENCY_RUNS sets the runs per cache mode (a longer run by hand).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "host_process.h"
#include "khost/block_api.h"
#include "khost/quellmod_test_hooks.h"
#include "replica_check.h"
#include "testkit/data_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSector = qmtest::kSectorBytes;
constexpr uint64_t kDiskSectors = 8192;   // 4 MiB
constexpr uint64_t kRegionSectors = 256;  // the writes stay in the first 128 KiB
constexpr uint32_t kWritesPerRun = 300;
constexpr uint32_t kWritesBeforeLink = 30;
const char* const kDisk = "/dev/qcw";

using qmtest::FillSector;
using qmtest::VersionOf;

int RunsPerMode() {
  const char* v = std::getenv("QM_CONSISTENCY_RUNS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 40;
}

struct Outcome {
  std::string fault;  // empty when every check held
  int points = 0;
  int records = 0;
  int restarts = 0;  // links started again after a failure
  uint32_t copied_shape = 0;  // writes of whole 4 KiB blocks
};

class ConsistencyWorkload : public qmtest::ModuleWithHostedDisk, public ::testing::WithParamInterface<int> {
 protected:
  ConsistencyWorkload() : ModuleWithHostedDisk(kDisk, kDiskSectors) {}

  // One run: monitoring and the link started, the writes, the wait for
  // quiet, the final comparison, and everything stopped again.
  Outcome Run(unsigned seed) {
    Outcome out;
    std::string zero(kDiskSectors * kSector, '\0');
    EXPECT_EQ(0, khost_block_submit(kDisk, KHOST_OP_WRITE, 0, &zero[0], static_cast<unsigned>(zero.size()), nullptr,
                                    0, nullptr));
    qmtest::History history;
    std::mutex mu;
    std::string replica(kDiskSectors * kSector, '\0');
    std::atomic<int> records{0};
    testkit::DataServer ds;
    testkit::DataServer::Options o;
    o.encrypt = false;
    o.acknowledge_records = true;
    o.on_record = [&](const testkit::Record& r, const std::string& data) {
      std::lock_guard<std::mutex> l(mu);
      ++records;
      if (r.offset + data.size() > replica.size()) {
        if (out.fault.empty()) out.fault = "a record past the device's end";
        return;
      }
      replica.replace(r.offset, data.size(), data);
      if (!r.timestamp) return;
      ++out.points;
      const std::string why = history.PrefixConsistent(replica, VersionOf);
      if (!why.empty() && out.fault.empty())
        out.fault = "at record " + std::to_string(r.sequence_number) + " (of " + std::to_string(history.Writes()) +
                    " writes begun): " + why;
    };
    if (!ds.Start(o)) {
      out.fault = "the data server did not start";
      return out;
    }
    const int monitor = qm_test_monitor_start(kDisk);
    if (monitor != 0) {
      out.fault = "monitoring did not start: " + std::to_string(monitor);
      ds.Stop();
      return out;
    }

    std::mt19937_64 rng(seed);
    std::string data;
    bool stopped = false;  // the writes ended early (the fault says why)
    for (uint32_t i = 0; i < kWritesPerRun; ++i) {
      // As in a backup, monitoring begins before the data link: the first
      // writes are recorded before the sender has greeted the data server.
      if (i == kWritesBeforeLink && !StartSender(ds.Port())) {
        std::lock_guard<std::mutex> l(mu);
        out.fault = "the data link did not start";
        stopped = true;
        break;
      }
      uint64_t first, sectors;
      if (rng() % 2 == 0) {  // whole 4 KiB blocks: copied in data caching
        sectors = 8 * (1 + rng() % 4);
        first = 8 * (rng() % ((kRegionSectors - sectors) / 8 + 1));
        ++out.copied_shape;
      } else {  // odd sectors: always a change record
        sectors = 1 + rng() % 24;
        first = rng() % (kRegionSectors - sectors + 1);
      }
      const uint32_t no = history.Add(first * kSector, static_cast<uint32_t>(sectors * kSector));
      data.resize(sectors * kSector);
      for (uint64_t s = 0; s < sectors; ++s) FillSector(&data[s * kSector], no, first + s);
      if (khost_block_submit(kDisk, KHOST_OP_WRITE, first * kSector, &data[0], static_cast<unsigned>(data.size()),
                             nullptr, 0, nullptr) != 0) {
        std::lock_guard<std::mutex> l(mu);
        out.fault = "write " + std::to_string(no) + " failed";
        stopped = true;
        break;
      }
      // A few tens of microseconds to the next write, without sleeping
      // (a sleep is far longer on a busy machine).
      const auto next = Clock::now() + std::chrono::microseconds(10 + rng() % 50);
      while (Clock::now() < next) {
      }
    }

    // Quiet: no change record left, the queue empty, and the replica equal
    // to the device (a batch in the reader's or the sender's hands is in
    // neither count).
    std::string device(kDiskSectors * kSector, '\0');
    khost_disk_peek(disk_, 0, &device[0], device.size());
    const auto end = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
    bool quiet = false;
    while (!stopped && !quiet && Clock::now() < end) {
      // A link that failed (the module's clock runs 100 times faster here,
      // so its 30 s wait for an acknowledgement is 0.3 s on a busy
      // machine) is started again, as the agent's supervision does on
      // status 2; what the module resends must keep every rule.
      if (qm_test_sender_status() == 2 && qm_test_conn_flag() == 0 && StartSender(ds.Port())) ++out.restarts;
      qm_test_dev_info info{};
      if (qm_test_device_info(kDisk, &info) == 0 && info.inc == 0 && qm_test_queue_records() == 0) {
        std::lock_guard<std::mutex> l(mu);
        quiet = replica == device;
      }
      if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
      std::lock_guard<std::mutex> l(mu);
      out.records = records;
      if (out.fault.empty() && !quiet) {
        qm_test_dev_info info{};
        qm_test_device_info(kDisk, &info);
        out.fault = "the replica did not equal the device within " + std::to_string(qmtest::kEventWaitMs / 1000) +
                    " s (change records " + std::to_string(info.inc) +
                    ", queued " + std::to_string(qm_test_queue_records()) + ", sender status " +
                    std::to_string(qm_test_sender_status()) + ")";
        for (uint64_t s = 0; s < kDiskSectors; ++s) {
          if (replica.compare(s * kSector, kSector, device, s * kSector, kSector) == 0) continue;
          out.fault += "; sector " + std::to_string(s) + " holds write " +
                       std::to_string(VersionOf(s, &replica[s * kSector])) + ", the device write " +
                       std::to_string(VersionOf(s, &device[s * kSector]));
          break;
        }
      }
    }
    EXPECT_TRUE(sender_.StopSender(1));
    qm_test_monitor_remove(kDisk);
    ds.Stop();
    qm_test_clear_agent_status();
    return out;
  }

  bl::BlKernelSenderLinux sender_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
};

TEST_P(ConsistencyWorkload, EveryConsistencyPointIsAPrefixOfTheWrites) {
  const int mode = GetParam();
  ASSERT_TRUE(sender_.SetCacheMode(mode));
  const int runs = RunsPerMode();
  int failed = 0, points = 0, records = 0, restarts = 0;
  std::string first;
  const auto began = Clock::now();
  for (int run = 0; run < runs; ++run) {
    const Outcome r = Run(1000u * static_cast<unsigned>(mode) + static_cast<unsigned>(run));
    points += r.points;
    records += r.records;
    restarts += r.restarts;
    if (!r.fault.empty()) {
      ++failed;
      first += "run " + std::to_string(run) + ": " + r.fault + "\n";
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("[cache mode %d] %d runs of %u writes in %.1f s: %d failed; %d records, %d consistency points, %d "
              "links started again\n",
              mode, runs, kWritesPerRun, secs, failed, records, points, restarts);
  EXPECT_EQ(0, failed) << first;
  EXPECT_GT(points, 0);
}

INSTANTIATE_TEST_SUITE_P(BothCacheModes, ConsistencyWorkload, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 1 ? "metadata" : "data");
                         });

}  // namespace
