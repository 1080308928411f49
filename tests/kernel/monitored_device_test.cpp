// Adding and removing monitored devices: the disk's own request function
// comes back exactly, a failed start leaves nothing behind, and removal or
// unload with writes still on their way neither hangs nor touches freed
// memory.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "disk_fixture.h"

namespace {

using qmtest::DiskModule;
using qmtest::Pattern;

class MonitoredDevice : public DiskModule {};

TEST_F(MonitoredDevice, PartitionsOfOneDiskShareTheHookAndTheLastRemovalRestoresIt) {
  EXPECT_FALSE(khost_disk_hooked(disk_));
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  EXPECT_TRUE(khost_disk_hooked(disk_));
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part2()));
  EXPECT_EQ(2, qm_test_device_count());
  auto i1 = Info(qmtest::Part1());
  EXPECT_EQ(qmtest::kPart1Start, i1.start_sector);
  EXPECT_EQ(qmtest::kPart1Sectors, i1.nr_sects);
  EXPECT_EQ(2, i1.mode);  // data caching when added

  qm_test_monitor_remove(qmtest::Part1());
  EXPECT_TRUE(khost_disk_hooked(disk_));
  // Writes still reach the disk through the remaining hook.
  std::string data = Pattern(4096, 1);
  ASSERT_EQ(0, Write(qmtest::Part1(), 0, data));
  EXPECT_EQ(data, Peek(qmtest::kPart1Start * 512, 4096));
  qm_test_monitor_remove(qmtest::Part2());
  EXPECT_FALSE(khost_disk_hooked(disk_));
  EXPECT_EQ(0, qm_test_device_count());
}

TEST_F(MonitoredDevice, TheWholeDiskIsADeviceOfItsOwnSize) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Disk()));
  auto i = Info(qmtest::Disk());
  EXPECT_EQ(0u, i.start_sector);
  EXPECT_EQ(qmtest::kDiskSectors, i.nr_sects);
}

TEST_F(MonitoredDevice, StartingAPathAgainReplacesItsDeviceAndDropsItsRecords) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  std::string data = Pattern(8192, 2);
  ASSERT_EQ(0, Write(qmtest::Part1(), 0, data));
  EXPECT_EQ(1, Info(qmtest::Part1()).inc);
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  EXPECT_EQ(1, qm_test_device_count());
  EXPECT_EQ(0, Info(qmtest::Part1()).inc);
  EXPECT_EQ(1, khost_log_count("Reader for dev[/dev/qsd1] exit"));
  EXPECT_TRUE(khost_disk_hooked(disk_));
}

TEST_F(MonitoredDevice, AFailedStartLeavesNothingBehind) {
  struct Case {
    const char* name;
    int point;  // failure point, or -1 for the path itself
    const char* path;
    int result;
  } cases[] = {
      {"device allocation", KHOST_FAIL_KMALLOC, qmtest::Part1(), 3},
      {"opening", KHOST_FAIL_BLKDEV_OPEN, qmtest::Part1(), 4},
      {"dm_io client", KHOST_FAIL_DMIO_CLIENT, qmtest::Part1(), 3},
      {"reader thread", KHOST_FAIL_KTHREAD, qmtest::Part1(), 3},
      {"unknown path", -1, "/dev/qsd9", 4},
      {"no request queue", -1, "/dev/qnoq", 4},
  };
  khost_disk* noq = khost_disk_create("/dev/qnoq", 2048, nullptr);
  ASSERT_TRUE(noq != nullptr);
  khost_disk_drop_queue(noq);
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part2()));
  const int status = Status();
  for (auto& c : cases) {
    khost_log_clear();
    if (c.point >= 0) khost_fail_nth(c.point, 1);
    EXPECT_EQ(c.result, qm_test_monitor_start(c.path)) << c.name;
    if (c.point >= 0) khost_fail_nth(c.point, 0);
    EXPECT_EQ(1, khost_log_count("cdp_start_filter: fdev is null")) << c.name;
    EXPECT_EQ(1, qm_test_device_count()) << c.name;
    qm_test_dev_info none{};
    EXPECT_EQ(-1, qm_test_device_info(c.path, &none)) << c.name;
    EXPECT_EQ(status, Status()) << c.name;
  }
  EXPECT_EQ(1, khost_log_count("the request queue of dev /dev/qnoq is NULL"));
  qm_test_monitor_remove(qmtest::Part2());
  EXPECT_FALSE(khost_disk_hooked(disk_));
  Unload();
  EXPECT_EQ(0, khost_disk_destroy(noq));
}

