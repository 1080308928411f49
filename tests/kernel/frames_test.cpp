// Frames and texts of the data-server link: golden bytes, the encryption
// boundary, hostile replies and the acknowledgement parser.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <sys/socket.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "khost_fixture.h"
#include "testkit/wire.h"

namespace {

using qmtest::Get32;
using qmtest::HostedModule;
using qmtest::Put32;
using qmtest::TcpPair;

// Compares what the module puts on the wire with frames built by hand, and feeds it handmade
// replies, good and damaged. SetTask gives the module its identity and crypto setting before it
// builds or sends a frame. In the socket tests the module works on one end of a connected pair
// while the test plays the data server on the other. The offsets used throughout follow from one
// layout: 56 bytes of packet header, then a body of 24 bytes of module header, 8 of message header
// and the payload, which so starts at byte 88.
const char kUuid[] = "4f1c2a9e-0b7d-4c55-9e1a-7a3b2c1d0e9f";

class Frames : public HostedModule {
 protected:
  // The uuid, task number 42 and start time are fixed because the expected texts below repeat
  // them; only what a case varies is a parameter.
  void SetTask(int is_cdp = 1, int crypto = 0, const std::string& path = "/pool/cdp",
               const std::string& name = "host-a") {
    qm_test_set_task(kUuid, name.c_str(), path.c_str(), 42, 1700000000123456LL, is_cdp, 8, crypto);
  }
};

TEST_F(Frames, GoldenRecordFrame) {
  SetTask();
  qm_test_set_packet_magic(0x11223344);
  // A record head (seq 9, volume "sdb1", offset 4096, 4 data bytes) and its data.
  std::vector<uint8_t> rec(296 + 4, 0);
  uint64_t seq = 9, off = 4096;
  std::memcpy(&rec[0], &seq, 8);
  std::memcpy(&rec[8], "sdb1", 4);
  std::memcpy(&rec[280], &off, 8);
  Put32(rec, 292, 4);
  std::memcpy(&rec[296], "DATA", 4);

  std::vector<uint8_t> expect(88 + rec.size(), 0);
  std::memcpy(&expect[0], kUuid, sizeof(kUuid) - 1);
  Put32(expect, 48, 0x11223344);
  // The two lengths nest: 332 counts everything after the 56-byte packet header, while the 308 at
  // offset 76 leaves out the 24 bytes of the module header.
  Put32(expect, 52, 32 + 300);  // body length, flag 0
  Put32(expect, 56, 1);         // module version
  expect[60] = 8;               // module type: CDP
  expect[61] = 8;               // source: CDP agent
  Put32(expect, 76, 8 + 300);   // module header's body length
  Put32(expect, 80, 4);         // message type: data record
  Put32(expect, 84, 300);       // message length
  std::memcpy(&expect[88], rec.data(), rec.size());

  // The 0xEE fill exposes header bytes the module leaves unwritten: the expected frame has zeros
  // wherever no field is set.
  std::vector<uint8_t> got(1024, 0xEE);
  ASSERT_EQ(static_cast<int>(expect.size()),
            qm_test_construct_packet(4, rec.data(), static_cast<int>(rec.size()), got.data(), 1024));
  got.resize(expect.size());
  EXPECT_EQ(expect, got);
}

// The handshake and task-start texts as the data server receives them, with
// the payload's terminating NUL, each acknowledged.
struct TextCase {
  const char* name;
  int is_cdp;
  std::string path;
  std::string host;
  bool handshake;
  std::string expected;
};

class Texts : public Frames, public ::testing::WithParamInterface<TextCase> {};

TEST_P(Texts, GoldenText) {
  const TextCase& k = GetParam();
  SetTask(k.is_cdp, 0, k.path, k.host);
  TcpPair p;
  qmtest::SentFrame f;
  bool read = false;
  // The module's call returns success only once its text is acknowledged, so the server side has
  // to run on a thread of its own; calling both in turn here would leave each waiting for the
  // other.
  std::thread server([&] {
    read = qmtest::ReadFrame(p.b, &f);
    auto ack = qmtest::ReplyFrame(3, qmtest::AckText(1));
    qmtest::WriteAll(p.b, ack.data(), ack.size());
  });
  int ok = k.handshake ? qm_test_send_handshake(p.a) : qm_test_start_task(p.a);
  // The join comes before read and f are looked at, since the server thread writes both.
  server.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(1, ok);
  EXPECT_EQ(k.handshake ? 1u : 2u, f.Type());
  EXPECT_EQ(k.expected + std::string(1, '\0'), f.Payload());
  EXPECT_EQ(static_cast<int>(32 + k.expected.size() + 1), f.BodyLen());
}

// The path goes in as given, so the caller passes it already escaped for JSON.
std::string TaskStart(const char* is_cdp, const std::string& escaped_path) {
  return std::string("{\"control_code\":1,\"control_type\":0,\"kernel_link\": true,\"is_cdp\":") + is_cdp +
         ",\"seq_num\":\"1\",\"task_id\":42,\"task_type\":1,\"task_mode\":4,\"start_time\":\"1700000000123456\","
         "\"storage_path\":\"" + escaped_path + "\",\"module_type\":8}";
}

// Each quote needs a backslash in the text, so the 511 characters grow to 1,022: a buffer sized
// for the plain path would cut it.
const std::string kLongPath(511, '"');
const std::string kLongPathEscaped = [] {
  std::string s;
  for (int i = 0; i < 511; ++i) s += "\\\"";
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Golden, Texts,
    ::testing::Values(
        TextCase{"handshake", 1, "/pool/cdp", "host-a", true,
                 std::string("{\"sequence\":\"1\",\"client_uuid\":\"") + kUuid +
                     "\",\"client_name\":\"host-a\",\"first_connection\":true}"},
        TextCase{"handshake_escapes_the_name", 1, "/pool/cdp", "a\"b\\c\td", true,
                 std::string("{\"sequence\":\"1\",\"client_uuid\":\"") + kUuid +
                     "\",\"client_name\":\"a\\\"b\\\\c\\u0009d\",\"first_connection\":true}"},
        TextCase{"task_start_cdp", 1, "/pool/cdp", "host-a", false, TaskStart("true", "/pool/cdp")},
        TextCase{"task_start_not_cdp", 0, "/pool/cdp", "host-a", false, TaskStart("false", "/pool/cdp")},
        TextCase{"task_start_longest_path_uncut", 1, kLongPath, "host-a", false,
                 TaskStart("true", kLongPathEscaped)}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

// Encrypted only above 48 body bytes, and only the first 48.
TEST_F(Frames, EncryptionBoundary) {
  testkit::AesKey key(qmtest::TestKey());
  // With the 32 header bytes, a payload of 16 makes a body of exactly 48 and stays clear, while 17
  // makes 49 and is flagged 2. Without crypto the same 49 bytes go out unflagged.
  struct { int crypto; int payload; uint32_t flag; } cases[] = {{1, 16, 0}, {1, 17, 2}, {0, 17, 0}, {1, 300, 2}};
  for (const auto& k : cases) {
    SetTask(1, k.crypto);
    std::vector<uint8_t> payload(static_cast<size_t>(k.payload));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x40 + i);
    // The constructed packet is the clear reference for the frame that is sent: its body starts at
    // byte 56.
    std::vector<uint8_t> clear(88 + payload.size());
    ASSERT_EQ(static_cast<int>(clear.size()),
              qm_test_construct_packet(1, payload.data(), k.payload, clear.data(), static_cast<int>(clear.size())));
    TcpPair p;
    ASSERT_EQ(1, qm_test_send_msg(p.a, 1, payload.data(), k.payload));
    qmtest::SentFrame f;
    ASSERT_TRUE(qmtest::ReadFrame(p.b, &f));
    EXPECT_EQ(k.flag, f.Flag()) << k.crypto << "/" << k.payload;
    EXPECT_EQ(32 + k.payload, f.BodyLen());
    std::vector<uint8_t> body = f.body;
    if (k.flag == 2) {
      // The ciphertext must differ before it is decrypted, otherwise a frame that is flagged but
      // sent clear would go unnoticed.
      EXPECT_NE(0, std::memcmp(body.data(), &clear[56], 48));
      ASSERT_TRUE(key.Decrypt(body.data(), 48));
    }
    // The whole body is compared though only 48 bytes were decrypted, which shows that the rest
    // travelled in the clear: for a payload of 300 that is 332 - 48 = 284 bytes.
    EXPECT_EQ(0, std::memcmp(body.data(), &clear[56], body.size())) << k.crypto << "/" << k.payload;
  }
}

// Replies whose header the module must refuse before sizing anything by it.
TEST_F(Frames, HostileReplies) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::string text = qmtest::AckText(1);
  // The lengths sit just outside what is allowed: 31 is one short of the two inner headers, and 32
  // + 1025 is one more than the limit given to the receive call. The flagged body has 8 + 32 = 40
  // bytes, fewer than the 48 that encryption covers.
  std::vector<Case> cases = {
      {"negotiated magic", qmtest::ReplyFrame(3, text, 0x5A5A1234)},
      {"magic 0", qmtest::ReplyFrame(3, text, 0)},
      {"body length 0", qmtest::ReplyFrame(3, text, 0xFEFCFEFCu, 0)},
      {"body length 8", qmtest::ReplyFrame(3, text, 0xFEFCFEFCu, 8)},
      {"body length 31", qmtest::ReplyFrame(3, text, 0xFEFCFEFCu, 31)},
      {"body length -1", qmtest::ReplyFrame(3, text, 0xFEFCFEFCu, -1)},
      {"body length 0x7FFFFFF", qmtest::ReplyFrame(3, text, 0xFEFCFEFCu, 0x7FFFFFF)},
      {"body length 32 + 1025", qmtest::ReplyFrame(3, std::string(1025, ' '))},
      {"flagged body of 40 bytes", qmtest::ReplyFrame(3, std::string(8, ' '), 0xFEFCFEFCu, INT_MIN, UINT32_MAX, 2)},
  };
  std::vector<uint8_t> cut = qmtest::ReplyFrame(3, text);
  // 60 bytes hold the complete packet header and only 4 bytes of the body it announces.
  cut.resize(60);
  cases.push_back({"closed after the header", cut});
  for (const auto& k : cases) {
    TcpPair p;
    qmtest::WriteAll(p.b, k.bytes.data(), k.bytes.size());
    // Closing the sending direction gives a module that waits for more bytes an end of stream
    // instead of a wait.
    shutdown(p.b, SHUT_WR);
    std::vector<uint8_t> out(2048);
    EXPECT_EQ(-1, qm_test_recv_msg(p.a, 32 + 1024, out.data(), 2048)) << k.what;
  }

  // The largest acknowledgement, and a flagged one, are taken.
  {
    TcpPair p;
    // Blanks are enough here, because receiving a message does not parse its text; the result is
    // the body length, 1,056.
    auto f = qmtest::ReplyFrame(3, std::string(1024, ' '));
    qmtest::WriteAll(p.b, f.data(), f.size());
    std::vector<uint8_t> out(2048);
    EXPECT_EQ(32 + 1024, qm_test_recv_msg(p.a, 32 + 1024, out.data(), 2048));
  }
  {
    TcpPair p;
    auto f = qmtest::ReplyFrame(3, qmtest::AckText(5), 0xFEFCFEFCu, INT_MIN, UINT32_MAX, 2);
    // The clear copy has to be taken before the next step encrypts the frame in place.
    std::vector<uint8_t> clear(f.begin() + 56, f.end());
    testkit::AesKey key(qmtest::TestKey());
    ASSERT_TRUE(key.Encrypt(&f[56], 48));
    qmtest::WriteAll(p.b, f.data(), f.size());
    std::vector<uint8_t> out(2048);
    ASSERT_EQ(static_cast<int>(clear.size()), qm_test_recv_msg(p.a, 32 + 1024, out.data(), 2048));
    out.resize(clear.size());
    EXPECT_EQ(clear, out);
  }
}

TEST_F(Frames, AcknowledgementChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int ok;
    // This and seq are compared only where ok is 1, so their values in the refused rows have no
    // effect.
    int error_code;
    unsigned long long seq;
  };
  // A reported error still counts as a received acknowledgement: the result is 1 and the code
  // comes back separately. The result is 0 only when the frame itself is unusable.
  std::vector<Case> cases = {
      {"good", qmtest::ReplyFrame(3, qmtest::AckText(7)), 1, 0, 7},
      {"error 1", qmtest::ReplyFrame(3, qmtest::AckText(7, "1")), 1, 1, 7},
      {"not an acknowledgement", qmtest::ReplyFrame(4, qmtest::AckText(7)), 0, 1, 0},
      {"text longer than the body", qmtest::ReplyFrame(3, qmtest::AckText(7), 0xFEFCFEFCu, INT_MIN, 200), 0, 1, 0},
      {"empty text", qmtest::ReplyFrame(3, ""), 0, 1, 0},
  };
  for (const auto& k : cases) {
    TcpPair p;
    qmtest::WriteAll(p.b, k.bytes.data(), k.bytes.size());
    // Neither preset is an expected value, so an accepted acknowledgement that leaves an output
    // unset fails the comparison.
    int err = -5;
    unsigned long long seq = 99;
    EXPECT_EQ(k.ok, qm_test_recv_ack(p.a, &err, &seq)) << k.what;
    if (k.ok) {
      EXPECT_EQ(k.error_code, err) << k.what;
      EXPECT_EQ(k.seq, seq) << k.what;
    }
  }
}

