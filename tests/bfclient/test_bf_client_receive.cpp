// What the long-connection client does with what it receives when the peer
// goes away or sends faster than the handler works, and what its destruction
// does to a caller still waiting in a synchronous send.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "test_bf_client_support.h"
#include "testkit/wire.h"

using bftest::Bytes;
using bftest::Clock;
using bftest::RecordingHandler;

namespace {

class ClientReceiveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.Start(bftest::ServerOptions(false))); }
    void TearDown() override {
        if (client_) bftest::StopWithin(client_.get(), 3000);
        server_.Stop();
        bftest::ClientEnvironment::SetFastTimeouts();
    }

    void Connect(const fw::BfClientConfig& conf) {
        client_.reset(new fw::BfClient);
        ASSERT_TRUE(client_->Init(conf));
        client_->SetSockEventHandler(&handler_);
        ASSERT_TRUE(client_->Start());
        ASSERT_TRUE(handler_.WaitConnects(1)) << "no connection";
        // The client's connect ends with the kernel's handshake, maybe before
        // the peer has accepted: what the peer sends needs its connection.
        ASSERT_TRUE(server_.WaitConnections(1, bftest::kEventWaitMs)) << "not accepted";
    }

    std::set<uint64_t> Sequences() {
        std::set<uint64_t> seen;
        for (const bftest::DataCall& call : handler_.Data()) seen.insert(call.sequence);
        return seen;
    }

    testkit::TestServer server_;
    RecordingHandler handler_;
    std::unique_ptr<fw::BfClient> client_;
};

