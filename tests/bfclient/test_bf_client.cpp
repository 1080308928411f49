// The long-connection client against the loopback control-server peer, with
// encryption on and off: connection and authentication, framing and ciphered
// body heads in both directions, liveness, reconnection and the delivery of
// events to the handler.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "test_bf_client_support.h"

using bftest::Bytes;
using bftest::Clock;
using bftest::RecordingHandler;
using bftest::TestClient;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new bftest::ClientEnvironment);

// One peer and one client, connected once the fixture's Connect returns.
// Behaviour that does not depend on encryption runs with it on only.
class EncryptedClientTest : public ::testing::Test {
protected:
    virtual bool Crypto() const { return true; }

    void StartServer(testkit::TestServer::Options o) { ASSERT_TRUE(server_.Start(o)); }
    void StartServer() { StartServer(bftest::ServerOptions(Crypto())); }

    void Connect(fw::BfClientConfig conf) {
        ASSERT_TRUE(client_.Init(conf));
        client_.SetSockEventHandler(&handler_);
        client_.SetClientUUID(uuid_.c_str());
        ASSERT_TRUE(client_.Start());
        ASSERT_TRUE(handler_.WaitConnects(1)) << "no connection";
        // The client's connect ends with the kernel's handshake, maybe before
        // the peer has accepted: what the peer sends needs its connection.
        ASSERT_TRUE(server_.WaitConnections(1, bftest::kEventWaitMs)) << "not accepted";
    }
    void Connect() { Connect(bftest::ClientConfig(server_.Port(), Crypto())); }

    void TearDown() override {
        bftest::StopWithin(&client_, 3000);
        server_.Stop();
    }

    // The next packet with a body (heartbeats are not queued by default).
    testkit::Packet NextPacket() {
        testkit::Packet p;
        EXPECT_TRUE(server_.WaitPacket(&p, bftest::kEventWaitMs)) << "no packet reached the peer";
        return p;
    }

    std::string uuid_ = "agent-0123456789-0123456789-0123456789-cut-here";
    testkit::TestServer server_;
    RecordingHandler handler_;
    TestClient client_;
};

class PlainClientTest : public EncryptedClientTest {
protected:
    bool Crypto() const override { return false; }
};

// With encryption on and off.
class ClientTest : public EncryptedClientTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Crypto() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Crypto, ClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// --------------------------------------------------------------- connecting

TEST_P(ClientTest, ConnectsAuthenticatesAndSendsHeartbeats) {
    testkit::TestServer::Options o = bftest::ServerOptions(Crypto());
    o.queue_heartbeats = true;
    StartServer(o);
    const int64_t before = time(nullptr);
    Connect();
    EXPECT_EQ(1, server_.Accepted());
    EXPECT_EQ(Crypto() ? 1 : 0, server_.Authenticated());
    EXPECT_EQ(fw::BFCLIENT_STATUS_OK, client_.GetStatus());
    EXPECT_GE(client_.GetConnectTime(), before);
    EXPECT_LE(client_.GetConnectTime(), static_cast<int64_t>(time(nullptr)));

    // Heartbeats: empty, sequence 0, the client's identity cut to 40
    // characters, and the magic the link was given.
    testkit::Packet hb = NextPacket();
    EXPECT_EQ(0, hb.header.body_len);
    EXPECT_EQ(0u, hb.header.seq);
    EXPECT_EQ(uuid_.substr(0, 40), hb.header.uuid);
    EXPECT_EQ(bftest::LinkMagic(Crypto()), hb.header.magic);
    EXPECT_EQ(0, hb.header.flags);
    EXPECT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return server_.Heartbeats() >= 3; }));
}

// The connect event runs on the client thread, data and close events on pool
// workers.
TEST_F(EncryptedClientTest, ConnectOnClientThreadDataAndCloseOnWorkers) {
    StartServer();
    Connect();
    ASSERT_TRUE(server_.Send(testkit::Header(), Bytes(10, 1), false));
    ASSERT_TRUE(handler_.WaitData(1));
    ASSERT_TRUE(server_.DropConnection());
    ASSERT_TRUE(handler_.WaitCloses(1));

    const pthread_t client_thread = client_.ClientThread();
    EXPECT_TRUE(pthread_equal(client_thread, handler_.ConnectThreads()[0]));
    const pthread_t data_thread = handler_.Data()[0].thread;
    const pthread_t close_thread = handler_.CloseCalls()[0].thread;
    for (pthread_t t : {data_thread, close_thread}) {
        EXPECT_FALSE(pthread_equal(client_thread, t));
        EXPECT_FALSE(pthread_equal(pthread_self(), t));
    }
}

