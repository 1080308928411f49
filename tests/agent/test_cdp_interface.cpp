// The task-control client against a one-shot control-server peer on
// loopback: what it puts on the wire and how it reads (or refuses) answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "common/cdp_interface.h"
#include "libbasic/bl_timeouts.h"
#include "testkit/cdp_body.h"
#include "testkit/control_server.h"
#include "testkit/one_shot_peer.h"
#include "testkit/refusing_port.h"

namespace {

// A body as a control server might send it: module header with the given
// body_len, message header with type and length, then the payload bytes.
std::vector<uint8_t> Body(int32_t body_len, int32_t type, int32_t len, const std::string& payload) {
    std::vector<uint8_t> b(32 + payload.size(), 0);
    const uint32_t version = 1;
    std::memcpy(&b[0], &version, 4);
    b[4] = 8;
    b[5] = 9;
    std::memcpy(&b[20], &body_len, 4);
    std::memcpy(&b[24], &type, 4);
    std::memcpy(&b[28], &len, 4);
    if (!payload.empty()) std::memcpy(&b[32], payload.data(), payload.size());
    return b;
}

class CdpInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        agenttest::InstallTestKey();
        ASSERT_TRUE(peer_.Start());
        ASSERT_TRUE(client_.Init(0x1234, "127.0.0.1", peer_.Port(), 30, false));
    }

    testkit::OneShotPeer peer_;
    cdp::CdpInterface client_;
};

TEST_F(CdpInterfaceTest, RequestOnTheWireAndAcknowledgementPassedThrough) {
    peer_.AnswerAck(testkit::AckJson(0, 7005));
    EXPECT_EQ(7005, client_.CdpStopTask(42));

    ASSERT_TRUE(peer_.WaitRequests(1, wardlentest::kEventWaitMs));
    const testkit::OneShotRequest r = peer_.Requests()[0];
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(1u, r.body.module_version);
    EXPECT_EQ(8, r.body.module_type);
    EXPECT_EQ(0x34, r.body.source);  // the caller's low byte
    EXPECT_EQ(9, r.body.destination);
    EXPECT_EQ(testkit::kMsgControl, r.body.type);
    EXPECT_EQ(static_cast<int32_t>(r.body.payload.size()), r.body.len);
    EXPECT_EQ(r.body.len + 8, r.body.module_body_len);
    EXPECT_EQ("1", testkit::JsonScalar(r.body.payload, "control_type"));
    EXPECT_EQ("5", testkit::JsonScalar(r.body.payload, "control_code"));
    EXPECT_EQ("0", testkit::JsonScalar(r.body.payload, "sequence"));
    EXPECT_EQ("42", testkit::JsonScalar(r.body.payload, "task_id"));
}

TEST_F(CdpInterfaceTest, EachRequestCarriesItsControlCode) {
    int task_id = -1;
    peer_.AnswerAck(testkit::AckJson(0, 0, "\"task_id\":\"17\""));
    EXPECT_EQ(0, client_.CdpCreateBackupTask(task_id, "it's", "user", "client", {3, 5}, "storage", true, 99));
    EXPECT_EQ(17, task_id);
    peer_.AnswerAck(testkit::AckJson(0, 0, "\"task_id\":\"18\""));
    EXPECT_EQ(0, client_.CdpCreateRecoveryTask(task_id, "r", "user", "backup", 7, "recover", {}, false, 1));
    EXPECT_EQ(18, task_id);
    EXPECT_EQ(0, client_.CdpDeleteTask(1));
    EXPECT_EQ(0, client_.CdpStartTask(1, 2));
    EXPECT_EQ(0, client_.CdpStopTask(1));
    cdp::CdpTaskDetails details;
    peer_.AnswerAck(testkit::AckJson(0, 0, "\"client_uuid\":\"c-1\",\"task_volumes\":[]"));
    EXPECT_EQ(0, client_.CdpQueryTaskDetails(1, details));
    EXPECT_EQ("c-1", details.client_uuid);
    EXPECT_EQ(0, client_.CdpNotifyStorageMotion({"s1"}, "dest"));

    ASSERT_TRUE(peer_.WaitRequests(7, wardlentest::kEventWaitMs));
    const std::vector<testkit::OneShotRequest> r = peer_.Requests();
    const char* codes[] = {"2", "2", "3", "4", "5", "13", "16"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(codes[i], testkit::JsonScalar(r[i].body.payload, "control_code")) << i;
    }
    EXPECT_EQ("1", testkit::JsonScalar(r[0].body.payload, "task_type"));
    EXPECT_EQ("2", testkit::JsonScalar(r[1].body.payload, "task_type"));
    EXPECT_EQ("2", testkit::JsonScalar(r[3].body.payload, "task_mode"));
    EXPECT_EQ("dest", testkit::JsonScalar(r[6].body.payload, "dest_client_uuid"));
}

