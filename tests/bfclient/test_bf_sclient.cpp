// The one-shot client against the loopback test server (and, for the unix
// socket, against the basic library's own listener).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "bfclient2/bf_client.h"
#include "bfclient2/bf_sclient.h"
#include "libbasic/bl_network.h"
#include "libbasic/bl_timeouts.h"
#include "test_bf_client_support.h"
#include "testkit/test_server.h"
#include "testkit/wire.h"
#include "testkit/refusing_port.h"

using fw::BfSClient;

namespace {

struct Answer {
    int rc = -1;
    std::string body;
    bool null_out = false;
};

// SendData with output pointers, run on its own thread while the test plays
// the server.
std::future<Answer> SendAsync(BfSClient* client, const std::string& request) {
    return std::async(std::launch::async, [client, request]() {
        Answer a;
        void* out = reinterpret_cast<void*>(1);
        int out_len = -1;
        a.rc = client->SendData(request.data(), static_cast<int>(request.size()), &out, &out_len);
        a.null_out = out == nullptr;
        if (a.rc == 0 && out != nullptr) a.body.assign(static_cast<char*>(out), static_cast<size_t>(out_len));
        if (a.rc == 0) free(out);
        return a;
    });
}

testkit::Header AnswerHeader(int32_t body_len, uint8_t flags = 0) {
    testkit::Header h;
    h.magic = bftest::kServerMagic;
    h.body_len = body_len;
    h.flags = flags;
    return h;
}

// A request's own time limit, in seconds, where the test is not about it:
// connecting and authenticating share the request's deadline, and on a
// loaded machine under a sanitizer the authentication alone outlasted 1 s.
constexpr uint32_t kNoDeadlineInPlayS = bftest::kEventWaitMs / 1000;

// Makes `client` connect and authenticate through a first exchange that the
// server answers, so that a later request with a short limit spends it on
// its own send and answer only (one authentication serves a connection).
void ConnectAndAuthenticate(BfSClient* client, testkit::TestServer* server, bool crypto) {
    client->SetAckTimeout(kNoDeadlineInPlayS);
    std::future<Answer> answer = SendAsync(client, "hello");
    testkit::Packet packet;
    ASSERT_TRUE(server->WaitPacket(&packet, bftest::kEventWaitMs));
    ASSERT_TRUE(server->Send(AnswerHeader(0), bftest::Bytes(2, 1), crypto));
    ASSERT_EQ(BfSClient::BF_SHORT_CLIENT_OK, answer.get().rc);
}

}  // namespace