TEST_P(ClientTest, ConnectsOverIPv6WithAnyLocalAddress) {
    testkit::TestServer::Options o = bftest::ServerOptions(Crypto());
    o.bind_ip = "::1";
    if (!server_.Start(o)) GTEST_SKIP() << "no IPv6 loopback here";
    fw::BfClientConfig conf = bftest::ClientConfig(server_.Port(), Crypto());
    conf.server_ip = "::1";
    Connect(conf);
    EXPECT_EQ("::", client_.GetMasterIP());
    ASSERT_TRUE(client_.SendData(5, "over six", 8));
    EXPECT_EQ("over six", bftest::AsString(NextPacket().body));
}

// ----------------------------------------------------------------- framing

// Packets from the client: the link's magic, the caller's sequence, and the
// first 48 bytes enciphered and flagged only with encryption and only for
// bodies over 48 bytes.
TEST_P(ClientTest, ClientPacketsCarryLinkMagicAndCipheredHeads) {
    StartServer();
    Connect();
    for (size_t len : {1u, 47u, 48u, 49u, 1000u, 70000u}) {
        SCOPED_TRACE(len);
        const std::vector<uint8_t> body = Bytes(len, static_cast<uint8_t>(len));
        ASSERT_TRUE(client_.SendData(1000 + len, body.data(), static_cast<int>(len)));
        const testkit::Packet p = NextPacket();
        EXPECT_EQ(1000 + len, p.header.seq);
        EXPECT_EQ(bftest::LinkMagic(Crypto()), p.header.magic);
        EXPECT_EQ(uuid_.substr(0, 40), p.header.uuid);
        EXPECT_EQ(body, p.body);
        const bool sealed = Crypto() && len > 48;
        EXPECT_EQ(sealed ? testkit::kFlagEncrypted : 0, p.header.flags);
        if (sealed) {
            EXPECT_NE(0, memcmp(body.data(), p.raw_body.data(), 48));
            EXPECT_TRUE(std::equal(body.begin() + 48, body.end(), p.raw_body.begin() + 48));
        } else {
            EXPECT_EQ(body, p.raw_body);
        }
    }
    // A length-0 body is a packet too (an empty one); a null body is refused.
    EXPECT_TRUE(client_.SendData(1, "", 0));
    EXPECT_FALSE(client_.SendData(1, nullptr, 0));
    EXPECT_FALSE(client_.SendData(1, "x", -1));
}

// Packets from the peer reach the handler deciphered, with their sequence and
// the connection's connect time.
TEST_P(ClientTest, PeerPacketsReachTheHandlerDeciphered) {
    StartServer();
    Connect();
    const std::vector<size_t> lengths = {2, 48, 49, 4096};
    uint64_t seq = 500;
    for (size_t len : lengths) {
        testkit::Header h;
        h.seq = seq++;
        ASSERT_TRUE(server_.Send(h, Bytes(len, 3), Crypto()));
    }
    ASSERT_TRUE(handler_.WaitData(lengths.size()));
    std::vector<bftest::DataCall> calls = handler_.Data();
    // Workers may run the calls in any order.
    std::sort(calls.begin(), calls.end(),
              [](const bftest::DataCall& a, const bftest::DataCall& b) { return a.sequence < b.sequence; });
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        EXPECT_EQ(500 + i, calls[i].sequence);
        EXPECT_EQ(bftest::AsString(Bytes(lengths[i], 3)), calls[i].body);
        EXPECT_EQ(client_.GetConnectTime(), calls[i].connect_time);
    }
    EXPECT_EQ(0, calls[0].error);  // a 2-byte body has no error word
    int word = 0;
    memcpy(&word, Bytes(4, 3).data(), 4);
    EXPECT_EQ(word, calls[1].error);
}

