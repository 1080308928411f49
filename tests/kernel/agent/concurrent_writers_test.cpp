// Consistency points under several writers at once. Two to eight threads
// write a hosted disk at the same time, some to sectors of their own, some
// to a region they share, mixing whole 4 KiB blocks (which data caching
// copies as they are submitted) with writes of odd sectors (recorded as
// changes and read back later). Monitoring starts first and the data link
// while the writers run, so writes come before and across the sender's
// greeting. Then rounds: every writer released at once onto one small
// region, and after each round, once the module is quiet, the replica must
// equal the device.
//
// With writers in flight together the device has no single order of writes:
// a record with a time stamp must show a state the device really passed
// through, that is a moment t such that each sector holds a write issued
// before t, and no write to that sector that was issued after that one
// completed has itself completed before t. Writes in flight together may
// land in either order, sector by sector.
//
// QM_WRITERS_RUNS sets the runs per cache mode, QM_STREAM_RUNS the steady
// streams per cache mode (longer runs by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "host_process.h"
#include "khost/block_api.h"
#include "khost/host_api.h"
#include "khost/quellmod_test_hooks.h"
#include "replica_check.h"
#include "testkit/data_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSector = 512;
constexpr uint64_t kDiskSectors = 8192;  // 4 MiB
constexpr uint64_t kSharedSectors = 128;  // written by every writer
constexpr uint64_t kOwnSectors = 512;     // each writer's own, after the shared ones
constexpr uint64_t kRoundSectors = 32;    // the region of the simultaneous rounds
constexpr int kMaxWriters = 8;
// The host's clock runs this much faster (the fixture's 100; the steady
// stream runs it slower, as the module's own work is not scaled).
std::atomic<unsigned> g_time_scale{100};
const char* const kDisk = "/dev/qcm";

using qmtest::FillSector;
using qmtest::VersionOf;

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// The writes of a run with the moments each was issued and completed, on
// one logical clock: the issue is ticked before the write is submitted and
// the completion after it returned, so "completed before issued" on this
// clock holds on the device too.
class WriteLog {
 public:
  static constexpr uint64_t kInFlight = std::numeric_limits<uint64_t>::max();

  uint32_t Issue(uint64_t first, uint64_t sectors) {
    std::lock_guard<std::mutex> l(mu_);
    writes_.push_back({++tick_, kInFlight});
    const uint32_t no = static_cast<uint32_t>(writes_.size());
    for (uint64_t s = first; s < first + sectors; ++s) touched_[s].push_back(no);
    return no;
  }
  void Complete(uint32_t no) {
    std::lock_guard<std::mutex> l(mu_);
    writes_[no - 1].completed = ++tick_;
  }
  size_t Writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_.size();
  }

  // Empty when the image is a state the device passed through (over the
  // sectors any write touched); otherwise what is wrong.
  std::string StateTheDeviceHad(const std::string& image) const {
    std::lock_guard<std::mutex> l(mu_);
    // The moment t must come after `lo` (an issue) and before `hi` (a
    // completion); which sector and write set each, for the message.
    uint64_t lo = 0, hi = kInFlight;
    std::string lo_why = "nothing", hi_why = "nothing";
    for (const auto& t : touched_) {
      const uint64_t s = t.first;
      const std::vector<uint32_t>& ws = t.second;
      if ((s + 1) * kSector > image.size()) return "the image ends before sector " + std::to_string(s);
      const int64_t v = VersionOf(s, &image[s * kSector]);
      if (v < 0) return "sector " + std::to_string(s) + " is torn or holds foreign bytes";
      if (v > 0 && std::find(ws.begin(), ws.end(), static_cast<uint32_t>(v)) == ws.end())
        return "sector " + std::to_string(s) + " holds write " + std::to_string(v) + ", which never wrote it";
      const uint64_t v_done = v == 0 ? 0 : writes_[v - 1].completed;
      if (v > 0 && writes_[v - 1].issued > lo) {
        lo = writes_[v - 1].issued;
        lo_why = "sector " + std::to_string(s) + " holds write " + std::to_string(v) + " (issued at " +
                 std::to_string(lo) + ")";
      }
      for (uint32_t w : ws) {
        if (static_cast<int64_t>(w) == v) continue;
        // A write issued after the sector's version completed must come
        // later; had it completed before t, the sector would hold it (or a
        // later one).
        if ((v == 0 || writes_[w - 1].issued > v_done) && writes_[w - 1].completed < hi) {
          hi = writes_[w - 1].completed;
          hi_why = "sector " + std::to_string(s) + " holds " +
                   (v == 0 ? std::string("its first contents") : "write " + std::to_string(v)) + ", yet write " +
                   std::to_string(w) + " (issued at " + std::to_string(writes_[w - 1].issued) +
                   ") had completed at " + std::to_string(hi);
        }
      }
    }
    if (lo >= hi) return "no moment fits: " + lo_why + "; " + hi_why;
    return std::string();
  }

  // The first sector where two images differ, with what each holds.
  static std::string FirstDifference(const std::string& replica, const std::string& device) {
    for (uint64_t s = 0; s * kSector < device.size(); ++s) {
      if (replica.compare(s * kSector, kSector, device, s * kSector, kSector) == 0) continue;
      return "sector " + std::to_string(s) + " holds write " + std::to_string(VersionOf(s, &replica[s * kSector])) +
             " in the replica, write " + std::to_string(VersionOf(s, &device[s * kSector])) + " on the device";
    }
    return "none";
  }

 private:
  struct Times {
    uint64_t issued, completed;
  };
  mutable std::mutex mu_;
  uint64_t tick_ = 0;
  std::vector<Times> writes_;
  std::map<uint64_t, std::vector<uint32_t>> touched_;
};

