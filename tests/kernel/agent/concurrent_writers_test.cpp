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
// streams per cache mode (more runs by hand).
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

#include "../../event_wait.h"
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
// How long the data server takes over each record before it acknowledges
// it (0: no time of its own), in microseconds.
std::atomic<int> g_record_us{0};
// The data server notes every record as it comes (the steady stream).
std::atomic<bool> g_track_arrivals{false};

using qmtest::FillSector;
using qmtest::VersionOf;

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

uint64_t WallMicros();

// The writes of a run with the moments each was issued and completed, on
// one logical clock: the issue is ticked before the write is submitted and
// the completion after it returned, so "completed before issued" on this
// clock holds on the device too.
class WriteLog {
 public:
  static constexpr uint64_t kInFlight = std::numeric_limits<uint64_t>::max();

  uint32_t Issue(uint64_t first, uint64_t sectors) {
    std::lock_guard<std::mutex> l(mu_);
    writes_.push_back({++tick_, kInFlight, first, sectors, WallMicros()});
    const uint32_t no = static_cast<uint32_t>(writes_.size());
    for (uint64_t s = first; s < first + sectors; ++s) touched_[s].push_back(no);
    return no;
  }
  // The write returned; refused: the disk refused it (its writer got an
  // error), so it never wrote its sectors, and a sector that holds it is a
  // fault. Both in one step: a check made between them would take a
  // refused write for one that completed and wrote its sectors.
  void Complete(uint32_t no, bool refused) {
    std::lock_guard<std::mutex> l(mu_);
    Times& w = writes_[no - 1];
    w.completed = ++tick_;
    if (!refused) return;
    for (uint64_t s = w.first; s < w.first + w.sectors; ++s) {
      std::vector<uint32_t>& ws = touched_[s];
      ws.erase(std::remove(ws.begin(), ws.end(), no), ws.end());
    }
  }
  size_t Writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_.size();
  }
  // The wall-clock moment the latest of the writes that data (read from
  // sector first on) holds was issued; 0 when it holds none. Whatever read
  // the data began after that moment.
  uint64_t LatestIssueUs(uint64_t first, const std::string& data) const {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t latest = 0;
    for (size_t at = 0; at + kSector <= data.size(); at += kSector) {
      const int64_t v = VersionOf(first + at / kSector, &data[at]);
      if (v > 0 && static_cast<size_t>(v) <= writes_.size()) latest = std::max(latest, writes_[v - 1].issued_us);
    }
    return latest;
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
    uint64_t first, sectors;
    uint64_t issued_us;  // wall clock, taken before the write was submitted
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
  log.Complete(no, r != 0);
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

// The host's wall clock, which stamps the records: the real one.
uint64_t WallMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}
double ModuleSecondsOfMicros(uint64_t from, uint64_t to) {
  return to > from ? static_cast<double>(to - from) / 1e6 * g_time_scale : 0;
}

struct Outcome {
  std::string fault;  // empty when every check held
  int writers = 0;
  int points = 0;
  int records = 0;
  size_t writes = 0;
  int refused = 0;  // writes the disk refused
};

class ConcurrentWriters : public qmtest::ModuleWithHostedDisk, public ::testing::WithParamInterface<int> {
 protected:
  ConcurrentWriters() : ModuleWithHostedDisk(kDisk, kDiskSectors) {}
  void SetUp() override {
    qmtest::ModuleWithHostedDisk::SetUp();
    ASSERT_TRUE(sender_.SetCacheMode(GetParam()));
  }

  // What the data server received, checked record by record.
  struct Replica {
    std::mutex mu;
    std::string image = std::string(kDiskSectors * kSector, '\0');
    std::string fault;
    int records = 0, points = 0;
    uint64_t greeting_us = 0;       // wall clock; 0 until the greeting
    std::vector<uint64_t> stamps;  // of the consistency points, as they came
    // Every record as it came, while arrivals are tracked.
    struct Arrival {
      uint64_t at_us = 0;       // wall clock, once it came
      uint64_t stamp = 0;       // 0: no consistency point
      uint64_t read_after = 0;  // its batch was taken after this moment (0: unknown)
      // Just after it came: whether the module forced a point, and how
      // many module seconds before the batch's lower bound (read_after)
      // the reader made its last one (negative: after it; no point yet:
      // a large number).
      bool forcing = false;
      double point_before_s = 0;
    };
    std::vector<Arrival> arrivals;
  };

