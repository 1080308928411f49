/*
 * Moves exact byte counts over a socket by alternating a poll with a non-blocking recv or send
 * until all is done, time runs out, the peer closes or a wake descriptor fires. The public calls
 * share one wait helper, which takes an absolute deadline, so a slow trickle of bytes cannot
 * stretch the limit.
 */
#include "sock_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace testkit {
namespace io {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd shows `events`. Gives Ok, Timeout, Cancelled or Error.
Result WaitFor(int fd, short events, int wake_fd, bool limited, Clock::time_point deadline) {
  for (;;) {
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Under one millisecond left truncates to 0 and counts as expired, so a negative value,
      // which poll takes as endless, is not passed on. A timeout of 0 gives Timeout even if data
      // is waiting.
      if (left.count() <= 0) return Result::Timeout;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int rc = poll(fds, wake_fd >= 0 ? 2 : 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Result::Error;
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    // Checked before the socket, so a stop wins over a steady flow of data.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Result::Cancelled;
    // Errors and hang-ups are reported by the recv/send that follows.
    if (fds[0].revents) return Result::Ok;
  }
}

}  // namespace

const char* ResultText(Result r) {
  switch (r) {
    case Result::Ok: return "ok";
    case Result::Closed: return "closed by peer";
    case Result::Timeout: return "timed out";
    case Result::Error: return "socket error";
    case Result::Cancelled: return "cancelled";
  }
  return "?";
}

Result ReadExact(int fd, void* buf, size_t n, int timeout_ms, int wake_fd, size_t* done) {
  const bool limited = timeout_ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  Result result = Result::Ok;
  // With n of 0 the loop is skipped and the result is Ok without touching the socket.
  while (got < n) {
    result = WaitFor(fd, POLLIN, wake_fd, limited, deadline);
    if (result != Result::Ok) break;
    // Readiness can vanish between poll and recv; MSG_DONTWAIT then gives EAGAIN and another
    // bounded wait instead of a block.
    ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      result = Result::Closed;
      break;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = (errno == ECONNRESET) ? Result::Closed : Result::Error;
      break;
    }
  }
  // Set on failure too, so a caller can tell a clean close (0) from one in mid-message.
  if (done) *done = got;
  return got == n ? Result::Ok : result;
}

Result WriteAll(int fd, const void* buf, size_t n, int timeout_ms, int wake_fd) {
  const bool limited = timeout_ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t sent = 0;
  while (sent < n) {
    Result w = WaitFor(fd, POLLOUT, wake_fd, limited, deadline);
    if (w != Result::Ok) return w;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
    // process. A partial send just advances the offset.
    ssize_t r = send(fd, p + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return (errno == EPIPE || errno == ECONNRESET) ? Result::Closed : Result::Error;
    }
  }
  return Result::Ok;
}

Result DiscardUntilClosed(int fd, int wake_fd) {
  uint8_t sink[4096];
  for (;;) {
    // Without a limit the deadline is ignored, so an empty time point will do. Ok is never
    // returned from this function.
    Result w = WaitFor(fd, POLLIN, wake_fd, false, Clock::time_point());
    if (w != Result::Ok) return w;
    ssize_t r = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
    if (r == 0) return Result::Closed;
    if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno == ECONNRESET ? Result::Closed : Result::Error;
    }
  }
}

}  // namespace io
}  // namespace testkit
