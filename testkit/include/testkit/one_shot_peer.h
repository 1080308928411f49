// A control-server stand-in for one-shot clients: every request that arrives
// (one framed body per connection, usually) is decoded and recorded, and
// answered with the next scripted answer: an acknowledgement text, any body
// byte for byte (short or lying ones included), or nothing at all. With no
// answer scripted, a request gets an acknowledgement with error code 0.
#ifndef TESTKIT_ONE_SHOT_PEER_H
#define TESTKIT_ONE_SHOT_PEER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/cdp_body.h"
#include "testkit/test_server.h"

namespace testkit {

struct OneShotRequest {
  int connection = 0;
  Body body;        // module and message headers as they arrived
  bool decoded = false;  // at least the 32 header bytes arrived
};

class OneShotPeer {
 public:
  OneShotPeer() = default;
  ~OneShotPeer() { Stop(); }
  OneShotPeer(const OneShotPeer&) = delete;
  OneShotPeer& operator=(const OneShotPeer&) = delete;

  // encrypt: run the authentication exchange on every connection (needs the
  // 32-character key text the client uses).
  bool Start(bool encrypt = false, const std::string& key_text = "", uint32_t packet_magic = 0x5A5A1234u);
  void Stop();
  uint16_t Port() const { return server_.Port(); }

  // Scripts for the next requests, used in the order added.
  // A type-3 body carrying `json`.
  void AnswerAck(const std::string& json);
  // These body bytes exactly.
  void AnswerBody(const std::vector<uint8_t>& body);
  // Nothing; the connection stays open until the client closes it.
  void AnswerNothing();

  std::vector<OneShotRequest> Requests() const;
  bool WaitRequests(size_t n, int timeout_ms) const;

 private:
  struct Script {
    enum Kind { Ack, Raw, Nothing } kind = Ack;
    std::vector<uint8_t> body;
  };

  bool Take(int connection, const Header& h, const uint8_t* body, size_t len);

  TestServer server_;
  bool encrypt_ = false;
  uint32_t magic_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::vector<OneShotRequest> requests_;
};

}  // namespace testkit

#endif  // TESTKIT_ONE_SHOT_PEER_H