// Without encryption the flag is not looked at: a flagged body is delivered
// exactly as it travelled.
TEST_F(PlainClientTest, FlaggedBodyIsDeliveredAsReceivedWhenEncryptionIsOff) {
    testkit::TestServer::Options o = bftest::ServerOptions(false);
    StartServer(o);  // the peer still holds the key and can encipher
    Connect();
    const std::vector<uint8_t> body = Bytes(64, 9);
    ASSERT_TRUE(server_.Send(testkit::Header(), body, true));
    ASSERT_TRUE(handler_.WaitData(1));
    const std::string got = handler_.Data()[0].body;
    ASSERT_EQ(64u, got.size());
    EXPECT_NE(0, memcmp(body.data(), got.data(), 48));
    EXPECT_EQ(0, memcmp(body.data() + 48, got.data() + 48, 16));
}

TEST_P(ClientTest, ForeignMagicIsDroppedAndTheLinkStays) {
    StartServer();
    Connect();
    testkit::Header h;
    h.magic = 0x12345678u;
    h.body_len = 5;
    std::vector<uint8_t> raw = testkit::EncodeHeader(h);
    raw.insert(raw.end(), {'a', 'l', 'i', 'e', 'n'});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(server_.SendRaw(raw.data(), raw.size()));
    testkit::Header good;
    good.seq = 7;
    ASSERT_TRUE(server_.Send(good, Bytes(6, 1), false));
    const bool delivered = handler_.WaitData(1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(delivered);
    EXPECT_NE(std::string::npos, err.find("[BfClient::_ProcessNetEvent] bad magic number:305419896"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, handler_.Data().size());
    EXPECT_EQ(7u, handler_.Data()[0].sequence);
    EXPECT_EQ(1, server_.Accepted());
    EXPECT_EQ(0u, handler_.Closes());
}

// Headers a hostile or broken peer may send. A body length above the cap is
// a link error, never an allocation; a negative length carries no body.
struct HostileCase {
    const char* name;
    int32_t body_len;
    uint8_t flags;
    size_t body_bytes;  // bytes actually sent behind the header
    int max_body;       // the client's cap
    bool breaks_link;
    const char* message;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHeaderTest : public EncryptedClientTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileHeaderTest, NeverCrashesAndLeavesTheClientAbleToReconnect) {
    const HostileCase& c = GetParam();
    StartServer();
    Connect();
    ASSERT_TRUE(client_.SetMaxRecvBodyLen(c.max_body));
    testkit::Header h;
    h.body_len = c.body_len;
    h.flags = c.flags;
    std::vector<uint8_t> raw = testkit::EncodeHeader(h);
    const std::vector<uint8_t> body = Bytes(c.body_bytes, 1);
    raw.insert(raw.end(), body.begin(), body.end());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(server_.SendRaw(raw.data(), raw.size()));
    if (c.breaks_link) {
        const bool back = server_.WaitConnections(2, bftest::kEventWaitMs) && handler_.WaitConnects(2);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(back) << "no reconnection";
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        EXPECT_EQ(1u, handler_.Closes());
    } else {
        // The link stays: the next packet arrives on the same connection.
        testkit::Header next;
        next.seq = 99;
        ASSERT_TRUE(server_.Send(next, Bytes(3, 2), false));
        const bool got = handler_.WaitData(1);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(got);
        EXPECT_EQ(99u, handler_.Data()[0].sequence);
        EXPECT_EQ(1, server_.Accepted());
    }
    // Nothing hostile was delivered, and the link carries traffic.
    EXPECT_EQ(c.breaks_link ? 0u : 1u, handler_.Data().size());
    ASSERT_TRUE(client_.SendData(3, "still here", 10));
    EXPECT_EQ("still here", bftest::AsString(NextPacket().body));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileHeaderTest,
    ::testing::Values(
        HostileCase{"over_the_set_cap", 4096, 0, 0, 1024, true, "[BfClientRecv] body length out of range:4096"},
        HostileCase{"over_the_default_cap", 100 << 20, 0, 0, fw::BF_DEFAULT_MAX_RECV_BODY_LEN, true,
                    "[BfClientRecv] body length out of range:104857600"},
        HostileCase{"flagged_body_shorter_than_the_ciphered_head", 20, testkit::kFlagEncrypted, 20,
                    fw::BF_DEFAULT_MAX_RECV_BODY_LEN, true, "[BfClientRecv] decrypt body error"},
        HostileCase{"negative_length", -134217728, 0, 0, fw::BF_DEFAULT_MAX_RECV_BODY_LEN, false, ""},
        HostileCase{"empty", 0, 0, 0, fw::BF_DEFAULT_MAX_RECV_BODY_LEN, false, ""}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------- liveness

// With no answers to its heartbeats, the link takes exactly 11 empty packets;
// the next send fails and the link reconnects.
TEST_P(ClientTest, ElevenUnansweredHeartbeatsThenReconnect) {
    testkit::TestServer::Options o = bftest::ServerOptions(Crypto());
    o.answer_heartbeats = false;
    o.queue_heartbeats = true;
    StartServer(o);
    testing::internal::CaptureStderr();
    Connect();
    const bool reconnected = server_.WaitConnections(2, bftest::kEventWaitMs) && handler_.WaitConnects(2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reconnected);
    EXPECT_NE(std::string::npos, err.find("[BfClientSend::_DoSend] send fail"));
    int empties_on_first = 0;
    testkit::Packet p;
    while (server_.WaitPacket(&p, 100)) {
        if (p.connection == 1 && p.header.body_len == 0) ++empties_on_first;
    }
    EXPECT_EQ(11, empties_on_first);
    EXPECT_EQ(1u, handler_.Closes());
}

// Heartbeats answered by the peer keep the link up well past 11 periods.
TEST_P(ClientTest, AnsweredHeartbeatsKeepTheLink) {
    StartServer();
    Connect();
    EXPECT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return server_.Heartbeats() >= 20; }));
    EXPECT_EQ(1, server_.Accepted());
    EXPECT_EQ(0u, handler_.Closes());
}

// A payload set for the heartbeat goes out once, with the next heartbeat;
// only the latest of two updates is sent; a heartbeat with a payload does not
// count as unanswered.
TEST_F(EncryptedClientTest, HeartbeatPayloadTravelsOnce) {
    bl::BlTimeouts::SetHeartbeatUnitMs(150);
    testkit::TestServer::Options o = bftest::ServerOptions(Crypto());
    o.queue_heartbeats = true;
    StartServer(o);
    Connect();
    client_.UpdateHeartbeatPayload("first", 5);
    client_.UpdateHeartbeatPayload("second", 6);
    int with_payload = 0;
    int empty_after = 0;
    testkit::Packet p;
    const Clock::time_point start = Clock::now();
    // Until five heartbeats have gone out after the payload, however slowly
    // a loaded machine sends them.
    while (bftest::MsSince(start) < bftest::kEventWaitMs && empty_after < 5 &&
           server_.WaitPacket(&p, bftest::kEventWaitMs)) {
        if (p.header.seq != 0) continue;
        if (p.header.body_len > 0) {
            ++with_payload;
            EXPECT_EQ("second", bftest::AsString(p.body));
        } else if (with_payload > 0) {
            ++empty_after;
        }
    }
    EXPECT_EQ(1, with_payload);
    EXPECT_GE(empty_after, 5);
    bftest::ClientEnvironment::SetFastTimeouts();
}

// The peer dropping the link gives one close event carrying the last
// delivered sequence and the lost connection's time, and a reconnection no
// sooner than the master's pause.
TEST_P(ClientTest, PeerDropGivesOneCloseEventAndReconnectsAfterThePause) {
    bl::BlTimeouts::SetMasterRetryMs(600);
    StartServer();
    Connect();
    testkit::Header h;
    h.seq = 77;
    ASSERT_TRUE(server_.Send(h, Bytes(8, 1), false));
    ASSERT_TRUE(handler_.WaitData(1));
    const int64_t first_connect = client_.GetConnectTime();

    const Clock::time_point dropped = Clock::now();
    ASSERT_TRUE(server_.DropConnection());
    ASSERT_TRUE(server_.WaitConnections(2, bftest::kEventWaitMs));
    const int64_t pause = bftest::MsSince(dropped);
    ASSERT_TRUE(handler_.WaitConnects(2));
    EXPECT_GE(pause, 550);

    const std::vector<bftest::CloseCall> closes = handler_.CloseCalls();
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0, closes[0].data_len);
    EXPECT_EQ(0, closes[0].error);
    EXPECT_EQ(77u, closes[0].sequence);
    EXPECT_EQ(first_connect, closes[0].connect_time);
    bftest::ClientEnvironment::SetFastTimeouts();
}