TEST_F(MonitoredDevice, TheFirstDeviceAfterAStopRunsTheModuleAgain) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  EXPECT_EQ(2, Status());  // running, no data link yet
  ASSERT_EQ(0, MonitorStop());
  EXPECT_EQ(3, Status());
  EXPECT_EQ(7, qm_test_agent_error());
  EXPECT_FALSE(khost_disk_hooked(disk_));
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  EXPECT_EQ(1, qm_test_agent_status());
  EXPECT_EQ(0, qm_test_agent_error());
}

TEST_F(MonitoredDevice, AnOfflineDiskIsReportedByTheStatusQuery) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  khost_disk_set_dying(disk_);
  EXPECT_EQ(3, Status());
  EXPECT_EQ(6, qm_test_agent_error());
  EXPECT_EQ(1, khost_log_count("Device[/dev/qsd1] is offline."));
}

// Writes whose completion is held while the device goes: removal (and
// unload) waits for them, and each write's own completion still runs once.
TEST_F(MonitoredDevice, RemovalAndUnloadWaitForHeldCompletions) {
  for (int unload = 0; unload < 2; ++unload) {
    SCOPED_TRACE(unload ? "unload" : "removal");
    ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
    khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD, 0);
    std::vector<std::string> data;
    std::vector<khost_bio_result> res(4);
    for (int i = 0; i < 4; ++i) data.push_back(Pattern(4096, 10 + i));
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 8192ull * i, &data[i][0], 4096, nullptr,
                                      0, &res[i]));
    EXPECT_EQ(4, Info(qmtest::Part1()).inflight);
    std::atomic<bool> gone{false};
    std::thread t([&] {
      if (unload)
        Unload();
      else
        qm_test_monitor_remove(qmtest::Part1());
      gone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(gone);
    EXPECT_EQ(4, khost_disk_release_held(disk_));
    t.join();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(1, res[i].calls);
      EXPECT_EQ(0, res[i].error);
      EXPECT_EQ(1, res[i].private_ok);
      EXPECT_EQ(data[i], Peek(qmtest::kPart1Start * 512 + 8192ull * i, 4096));
    }
    khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
    EXPECT_FALSE(khost_disk_hooked(disk_));
  }
}

// Writers keep going while the device is started, replaced and removed over
// and over: every write completes in bounded time and reaches the disk.
TEST_F(MonitoredDevice, WritesDuringInstallAndRemovalCompleteIntact) {
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      unsigned seed = 100 + w;
      while (!stop) {
        std::string data = Pattern(4096, seed++);
        unsigned long long off = (static_cast<unsigned long long>(w) * 64 + seed % 64) * 4096;
        if (Write(qmtest::Part1(), off, data) != 0 || Peek(qmtest::kPart1Start * 512 + off, 4096) != data)
          ++failed;
        ++done;
      }
    });
  }
  for (int round = 0; round < 15; ++round) {
    ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (round % 3 == 2) qm_test_monitor_remove(qmtest::Part1());
  }
  qm_test_monitor_remove(qmtest::Part1());
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_GT(done.load(), 0);
  EXPECT_FALSE(khost_disk_hooked(disk_));
}

