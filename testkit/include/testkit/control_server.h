// A scriptable stand-in for the control server: on top of the loopback link
// (authentication, framing, heartbeats) it decodes every message the agent
// sends, answers the handshake as told (acknowledge, refuse, ignore), and
// sends orders with a chosen packet sequence number.
//
// The module and message headers are written here with hand-written offsets,
// independently of the agent's own frame code.
#ifndef TESTKIT_CONTROL_SERVER_H
#define TESTKIT_CONTROL_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/test_server.h"

namespace testkit {

// Message types of the body's message header.
constexpr int32_t kMsgHandshake = 1;
constexpr int32_t kMsgControl = 2;
constexpr int32_t kMsgAck = 3;
constexpr int32_t kMsgData = 4;
constexpr int32_t kMsgHeartbeat = 5;  // the agent's progress reports use it too
constexpr size_t kBodyHeadLen = 32;   // module header 24 + message header 8

// A body as a peer writes it: module header (version 1, module type 8, source
// `source`, body_len 8 + n), message header (type, n), payload.
std::vector<uint8_t> EncodeBody(int32_t type, const std::string& payload, uint8_t source = 9);
// False when the body is shorter than 32 bytes or its message length
// disagrees with it.
bool DecodeBody(const std::vector<uint8_t>& body, int32_t* type, std::string* payload);
// The text of a scalar member of a flat JSON object ("sequence":"5" and
// "sequence":5 both give "5", true and false their words); "" when absent.
std::string JsonScalar(const std::string& json, const std::string& key);

// One message the agent sent.
struct AgentMessage {
  int connection = 0;        // counted from 1 in accept order
  uint64_t packet_seq = 0;   // the packet header's sequence number
  uint32_t magic = 0;        // the packet header's magic
  bool enciphered = false;   // flag 2 was set
  int32_t type = 0;          // message type, -1 when the body did not decode
  std::string json;          // the payload
};

enum class HandshakeReply {
  Accept,  // error_code 0 and the configured server_status
  Refuse,  // the configured error_code
  Ignore,  // no answer
};

class ControlServer {
 public:
  struct Options {
    TestServer::Options link;
    HandshakeReply handshake = HandshakeReply::Accept;
    int refuse_code = 1;
    int server_status = 0;
    bool echo = false;  // print every message on standard output
  };

  ControlServer();
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool Start(const Options& options);
  void Stop();
  uint16_t Port() const { return link_.Port(); }
  TestServer& Link() { return link_; }

  // Applies to handshakes received from now on.
  void SetHandshakeReply(HandshakeReply reply, int refuse_code = 1, int server_status = 0);

  // Every message so far, in arrival order.
  std::vector<AgentMessage> Messages() const;
  // Waits for the next message not yet taken by WaitMessage whose type is
  // `type` (any type when -1); messages of other types are skipped for this
  // call but stay in Messages().
  bool WaitMessage(AgentMessage* out, int type, int timeout_ms);
  int Handshakes() const;

  // Frames `json` as a body of `type` and sends it with the packet sequence
  // number `packet_seq`; the head is enciphered when the link is.
  bool SendOrder(uint64_t packet_seq, const std::string& json, int32_t type = kMsgControl);
  // Sends an arbitrary body (malformed ones included).
  bool SendBody(uint64_t packet_seq, const std::vector<uint8_t>& body);
  bool DropConnection() { return link_.DropConnection(); }

 private:
  void Loop();
  void Answer(const AgentMessage& m);

  Options opts_;
  TestServer link_;
  std::thread thread_;
  std::atomic<bool> running_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AgentMessage> messages_;
  std::vector<bool> taken_;  // which messages WaitMessage has handed out
  int handshakes_ = 0;
  HandshakeReply reply_ = HandshakeReply::Accept;
  int refuse_code_ = 1;
  int server_status_ = 0;
};

}  // namespace testkit

#endif  // TESTKIT_CONTROL_SERVER_H
