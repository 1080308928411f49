// The data-link sender against the test data server: connection with and
// without authentication, acknowledgements (accepted, refused, missing), the
// receive thread's length rules, and how Destroy and a broken link end sends,
// waits and the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "common/cdp_frame.h"
#include "common/cdp_sender.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_timeouts.h"
#include "protocol/json_message/ozm_ctrl_message.h"
#include "testkit/data_server.h"
#include "testkit/wire.h"
#include "testkit/refusing_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using testkit::DataServer;
using agenttest::kEventWaitMs;

// The acknowledgement wait of cases that show a wait ends early (with the
// link, or cancelled): far past the event wait they are given, so a wait
// that ran its whole course cannot pass for an early end.
constexpr uint32_t kLongAckWaitMs = 4 * kEventWaitMs;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Keeps copies of what the receive thread hands over.
class Receiver : public ICdpSenderOnReceive {
public:
    void OnReceice(const char* data, int len) override {
        std::lock_guard<std::mutex> lock(mu_);
        frames_.emplace_back(data, static_cast<size_t>(len));
        cv_.notify_all();
    }
    void OnError(int error_code) override {
        std::lock_guard<std::mutex> lock(mu_);
        errors_.push_back(error_code);
        cv_.notify_all();
    }
    bool WaitFrames(size_t n, int ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return frames_.size() >= n; });
    }
    bool WaitErrors(size_t n, int ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return errors_.size() >= n; });
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(mu_);
        return frames_;
    }
    std::vector<int> Errors() {
        std::lock_guard<std::mutex> lock(mu_);
        return errors_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> frames_;
    std::vector<int> errors_;
};

// A handshake frame carrying `seq` in its JSON.
std::string HandshakeFrame(uint64_t seq) {
    const std::string json = "{\"client_uuid\":\"u\",\"client_name\":\"h\",\"sequence\":\"" + std::to_string(seq) +
                             "\",\"first_connection\":false,\"cache_volume\":\"\"}";
    return CCdpMessage::ConstruckMessage(OZM_MT_HANDSHAKE, json.data(), static_cast<int>(json.size()));
}

class SenderTest : public ::testing::Test {
protected:
    void SetUpLink(bool crypto) {
        crypto_ = crypto;
        agenttest::InstallTestKey();
        ASSERT_TRUE(root_.InitConfig(crypto));
        // Long enough for any acknowledgement that comes on a loaded machine;
        // a case that waits for a missing one shortens it.
        bl::BlTimeouts::SetAckWaitMs(kEventWaitMs);
        DataServer::Options o;
        o.encrypt = crypto;
        o.key_text = agenttest::kKeyText;
        ASSERT_TRUE(server_.Start(o));
    }
    // A connected sender with its receive thread running.
    std::unique_ptr<CCdpSender> Connect() {
        std::unique_ptr<CCdpSender> s(new CCdpSender(nullptr, &receiver_));
        EXPECT_EQ(0, s->Init("127.0.0.1", server_.Port()));
        EXPECT_TRUE(s->StartThread());
        EXPECT_TRUE(server_.Connections().WaitConnections(1, kEventWaitMs));
        if (crypto_) {
            EXPECT_TRUE(server_.Connections().WaitAuthenticated(1, kEventWaitMs));
        }
        return s;
    }

    agenttest::ScratchRoot root_;
    DataServer server_;
    Receiver receiver_;  // outlives every sender of a case
    bool crypto_ = false;
};