// One write of the workload: logged, filled, submitted, logged complete.
bool Write(WriteLog& log, uint64_t first, uint64_t sectors, std::string& buf) {
  const uint32_t no = log.Issue(first, sectors);
  buf.resize(sectors * kSector);
  for (uint64_t s = 0; s < sectors; ++s) FillSector(&buf[s * kSector], no, first + s);
  const int r = khost_block_submit(kDisk, KHOST_OP_WRITE, first * kSector, &buf[0], static_cast<unsigned>(buf.size()),
                                   nullptr, 0, nullptr);
  log.Complete(no);
  return r == 0;
}

// A write of either shape inside [base, base + span): whole 4 KiB blocks
// (copied in data caching) or odd sectors (always a change record).
void PickWrite(std::mt19937_64& rng, uint64_t base, uint64_t span, uint64_t* first, uint64_t* sectors) {
  if (rng() % 2 == 0) {
    *sectors = 8 * (1 + rng() % 4);
    *first = base + 8 * (rng() % ((span - *sectors) / 8 + 1));
  } else {
    *sectors = 1 + rng() % 24;
    *first = base + rng() % (span - *sectors + 1);
  }
}

double ModuleSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count() * g_time_scale; }

struct Outcome {
  std::string fault;  // empty when every check held
  int writers = 0;
  int points = 0;
  int records = 0;
  size_t writes = 0;
  // Module time from the greeting to the first time-stamped record
  // (negative when none came while the writes ran), and the longest time
  // without one from the greeting to the end of the writes.
  double first_point_s = -1, longest_gap_s = -1;
  int points_while_writing = 0;
};

