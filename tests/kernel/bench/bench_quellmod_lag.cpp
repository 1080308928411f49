// How far the data server's replica lags a monitored device under a steady
// write rate: the hosted module (metadata caching, its reader and sender
// threads, real time) streams to the test data server while one writer
// writes 4 KiB blocks at a fixed rate for a while. Monitoring starts first
// and the link comes half a second later, as in a backup, so the first
// writes are already waiting when the sender begins.
//
//   bench_quellmod_lag [rates] [seconds]     (defaults: 200,1000 and 10)
//
// Every write carries its own number; the data server notes when each
// record arrives and which write's data each of its blocks holds. A write
// has reached the data server once a record brings its block with its data
// or a later write's. The lag of a write is that moment less the moment the
// write completed; its largest value over the run is the largest age the
// oldest write the data server does not have yet ever reached. Writes still
// missing when the writer stops are waited for (at most 30 s) and counted
// as reached then.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "khost/block_api.h"
#include "khost_fixture.h"
#include "testkit/data_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long long kPartStart = 2048;
constexpr unsigned long long kPartBlocks = 65536;  // 256 MiB of 4 KiB blocks
constexpr unsigned long long kDiskSectors = kPartStart + kPartBlocks * 8;

struct Arrival {
  double at;        // seconds since the run began
  uint64_t stamp;   // the write whose data the block holds (0: none yet)
};

struct Result {
  int rate = 0;
  size_t writes = 0;
  size_t records = 0;
  size_t records_while_writing = 0;
  double max_lag = 0, p50 = 0, p99 = 0;
  size_t never = 0;
};

bool RunOne(int rate, double seconds, const char* disk_path, const char* dev, unsigned port, Result* out) {
  std::mutex mu;
  std::vector<std::vector<Arrival>> arrivals(kPartBlocks);
  std::atomic<size_t> records{0};
  const auto t0 = Clock::now();
  auto since = [t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  testkit::DataServer ds;
  testkit::DataServer::Options o;
  o.encrypt = false;
  o.acknowledge_records = true;
  o.on_record = [&](const testkit::Record& r, const std::string& data) {
    const double at = since();
    std::lock_guard<std::mutex> l(mu);
    for (size_t off = 0; off + 4096 <= data.size(); off += 4096) {
      uint64_t block = (r.offset + off) / 4096, stamp = 0;
      if (block >= kPartBlocks) continue;
      std::memcpy(&stamp, data.data() + off, sizeof(stamp));
      arrivals[block].push_back({at, stamp});
    }
    ++records;
  };
  if (!ds.Start(o)) return false;

  khost_disk* disk = khost_disk_create(disk_path, kDiskSectors, nullptr);
  if (!disk || khost_part_add(disk, dev, kPartStart, kPartBlocks * 8) != 0) return false;
  if (qm_test_monitor_start(dev) != 0) return false;

  const size_t total = static_cast<size_t>(rate * seconds);
  std::vector<uint64_t> block_of(total + 1);
  std::vector<double> done_at(total + 1);
  std::mt19937_64 rng(static_cast<uint64_t>(rate));
  std::atomic<bool> linked{false};
  std::thread link([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    qmtest::NlClient client(port);
    auto body = qmtest::SendStartBody("127.0.0.1", ds.Port(), false);
    linked = client.Command(qmtest::kSendStart, body.data(), body.size()) == 0;
  });

  // Writes on a fixed schedule (write i is due at i / rate), so a late one
  // does not push the rest back.
  std::string buf(4096, 'w');
  for (size_t i = 1; i <= total; ++i) {
    auto due = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((i - 1.0) / rate));
    std::this_thread::sleep_until(due);
    uint64_t block = rng() % kPartBlocks;
    std::memcpy(&buf[0], &i, sizeof(i));
    if (khost_block_submit(dev, KHOST_OP_WRITE, block * 4096, &buf[0], 4096, nullptr, 0, nullptr) != 0) {
      std::fprintf(stderr, "write failed\n");
      return false;
    }
    block_of[i] = block;
    done_at[i] = since();
  }
  const size_t while_writing = records.load();
  link.join();
  if (!linked) {
    std::fprintf(stderr, "SEND_START failed\n");
    return false;
  }

  // The lag of each write: the first arrival of its block holding it or a
  // later write, after it completed.
  auto lag_of = [&](size_t i, double* lag) {
    for (const Arrival& a : arrivals[block_of[i]])
      if (a.stamp >= i) {
        *lag = a.at - done_at[i];
        return true;
      }
    return false;
  };
  auto end = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool all = true;
    {
      std::lock_guard<std::mutex> l(mu);
      double lag;
      for (size_t i = total; i >= 1 && all; --i) all = lag_of(i, &lag);
    }
    if (all || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<double> lags;
  size_t never = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    for (size_t i = 1; i <= total; ++i) {
      double lag;
      if (lag_of(i, &lag))
        lags.push_back(std::max(0.0, lag));
      else
        ++never;
    }
  }
  std::sort(lags.begin(), lags.end());
  out->rate = rate;
  out->writes = total;
  out->records = records.load();
  out->records_while_writing = while_writing;
  out->never = never;
  if (!lags.empty()) {
    out->max_lag = lags.back();
    out->p50 = lags[lags.size() / 2];
    out->p99 = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
  }

  qmtest::NlClient client(port);
  int32_t skip[2] = {1, 0};
  client.Command(qmtest::kSendStop, skip, sizeof(skip));
  int32_t task = 0;
  client.Command(qmtest::kMonitorStop, &task, sizeof(task));
  ds.Stop();
  khost_disk_destroy(disk);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> rates;
  std::stringstream list(argc > 1 ? argv[1] : "200,1000");
  for (std::string item; std::getline(list, item, ',');)
    if (std::atoi(item.c_str()) > 0) rates.push_back(std::atoi(item.c_str()));
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  if (rates.empty() || seconds <= 0) return 2;

  khost_set_netlink_port(0);
  std::string params = std::string("aes_key=") + qmtest::TestKey();
  if (khost_module_load(params.c_str()) != 0) return 1;
  const unsigned port = khost_netlink_bound_port();

  std::printf("%8s %8s %9s %15s %10s %10s %10s %8s\n", "writes/s", "writes", "records", "while writing",
              "lag p50", "lag p99", "lag max", "missing");
  int n = 0;
  for (int rate : rates) {
    Result r;
    std::string disk = "/dev/qlag" + std::to_string(n), dev = disk + "1";
    ++n;
    if (!RunOne(rate, seconds, disk.c_str(), dev.c_str(), port, &r)) return 1;
    std::printf("%8d %8zu %9zu %15zu %9.3fs %9.3fs %9.3fs %8zu\n", r.rate, r.writes, r.records,
                r.records_while_writing, r.p50, r.p99, r.max_lag, r.never);
    std::fflush(stdout);
  }
  char report[4096];
  const int left = khost_module_unload(report, sizeof(report));
  if (left) std::fprintf(stderr, "left behind:\n%s", report);
  return left ? 1 : 0;
}
