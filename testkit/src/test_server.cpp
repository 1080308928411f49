/*
 * Runs a TCP server that tests steer: it accepts clients, answers their authentication, properly
 * or with a chosen fault, and queues the packets they send. One thread accepts and each connection
 * has a thread of its own that authenticates, reads packets and finally closes the socket, while
 * test threads send, drop and wait. The server's mutex guards the connection list, counters and
 * packet queue, with a condition variable announcing changes; each connection's write mutex guards
 * its socket against mixed frames and early closing. Stop raises an eventfd that the threads poll,
 * then joins them.
 */
#include "testkit/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sock_io.h"

namespace testkit {

namespace {

constexpr int kAuthWaitMs = 15000;  // how long a requester may take to speak
constexpr int kWriteWaitMs = 5000;  // a client that stops reading fails our sends
constexpr int kSliceMs = 20;        // re-check of silence and drops while idle
constexpr int kReadCreditMs = 100;  // reading a rate-limited connection saves up while idle
// Limits how long Drop waits for the connection's thread to finish.
constexpr int kDropWaitMs = 5000;

}  // namespace

// Shared by the server's list, the connection's thread and callers that are sending, so it
// outlives its removal from the list for as long as one of them holds it.
struct TestServer::Conn {
  int id = 0;
  int fd = -1;               // closed only by the connection's own thread, under write_mu
  std::mutex write_mu;       // one frame at a time on the socket
  std::atomic<bool> ready{false};
  std::atomic<bool> drop{false};
  std::atomic<bool> open{true};
  bool finished = false;     // under the server's mu_
  std::thread th;            // touched by the accept thread, then by Stop
};

TestServer::TestServer() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TestServer::~TestServer() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool TestServer::Start(const Options& options) {
  if (running_) {
    std::fprintf(stderr, "[testkit] Start: already running\n");
    return false;
  }
  if (wake_fd_ < 0) {
    std::fprintf(stderr, "[testkit] Start: no eventfd\n");
    return false;
  }
  std::unique_ptr<AesKey> key(new AesKey(options.key_text));
  // A valid key is kept even with encryption off, so Frame can still encipher a body head on
  // request.
  if (!key->Valid()) key.reset();
  if (options.encrypt && !key) {
    std::fprintf(stderr, "[testkit] Start: encryption needs a key text of 32 characters\n");
    return false;
  }

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  // A colon marks an IPv6 address, as in "::1"; anything else is parsed as IPv4. A failed parse
  // sets family to -1, which is reported below for both.
  if (options.bind_ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(options.port);
    if (inet_pton(AF_INET6, options.bind_ip.c_str(), &a6->sin6_addr) != 1) family = -1;
    addr_len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.bind_ip.c_str(), &a4->sin_addr) != 1) family = -1;
    addr_len = sizeof(sockaddr_in);
  }
  if (family < 0) {
    std::fprintf(stderr, "[testkit] Start: bad bind address '%s'\n", options.bind_ip.c_str());
    return false;
  }
  // Non-blocking, so accept4 cannot hang when a client vanishes after poll has reported it.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::fprintf(stderr, "[testkit] Start: socket: %s\n", std::strerror(errno));
    return false;
  }
  int on = 1;
  // Lets a test restart on the same port while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "[testkit] Start: cannot listen on %s:%u: %s\n", options.bind_ip.c_str(),
                 options.port, std::strerror(errno));
    close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  // Port 0 asks the kernel to choose one, so the real port is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  uint64_t pending = 0;
  // Stop leaves the eventfd raised; unless it is emptied here, the new threads would see a stop at
  // once.
  while (read(wake_fd_, &pending, sizeof(pending)) > 0) {
  }
  // The threads read the options and the key without a lock, so both are set before the accept
  // thread starts and stay unchanged while it runs.
  opts_ = options;
  max_read_rate_ = options.max_read_bytes_per_second;
  key_ = std::move(key);
  silent_ = false;
  fault_ = static_cast<int>(options.auth_fault);
  {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.clear();
    // Connection ids come from accepted_, so they start at 1 again after each Start.
    accepted_ = authenticated_ = heartbeats_ = protocol_errors_ = 0;
    accept_times_.clear();
    last_error_.clear();
  }
  listen_fd_ = fd;
  running_ = true;
  accept_thread_ = std::thread(&TestServer::AcceptLoop, this);
  return true;
}