TEST_F(CdpInterfaceTest, TaskStatusErrorCodeDependsOnErrorTime) {
    int status = -1, error_code = -1;
    unsigned int error_time = 1;
    peer_.AnswerAck(testkit::AckJson(0, 7012, "\"status\":\"3\",\"error_time\":\"0\""));
    EXPECT_EQ(7012, client_.CdpQueryTaskStatus(1, status, error_code, error_time));
    EXPECT_EQ(-1, error_code);
    EXPECT_EQ(3, status);

    peer_.AnswerAck(testkit::AckJson(0, 7012, "\"status\":\"7\",\"error_time\":\"1700000000\""));
    EXPECT_EQ(0, client_.CdpQueryTaskStatus(1, status, error_code, error_time));
    EXPECT_EQ(7012, error_code);
    EXPECT_EQ(7, status);
    EXPECT_EQ(1700000000u, error_time);
}

// Answers that are no readable acknowledgement, and no answer at all.
TEST_F(CdpInterfaceTest, BadAnswersAreRefused) {
    const std::string ack = testkit::AckJson(0, 0);
    const int32_t n = static_cast<int32_t>(ack.size());
    const struct {
        const char* name;
        std::vector<uint8_t> body;
    } cases[] = {
        {"20 bytes", std::vector<uint8_t>(20, 0)},
        {"not an acknowledgement", Body(n + 8, testkit::kMsgControl, n, ack)},
        {"module body_len below 8", Body(7, testkit::kMsgAck, n, ack)},
        {"text that is no acknowledgement", Body(12, testkit::kMsgAck, 4, "null")},
        {"message length one beyond the body", Body(n + 9, testkit::kMsgAck, n + 1, ack)},
        {"message length far beyond the body", Body(n + 8, testkit::kMsgAck, 1 << 30, ack)},
        {"negative message length", Body(n + 8, testkit::kMsgAck, -1, ack)},
    };
    for (const auto& c : cases) {
        peer_.AnswerBody(c.body);
        EXPECT_EQ(25, client_.CdpStopTask(1)) << c.name;
    }
}

TEST_F(CdpInterfaceTest, NoAnswerInTimeGives26) {
    ASSERT_TRUE(client_.Init(1, "127.0.0.1", peer_.Port(), 1, false));
    peer_.AnswerNothing();
    EXPECT_EQ(26, client_.CdpStopTask(1));
}

TEST_F(CdpInterfaceTest, EmptyAnswerAndNoServerGive24) {
    peer_.AnswerBody({});
    EXPECT_EQ(24, client_.CdpStopTask(1));

    const testkit::RefusingPort nobody;
    ASSERT_NE(0, nobody.Port());
    cdp::CdpInterface client;
    ASSERT_TRUE(client.Init(1, "127.0.0.1", nobody.Port(), 5, false));
    EXPECT_EQ(24, client.CdpStopTask(1));
}

TEST(CdpInterfaceInitTest, UnusableAddressIsNotStored) {
    cdp::CdpInterface client;
    EXPECT_FALSE(client.Init(1, "127.0.0.1", -1, 5, false));
    EXPECT_EQ(342, client.CdpStopTask(1));
    EXPECT_FALSE(client.Init(1, "", 1234, 5, false));
    EXPECT_EQ(342, client.CdpDeleteTask(1));
    int task_id = 0, status = 0, code = 0;
    unsigned int when = 0;
    cdp::CdpTaskDetails details;
    EXPECT_EQ(342, client.CdpCreateBackupTask(task_id, "n", "u", "c", {}, "s", true, 0));
    EXPECT_EQ(342, client.CdpQueryTaskStatus(1, status, code, when));
    EXPECT_EQ(342, client.CdpQueryTaskDetails(1, details));

    // A good Init after a refused one works; a refused one after it keeps it.
    testkit::OneShotPeer peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(client.Init(1, "127.0.0.1", peer.Port(), 30, false));
    EXPECT_FALSE(client.Init(1, "127.0.0.1", -1, 5, false));
    EXPECT_EQ(0, client.CdpStopTask(1));
}

