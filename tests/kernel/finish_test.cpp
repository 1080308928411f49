// SEND_STOP with skip_cache 0 finishes the sender: every change recorded
// before the stop reaches the data server, acknowledged, before the status
// query answers 4 (finish); then the link is closed. Writes after the stop
// wait for the next connection. A link failure while finishing shows as 2.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "disk_fixture.h"

namespace {

using qmtest::DiskModule;
using qmtest::Pattern;

constexpr unsigned long long kPart1Bytes = qmtest::kPart1Sectors * 512;
// Writes before the stop land below kRegionB, writes after it from there on.
constexpr unsigned long long kRegionB = kPart1Bytes / 2;

class Finish : public DiskModule {
 protected:
  void SetUp() override {
    DiskModule::SetUp();
    // Time 4 times faster, not 100 (the data server's 30 s to acknowledge
    // keep their real length in any case: the fixture leaves socket
    // time-outs unscaled).
    khost_set_time_scale(4);
    replica_.assign(kPart1Bytes, '\0');  // the full copy: the partition before any write
  }

  void WriteA(unsigned long long off, size_t n) {
    std::string data = Pattern(n, seed_++);
    ASSERT_EQ(0, Write(qmtest::Part1(), off, data));
  }
  // A mix of aligned, unaligned, overlapping and merging writes below B.
  void WritesBeforeTheStop(unsigned long long base) {
    const struct { unsigned long long off; size_t n; } w[] = {
        {0, 4096},       {4096, 4096},     {9 * 512, 1024}, {65536, 65536}, {137 * 512, 3072},
        {1 << 20, 8192}, {(1 << 20) + 512, 512}, {2 << 20, 262144}, {0, 512}};
    for (auto& x : w) WriteA(base + x.off, x.n);
  }
  void Apply(const testkit::Record& r, const std::string& data) {
    ASSERT_EQ("qsd1", r.volume_name);
    ASSERT_LE(r.offset + data.size(), replica_.size());
    replica_.replace(r.offset, data.size(), data);
  }
  std::string Device(unsigned long long off, size_t n) { return Peek(qmtest::kPart1Start * 512 + off, n); }

  // Takes and acknowledges records until the module reports the finish.
  // Each record is held a moment before its acknowledgement: meanwhile the
  // status must stay 1 (the finish is not reported over a record in flight).
  bool DrainUntilFinish(qmtest::Peer* peer, int timeout_ms = qmtest::kEventWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      testkit::Record r;
      std::string data;
      if (peer->NextRecord(&r, &data, nullptr, 50)) {
        int st = Status();
        EXPECT_EQ(1, st) << "with record " << r.sequence_number << " unacknowledged";
        if (st != 1) return false;
        Apply(r, data);
        if (!peer->Ack(r.sequence_number)) return false;
        ++taken_;
        continue;
      }
      if (Status() == 4) return true;
    }
    return false;
  }
  // The module closed its end: the peer has no open connection to send on.
  static bool LinkClosed(qmtest::Peer* peer) {
    return WaitFor([peer] { return !peer->Ack(0); });
  }
  int SendStart(qmtest::Peer* peer) {
    auto body = qmtest::SendStartBody("127.0.0.1", peer->Port(), false);
    return client_->Command(qmtest::kSendStart, body.data(), body.size());
  }

  // Writes above kRegionB, one after another, until stopped (at the latest
  // when it goes out of scope).
  struct LaterWrites {
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread writer{[this] {
      for (unsigned i = 0; !stop; ++i) {
        std::string data = Pattern(4096, 1000 + i);
        if (Write(qmtest::Part1(), kRegionB + (i % 2048) * 4096ull, data) == 0) ++done;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }};
    void Stop() {
      stop = true;
      if (writer.joinable()) writer.join();
    }
    ~LaterWrites() { Stop(); }
  };

  std::string replica_;
  unsigned seed_ = 1;
  int taken_ = 0;
};

class FinishModes : public Finish, public ::testing::WithParamInterface<int> {};


// Records wait on the device and in the queue, one is in flight with a slow
// peer, and writes go on after the stop: everything written before the stop
// is in the replica before 4 is reported, the finish ends although the
// writes go on, and what they recorded goes on the next connection.
TEST_P(FinishModes, EverythingRecordedBeforeTheStopArrivesBeforeFourIsReported) {
  ASSERT_EQ(0, SetCacheMode(GetParam()));
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  WritesBeforeTheStop(0);  // no link yet: the records wait
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  WritesBeforeTheStop(4 << 20);  // while the link is up
  testkit::Record held;
  std::string held_data;
  ASSERT_TRUE(peer.NextRecord(&held, &held_data));  // not acknowledged yet
  Apply(held, held_data);

  ASSERT_EQ(0, SendStop(0));  // answered while a record waits for its acknowledgement
  EXPECT_EQ(1, Status());

  LaterWrites later;
  ASSERT_TRUE(WaitFor([&] { return later.done.load() > 0; }));
  ASSERT_TRUE(peer.Ack(held.sequence_number));

  EXPECT_TRUE(DrainUntilFinish(&peer)) << "no finish while writes went on";
  EXPECT_TRUE(Device(0, kRegionB) == replica_.substr(0, kRegionB)) << "a change from before the stop is missing";
  EXPECT_TRUE(LinkClosed(&peer));
  EXPECT_EQ(4, Status());
  later.Stop();
  // The writes after the stop wait on the device for the next connection.
  EXPECT_GT(Info(qmtest::Part1()).inc, 0);

  // A new start streams them: 4 is no longer reported, and a second finish,
  // with the writes over, leaves the replica equal to the partition.
  ASSERT_EQ(0, SendStart(&peer));
  EXPECT_NE(4, Status());
  ASSERT_TRUE(peer.Greet());
  ASSERT_EQ(0, SendStop(0));
  EXPECT_TRUE(DrainUntilFinish(&peer));
  EXPECT_TRUE(Device(0, kPart1Bytes) == replica_) << "the replica differs from the partition";
  EXPECT_GT(taken_, 2);
}

INSTANTIATE_TEST_SUITE_P(CacheModes, FinishModes, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 1 ? "meta" : "data");
                         });