void TestServer::Stop() {
  if (!running_) return;
  uint64_t one = 1;
  // No thread reads the eventfd, so this one write stays visible to all of them.
  if (write(wake_fd_, &one, sizeof(one)) != sizeof(one)) {
    std::fprintf(stderr, "[testkit] Stop: cannot signal the threads: %s\n", std::strerror(errno));
  }
  // Joined first: after this no connection can be added and Reap cannot run, so the list taken
  // below is complete.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock but joined without it, since each connection thread needs mu_ to
    // mark itself finished.
    all.swap(conns_);
  }
  for (auto& c : all) {
    if (c->th.joinable()) c->th.join();
  }
  close(listen_fd_);
  listen_fd_ = -1;
  running_ = false;
  cv_.notify_all();
}

void TestServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The 200 ms limit lets Reap run even when no client arrives.
    int rc = poll(fds, 2, 200);
    Reap();
    if (rc < 0 && errno != EINTR) {
      std::fprintf(stderr, "[testkit] accept poll: %s\n", std::strerror(errno));
      return;
    }
    if (rc <= 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up between poll and accept
    int on = 1;
    // Sends small frames at once instead of letting Nagle's algorithm hold them back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    // Without encryption there is no authentication step, so Send may use the connection straight
    // away.
    c->ready = !opts_.encrypt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->id = ++accepted_;
      accept_times_.push_back(std::chrono::steady_clock::now());
      conns_.push_back(c);
    }
    // Assigned after the connection is in the list. That works because the threads are joined by
    // Reap, on this same thread, or by Stop after this thread has ended.
    c->th = std::thread(&TestServer::Serve, this, c);
    cv_.notify_all();
  }
}

// Joins the threads of connections that are over, so a client that reconnects
// many times does not pile up threads. Only the accept thread calls it.
void TestServer::Reap() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The lock is released by now. A finished thread has only its return left, so these joins are
  // short and do not hold up other users of the list.
  for (auto& c : done) c->th.join();
}

