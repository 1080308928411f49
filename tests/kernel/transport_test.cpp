// The kernel TCP transport and the requester side of the authentication
// exchange, against the basic library's responder and the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bl_aes_encrypt.h"
#include "khost_fixture.h"
#include "libbasic/bl_auth.h"
#include "testkit/test_server.h"

namespace {

using qmtest::HostedModule;
using qmtest::TcpPair;

class Transport : public HostedModule {};

TEST_F(Transport, AuthenticatesAgainstTheBasicLibraryResponder) {
  ASSERT_EQ(0, BlAesSetDefaultKeyText(qmtest::TestKey(), 32));
  BlAesDefaultInit();
  TcpPair p;
  uint32_t server_magic = 0;
  bool served = false;
  std::thread responder([&] { served = bl::BlAuth::ResponseAuth(p.b, server_magic); });
  unsigned int magic = 0;
  EXPECT_EQ(1, qm_test_request_auth(p.a, &magic));
  responder.join();
  BlAesUnInit();
  EXPECT_TRUE(served);
  EXPECT_EQ(server_magic, magic);
  EXPECT_NE(0u, magic);
}

struct AuthCase {
  const char* name;
  testkit::AuthFault fault;
  bool accepted;
  const char* log_line;
};

class AuthTable : public Transport, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthTable, AcceptanceRules) {
  const AuthCase& k = GetParam();
  testkit::TestServer server;
  testkit::TestServer::Options o;
  o.key_text = qmtest::TestKey();
  o.packet_magic = 0x5A5A1234;
  o.auth_fault = k.fault;
  ASSERT_TRUE(server.Start(o));
  // Only the silent server is waited out: the others answer in real time.
  if (k.fault == testkit::AuthFault::Silence) khost_set_peer_time_scale(0);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  long long s = 0, us = 0;
  ASSERT_EQ(0, qm_test_set_timeout(fd, 0, 30000, &s, &us));  // 300 ms at the test's pace when silent

  unsigned int magic = 7;
  EXPECT_EQ(k.accepted ? 1 : 0, qm_test_request_auth(fd, &magic));
  EXPECT_EQ(k.accepted ? 0x5A5A1234u : 7u, magic);
  if (k.log_line) {
    EXPECT_EQ(1, khost_log_count(k.log_line)) << Log();
  }
  close(fd);
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AuthTable,
    ::testing::Values(AuthCase{"correct", testkit::AuthFault::None, true, nullptr},
                      AuthCase{"raw_answer_with_clear_echoes", testkit::AuthFault::RawAnswer, true, nullptr},
                      AuthCase{"wrong_rand_echo", testkit::AuthFault::WrongRandEcho, false, "bad auth response"},
                      AuthCase{"wrong_timestamp_echo", testkit::AuthFault::WrongTimestampEcho, false,
                               "bad auth response"},
                      AuthCase{"length_8", testkit::AuthFault::LengthShort, false, "bad auth header"},
                      AuthCase{"length_32", testkit::AuthFault::LengthTooLong, false, "bad auth header"},
                      AuthCase{"bad_magic", testkit::AuthFault::BadMagic, false, "bad auth header"},
                      AuthCase{"closes_after_request", testkit::AuthFault::CloseAfterRequest, false,
                               "recv auth header failed"},
                      AuthCase{"silent", testkit::AuthFault::Silence, false, "recv auth header failed"}),
    [](const ::testing::TestParamInfo<AuthCase>& i) { return std::string(i.param.name); });

// Random values from the kernel's source: two requests in the same second
// differ in every random field (a generator seeded with the time would
// repeat them).
TEST_F(Transport, RequestsOfTheSameSecondDiffer) {
  std::vector<std::vector<uint8_t>> seen;
  for (int i = 0; i < 2; ++i) {
    TcpPair p;
    std::vector<uint8_t> req(32);
    std::thread peer([&] {
      qmtest::ReadAll(p.b, req.data(), req.size());
      shutdown(p.b, SHUT_RDWR);
    });
    unsigned int magic = 0;
    EXPECT_EQ(0, qm_test_request_auth(p.a, &magic));
    peer.join();
    seen.push_back(req);
  }
  EXPECT_EQ(0xEFCFEFCFu, qmtest::Get32(&seen[0][0]));
  EXPECT_EQ(4u, qmtest::Get32(&seen[0][8]));
  EXPECT_EQ(16u, qmtest::Get32(&seen[0][12]));
  EXPECT_NE(qmtest::Get32(&seen[0][4]), qmtest::Get32(&seen[1][4]));  // header random value
  EXPECT_NE(0, std::memcmp(&seen[0][16], &seen[1][16], 16));       // enciphered body
}

