/*
 * Plays a kernel module's netlink side in user space so tests can script and watch it. A
 * background thread waits on a socket and a wake-up eventfd, decodes each datagram, carries it out
 * against a small in-memory state, records it and then sends the answer, bent by a queued fault if
 * one matches. Test threads set up and read that state through methods that take mu_, while the
 * sockets are used without the lock and so may be closed just after the thread is joined. Start
 * has to succeed before requests are served, and Stop has to come before another Start.
 */
#include "testkit/kernel_module_stand_in.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testkit {

namespace {

constexpr size_t kNlHeaderLen = 16;
constexpr size_t kCommandOffset = 16;                 // packet_header
constexpr size_t kBodyOffset = kCommandOffset + 8;    // operation body
constexpr size_t kReplyBufferLimit = 3776;            // the module's reply buffer
// Both bounds are themselves accepted: they are 2^20 + 1 and 2^30 - 1, so exactly 2^20 or 2^30 is
// refused.
constexpr int64_t kCacheSizeMin = 1048577;
constexpr int64_t kCacheSizeMax = 1073741823;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Little-endian: bytes 01 02 00 00 give 513. Each byte is widened to unsigned first, since
// shifting a promoted int by 24 could run into its sign bit.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(Get32(p)); }
int64_t GetI64(const uint8_t* p) {
  return static_cast<int64_t>(static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// A NUL-terminated text inside a field of n bytes; an unterminated field
// gives its n bytes.
std::string Text(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Body bytes each operation reads.
size_t BodySize(uint32_t op) {
  switch (op) {
    case kOpMonitorStart: return 264;
    case kOpGetStatus: return 0;
    case kOpMonitorStop: return 4;
    // The last field Decode takes ends at 848 + 4 = 852, yet a request counts as complete only
    // with all 856 bytes.
    case kOpSendStart: return 856;
    case kOpSendStop: return 8;
    case kOpCacheMode: return 8;
    case kOpCacheSize: return 8;
    // An unknown operation needs no body, so it is complete once its packet header is there, and
    // Execute answers it with 0.
    default: return 0;
  }
}

// Fills the request in stages and stops where the bytes run out; later fields keep the values
// KernelRequest starts with. The raw bytes stay in r.raw either way, so a malformed request can
// still be inspected.
void Decode(KernelRequest& r) {
  const uint8_t* d = r.raw.data();
  const size_t n = r.raw.size();
  if (n >= kNlHeaderLen) {
    r.nlmsg_len = Get32(d);
    r.nlmsg_type = Get16(d + 4);
    r.nlmsg_flags = Get16(d + 6);
    r.nlmsg_seq = Get32(d + 8);
    r.nlmsg_pid = Get32(d + 12);
  }
  if (n < kBodyOffset) return;
  r.op = Get32(d + kCommandOffset);
  r.reserved = GetI32(d + kCommandOffset + 4);
  // Measured against the bytes received, not nlmsg_len. A cache size request needs 24 + 8 = 32
  // bytes, a status request just 24.
  r.complete = n >= kBodyOffset + BodySize(r.op);
  if (!r.complete) return;
  const uint8_t* b = d + kBodyOffset;
  switch (r.op) {
    case kOpMonitorStart:
      r.task_id = GetI32(b);
      r.first_volume = GetI32(b + 4);
      r.buff_path = Text(b + 8, 128);
      r.path = Text(b + 136, 128);
      break;
    case kOpMonitorStop:
      r.task_id = GetI32(b);
      break;
    case kOpSendStart:
      r.task_id = GetI32(b);
      r.server_port = GetI32(b + 4);
      r.server_ip = Text(b + 8, 16);
      r.client_uuid = Text(b + 24, 40);
      r.storage_path = Text(b + 64, 512);
      r.name = Text(b + 576, 256);
      r.snap_time = GetI64(b + 832);
      r.is_cdp = GetI32(b + 840);
      r.module_type = GetI32(b + 844);
      r.enable_crypto = GetI32(b + 848);
      break;
    case kOpSendStop:
      r.skip_cache = GetI32(b);
      break;
    case kOpCacheMode:
      r.cache_mode = GetI32(b);
      break;
    case kOpCacheSize:
      r.cache_size = GetI64(b);
      break;
    default:
      break;
  }
}

}  // namespace

// Gives an even port, leaving the odd one above it for the second socket that Start binds at port
// + 1. Pid 1000 gives 0x7F000000 + 2000 = 0x7F0007D0, and pid 1001 starts two higher, so their
// pairs don't overlap.
uint32_t KernelPortOfThisRun() {
  constexpr uint32_t kRunPortBase = 0x7F000000u;
  return kRunPortBase + 2u * (static_cast<uint32_t>(getpid()) & 0x3FFFFFu);
}

KernelModuleStandIn::KernelModuleStandIn() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

KernelModuleStandIn::~KernelModuleStandIn() {
  // The thread polls wake_fd_, so it must be joined before that descriptor is closed.
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Binds both sockets before the thread starts. Only a port in use is retried, every 20 ms until
// bind_wait_ms has passed; a wait of 0 means a single try. On a false return no new thread is
// running and the sockets this call opened are closed.
bool KernelModuleStandIn::Start(uint32_t port, int bind_wait_ms) {
  if (thread_.joinable() || wake_fd_ < 0) {
    std::fprintf(stderr, "[testkit] stand-in: already running or no eventfd\n");
    return false;
  }
  // The thread never reads the eventfd, so the count written by the last Stop is still there, and
  // Serve would return at once if it were left. The descriptor is non-blocking, which ends this
  // loop when it is empty.
  uint64_t drain;
  while (read(wake_fd_, &drain, sizeof(drain)) > 0) {
  }
  auto bind_port = [](int fd, uint32_t p) {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = p;
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bind_wait_ms);
  for (;;) {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_USERSOCK);
    // Bound to port + 1, this socket sends the replies that must seem to come from the wrong
    // sender.
    wrong_fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_USERSOCK);
    if (fd_ < 0 || wrong_fd_ < 0) {
      std::fprintf(stderr, "[testkit] stand-in: socket: %s\n", std::strerror(errno));
      break;
    }
    if (bind_port(fd_, port) && bind_port(wrong_fd_, port + 1)) {
      port_ = port;
      thread_ = std::thread(&KernelModuleStandIn::Serve, this);
      return true;
    }
    // Saved now because the close calls may overwrite errno, and the retry decision depends on it.
    const int err = errno;
    close(fd_);
    close(wrong_fd_);
    // The pair is dropped together: port may have been bound while port + 1 was still taken.
    fd_ = wrong_fd_ = -1;
    if (err != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "[testkit] stand-in: bind to port %u: %s\n", port, std::strerror(err));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd_ >= 0) close(fd_);
  if (wrong_fd_ >= 0) close(wrong_fd_);
  fd_ = wrong_fd_ = -1;
  return false;
}

void KernelModuleStandIn::Stop() {
  // Makes Stop harmless before Start and when called twice, as the destructor may do.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) {
    std::fprintf(stderr, "[testkit] stand-in: wake: %s\n", std::strerror(errno));
  }
  thread_.join();
  // Serve and Reply use both sockets without a lock, so closing waits for the join.
  close(fd_);
  close(wrong_fd_);
  fd_ = wrong_fd_ = -1;
}

// Returns true when the whole time has passed and false when Stop cut it short or poll failed. A
// time of zero or less returns true without looking at the eventfd.
bool KernelModuleStandIn::SleepUnlessStopped(int ms) {
  pollfd p{wake_fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Worked out anew on each round, so a signal that interrupts poll doesn't lengthen the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int rc = poll(&p, 1, static_cast<int>(left.count()));
    // The eventfd is left unread on purpose of the protocol: Serve must find it readable too in
    // order to end.
    if (rc > 0) return false;
    if (rc < 0 && errno != EINTR) return false;
  }
}

void KernelModuleStandIn::Serve() {
  // A longer datagram is cut to this size; if its length field gives the full size, it then fails
  // the framing check in Handle and is recorded without an answer.
  std::vector<uint8_t> buf(8192);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "[testkit] stand-in: poll: %s\n", std::strerror(errno));
      return;
    }
    // Tested before the socket, so requests still queued when Stop is called are left unread.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Non-blocking, because a thread stuck in recvmsg could not notice wake_fd_.
    const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      std::fprintf(stderr, "[testkit] stand-in: recvmsg: %s\n", std::strerror(errno));
      continue;
    }
    Handle(buf.data(), static_cast<size_t>(n), from.nl_pid);
  }
}

