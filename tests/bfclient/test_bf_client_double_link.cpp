// The master/slave double link: two links from 127.0.0.1 and 127.0.0.2 to one
// peer. Losing the master moves traffic to the slave with the slave's flags,
// without any event to the handler, and the master comes back.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "test_bf_client_support.h"

using bftest::Bytes;
using bftest::RecordingHandler;

namespace {

class DoubleLinkTest : public ::testing::TestWithParam<bool> {
protected:
    bool Crypto() const { return GetParam(); }

    void SetUp() override {
        // Ten unanswered heartbeats end a link: at the fast 40 ms unit a
        // starved peer thread (0.4 s on a busy machine) would end a link under
        // a case's feet and bring it back as another connection. No case here
        // finds a link lost by its silence.
        bl::BlTimeouts::SetHeartbeatUnitMs(4000);
        ASSERT_TRUE(server_.Start(bftest::ServerOptions(Crypto())));
        fw::BfClientConfig conf = bftest::ClientConfig(server_.Port(), Crypto());
        conf.double_link_flag = 1;
        conf.master_ip = "127.0.0.1";
        conf.slave_ip = "127.0.0.2";
        ASSERT_TRUE(client_.Init(conf));
        client_.SetSockEventHandler(&handler_);
        ASSERT_TRUE(client_.Start());
        ASSERT_TRUE(handler_.WaitConnects(1));
        ASSERT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return client_.GetStatus() == fw::BFCLIENT_STATUS_OK; }))
            << "the slave link did not come up";
        ASSERT_TRUE(server_.WaitConnections(2, bftest::kEventWaitMs));
    }
    void TearDown() override {
        bftest::ClientEnvironment::SetFastTimeouts();
        bftest::StopWithin(&client_, 3000);
        server_.Stop();
        if (HasFailure()) fprintf(stderr, "TRACE:\n%s\n", bftest::TraceText().c_str());
    }

    // Sends one body and returns the packet as the peer got it; heartbeats
    // are not queued, so the next packet is this one.
    testkit::Packet RoundTrip(const std::vector<uint8_t>& body, uint64_t seq) {
        testkit::Packet p;
        EXPECT_TRUE(client_.SendData(seq, body.data(), static_cast<int>(body.size())));
        EXPECT_TRUE(server_.WaitPacket(&p, bftest::kEventWaitMs));
        EXPECT_EQ(seq, p.header.seq);
        EXPECT_EQ(body, p.body);
        EXPECT_EQ(bftest::LinkMagic(Crypto()), p.header.magic);
        return p;
    }
    uint8_t Sealed(size_t len) const { return Crypto() && len > 48 ? testkit::kFlagEncrypted : 0; }

    testkit::TestServer server_;
    RecordingHandler handler_;
    fw::BfClient client_;
};

INSTANTIATE_TEST_SUITE_P(Crypto, DoubleLinkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST_P(DoubleLinkTest, MasterCarriesTrafficWithTheDoubleLinkFlag) {
    EXPECT_EQ(2, server_.Accepted());
    EXPECT_EQ(Crypto() ? 2 : 0, server_.Authenticated());
    for (size_t len : {10u, 100u}) {
        const testkit::Packet p = RoundTrip(Bytes(len, 1), len);
        EXPECT_EQ(1, p.connection) << "traffic must use the master link";
        EXPECT_EQ(testkit::kFlagDoubleLink | Sealed(len), p.header.flags);
    }
    // Packets from the peer arrive on either link (here the newest, the slave).
    testkit::Header h;
    h.seq = 42;
    ASSERT_TRUE(server_.Send(h, Bytes(70, 2), Crypto()));
    ASSERT_TRUE(handler_.WaitData(1));
    EXPECT_EQ(bftest::AsString(Bytes(70, 2)), handler_.Data()[0].body);
    EXPECT_EQ(1u, handler_.Connects());
}

TEST_P(DoubleLinkTest, LosingTheMasterMovesTrafficToTheSlaveUntilItReturns) {
    // Cut the master's socket under the client: its receive fails and the
    // link goes down while the slave stays. The master is not retried until
    // the slave's traffic has been checked.
    bl::BlTimeouts::SetMasterRetryMs(60000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, shutdown(client_.GetSockFD(), SHUT_RDWR));
    const bool degraded = bftest::Eventually(
        bftest::kEventWaitMs, [&] { return client_.GetStatus() == fw::BFCLIENT_STATUS_MASTER_LINK_ERROR; });
    ASSERT_TRUE(degraded);
    for (size_t len : {20u, 200u}) {
        const testkit::Packet p = RoundTrip(Bytes(len, 3), len);
        EXPECT_EQ(2, p.connection) << "traffic must use the slave link";
        EXPECT_EQ(testkit::kFlagDoubleLink | testkit::kFlagSlaveLink | Sealed(len), p.header.flags);
    }
    EXPECT_EQ(fw::BFCLIENT_STATUS_MASTER_LINK_ERROR, client_.GetStatus());

    // The master comes back on its own; traffic returns to it.
    bftest::ClientEnvironment::SetFastTimeouts();
    bl::BlTimeouts::SetHeartbeatUnitMs(4000);  // the fixture's, see SetUp
    ASSERT_TRUE(server_.WaitConnections(3, bftest::kEventWaitMs));
    ASSERT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return client_.GetStatus() == fw::BFCLIENT_STATUS_OK; }));
    testing::internal::GetCapturedStderr();
    const testkit::Packet p = RoundTrip(Bytes(30, 4), 7);
    EXPECT_EQ(3, p.connection);
    EXPECT_EQ(testkit::kFlagDoubleLink, p.header.flags);

    // Losing one of two links is no loss of connection for the handler.
    EXPECT_EQ(0u, handler_.Closes());
    EXPECT_EQ(1u, handler_.Connects());
}