// However many reconnection attempts fail, one loss is one close event.
TEST_F(EncryptedClientTest, OneCloseEventPerLossWhileTheServerIsAway) {
    StartServer();
    Connect();
    const uint16_t port = server_.Port();
    server_.Stop();
    ASSERT_TRUE(handler_.WaitCloses(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several failed attempts
    testkit::TestServer::Options o = bftest::ServerOptions(Crypto());
    o.port = port;
    ASSERT_TRUE(server_.Start(o));
    ASSERT_TRUE(handler_.WaitConnects(2));
    EXPECT_EQ(1u, handler_.Closes());
    ASSERT_TRUE(client_.SendData(1, "back", 4));
    EXPECT_EQ("back", bftest::AsString(NextPacket().body));
}

// A peer that stops reading never hangs a thread: the link goes down, comes
// back, and carries traffic once the peer reads again.
TEST_F(EncryptedClientTest, SilentPeerLeadsToReconnectionNotToAHang) {
    StartServer();
    Connect();
    server_.SetSilent(true);
    ASSERT_TRUE(server_.WaitConnections(2, bftest::kEventWaitMs));
    ASSERT_TRUE(handler_.WaitCloses(1));
    server_.SetSilent(false);
    ASSERT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return client_.GetStatus() == fw::BFCLIENT_STATUS_OK; }));
    ASSERT_TRUE(handler_.WaitConnects(2));
    ASSERT_TRUE(client_.SendData(2, "awake", 5));
    testkit::Packet p;
    bool seen = false;
    while (!seen && server_.WaitPacket(&p, bftest::kEventWaitMs)) seen = bftest::AsString(p.body) == "awake";
    EXPECT_TRUE(seen);
}