// Records every datagram, but carries out and answers only well-framed ones of the request type.
// mu_ is released before the waits and the reply, so tests can query the state or release a held
// reply meanwhile.
void KernelModuleStandIn::Handle(const uint8_t* data, size_t len, uint32_t from) {
  // Keeps handling_ true from here until Handle returns by any path, which is what WaitSettled
  // relies on. Being declared first, it is destroyed after the reply has been sent.
  struct Settle {
    KernelModuleStandIn* self;
    explicit Settle(KernelModuleStandIn* s) : self(s) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->handling_ = true;
    }
    ~Settle() {
      {
        // The inner scope frees mu_ before the notify, so a woken waiter can take it straight
        // away.
        std::lock_guard<std::mutex> lock(self->mu_);
        self->handling_ = false;
      }
      self->cv_.notify_all();
    }
  } settle(this);
  KernelRequest r;
  r.raw.assign(data, data + len);
  r.sender_port = from;
  r.at = std::chrono::steady_clock::now();
  Decode(r);

  // Only whole type-17 requests are carried out; the kernel hands the module
  // no message whose length field disagrees with the datagram.
  const bool well_framed = len >= kNlHeaderLen && r.nlmsg_len >= kNlHeaderLen && r.nlmsg_len <= len;
  const bool handled = well_framed && r.nlmsg_type == kKernelRequestType;
  ReplyFault fault = ReplyFault::None;
  int delay_ms = 0;
  size_t index = 0;
  KernelRequest copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handled) {
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // The oldest fault that fits is used once and removed; op 0 fits any request. With faults
        // queued for operation A and then for 0, a request for B takes the second and leaves the
        // first waiting.
        if (it->op == 0 || it->op == r.op) {
          fault = it->fault;
          delay_ms = it->delay_ms;
          faults_.erase(it);
          break;
        }
      }
      // A request without its operation's body is refused unread.
      r.answer = r.complete ? Execute(r) : -1;
      // The reply is 16 bytes longer than the request, so the longest request answered is 3776 -
      // 16 = 3760 bytes. A swallowed or oversized request has still been carried out by now; just
      // its answer is withheld.
      r.replied = fault != ReplyFault::Swallow && kNlHeaderLen + r.nlmsg_len <= kReplyBufferLimit;
    }
    // Recorded before the reply leaves, so a test that got the reply sees it.
    index = requests_.size();
    requests_.push_back(r);
    // The reply works from a copy because ClearRequests may empty the list once the lock is gone.
    copy = requests_.back();
  }
  cv_.notify_all();
  if (!copy.replied) return;
  bool stopped = fault == ReplyFault::Delay && !SleepUnlessStopped(delay_ms);
  // Looks for the release every 5 ms and clears the flag when it finds it, so one release frees
  // one reply. A release made before the request arrived still counts.
  for (bool held = fault == ReplyFault::Held; held && !stopped;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held = !held_released_;
      if (!held) held_released_ = false;
    }
    if (held) stopped = !SleepUnlessStopped(5);
  }
  if (stopped) {
    std::lock_guard<std::mutex> lock(mu_);
    // The record said replied before the wait, so it is corrected when Stop wins. The index is
    // checked because ClearRequests may have run; no other thread adds entries.
    if (index < requests_.size()) requests_[index].replied = false;
    return;
  }
  Reply(copy, fault);
}

