// A hosted module over a simulated disk: "/dev/qsd" of 64 MiB in memory,
// with two partitions, and helpers that write through the block layer and
// look at the module's records.
#ifndef TESTS_KERNEL_DISK_FIXTURE_H
#define TESTS_KERNEL_DISK_FIXTURE_H

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_peer.h"
#include "khost/block_api.h"
#include "khost_fixture.h"

namespace qmtest {

constexpr unsigned long long kDiskSectors = 131072;  // 64 MiB
constexpr unsigned long long kPart1Start = 2048;
constexpr unsigned long long kPart1Sectors = 65536;
constexpr unsigned long long kPart2Start = kPart1Start + kPart1Sectors;
constexpr unsigned long long kPart2Sectors = kDiskSectors - kPart2Start;
inline const char* Disk() { return "/dev/qsd"; }
inline const char* Part1() { return "/dev/qsd1"; }
inline const char* Part2() { return "/dev/qsd2"; }

// Bytes that differ per sector and per fill, so a misplaced sector shows.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 512) * 31 + i * 7 + seed * 131);
  return s;
}

// Runs fn once, on the thread that writes the first kernel log line holding
// needle, at that moment: a test acts in the middle of a module step.
class AtLogLine {
 public:
  AtLogLine(const char* needle, std::function<void()> fn) : needle_(needle), fn_(std::move(fn)) {
    khost_log_set_hook(&AtLogLine::Hook, this);
  }
  ~AtLogLine() { khost_log_set_hook(nullptr, nullptr); }
  AtLogLine(const AtLogLine&) = delete;
  AtLogLine& operator=(const AtLogLine&) = delete;
  bool Fired() const { return fired_; }

 private:
  static void Hook(const char* line, void* arg) {
    auto* self = static_cast<AtLogLine*>(arg);
    if (std::strstr(line, self->needle_) && !self->fired_.exchange(true)) self->fn_();
  }
  const char* needle_;
  std::function<void()> fn_;
  std::atomic<bool> fired_{false};
};

class DiskModule : public HostedModule {
 protected:
  void SetUp() override {
    disk_ = khost_disk_create(Disk(), kDiskSectors, nullptr);
    ASSERT_TRUE(disk_ != nullptr);
    ASSERT_EQ(0, khost_part_add(disk_, Part1(), kPart1Start, kPart1Sectors));
    ASSERT_EQ(0, khost_part_add(disk_, Part2(), kPart2Start, kPart2Sectors));
    HostedModule::SetUp();
    client_.reset(new NlClient(port_));
  }
  void TearDown() override {
    client_.reset();
    HostedModule::TearDown();
    if (disk_) {
      khost_disk_release_held(disk_);
      EXPECT_EQ(0, khost_disk_destroy(disk_));
    }
  }

  static int Write(const char* path, unsigned long long off, std::string& data,
                   const std::vector<unsigned>& segs = {}) {
    return khost_block_submit(path, KHOST_OP_WRITE, off, &data[0], static_cast<unsigned>(data.size()),
                              segs.empty() ? nullptr : segs.data(), static_cast<int>(segs.size()), nullptr);
  }
  static int Op(const char* path, int op, unsigned long long off, unsigned len) {
    static char same[4096];
    return khost_block_submit(path, op, off, op == KHOST_OP_FLUSH ? nullptr : same, len, nullptr, 0, nullptr);
  }
  std::string Peek(unsigned long long off, size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(0, khost_disk_peek(disk_, off, &s[0], n));
    return s;
  }
  static qm_test_dev_info Info(const char* path) {
    qm_test_dev_info i{};
    EXPECT_EQ(0, qm_test_device_info(path, &i)) << path;
    return i;
  }
  static std::vector<qm_test_inc_record> Records(const char* path, int list = QM_LIST_INC) {
    std::vector<qm_test_inc_record> v(4096);
    int n = qm_test_device_records(path, list, v.data(), static_cast<int>(v.size()));
    v.resize(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), v.size()));
    return v;
  }
  int SetCacheMode(int mode) {
    int32_t m = mode;
    return client_->Command(kCacheMode, &m, sizeof(m));
  }
  int SetCacheSize(int64_t size) { return client_->Command(kCacheSize, &size, sizeof(size)); }
  int Status() { return client_->Command(kStatus); }
  // skip_cache 0 finishes (the link stays until all is sent), 1 cuts now.
  int SendStop(int skip_cache) {
    int32_t body[2] = {skip_cache, 0};
    return client_->Command(kSendStop, body, sizeof(body));
  }
  int MonitorStop() {
    int32_t none = 0;
    return client_->Command(kMonitorStop, &none, sizeof(none));
  }
  // SEND_START to the peer, whose greeting is answered: the sender is then
  // transferring.
  bool StartLink(Peer* peer) {
    if (!peer->Start(false)) return false;
    auto body = SendStartBody("127.0.0.1", peer->Port(), false);
    if (client_->Command(kSendStart, body.data(), body.size()) != 0) return false;
    return peer->Greet() && WaitFor([] { return qm_test_sender_status() == 1; });
  }
  // Receives one data record and acknowledges it.
  static bool Take(Peer* peer, testkit::Record* r, std::string* data, int timeout_ms = kEventWaitMs) {
    testkit::Packet p;
    if (!peer->NextRecord(r, data, &p, timeout_ms)) return false;
    return peer->Ack(r->sequence_number);
  }
  template <typename Pred>
  static bool WaitFor(Pred pred, int timeout_ms = kEventWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  khost_disk* disk_ = nullptr;
  std::unique_ptr<NlClient> client_;
};

}  // namespace qmtest

#endif  // TESTS_KERNEL_DISK_FIXTURE_H