// The reader waits for room in a full send queue while the data link is
// down; starting the same path again must still return.
TEST_F(MonitoredDevice, RestartWithTheSenderDownAndTheQueueFullReturns) {
  // The link must stay up until the reader has filled the queue, and the
  // peer must answer the greeting first, also on a loaded machine: the
  // socket time-outs stay the module's real 30 s (the fixture's peer time
  // scale), so the link fails that long after the peer fell silent.
  khost_set_time_scale(10);
  ASSERT_EQ(0, SetCacheSize(0x100001));
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  // 2 MiB of change records; the peer takes one record and never answers,
  // so the queue fills behind it and the link then fails.
  for (int i = 0; i < 16; ++i) {
    std::string data = Pattern(131072, 20 + i);
    ASSERT_EQ(0, Write(qmtest::Part1(), 262144ull * i, data));
  }
  testkit::Record r;
  std::string payload;
  ASSERT_TRUE(peer.NextRecord(&r, &payload, nullptr, qmtest::kEventWaitMs));
  ASSERT_TRUE(WaitFor([] { return qm_test_queue_bytes() >= 0x100001; }, qmtest::kEventWaitMs));
  ASSERT_TRUE(WaitFor([] { return qm_test_sender_status() == 2; }, 2 * qmtest::kEventWaitMs));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(qmtest::kEventWaitMs));
  EXPECT_EQ(1, qm_test_device_count());
}

}  // namespace

namespace {

// Removal (a stop of the path, or the unload) puts the disk's own function
// back in the same step that takes its last device out: a write arriving
// meanwhile goes straight on to the disk and never waits inside the hook
// for the removal to end, where an unload could leave it sleeping in code
// that is gone when it wakes.
TEST_F(MonitoredDevice, AWriteDuringRemovalNeverWaitsInsideTheHook) {
  for (int unload = 0; unload < 2; ++unload) {
    SCOPED_TRACE(unload ? "unload" : "removal");
    ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
    khost_log_clear();
    std::string data = Pattern(4096, 20 + unload);
    std::atomic<bool> written{false};
    bool in_time = false;
    std::thread writer;
    {
      // The removing thread stops here (bounded) while another writes.
      qmtest::AtLogLine at("Remove filter for dev[", [&] {
        writer = std::thread([&] {
          EXPECT_EQ(0, Write(qmtest::Part1(), 8192, data));
          written = true;
        });
        in_time = WaitFor([&] { return written.load(); }, qmtest::kEventWaitMs);
      });
      if (unload)
        Unload();
      else
        qm_test_monitor_remove(qmtest::Part1());
      EXPECT_TRUE(at.Fired());
    }
    if (writer.joinable()) writer.join();
    EXPECT_TRUE(in_time) << "the write waited inside the hook for the removal to end";
    EXPECT_EQ(0, khost_log_count("monitor is stoping..."));
    EXPECT_EQ(data, Peek(qmtest::kPart1Start * 512 + 8192, 4096));
    EXPECT_FALSE(khost_disk_hooked(disk_));
  }
}

// A record queued while a stop removes the devices (a reader's batch taken
// before the stop) goes with the rest of the queue: the next task never
// sends it.
TEST_F(MonitoredDevice, ARecordQueuedWhileAStopRemovesTheDevicesIsDropped) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  std::string late(4096, 'L');
  int queued = -2;
  {
    qmtest::AtLogLine at("Remove filter for dev[", [&] {
      queued = qm_test_queue_record(qmtest::Part1(), 0, late.data(), static_cast<int>(late.size()), 0);
    });
    EXPECT_EQ(0, MonitorStop());
    EXPECT_TRUE(at.Fired());
  }
  EXPECT_EQ(0, queued);  // the sender had not seen the stop yet
  EXPECT_EQ(0, qm_test_queue_records());
  // The next task streams only its own records.
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  std::string fresh = Pattern(4096, 30);
  ASSERT_EQ(0, Write(qmtest::Part1(), 65536, fresh));
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  testkit::Record r;
  std::string got;
  ASSERT_TRUE(Take(&peer, &r, &got));
  EXPECT_EQ(65536u, r.offset);
  EXPECT_TRUE(got == fresh);
}