TEST(BfSClientTest, ResultTable) {
    enum Script { kAnswer, kSilent, kClose };
    const struct {
        const char* name;
        bool crypto;
        testkit::AuthFault fault;
        Script script;
        int expected;
    } cases[] = {
        {"answer in clear", false, testkit::AuthFault::None, kAnswer, BfSClient::BF_SHORT_CLIENT_OK},
        {"answer with encryption", true, testkit::AuthFault::None, kAnswer, BfSClient::BF_SHORT_CLIENT_OK},
        {"no answer in time", true, testkit::AuthFault::None, kSilent, BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT},
        {"connection closed", false, testkit::AuthFault::None, kClose, BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED},
        {"authentication refused", true, testkit::AuthFault::WrongRandEcho, kSilent,
         BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED},
        {"authentication dropped", true, testkit::AuthFault::CloseAfterRequest, kSilent,
         BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TestServer::Options options = bftest::ServerOptions(c.crypto);
        options.auth_fault = c.fault;
        testkit::TestServer server;
        ASSERT_TRUE(server.Start(options));
        BfSClient client("127.0.0.1", server.Port(), kNoDeadlineInPlayS, c.crypto);
        if (c.script == kSilent && c.fault == testkit::AuthFault::None) {
            ConnectAndAuthenticate(&client, &server, c.crypto);
            client.SetAckTimeout(1);
        }
        const std::string request = "{\"control_type\":\"1\"}";
        std::future<Answer> answer = SendAsync(&client, request);
        if (c.fault == testkit::AuthFault::None) {
            testkit::Packet packet;
            ASSERT_TRUE(server.WaitPacket(&packet, bftest::kEventWaitMs));
            EXPECT_EQ(request, bftest::AsString(packet.body));
            EXPECT_EQ(bftest::LinkMagic(c.crypto), packet.header.magic);
            EXPECT_EQ(0u, packet.header.seq);
            EXPECT_EQ("", packet.header.uuid);
            // An answer over 48 bytes comes with its head enciphered.
            if (c.script == kAnswer) {
                ASSERT_TRUE(server.Send(AnswerHeader(0), bftest::Bytes(100, 1), c.crypto));
            }
            if (c.script == kClose) {
                ASSERT_TRUE(server.DropConnection());
            }
        }
        const Answer a = answer.get();
        EXPECT_EQ(c.expected, a.rc);
        if (c.script == kAnswer) {
            EXPECT_EQ(bftest::AsString(bftest::Bytes(100, 1)), a.body);
        }
        EXPECT_EQ(0, server.ProtocolErrors()) << server.LastProtocolError();
    }
}

TEST(BfSClientTest, RefusedBeforeConnecting) {
    testkit::TestServer server;
    ASSERT_TRUE(server.Start(bftest::ServerOptions(false)));
    const char body[] = "x";
    void* out = nullptr;
    int out_len = 0;
    BfSClient good("127.0.0.1", server.Port(), 1, false);
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PARAM, good.SendData(body, 0, &out, &out_len));
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PARAM, good.SendData(nullptr, 1, &out, &out_len));
    BfSClient no_address;
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_IP, no_address.SendData(body, 1, nullptr, nullptr));
    BfSClient bad_port("127.0.0.1", -1, 1, false);
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PORT, bad_port.SendData(body, 1, nullptr, nullptr));
    bad_port.SetServerPort(65536 + server.Port());
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_INVALID_PORT, bad_port.SendData(body, 1, nullptr, nullptr));
    EXPECT_EQ(0, server.Accepted());

    const testkit::RefusingPort nobody;
    ASSERT_NE(0, nobody.Port());
    BfSClient closed("127.0.0.1", nobody.Port(), 1, false);
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_CONNECT_FAILED, closed.SendData(body, 1, nullptr, nullptr));
}

// From 48 body bytes on the head is enciphered and flagged; below, the body
// goes in clear. One authentication serves every request of a connection.
TEST(BfSClientTest, HeadRuleAndOneAuthenticationPerConnection) {
    testkit::TestServer server;
    ASSERT_TRUE(server.Start(bftest::ServerOptions(true)));
    BfSClient client("127.0.0.1", server.Port(), kNoDeadlineInPlayS, true);
    for (size_t n : {48u, 40u, 100u}) {
        const std::vector<uint8_t> body = bftest::Bytes(n, static_cast<uint8_t>(n));
        ASSERT_EQ(0, client.SendData(body.data(), static_cast<int>(n), nullptr, nullptr)) << n;
        testkit::Packet packet;
        ASSERT_TRUE(server.WaitPacket(&packet, bftest::kEventWaitMs)) << n;
        EXPECT_EQ(body, packet.body) << n;
        const bool flagged = (packet.header.flags & testkit::kFlagEncrypted) != 0;
        EXPECT_EQ(n >= 48, flagged) << n;
        EXPECT_EQ(n >= 48, packet.raw_body != packet.body) << n;
    }
    EXPECT_EQ(1, server.Accepted());
    EXPECT_EQ(1, server.Authenticated());
    EXPECT_EQ(0, server.ProtocolErrors()) << server.LastProtocolError();
}

