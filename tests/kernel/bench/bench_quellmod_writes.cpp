// Throughput of writes to a memory-backed disk of the hosted block layer,
// unmonitored against monitored (change records, the sender streaming to
// the test data server), for 1 MiB and 4 KiB writes, in one run; and, for
// scale, 4 KiB writes to a disk backed by a file (a system call per write,
// as a real device has at least).
//
//   bench_quellmod_writes [rounds] [only] [trim]
//
// Each round times every configuration once, in turns, so drift on a shared
// machine touches all alike; both runs of a round write the same offsets to
// the same disk. Reported: the best and the median round of each, with the
// cost of monitoring from each, and the median of the rounds' own ratios
// (paired). The writing thread's own CPU time per write is reported beside
// them: on a shared, loaded machine it moves far less than the wall time.
// `only` names the one configuration to run (for a profile of it);
// `trim` lets the heap give freed memory back between rounds, as it does by
// default.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include "khost/block_api.h"
#include "khost_fixture.h"
#include "testkit/data_server.h"

namespace {

constexpr unsigned long long kDiskBytes = 512ull << 20;
constexpr unsigned long long kFileBytes = 64ull << 20;

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double TimeWrites(const char* path, unsigned long long bytes, size_t size, size_t count, unsigned seed,
                  double* cpu) {
  std::string data(size, 'q');
  std::mt19937_64 rng(seed);
  const unsigned long long slots = bytes / size;
  const double c0 = ThreadCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    data[0] = static_cast<char>(i);
    if (khost_block_submit(path, KHOST_OP_WRITE, (rng() % slots) * size, &data[0], static_cast<unsigned>(size),
                           nullptr, 0, nullptr) != 0) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = ThreadCpuSeconds() - c0;
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* only = argc > 2 ? argv[2] : "";
  // The records a removal frees stay with the allocator for the next round,
  // as a kernel's freed slab pages stay at hand; otherwise every monitored
  // round would pay the host's page faults for fresh heap, a cost of the
  // user-space host rather than of the module.
  if (!(argc > 3 && std::strcmp(argv[3], "trim") == 0)) mallopt(M_TRIM_THRESHOLD, 1 << 30);
  khost_set_netlink_port(0);
  if (khost_module_load(nullptr) != 0) return 1;
  khost_disk* disk = khost_disk_create("/dev/qbench", kDiskBytes / 512, nullptr);
  if (!disk || khost_part_add(disk, "/dev/qbench1", 2048, kDiskBytes / 512 - 2048) != 0) return 1;
  const char* dev = "/dev/qbench1";
  char file[] = "/tmp/qm-bench-XXXXXX";
  int ffd = mkstemp(file);
  if (ffd < 0 || ftruncate(ffd, kFileBytes) != 0) return 1;
  close(ffd);
  khost_disk* fdisk = khost_disk_create("/dev/qbenchf", 0, file);
  if (!fdisk) return 1;

  testkit::DataServer ds;
  testkit::DataServer::Options o;
  o.encrypt = false;
  o.acknowledge_records = true;
  if (!ds.Start(o)) return 1;
  qmtest::NlClient client(khost_netlink_bound_port());

  struct Config {
    const char* name;
    const char* dev;
    unsigned long long bytes;
    size_t size, count;
  } configs[] = {{"1 MiB", dev, kDiskBytes - 2048 * 512, 1 << 20, 1024},
                 {"4 KiB", dev, kDiskBytes - 2048 * 512, 4096, 100000},
                 {"4 KiB file", "/dev/qbenchf", kFileBytes, 4096, 50000}};
  constexpr size_t kConfigs = sizeof(configs) / sizeof(configs[0]);
  std::vector<double> times[kConfigs][2];  // seconds per round: unmonitored, monitored
  std::vector<double> cpus[kConfigs][2];   // the writing thread's CPU seconds per round

  // Every page of both disks written once, so no round (the first is
  // unmonitored) pays for first use.
  {
    std::string fill(1 << 20, 'f');
    for (unsigned long long off = 0; off + (1 << 20) <= kDiskBytes - 2048 * 512; off += 1 << 20)
      khost_block_submit(dev, KHOST_OP_WRITE, off, &fill[0], 1 << 20, nullptr, 0, nullptr);
    for (unsigned long long off = 0; off + (1 << 20) <= kFileBytes; off += 1 << 20)
      khost_block_submit("/dev/qbenchf", KHOST_OP_WRITE, off, &fill[0], 1 << 20, nullptr, 0, nullptr);
  }

  int streamed = 0;  // records that reached the data server while writes ran
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < kConfigs; ++k) {
      const Config& c = configs[k];
      if (*only && std::strcmp(c.name, only) != 0) continue;
      for (int monitored = 0; monitored < 2; ++monitored) {
        if (monitored) {
          if (qm_test_monitor_start(c.dev) != 0) return 1;
          auto body = qmtest::SendStartBody("127.0.0.1", ds.Port(), false);
          if (client.Command(qmtest::kSendStart, body.data(), body.size()) != 0) return 1;
          for (int i = 0; i < 200 && qm_test_sender_status() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const int before = ds.Records();
        double cpu = 0;
        double t = TimeWrites(c.dev, c.bytes, c.size, c.count, 7 + r, &cpu);
        if (monitored) streamed += ds.Records() - before;
        times[k][monitored].push_back(t);
        cpus[k][monitored].push_back(cpu);
        if (monitored) {
          int32_t skip[2] = {1, 0};  // cut the link now
          client.Command(qmtest::kSendStop, skip, sizeof(skip));
          qm_test_monitor_remove(c.dev);
        }
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("%-10s %14s %14s %8s   %14s %14s %8s   %8s\n", "write", "unmonitored", "monitored", "cost",
              "median unmon.", "median mon.", "cost", "paired");
  for (size_t k = 0; k < kConfigs; ++k) {
    const Config& c = configs[k];
    if (times[k][0].empty()) continue;
    const double mb = static_cast<double>(c.size) * c.count / (1 << 20);
    double best[2], mid[2];
    // The two runs of one round are next to each other in time: the median
    // of their ratios is the figure least moved by other load on the machine.
    std::vector<double> paired;
    for (size_t r = 0; r < times[k][0].size(); ++r) paired.push_back(times[k][1][r] / times[k][0][r]);
    for (int m = 0; m < 2; ++m) {
      best[m] = *std::min_element(times[k][m].begin(), times[k][m].end());
      mid[m] = median(times[k][m]);
    }
    std::printf("%-10s %9.1f MB/s %9.1f MB/s %7.1f%%   %9.1f MB/s %9.1f MB/s %7.1f%%   %7.1f%%\n", c.name,
                mb / best[0], mb / best[1], 100.0 * (best[1] - best[0]) / best[0], mb / mid[0], mb / mid[1],
                100.0 * (mid[1] - mid[0]) / mid[0], 100.0 * (median(paired) - 1));
    std::printf("%-10s %9.3f us/write unmonitored, %.3f us/write monitored (best)\n", "", best[0] * 1e6 / c.count,
                best[1] * 1e6 / c.count);
    std::vector<double> cpu_paired;
    for (size_t r = 0; r < cpus[k][0].size(); ++r) cpu_paired.push_back(cpus[k][1][r] / cpus[k][0][r]);
    const double cpu_mid[2] = {median(cpus[k][0]), median(cpus[k][1])};
    const double cpu_best[2] = {*std::min_element(cpus[k][0].begin(), cpus[k][0].end()),
                                *std::min_element(cpus[k][1].begin(), cpus[k][1].end())};
    std::printf("%-10s writer's CPU: best %.3f / %.3f us/write (cost %.1f%%), median %.3f / %.3f us/write (cost "
                "%.1f%%), paired %.1f%%\n",
                "", cpu_best[0] * 1e6 / c.count, cpu_best[1] * 1e6 / c.count,
                100.0 * (cpu_best[1] - cpu_best[0]) / cpu_best[0], cpu_mid[0] * 1e6 / c.count,
                cpu_mid[1] * 1e6 / c.count, 100.0 * (cpu_mid[1] - cpu_mid[0]) / cpu_mid[0],
                100.0 * (median(cpu_paired) - 1));
  }
  std::printf("records the data server received while monitored writes ran: %d (of %d in all)\n", streamed,
              ds.Records());
  ds.Stop();
  char report[4096];
  const int left = khost_module_unload(report, sizeof(report));
  khost_disk_destroy(disk);
  khost_disk_destroy(fdisk);
  unlink(file);
  if (left) std::fprintf(stderr, "left behind:\n%s", report);
  return left ? 1 : 0;
}
