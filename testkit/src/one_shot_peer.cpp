/*
 * Acts as a peer that answers each request from a queue of scripted replies. The server calls Take
 * for each body; it decodes and records the request, takes the next script and sends the answer on
 * the same connection. Scripts and records are shared with the test's threads under mu_, so
 * answers should be queued before the request they are meant for.
 */
#include "testkit/one_shot_peer.h"

#include <chrono>

#include "testkit/control_server.h"

namespace testkit {

bool OneShotPeer::Start(bool encrypt, const std::string& key_text, uint32_t packet_magic) {
  TestServer::Options o;
  o.encrypt = encrypt;
  o.key_text = key_text;
  o.packet_magic = packet_magic;
  encrypt_ = encrypt;
  // Unencrypted answers carry kPacketMagic whatever value was passed in.
  magic_ = encrypt ? packet_magic : kPacketMagic;
  o.take_body = [this](int connection, const Header& h, const uint8_t* body, size_t len) {
    return Take(connection, h, body, len);
  };
  return server_.Start(o);
}

void OneShotPeer::Stop() { server_.Stop(); }

void OneShotPeer::AnswerAck(const std::string& json) {
  Script s;
  s.kind = Script::Ack;
  s.body = EncodeBody(kMsgAck, json, 9);
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(s);
}

void OneShotPeer::AnswerBody(const std::vector<uint8_t>& body) {
  Script s;
  s.kind = Script::Raw;
  s.body = body;
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(s);
}

// Uses up one place in the queue, unlike an empty queue, which makes Take send a default ack.
void OneShotPeer::AnswerNothing() {
  Script s;
  s.kind = Script::Nothing;
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(s);
}

std::vector<OneShotRequest> OneShotPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool OneShotPeer::WaitRequests(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

bool OneShotPeer::Take(int connection, const Header& h, const uint8_t* body, size_t len) {
  OneShotRequest r;
  r.connection = connection;
  // A body that fails to decode is still recorded and answered; decoded tells the test.
  r.decoded = DecodeBody(body, len, &r.body);
  Script s;
  {
    // Recorded before the answer leaves: the client's next request comes
    // only after it, so the record keeps the order the client sent in.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
    if (!scripts_.empty()) {
      s = scripts_.front();
      scripts_.pop_front();
    } else {
      s.body = EncodeBody(kMsgAck, AckJson(0, 0), 9);
    }
  }
  cv_.notify_all();
  if (s.kind != Script::Nothing) {
    Header answer;
    // The request's uuid and seq are echoed back in the answer.
    answer.uuid = h.uuid;
    answer.seq = h.seq;
    answer.magic = magic_;
    server_.SendTo(connection, answer, s.body, encrypt_);
  }
  return true;
}

}  // namespace testkit