void TestServer::Serve(std::shared_ptr<Conn> c) {
  AuthOutcome outcome = opts_.encrypt ? Respond(*c) : AuthOutcome::Ready;
  if (outcome == AuthOutcome::Ready) {
    ReadPackets(*c);
  } else if (outcome == AuthOutcome::Hold) {
    // Keeps the socket open and reads on without answering, so the client sees silence or a faulty
    // answer rather than a close.
    io::DiscardUntilClosed(c->fd, wake_fd_);
  }
  {
    // A writer holding this lock keeps the descriptor valid; later writers find -1. Closing
    // without it could send a frame to a reused descriptor number.
    std::lock_guard<std::mutex> lock(c->write_mu);
    c->open = false;
    close(c->fd);
    c->fd = -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Comes after the close, so when Drop sees it the socket is already gone.
  c->finished = true;
  cv_.notify_all();
}

// Reads one request, checks it, builds an answer that echoes its random number and timestamp, and
// sends it. Ready leads to packet reading, Hold to a connection that is kept but not served, Close
// to its end.
TestServer::AuthOutcome TestServer::Respond(Conn& c) {
  uint8_t frame[kAuthFrameLen] = {};
  io::Result r = io::ReadExact(c.fd, frame, sizeof(frame), kAuthWaitMs, wake_fd_);
  if (r != io::Result::Ok) {
    if (r != io::Result::Cancelled) {
      std::fprintf(stderr, "[testkit] connection %d: no authentication request: %s\n", c.id,
                   io::ResultText(r));
    }
    return AuthOutcome::Close;
  }
  const AuthHeader req_hdr = DecodeAuthHeader(frame);
  if (req_hdr.auth_magic != kAuthMagic) {
    char text[64];
    std::snprintf(text, sizeof(text), "authentication request with magic 0x%08x",
                  req_hdr.auth_magic);
    ProtocolError(c, text);
    return AuthOutcome::Close;
  }
  const bool aes_request = req_hdr.crypto_type == kCryptoAes;
  // Read once, so a SetAuthFault during this exchange affects later connections only. A request
  // with a wrong magic has already been refused, whatever the fault.
  auto fault = static_cast<AuthFault>(fault_.load());
  if (fault == AuthFault::CloseAfterRequest) return AuthOutcome::Close;
  if (fault == AuthFault::Silence) return AuthOutcome::Hold;
  // A raw answer is the proper one to a raw request.
  if (fault == AuthFault::RawAnswer && !aes_request) fault = AuthFault::None;

  if (aes_request) {
    // The enciphered part is one 16-byte block, so another length is refused before deciphering. A
    // raw request's data_len is ignored.
    if (req_hdr.data_len != 16) {
      ProtocolError(c, "enciphered authentication request with data_len " +
                           std::to_string(req_hdr.data_len));
      return AuthOutcome::Close;
    }
    if (!key_->Decrypt(frame + kAuthHeaderLen, 16)) {
      ProtocolError(c, "cannot decipher the authentication request");
      return AuthOutcome::Close;
    }
  }
  const AuthRequest req = DecodeAuthRequest(frame + kAuthHeaderLen);

  uint32_t draws[3];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(draws), sizeof(draws)) != 1) {
    std::fprintf(stderr, "[testkit] connection %d: no random bytes\n", c.id);
    return AuthOutcome::Close;
  }
  AuthHeader hdr;
  hdr.rand_factor = draws[0];
  hdr.crypto_type = aes_request ? kCryptoAes : kCryptoRaw;
  // A raw answer carries a random number in data_len; an enciphered one states the 16 bytes that
  // follow.
  hdr.data_len = aes_request ? 16 : static_cast<int32_t>(draws[1]);
  AuthResponse resp;
  resp.req_rand_factor = req.rand_factor;
  resp.rand_factor = draws[2];
  resp.packet_magic = opts_.packet_magic;
  resp.req_timestamp = req.timestamp;
  // The frame keeps its size whatever the fault. LengthTooLong, for example, announces 32 bytes
  // while 16 follow. The length faults also force the AES type, so even a raw request then gets an
  // enciphered answer.
  switch (fault) {
    case AuthFault::WrongRandEcho: resp.req_rand_factor += 1; break;
    case AuthFault::WrongTimestampEcho: resp.req_timestamp += 1; break;
    case AuthFault::RawAnswer:
      hdr.crypto_type = kCryptoRaw;
      hdr.data_len = static_cast<int32_t>(draws[1]);
      break;
    case AuthFault::LengthTooLong: hdr.crypto_type = kCryptoAes; hdr.data_len = 32; break;
    case AuthFault::LengthNegative: hdr.crypto_type = kCryptoAes; hdr.data_len = -16; break;
    case AuthFault::LengthShort: hdr.crypto_type = kCryptoAes; hdr.data_len = 8; break;
    // Flips a single bit of the magic.
    case AuthFault::BadMagic: hdr.auth_magic = kAuthMagic ^ 0x00010000u; break;
    default: break;
  }

  uint8_t answer[kAuthFrameLen];
  const Block16 h = EncodeAuthHeader(hdr);
  const Block16 b = EncodeAuthResponse(resp);
  std::memcpy(answer, h.data(), 16);
  std::memcpy(answer + 16, b.data(), 16);
  // Follows the type in the answer header, not that of the request, so a RawAnswer fault leaves
  // the body plain.
  if (hdr.crypto_type == kCryptoAes && !key_->Encrypt(answer + 16, 16)) {
    std::fprintf(stderr, "[testkit] connection %d: cannot encipher the answer\n", c.id);
    return AuthOutcome::Close;
  }

  // Marked ready before the answer leaves, under the write lock: once the
  // client holds the answer the counters already show it, and a Send that
  // races with us queues behind the answer instead of overtaking it.
  std::lock_guard<std::mutex> lock(c.write_mu);
  // A faulty answer leaves the connection not ready and uncounted, so Send does not pick it. This
  // is where mu_ is taken while a write lock is held; taking them in the opposite order elsewhere
  // could deadlock.
  if (fault == AuthFault::None) {
    c.ready = true;
    std::lock_guard<std::mutex> state(mu_);
    ++authenticated_;
    cv_.notify_all();
  }
  if (io::WriteAll(c.fd, answer, sizeof(answer), kWriteWaitMs, wake_fd_) != io::Result::Ok) {
    return AuthOutcome::Close;
  }
  return fault == AuthFault::None ? AuthOutcome::Ready : AuthOutcome::Hold;
}

