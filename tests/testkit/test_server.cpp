// The test server against a plain client written here with raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "testkit/test_server.h"
#include "testkit/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testkit::AuthFault;
using Clock = std::chrono::steady_clock;

// Drives testkit::TestServer over real loopback sockets and checks both what arrives on the wire
// and what the server reports. A test sets opts_, starts the server, connects a Client and, when
// encryption is on, completes the 32-byte authentication exchange before sending packets of a
// 56-byte header and a body. The exchange hands the client the magic number it then puts in its
// packets. Hand-built requests and frames let the tests send malformed input, while the server's
// counters and packet queue show how it was taken.
const char kKeyText[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr uint32_t kServerMagic = 0x13572468u;

// The top byte is cast before the shift because a uint8_t promotes to int, where a value of 0x80
// or more shifted by 24 would not fit.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A plain blocking client socket, closed when it goes out of scope.
class Client {
 public:
  Client() = default;
  // The object owns its descriptor, so a copy would close the same socket twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  bool Connect(uint16_t port, const char* ip = "127.0.0.1") {
    Close();
    // A colon occurs in IPv6 text only, so it is enough to pick the address family.
    const bool v6 = std::strchr(ip, ':') != nullptr;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &a.sin6_addr);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, ip, &a.sin_addr);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    return rc == 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool Write(const Bytes& b) {
    size_t sent = 0;
    while (sent < b.size()) {
      // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE would end the whole test
      // process.
      ssize_t r = send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads up to n bytes, stopping early at end of stream or after timeout_ms.
  Bytes Read(size_t n, int timeout_ms) {
    Bytes out;
    // One deadline covers the whole read, so data trickling in cannot stretch the wait beyond
    // timeout_ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p = {fd_, POLLIN, 0};
      // Running out of time leaves closed_ alone, which lets callers tell a quiet server from one
      // that hung up.
      if (left <= 0 || poll(&p, 1, left) != 1) break;
      uint8_t buf[4096];
      // Asking for no more than is still missing leaves the bytes of a following message in the
      // socket for the next Read.
      ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) {
        closed_ = true;
        break;
      }
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True once the server has closed its end (end of stream or reset).
  bool SeesClose(int timeout_ms) {
    // Whatever still arrives ahead of the end of stream is read and thrown away, since the close
    // shows only after those bytes are consumed.
    Read(1 << 20, timeout_ms);
    return closed_;
  }
  bool closed() const { return closed_; }

  // A null key makes a raw request instead of an enciphered one. On success *magic holds the
  // number the server expects in later packets. A failure is recorded here with its reason, so
  // callers need only test the result.
  bool Authenticate(const testkit::AesKey* key, uint32_t* magic) {
    std::string why;
    bool ok = testkit::RequestAuth(fd_, key, magic, 2000, &why);
    if (!ok) ADD_FAILURE() << why;
    return ok;
  }

 private:
  int fd_ = -1;
  // Set by Read at end of stream or on a socket error and not reset by Connect or Close, so it
  // speaks for the object's whole life. The tests connect each Client once.
  bool closed_ = false;
};

// Bytes step by 7 and wrap at 256: seed 3 gives 3, 10, 17. Two different seeds differ at every
// position, so a body mixed up with another one cannot compare equal.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The body goes out exactly as given and h.body_len is not adjusted to it. Callers encipher the
// body first where needed and can announce a length that does not match.
Bytes Frame(const testkit::Header& h, const Bytes& body) {
  Bytes out = testkit::EncodeHeader(h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A hand-built 32-byte request; the body enciphered when crypto_type is 4.
Bytes AuthRequestBytes(uint32_t crypto_type, int32_t data_len, uint32_t rand, uint32_t ts,
                       uint32_t magic = 0xEFCFEFCFu) {
  Bytes f(32, 0);
  PutLe32(&f[0], magic);
  PutLe32(&f[4], 0x12345678u);
  PutLe32(&f[8], crypto_type);
  PutLe32(&f[12], static_cast<uint32_t>(data_len));
  PutLe32(&f[16], rand);
  PutLe32(&f[20], ts);
  PutLe32(&f[24], 0x0A0B0C0Du);
  PutLe32(&f[28], 0x01010101u);
  // Only bytes 16 to 31 are enciphered. The magic, crypto type and length before them stay clear,
  // so the receiver can read the type before deciding whether to decipher.
  if (crypto_type == 4) testkit::AesKey(kKeyText).Encrypt(&f[16], 16);
  return f;
}

class TestServerTest : public ::testing::Test {
 protected:
  TestServerTest() : key_(kKeyText) {
    opts_.key_text = kKeyText;
    opts_.packet_magic = kServerMagic;
  }
  // Runs also after a test that failed or stopped the server itself, so Stop has to bear being
  // called again.
  void TearDown() override { server_.Stop(); }

  void StartServer() { ASSERT_TRUE(server_.Start(opts_)); }
  // A fatal assertion in here leaves only this helper, not the calling test; the failure is still
  // recorded.
  void ConnectAndAuthenticate(Client* c) {
    ASSERT_TRUE(c->Connect(server_.Port()));
    uint32_t magic = 0;
    ASSERT_TRUE(c->Authenticate(&key_, &magic));
    ASSERT_EQ(magic, kServerMagic);
  }

  testkit::AesKey key_;
  testkit::TestServer::Options opts_;
  testkit::TestServer server_;
};

TEST_F(TestServerTest, AnswersHandBuiltRequestsInTheirCryptoType) {
  StartServer();
  for (uint32_t type : {4u, 1u}) {
    SCOPED_TRACE(type);
    Client c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    // The raw request carries the senseless length -99 to show that the length is not checked for
    // type 1. An enciphered request must say 16.
    ASSERT_TRUE(c.Write(AuthRequestBytes(type, type == 4 ? 16 : -99, 0xCAFEBABEu, 1700000000u)));
    Bytes a = c.Read(32, 2000);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(Le32(&a[0]), 0xEFCFEFCFu);
    EXPECT_EQ(Le32(&a[8]), type);
    if (type == 4) {
      EXPECT_EQ(Le32(&a[12]), 16u);
      ASSERT_TRUE(key_.Decrypt(&a[16], 16));
    }
    // The answer echoes the random value at offset 16 but returns the timestamp at 28, although
    // the request had it at 20. Offset 24 brings the server's packet magic.
    EXPECT_EQ(Le32(&a[16]), 0xCAFEBABEu);
    EXPECT_EQ(Le32(&a[24]), kServerMagic);
    EXPECT_EQ(Le32(&a[28]), 1700000000u);
  }
  EXPECT_TRUE(server_.WaitAuthenticated(2, wardlentest::kEventWaitMs));
  EXPECT_EQ(server_.ProtocolErrors(), 0);
}

// Each fault is tried twice: a raw client checks the exact bytes of the bad answer, then
// RequestAuth must refuse the same answer. Without the first half, a fault that was never produced
// could go unnoticed as long as RequestAuth failed for some other reason.
TEST_F(TestServerTest, EveryAuthFaultShowsOnTheWireAndFailsTheRequester) {
  struct Case {
    AuthFault fault;
    const char* name;
    bool answers;
    bool closes;
    bool good_magic;
    uint32_t type;
    int32_t data_len;  // checked for type 4 only
    // Added to the values sent, 1000 and 2000, to get the echo expected: a rand_delta of 1 means
    // the answer must carry 1001.
    uint32_t rand_delta, ts_delta;
  };
  const Case cases[] = {
      {AuthFault::Silence, "silence", false, false, false, 0, 0, 0, 0},
      {AuthFault::CloseAfterRequest, "close", false, true, false, 0, 0, 0, 0},
      {AuthFault::WrongRandEcho, "rand echo", true, false, true, 4, 16, 1, 0},
      {AuthFault::WrongTimestampEcho, "timestamp echo", true, false, true, 4, 16, 0, 1},
      {AuthFault::RawAnswer, "raw answer", true, false, true, 1, 0, 0, 0},
      {AuthFault::LengthTooLong, "data_len 32", true, false, true, 4, 32, 0, 0},
      {AuthFault::LengthNegative, "data_len -16", true, false, true, 4, -16, 0, 0},
      {AuthFault::LengthShort, "data_len 8", true, false, true, 4, 8, 0, 0},
      {AuthFault::BadMagic, "magic", true, false, false, 4, 16, 0, 0},
  };
  StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetAuthFault(c.fault);
    Client raw;
    ASSERT_TRUE(raw.Connect(server_.Port()));
    ASSERT_TRUE(raw.Write(AuthRequestBytes(4, 16, 1000, 2000)));
    // Read returns as soon as the answer or the close arrives, so 2000 ms is only an upper limit
    // there. Silence has to be waited out in full, hence the short 300 ms.
    Bytes a = raw.Read(32, c.answers || c.closes ? 2000 : 300);
    if (!c.answers) {
      EXPECT_TRUE(a.empty());
      EXPECT_EQ(raw.closed(), c.closes);
    } else {
      ASSERT_EQ(a.size(), 32u);
      EXPECT_EQ(Le32(&a[0]) == 0xEFCFEFCFu, c.good_magic);
      EXPECT_EQ(Le32(&a[8]), c.type);
      if (c.type == 4) {
        EXPECT_EQ(static_cast<int32_t>(Le32(&a[12])), c.data_len);
        // Sixteen enciphered bytes follow even where data_len claims 32, 8 or -16, so only the
        // announced length is wrong in those rows.
        ASSERT_TRUE(key_.Decrypt(&a[16], 16));
      }
      EXPECT_EQ(Le32(&a[16]), 1000 + c.rand_delta);
      EXPECT_EQ(Le32(&a[24]), kServerMagic);
      EXPECT_EQ(Le32(&a[28]), 2000 + c.ts_delta);
    }

    Client requester;
    ASSERT_TRUE(requester.Connect(server_.Port()));
    // A marker value: a failed exchange must leave the caller's magic untouched.
    uint32_t magic = 77;
    EXPECT_FALSE(testkit::RequestAuth(requester.fd(), &key_, &magic, 300));
    EXPECT_EQ(magic, 77u);
  }
  // The server does not count an exchange it spoiled itself as authenticated. The raw request
  // below is the first to count.
  EXPECT_EQ(server_.Authenticated(), 0);

  // A raw answer is the right one for a raw request.
  server_.SetAuthFault(AuthFault::RawAnswer);
  Client raw_requester;
  ASSERT_TRUE(raw_requester.Connect(server_.Port()));
  uint32_t magic = 0;
  EXPECT_TRUE(raw_requester.Authenticate(nullptr, &magic));
  EXPECT_EQ(magic, kServerMagic);
  EXPECT_EQ(server_.Authenticated(), 1);

  // Back to normal, a client gets through again.
  server_.SetAuthFault(AuthFault::None);
  Client good;
  ConnectAndAuthenticate(&good);
}

TEST_F(TestServerTest, EncryptedPacketsTravelBothWays) {
  StartServer();
  Client c;
  ConnectAndAuthenticate(&c);

  // Client to server: a 100-byte body with its head enciphered, then a clear one.
  const Bytes body = Pattern(100, 3);
  Bytes wire_body = body;
  // Only the first 48 bytes, three AES blocks, are enciphered; the other 52 travel clear. Flag 2
  // tells the server to decipher that head, while 8 merely has to come through unchanged.
  ASSERT_TRUE(key_.Encrypt(wire_body.data(), 48));
  ASSERT_TRUE(c.Write(Frame({"host-1", 7, kServerMagic, 100, 2 | 8}, wire_body)));
  ASSERT_TRUE(c.Write(Frame({"host-1", 8, kServerMagic, 30, 0}, Pattern(30, 9))));

  testkit::Packet p;
  ASSERT_TRUE(server_.WaitPacket(&p, wardlentest::kEventWaitMs));
  EXPECT_EQ(p.header.uuid, "host-1");
  EXPECT_EQ(p.header.seq, 7u);
  EXPECT_EQ(p.header.magic, kServerMagic);
  EXPECT_EQ(p.header.body_len, 100);
  EXPECT_EQ(p.header.flags, 2 | 8);
  EXPECT_EQ(p.body, body);
  // The server keeps both views of a packet: body is deciphered and raw_body is what came over the
  // wire. For the clear packet below the two are equal.
  EXPECT_EQ(p.raw_body, wire_body);
  EXPECT_EQ(p.connection, 1);
  ASSERT_TRUE(server_.WaitPacket(&p, wardlentest::kEventWaitMs));
  EXPECT_EQ(p.header.seq, 8u);
  EXPECT_EQ(p.body, Pattern(30, 9));
  EXPECT_EQ(p.raw_body, p.body);

  // Server to client: only a body longer than 48 bytes gets flag 2.
  struct Case {
    size_t len;
    bool enciphered;
  };
  for (const Case& k : {Case{49, true}, Case{48, false}}) {
    SCOPED_TRACE(k.len);
    testkit::Header h;
    h.seq = 9;
    ASSERT_TRUE(server_.Send(h, Pattern(k.len, 1), true));
    Bytes got = c.Read(56 + k.len, 2000);
    ASSERT_EQ(got.size(), 56 + k.len);
    const testkit::Header gh = testkit::DecodeHeader(got.data());
    EXPECT_EQ(gh.magic, 0xFEFCFEFCu);
    EXPECT_EQ(gh.seq, 9u);
    EXPECT_EQ(gh.body_len, static_cast<int32_t>(k.len));
    EXPECT_EQ(gh.flags, k.enciphered ? 2 : 0);
    Bytes b(got.begin() + 56, got.end());
    if (k.enciphered) {
      // Guards against a packet that sets flag 2 but sends its body in clear.
      EXPECT_NE(b, Pattern(k.len, 1));
      ASSERT_TRUE(key_.Decrypt(b.data(), 48));
    }
    EXPECT_EQ(b, Pattern(k.len, 1));
  }
}

TEST_F(TestServerTest, WithoutEncryptionNoExchangeAndBodiesAsTheyCame) {
  opts_.encrypt = false;
  opts_.key_text.clear();
  StartServer();
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  // Flag 2 is set on purpose over a clear body. With encryption off the server must report the
  // flag but leave the 64 bytes alone.
  ASSERT_TRUE(c.Write(Frame({"", 1, 0xFEFCFEFCu, 64, 2}, Pattern(64, 5))));
  testkit::Packet p;
  ASSERT_TRUE(server_.WaitPacket(&p, wardlentest::kEventWaitMs));
  EXPECT_EQ(p.header.flags, 2);
  EXPECT_EQ(p.body, Pattern(64, 5));
  EXPECT_EQ(p.raw_body, Pattern(64, 5));
  EXPECT_EQ(server_.Authenticated(), 0);

  ASSERT_TRUE(server_.Send(testkit::Header(), Pattern(10, 2), false));
  EXPECT_EQ(c.Read(66, 2000).size(), 66u);
}

TEST_F(TestServerTest, HeartbeatsAreCountedAnsweredAndQueuedOnRequest) {
  struct Case {
    bool answer, queue;
  };
  // A header with body length 0 is a heartbeat, so the 56 bytes are the whole message.
  const Bytes heartbeat = testkit::EncodeHeader({"agent", 0, kServerMagic, 0, 0});
  for (const Case& k : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "answer " << k.answer << " queue " << k.queue);
    opts_.answer_heartbeats = k.answer;
    opts_.queue_heartbeats = k.queue;
    // The options are handed over at Start, so each case runs a server start of its own, stopped
    // at the end of the loop. The count of exactly 2 in every case also shows that counters begin
    // again at zero.
    StartServer();
    Client c;
    ConnectAndAuthenticate(&c);
    ASSERT_TRUE(c.Write(heartbeat));
    ASSERT_TRUE(c.Write(heartbeat));
    // Two answers of 56 bytes make 112. Where none is due, the 300 ms wait also gives the server
    // time to count both heartbeats.
    Bytes answers = c.Read(112, k.answer ? 2000 : 300);
    if (k.answer) {
      ASSERT_EQ(answers.size(), 112u);
      for (size_t off : {size_t(0), size_t(56)}) {
        const testkit::Header h = testkit::DecodeHeader(&answers[off]);
        EXPECT_EQ(h.magic, 0xFEFCFEFCu);
        EXPECT_EQ(h.body_len, 0);
        EXPECT_EQ(h.seq, 0u);
      }
    } else {
      EXPECT_TRUE(answers.empty());
    }
    EXPECT_EQ(server_.Heartbeats(), 2);
    testkit::Packet p;
    EXPECT_EQ(server_.WaitPacket(&p, k.queue ? 2000 : 100), k.queue);
    if (k.queue) {
      EXPECT_EQ(p.header.uuid, "agent");
    }
    server_.Stop();
  }
}

TEST_F(TestServerTest, SilentServerReadsNothingUntilItSpeaksAgain) {
  StartServer();
  Client c;
  ConnectAndAuthenticate(&c);
  server_.SetSilent(true);
  ASSERT_TRUE(c.Write(testkit::EncodeHeader(testkit::Header())));
  // The heartbeat stays unread in the socket, which is why the count is still 0. Once the server
  // speaks again it picks up that same heartbeat, and the client need not resend it.
  EXPECT_TRUE(c.Read(56, 300).empty());
  EXPECT_EQ(server_.Heartbeats(), 0);
  server_.SetSilent(false);
  EXPECT_EQ(c.Read(56, 2000).size(), 56u);
  EXPECT_EQ(server_.Heartbeats(), 1);
}

TEST_F(TestServerTest, ClientProtocolErrorsDropTheConnection) {
  struct Case {
    const char* name;
    bool authenticate_first;
    Bytes bytes;
  };
  // The three packets with a bad length are sent as bare headers. The server has to refuse them
  // from the header alone, because waiting for the body would never end.
  Bytes negative = testkit::EncodeHeader({"", 1, 0, -1, 0});
  Bytes min28 = testkit::EncodeHeader({"", 1, 0, -134217728, 0});
  // One byte above the max_body of 1024 set below, so it tests the limit itself.
  Bytes too_long = testkit::EncodeHeader({"", 1, 0, 1025, 0});
  // Flag 2 promises an enciphered head of 48 bytes, which a 20-byte body cannot hold.
  Bytes short_flagged = Frame({"", 1, 0, 20, 2}, Pattern(20, 0));
  const Case cases[] = {
      {"negative body length", true, negative},
      {"length 0x8000000", true, min28},
      {"body above max_body", true, too_long},
      {"flag 2 on a 20-byte body", true, short_flagged},
      {"auth request with a wrong magic", false, AuthRequestBytes(4, 16, 1, 2, 0xEFCFEFCEu)},
      {"enciphered auth request with data_len 8", false, AuthRequestBytes(4, 8, 1, 2)},
  };
  opts_.max_body = 1024;
  StartServer();
  int errors = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    if (k.authenticate_first) {
      ConnectAndAuthenticate(&c);
    } else {
      ASSERT_TRUE(c.Connect(server_.Port()));
    }
    ASSERT_TRUE(c.Write(k.bytes));
    EXPECT_TRUE(c.SeesClose(2000));
    // Every bad input must raise the count by exactly one. The close is awaited first as the sign
    // that the server has dealt with the bytes.
    EXPECT_EQ(server_.ProtocolErrors(), ++errors);
    EXPECT_FALSE(server_.LastProtocolError().empty());
  }
  testkit::Packet p;
  EXPECT_FALSE(server_.WaitPacket(&p, 50));
}