TEST_F(Frames, ParseAckTable) {
  struct Case {
    const char* what;
    std::string text;
    int ret;
    // Starting from 1 means that a code the parser cannot read still counts as an error, as in the
    // row with an unquoted 0, which returns 0 and leaves the 1 in place.
    int error_code;          // after a preset of 1
    unsigned long long seq;  // after a preset of 77
  };
  std::string big = "{\"error_code\":\"0\",\"sequence\":\"3\"}";
  // Trailing blanks bring the text to exactly 1,024 bytes, the longest accepted; one more blank
  // makes the refused 1,025.
  big += std::string(1024 - big.size(), ' ');
  // A missing field gives -3 and a bad length -1, but an unreadable value does not fail the call:
  // a sequence past 64 bits returns 0 and keeps the preset 77. In the row without a sequence the
  // error code has already been stored as 0.
  std::vector<Case> cases = {
      {"plain", "{\"error_code\":\"0\",\"sequence\":\"12\"}", 0, 0, 12},
      {"error as a number", "{\"error_code\":0,\"sequence\":\"12\"}", 0, 1, 12},
      {"blanks, tabs, newlines", "{ \"error_code\" :\t\"0\",\n \"sequence\" : \"5\" }", 0, 0, 5},
      {"carriage return before the value", "{\"error_code\":\r\"0\",\"sequence\":\"5\"}", 0, 1, 5},
      {"no error_code", "{\"sequence\":\"5\"}", -3, 1, 77},
      {"no sequence", "{\"error_code\":\"0\"}", -3, 0, 77},
      {"largest sequence", "{\"error_code\":\"0\",\"sequence\":\"18446744073709551615\"}", 0, 0,
       18446744073709551615ULL},
      {"sequence past 64 bits", "{\"error_code\":\"0\",\"sequence\":\"18446744073709551616\"}", 0, 0, 77},
      {"negative error of 21 digits", "{\"error_code\":\"-123456789012345678901\",\"sequence\":\"5\"}", 0, 1, 5},
      {"negative error of 22 digits", "{\"error_code\":\"-1234567890123456789012\",\"sequence\":\"5\"}", 0, 1, 5},
      {"negative error of 23 digits", "{\"error_code\":\"-12345678901234567890123\",\"sequence\":\"5\"}", 0, 1, 5},
      {"1,024 bytes", big, 0, 0, 3},
      {"1,025 bytes", big + " ", -1, 1, 77},
      {"empty", "", -1, 1, 77},
  };
  for (const auto& k : cases) {
    int err = 1;
    unsigned long long seq = 77;
    EXPECT_EQ(k.ret, qm_test_parse_ack(k.text.data(), static_cast<int>(k.text.size()), &err, &seq)) << k.what;
    EXPECT_EQ(k.error_code, err) << k.what;
    EXPECT_EQ(k.seq, seq) << k.what;
  }
  // The two refused lengths are the 1,025-byte text and the empty one; one row each lacks
  // error_code and sequence.
  EXPECT_EQ(2, khost_log_count("ParseAck: len["));
  EXPECT_EQ(1, khost_log_count("ParseAck: error_code not found"));
  EXPECT_EQ(1, khost_log_count("ParseAck: sequence not found"));
}

}  // namespace