// Each pass checks for a drop, waits out the rate limit, polls for a short slice, then reads one
// whole packet. Returning ends the connection, since Serve closes it afterwards.
void TestServer::ReadPackets(Conn& c) {
  const std::vector<uint8_t> heartbeat_answer = EncodeHeader(Header());
  std::vector<uint8_t> scratch;
  auto started = std::chrono::steady_clock::now();
  uint64_t body_bytes = 0;
  for (;;) {
    if (c.drop) return;
    const uint64_t rate = max_read_rate_.load();
    if (rate != 0) {
      // Not before the bytes read so far are due at the configured rate.
      const auto due = started + std::chrono::milliseconds(body_bytes * 1000 / rate);
      const auto now = std::chrono::steady_clock::now();
      // A slow server stays slow after a pause: an idle connection saves up
      // at most kReadCreditMs of reading, not its whole idle time.
      if (now - due > std::chrono::milliseconds(kReadCreditMs)) {
        // After 2 s of idling, started moves to 100 ms ago with no bytes counted. A 300000-byte
        // body at 1000000 per second then makes the next read due 200 ms from now.
        started = now - std::chrono::milliseconds(kReadCreditMs);
        body_bytes = 0;
      }
      if (due > now) {
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
        pollfd wake = {wake_fd_, POLLIN, 0};
        // Sleeps in slices of at most kSliceMs so that a drop or a new rate is noticed soon. The
        // stop eventfd is the sole descriptor here, so a positive result means stop.
        if (poll(&wake, 1, std::min(ms, kSliceMs)) > 0) return;
        continue;
      }
    }
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // While silent only the stop signal is watched; readable data stays put.
    int rc = poll(silent_ ? fds + 1 : fds, silent_ ? 1 : 2, kSliceMs);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    if (fds[1].revents & POLLIN) return;
    // Any event passes, hang-ups included, because ReadExact then reports the close and ends the
    // loop.
    if (silent_ || !(fds[0].revents)) continue;

    uint8_t raw_header[kHeaderLen];
    // No time limit once a packet has begun; a stalled client is cut off by Stop through the
    // eventfd or by Drop through its shutdown.
    if (io::ReadExact(c.fd, raw_header, sizeof(raw_header), -1, wake_fd_) != io::Result::Ok) {
      return;
    }
    Packet p;
    p.header = DecodeHeader(raw_header);
    p.connection = c.id;
    const int32_t len = p.header.body_len;
    // Checked before any buffer is sized from it, so max_body bounds what a client can make the
    // server allocate.
    if (len < 0 || static_cast<size_t>(len) > opts_.max_body) {
      ProtocolError(c, "body length " + std::to_string(len) + " out of range");
      return;
    }
    // A packet without a body is a heartbeat. It is counted before it is answered, so a client
    // holding the answer finds it in Heartbeats().
    if (len == 0) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++heartbeats_;
        if (opts_.queue_heartbeats) packets_.push_back(p);
        cv_.notify_all();
      }
      if (opts_.answer_heartbeats &&
          !WriteTo(c, heartbeat_answer.data(), heartbeat_answer.size())) {
        return;
      }
      continue;
    }
    // The flag has no effect when the server runs without encryption. Otherwise it covers the
    // first kCryptLen bytes, and a shorter body is a protocol error.
    const bool encrypted = opts_.encrypt && (p.header.flags & kFlagEncrypted);
    const bool short_head = encrypted && static_cast<size_t>(len) < kCryptLen;
    if (opts_.take_body) {
      // Read into a buffer kept across bodies; copied only when not taken.
      if (scratch.size() < static_cast<size_t>(len)) scratch.resize(static_cast<size_t>(len));
      if (io::ReadExact(c.fd, scratch.data(), static_cast<size_t>(len), -1, wake_fd_) != io::Result::Ok) {
        return;
      }
      body_bytes += static_cast<uint64_t>(len);
      if (short_head) {
        ProtocolError(c, "flag 2 on a body of " + std::to_string(len) + " bytes");
        return;
      }
      uint8_t raw_head[kCryptLen];
      if (encrypted) {
        // Deciphering works in place, so the received head is saved first for raw_body.
        std::memcpy(raw_head, scratch.data(), kCryptLen);
        if (!key_->Decrypt(scratch.data(), kCryptLen)) {
          ProtocolError(c, "cannot decipher a body head");
          return;
        }
      }
      // Called on the connection's thread without mu_ held, with the head already deciphered. The
      // buffer is reused by the next body, so the pointer is good for this call only. Returning
      // true consumes the packet; false queues it.
      if (opts_.take_body(c.id, p.header, scratch.data(), static_cast<size_t>(len))) continue;
      // Bounded by len because the buffer does not shrink: after a 4096-byte body, one of 100
      // bytes leaves old data behind it.
      p.body.assign(scratch.begin(), scratch.begin() + len);
      p.raw_body = p.body;
      if (encrypted) std::memcpy(p.raw_body.data(), raw_head, kCryptLen);
    } else {
      p.raw_body.resize(static_cast<size_t>(len));
      if (io::ReadExact(c.fd, p.raw_body.data(), p.raw_body.size(), -1, wake_fd_) !=
          io::Result::Ok) {
        return;
      }
      body_bytes += static_cast<uint64_t>(len);
      // body gets its head deciphered below, while raw_body keeps the bytes as they arrived.
      p.body = p.raw_body;
      if (short_head) {
        ProtocolError(c, "flag 2 on a body of " + std::to_string(len) + " bytes");
        return;
      }
      if (encrypted && !key_->Decrypt(p.body.data(), kCryptLen)) {
        ProtocolError(c, "cannot decipher a body head");
        return;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    packets_.push_back(std::move(p));
    cv_.notify_all();
  }
}