// A peer that sends a burst and closes: every packet of the burst reaches the
// handler, and the close event comes only once the handler is done with all
// of them, reporting the last. The client holds no more than a few packets
// at a time (its receive allowance) behind a slow handler, and the first
// handler call waits until the peer's reset has come back for a heartbeat
// sent after its close: most of the burst is still in the socket when the
// next heartbeat fails. What the peer sent stays readable after a reset, so a
// failed send must not throw it away.
TEST_F(ClientReceiveTest, BurstBeforeThePeerClosesIsDeliveredBeforeTheClose) {
    bl::BlTimeouts::SetMasterRetryMs(60000);  // no reconnection during the test
    struct Order {
        std::atomic<bool> reset_seen{false};
        std::atomic<bool> closed{false};
        std::atomic<int> data_after_close{0};
        std::atomic<int> done_at_close{-1};
    };
    // Shared with the hooks, which may outlive this body.
    const std::shared_ptr<Order> order = std::make_shared<Order>();
    RecordingHandler* handler = &handler_;
    handler_.data_hook = [order] {
        if (order->closed.load()) ++order->data_after_close;
        const Clock::time_point start = Clock::now();
        while (!order->reset_seen.load() && bftest::MsSince(start) < bftest::kEventWaitMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    handler_.close_hook = [order, handler] {
        order->done_at_close.store(static_cast<int>(handler->Data().size()));
        order->closed.store(true);
    };
    fw::BfClientConfig conf = bftest::ClientConfig(server_.Port(), false);
    conf.recv_memory_limit = static_cast<uint64_t>(8 * fw::FwPacketBytes(32));
    Connect(conf);
    const int fd = client_->GetSockFD();
    ASSERT_GE(fd, 0);
    // One write: the whole burst reaches the client's socket before the
    // peer's end, rather than some of it waiting in the peer's kernel, which
    // the reset for a heartbeat would throw away there.
    const int kPackets = 60;
    std::vector<uint8_t> burst;
    for (int i = 1; i <= kPackets; ++i) {
        testkit::Header h;
        h.seq = static_cast<uint64_t>(i);
        h.body_len = 32;
        const std::vector<uint8_t> head = testkit::EncodeHeader(h);
        const std::vector<uint8_t> body = Bytes(32, static_cast<uint8_t>(i));
        burst.insert(burst.end(), head.begin(), head.end());
        burst.insert(burst.end(), body.begin(), body.end());
    }
    ASSERT_TRUE(server_.SendRaw(burst.data(), burst.size()));
    ASSERT_TRUE(server_.DropConnection());
    // The reset ends the connection in the kernel (or the client has let go
    // of the socket already).
    const bool reset = bftest::Eventually(bftest::kEventWaitMs, [&] {
        tcp_info info;
        socklen_t len = sizeof(info);
        return client_->GetSockFD() != fd || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
               info.tcpi_state == TCP_CLOSE;
    });
    order->reset_seen.store(true);
    ASSERT_TRUE(reset) << "no heartbeat met the closed peer";
    ASSERT_TRUE(handler_.WaitCloses(1));
    EXPECT_EQ(static_cast<size_t>(kPackets), handler_.Data().size());
    EXPECT_EQ(static_cast<size_t>(kPackets), Sequences().size());
    EXPECT_EQ(static_cast<uint64_t>(kPackets), handler_.CloseCalls()[0].sequence);
    EXPECT_EQ(kPackets, order->done_at_close.load()) << "handler calls still running or to come at the close";
    EXPECT_EQ(0, order->data_after_close.load());
}

// While the handler holds on to its events, the client keeps no more than its
// receive allowance and stops reading the link; nothing is lost, and once the
// handler goes on the rest arrives.
TEST_F(ClientReceiveTest, ReceivedBytesStayWithinTheAllowance) {
    const int64_t kLimit = 1 << 20;
    const size_t kBody = 256 << 10;
    const int kPackets = 24;
    bftest::Gate gate;
    handler_.data_hook = [&] { gate.Pass(); };
    fw::BfClientConfig conf = bftest::ClientConfig(server_.Port(), false);
    conf.recv_memory_limit = kLimit;
    conf.heartbeat_period = 60;  // the silent test peer is not to end the link
    Connect(conf);

    std::atomic<int> sent{0};
    std::thread peer([&] {
        for (int i = 1; i <= kPackets; ++i) {
            testkit::Header h;
            h.seq = static_cast<uint64_t>(i);
            if (!server_.Send(h, Bytes(kBody, static_cast<uint8_t>(i)), false)) return;
            ++sent;
        }
    });
    ASSERT_TRUE(gate.WaitBlocked(1, bftest::kEventWaitMs));
    int64_t most = 0;
    const Clock::time_point start = Clock::now();
    while (bftest::MsSince(start) < 400) {
        most = std::max(most, client_->GetRecvHeldBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(most, 0);
    EXPECT_LE(most, kLimit);
    gate.Open();
    peer.join();
    EXPECT_EQ(kPackets, sent.load());
    ASSERT_TRUE(handler_.WaitData(kPackets));
    EXPECT_EQ(static_cast<size_t>(kPackets), Sequences().size());
    EXPECT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return client_->GetRecvHeldBytes() == 0; }));
}

// The event hands the handler the received body itself: the bytes, the
// sequence and the error word are those of the packet.
TEST_F(ClientReceiveTest, EventCarriesTheBodyAsReceived) {
    Connect(bftest::ClientConfig(server_.Port(), false));
    const std::vector<uint8_t> body = Bytes(1000, 9);
    testkit::Header h;
    h.seq = 0x0102030405060708ull;
    ASSERT_TRUE(server_.Send(h, body, false));
    ASSERT_TRUE(handler_.WaitData(1));
    const bftest::DataCall call = handler_.Data()[0];
    EXPECT_EQ(bftest::AsString(body), call.body);
    EXPECT_EQ(h.seq, call.sequence);
    int error = 0;
    memcpy(&error, body.data(), sizeof(error));
    EXPECT_EQ(error, call.error);
}

// Destroying the client while another thread waits in a synchronous send
// ends that wait (false, nothing handed out) before the client's memory goes.
TEST_F(ClientReceiveTest, DestroyDuringSynchronousSendReleasesTheWaiter) {
    Connect(bftest::ClientConfig(server_.Port(), false));
    // The acknowledgement wait is far past the bound on the release below,
    // so a wait that ran its course cannot pass for a release.
    const uint32_t ack_wait_s = 4 * bftest::kEventWaitMs / 1000;
    std::atomic<int> result{-1};
    void* out = nullptr;
    int out_len = -1;
    std::thread waiter([&] { result = client_->SendData("ask", 3, &out, &out_len, ack_wait_s) ? 1 : 0; });
    // A failed check below must not leave the thread to abort the run.
    struct JoinAtEnd {
        std::thread& t;
        ~JoinAtEnd() {
            if (t.joinable()) t.join();
        }
    } join_at_end{waiter};
    testkit::Packet request;
    ASSERT_TRUE(server_.WaitPacket(&request, bftest::kEventWaitMs))
        << "the request did not come; the send returned " << result.load();
    const Clock::time_point start = Clock::now();
    client_.reset();
    EXPECT_LT(bftest::MsSince(start), bftest::kEventWaitMs);
    waiter.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(-1, out_len);
}

}  // namespace