// Applies one request to the state and returns the number the reply carries. The caller holds mu_.
int32_t KernelModuleStandIn::Execute(KernelRequest& r) {
  switch (r.op) {
    case kOpMonitorStart: {
      // Refused starts are counted too, and a refusal returns before the device list or status is
      // touched.
      ++monitor_starts_;
      for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
        if (it->first == monitor_starts_) {
          const int32_t code = it->second;
          refusals_.erase(it);
          return code;
        }
      }
      // Removing the path first keeps a device that is started again from being listed twice.
      for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (*it == r.path) {
          devices_.erase(it);
          break;
        }
      }
      // Checked after the removal, so restarting the sole device also clears the error. With A and
      // B listed, restarting B leaves A behind and the status stays as it was.
      if (devices_.empty()) {
        status_ = 1;
        err_code_ = 0;
        finishing_ = false;
        finished_ = false;
      }
      devices_.push_back(r.path);
      return 0;
    }
    case kOpGetStatus: {
      // Forced answers go out one per poll and bypass StatusAnswer, so they don't move a finishing
      // sender forward.
      if (!forced_status_.empty()) {
        const int32_t s = forced_status_.front();
        forced_status_.pop_front();
        return s;
      }
      return StatusAnswer();
    }
    case kOpMonitorStop:
      sender_connected_ = false;
      finishing_ = false;
      // An earlier error code is kept. Emptying the list below lets the next accepted start clear
      // the error.
      SetError(7);
      devices_.clear();
      return 0;
    case kOpSendStart:
      finishing_ = false;
      finished_ = false;
      sender_connected_ = sender_connects_;
      return sender_connects_ ? 0 : -1;
    case kOpSendStop:
      // With a live link and skip_cache 0 this merely begins finishing, and later status polls
      // complete it. Otherwise the link drops at once and held changes stay undelivered.
      if (r.skip_cache == 0 && sender_connected_ && !finished_) {
        finishing_ = true;
        finish_polls_left_ = finish_polls_;
      } else {
        finishing_ = false;
        sender_connected_ = false;
      }
      return 0;
    case kOpCacheMode:
      if (r.cache_mode != 1 && r.cache_mode != 2) return -1;
      cache_mode_ = r.cache_mode;
      return 0;
    case kOpCacheSize:
      if (r.cache_size < kCacheSizeMin || r.cache_size > kCacheSizeMax) return -1;
      cache_size_ = r.cache_size;
      return 0;
    default:
      return 0;
  }
}