// Failed authentications back off by one step more each time, up to the cap;
// a success resets the count.
TEST_F(EncryptedClientTest, AuthenticationBackOffGrowsAndIsCapped) {
    testkit::TestServer::Options o = bftest::ServerOptions(true);
    o.auth_fault = testkit::AuthFault::WrongRandEcho;
    StartServer(o);
    bl::BlTimeouts::SetAuthBackoffStepMs(150);
    bl::BlTimeouts::SetAuthBackoffCapMs(400);
    ASSERT_TRUE(client_.Init(bftest::ClientConfig(server_.Port(), true)));
    client_.SetSockEventHandler(&handler_);
    ASSERT_TRUE(client_.Start());
    // Times of the first attempts: gaps of at least 150, 300, 400 and 400 ms.
    // The server stamps each connection before it answers on it, so a gap
    // between stamps is never shorter than the client's pause, however late
    // any thread here runs.
    ASSERT_TRUE(server_.WaitConnections(5, 30000));
    const std::vector<Clock::time_point> attempts = server_.AcceptTimes();
    ASSERT_GE(attempts.size(), 5u);
    const int64_t least[] = {150, 300, 400, 400};
    for (size_t i = 0; i < 4; ++i) {
        const int64_t gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i]).count();
        EXPECT_GE(gap, least[i] - 10) << "attempt " << i + 1;
    }
    // A cap far below the growing step keeps the attempts coming.
    bl::BlTimeouts::SetAuthBackoffStepMs(60000);
    bl::BlTimeouts::SetAuthBackoffCapMs(100);
    const int seen = server_.Accepted();
    EXPECT_TRUE(server_.WaitConnections(seen + 3, bftest::kEventWaitMs));
    EXPECT_NE(std::string::npos, bftest::TraceText().find("Authenticate failed times:5"));
    server_.SetAuthFault(testkit::AuthFault::None);
    EXPECT_TRUE(handler_.WaitConnects(1));
    EXPECT_EQ(0u, handler_.Closes());
    bftest::ClientEnvironment::SetFastTimeouts();
}

// ----------------------------------------------------------------- delivery

// After a loss the client reconnects only once the close handler has
// returned; meanwhile the peer sees no new connection.
TEST_F(EncryptedClientTest, ReconnectionWaitsForTheCloseHandler) {
    std::atomic<int> accepted_during_close{-1};
    handler_.close_hook = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        accepted_during_close = server_.Accepted();
    };
    StartServer();
    Connect();
    ASSERT_TRUE(server_.DropConnection());
    ASSERT_TRUE(handler_.WaitConnects(2));
    EXPECT_EQ(1, accepted_during_close.load());
    const std::vector<bftest::CloseCall> closes = handler_.CloseCalls();
    ASSERT_EQ(1u, closes.size());
    EXPECT_LE(closes[0].returned, handler_.ConnectTimes()[1]);
}

