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
#include "../event_wait.h"

namespace qmtest {

// Key text of the tests (32 lowercase hexadecimal characters).
inline const char* TestKey() { return "00112233445566778899aabbccddeeff"; }

constexpr int kNoReply = INT_MIN;

using wardlentest::kEventWaitMs;

// Operation codes and sizes of the command channel, written out here on
// their own so that a mistake in the module's header shows.
enum Op { kMonitorStart = 5, kStatus = 6, kMonitorStop = 7, kSendStart = 8, kSendStop = 9,
          kCacheMode = 10, kCacheSize = 11 };
constexpr size_t kRequestLen = 1040;

class NlClient {
 public:
  explicit NlClient(unsigned int module_port, int timeout_ms = kEventWaitMs) : port_(module_port) {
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
// on a port of its own) and requires a clean unload. The module's socket
// time-outs stay its real 30 s: they measure the test peer, which runs in
// real time on a machine that may be loaded; a test of a silent peer
// scales them with khost_set_peer_time_scale(0).
class HostedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    khost_set_time_scale(100);
    khost_set_peer_time_scale(1);
    khost_set_netlink_port(0);
    // A case that splits the socket I/O into pieces or injects an error
    // leaves that in the host; a whole-binary run would meet it next.
    khost_set_io_pieces(0, 0);
    khost_inject_send_error(0);
    khost_inject_recv_error(0);
    khost_log_clear();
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


#include <arpa/inet.h>
#include <netinet/in.h>

namespace qmtest {

// A connected TCP pair on loopback: a is the module's end, b the peer's.
struct TcpPair {
  int a = -1;
  int b = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    b = accept(l, nullptr, nullptr);
    close(l);
    timeval tv{5, 0};
    setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~TcpPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
};

inline bool ReadAll(int fd, void* p, size_t n) {
  auto* c = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t r = send(fd, c, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline void Put32(std::vector<uint8_t>& v, size_t off, uint32_t x) { std::memcpy(&v[off], &x, 4); }
inline uint32_t Get32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// A data server's reply frame: 56-byte header with magic and the raw length
// word, a zeroed module header, message header (type, len) and the text.
inline std::vector<uint8_t> ReplyFrame(uint32_t type, const std::string& text, uint32_t magic = 0xFEFCFEFCu,
                                       int body_len_override = INT_MIN, uint32_t msg_len_override = UINT32_MAX,
                                       uint32_t flag = 0) {
  int body_len = body_len_override == INT_MIN ? static_cast<int>(32 + text.size()) : body_len_override;
  std::vector<uint8_t> f(56 + 32 + text.size(), 0);
  Put32(f, 48, magic);
  Put32(f, 52, (static_cast<uint32_t>(body_len) & 0x0FFFFFFFu) | (flag << 28));
  Put32(f, 56 + 24, type);
  Put32(f, 56 + 28, msg_len_override == UINT32_MAX ? static_cast<uint32_t>(text.size()) : msg_len_override);
  std::memcpy(&f[88], text.data(), text.size());
  return f;
}

inline std::string AckText(uint64_t seq, const std::string& code = "0") {
  return "{\"error_code\":\"" + code + "\",\"sequence\":\"" + std::to_string(seq) + "\"}";
}

// Reads one frame the module sent: header and body.
struct SentFrame {
  std::vector<uint8_t> header;
  std::vector<uint8_t> body;
  uint32_t Flag() const { return Get32(&header[52]) >> 28; }
  int BodyLen() const { return static_cast<int>(Get32(&header[52]) << 4) >> 4; }
  uint32_t Type() const { return Get32(&body[24]); }
  std::string Payload() const {
    uint32_t n = Get32(&body[28]);
    return std::string(reinterpret_cast<const char*>(&body[32]), n);
  }
};

inline bool ReadFrame(int fd, SentFrame* f) {
  f->header.resize(56);
  if (!ReadAll(fd, f->header.data(), 56)) return false;
  int n = f->BodyLen();
  if (n < 0 || n > (64 << 20)) return false;
  f->body.resize(static_cast<size_t>(n));
  return ReadAll(fd, f->body.data(), f->body.size());
}

}  // namespace qmtest

#endif  // TESTS_KERNEL_KHOST_FIXTURE_H