TEST_F(TestServerTest, ConnectionsDropReconnectAndSendGoesToTheNewest) {
  StartServer();
  Client first, second;
  ConnectAndAuthenticate(&first);
  ConnectAndAuthenticate(&second);
  ASSERT_TRUE(server_.WaitConnections(2, wardlentest::kEventWaitMs));

  // Send goes to the newest connection still open, here the second. The 61 bytes read are the
  // 56-byte header and 5 of body.
  ASSERT_TRUE(server_.Send(testkit::Header(), Pattern(5, 1), false));
  EXPECT_EQ(second.Read(61, 2000).size(), 61u);
  EXPECT_TRUE(first.Read(1, 100).empty());

  ASSERT_TRUE(first.Write(Frame({"", 1, kServerMagic, 4, 1 | 8}, Pattern(4, 0))));
  testkit::Packet p;
  ASSERT_TRUE(server_.WaitPacket(&p, wardlentest::kEventWaitMs));
  // Numbers follow the order of connecting from 1, and an older connection is still read while a
  // newer one exists.
  EXPECT_EQ(p.connection, 1);

  ASSERT_TRUE(server_.DropConnection());
  EXPECT_TRUE(second.SeesClose(2000));
  // With the second connection dropped, the first is the newest left and receives again.
  ASSERT_TRUE(server_.Send(testkit::Header(), Pattern(5, 1), false));
  EXPECT_EQ(first.Read(61, 2000).size(), 61u);

  ASSERT_TRUE(server_.DropConnection());
  EXPECT_TRUE(first.SeesClose(2000));
  EXPECT_FALSE(server_.DropConnection());
  EXPECT_FALSE(server_.Send(testkit::Header(), Pattern(5, 1), false));

  Client third;
  ConnectAndAuthenticate(&third);
  EXPECT_TRUE(server_.WaitConnections(3, wardlentest::kEventWaitMs));
  // Both totals include the two dropped connections.
  EXPECT_EQ(server_.Accepted(), 3);
  EXPECT_EQ(server_.Authenticated(), 3);
  ASSERT_TRUE(server_.Send(testkit::Header(), Pattern(5, 1), false));
  EXPECT_EQ(third.Read(61, 2000).size(), 61u);
}

