/*
 * Plays the far end of a netlink conversation for tests: a thread receives request datagrams,
 * decodes their fields, records them and sends back a 20-byte reply with a chosen result. A test
 * starts it on a port, queues results per op with Answer or installs a hook, runs its client, then
 * reads the recorded requests. The mutex guards the queued answers, the hook and the records,
 * while an eventfd ends the thread's endless poll on Stop.
 */
#include "testkit/snapshot_stand_in.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace testkit {

namespace {

// Gives 0 when fewer than four bytes remain, so Serve can decode a short datagram without checking
// its length first.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  if (b.size() < at + 4) return 0;
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

SnapshotStandIn::SnapshotStandIn() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

SnapshotStandIn::~SnapshotStandIn() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool SnapshotStandIn::Start(uint32_t port) {
  if (thread_.joinable() || wake_fd_ < 0) return false;
  uint64_t drain;  // a wake-up left by an earlier Stop
  // The descriptor is non-blocking, so the loop ends once the counter is empty. A leftover count
  // would make the new thread return at once.
  while (read(wake_fd_, &drain, sizeof(drain)) > 0) {
  }
  fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (fd_ < 0) {
    std::fprintf(stderr, "[testkit] snapshot stand-in: socket: %s\n", std::strerror(errno));
    return false;
  }
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::fprintf(stderr, "[testkit] snapshot stand-in: bind %u: %s\n", port, std::strerror(errno));
    close(fd_);
    fd_ = -1;
    return false;
  }
  // Set before the thread exists, because Serve reads it without the lock.
  port_ = port;
  thread_ = std::thread(&SnapshotStandIn::Serve, this);
  return true;
}

void SnapshotStandIn::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) std::perror("[testkit] snapshot stand-in: wake");
  // The socket is closed after the join, so the thread cannot poll a closed or reused descriptor.
  thread_.join();
  close(fd_);
  fd_ = -1;
}

void SnapshotStandIn::Answer(uint32_t op, int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each entry serves one request; two entries for the same op are used in the order they were
  // queued.
  answers_.emplace_back(op, result);
}

void SnapshotStandIn::OnRequest(std::function<void(const SnapshotRequest&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<SnapshotRequest> SnapshotStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void SnapshotStandIn::Serve() {
  std::vector<uint8_t> buf(8192);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_nl from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
    if (n < 0) continue;
    SnapshotRequest r;
    r.raw.assign(buf.begin(), buf.begin() + n);
    r.nlmsg_len = U32(r.raw, 0);
    r.nlmsg_type = static_cast<uint16_t>(U32(r.raw, 4) & 0xFFFF);
    r.nlmsg_pid = U32(r.raw, 12);
    if (r.raw.size() >= 20) r.op = U32(r.raw, 16);
    r.monitor_major = U32(r.raw, 20);
    r.monitor_minor = U32(r.raw, 24);
    r.cow_major = U32(r.raw, 28);
    r.cow_minor = U32(r.raw, 32);
    r.need_snap = r.raw.size() > 36 && r.raw[36] != 0;
    std::function<void(const SnapshotRequest&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = hook_;
    }
    // Runs on a copy and without the lock, so the hook may call Answer. Matching comes afterwards,
    // so an answer queued in the hook can serve this very request.
    if (hook) hook(r);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->first == r.op) {
          r.answer = it->second;
          answers_.erase(it);
          break;
        }
      }
      // Recorded before the reply leaves: a client that holds its reply can count on Requests()
      // showing the request.
      requests_.push_back(r);
    }
    uint8_t reply[20] = {};
    Put32(reply, sizeof(reply));
    Put32(reply + 4, 18);
    Put32(reply + 12, port_);
    // A negative result travels as two's complement: -5 becomes the bytes FB FF FF FF.
    Put32(reply + 16, static_cast<uint32_t>(r.answer));
    sendto(fd_, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  }
}

}  // namespace testkit