// Answers the client must not act on: lengths it may not allocate, and an
// enciphered head the body cannot hold.
TEST(BfSClientTest, AnswerLengthsAndFlags) {
    const struct {
        const char* name;
        int32_t announced;
        size_t sent;
        uint8_t flags;
        int expected;
        bool null_out;
    } cases[] = {
        {"empty body", 0, 0, 0, BfSClient::BF_SHORT_CLIENT_OK, true},
        {"negative length", -16, 0, 0, BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED, true},
        {"above the bound", fw::BF_DEFAULT_MAX_RECV_BODY_LEN + 1, 0, 0, BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED,
         true},
        {"short enciphered body", 40, 40, testkit::kFlagEncrypted, BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED, true},
        {"body cut short", 100, 10, 0, BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TestServer server;
        ASSERT_TRUE(server.Start(bftest::ServerOptions(true)));
        BfSClient client("127.0.0.1", server.Port(), kNoDeadlineInPlayS, true);
        if (c.expected == BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT) {
            ConnectAndAuthenticate(&client, &server, true);
            client.SetAckTimeout(1);
        }
        std::future<Answer> answer = SendAsync(&client, "request");
        testkit::Packet packet;
        ASSERT_TRUE(server.WaitPacket(&packet, bftest::kEventWaitMs));
        std::vector<uint8_t> raw = testkit::EncodeHeader(AnswerHeader(c.announced, c.flags));
        const std::vector<uint8_t> body = bftest::Bytes(c.sent, 3);
        raw.insert(raw.end(), body.begin(), body.end());
        ASSERT_TRUE(server.SendRaw(raw.data(), raw.size()));
        const Answer a = answer.get();
        EXPECT_EQ(c.expected, a.rc);
        EXPECT_EQ(c.null_out, a.null_out);
    }
}

TEST(BfSClientTest, UnixSocketInAPrivateDirectory) {
    char dir[] = "/tmp/bf_sclient_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string server_path = std::string(dir) + "/server.sock";
    bl::BlNetwork listener;
    ASSERT_EQ(0, listener.NetSetCommWay(2));
    ASSERT_EQ(0, listener.NetInit2(server_path));
    ASSERT_EQ(0, listener.NetListen());

    std::string client_path;
    {
        BfSClient client(server_path.c_str(), kNoDeadlineInPlayS);
        // A second client on the same thread gets a file of its own.
        BfSClient other(server_path.c_str(), kNoDeadlineInPlayS);
        std::future<Answer> answer = SendAsync(&client, "over a unix socket");
        const int fd = listener.NetAccept2();
        ASSERT_GT(fd, 0);
        sockaddr_un peer{};
        socklen_t len = sizeof(peer);
        ASSERT_EQ(0, getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len));
        client_path = peer.sun_path;
        char head[56];
        ASSERT_EQ(0, bl::BlNetwork::NetRecv(fd, sizeof(head), head, kNoDeadlineInPlayS));
        std::string body(18, '\0');
        ASSERT_EQ(0, bl::BlNetwork::NetRecv(fd, 18, &body[0], kNoDeadlineInPlayS));
        EXPECT_EQ("over a unix socket", body);
        std::vector<uint8_t> reply = testkit::EncodeHeader(AnswerHeader(2));
        reply.push_back('o');
        reply.push_back('k');
        ASSERT_EQ(0, bl::BlNetwork::NetSend(fd, static_cast<int>(reply.size()), reinterpret_cast<char*>(reply.data())));
        const Answer a = answer.get();
        EXPECT_EQ(0, a.rc);
        EXPECT_EQ("ok", a.body);
        close(fd);

        ASSERT_EQ(0u, client_path.rfind(fw::CLIENT_SOCKE_PATH, 0)) << client_path;
        const std::string client_dir = client_path.substr(0, client_path.rfind('/'));
        struct stat st;
        ASSERT_EQ(0, stat(client_dir.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777);
        EXPECT_NE(client_dir + "/", std::string(fw::CLIENT_SOCKE_PATH));

        std::future<Answer> second = std::async(std::launch::async, [&other]() {
            Answer r;
            r.rc = other.SendData("x", 1, nullptr, nullptr);
            return r;
        });
        const int fd2 = listener.NetAccept2();
        ASSERT_GT(fd2, 0);
        EXPECT_EQ(0, second.get().rc);
        len = sizeof(peer);
        ASSERT_EQ(0, getpeername(fd2, reinterpret_cast<sockaddr*>(&peer), &len));
        EXPECT_NE(client_path, std::string(peer.sun_path));
        close(fd2);
    }
    // Both the file and its directory are gone with the client.
    EXPECT_NE(0, access(client_path.c_str(), F_OK));
    EXPECT_NE(0, access(client_path.substr(0, client_path.rfind('/')).c_str(), F_OK));
    listener.NetShutdown();
    unlink(server_path.c_str());
    rmdir(dir);
}

// The time limit covers the whole answer. A server that trickles it (a byte
// every 300 ms, never 1 s apart) would need about 50 s for this one; the
// client gives up once its 1 s are over. The bound asserted is loose so that
// a loaded machine cannot break it; the trickle alone would exceed it sixfold.
TEST(BfSClientTest, TrickledAnswerEndsAtTheDeadline) {
    testkit::TestServer server;
    ASSERT_TRUE(server.Start(bftest::ServerOptions(false)));
    BfSClient client("127.0.0.1", server.Port(), 1, false);
    std::future<Answer> answer = SendAsync(&client, "request");
    testkit::Packet packet;
    ASSERT_TRUE(server.WaitPacket(&packet, bftest::kEventWaitMs));

    std::vector<uint8_t> raw = testkit::EncodeHeader(AnswerHeader(100));
    const std::vector<uint8_t> body = bftest::Bytes(100, 5);
    raw.insert(raw.end(), body.begin(), body.end());
    std::atomic<bool> stop(false);
    const auto start = std::chrono::steady_clock::now();
    std::thread trickle([&]() {
        for (size_t i = 0; i < raw.size() && !stop.load(); ++i) {
            if (!server.SendRaw(&raw[i], 1)) return;
            for (int t = 0; t < 6 && !stop.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const Answer a = answer.get();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop.store(true);
    trickle.join();
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT, a.rc);
    EXPECT_TRUE(a.null_out);
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

// An answer that arrives in pieces within the limit is put together whole.
TEST(BfSClientTest, AnswerInPiecesWithinTheLimit) {
    testkit::TestServer server;
    ASSERT_TRUE(server.Start(bftest::ServerOptions(false)));
    BfSClient client("127.0.0.1", server.Port(), 30, false);
    std::future<Answer> answer = SendAsync(&client, "request");
    testkit::Packet packet;
    ASSERT_TRUE(server.WaitPacket(&packet, bftest::kEventWaitMs));
    std::vector<uint8_t> raw = testkit::EncodeHeader(AnswerHeader(100));
    const std::vector<uint8_t> body = bftest::Bytes(100, 9);
    raw.insert(raw.end(), body.begin(), body.end());
    // Cuts inside the header, at its end, inside the body.
    const size_t cuts[] = {0, 20, 56, 57, 120, raw.size()};
    for (size_t i = 0; i + 1 < sizeof(cuts) / sizeof(cuts[0]); ++i) {
        ASSERT_TRUE(server.SendRaw(&raw[cuts[i]], cuts[i + 1] - cuts[i]));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Answer a = answer.get();
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_OK, a.rc);
    EXPECT_EQ(bftest::AsString(body), a.body);
}

namespace {

// A loopback listener that accepts nothing: a connection completes into its
// queue and is then never read. Closing it resets what is queued.
struct NeverReadingListener {
    NeverReadingListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~NeverReadingListener() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd = -1;
    uint16_t port = 0;
};

// Waits for a SendData run on its own thread, `bound` at most. A call still
// blocked then is a failure of the test; `release` (closing the peer's end)
// lets it return so that the test ends on its own instead of hanging.
Answer WithinBound(std::future<Answer>* answer, std::chrono::seconds bound, const std::function<void()>& release) {
    if (answer->wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "SendData did not return within " << bound.count() << " s";
        release();
        if (answer->wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "SendData still blocked after its peer went away\n");
            std::abort();
        }
    }
    return answer->get();
}

}  // namespace

// A peer that accepts and never reads cannot hold the request: a 16 MiB body
// fills the socket buffers, and the send gives up once the request's 1 s
// are over. The bound asserted is loose so that a loaded machine cannot
// break it.
TEST(BfSClientTest, SendToAPeerThatNeverReadsEndsAtTheDeadline) {
    NeverReadingListener peer;
    ASSERT_NE(0, peer.port);
    BfSClient client("127.0.0.1", peer.port, 1, false);
    const std::string body(16 << 20, 'b');
    const auto start = std::chrono::steady_clock::now();
    std::future<Answer> answer = std::async(std::launch::async, [&client, &body]() {
        Answer a;
        a.rc = client.SendData(body.data(), static_cast<int>(body.size()), nullptr, nullptr);
        return a;
    });
    const Answer a = WithinBound(&answer, std::chrono::seconds(20), [&peer]() { peer.Close(); });
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_SEND_FAILED, a.rc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// A time-out of 0 is no licence to wait for ever: it takes the
// acknowledgement wait of the agent's links, lowered here to 1 s.
TEST(BfSClientTest, ZeroTimeOutTakesTheAcknowledgementWait) {
    const uint32_t saved = bl::BlTimeouts::AckWaitMs();
    bl::BlTimeouts::SetAckWaitMs(1000);
    testkit::TestServer server;
    ASSERT_TRUE(server.Start(bftest::ServerOptions(false)));
    BfSClient client("127.0.0.1", server.Port(), 0, false);
    const auto start = std::chrono::steady_clock::now();
    std::future<Answer> answer = SendAsync(&client, "request");
    const Answer a = WithinBound(&answer, std::chrono::seconds(20), [&server]() { server.Stop(); });
    bl::BlTimeouts::SetAckWaitMs(saved);
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT, a.rc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// The authentication answer counts against the request's deadline, not a
// fresh 15 s per byte: a peer that sends a byte every 400 ms (its answer
// would take about 13 s) fails the 1 s request after 1 s.
TEST(BfSClientTest, TrickledAuthenticationEndsAtTheDeadline) {
    NeverReadingListener listener;
    ASSERT_NE(0, listener.port);
    std::atomic<bool> stop(false);
    std::atomic<bool> got_request(false);
    std::thread peer([&]() {
        const int fd = accept(listener.fd, nullptr, nullptr);
        if (fd < 0) return;
        std::vector<uint8_t> request(32);
        if (recv(fd, request.data(), 32, MSG_WAITALL) == 32) {
            got_request.store(true);
            const uint8_t byte = 0xEF;
            for (int i = 0; i < 32 && !stop.load(); ++i) {
                if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
                for (int t = 0; t < 8 && !stop.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        close(fd);
    });
    BfSClient client("127.0.0.1", listener.port, 1, true);
    const auto start = std::chrono::steady_clock::now();
    const int rc = client.SendData("request", 7, nullptr, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop.store(true);
    peer.join();
    EXPECT_TRUE(got_request.load());
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED, rc);
    EXPECT_LT(elapsed, std::chrono::seconds(6));
}

// An address whose SYN goes nowhere: in a network namespace of a child
// process, a veth pair whose far end is up but owns no address, and a
// permanent neighbour entry naming a hardware address nobody has. The frame
// is dropped, nothing answers, and a blocking connect would wait out the
// kernel's two minutes of SYN retries. The request's 1 s ends it. The child
// times the request alone (setting the namespace up takes seconds on a
// loaded machine) and is killed if it outlives its bound, which takes its
// namespace with it.
TEST(BfSClientTest, ConnectToAnAddressThatDropsTheSynEndsAtTheDeadline) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    const int kSetupFailed = 100;
    int timing[2];
    ASSERT_EQ(0, pipe(timing));
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(timing[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(kSetupFailed);
        const char* const setup =
            "ip link set lo up && ip link add wl0 type veth peer name wl1 && "
            "ip addr add 10.77.0.1/24 dev wl0 && ip link set wl0 up && ip link set wl1 up && "
            "ip neigh add 10.77.0.2 lladdr 02:00:00:00:77:02 dev wl0 nud permanent";
        if (std::system(setup) != 0) _exit(kSetupFailed);
        BfSClient client("10.77.0.2", 9, 1, false);
        const auto sent = std::chrono::steady_clock::now();
        const int rc = client.SendData("x", 1, nullptr, nullptr);
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        if (write(timing[1], &ms, sizeof(ms)) != static_cast<ssize_t>(sizeof(ms))) _exit(kSetupFailed + 1);
        _exit(rc);
    }
    close(timing[1]);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        close(timing[0]);
        FAIL() << "the connect did not end within 90 s";
    }
    int64_t request_ms = -1;
    const ssize_t got = read(timing[0], &request_ms, sizeof(request_ms));
    close(timing[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSetupFailed) GTEST_SKIP() << "no network namespace with a veth pair here";
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_CONNECT_FAILED, WEXITSTATUS(status));
    ASSERT_EQ(static_cast<ssize_t>(sizeof(request_ms)), got);
    EXPECT_LT(request_ms, 8000);
}

// A request that failed leaves nothing behind for the next one on the same
// object: not a late answer, not a closed connection, not half a body. The
// next request connects afresh and gets its own answer.
TEST(BfSClientTest, AFailedRequestLeavesNoConnectionForTheNext) {
    enum Fault { kLateAnswer, kPeerCloses, kPeerStopsReading };
    const struct {
        const char* name;
        Fault fault;
        int expected;
    } cases[] = {
        {"answer after the time-out", kLateAnswer, BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT},
        {"connection closed before the answer", kPeerCloses, BfSClient::BF_SHORT_CLIENT_ERROR_RECV_FAILED},
        {"send given up half-way", kPeerStopsReading, BfSClient::BF_SHORT_CLIENT_ERROR_SEND_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TestServer server;
        ASSERT_TRUE(server.Start(bftest::ServerOptions(false)));
        // The failures that come of the time limit have 1 s; the peer's
        // close and the next request are not to be cut by it.
        BfSClient client("127.0.0.1", server.Port(), c.fault == kPeerCloses ? kNoDeadlineInPlayS : 1, false);
        if (c.fault == kPeerStopsReading) {
            // Far more than the socket buffers hold: the send is cut off at
            // the deadline with part of the body on the stream.
            server.SetSilent(true);
            const std::string body(16 << 20, 'b');
            EXPECT_EQ(c.expected, client.SendData(body.data(), static_cast<int>(body.size()), nullptr, nullptr));
            server.SetSilent(false);
        } else {
            std::future<Answer> first = SendAsync(&client, "request 1");
            testkit::Packet packet;
            ASSERT_TRUE(server.WaitPacket(&packet, bftest::kEventWaitMs));
            if (c.fault == kPeerCloses) {
                ASSERT_TRUE(server.DropConnection());
            }
            EXPECT_EQ(c.expected, first.get().rc);
            if (c.fault == kLateAnswer) {
                // Sent if the connection is still there: the client may
                // have let go of it already.
                const std::string late = "answer 1";
                server.SendTo(packet.connection, AnswerHeader(0), std::vector<uint8_t>(late.begin(), late.end()), false);
            }
        }
        client.SetAckTimeout(kNoDeadlineInPlayS);
        std::future<Answer> second = SendAsync(&client, "request 2");
        testkit::Packet packet;
        bool seen = false;
        while (!seen && server.WaitPacket(&packet, bftest::kEventWaitMs)) seen = bftest::AsString(packet.body) == "request 2";
        ASSERT_TRUE(seen) << "the second request never arrived whole";
        EXPECT_EQ(2, packet.connection);
        const std::string own = "answer 2";
        ASSERT_TRUE(server.SendTo(packet.connection, AnswerHeader(0), std::vector<uint8_t>(own.begin(), own.end()), false));
        const Answer a = second.get();
        EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_OK, a.rc);
        EXPECT_EQ(own, a.body);
    }
}

namespace {

// A unix-socket listener whose queue is full: it takes one connection into
// its queue (a backlog of 0 holds one) and never accepts, so the next
// connect has to wait for room.
struct FullUnixListener {
    FullUnixListener() {
        char tmpl[] = "/tmp/bf_sclient_full_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        path = dir + "/server.sock";
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 0) != 0) return;
        filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        // A second connect finds no room: that is the state the test needs.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        full = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EAGAIN;
        if (probe >= 0) close(probe);
    }
    ~FullUnixListener() {
        Close();
        if (filler >= 0) close(filler);
        if (!path.empty()) unlink(path.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
    // Closing the listener refuses whoever waits for room.
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    std::string dir;
    std::string path;
    int fd = -1;
    int filler = -1;
    bool full = false;
};

}  // namespace

// A unix-socket server whose queue is full cannot hold the request: the
// connect has the request's deadline, as over TCP. The bound asserted is
// loose so that a loaded machine cannot break it.
TEST(BfSClientTest, UnixConnectToAFullQueueEndsAtTheDeadline) {
    FullUnixListener listener;
    ASSERT_TRUE(listener.full) << "could not fill the listener's queue";
    BfSClient client(listener.path.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    std::future<Answer> answer = std::async(std::launch::async, [&client]() {
        Answer a;
        a.rc = client.SendData("x", 1, nullptr, nullptr);
        return a;
    });
    const Answer a = WithinBound(&answer, std::chrono::seconds(20), [&listener]() { listener.Close(); });
    EXPECT_EQ(BfSClient::BF_SHORT_CLIENT_ERROR_CONNECT_FAILED, a.rc);
    EXPECT_TRUE(client.IsTimedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}