TEST_F(SenderTest, HandshakeWithAndWithoutEncryption) {
    for (bool crypto : {false, true}) {
        SCOPED_TRACE(crypto ? "crypto on" : "crypto off");
        server_.Stop();
        SetUpLink(crypto);
        std::unique_ptr<CCdpSender> sender = Connect();
        EXPECT_EQ(crypto ? 0x5A5A1234u : 0u, sender->GetPacketMagic());
        const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
        const std::string frame = HandshakeFrame(seq);
        ozm::OzmAckMsg ack;
        EXPECT_EQ(0, sender->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), &ack));
        EXPECT_EQ(seq, ack.GetSequence());
        // The caller's frame is untouched; the wire carries the link's magic.
        EXPECT_EQ(0, memcmp(frame.data() + 48, "\xFC\xFE\xFC\xFE", 4));
        const std::vector<DataServer::Message> got = server_.Messages();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(crypto ? 0x5A5A1234u : 0u, got[0].magic);
        EXPECT_EQ(crypto ? testkit::kFlagEncrypted : 0, got[0].flags);
        EXPECT_EQ(seq, got[0].sequence);
        EXPECT_EQ(0, server_.ProtocolErrors());
        sender.reset();
    }
}

TEST_F(SenderTest, AcknowledgementCodes) {
    SetUpLink(true);
    std::unique_ptr<CCdpSender> sender = Connect();
    struct Case {
        const char* name;
        DataServer::AckMode mode;
        int code;
        int want;
    };
    const Case cases[] = {
        {"accepted", DataServer::AckMode::Accept, 0, 0},
        {"refused with 5", DataServer::AckMode::Refuse, 5, 5},
        {"silence", DataServer::AckMode::Silent, 0, OZM_ERROR_CDP_WAITACK_TIMEOUT},
        {"accepted after a silence", DataServer::AckMode::Accept, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Script(DataServer::Request::Handshake, c.mode, c.code);
        bl::BlTimeouts::SetAckWaitMs(c.mode == DataServer::AckMode::Silent ? 300 : kEventWaitMs);
        const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
        const std::string frame = HandshakeFrame(seq);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(c.want, sender->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), nullptr));
        if (c.mode == DataServer::AckMode::Silent) {
            EXPECT_GE(MsSince(start), 290);
        }
    }
    EXPECT_TRUE(receiver_.Errors().empty());
}