// The link fails while the sender finishes: the status query says 2 and the
// finish waits (also when asked again). After a new SEND_START the record
// that was in flight goes again, and a new SEND_STOP(0) finishes.
TEST_F(Finish, ALinkFailureWhileFinishingShowsTwoAndANewStartAndStopFinish) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  WritesBeforeTheStop(0);
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  testkit::Record held;
  ASSERT_TRUE(peer.NextRecord(&held, nullptr));
  ASSERT_EQ(0, SendStop(0));
  ASSERT_TRUE(peer.Server().DropConnection());
  EXPECT_TRUE(WaitFor([] { return qm_test_sender_status() == 2; }));
  EXPECT_EQ(2, Status());
  ASSERT_EQ(0, SendStop(0));
  EXPECT_EQ(2, Status());
  EXPECT_EQ(1, qm_test_finish_pending());

  ASSERT_EQ(0, SendStart(&peer));
  ASSERT_TRUE(peer.Greet());
  testkit::Record again;
  std::string data;
  ASSERT_TRUE(peer.NextRecord(&again, &data));
  EXPECT_EQ(held.sequence_number, again.sequence_number);
  EXPECT_EQ(held.offset, again.offset);
  Apply(again, data);
  ASSERT_EQ(0, SendStop(0));
  ASSERT_TRUE(peer.Ack(again.sequence_number));
  EXPECT_TRUE(DrainUntilFinish(&peer));
  EXPECT_TRUE(Device(0, kPart1Bytes) == replica_) << "the replica differs from the partition";
  EXPECT_TRUE(LinkClosed(&peer));
}

enum class After { StopAgain, StopAtOnce, MonitorStop, NewTask, SendStart };
struct AfterCase {
  const char* name;
  After what;
  int status;  // answered once the step is done
};

class AfterFinish : public Finish, public ::testing::WithParamInterface<AfterCase> {};

// 4 stays until the next SEND_START or a new task's first MONITOR_START.
TEST_P(AfterFinish, FourStaysUntilAStartOrANewTask) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  WriteA(0, 4096);
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  ASSERT_EQ(0, SendStop(0));
  ASSERT_TRUE(DrainUntilFinish(&peer));
  ASSERT_EQ(1, taken_);
  switch (GetParam().what) {
    case After::StopAgain:
      ASSERT_EQ(0, SendStop(0));
      break;
    case After::StopAtOnce:
      ASSERT_EQ(0, SendStop(1));
      break;
    case After::MonitorStop:
      ASSERT_EQ(0, MonitorStop());
      break;
    case After::NewTask:
      ASSERT_EQ(0, MonitorStop());
      ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
      break;
    case After::SendStart:
      ASSERT_EQ(0, SendStart(&peer));
      EXPECT_NE(4, Status());
      ASSERT_TRUE(peer.Greet());
      break;
  }
  EXPECT_EQ(GetParam().status, Status());
  EXPECT_EQ(0, qm_test_finish_pending());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AfterFinish,
    ::testing::Values(AfterCase{"stop_again", After::StopAgain, 4}, AfterCase{"stop_at_once", After::StopAtOnce, 4},
                      AfterCase{"monitor_stop", After::MonitorStop, 4},
                      AfterCase{"new_task", After::NewTask, 2},  // monitoring, no link yet
                      AfterCase{"send_start", After::SendStart, 1}),
    [](const ::testing::TestParamInfo<AfterCase>& i) { return std::string(i.param.name); });

// An error while finishing drops the queue: what it held never arrived, so
// the status stays 3 however often the sender looks again once the device
// has nothing left.
TEST_F(Finish, AnErrorWhileFinishingIsNeverReportedAsAFinish) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  WritesBeforeTheStop(0);
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  testkit::Record held;
  ASSERT_TRUE(peer.NextRecord(&held, nullptr));
  ASSERT_EQ(0, SendStop(0));
  qm_test_set_agent_error(5);
  ASSERT_TRUE(peer.Ack(held.sequence_number));
  // Records sent before the sender saw the error are acknowledged as they
  // come, so it never waits on the peer.
  auto acking = [&peer](bool (*done)(long), long arg) {
    return WaitFor(
        [&] {
          testkit::Record r;
          if (peer.NextRecord(&r, nullptr, nullptr, 1)) peer.Ack(r.sequence_number);
          return done(arg);
        },
        qmtest::kEventWaitMs);
  };
  ASSERT_TRUE(acking([](long) { return Info(qmtest::Part1()).inc == 0; }, 0));
  const long passes = khost_sleep_count_of("cdp_sender");
  ASSERT_TRUE(acking([](long before) { return khost_sleep_count_of("cdp_sender") >= before + 5; }, passes));
  EXPECT_EQ(3, Status());
  EXPECT_EQ(1, qm_test_finish_pending());
}

// Nothing recorded, no link: there is nothing to send, the finish is done.
TEST_F(Finish, WithNothingRecordedTheFinishNeedsNoLink) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  EXPECT_EQ(2, Status());
  ASSERT_EQ(0, SendStop(0));
  EXPECT_TRUE(WaitFor([this] { return Status() == 4; }));
}

}  // namespace