// Answers a status poll and moves finishing along, so each call may change state; the caller holds
// mu_. Error and zero status win over finished, which wins over the link. With finish_polls_ at 2,
// two polls return status_ and the third delivers the held changes and returns 4.
int32_t KernelModuleStandIn::StatusAnswer() {
  if (status_ == 3 || status_ == 0) return status_;
  if (finished_) return 4;
  if (finishing_ && sender_connected_) {
    // Each simulated failure uses up one count and drops the link with the changes still held.
    // Polls then answer 2 until a new send start connects, and finishing needs another send stop
    // after that.
    if (link_failures_while_finishing_ > 0) {
      --link_failures_while_finishing_;
      sender_connected_ = false;
      return 2;
    }
    if (finish_polls_left_ > 0) {
      --finish_polls_left_;
      return status_;
    }
    // Everything recorded has been sent; the link is closed.
    delivered_changes_ += held_changes_;
    held_changes_ = 0;
    finishing_ = false;
    finished_ = true;
    sender_connected_ = false;
    return 4;
  }
  return sender_connected_ ? status_ : 2;
}

void KernelModuleStandIn::SetError(int32_t code) {
  // The first non-zero code sticks until a monitor start finds the device list empty.
  if (err_code_ != 0) return;
  status_ = 3;
  err_code_ = code;
}