// Packets in both directions at once keep their order; run under TSan too.
TEST_F(TestServerTest, ConcurrentTrafficKeepsOrder) {
  StartServer();
  Client c;
  ConnectAndAuthenticate(&c);
  constexpr int kCount = 200;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      // A failed Send simply ends the thread; the missing bytes then show in the size check after
      // the join.
      if (!server_.Send({"", static_cast<uint64_t>(i), 0xFEFCFEFCu, 0, 0}, Pattern(60, i), true)) {
        return;
      }
    }
  });
  for (int i = 0; i < kCount; ++i) {
    Bytes body = Pattern(50, static_cast<uint8_t>(i));
    ASSERT_TRUE(key_.Encrypt(body.data(), 48));
    ASSERT_TRUE(c.Write(Frame({"", static_cast<uint64_t>(i), kServerMagic, 50, 2}, body)));
  }
  Bytes got = c.Read(kCount * (56 + 60), 5000);
  // The join comes before the first check of the received data, since leaving the test with the
  // thread still joinable would terminate the process.
  sender.join();
  ASSERT_EQ(got.size(), size_t(kCount) * (56 + 60));
  for (int i = 0; i < kCount; ++i) {
    // Each packet takes 116 bytes, 56 of header and 60 of body, so packet i starts at i * 116.
    const testkit::Header h = testkit::DecodeHeader(&got[i * 116]);
    ASSERT_EQ(h.seq, static_cast<uint64_t>(i));
    ASSERT_EQ(h.flags, 2);
  }
  for (int i = 0; i < kCount; ++i) {
    testkit::Packet p;
    ASSERT_TRUE(server_.WaitPacket(&p, wardlentest::kEventWaitMs));
    ASSERT_EQ(p.header.seq, static_cast<uint64_t>(i));
    ASSERT_EQ(p.body, Pattern(50, static_cast<uint8_t>(i)));
  }
}