TEST_F(Transport, AHalfAnswerIsAFailure) {
  TcpPair p;
  std::thread peer([&] {
    uint8_t req[32];
    qmtest::ReadAll(p.b, req, sizeof(req));
    std::vector<uint8_t> half(16, 0);
    qmtest::Put32(half, 0, 0xEFCFEFCFu);
    qmtest::WriteAll(p.b, half.data(), half.size());
    shutdown(p.b, SHUT_WR);
  });
  unsigned int magic = 7;
  EXPECT_EQ(0, qm_test_request_auth(p.a, &magic));
  peer.join();
  EXPECT_EQ(7u, magic);
  EXPECT_EQ(1, khost_log_count("recv auth header failed"));
  EXPECT_EQ(1, khost_log_count("cdp_recv: recv error: ret=0"));
}

// Every transfer cut into pieces of 1 to 7 bytes, one send and one receive
// interrupted and one send finding the socket busy: all bytes arrive.
// On the module's own sender thread, transfers cut into pieces and
// interrupted (a stray signal, dropped) still complete. In a caller's context
// (SEND_START runs in the agent's process) an interruption ends the transfer
// with its error: the signal is the caller's.
TEST_F(Transport, PiecesAndInterruptionsStillCompleteOnTheSendersOwnThread) {
  TcpPair p;
  std::vector<uint8_t> out(5000), back(5000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  std::thread echo([&] {
    std::vector<uint8_t> got(out.size());
    if (qmtest::ReadAll(p.b, got.data(), got.size())) qmtest::WriteAll(p.b, got.data(), got.size());
  });
  khost_set_io_pieces(1, 7);
  khost_inject_send_error(-4);   // EINTR
  EXPECT_EQ(5000, qm_test_cdp_io_as_sender(p.a, 1, out.data(), 5000));
  khost_inject_recv_error(-4);
  EXPECT_EQ(5000, qm_test_cdp_io_as_sender(p.a, 0, back.data(), 5000));
  khost_set_io_pieces(0, 0);
  echo.join();
  EXPECT_EQ(out, back);

  khost_inject_send_error(-4);
  EXPECT_EQ(-4, qm_test_cdp_send(p.a, out.data(), 16));
  khost_inject_recv_error(-4);
  EXPECT_EQ(-4, qm_test_cdp_recv(p.a, back.data(), 16));
}

TEST_F(Transport, BusySocketIsTriedAgain) {
  TcpPair p;
  khost_inject_send_error(-11);
  EXPECT_EQ(4, qm_test_cdp_send(p.a, "abcd", 4));
  char got[4];
  ASSERT_TRUE(qmtest::ReadAll(p.b, got, 4));
  EXPECT_EQ(0, std::memcmp(got, "abcd", 4));
}

TEST_F(Transport, TimeoutsInSecondsAndMicroseconds) {
  TcpPair p;
  long long s = -1, us = -1;
  ASSERT_EQ(0, qm_test_set_timeout(p.a, 0, 30000, &s, &us));
  EXPECT_EQ(30, s);
  EXPECT_EQ(0, us);
  ASSERT_EQ(0, qm_test_set_timeout(p.a, 1, 1500, &s, &us));
  EXPECT_EQ(1, s);
  EXPECT_EQ(500000, us);
}

TEST_F(Transport, ReceiveTimesOutAndReportsTheError) {
  khost_set_peer_time_scale(0);
  TcpPair p;
  long long s, us;
  ASSERT_EQ(0, qm_test_set_timeout(p.a, 0, 30000, &s, &us));
  char buf[8];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-11, qm_test_cdp_recv(p.a, buf, sizeof(buf)));
  // The scaled 0.3 s, not the unscaled 30 s; a loaded machine may add seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(1, khost_log_count("cdp_recv: recv error: ret=-11"));
}

}  // namespace
