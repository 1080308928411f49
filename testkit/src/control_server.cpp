/*
 * Plays the control side of a link: a thread of its own takes packets from link_, turns each into
 * an AgentMessage, stores it, wakes the waiters and then answers it if it is a handshake. Tests
 * read the stored messages through WaitMessage or Messages and send orders through SendOrder. The
 * message list, its taken marks and the handshake reply settings are shared between the threads
 * under mu_.
 */
#include "testkit/control_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace testkit {

namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

// The length at offset 20 also counts the 8 bytes of type and length that precede the payload: a
// 5-byte payload gives 13 there and 5 at offset 28.
std::vector<uint8_t> EncodeBody(int32_t type, const std::string& payload, uint8_t source) {
  std::vector<uint8_t> b(kBodyHeadLen + payload.size(), 0);
  Put32(b, 0, 1);   // module version
  b[4] = 8;         // module type: CDP
  b[5] = source;    // 9: the control server, 10: the data server
  b[6] = 8;         // destination: the agent
  Put32(b, 20, static_cast<uint32_t>(8 + payload.size()));
  Put32(b, 24, static_cast<uint32_t>(type));
  Put32(b, 28, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(b.data() + kBodyHeadLen, payload.data(), payload.size());
  return b;
}

// The stated length must match the bytes present exactly. Either output may be null, and neither
// is touched on failure.
bool DecodeBody(const std::vector<uint8_t>& body, int32_t* type, std::string* payload) {
  if (body.size() < kBodyHeadLen) return false;
  const int32_t t = static_cast<int32_t>(Get32(body, 24));
  const int32_t n = static_cast<int32_t>(Get32(body, 28));
  if (n < 0 || static_cast<size_t>(n) != body.size() - kBodyHeadLen) return false;
  if (type != nullptr) *type = t;
  if (payload != nullptr) payload->assign(body.begin() + kBodyHeadLen, body.end());
  return true;
}

// Searches the text instead of parsing it, so a key inside a nested object is found too. A quoted
// value is returned without its quotes and with escapes left as they stand; a missing key gives an
// empty string.
std::string JsonScalar(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  size_t at = json.find(quoted);
  while (at != std::string::npos) {
    size_t p = at + quoted.size();
    while (p < json.size() && (json[p] == ' ' || json[p] == '\t' || json[p] == '\n' || json[p] == '\r')) ++p;
    if (p < json.size() && json[p] == ':') {
      ++p;
      while (p < json.size() && (json[p] == ' ' || json[p] == '\t' || json[p] == '\n' || json[p] == '\r')) ++p;
      if (p < json.size() && json[p] == '"') {
        const size_t end = json.find('"', p + 1);
        return end == std::string::npos ? std::string() : json.substr(p + 1, end - p - 1);
      }
      size_t end = p;
      while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != '\n' && json[end] != ' ') {
        ++end;
      }
      return json.substr(p, end - p);
    }
    // The quoted text was not followed by a colon, so it was a value and not a key. In
    // {"a":"sequence","sequence":"5"} the first hit is passed over and the second gives 5.
    at = json.find(quoted, at + 1);
  }
  return std::string();
}

ControlServer::ControlServer() {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const Options& options) {
  if (running_) return false;
  opts_ = options;
  {
    // Set before the link starts, so that the first handshake already meets the wanted reply.
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = options.handshake;
    refuse_code_ = options.refuse_code;
    server_status_ = options.server_status;
  }
  if (!link_.Start(options.link)) return false;
  running_ = true;
  thread_ = std::thread(&ControlServer::Loop, this);
  return true;
}

void ControlServer::Stop() {
  // The exchange makes a repeated Stop return at once. The loop thread is joined before link_
  // stops because it still reads and sends through the link.
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  link_.Stop();
}

void ControlServer::SetHandshakeReply(HandshakeReply reply, int refuse_code, int server_status) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = reply;
  refuse_code_ = refuse_code;
  server_status_ = server_status;
}

std::vector<AgentMessage> ControlServer::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

int ControlServer::Handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

// Hands each message out once, oldest match first; type -1 matches any. A taken message is only
// marked, so Messages still lists it.
bool ControlServer::WaitMessage(AgentMessage* out, int type, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (taken_[i] || (type != -1 && messages_[i].type != type)) continue;
      taken_[i] = true;
      if (out != nullptr) *out = messages_[i];
      return true;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a message may have come with the timeout.
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (taken_[i] || (type != -1 && messages_[i].type != type)) continue;
        taken_[i] = true;
        if (out != nullptr) *out = messages_[i];
        return true;
      }
      return false;
    }
  }
}

bool ControlServer::SendOrder(uint64_t packet_seq, const std::string& json, int32_t type) {
  return SendBody(packet_seq, EncodeBody(type, json));
}

// packet_seq goes into the packet header and is independent of a sequence inside the JSON. The
// head of the body is enciphered when the link runs with encryption.
bool ControlServer::SendBody(uint64_t packet_seq, const std::vector<uint8_t>& body) {
  Header h;
  h.uuid = "control-server";
  h.seq = packet_seq;
  h.magic = kPacketMagic;
  return link_.Send(h, body, opts_.link.encrypt);
}

void ControlServer::Loop() {
  while (running_) {
    Packet p;
    // The short wait bounds how long Stop has to wait for this loop to see running_ cleared.
    if (!link_.WaitPacket(&p, 20)) continue;
    AgentMessage m;
    m.connection = p.connection;
    m.packet_seq = p.header.seq;
    m.magic = p.header.magic;
    m.enciphered = (p.header.flags & kFlagEncrypted) != 0;
    // A body that does not decode is kept as type -1, so a test can still see that it came.
    if (!DecodeBody(p.body, &m.type, &m.json)) m.type = -1;
    if (opts_.echo) {
      std::printf("[control] connection %d, packet seq %llu, type %d: %s\n", m.connection,
                  static_cast<unsigned long long>(m.packet_seq), m.type, m.json.c_str());
      std::fflush(stdout);
    }
    {
      // Both lists grow under one lock because WaitMessage uses the same index for them.
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(m);
      taken_.push_back(false);
      if (m.type == kMsgHandshake) ++handshakes_;
    }
    cv_.notify_all();
    // Answered after it is stored: a client that acts on the ack can rely on its handshake being
    // in the list already.
    Answer(m);
  }
}

void ControlServer::Answer(const AgentMessage& m) {
  if (m.type != kMsgHandshake) return;
  HandshakeReply reply;
  int refuse_code;
  int server_status;
  {
    // The settings are copied so that the send below runs without mu_, and a slow send does not
    // block the waiters.
    std::lock_guard<std::mutex> lock(mu_);
    reply = reply_;
    refuse_code = refuse_code_;
    server_status = server_status_;
  }
  if (reply == HandshakeReply::Ignore) return;
  // Echoed as text, without conversion to a number; a handshake without a sequence gets an empty
  // one back.
  const std::string seq = JsonScalar(m.json, "sequence");
  const int code = reply == HandshakeReply::Refuse ? refuse_code : 0;
  const std::string ack = "{\"sequence\":\"" + seq + "\",\"error_code\":\"" + std::to_string(code) +
                          "\",\"operation_id\":\"-1\",\"data\":\"\",\"server_status\":\"" +
                          std::to_string(server_status) + "\"}";
  SendOrder(0, ack, kMsgAck);
}

}  // namespace testkit