bool TestServer::WriteTo(Conn& c, const void* p, size_t n) {
  std::lock_guard<std::mutex> lock(c.write_mu);
  // The connection may have closed after the caller looked it up; the check counts because it is
  // made under the write lock.
  if (c.fd < 0) return false;
  return io::WriteAll(c.fd, p, n, kWriteWaitMs, wake_fd_) == io::Result::Ok;
}

// Records the error but does not close; callers return afterwards to end the connection. It locks
// mu_, so it must not be called with mu_ held.
void TestServer::ProtocolError(const Conn& c, const std::string& text) {
  std::fprintf(stderr, "[testkit] connection %d: protocol error: %s\n", c.id, text.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  ++protocol_errors_;
  last_error_ = text;
  cv_.notify_all();
}

std::shared_ptr<TestServer::Conn> TestServer::Newest(bool ready_only) {
  std::lock_guard<std::mutex> lock(mu_);
  // The list is in order of acceptance, so the search from the back meets the newest first.
  // Connections being dropped are passed over even while their threads still run.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if ((*it)->open && !(*it)->drop && (!ready_only || (*it)->ready)) return *it;
  }
  return nullptr;
}

int TestServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

// Entry 0 belongs to connection 1, since id and time are stored under the same lock.
std::vector<std::chrono::steady_clock::time_point> TestServer::AcceptTimes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accept_times_;
}

int TestServer::Authenticated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authenticated_;
}

int TestServer::Heartbeats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heartbeats_;
}

int TestServer::ProtocolErrors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocol_errors_;
}

std::string TestServer::LastProtocolError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

bool TestServer::WaitConnections(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts connections accepted since Start, closed ones included, so it returns at once if n was
  // reached earlier. WaitAuthenticated works alike.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return accepted_ >= n; });
}

bool TestServer::WaitAuthenticated(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return authenticated_ >= n; });
}

bool TestServer::WaitPacket(Packet* out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return !packets_.empty(); })) {
    return false;
  }
  // Packets of all connections share this queue; Packet::connection tells them apart. With a null
  // out the packet is discarded.
  if (out) *out = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