  // Starts the data server, with every time-stamped record checked against
  // the log.
  static bool StartServer(testkit::DataServer& ds, Replica& rep, const WriteLog& log) {
    testkit::DataServer::Options o;
    o.encrypt = false;
    o.acknowledge_records = true;
    o.records_before_ack = g_record_us > 0;
    o.on_record = [&rep, &log](const testkit::Record& r, const std::string& data) {
      if (g_record_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(g_record_us));
      std::lock_guard<std::mutex> l(rep.mu);
      ++rep.records;
      if (r.offset + data.size() > rep.image.size()) {
        if (rep.fault.empty()) rep.fault = "a record past the device's end";
        return;
      }
      rep.image.replace(r.offset, data.size(), data);
      if (g_track_arrivals) {
        Replica::Arrival a;
        a.at_us = WallMicros();
        a.stamp = r.timestamp;
        a.read_after = log.LatestIssueUs(r.offset / kSector, data);
        qm_test_dev_info info{};
        const uint64_t before = WallMicros();
        if (qm_test_device_info(kDisk, &info) == 0) {
          const uint64_t after = WallMicros();
          a.forcing = info.force_consistency != 0;
          // The kernel's clock of read_after, from the wall clock's, on
          // the module's scale (a jiffy is a millisecond).
          const double ago_s = (static_cast<double>(before + after) / 2 - static_cast<double>(a.read_after)) / 1e6;
          const double read_after_jiffies = static_cast<double>(info.jiffies_now) - ago_s * g_time_scale * 1000;
          a.point_before_s = info.last_point_jiffies
                                 ? (read_after_jiffies - static_cast<double>(info.last_point_jiffies)) / 1000
                                 : 1e9;
        }
        rep.arrivals.push_back(a);
      }
      if (!r.timestamp) return;
      ++rep.points;
      rep.stamps.push_back(r.timestamp);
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
      rep.greeting_us = WallMicros();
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

  // Ends a run: the link and monitoring stopped, its counts and its first
  // fault (the data server's checks first) in out.
  void Finish(testkit::DataServer& ds, Replica& rep, std::thread& greeting, const WriteLog& log,
              const std::string& fault, Outcome* out) {
    out->writes = log.Writes();
    End(ds);
    if (greeting.joinable()) greeting.join();
    std::lock_guard<std::mutex> l(rep.mu);
    out->fault = rep.fault.empty() ? fault : rep.fault;
    out->points = rep.points;
    out->records = rep.records;
  }

  // One run of the mixed workload; the seed chooses everything. failing:
  // the disk refuses one write in one to four (each failure arms the next),
  // which the writer sees as an error and the checks as never written.
  Outcome Run(unsigned seed, bool failing = false) {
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
      std::atomic<int> issued{0}, failed{0}, refused{0};
      const auto write = [&](std::mt19937_64& r, uint64_t first, uint64_t sectors, std::string& buf) {
        if (Write(log, first, sectors, buf)) return;
        if (!failing) {
          ++failed;
          return;
        }
        ++refused;
        khost_disk_fail_io(disk_, 1, 1 + static_cast<int>(r() % 4));
      };
      if (failing) khost_disk_fail_io(disk_, 1, 1 + static_cast<int>(rng() % 4));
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
            write(r, first, sectors, buf);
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
            for (int i = 0; i < n; ++i) write(r, first[i], sectors[i], buf);
          });
        }
        while (ready < writers) std::this_thread::yield();
        go = true;
        for (auto& t : ts) t.join();
        if (failed) fault = std::to_string(failed.load()) + " writes failed in round " + std::to_string(round);
        if (fault.empty()) fault = AwaitEquality(ds, rep, ("after round " + std::to_string(round)).c_str());
      }
      if (failing) khost_disk_fail_io(disk_, 1, 0);
      out.refused = refused;
    }
    Finish(ds, rep, greeting, log, fault, &out);
    return out;
  }

  // A stretch of time the module forced a consistency point, on the wall
  // clock that stamps the records: from when it was seen forcing to the
  // stamp of the point that ended it or to when it was seen not forcing,
  // whichever came first (a point is stamped as the reader's pass begins,
  // which may be before forcing was seen), or to the end of the writes.
  struct Episode {
    uint64_t from_us = 0, to_us = 0;
    uint64_t seen_to_us = 0;
    bool ended = false;     // by a point, while the writers still wrote
    long long backlog = 0;  // change records pending when it began
    size_t writes = 0;      // issued while it lasted
  };
  struct StreamOutcome : Outcome {
    uint64_t greeting_us = 0, writes_end_us = 0;
    // The points the module decided from the task's start to the end of
    // the writes, by its own count (the records of some may come later).
    long long points_decided = 0;
    std::vector<uint64_t> stamps;  // sorted
    std::vector<Episode> episodes;
    std::vector<Replica::Arrival> arrivals;
    // Writes looked at before and after, with a point forced throughout,
    // and how many of them took less than the module's pause on its clock.
    size_t forced_writes = 0, forced_unpaused = 0;
    unsigned long long shortest_forced_jiffies = 0;
  };

  // Eight writers stream 4 KiB writes, each to sectors of its own (over
  // and over, so writes made before the greeting are overwritten after it),
  // faster than the reader reads them back, with the link started once they
  // run. They hold back while more than kMostPending change records are
  // pending, as writers to a disk slower than they are would: a forced
  // point waits for the read-back of what is pending, and on a slow
  // machine an unbounded backlog would take minutes of real time. The
  // stream lasts at least min_s of module time (well over a minute after
  // the first point, so that the next had to be forced unless the reader
  // made one), and longer while a point is being forced, or until
  // unforced_s if the module never forced one; four minutes of real time
  // unless a point is being forced. A point forced for more than
  // kHoldForcedS of module time (writes that still outrun a slow reader
  // keep cutting) has the writers hold back: it must then come once what
  // was pending is read back, as long as that takes while records keep
  // coming.
  StreamOutcome Stream(unsigned seed, double min_s, double unforced_s) {
    StreamOutcome out;
    out.writers = kMaxWriters;
    khost_disk_set_completion(disk_, KHOST_COMPLETE_THREAD, 200);
    g_track_arrivals = true;
    WriteLog log;
    std::vector<std::vector<uint64_t>> issued_us(kMaxWriters);  // each write's issue, per writer
    Replica rep;
    testkit::DataServer ds;
    std::string fault = Begin(ds, rep, log);
    std::thread greeting;
    if (fault.empty()) {
      greeting = WatchGreeting(ds, rep);
      std::atomic<bool> stop{false}, hold{false};
      std::atomic<int> issued{0}, failed{0};
      std::vector<std::vector<unsigned long long>> forced_jiffies(kMaxWriters);
      std::vector<std::thread> ts;
      for (int w = 0; w < kMaxWriters; ++w) {
        ts.emplace_back([&, w] {
          std::mt19937_64 r(seed * 16 + static_cast<unsigned>(w));
          std::string buf;
          const uint64_t own = kSharedSectors + static_cast<uint64_t>(w) * kOwnSectors;
          for (unsigned n = 0; !stop;) {
            if (hold) {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              continue;
            }
            ++issued;
            issued_us[w].push_back(WallMicros());
            // Every eighth write is timed on the module's clock: forced
            // before it began and still after it ended, with no point in
            // between, it was forced when the module looked.
            qm_test_dev_info before{}, after{};
            const bool timed = n++ % 8 == 0 && qm_test_device_info(kDisk, &before) == 0;
            if (!Write(log, own + 8 * (r() % (kOwnSectors / 8)), 8, buf)) ++failed;
            if (timed && qm_test_device_info(kDisk, &after) == 0 && before.force_consistency &&
                after.force_consistency && before.last_point_jiffies == after.last_point_jiffies)
              forced_jiffies[w].push_back(after.jiffies_now - before.jiffies_now);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
      }
      const auto limit = Clock::now() + std::chrono::seconds(20);
      while (issued < 50 && Clock::now() < limit) std::this_thread::yield();
      const bool linked = StartSender(ds.Port());
      const auto began = Clock::now(), most = began + std::chrono::minutes(4);
      bool forcing = false, one_ended = false;
      Clock::time_point forced_since{}, progress_at = Clock::now();
      int issued_then = 0, records_seen = -1;
      while (linked && (Clock::now() < most || forcing)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        qm_test_dev_info info{};
        if (qm_test_device_info(kDisk, &info) != 0) break;
        {
          std::lock_guard<std::mutex> l(rep.mu);
          if (rep.records != records_seen) {
            records_seen = rep.records;
            progress_at = Clock::now();
          }
        }
        // A forced point that waits although nothing comes: the fault is
        // told below (it did not come).
        if (forcing && Clock::now() > progress_at + std::chrono::milliseconds(wardlentest::kEventWaitMs)) break;
        hold = info.inc > kMostPending ||
               (info.force_consistency && forcing && ModuleSeconds(Clock::now() - forced_since) > kHoldForcedS);
        if (info.force_consistency && !forcing) {
          out.episodes.emplace_back();
          out.episodes.back().from_us = WallMicros();
          out.episodes.back().backlog = info.inc;
          forced_since = Clock::now();
          issued_then = issued;
        } else if (!info.force_consistency && forcing) {
          out.episodes.back().seen_to_us = WallMicros();
          one_ended = true;
        }
        forcing = info.force_consistency != 0;
        // Writers that are not slowed at all: no need to wait for the limit.
        if (forcing &&
            issued - issued_then > 4 * kMaxWriters * (kPausedRate * ModuleSeconds(Clock::now() - forced_since) + 10))
          break;
        const double ran = ModuleSeconds(Clock::now() - began);
        if (!forcing && ran >= min_s && (one_ended || ran >= unforced_s)) break;
      }
      stop = true;
      for (auto& t : ts) t.join();
      out.writes_end_us = WallMicros();
      qm_test_batches_decided(&out.points_decided);
      for (const auto& js : forced_jiffies)
        for (unsigned long long j : js) {
          ++out.forced_writes;
          if (j < kPauseJiffies) ++out.forced_unpaused;
          if (!out.shortest_forced_jiffies || j < out.shortest_forced_jiffies) out.shortest_forced_jiffies = j;
        }
      if (!linked) fault = "the data link did not start";
      if (fault.empty() && failed) fault = std::to_string(failed.load()) + " writes failed";
      if (fault.empty()) fault = AwaitEquality(ds, rep, "after the stream");
    }
    g_track_arrivals = false;
    Finish(ds, rep, greeting, log, fault, &out);
    std::lock_guard<std::mutex> l(rep.mu);
    out.greeting_us = rep.greeting_us;
    out.stamps = rep.stamps;
    out.arrivals = rep.arrivals;
    std::sort(out.stamps.begin(), out.stamps.end());
    std::vector<uint64_t> all;
    for (const auto& v : issued_us) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    for (Episode& e : out.episodes) {
      const auto point = std::lower_bound(out.stamps.begin(), out.stamps.end(), e.from_us);
      // Forcing stops only with a point.
      const bool stamped = point != out.stamps.end() && *point <= out.writes_end_us;
      e.ended = stamped || e.seen_to_us;
      e.to_us = stamped ? *point : out.writes_end_us;
      if (e.seen_to_us) e.to_us = std::min(e.to_us, e.seen_to_us);
      e.writes = static_cast<size_t>(std::upper_bound(all.begin(), all.end(), e.to_us) -
                                     std::lower_bound(all.begin(), all.end(), e.from_us));
    }
    return out;
  }

  static constexpr long long kMostPending = 2000;
  static constexpr double kHoldForcedS = 30;
  static constexpr int kEnoughForcedWrites = 2000;
  // The module's pause of a write while a point is forced: 10 ms.
  static constexpr unsigned long long kPauseJiffies = 10;
  // Writes a writer makes in a module second while a point is forced, at
  // most: each pauses 10 ms.
  static constexpr double kPausedRate = 100;

  // Four writers rewrite 4 KiB blocks of 256 they share, as fast as they
  // can and never held back, with the module's clock at real time. Forcing
  // begins at the first batch that is no consistency point (no point has
  // been made yet). Each write's time in the module is noted when a point
  // was being forced as it was issued. The stream goes on until the forced
  // point has come (forcing must begin within a minute; the point is waited
  // for while records keep coming).
  struct UnheldOutcome : Outcome {
    std::vector<double> forced_ms;  // the writes issued while forcing
    // Writes forced throughout (the module forcing just before and still
    // just after, with no point between): how many, and how many did not
    // pause. Any write, forced or not: how many waited on more than the
    // pause, and the longest wait one asked for, in jiffies.
    size_t forced_throughout = 0, unpaused = 0, overwaited = 0;
    long long most_asked = 0;
    bool forced = false, ended = false;
    int points_after = 0;  // stamped after forcing began
    long long backlog = 0;
  };
  UnheldOutcome Unheld(unsigned seed) {
    UnheldOutcome out;
    out.writers = 4;
    WriteLog log;
    Replica rep;
    testkit::DataServer ds;
    std::string fault = Begin(ds, rep, log);
    std::thread greeting;
    uint64_t forced_us = 0;
    if (fault.empty()) {
      greeting = WatchGreeting(ds, rep);
      std::atomic<bool> stop{false}, forcing{false};
      std::atomic<int> forced_writes{0};
      std::atomic<int> issued{0}, failed{0};
      std::vector<std::vector<double>> delays(out.writers);
      // Per writer: for each write, the sleeps it began, the jiffies they
      // asked for, and whether it was forced throughout.
      struct Waited {
        long sleeps;
        long long asked;
        bool forced;
      };
      std::vector<std::vector<Waited>> waits(out.writers);
      std::vector<std::thread> ts;
      for (int w = 0; w < out.writers; ++w) {
        ts.emplace_back([&, w] {
          std::mt19937_64 r(seed * 16 + static_cast<unsigned>(w));
          std::string buf;
          while (!stop) {
            const bool forced = forcing;
            qm_test_dev_info before{}, after{};
            const bool looked = qm_test_device_info(kDisk, &before) == 0;
            const long sleeps = khost_sleep_count_self();
            const long long asked = khost_sleep_asked_self();
            const auto t0 = Clock::now();
            ++issued;
            if (!Write(log, 8 * (r() % 256), 8, buf)) ++failed;
            if (forced)
              delays[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            const long slept = khost_sleep_count_self() - sleeps;
            const long long waited = khost_sleep_asked_self() - asked;
            const bool forced_throughout = looked && qm_test_device_info(kDisk, &after) == 0 &&
                                           before.force_consistency && after.force_consistency &&
                                           before.last_point_jiffies == after.last_point_jiffies;
            waits[w].push_back({slept, waited, forced_throughout});
            if (forced_throughout) ++forced_writes;
          }
        });
      }
      const auto limit = Clock::now() + std::chrono::seconds(20);
      while (issued < 50 && Clock::now() < limit) std::this_thread::yield();
      const bool linked = StartSender(ds.Port());
      // A minute for forcing to begin; once it has, the point is waited
      // for while records keep coming.
      const auto most = Clock::now() + std::chrono::minutes(1);
      Clock::time_point ended_at{}, progress_at = Clock::now();
      int records_seen = -1;
      while (linked && (Clock::now() < most || (out.forced && !out.ended))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
          std::lock_guard<std::mutex> l(rep.mu);
          if (rep.records != records_seen) {
            records_seen = rep.records;
            progress_at = Clock::now();
          }
        }
        if (Clock::now() > progress_at + std::chrono::milliseconds(wardlentest::kEventWaitMs)) break;
        qm_test_dev_info info{};
        if (qm_test_device_info(kDisk, &info) != 0) break;
        if (info.force_consistency && !out.forced) {
          out.forced = true;
          out.backlog = info.inc;
          forced_us = WallMicros();
        }
        if (out.forced && !info.force_consistency && !out.ended) {
          out.ended = true;
          ended_at = Clock::now();
        }
        forcing = info.force_consistency != 0;
        // Enough writes were seen forced: the writers stop (a sanitised
        // reader may never catch up with them), and the point must come
        // once what is pending is read back.
        if (forced_writes >= kEnoughForcedWrites) stop = true;
        // A few writes after the point, not a backlog the reader would
        // take long to read back unforced.
        if (out.ended && Clock::now() > ended_at + std::chrono::milliseconds(50)) break;
      }
      stop = true;
      for (auto& t : ts) t.join();
      for (const auto& d : delays) out.forced_ms.insert(out.forced_ms.end(), d.begin(), d.end());
      for (const auto& ws : waits)
        for (const Waited& wt : ws) {
          if (wt.forced) ++out.forced_throughout;
          if (wt.forced && wt.sleeps == 0) ++out.unpaused;
          if (wt.asked > static_cast<long long>(kPauseJiffies) + 1) ++out.overwaited;
          out.most_asked = std::max(out.most_asked, wt.asked);
        }
      if (!linked) fault = "the data link did not start";
      if (fault.empty() && failed) fault = std::to_string(failed.load()) + " writes failed";
      if (fault.empty()) fault = AwaitEquality(ds, rep, "after the stream");
    }
    Finish(ds, rep, greeting, log, fault, &out);
    std::lock_guard<std::mutex> l(rep.mu);
    // A record is stamped as it is sent, which on a busy machine may be
    // after the writers stopped.
    for (uint64_t t : rep.stamps)
      if (forced_us && t >= forced_us) ++out.points_after;
    return out;
  }
  // Runs first_run up to end_run (their seeds), every one checked.
  void CheckRuns(int first_run, int end_run);

  bl::BlKernelSenderLinux sender_{bl::NewTestKernelChannel(testkit::KernelPortOfThisRun())};
};

void ConcurrentWriters::CheckRuns(int first_run, int end_run) {
  if (first_run >= end_run) GTEST_SKIP() << "QM_WRITERS_RUNS leaves this case no run";
  const int mode = GetParam();
  int failed = 0, points = 0, records = 0;
  size_t writes = 0;
  std::string first;
  const auto began = Clock::now();
  for (int run = first_run; run < end_run; ++run) {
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
  std::printf("[cache mode %d] runs %d to %d, %zu writes in %.1f s: %d failed; %d records, %d consistency points\n",
              mode, first_run, end_run - 1, writes, secs, failed, records, points);
  EXPECT_EQ(0, failed) << first;
  EXPECT_GT(points, 0);
}

// Every stamped record is checked against the states the device had; the
// replica ends equal to the disk. The 20 runs are two cases of 10: under the
// sanitizers beside a load of four times the cores, the 20 took 1,720 s, near
// the long limit.
TEST_P(ConcurrentWriters, EveryConsistencyPointIsAStateTheDeviceHad) {
  const int runs = EnvCount("QM_WRITERS_RUNS", 20);
  CheckRuns(0, (runs + 1) / 2);
}

TEST_P(ConcurrentWriters, EveryConsistencyPointIsAStateTheDeviceHadInTheLaterRuns) {
  const int runs = EnvCount("QM_WRITERS_RUNS", 20);
  CheckRuns((runs + 1) / 2, runs);
}

// A disk that refuses writes (one in one to four): a copied write the disk
// refused must never be a consistency point, nor be in the replica at one;
// every stamped record is checked, and the replica ends equal to the disk.
TEST_P(ConcurrentWriters, EveryConsistencyPointIsAStateTheDeviceHadWhenTheDiskRefusesWrites) {
  const int mode = GetParam();
  const int runs = EnvCount("QM_WRITERS_RUNS", 20) / 2 + 1;
  int failed = 0, points = 0, refused = 0;
  std::string first;
  for (int run = 0; run < runs; ++run) {
    const Outcome r = Run(8000u * static_cast<unsigned>(mode) + static_cast<unsigned>(run), true);
    points += r.points;
    refused += r.refused;
    if (!r.fault.empty() && ++failed <= 5)
      first += "run " + std::to_string(run) + " (" + std::to_string(r.writers) + " writers): " + r.fault + "\n";
  }
  std::printf("[cache mode %d] %d runs with a failing disk: %d writes refused, %d consistency points, %d failed\n",
              mode, runs, refused, points, failed);
  EXPECT_EQ(0, failed) << first;
  EXPECT_GT(refused, 0);
  EXPECT_GT(points, 0);
}

// Under a steady stream that outruns the reader, consistency points keep
// coming: a minute after the last one the module starts forcing the next,
// pausing every write 10 ms (at most a hundred a module second per writer)
// until the reader has read back what was pending and made the point. How
// long a pass of the reader takes is the host's, which a busy machine
// starves; so the checks are on what the module decides, each on its own
// evidence, and the host's work is waited for, not bounded:
//  - forcing begins with the first batch that is no point once its minute
//    is over: a record that came without a stamp, whose data holds a write
//    issued more than a module minute after the last point reached the data
//    server, was taken after the minute; the module must be forcing when it
//    comes, or have made a point since (on its own clock, after that
//    write was issued);
//  - while a point is forced, the writers are slowed: every write made
//    while it was, timed on the module's clock, took its pause, and no
//    more writes come than the pauses let through;
//  - every forced point comes (once it has been forced long, the writers
//    hold back and it must come once what was pending is read back).
// The figures are printed for the record. The module's clock runs 5 times
// faster here, not 100: its own work is not scaled, and the writes the
// paused writers still make must stay below what a busy or sanitised
// machine reads back, or the backlog would never drain.
TEST_P(ConcurrentWriters, PointsKeepComingUnderASteadyStream) {
  const int mode = GetParam();
  const int runs = EnvCount("QM_STREAM_RUNS", 1);
  constexpr double kMinute = 60;
  // The module counts its minute in jiffies, a millisecond each; the
  // records' wall clock and the host's jiffies may differ by a few.
  constexpr double kClockSlackS = 1;
  g_time_scale = 5;
  khost_set_time_scale(g_time_scale);
  int failed = 0;
  std::string first;
  for (int run = 0; run < runs; ++run) {
    const StreamOutcome r = Stream(9000u * static_cast<unsigned>(mode) + static_cast<unsigned>(run), 120, 180);
    std::string fault = r.fault;
    if (fault.empty() && !r.greeting_us) fault = "the sender never greeted the data server";
    // From the greeting to the end of the writes, between points: how long
    // each stretch lasted and how much of it the module spent forcing.
    std::vector<uint64_t> bounds{r.greeting_us};
    for (uint64_t t : r.stamps)
      if (t > r.greeting_us && t <= r.writes_end_us) bounds.push_back(t);
    const size_t points_while_writing = bounds.size() - 1;
    bounds.push_back(r.writes_end_us);
    double longest = 0, longest_unforced = 0;
    for (size_t i = 1; i < bounds.size(); ++i) {
      double forced = 0;
      for (const Episode& e : r.episodes)
        forced += ModuleSecondsOfMicros(std::max(e.from_us, bounds[i - 1]), std::min(e.to_us, bounds[i]));
      const double gap = ModuleSecondsOfMicros(bounds[i - 1], bounds[i]);
      longest = std::max(longest, gap);
      longest_unforced = std::max(longest_unforced, gap - forced);
    }
    std::printf("[cache mode %d] stream %d: %zu writes by %d writers in %.0f module s; first consistency point "
                "%.1f module s after the greeting, longest gap %.1f module s (%.1f of it not forcing), "
                "%zu points while writing (%lld decided), %d in all\n",
                mode, run, r.writes, r.writers, ModuleSecondsOfMicros(r.greeting_us, r.writes_end_us),
                points_while_writing ? ModuleSecondsOfMicros(r.greeting_us, bounds[1]) : -1.0, longest,
                longest_unforced, points_while_writing, r.points_decided, r.points);
    for (const Episode& e : r.episodes) {
      const double lasted = ModuleSecondsOfMicros(e.from_us, e.to_us);
      std::printf("  forced from %.1f module s for %.1f module s: %lld change records pending, %zu writes meanwhile%s\n",
                  ModuleSecondsOfMicros(r.greeting_us, e.from_us), lasted, e.backlog, e.writes,
                  e.ended ? "" : ", no point yet");
      // Each write pauses 10 ms while forcing, one write or two overlap
      // the stretch's ends, and a few more may slip in before the end was
      // seen.
      if (fault.empty() && e.writes > r.writers * (kPausedRate * lasted + 6))
        fault = std::to_string(e.writes) + " writes while a point was forced for " +
                std::to_string(static_cast<int>(lasted)) + " module s: the writers were not slowed";
      if (fault.empty() && !e.ended)
        fault = "a point forced for " + std::to_string(static_cast<int>(lasted)) +
                " module s did not come while records kept coming";
    }
    // Batches taken after their minute, each with the module forcing.
    const auto& a = r.arrivals;
    uint64_t last_point_at = 0;  // 0: none yet, and the minute has passed
    size_t due = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].stamp) {
        last_point_at = a[i].at_us;
        continue;
      }
      if (!a[i].read_after) continue;
      const double late = last_point_at ? ModuleSecondsOfMicros(last_point_at, a[i].read_after) : kMinute * 2;
      if (late <= kMinute + kClockSlackS) continue;
      ++due;
      if (a[i].forcing || a[i].point_before_s <= kClockSlackS) continue;
      if (fault.empty())
        fault = "a batch taken " + std::to_string(static_cast<int>(late)) +
                " module s after the last consistency point came was no point, and the module was not forcing one";
    }
    std::printf("  %zu records, %zu of them batches taken over a minute after a point that were no point; %zu writes "
                "timed while forced, the shortest %llu ms of module time\n",
                a.size(), due, r.forced_writes, r.shortest_forced_jiffies);
    if (fault.empty() && r.forced_unpaused)
      fault = std::to_string(r.forced_unpaused) + " of " + std::to_string(r.forced_writes) +
              " writes made while a point was forced took less than the module's pause: the writers were not slowed";
    // By the module's count: a point's record may reach the data server
    // after the writes ended on a starved host, and the greeting is seen
    // by a thread of its own.
    if (fault.empty() && !r.points_decided) fault = "no consistency point while the writers streamed";
    if (!fault.empty()) {
      ++failed;
      if (failed <= 5) first += "stream " + std::to_string(run) + ": " + fault + "\n";
    }
  }
  g_time_scale = 100;
  khost_set_time_scale(g_time_scale);
  EXPECT_EQ(0, failed) << first;
}

