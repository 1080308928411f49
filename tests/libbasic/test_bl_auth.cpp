/*
 * Tests both sides of the authentication exchange, in which a requester sends a 32-byte frame and
 * receives a magic number in the answer. The requester faces a test server that can be told to
 * answer wrongly, the responder faces an independent requester or hand-made frames, and socket
 * pairs serve where a test needs the raw bytes. Refusals are told apart by the log line on
 * standard error, and the caller's magic must keep its earlier value after each of them. The key
 * and the time limit are shared by the process, so the fixture sets both before every test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "bl_aes_encrypt.h"
#include "libbasic/bl_auth.h"
#include "libbasic/bl_network.h"
#include "libbasic/bl_timeouts.h"
#include "testkit/test_server.h"
#include "testkit/wire.h"

using bl::BlAuth;

namespace {

const char kKey[] = "0123456789abcdef0123456789abcdef";

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text has to be installed before the default schedule is built from it. Tests that
        // reset the cipher must repeat both calls.
        ASSERT_EQ(0, BlAesSetDefaultKeyText(kKey, 32));
        BlAesDefaultInit();
        ASSERT_TRUE(BlAesIsInitialised());
        // An answer that is coming must not miss the exchange's limit on a
        // busy machine; the cases about the limit itself lower it.
        bl::BlTimeouts::SetAuthSeconds(wardlentest::kEventWaitMs / 1000);
    }

    // Opens a loopback connection to the test server. The caller owns the descriptor and closes
    // it.
    int Connect(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        return fd;
    }

    testkit::TestServer::Options ServerOptions(testkit::AuthFault fault = testkit::AuthFault::None) {
        testkit::TestServer::Options o;
        o.key_text = kKey;
        // The number that the server hands out. The tests expect exactly this value in the
        // requester's magic after a success.
        o.packet_magic = 0x13572468;
        o.auth_fault = fault;
        return o;
    }
};

// A connected pair of stream sockets for frame-level tests.
struct SocketPair {
    // Both ends belong to this object and are closed with it, so a thread that uses one has to be
    // joined before the pair goes out of scope.
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        close(a);
        close(b);
    }
};

}  // namespace

TEST_F(AuthTest, RequesterAgainstTheTestPeer) {
    // The same exchange once enciphered and once raw, each against a fresh server so that the wait
    // for one authenticated peer starts from zero.
    for (uint32_t type : {uint32_t(BlAuth::AUTH_CRYPTO_AES), uint32_t(BlAuth::AUTH_CRYPTO_RAW)}) {
        SCOPED_TRACE(type);
        testkit::TestServer server;
        ASSERT_TRUE(server.Start(ServerOptions()));
        const int fd = Connect(server.Port());
        uint32_t magic = 0;
        EXPECT_TRUE(BlAuth::RequestAuth(fd, magic, type));
        EXPECT_EQ(0x13572468u, magic);
        EXPECT_TRUE(server.WaitAuthenticated(1, wardlentest::kEventWaitMs));
        EXPECT_EQ(0, server.ProtocolErrors());
        close(fd);
        server.Stop();
    }
}

TEST_F(AuthTest, RequesterRefusesEveryBadAnswer) {
    using testkit::AuthFault;
    struct Case {
        AuthFault fault;
        const char* log;
    };
    const Case cases[] = {
        {AuthFault::WrongRandEcho, "bad auth response"},
        {AuthFault::WrongTimestampEcho, "bad auth response"},
        {AuthFault::BadMagic, "bad auth response"},
        {AuthFault::RawAnswer, "bad auth response type:1"},  // no raw answer to an enciphered request
        {AuthFault::LengthTooLong, "bad response length:32"},
        {AuthFault::LengthNegative, "bad response length:-16"},
        {AuthFault::LengthShort, "decrypt auth data failed"},
        {AuthFault::Silence, "Recv auth response failed"},
        {AuthFault::CloseAfterRequest, "Recv auth response failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        // Only silence waits for the exchange's limit: keep that wait short.
        bl::BlTimeouts::SetAuthSeconds(c.fault == AuthFault::Silence ? 1 : wardlentest::kEventWaitMs / 1000);
        testkit::TestServer server;
        ASSERT_TRUE(server.Start(ServerOptions(c.fault)));
        const int fd = Connect(server.Port());
        // An unusual value set beforehand. The exchange may change the receive time-out while it
        // runs, and finding 7 seconds again shows that it put the caller's setting back, even
        // after a failure.
        timeval seven{7, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &seven, sizeof(seven));
        // A recognisable start value that the server does not hand out, so any write to it shows.
        uint32_t magic = 0xAAAAAAAA;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(BlAuth::RequestAuth(fd, magic, BlAuth::AUTH_CRYPTO_AES));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.log)) << err;
        EXPECT_EQ(0xAAAAAAAAu, magic);  // untouched on failure
        timeval now{};
        socklen_t len = sizeof(now);
        getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &now, &len);
        EXPECT_EQ(7, now.tv_sec);  // the earlier receive time-out is back
        close(fd);
        server.Stop();
    }
}

// Failures before anything is received: no key schedule, and a dead socket.
TEST_F(AuthTest, RequesterFailsToEncipherOrToSend) {
    SocketPair sp;
    uint32_t magic = 5;
    BlAesUnInit();  // also forgets the key text: nothing can be enciphered
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BlAuth::RequestAuth(sp.a, magic, BlAuth::AUTH_CRYPTO_AES));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Encrypt auth data failed"));
    EXPECT_EQ(5u, magic);
    // Puts the key back, so that the second attempt gets past enciphering and fails at sending.
    ASSERT_EQ(0, BlAesSetDefaultKeyText(kKey, 32));
    BlAesDefaultInit();

    shutdown(sp.b, SHUT_RDWR);
    // With its sending side shut, the socket refuses the write at once instead of buffering it.
    // Such a write can raise SIGPIPE, which would end the test program unless the sender
    // suppresses it.
    shutdown(sp.a, SHUT_WR);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BlAuth::RequestAuth(sp.a, magic, BlAuth::AUTH_CRYPTO_AES));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Send auth request failed"));
    EXPECT_EQ(5u, magic);
}

// A raw answer to a raw request is fine: nothing was enciphered either way.
TEST_F(AuthTest, RawRequestAcceptsARawAnswer) {
    testkit::TestServer server;
    ASSERT_TRUE(server.Start(ServerOptions(testkit::AuthFault::RawAnswer)));
    const int fd = Connect(server.Port());
    uint32_t magic = 0;
    // The same server fault is refused in RequesterRefusesEveryBadAnswer, where the request was
    // enciphered. There a raw answer would mean a downgrade; here it matches the request.
    EXPECT_TRUE(BlAuth::RequestAuth(fd, magic, BlAuth::AUTH_CRYPTO_RAW));
    EXPECT_EQ(0x13572468u, magic);
    close(fd);
    server.Stop();
}

// The request is drawn from the system's random source: two exchanges in the
// same second differ, and the enciphered body decodes to the echoable values.
TEST_F(AuthTest, RequestFrameLayoutAndFreshRandomValues) {
    std::vector<uint8_t> frames[2];
    for (auto& frame : frames) {
        SocketPair sp;
        // The requester waits for an answer after sending, so it runs in a thread of its own while
        // this one reads the frame.
        std::thread requester([&] {
            uint32_t magic = 0;
            BlAuth::RequestAuth(sp.a, magic, BlAuth::AUTH_CRYPTO_AES);
        });
        frame.resize(32);
        ASSERT_EQ(32, recv(sp.b, frame.data(), 32, MSG_WAITALL));
        // No answer will be sent. Closing both directions ends the requester's wait now instead of
        // at the time limit, which keeps the join short.
        shutdown(sp.b, SHUT_RDWR);
        requester.join();
    }
    EXPECT_NE(frames[0], frames[1]);
    const testkit::AuthHeader h = testkit::DecodeAuthHeader(frames[0].data());
    EXPECT_EQ(testkit::kAuthMagic, h.auth_magic);
    EXPECT_EQ(testkit::kCryptoAes, h.crypto_type);
    EXPECT_EQ(16, h.data_len);
    testkit::AesKey key(kKey);
    // Deciphers the second 16 bytes in place, with a key object of the test kit rather than the
    // library under test. The header in front is not enciphered.
    ASSERT_TRUE(key.Decrypt(frames[0].data() + 16, 16));
    const testkit::AuthRequest r = testkit::DecodeAuthRequest(frames[0].data() + 16);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // The subtraction is unsigned, so a timestamp even one second ahead wraps to 4294967295 and
    // fails, just like one that is more than 5 seconds old.
    EXPECT_LE(now - r.timestamp, 5u);
}

TEST_F(AuthTest, ResponderAgainstAnIndependentRequester) {
    for (bool enciphered : {true, false}) {
        SCOPED_TRACE(enciphered);
        SocketPair sp;
        uint32_t handed_out = 0;
        bool answered = false;
        // The thread writes both variables by reference. They may be read only after the join
        // below.
        std::thread responder([&] { answered = BlAuth::ResponseAuth(sp.b, handed_out); });
        testkit::AesKey key(kKey);
        uint32_t got = 0;
        std::string why;
        // A null key asks the test kit for the raw exchange.
        EXPECT_TRUE(testkit::RequestAuth(sp.a, enciphered ? &key : nullptr, &got, wardlentest::kEventWaitMs, &why)) << why;
        responder.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(handed_out, got);
    }
}

TEST_F(AuthTest, ResponderRefusesBadRequests) {
    struct Case {
        uint32_t magic;
        uint32_t type;
        int32_t data_len;
        const char* log;
    };
    // The first case breaks the magic and leaves the length valid. The next two have lengths
    // outside the accepted range. 8 gets past the length check but is not a whole cipher block, so
    // it fails only when deciphered.
    const Case cases[] = {
        {0x12345678u, 4, 16, "bad auth request"},
        {testkit::kAuthMagic, 4, 32, "bad request length:32"},
        {testkit::kAuthMagic, 4, -1, "bad request length:-1"},
        {testkit::kAuthMagic, 4, 8, "decrypt request data failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        SocketPair sp;
        testkit::AuthHeader h;
        h.auth_magic = c.magic;
        h.crypto_type = c.type;
        h.data_len = c.data_len;
        // A full 32 bytes are sent whatever length the header claims, so the refusal comes from
        // the content and not from waiting for missing data.
        std::vector<uint8_t> frame(32, 0);
        const testkit::Block16 hb = testkit::EncodeAuthHeader(h);
        memcpy(frame.data(), hb.data(), 16);
        ASSERT_EQ(32, send(sp.a, frame.data(), 32, 0));
        uint32_t magic = 7;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(BlAuth::ResponseAuth(sp.b, magic));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.log)) << err;
        EXPECT_EQ(7u, magic);
    }
}

// One limit for the whole exchange: a peer that sends its frame a byte every
// 400 ms (never a whole second apart) would finish after about 13 s; with
// a 1 s limit each side gives up after 1 s. The bound
// asserted is loose so that a loaded machine cannot break it; the trickle
// alone would exceed it.
TEST_F(AuthTest, TrickledFrameEndsAtTheExchangesLimit) {
    bl::BlTimeouts::SetAuthSeconds(1);
    for (bool requester : {true, false}) {
        SCOPED_TRACE(requester ? "requester" : "responder");
        SocketPair sp;
        std::atomic<bool> stop(false);
        std::thread trickle([&] {
            // The requester's frame is read first; the responder is sent one.
            if (requester) {
                // Takes the whole request first, as a real peer would, so that the slow bytes
                // reach a requester already waiting for its answer.
                std::vector<uint8_t> request(32);
                if (recv(sp.b, request.data(), 32, MSG_WAITALL) != 32) return;
            }
            const uint8_t byte = 0xEF;
            for (int i = 0; i < 32 && !stop.load(); ++i) {
                if (send(sp.b, &byte, 1, MSG_NOSIGNAL) != 1) return;
                // The 400 ms pause is cut into eight steps of 50 ms, so that after the stop flag
                // is set the thread ends within about one step.
                for (int t = 0; t < 8 && !stop.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        uint32_t magic = 7;
        const bool ok = requester ? BlAuth::RequestAuth(sp.a, magic, BlAuth::AUTH_CRYPTO_AES)
                                  : BlAuth::ResponseAuth(sp.a, magic);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Set as soon as the time is taken, because the join would otherwise last until the
        // trickle has run through.
        stop.store(true);
        trickle.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(7u, magic);
        EXPECT_LT(elapsed, std::chrono::seconds(6));
    }
}

// A caller's earlier deadline ends the exchange before the exchange's own
// limit does.
TEST_F(AuthTest, CallersDeadlineBoundsTheExchange) {
    // The exchange's own limit is far above the 300 ms deadline and the asserted 6 seconds, so
    // only the deadline can end the call in time.
    bl::BlTimeouts::SetAuthSeconds(30);
    SocketPair sp;
    const auto start = std::chrono::steady_clock::now();
    uint32_t magic = 7;
    const bl::BlTime deadline = bl::BlTime::Now(bl::BlTime::MONOTONIC) + bl::BlTime::MilliSeconds(300);
    // The request fits in the socket's buffer, so sending succeeds although nobody reads it. The
    // deadline then ends the wait for the answer.
    EXPECT_FALSE(BlAuth::RequestAuth(sp.a, magic, BlAuth::AUTH_CRYPTO_AES, deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(7u, magic);
}

TEST_F(AuthTest, ParseAuthHeader) {
    struct Case {
        int len;
        uint32_t magic;
        uint32_t type;
        int32_t data_len;
        bool ok;
        int body_len;
        const char* log;
    };
    // The received length is checked before the content, so the first case fails on its 15 bytes
    // although its magic is right. An enciphered header must announce exactly 16 body bytes, while
    // a raw one gets 16 whatever it announces. The magic is logged as an unsigned decimal:
    // 0xCAFEBABE is 3405691582.
    const Case cases[] = {
        {15, testkit::kAuthMagic, 1, 99, false, 0, "Bad auth header length[15]"},
        {16, 0xCAFEBABEu, 1, 0, false, 0, "Bad auth magic[3405691582]"},
        {16, testkit::kAuthMagic, 1, 12345, true, 16, nullptr},  // raw: data_len is not looked at
        {32, testkit::kAuthMagic, 4, 16, true, 16, nullptr},
        {16, testkit::kAuthMagic, 4, 32, false, 0, "Bad auth body length[32]"},
        {16, testkit::kAuthMagic, 4, 0, false, 0, "Bad auth body length[0]"},
    };
    for (const Case& c : cases) {
        testkit::AuthHeader h;
        h.auth_magic = c.magic;
        h.crypto_type = c.type;
        h.data_len = c.data_len;
        std::vector<char> buf(32, 0);
        const testkit::Block16 hb = testkit::EncodeAuthHeader(h);
        memcpy(buf.data(), hb.data(), 16);
        uint32_t type = 0;
        // No valid body length, so a success that forgot to set it would be noticed.
        int body_len = -7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.ok, BlAuth::ParseAuthHeader(buf.data(), c.len, type, body_len)) << c.len;
        const std::string err = testing::internal::GetCapturedStderr();
        // The output values count only after a success, and the accepted cases have a null log
        // text that must not reach find.
        if (c.ok) {
            EXPECT_EQ(c.type, type);
            EXPECT_EQ(c.body_len, body_len);
        } else {
            EXPECT_NE(std::string::npos, err.find(c.log)) << err;
        }
    }
    uint32_t type = 0;
    int body_len = 0;
    // Captured only to keep the expected log line out of the test's output; the text itself is not
    // compared.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BlAuth::ParseAuthHeader(nullptr, 16, type, body_len));
    testing::internal::GetCapturedStderr();
    // The same 16 is the smallest length that the parser accepted above.
    EXPECT_EQ(16, BlAuth::AuthHeaderLen());
}
