// Throughput of writes to a memory-backed disk of the hosted block layer,
// unmonitored against monitored (change records, the sender streaming to
// the test data server), for 1 MiB and 4 KiB writes, in one run; and, for
// scale, 4 KiB writes to a disk backed by a file (a system call per write,
// as a real device has at least).
//
//   bench_quellmod_writes [rounds]
//
// Each round times every configuration once, in turns, so drift on a shared
// machine touches all alike; the best round of each is reported.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "khost/block_api.h"
#include "khost_fixture.h"
#include "testkit/data_server.h"

namespace {

constexpr unsigned long long kDiskBytes = 512ull << 20;
constexpr unsigned long long kFileBytes = 64ull << 20;

double TimeWrites(const char* path, unsigned long long bytes, size_t size, size_t count, unsigned seed) {
  std::string data(size, 'q');
  std::mt19937_64 rng(seed);
  const unsigned long long slots = bytes / size;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    data[0] = static_cast<char>(i);
    if (khost_block_submit(path, KHOST_OP_WRITE, (rng() % slots) * size, &data[0], static_cast<unsigned>(size),
                           nullptr, 0, nullptr) != 0) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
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
    double best[2] = {1e9, 1e9};  // unmonitored, monitored
  } configs[] = {{"1 MiB", dev, kDiskBytes - 2048 * 512, 1 << 20, 1024},
                 {"4 KiB", dev, kDiskBytes - 2048 * 512, 4096, 100000},
                 {"4 KiB file", "/dev/qbenchf", kFileBytes, 4096, 50000}};

  // Every page of the memory disk touched once, so no round pays for first
  // use.
  for (unsigned long long off = 0; off + (1 << 20) <= kDiskBytes - 2048 * 512; off += 1 << 20) {
    std::string fill(1 << 20, 'f');
    khost_block_submit(dev, KHOST_OP_WRITE, off, &fill[0], 1 << 20, nullptr, 0, nullptr);
  }

  int streamed = 0;  // records that reached the data server while writes ran
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : configs) {
      for (int monitored = 0; monitored < 2; ++monitored) {
        if (monitored) {
          if (qm_test_monitor_start(c.dev) != 0) return 1;
          auto body = qmtest::SendStartBody("127.0.0.1", ds.Port(), false);
          if (client.Command(qmtest::kSendStart, body.data(), body.size()) != 0) return 1;
          for (int i = 0; i < 200 && qm_test_sender_status() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const int before = ds.Records();
        double t = TimeWrites(c.dev, c.bytes, c.size, c.count, 7 + r);
        if (monitored) streamed += ds.Records() - before;
        if (t < c.best[monitored]) c.best[monitored] = t;
        if (monitored) {
          int32_t skip[2] = {0, 0};
          client.Command(qmtest::kSendStop, skip, sizeof(skip));
          qm_test_monitor_remove(c.dev);
        }
      }
    }
  }
  std::printf("%-10s %14s %14s %8s\n", "write", "unmonitored", "monitored", "cost");
  for (auto& c : configs) {
    const double mb = static_cast<double>(c.size) * c.count / (1 << 20);
    std::printf("%-10s %9.1f MB/s %9.1f MB/s %7.1f%%\n", c.name, mb / c.best[0], mb / c.best[1],
                100.0 * (c.best[1] - c.best[0]) / c.best[0]);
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