// The only device started again begins a new task. What the task before
// left queued goes, as at a stop: it never reaches the data server under the
// new task's sequence numbers.
TEST_F(MonitoredDevice, StartingTheOnlyDeviceAgainDropsTheQueueOfTheTaskBefore) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  // Data records of the task, waiting for a link.
  std::string old1 = Pattern(4096, 41), old2 = Pattern(4096, 42);
  ASSERT_EQ(0, qm_test_queue_record(qmtest::Part1(), 0, old1.data(), static_cast<int>(old1.size()), 0));
  ASSERT_EQ(0, qm_test_queue_record(qmtest::Part1(), 4096, old2.data(), static_cast<int>(old2.size()), 0));
  ASSERT_EQ(2, qm_test_queue_records());

  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  EXPECT_EQ(1, qm_test_device_count());
  EXPECT_EQ(0, qm_test_queue_records());
  std::string fresh = Pattern(4096, 43);
  ASSERT_EQ(0, Write(qmtest::Part1(), 65536, fresh));
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  testkit::Record r;
  std::string got;
  ASSERT_TRUE(Take(&peer, &r, &got));
  EXPECT_EQ(65536u, r.offset);
  EXPECT_EQ(1u, r.sequence_number);
  EXPECT_TRUE(got == fresh);
}

// A monitored device that grows while written (an extended logical volume, a
// partition resized in place): writes inside its old end go on as before;
// the first write past it raises the device's error, which the agent sees,
// since what was copied and what the data server keeps is the device at its
// old size. Every write reaches the disk.
TEST_F(MonitoredDevice, AWritePastTheOldEndOfAGrownDeviceRaisesItsError) {
  struct Case {
    const char* path;
    unsigned long long start;
    bool partition;
  } cases[] = {{qmtest::Disk(), 0, false}, {qmtest::Part2(), qmtest::kPart2Start, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(0, qm_test_monitor_start(c.path));
    const unsigned long long old_sectors = Info(c.path).nr_sects;
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread writer([&] {
      std::string d = Pattern(4096, 7);
      for (unsigned k = 0; !stop; ++k)
        if (Write(c.path, (k % 64) * 4096ull, d) != 0) ++failed;
    });
    ASSERT_EQ(0, khost_disk_grow(disk_, khost_disk_sectors(disk_) + 8192));
    if (c.partition) {
      ASSERT_EQ(0, khost_part_grow(c.path, old_sectors + 8192));
    }
    EXPECT_EQ(1, qm_test_agent_status());  // growing alone loses nothing

    std::string past = Pattern(8192, 9);
    EXPECT_EQ(0, Write(c.path, old_sectors * 512, past));
    stop = true;
    writer.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(3, qm_test_agent_status());
    EXPECT_EQ(1, qm_test_agent_error());
    std::string line = std::string("Device[") + c.path + "] grew from " + std::to_string(old_sectors) + " to " +
                       std::to_string(old_sectors + 8192) + " sectors";
    EXPECT_EQ(1, khost_log_count(line.c_str())) << line;
    EXPECT_TRUE(Peek((c.start + old_sectors) * 512, past.size()) == past);
    EXPECT_EQ(0, MonitorStop());
  }
}

// The same at unload: a record that a producer queued after the sender's
// own clear (it had read the status just before the stop) is freed with the
// rest; the unload's leak report stays empty.
TEST_F(MonitoredDevice, ARecordQueuedWhileTheUnloadRemovesTheDevicesIsFreed) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  std::string late(4096, 'L');
  int queued = -2;
  {
    qmtest::AtLogLine at("Remove filter for dev[", [&] {
      queued = qm_test_queue_record_checked_before_stop(qmtest::Part1(), 0, late.data(), static_cast<int>(late.size()));
    });
    Unload();
    EXPECT_TRUE(at.Fired());
  }
  EXPECT_EQ(0, queued);
}

}  // namespace