TEST_F(SenderTest, ConnectionAndAuthenticationFailures) {
    SetUpLink(true);
    struct Case {
        const char* name;
        const char* ip;
        int port;
        testkit::AuthFault fault;
    };
    const Case cases[] = {
        {"wrong echo", "127.0.0.1", server_.Port(), testkit::AuthFault::WrongRandEcho},
        {"raw answer to an enciphered request", "127.0.0.1", server_.Port(), testkit::AuthFault::RawAnswer},
        {"peer closes", "127.0.0.1", server_.Port(), testkit::AuthFault::CloseAfterRequest},
        {"not an address", "data.example", server_.Port(), testkit::AuthFault::None},
        {"port 0", "127.0.0.1", 0, testkit::AuthFault::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Connections().SetAuthFault(c.fault);
        CCdpSender sender(nullptr, &receiver_);
        EXPECT_EQ(OZM_ERROR_CDP_DATALINK_FAILED, sender.Init(c.ip, c.port));
        const std::string frame = HandshakeFrame(1);
        EXPECT_NE(0, sender.SendData(frame.data(), static_cast<int>(frame.size())));
    }
    // Nothing listens on the port (bound by us, so no parallel test takes it).
    const testkit::RefusingPort nobody;
    ASSERT_NE(0, nobody.Port());
    CCdpSender sender(nullptr, &receiver_);
    EXPECT_EQ(OZM_ERROR_CDP_DATALINK_FAILED, sender.Init("127.0.0.1", nobody.Port()));
}

TEST_F(SenderTest, DataFramesReachTheTaskWhole) {
    SetUpLink(true);
    std::unique_ptr<CCdpSender> sender = Connect();
    testkit::Record r;
    r.volume_name = "sdb1";
    r.offset = 1048576;
    r.task_id = 12;
    const std::string data(1000, 'd');
    ASSERT_TRUE(server_.Connections().Send(testkit::Header(),
                                           testkit::EncodeBody(testkit::kMsgData, testkit::EncodeRecord(r, data)),
                                           true));
    ASSERT_TRUE(receiver_.WaitFrames(1, kEventWaitMs));
    const std::string got = receiver_.Frames()[0];
    ASSERT_EQ(88u + 296u + 1000u, got.size());
    testkit::Record back;
    ASSERT_TRUE(testkit::DecodeRecord(reinterpret_cast<const uint8_t*>(got.data()) + 88, got.size() - 88, &back));
    EXPECT_EQ("sdb1", back.volume_name);
    EXPECT_EQ(1048576u, back.offset);
    EXPECT_EQ(12, back.task_id);
    EXPECT_EQ(1000, back.data_len);
    EXPECT_EQ(data, got.substr(88 + 296));
}

// One raw frame from the data server and what the receive thread must do.
struct BoundCase {
    const char* name;
    int32_t body_len;   // in the packet header
    size_t body_bytes;  // bytes actually sent after the header
    uint8_t flags;
    int32_t type;
    int32_t msg_len;    // in the message header
    bool link_fails;
};

std::vector<uint8_t> RawFrame(const BoundCase& c) {
    testkit::Header h;
    h.body_len = c.body_len;
    h.flags = c.flags;
    std::vector<uint8_t> out = testkit::EncodeHeader(h);
    std::vector<uint8_t> body(c.body_bytes, 0);
    if (body.size() >= 32) {
        const std::string ack = testkit::AckJson(999999999, 0);
        const std::vector<uint8_t> head = testkit::EncodeBody(c.type, "");
        std::copy(head.begin(), head.end(), body.begin());
        for (int i = 0; i < 4; ++i) body[28 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.msg_len) >> (8 * i));
        if (c.type == testkit::kMsgAck) std::copy(ack.begin(), ack.begin() + std::min(ack.size(), body.size() - 32),
                                                  body.begin() + 32);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST_F(SenderTest, ReceiveBoundsTable) {
    SetUpLink(false);
    const int32_t ack_len = static_cast<int32_t>(testkit::AckJson(999999999, 0).size());
    const BoundCase cases[] = {
        {"empty body is skipped", 0, 0, 0, 0, 0, false},
        {"negative length is skipped", -5, 0, 0, 0, 0, false},
        {"31 bytes", 31, 31, 0, 4, 0, true},
        {"32 bytes", 32, 32, 0, 4, 0, false},
        {"largest body", 1048520, 1048520, 0, 4, 1048488, false},
        {"one byte over", 1048521, 0, 0, 4, 0, true},
        {"flagged body under 48 bytes", 47, 47, testkit::kFlagEncrypted, 4, 15, true},
        {"acknowledgement filling its body", 32 + ack_len, 32 + static_cast<size_t>(ack_len), 0, 3, ack_len, false},
        {"acknowledgement longer than its body", 32 + ack_len, 32 + static_cast<size_t>(ack_len), 0, 3, ack_len + 1,
         true},
        {"acknowledgement far past its body", 40, 40, 0, 3, 0x7FFFFFF0, true},
        {"negative acknowledgement length", 40, 40, 0, 3, -8, true},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        const int connections = server_.Connections().Accepted();
        std::unique_ptr<CCdpSender> sender(new CCdpSender(nullptr, &receiver));
        ASSERT_EQ(0, sender->Init("127.0.0.1", server_.Port()));
        ASSERT_TRUE(sender->StartThread());
        // The newest connection, to which the raw frame goes, is this one.
        ASSERT_TRUE(agenttest::WaitFor([&] { return server_.Connections().Accepted() == connections + 1; }, kEventWaitMs));
        const std::vector<uint8_t> raw = RawFrame(c);
        ASSERT_TRUE(server_.Connections().SendRaw(raw.data(), raw.size()));
        // A small data frame behind it shows whether the thread read on.
        ASSERT_TRUE(server_.Connections().Send(testkit::Header(), testkit::EncodeBody(testkit::kMsgData, "tail"),
                                               false));
        if (c.link_fails) {
            ASSERT_TRUE(receiver.WaitErrors(1, kEventWaitMs));
            EXPECT_EQ(std::vector<int>{OZM_ERROR_CDP_DATALINK_FAILED}, receiver.Errors());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(receiver.Frames().empty());
            // A malformed frame leaves the stream to the server intact: what
            // the task still has to say (its finish) reaches it.
            const size_t before = server_.Messages().size();
            const std::string frame = HandshakeFrame(CFutureManager::ins()->GenTaskSeqnum());
            EXPECT_EQ(0, sender->SendData(frame.data(), static_cast<int>(frame.size())));
            EXPECT_TRUE(agenttest::WaitFor([&] { return server_.Messages().size() > before; }, kEventWaitMs));
        } else {
            const size_t want = (c.body_len >= 32 && c.type != 3) ? 2 : 1;
            ASSERT_TRUE(receiver.WaitFrames(want, kEventWaitMs));
            const std::vector<std::string> frames = receiver.Frames();
            if (want == 2) {
                EXPECT_EQ(56u + static_cast<size_t>(c.body_len), frames[0].size());
            }
            EXPECT_EQ(56u + 36u, frames.back().size());
            EXPECT_TRUE(receiver.Errors().empty());
        }
        sender.reset();
        // Exactly one error callback per broken link, teardown included.
        EXPECT_EQ(1u, receiver.Errors().size());
    }
}

TEST_F(SenderTest, DestroyEndsTheReceiveThreadPromptly) {
    SetUpLink(false);
    std::unique_ptr<CCdpSender> sender = Connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // blocked in its receive
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(0, sender->Destroy());
    sender.reset();
    EXPECT_LT(MsSince(start), kEventWaitMs);
    EXPECT_EQ(std::vector<int>{OZM_ERROR_CDP_DATALINK_FAILED}, receiver_.Errors());
}

TEST_F(SenderTest, DestroyReleasesAStalledSendAndAnAcknowledgementWait) {
    SetUpLink(false);
    bl::BlTimeouts::SetAckWaitMs(kLongAckWaitMs);
    std::unique_ptr<CCdpSender> sender = Connect();

    // An acknowledgement wait ends with the link, not after its time-out.
    server_.Script(DataServer::Request::Handshake, DataServer::AckMode::Silent);
    std::atomic<int> wait_result(-100);
    std::thread waiter([&] {
        const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
        const std::string frame = HandshakeFrame(seq);
        wait_result = sender->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), nullptr);
    });
    ASSERT_TRUE(server_.WaitMessage("handshake", kEventWaitMs));

    // A data server that stops reading fills the socket; the next send blocks.
    server_.Connections().SetSilent(true);
    std::string record = CCdpMessage::ConstruckMessage(OZM_MT_DATA, std::string(512 * 1024, 'x').data(), 512 * 1024);
    std::atomic<bool> blocked_send_done(false);
    std::atomic<int> sends(0);
    std::thread writer([&] {
        while (sender->SendData(record.data(), static_cast<int>(record.size())) == 0) ++sends;
        blocked_send_done = true;
    });
    // Wait until the writer has stalled (no progress for a while).
    int last = -1;
    while (sends.load() != last) {
        last = sends.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(blocked_send_done.load());

    const Clock::time_point start = Clock::now();
    sender->Destroy();
    writer.join();
    waiter.join();
    EXPECT_LT(MsSince(start), kEventWaitMs);  // not the acknowledgement wait
    EXPECT_TRUE(blocked_send_done.load());
    EXPECT_EQ(OZM_ERROR_CDP_DATALINK_FAILED, wait_result.load());
    sender.reset();
}

// A task being stopped cancels its waits: the one in progress, and every one
// that begins afterwards (the stop can land between two steps), ends at once
// while the link stays up for the finish.
TEST_F(SenderTest, CancelledWaitsEndAtOnceAlsoWhenTheyBeginLater) {
    SetUpLink(false);
    bl::BlTimeouts::SetAckWaitMs(kLongAckWaitMs);
    std::unique_ptr<CCdpSender> sender = Connect();
    server_.Script(DataServer::Request::Handshake, DataServer::AckMode::Silent);
    sender->CancelWaits();
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    const std::string frame = HandshakeFrame(seq);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(OZM_ERROR_CDP_WAITACK_TIMEOUT,
              sender->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), nullptr));
    EXPECT_LT(MsSince(start), kEventWaitMs);  // not the acknowledgement wait
    EXPECT_TRUE(server_.WaitMessage("handshake", kEventWaitMs));
    EXPECT_EQ(0, sender->SendData(frame.data(), static_cast<int>(frame.size())));
    EXPECT_TRUE(receiver_.Errors().empty());
    sender.reset();
}