// A time-out of 0 would wait for a silent server for ever; the one-shot
// client gives it the acknowledgement wait of the agent's links, lowered
// here to 1 s. The request runs on a thread of its own: should it block, the
// test fails after its own 20 s and closes the peer so that it returns. The
// bound asserted is loose so that a loaded machine cannot break it.
TEST_F(CdpInterfaceTest, ZeroTimeOutTakesTheAcknowledgementWait) {
    const uint32_t saved = bl::BlTimeouts::AckWaitMs();
    bl::BlTimeouts::SetAckWaitMs(1000);
    ASSERT_TRUE(client_.Init(1, "127.0.0.1", peer_.Port(), 0, false));
    peer_.AnswerNothing();
    const auto start = std::chrono::steady_clock::now();
    std::future<int> result = std::async(std::launch::async, [this]() { return client_.CdpStopTask(1); });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the request did not return within 20 s";
        peer_.Stop();
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    }
    const int rc = result.get();
    bl::BlTimeouts::SetAckWaitMs(saved);
    EXPECT_EQ(26, rc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

using wardlentest::kEventWaitMs;

// A loopback listener that never accepts: connections complete into its
// queue and are never read. With a backlog of 0 and one connection queued,
// the queue is full and a further SYN is dropped.
struct IdleListener {
    explicit IdleListener(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Queued connections inherit a small receive buffer, so a few MiB
        // sent to one are more than its buffer and the sender's can hold.
        const int small = 4096;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, backlog) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~IdleListener() {
        Close();
        if (filler >= 0) close(filler);
    }
    // Queues one connection and waits until the listener counts it.
    bool Fill() {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kEventWaitMs)) {
            tcp_info info{};
            socklen_t len = sizeof(info);
            // For a listener the kernel reports its queue's length here.
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked >= 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd = -1;
    int filler = -1;
    uint16_t port = 0;
};

// Running out of time before the answer is a time-out as much as waiting for
// it too long: connecting to a server whose queue is full, authenticating
// with one that never answers, sending to one that never reads. Each gives
// 26, and within its deadline. The bound asserted is loose so that a loaded
// machine cannot break it: building the 6 MiB request comes before the
// deadline starts, and under a sanitizer on a loaded machine it alone took
// more than 30 s; a request without a deadline of its own never returns at
// all, so a bound of minutes still tells the two apart.
TEST(CdpInterfaceTimeOutTest, TimeOutsBeforeTheAnswerGive26) {
    const auto bound = std::chrono::milliseconds(10 * kEventWaitMs);
    agenttest::InstallTestKey();
    enum Peer { kFullQueue, kNoAuthAnswer, kNeverReads };
    const struct {
        const char* name;
        Peer peer;
        bool auth;
    } cases[] = {
        {"connect", kFullQueue, false},
        {"authentication", kNoAuthAnswer, true},
        {"send", kNeverReads, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleListener listener(c.peer == kFullQueue ? 0 : 4);
        ASSERT_NE(0, listener.port);
        if (c.peer == kFullQueue) {
            ASSERT_TRUE(listener.Fill());
        }
        cdp::CdpInterface client;
        ASSERT_TRUE(client.Init(1, "127.0.0.1", listener.port, 1, c.auth));
        // More than the socket buffers hold when the peer never reads (the
        // sender's grows to 4 MiB at most), and no more: building the request
        // costs time before its deadline starts.
        const std::string name(c.peer == kNeverReads ? (6 << 20) : 4, 'n');
        const auto start = std::chrono::steady_clock::now();
        std::future<int> result = std::async(std::launch::async, [&client, &name]() {
            int task_id = 0;
            return client.CdpCreateBackupTask(task_id, name, "user", "client", {1}, "storage", true, 0);
        });
        if (result.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the request did not return within " << bound.count() << " ms";
            listener.Close();
            if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
        }
        EXPECT_EQ(26, result.get());
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    }
}

TEST(CdpInterfaceAuthTest, AuthenticatedLinkCarriesTheRequest) {
    agenttest::InstallTestKey();
    testkit::OneShotPeer peer;
    ASSERT_TRUE(peer.Start(true, agenttest::kKeyText));
    cdp::CdpInterface client;
    ASSERT_TRUE(client.Init(8, "127.0.0.1", peer.Port(), 30, true));
    peer.AnswerAck(testkit::AckJson(0, 7005));
    EXPECT_EQ(7005, client.CdpStartTask(9, 1));
    ASSERT_TRUE(peer.WaitRequests(1, wardlentest::kEventWaitMs));
    EXPECT_EQ("9", testkit::JsonScalar(peer.Requests()[0].body.payload, "task_id"));
}

}  // namespace
