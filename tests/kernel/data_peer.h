// The data server of the hosted-module tests: frames in, acknowledgements
// out as each test scripts them.
#ifndef TESTS_KERNEL_DATA_PEER_H
#define TESTS_KERNEL_DATA_PEER_H

#include <cstdint>
#include <string>

#include "khost_fixture.h"
#include "testkit/cdp_body.h"
#include "testkit/test_server.h"

namespace qmtest {

// Plays the data server for a test: packets from the module are read one at a time through Next,
// and answers go back over the same server object. The test decides when, or whether, to
// acknowledge, which lets it hold a record in flight. Start comes first, because it also fixes the
// crypto setting that AckText applies to later answers.
constexpr uint32_t kServerMagic = 0x5A5A1234;

class Peer {
 public:
  bool Start(bool crypto) {
    crypto_ = crypto;
    testkit::TestServer::Options o;
    o.encrypt = crypto;
    o.key_text = TestKey();
    o.packet_magic = kServerMagic;
    return server_.Start(o);
  }
  uint16_t Port() const { return server_.Port(); }
  testkit::TestServer& Server() { return server_; }

  // p is filled before the body is decoded, so it holds the packet even when decoding fails and
  // the result is false.
  bool Next(testkit::Body* b, testkit::Packet* p = nullptr, int timeout_ms = kEventWaitMs) {
    testkit::Packet pk;
    if (!server_.WaitPacket(&pk, timeout_ms)) return false;
    if (p) *p = pk;
    return testkit::DecodeBody(pk.body.data(), pk.body.size(), b);
  }
  // A packet of another type is consumed and lost, so call this only where a data record comes
  // next.
  bool NextRecord(testkit::Record* r, std::string* data, testkit::Packet* p = nullptr, int timeout_ms = kEventWaitMs) {
    testkit::Body b;
    if (!Next(&b, p, timeout_ms) || b.type != testkit::kMsgData) return false;
    if (!testkit::DecodeRecord(reinterpret_cast<const uint8_t*>(b.payload.data()), b.payload.size(), r))
      return false;
    if (data) *data = b.payload.substr(testkit::kRecordLen);
    return true;
  }
  bool Ack(uint64_t seq, int code = 0) { return AckText(testkit::AckJson(seq, code)); }
  bool AckText(const std::string& text) {
    testkit::Header h;
    return server_.Send(h, testkit::EncodeBody(testkit::kMsgAck, text), crypto_);
  }
  // Handshake and task start of a new connection, both acknowledged.
  bool Greet() {
    testkit::Body b;
    if (!Next(&b) || b.type != testkit::kMsgHandshake || !Ack(1)) return false;
    if (!Next(&b) || b.type != testkit::kMsgControl || !Ack(1)) return false;
    return true;
  }

 private:
  testkit::TestServer server_;
  bool crypto_ = false;
};

}  // namespace qmtest

#endif  // TESTS_KERNEL_DATA_PEER_H