std::shared_ptr<TestServer::Conn> TestServer::Find(int connection, bool ready_only) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : conns_) {
    if (c->id == connection) {
      // Ids are unique within a run, so the search ends at the first match even if that connection
      // is not usable.
      return c->open && !c->drop && (!ready_only || c->ready) ? c : nullptr;
    }
  }
  return nullptr;
}

// Builds header and body in one buffer, so that WriteTo can send them as one unbroken frame.
bool TestServer::Frame(const Header& h, const std::vector<uint8_t>& body, bool encrypt_head,
                       std::vector<uint8_t>* out) {
  if (body.size() > static_cast<size_t>(kMaxBodyLen)) {
    std::fprintf(stderr, "[testkit] Send: body of %zu bytes does not fit the header\n",
                 body.size());
    return false;
  }
  // A body of kCryptLen bytes or fewer goes out plain and without the flag, even when encrypt_head
  // is set.
  const bool encipher = encrypt_head && body.size() > kCryptLen;
  if (encipher && !key_) {
    std::fprintf(stderr, "[testkit] Send: no key to encipher with\n");
    return false;
  }
  Header head = h;
  // Length and flag are set on a copy before encoding; a body_len given by the caller is replaced.
  head.body_len = static_cast<int32_t>(body.size());
  if (encipher) head.flags |= kFlagEncrypted;
  *out = EncodeHeader(head);
  out->insert(out->end(), body.begin(), body.end());
  // Enciphers just the first kCryptLen body bytes, in place behind the header.
  return !encipher || key_->Encrypt(out->data() + kHeaderLen, kCryptLen);
}

bool TestServer::Send(const Header& h, const std::vector<uint8_t>& body, bool encrypt_head) {
  std::vector<uint8_t> buf;
  return Frame(h, body, encrypt_head, &buf) && SendRaw(buf.data(), buf.size());
}

bool TestServer::SendTo(int connection, const Header& h, const std::vector<uint8_t>& body,
                        bool encrypt_head) {
  std::vector<uint8_t> buf;
  if (!Frame(h, body, encrypt_head, &buf)) return false;
  std::shared_ptr<Conn> c = Find(connection, true);
  return c && WriteTo(*c, buf.data(), buf.size());
}

// Sends the bytes as given, with no framing or checks, so a test can produce broken or split
// frames.
bool TestServer::SendRaw(const void* p, size_t n) {
  std::shared_ptr<Conn> c = Newest(true);
  if (!c) return false;
  return WriteTo(*c, p, n);
}

bool TestServer::SendRawTo(int connection, const void* p, size_t n) {
  std::shared_ptr<Conn> c = Find(connection, true);
  return c && WriteTo(*c, p, n);
}

// Does not ask for readiness, so a connection still authenticating or held by a fault can be
// dropped too.
bool TestServer::DropConnection() { return Drop(Newest(false)); }

bool TestServer::DropConnection(int connection) { return Drop(Find(connection, false)); }

bool TestServer::Drop(const std::shared_ptr<Conn>& c) {
  if (!c) return false;
  // Set first, so Newest and Find stop offering the connection and ReadPackets leaves at its next
  // pass.
  c->drop = true;
  {
    std::lock_guard<std::mutex> lock(c->write_mu);
    // Shuts down rather than closes, because the connection's thread owns the descriptor. The
    // shutdown wakes that thread from a pending read.
    if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true even if this wait runs out. Called from take_body it would wait the full time, as
  // that thread is the one that must finish.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(kDropWaitMs), [&] { return c->finished; })) {
    std::fprintf(stderr, "[testkit] DropConnection: connection %d still busy\n", c->id);
  }
  return true;
}

// Takes effect between packets, not within one. Start resets it to false, so set it after
// starting.
void TestServer::SetSilent(bool silent) { silent_ = silent; }

// Read anew on each pass of ReadPackets, so it also affects open connections; 0 lifts the limit.
void TestServer::SetMaxReadBytesPerSecond(uint64_t bytes_per_second) { max_read_rate_ = bytes_per_second; }

// Stays in force for later authentications until changed; Start replaces it with the fault from
// its options.
void TestServer::SetAuthFault(AuthFault fault) { fault_ = static_cast<int>(fault); }

}  // namespace testkit