TEST_F(SenderTest, AStalledDataServerFailsTheSendAndTheLink) {
    SetUpLink(false);
    bl::BlTimeouts::SetDataLinkSendSeconds(1);
    std::unique_ptr<CCdpSender> sender = Connect();
    server_.Connections().SetSilent(true);
    const std::string record =
        CCdpMessage::ConstruckMessage(OZM_MT_DATA, std::string(512 * 1024, 'x').data(), 512 * 1024);
    const Clock::time_point start = Clock::now();
    int sends = 0;
    while (sender->SendData(record.data(), static_cast<int>(record.size())) == 0) {
        ASSERT_LT(++sends, 1000);
    }
    // The send time-out, not the peer, ended it.
    EXPECT_GE(MsSince(start), 900);
    EXPECT_LT(MsSince(start), kEventWaitMs);
    // Part of a frame may be on the stream: the link is down for good.
    ASSERT_TRUE(receiver_.WaitErrors(1, kEventWaitMs));
    EXPECT_NE(0, sender->SendData(record.data(), static_cast<int>(record.size())));
    sender.reset();
    EXPECT_EQ(std::vector<int>{OZM_ERROR_CDP_DATALINK_FAILED}, receiver_.Errors());
}

TEST_F(SenderTest, ABrokenLinkEndsTheWaitWithOneError) {
    SetUpLink(true);
    bl::BlTimeouts::SetAckWaitMs(kLongAckWaitMs);
    std::unique_ptr<CCdpSender> sender = Connect();
    server_.Script(DataServer::Request::Handshake, DataServer::AckMode::Silent);
    std::thread dropper([&] {
        server_.WaitMessage("handshake", kEventWaitMs);
        server_.Connections().DropConnection();
    });
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    const std::string frame = HandshakeFrame(seq);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(OZM_ERROR_CDP_DATALINK_FAILED,
              sender->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), nullptr));
    EXPECT_LT(MsSince(start), kEventWaitMs);  // not the acknowledgement wait
    dropper.join();
    ASSERT_TRUE(receiver_.WaitErrors(1, kEventWaitMs));
    // Sends after the break fail at once.
    EXPECT_NE(0, sender->SendData(frame.data(), static_cast<int>(frame.size())));
    sender.reset();
    EXPECT_EQ(std::vector<int>{OZM_ERROR_CDP_DATALINK_FAILED}, receiver_.Errors());
}

TEST_F(SenderTest, DroppedWithoutDestroyStillCleansUp) {
    // An owner that leaves early (no Destroy) must not leak the thread or
    // the connection: the destructor does both.
    SetUpLink(false);
    {
        std::unique_ptr<CCdpSender> sender = Connect();
        const Clock::time_point start = Clock::now();
        sender.reset();
        EXPECT_LT(MsSince(start), kEventWaitMs);
    }
    {
        CCdpSender never_started(nullptr, &receiver_);
        EXPECT_EQ(0, never_started.Init("127.0.0.1", server_.Port()));
    }
    EXPECT_TRUE(agenttest::WaitFor([&] { return server_.Connections().Accepted() == 2; }, kEventWaitMs));
}

}  // namespace