// Without a handler events are consumed with a message, and a close event
// still lets the client reconnect.
TEST(ClientWithoutHandlerTest, EventsAreDroppedAndReconnectionGoesOn) {
    testkit::TestServer server;
    ASSERT_TRUE(server.Start(bftest::ServerOptions(true)));
    fw::BfClient client;
    ASSERT_TRUE(client.Init(bftest::ClientConfig(server.Port(), true)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(server.WaitAuthenticated(1, bftest::kEventWaitMs));
    ASSERT_TRUE(bftest::Eventually(bftest::kEventWaitMs, [&] { return client.GetStatus() == fw::BFCLIENT_STATUS_OK; }));
    ASSERT_TRUE(server.Send(testkit::Header(), Bytes(10, 1), true));
    ASSERT_TRUE(server.DropConnection());
    const bool back = server.WaitAuthenticated(2, bftest::kEventWaitMs);
    bftest::StopWithin(&client, 3000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(back);
    EXPECT_NE(std::string::npos, err.find("[BfClientTask::HandleSockEvent] no event handler found"));
    server.Stop();
}

// Packets queued while the link is down are cleared before the new connect
// event, so the peer never gets stale requests.
TEST_P(ClientTest, PacketsQueuedWhileDownAreGoneAfterReconnect) {
    bl::BlTimeouts::SetMasterRetryMs(400);
    StartServer();
    Connect();
    const uint16_t port = server_.Port();
    // The peer is away, not only the link: however long this thread is held
    // up, the first packet is queued while the client cannot reconnect.
    server_.Stop();
    ASSERT_TRUE(handler_.WaitCloses(1));
    ASSERT_TRUE(client_.SendData(1, "stale", 5));
    testkit::TestServer::Options o = bftest::ServerOptions(Crypto());
    o.port = port;
    ASSERT_TRUE(server_.Start(o));
    ASSERT_TRUE(handler_.WaitConnects(2));
    ASSERT_TRUE(client_.SendData(2, "fresh", 5));
    const testkit::Packet p = NextPacket();
    EXPECT_EQ("fresh", bftest::AsString(p.body));
    bftest::ClientEnvironment::SetFastTimeouts();
}

// ----------------------------------------------------------- synchronous send

// The first packet after the request is its answer; packets after it still
// reach the handler (nothing swallowed, no earlier answer left behind).
TEST_P(ClientTest, SynchronousSendTakesOnlyItsAnswer) {
    StartServer();
    Connect();
    std::thread peer([&] {
        testkit::Packet req;
        if (!server_.WaitPacket(&req, bftest::kEventWaitMs)) return;
        testkit::Header h;
        h.seq = 1;
        server_.Send(h, std::vector<uint8_t>(req.body.rbegin(), req.body.rend()), Crypto());
        h.seq = 2;
        server_.Send(h, Bytes(60, 4), Crypto());
    });
    void* answer = nullptr;
    int answer_len = 0;
    const bool ok = client_.SendData("request", 7, &answer, &answer_len, 3);
    peer.join();
    ASSERT_TRUE(ok);
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ("tseuqer", std::string(static_cast<char*>(answer), static_cast<size_t>(answer_len)));
    free(answer);
    ASSERT_TRUE(handler_.WaitData(1));
    EXPECT_EQ(2u, handler_.Data()[0].sequence);
    EXPECT_EQ(bftest::AsString(Bytes(60, 4)), handler_.Data()[0].body);
}

// Without an answer the send fails at its time limit and hands out nothing; a
// late answer goes to the handler. A second sender is refused while one waits.
TEST_F(EncryptedClientTest, SynchronousSendTimesOutCleanly) {
    StartServer();
    Connect();
    std::atomic<bool> second_refused{false};
    std::thread second([&] {
        testkit::Packet req;
        if (!server_.WaitPacket(&req, bftest::kEventWaitMs)) return;
        void* out = nullptr;
        int out_len = 0;
        second_refused = !client_.SendData("two", 3, &out, &out_len, 1) && out == nullptr;
    });
    void* answer = nullptr;
    int answer_len = -1;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client_.SendData("one", 3, &answer, &answer_len, 1));
    EXPECT_GE(bftest::MsSince(start), 900);
    second.join();
    EXPECT_TRUE(second_refused.load());
    EXPECT_EQ(nullptr, answer);
    EXPECT_EQ(-1, answer_len);
    testkit::Header h;
    h.seq = 3;
    ASSERT_TRUE(server_.Send(h, Bytes(5, 5), Crypto()));
    ASSERT_TRUE(handler_.WaitData(1));
    EXPECT_EQ(3u, handler_.Data()[0].sequence);

    void* out = nullptr;
    int out_len = 0;
    EXPECT_FALSE(client_.SendData(nullptr, 3, &out, &out_len, 1));
    EXPECT_FALSE(client_.SendData("x", 1, nullptr, &out_len, 1));
}

// ----------------------------------------------------------------- start-up

TEST(ClientStartTest, InitRefusesBadSettings) {
    struct Case {
        const char* name;
        std::function<void(fw::BfClientConfig*)> change;
        const char* message = "";  // expected on standard error, when given
    } cases[] = {
        {"same master and slave address",
         [](fw::BfClientConfig* c) {
             c->double_link_flag = 1;
             c->master_ip = "127.0.0.1";
             c->slave_ip = "127.0.0.1";
         }},
        {"read queue too large", [](fw::BfClientConfig* c) { c->read_queue_size = 10001; }},
        {"write queue empty", [](fw::BfClientConfig* c) { c->write_queue_size = 0; }},
        {"empty server address", [](fw::BfClientConfig* c) { c->server_ip = ""; }},
        // A negative local port would make the link a unix socket named after
        // the address; ports above 65535 would wrap.
        {"negative master port on a single link", [](fw::BfClientConfig* c) { c->master_port = -1; },
         "[BfClient::_LoadConf] invalid master port:-1"},
        {"master port above 65535", [](fw::BfClientConfig* c) { c->master_port = 65536; },
         "[BfClient::_LoadConf] invalid master port:65536"},
        {"server port above 65535", [](fw::BfClientConfig* c) { c->server_port = 70000; },
         "[BfClient::_LoadConf] invalid server port:70000"},
        {"slave port above 65535",
         [](fw::BfClientConfig* c) {
             c->double_link_flag = 1;
             c->master_ip = "127.0.0.1";
             c->slave_ip = "127.0.0.2";
             c->slave_port = 65536;
         },
         "[BfClient::_LoadConf] invalid slave port:65536"},
        {"no receive memory", [](fw::BfClientConfig* c) { c->recv_memory_limit = 0; },
         "[BfClient::_LoadConf] invalid receive memory limit:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw::BfClientConfig conf = bftest::ClientConfig(1, false);
        c.change(&conf);
        fw::BfClient client;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(client.Init(conf));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
    EXPECT_NE(std::string::npos, bftest::TraceText().find("Slave IP must be different from Master IP."));
}

TEST(ClientStartTest, RunBeforeInitRefuses) {
    fw::BfClient client;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.Run());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("[BfClient] must be init first"));
}

// With encryption on, a key must come from the root-only key file; the
// messages never show the key. With encryption off the start warns that the
// server is not authenticated.
TEST(ClientStartTest, KeyFileAndEncryptionWarning) {
    char tmpl[] = "/tmp/bf_client_key_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string key_file = dir + "/aes.key";
    {
        std::ofstream out(key_file);
        out << bftest::kKeyText << "\n";
    }

    BlAesUnInit();
    fw::BfClientConfig conf = bftest::ClientConfig(1, true);
    conf.aes_key_file = dir + "/missing.key";
    {
        fw::BfClient client;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(client.Init(conf));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("no AES key could be loaded")) << err;
    }
    ASSERT_EQ(0, chmod(key_file.c_str(), 0644));
    conf.aes_key_file = key_file;
    {
        fw::BfClient client;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(client.Init(conf));  // readable by others: refused
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string::npos, err.find(bftest::kKeyText));
    }
    // Switched on after Init, encryption is checked by Start.
    {
        fw::BfClient client;
        fw::BfClientConfig plain = conf;
        plain.enable_crypto = 0;
        ASSERT_TRUE(client.Init(plain));
        client.EnableCrypto();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(client.Start());
        testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(0, chmod(key_file.c_str(), 0600));
    {
        fw::BfClient client;
        EXPECT_TRUE(client.Init(conf));
        EXPECT_EQ(1, BlAesIsInitialised());
    }
    {
        testkit::TestServer server;
        ASSERT_TRUE(server.Start(bftest::ServerOptions(false)));
        fw::BfClient client;
        ASSERT_TRUE(client.Init(bftest::ClientConfig(server.Port(), false)));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(client.Start());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("encryption is off")) << err;
        bftest::StopWithin(&client, 3000);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