TEST_F(TestServerTest, StopIsPromptInEveryState) {
  enum class State { NeverStarted, Idle, MidBody, Silent, AuthSilence, WaitingForAuth };
  for (State s : {State::NeverStarted, State::Idle, State::MidBody, State::Silent,
                  State::AuthSilence, State::WaitingForAuth}) {
    SCOPED_TRACE(static_cast<int>(s));
    testkit::TestServer server;
    Client c;
    if (s != State::NeverStarted) {
      opts_.auth_fault = s == State::AuthSilence ? AuthFault::Silence : AuthFault::None;
      ASSERT_TRUE(server.Start(opts_));
      ASSERT_TRUE(c.Connect(server.Port()));
    }
    uint32_t magic = 0;
    switch (s) {
      case State::MidBody:
        ASSERT_TRUE(testkit::RequestAuth(c.fd(), &key_, &magic, wardlentest::kEventWaitMs));
        // Announces 1000 body bytes and sends none, so Stop meets a server halfway through a
        // packet.
        ASSERT_TRUE(c.Write(testkit::EncodeHeader({"", 1, magic, 1000, 0})));
        break;
      case State::Silent:
        ASSERT_TRUE(testkit::RequestAuth(c.fd(), &key_, &magic, wardlentest::kEventWaitMs));
        server.SetSilent(true);
        ASSERT_TRUE(c.Write(testkit::EncodeHeader(testkit::Header())));
        break;
      case State::AuthSilence:
        ASSERT_TRUE(c.Write(AuthRequestBytes(4, 16, 1, 2)));
        break;
      default:
        break;
    }
    if (s != State::NeverStarted) {
      // Stop is timed only after the connection has been accepted, so that there is a live one to
      // end.
      ASSERT_TRUE(server.WaitConnections(1, wardlentest::kEventWaitMs));
    }
    const auto t0 = Clock::now();
    server.Stop();
    // The second call must be harmless and fits in the same two seconds.
    server.Stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    if (s != State::NeverStarted) {
      EXPECT_TRUE(c.SeesClose(wardlentest::kEventWaitMs));
    }
  }
}