// A packet whose send fails on the master is sent again on the slave, keeping
// the master's flag and adding the slave's.
TEST_P(DoubleLinkTest, PacketFailingOnTheMasterIsSentAgainOnTheSlave) {
    // The links must outlive the silence, however long a loaded machine (or a
    // sanitizer) takes to seal and queue the large packet: ten unanswered
    // heartbeats end a link, far more than the wait below at 4 s each.
    bl::BlTimeouts::SetHeartbeatUnitMs(4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.SetSilent(true);
    // Far more than the socket buffers hold, so the master's send blocks; the
    // cut then makes it fail (its receive thread may see the cut first).
    const std::vector<uint8_t> body = Bytes(24 << 20, 8);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client_.SendData(21, body.data(), static_cast<int>(body.size())));
    // Cut once the master is sending the packet (far more waits in its socket
    // than a heartbeat holds): cut earlier, the master would come back and
    // carry the packet itself.
    const int master = client_.GetSockFD();
    EXPECT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [master] {
        int queued = 0;
        return ioctl(master, SIOCOUTQ, &queued) == 0 && queued > 64 * 1024;
    })) << "the master never began to send the packet";
    ASSERT_EQ(0, shutdown(master, SHUT_RDWR));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.SetSilent(false);
    testkit::Packet p;
    bool resent = false;
    while (!resent && server_.WaitPacket(&p, bftest::kEventWaitMs)) resent = p.header.seq == 21;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resent) << err;
    EXPECT_EQ(2, p.connection);
    EXPECT_EQ(testkit::kFlagDoubleLink | testkit::kFlagSlaveLink | Sealed(body.size()), p.header.flags);
    EXPECT_TRUE(p.body == body);
    EXPECT_EQ(0u, handler_.Closes());
    bftest::ClientEnvironment::SetFastTimeouts();
}

// The slave going away is silent too, and it is retried after its own pause.
TEST_P(DoubleLinkTest, LosingTheSlaveIsSilentAndItReturns) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(server_.DropConnection());  // the newest connection: the slave
    ASSERT_TRUE(server_.WaitConnections(3, bftest::kEventWaitMs));
    ASSERT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return client_.GetStatus() == fw::BFCLIENT_STATUS_OK; }));
    testing::internal::GetCapturedStderr();
    const testkit::Packet p = RoundTrip(Bytes(10, 5), 9);
    EXPECT_EQ(1, p.connection);
    EXPECT_EQ(0u, handler_.Closes());
    EXPECT_EQ(1u, handler_.Connects());
}

// With both links gone the handler hears one close event, then a new connect.
TEST_P(DoubleLinkTest, LosingBothLinksIsOneLossOfConnection) {
    const uint16_t port = server_.Port();
    testing::internal::CaptureStderr();
    server_.Stop();
    ASSERT_TRUE(handler_.WaitCloses(1));
    testkit::TestServer::Options o = bftest::ServerOptions(Crypto());
    o.port = port;
    ASSERT_TRUE(server_.Start(o));
    ASSERT_TRUE(handler_.WaitConnects(2));
    ASSERT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return client_.GetStatus() == fw::BFCLIENT_STATUS_OK; }));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, handler_.Closes());
    const testkit::Packet p = RoundTrip(Bytes(60, 6), 11);
    EXPECT_EQ(testkit::kFlagDoubleLink | Sealed(60), p.header.flags & ~testkit::kFlagSlaveLink);
}

}  // namespace