class ConcurrentWriters : public qmtest::ModuleAtTestPort, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    qmtest::ModuleAtTestPort::SetUp();
    disk_ = khost_disk_create(kDisk, kDiskSectors, nullptr);
    ASSERT_TRUE(disk_ != nullptr);
    ASSERT_TRUE(sender_.SetCacheMode(GetParam()));
  }
  void TearDown() override {
    if (disk_) {
      EXPECT_EQ(0, khost_disk_destroy(disk_));
    }
    qmtest::ModuleAtTestPort::TearDown();
  }

  static bool StartSender(uint16_t port) {
    const std::vector<uint8_t> body = qmtest::SendStartBody("127.0.0.1", port, false);
    return qm_test_send_start(body.data(), static_cast<int>(body.size())) == 0;
  }

  // What the data server received, checked record by record.
  struct Replica {
    std::mutex mu;
    std::string image = std::string(kDiskSectors * kSector, '\0');
    std::string fault;
    int records = 0, points = 0, points_while_writing = 0;
    bool writing = true;
    Clock::time_point greeting{}, last_point{};
    bool greeted = false;
    double first_point_s = -1, longest_gap_s = -1;

    // The writes have stopped: the time since the last point (or the
    // greeting) counts as a gap too.
    void WritingEnded() {
      std::lock_guard<std::mutex> l(mu);
      writing = false;
      if (!greeted) return;
      const double tail = ModuleSeconds(Clock::now() - (points_while_writing ? last_point : greeting));
      longest_gap_s = std::max(longest_gap_s, tail);
    }
  };

  // Starts the data server, with every time-stamped record checked against
  // the log.
  static bool StartServer(testkit::DataServer& ds, Replica& rep, const WriteLog& log) {
    testkit::DataServer::Options o;
    o.encrypt = false;
    o.acknowledge_records = true;
    o.on_record = [&rep, &log](const testkit::Record& r, const std::string& data) {
      const auto now = Clock::now();
      std::lock_guard<std::mutex> l(rep.mu);
      ++rep.records;
      if (r.offset + data.size() > rep.image.size()) {
        if (rep.fault.empty()) rep.fault = "a record past the device's end";
        return;
      }
      rep.image.replace(r.offset, data.size(), data);
      if (!r.timestamp) return;
      ++rep.points;
      if (rep.writing && rep.greeted) {
        const double gap = ModuleSeconds(now - (rep.points_while_writing ? rep.last_point : rep.greeting));
        if (!rep.points_while_writing) rep.first_point_s = gap;
        rep.longest_gap_s = std::max(rep.longest_gap_s, gap);
        rep.last_point = now;
        ++rep.points_while_writing;
      }
      const std::string why = log.StateTheDeviceHad(rep.image);
      if (!why.empty() && rep.fault.empty())
        rep.fault = "at record " + std::to_string(r.sequence_number) + " (" + std::to_string(log.Writes()) +
                    " writes issued): " + why;
    };
    return ds.Start(o);
  }

  // Notes the moment the sender greets the data server.
  static std::thread WatchGreeting(testkit::DataServer& ds, Replica& rep) {
    return std::thread([&ds, &rep] {
      if (!ds.WaitMessage("handshake", 20000)) return;
      std::lock_guard<std::mutex> l(rep.mu);
      rep.greeting = Clock::now();
      rep.greeted = true;
    });
  }

  // Waits until no change record is left, the queue is empty and the
  // replica equals the device; restarts a failed link as the agent's
  // supervision does on status 2. It gives up after 20 s in which no record
  // arrived (a long queue drains slowly on a busy machine, or under a
  // sanitizer), or after five minutes in all. Empty, or why not.
  std::string AwaitEquality(testkit::DataServer& ds, Replica& rep, const char* when) {
    std::string device(kDiskSectors * kSector, '\0');
    khost_disk_peek(disk_, 0, &device[0], device.size());
    const auto most = Clock::now() + std::chrono::minutes(5);
    auto end = Clock::now() + std::chrono::seconds(20);
    int seen = -1;
    while (Clock::now() < end && Clock::now() < most) {
      if (qm_test_sender_status() == 2 && qm_test_conn_flag() == 0) StartSender(ds.Port());
      qm_test_dev_info info{};
      const bool idle = qm_test_device_info(kDisk, &info) == 0 && info.inc == 0 && qm_test_queue_records() == 0;
      {
        std::lock_guard<std::mutex> l(rep.mu);
        if (idle && rep.image == device) return std::string();
        if (rep.records != seen) {
          seen = rep.records;
          end = Clock::now() + std::chrono::seconds(20);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    qm_test_dev_info info{};
    qm_test_device_info(kDisk, &info);
    std::lock_guard<std::mutex> l(rep.mu);
    return std::string("the replica did not equal the device (") +
           (Clock::now() < most ? "no record for 20 s" : "after five minutes") + ") " + when + " (change records " +
           std::to_string(info.inc) + ", queued " + std::to_string(qm_test_queue_records()) + "): " +
           WriteLog::FirstDifference(rep.image, device);
  }

  // Zeroes the device, then starts monitoring with the replica zeroed too.
  std::string Begin(testkit::DataServer& ds, Replica& rep, const WriteLog& log) {
    std::string zero(kDiskSectors * kSector, '\0');
    if (khost_block_submit(kDisk, KHOST_OP_WRITE, 0, &zero[0], static_cast<unsigned>(zero.size()), nullptr, 0,
                           nullptr) != 0)
      return "the device could not be zeroed";
    if (!StartServer(ds, rep, log)) return "the data server did not start";
    const int monitor = qm_test_monitor_start(kDisk);
    if (monitor != 0) return "monitoring did not start: " + std::to_string(monitor);
    return std::string();
  }

  void End(testkit::DataServer& ds) {
    EXPECT_TRUE(sender_.StopSender(1));
    qm_test_monitor_remove(kDisk);
    ds.Stop();
    qm_test_clear_agent_status();
    khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
  }

  // One run of the mixed workload; the seed chooses everything.
  Outcome Run(unsigned seed) {
    Outcome out;
    std::mt19937_64 rng(seed);
    const int writers = 2 + static_cast<int>(rng() % (kMaxWriters - 1));
    const int stream_writes = 40 + static_cast<int>(rng() % 40);  // per writer
    const int before_link = 10 + static_cast<int>(rng() % 40);    // writes issued before the link starts
    const int rounds = 24;
    // Completion inline, or a little later on the host's completion thread
    // (writes stay in flight together longer).
    if (rng() % 2) khost_disk_set_completion(disk_, KHOST_COMPLETE_THREAD, 20 + rng() % 200);
    out.writers = writers;

    WriteLog log;
    Replica rep;
    testkit::DataServer ds;
    std::string fault = Begin(ds, rep, log);
    std::thread greeting;
    if (fault.empty()) {
      greeting = WatchGreeting(ds, rep);
      std::atomic<int> issued{0}, failed{0};
      std::vector<std::thread> ts;
      for (int w = 0; w < writers; ++w) {
        const unsigned wseed = static_cast<unsigned>(rng());
        ts.emplace_back([&, w, wseed] {
          std::mt19937_64 r(wseed);
          std::string buf;
          const uint64_t own = kSharedSectors + static_cast<uint64_t>(w) * kOwnSectors;
          for (int i = 0; i < stream_writes; ++i) {
            uint64_t first, sectors;
            if (r() % 5 < 2) {
              PickWrite(r, 0, kSharedSectors, &first, &sectors);
            } else {
              PickWrite(r, own, kOwnSectors, &first, &sectors);
            }
            ++issued;
            if (!Write(log, first, sectors, buf)) ++failed;
            // A few tens of microseconds to the next write, without
            // sleeping (a sleep is far longer on a busy machine).
            const auto next = Clock::now() + std::chrono::microseconds(10 + r() % 50);
            while (Clock::now() < next) {
            }
          }
        });
      }
      // The link starts while the writers run: some writes come before the
      // greeting, some while it goes on, the rest after it.
      const auto limit = Clock::now() + std::chrono::seconds(20);
      while (issued < before_link && Clock::now() < limit) std::this_thread::yield();
      const bool linked = StartSender(ds.Port());
      for (auto& t : ts) t.join();
      rep.WritingEnded();
      if (!linked) fault = "the data link did not start";
      if (fault.empty() && failed) fault = std::to_string(failed.load()) + " writes failed";
      if (fault.empty()) fault = AwaitEquality(ds, rep, "after the stream");

      // Rounds: every writer released at once onto one region.
      for (int round = 0; fault.empty() && round < rounds; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        ts.clear();
        for (int w = 0; w < writers; ++w) {
          const unsigned wseed = static_cast<unsigned>(rng());
          ts.emplace_back([&, wseed] {
            std::mt19937_64 r(wseed);
            std::string buf;
            uint64_t first[3], sectors[3];
            for (int i = 0; i < 3; ++i) PickWrite(r, 0, kRoundSectors, &first[i], &sectors[i]);
            const int n = 1 + static_cast<int>(r() % 3);
            ++ready;
            while (!go) {
            }
            for (int i = 0; i < n; ++i)
              if (!Write(log, first[i], sectors[i], buf)) ++failed;
          });
        }
        while (ready < writers) std::this_thread::yield();
        go = true;
        for (auto& t : ts) t.join();
        if (failed) fault = std::to_string(failed.load()) + " writes failed in round " + std::to_string(round);
        if (fault.empty()) fault = AwaitEquality(ds, rep, ("after round " + std::to_string(round)).c_str());
      }
    }
    out.writes = log.Writes();
    End(ds);
    if (greeting.joinable()) greeting.join();
    std::lock_guard<std::mutex> l(rep.mu);
    out.fault = rep.fault.empty() ? fault : rep.fault;
    out.points = rep.points;
    out.records = rep.records;
    out.first_point_s = rep.first_point_s;
    out.longest_gap_s = rep.longest_gap_s;
    out.points_while_writing = rep.points_while_writing;
    return out;
  }

  // Eight writers stream 4 KiB writes, each to sectors of its own (over
  // and over, so writes made before the greeting are overwritten after it),
  // with the link started once they run, for stream_s of module time.
  Outcome Stream(unsigned seed, double stream_s) {
    Outcome out;
    out.writers = kMaxWriters;
    khost_disk_set_completion(disk_, KHOST_COMPLETE_THREAD, 200);
    WriteLog log;
    Replica rep;
    testkit::DataServer ds;
    std::string fault = Begin(ds, rep, log);
    std::thread greeting;
    if (fault.empty()) {
      greeting = WatchGreeting(ds, rep);
      std::atomic<bool> stop{false};
      std::atomic<int> issued{0}, failed{0};
      std::vector<std::thread> ts;
      for (int w = 0; w < kMaxWriters; ++w) {
        ts.emplace_back([&, w] {
          std::mt19937_64 r(seed * 16 + static_cast<unsigned>(w));
          std::string buf;
          const uint64_t own = kSharedSectors + static_cast<uint64_t>(w) * kOwnSectors;
          while (!stop) {
            ++issued;
            if (!Write(log, own + 8 * (r() % (kOwnSectors / 8)), 8, buf)) ++failed;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
      }
      const auto limit = Clock::now() + std::chrono::seconds(20);
      while (issued < 50 && Clock::now() < limit) std::this_thread::yield();
      const bool linked = StartSender(ds.Port());
      std::this_thread::sleep_for(std::chrono::duration<double>(stream_s / g_time_scale));
      stop = true;
      for (auto& t : ts) t.join();
      rep.WritingEnded();
      if (!linked) fault = "the data link did not start";
      if (fault.empty() && failed) fault = std::to_string(failed.load()) + " writes failed";
      if (fault.empty()) fault = AwaitEquality(ds, rep, "after the stream");
    }
    out.writes = log.Writes();
    End(ds);
    if (greeting.joinable()) greeting.join();
    std::lock_guard<std::mutex> l(rep.mu);
    out.fault = rep.fault.empty() ? fault : rep.fault;
    out.points = rep.points;
    out.records = rep.records;
    out.first_point_s = rep.first_point_s;
    out.longest_gap_s = rep.longest_gap_s;
    out.points_while_writing = rep.points_while_writing;
    return out;
  }

  khost_disk* disk_ = nullptr;
  bl::BlKernelSenderLinux sender_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
};

TEST_P(ConcurrentWriters, EveryConsistencyPointIsAStateTheDeviceHad) {
  const int mode = GetParam();
  const int runs = EnvCount("QM_WRITERS_RUNS", 20);
  int failed = 0, points = 0, records = 0;
  size_t writes = 0;
  std::string first;
  const auto began = Clock::now();
  for (int run = 0; run < runs; ++run) {
    const Outcome r = Run(7000u * static_cast<unsigned>(mode) + static_cast<unsigned>(run));
    points += r.points;
    records += r.records;
    writes += r.writes;
    if (!r.fault.empty()) {
      ++failed;
      if (failed <= 5)
        first += "run " + std::to_string(run) + " (" + std::to_string(r.writers) + " writers): " + r.fault + "\n";
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("[cache mode %d] %d runs, %zu writes in %.1f s: %d failed; %d records, %d consistency points\n", mode,
              runs, writes, secs, failed, records, points);
  EXPECT_EQ(0, failed) << first;
  EXPECT_GT(points, 0);
}

// Under a steady stream consistency points keep coming: the module forces
// one within its minute when the writes leave it none, so no gap between
// them (from the greeting to the end of the writes) may be far longer. The figures (module
// time) are printed for the record. The module's clock runs 20 times faster
// here, not 100: its own work is not scaled, and on a busy machine a module
// minute of 0.6 s is too short for it.
TEST_P(ConcurrentWriters, PointsKeepComingUnderASteadyStream) {
  // Run by hand (QM_STREAM_RUNS=N), not in the suite: on a busy machine a
  // stream still goes minutes of module time without a point. The host
  // scales the module's clock, the forced pause and the forced wait with it,
  // but not the reader's work, so how far this measures the module rather
  // than the machine is not settled; until it is, a red run says too little.
  if (!std::getenv("QM_STREAM_RUNS")) GTEST_SKIP() << "set QM_STREAM_RUNS to run the steady stream";
  const int mode = GetParam();
  const int runs = EnvCount("QM_STREAM_RUNS", 1);
  constexpr double kStreamS = 480;  // eight module minutes
  // A minute without a point starts the forcing; the forced point then
  // waits for the reader to read back every change record still pending.
  // That is work the host does not scale: how long it takes in module time
  // grows with the share of the machine the reader gets beside its eight
  // writers (a minute or less on a quiet machine, three to five beside
  // other tests on a busy one). A module that never yields the forced
  // point leaves the whole stream after its first point without another,
  // which this bound still catches.
  constexpr double kLongestGapS = 400;
  g_time_scale = 20;
  khost_set_time_scale(g_time_scale);
  int failed = 0;
  double worst_first = 0, worst_gap = 0;
  std::string first;
  for (int run = 0; run < runs; ++run) {
    const Outcome r = Stream(9000u * static_cast<unsigned>(mode) + static_cast<unsigned>(run), kStreamS);
    std::printf("[cache mode %d] stream %d: %zu writes by %d writers in %.0f module s; first consistency point "
                "%.1f module s after the greeting, longest gap %.1f module s, %d points while writing, %d in all\n",
                mode, run, r.writes, r.writers, kStreamS, r.first_point_s, r.longest_gap_s, r.points_while_writing,
                r.points);
    std::string fault = r.fault;
    if (fault.empty() && r.points_while_writing == 0) fault = "no consistency point while the writers streamed";
    if (fault.empty() && r.longest_gap_s > kLongestGapS)
      fault = "no consistency point for " + std::to_string(static_cast<int>(r.longest_gap_s)) + " module s";
    if (!fault.empty()) {
      ++failed;
      if (failed <= 5) first += "stream " + std::to_string(run) + ": " + fault + "\n";
    }
    worst_first = std::max(worst_first, r.first_point_s < 0 ? kStreamS : r.first_point_s);
    worst_gap = std::max(worst_gap, r.longest_gap_s);
  }
  std::printf("[cache mode %d] %d streams: %d failed; latest first point %.1f module s (%.0f: none), longest gap %.1f "
              "module s\n",
              mode, runs, failed, worst_first, kStreamS, worst_gap);
  g_time_scale = 100;
  khost_set_time_scale(g_time_scale);
  EXPECT_EQ(0, failed) << first;
}

INSTANTIATE_TEST_SUITE_P(BothCacheModes, ConcurrentWriters, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 1 ? "metadata" : "data");
                         });

}  // namespace