TEST_F(TestServerTest, RestartsAfterStop) {
  StartServer();
  server_.Stop();
  StartServer();
  Client c;
  ConnectAndAuthenticate(&c);
  // The count is 1 because the restart begins afresh, and the client uses the port of the second
  // start.
  EXPECT_EQ(server_.Accepted(), 1);
}

TEST_F(TestServerTest, StartRefusesBadOptions) {
  testkit::TestServer::Options bad = opts_;
  // One character short of the 32-character key.
  bad.key_text = std::string(kKeyText, 31);
  EXPECT_FALSE(server_.Start(bad));
  bad = opts_;
  bad.bind_ip = "127.0.0.300";
  EXPECT_FALSE(server_.Start(bad));

  StartServer();
  testkit::TestServer other;
  bad = opts_;
  // The port is already held by server_, which also proves that the two refused starts left
  // server_ able to start.
  bad.port = server_.Port();
  EXPECT_FALSE(other.Start(bad));
}

TEST_F(TestServerTest, ServesIpv6Loopback) {
  opts_.bind_ip = "::1";
  // A machine without IPv6 cannot bind ::1, so a failed start skips the test instead of failing
  // it.
  if (!server_.Start(opts_)) GTEST_SKIP() << "no IPv6 loopback here";
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port(), "::1"));
  uint32_t magic = 0;
  ASSERT_TRUE(c.Authenticate(&key_, &magic));
  EXPECT_EQ(magic, kServerMagic);
}

}  // namespace
