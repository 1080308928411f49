// Bounded, cancellable exact-length socket I/O for the test peers.
#ifndef TESTKIT_SOCK_IO_H
#define TESTKIT_SOCK_IO_H

#include <chrono>
#include <cstddef>

namespace testkit {
namespace io {

enum class Result { Ok, Closed, Timeout, Error, Cancelled };

const char* ResultText(Result r);

// timeout_ms < 0 waits without limit. wake_fd, when >= 0, is polled with the
// socket; once readable the call gives Cancelled (the server's stop signal).
// *done, when given, receives the number of bytes moved.
Result ReadExact(int fd, void* buf, size_t n, int timeout_ms, int wake_fd = -1,
                 size_t* done = nullptr);
Result WriteAll(int fd, const void* buf, size_t n, int timeout_ms, int wake_fd = -1);
// Reads and throws away whatever arrives until the peer closes, an error
// occurs or wake_fd becomes readable.
Result DiscardUntilClosed(int fd, int wake_fd);

}  // namespace io
}  // namespace testkit

#endif  // TESTKIT_SOCK_IO_H
