// Shared pieces of the hosted-module tests: a fixture that loads the module
// into this process and checks that unloading leaves nothing behind, and a
// netlink client that speaks the command channel byte by byte.
#ifndef TESTS_KERNEL_KHOST_FIXTURE_H
#define TESTS_KERNEL_KHOST_FIXTURE_H

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "khost/host_api.h"
#include "khost/quellmod_test_hooks.h"

namespace qmtest {

// Key text of the tests (32 lowercase hexadecimal characters).
inline const char* TestKey() { return "00112233445566778899aabbccddeeff"; }

constexpr int kNoReply = INT_MIN;

// Operation codes and sizes of the command channel, written out here on
// their own so that a mistake in the module's header shows.
enum Op { kMonitorStart = 5, kStatus = 6, kMonitorStop = 7, kSendStart = 8, kSendStop = 9,
          kCacheMode = 10, kCacheSize = 11 };
constexpr size_t kRequestLen = 1040;

class NlClient {
 public:
  explicit NlClient(unsigned int module_port, int timeout_ms = 3000) : port_(module_port) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));  // the kernel picks a port
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    own_port_ = a.nl_pid;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NlClient() { close(fd_); }
  NlClient(const NlClient&) = delete;
  NlClient& operator=(const NlClient&) = delete;

  unsigned int OwnPort() const { return own_port_; }

  // Sends raw datagram bytes to the module.
  bool SendRaw(const std::vector<uint8_t>& bytes) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port_;
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The agent's request: 1,040 bytes, type 17, the op at 16, body at 24.
  static std::vector<uint8_t> Request(uint32_t op, const void* body, size_t body_len,
                                      uint16_t type = 17, uint32_t pid_field = 0) {
    std::vector<uint8_t> r(kRequestLen, 0);
    uint32_t len = kRequestLen;
    std::memcpy(&r[0], &len, 4);
    std::memcpy(&r[4], &type, 2);
    std::memcpy(&r[12], &pid_field, 4);
    std::memcpy(&r[16], &op, 4);
    if (body_len) std::memcpy(&r[24], body, body_len);
    return r;
  }

  // Receives one datagram; empty on time-out.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> buf(8192);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // One exchange; the result word, or kNoReply.
  int Command(uint32_t op, const void* body = nullptr, size_t body_len = 0) {
    if (!SendRaw(Request(op, body, body_len))) return kNoReply;
    return ResultOf(Receive());
  }

  static int ResultOf(const std::vector<uint8_t>& reply) {
    if (reply.size() < 20) return kNoReply;
    int32_t r;
    std::memcpy(&r, &reply[16], 4);
    return r;
  }

  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  unsigned int port_ = 0;
  unsigned int own_port_ = 0;
};

// send_start_msg, filled by hand at its offsets.
inline std::vector<uint8_t> SendStartBody(const std::string& ip, int port, bool crypto,
                                          const std::string& uuid = "4f1c2a9e-0b7d-4c55-9e1a-7a3b2c1d0e9f",
                                          const std::string& storage = "/pool/cdp",
                                          const std::string& name = "host-a", int task_id = 42,
                                          int64_t snap_time = 1700000000123456LL, int is_cdp = 1) {
  std::vector<uint8_t> b(856, 0);
  int32_t v = task_id;
  std::memcpy(&b[0], &v, 4);
  v = port;
  std::memcpy(&b[4], &v, 4);
  std::memcpy(&b[8], ip.data(), std::min<size_t>(ip.size(), 15));
  std::memcpy(&b[24], uuid.data(), std::min<size_t>(uuid.size(), 39));
  std::memcpy(&b[64], storage.data(), std::min<size_t>(storage.size(), 511));
  std::memcpy(&b[576], name.data(), std::min<size_t>(name.size(), 255));
  std::memcpy(&b[832], &snap_time, 8);
  v = is_cdp;
  std::memcpy(&b[840], &v, 4);
  v = 8;
  std::memcpy(&b[844], &v, 4);
  v = crypto ? 1 : 0;
  std::memcpy(&b[848], &v, 4);
  return b;
}

// Loads the module for each test (time runs 100 times faster, the listener
// on a port of its own) and requires a clean unload.
class HostedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    khost_set_time_scale(100);
    khost_set_netlink_port(0);
    std::string params = std::string("aes_key=") + TestKey();
    ASSERT_EQ(0, khost_module_load(params.c_str()));
    port_ = khost_netlink_bound_port();
    ASSERT_NE(0u, port_);
  }
  void TearDown() override {
    if (!loaded_) return;
    char report[4096];
    int left = khost_module_unload(report, sizeof(report));
    EXPECT_EQ(0, left) << report;
  }
  void Unload() {
    loaded_ = false;
    char report[4096];
    int left = khost_module_unload(report, sizeof(report));
    EXPECT_EQ(0, left) << report;
  }
  static std::string Log() {
    std::vector<char> buf(1 << 20);
    khost_log_dump(buf.data(), buf.size());
    return buf.data();
  }

  unsigned int port_ = 0;
  bool loaded_ = true;
};

}  // namespace qmtest

#endif  // TESTS_KERNEL_KHOST_FIXTURE_H