// While a point is forced, writes are paused (the module's 10 ms), never
// held until the reader has made the point: those writers may be a file
// system's journal, its flushers or reclaim, and the host must go on. The
// point still comes while they write, as the reader reads back what was
// pending when forcing began. Writers that never hold back. What a write
// waits on is the module's decision, and the kernel host counts it apart
// from the machine's speed: every write made while a point was forced
// throughout began a sleep (the pause), and no write asked to wait for more
// than the pause's jiffies. How long the writes took on the wall clock (p50,
// p99 and the longest) is the host's and is printed only. A busy machine
// may read back what was pending before any write meets the forcing: the
// workload then runs again, a few times at most.
TEST_P(ConcurrentWriters, AForcedPointPausesWritesWithoutStallingThem) {
  const int mode = GetParam();
  // The module's clock runs 10 times faster: the first batches may all be
  // points, and forcing then waits for a module minute after the last.
  g_time_scale = 10;
  khost_set_time_scale(g_time_scale);
  // A data server that takes a millisecond a record: the read-back of
  // what was pending takes long enough for writes to meet the forcing.
  g_record_us = 1000;
  UnheldOutcome r;
  int runs = 0;
  do {
    r = Unheld(9500u + static_cast<unsigned>(mode) + 100u * static_cast<unsigned>(runs));
  } while (++runs < 8 && r.fault.empty() && r.forced && r.ended && r.forced_throughout == 0);
  g_record_us = 0;
  g_time_scale = 100;
  khost_set_time_scale(g_time_scale);
  std::vector<double> d = r.forced_ms;
  std::sort(d.begin(), d.end());
  const auto at = [&d](double q) { return d.empty() ? -1.0 : d[static_cast<size_t>(q * (d.size() - 1))]; };
  std::printf("[cache mode %d] run %d: %zu writes, %zu while forcing (%lld change records pending when it began): "
              "p50 %.1f ms, p99 %.1f ms, longest %.1f ms of wall clock; %zu forced throughout; the longest wait a "
              "write asked for %lld jiffies; %d points after forcing began, %d in all\n",
              mode, runs, r.writes, d.size(), r.backlog, at(0.5), at(0.99), d.empty() ? -1.0 : d.back(),
              r.forced_throughout, r.most_asked, r.points_after, r.points);
  EXPECT_EQ("", r.fault);
  ASSERT_TRUE(r.forced) << "no point was forced";
  EXPECT_TRUE(r.ended) << "the forced point did not come";
  EXPECT_GT(r.points_after, 0);
  ASSERT_GE(r.forced_throughout, 1u) << "no write met the forcing in " << runs << " runs";
  EXPECT_EQ(0u, r.unpaused) << "writes made while a point was forced were not paused";
  EXPECT_EQ(0u, r.overwaited) << "writes waited on more than the pause (the longest " << r.most_asked
                              << " jiffies)";
}

INSTANTIATE_TEST_SUITE_P(BothCacheModes, ConcurrentWriters, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 1 ? "metadata" : "data");
                         });

}  // namespace