namespace {

// Acknowledgement frames with random bytes changed and random cuts: each is
// taken or refused, never read past (the sanitizer build checks).
TEST_F(Frames, HostileSweepOfAcknowledgements) {
  // The fixed seed repeats the same frames in every run, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  const std::vector<uint8_t> good = qmtest::ReplyFrame(3, qmtest::AckText(7));
  int taken = 0;
  for (int i = 0; i < 1500; ++i) {
    std::vector<uint8_t> f = good;
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      // Mostly the header and the message header, where the lengths are.
      size_t at = (rng() % 4 != 0) ? 48 + rng() % 40 : rng() % f.size();
      f[at] = static_cast<uint8_t>(rng());
    }
    // About one frame in five is cut, to a length from 0 up to one byte less than the whole.
    if (rng() % 5 == 0) f.resize(rng() % f.size());
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    // A frame cut to nothing writes no bytes, so the module sees only the end of the stream.
    if (!f.empty()) qmtest::WriteAll(sv[1], f.data(), f.size());
    shutdown(sv[1], SHUT_WR);
    int err = -5;
    unsigned long long seq = 0;
    int ok = qm_test_recv_ack(sv[0], &err, &seq);
    ASSERT_TRUE(ok == 0 || ok == 1);
    taken += ok;
    close(sv[0]);
    close(sv[1]);
  }
  // If every frame were refused, the sweep would no longer reach the code behind the header
  // checks.
  EXPECT_GT(taken, 0);
}

}  // namespace