// Sends 16 bytes more than the request's own length, zero except for length, type and answer: a
// 24-byte status request gets 40 bytes. Handle has already bounded nlmsg_len.
void KernelModuleStandIn::Reply(const KernelRequest& r, ReplyFault fault) {
  std::vector<uint8_t> out(kNlHeaderLen + r.nlmsg_len, 0);
  Put32(out.data(), static_cast<uint32_t>(out.size()));
  Put16(out.data() + 4, fault == ReplyFault::WrongType ? kKernelRequestType : kKernelReplyType);
  Put32(out.data() + 16, static_cast<uint32_t>(r.answer));
  // Cuts the reply inside its header, while the length field still claims the full size.
  if (fault == ReplyFault::Short) out.resize(12);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = r.sender_port;
  const int fd = fault == ReplyFault::WrongPort ? wrong_fd_ : fd_;
  if (sendto(fd, out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    std::fprintf(stderr, "[testkit] stand-in: reply to port %u: %s\n", r.sender_port, std::strerror(errno));
  }
}

// Faults queue up in order; delay_ms matters for Delay alone.
void KernelModuleStandIn::AddReplyFault(ReplyFault fault, uint32_t op, int delay_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(Fault{fault, op, delay_ms});
}

void KernelModuleStandIn::ReleaseHeldReply() {
  std::lock_guard<std::mutex> lock(mu_);
  // A flag, not a count: two calls before a held reply picks it up free just one.
  held_released_ = true;
}

void KernelModuleStandIn::RefuseMonitorStart(int nth, int32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted from now: after three starts, nth 1 refuses the fourth.
  refusals_.emplace_back(monitor_starts_ + nth, code);
}

void KernelModuleStandIn::ForceStatus(const std::vector<int32_t>& answers) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces whatever was left of an earlier list; an empty one brings back the normal answers.
  forced_status_.assign(answers.begin(), answers.end());
}

void KernelModuleStandIn::SetSenderConnects(bool connects) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read at the next send start, so a link already up is not dropped.
  sender_connects_ = connects;
}

void KernelModuleStandIn::InjectError(int32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  SetError(code);
}

std::vector<KernelRequest> KernelModuleStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<KernelRequest> KernelModuleStandIn::RequestsOf(uint32_t op) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<KernelRequest> out;
  for (const auto& r : requests_) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

size_t KernelModuleStandIn::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool KernelModuleStandIn::WaitRequests(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts entries since the last ClearRequests and returns false on timeout. The reply may not
  // have left yet; WaitSettled waits for that as well.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

bool KernelModuleStandIn::WaitSettled(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return requests_.size() >= n && !handling_; });
}

void KernelModuleStandIn::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  // Drops just the record; devices, status and queued faults stay.
  requests_.clear();
}

// Follows the same precedence as StatusAnswer but changes nothing, so a test can look without
// using up a finish poll.
int32_t KernelModuleStandIn::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_ == 3 || status_ == 0) return status_;
  if (finished_) return 4;
  return sender_connected_ ? status_ : 2;
}

void KernelModuleStandIn::HoldChanges(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  held_changes_ += count;
}

void KernelModuleStandIn::SetFinishPolls(int polls) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied at send stop, so a change while finishing doesn't affect the countdown under way.
  finish_polls_ = polls;
}

void KernelModuleStandIn::FailLinkWhileFinishing(int times) {
  std::lock_guard<std::mutex> lock(mu_);
  link_failures_while_finishing_ = times;
}

int KernelModuleStandIn::HeldChanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_changes_;
}

int KernelModuleStandIn::DeliveredChanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delivered_changes_;
}

bool KernelModuleStandIn::Finishing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finishing_;
}

bool KernelModuleStandIn::Finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

int32_t KernelModuleStandIn::ErrorCode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_code_;
}

std::vector<std::string> KernelModuleStandIn::Devices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return devices_;
}

bool KernelModuleStandIn::SenderConnected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sender_connected_;
}

int32_t KernelModuleStandIn::CacheMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_mode_;
}

int64_t KernelModuleStandIn::CacheSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_size_;
}

}  // namespace testkit
