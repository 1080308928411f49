/*
 * Wraps a stream socket, TCP or unix-domain, so that one thread can shut it down while others use
 * it. Set-up hands a descriptor to SetFd; calls that may block borrow it with AcquireFd and return
 * it with ReleaseFd, and a replaced or shut-down descriptor is closed once no borrower is left.
 * Sends and receives through the object also feed a counter of unanswered sends, a rate window and
 * an error record; the static forms work on a bare descriptor without these. Functions with Before
 * in their name finish by a monotonic deadline.
 */
#include "libbasic/bl_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"

namespace bl {

namespace {

// The window lasts one second, so the values given to SetSendLimit and SetRecvLimit work as bytes
// per second.
const int64_t kRateWindowMs = 1000;
// Largest time-out in seconds whose millisecond count fits a signed 32-bit int.
const int kMaxTimeoutSeconds = INT_MAX / 1000;

// Fills a unix-domain address; false when the path does not fit the field.
bool MakeUnixAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // A path that fills sun_path completely passes without a closing zero byte; the length handed
    // to the kernel tells it where the path ends.
    if (path.size() > sizeof(addr->sun_path)) return false;
    // The length reported below is the two-byte family field plus the path: "/tmp/a" has 6
    // characters and gives 8.
    memcpy(addr->sun_path, path.data(), path.size());
    *len = static_cast<socklen_t>(path.size() + 2);
    return true;
}

// Shared receive loop of the instance and static forms. Returns 0, -1 or -2
// and, through *net_error, the code to record.
int RecvLoop(int fd, int data_len, char* data_buf, int* net_error) {
    // A stream socket's receive of nothing blocks until data or the end of
    // the stream arrives; there is nothing to wait for, so none is made.
    if (data_len == 0) {
        *net_error = BlNetwork::NET_ERR_OK;
        return 0;
    }
    int left = data_len;
    char* p = data_buf;
    do {
        const ssize_t n = recv(fd, p, static_cast<size_t>(left), 0);
        // The peer closing is a failure even after part of the data has arrived; how many bytes
        // already lie in data_buf is not reported.
        if (n == 0) {
            *net_error = BlNetwork::NET_ERR_PEER_CLOSE;
            return -2;
        }
        if (n < 0) {
            const int err = errno;
            // In a do loop, continue goes to the condition. left is still above 0 there, so the
            // receive is tried again.
            if (err == EINTR) continue;
            // This is how an expired SO_RCVTIMEO shows. That time-out applies to a single recv, so
            // data trickling in can keep the loop running well beyond it; RecvLoopBefore bounds
            // the whole transfer instead.
            if (err == EAGAIN || err == EWOULDBLOCK) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "recv data failed, err:timeout");
                *net_error = BlNetwork::NET_ERR_TIMEOUT;
                return -1;
            }
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BlNetwork::NetRecv] recv len:%d, error:%d",
                     static_cast<int>(n), err);
            *net_error = BlNetwork::NET_ERR_FAIL;
            return -1;
        }
        p += n;
        left -= static_cast<int>(n);
    } while (left > 0);
    *net_error = BlNetwork::NET_ERR_OK;
    return 0;
}

bool SetSocketTimeout(int fd, int optname, int seconds) {
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, optname, &tv, sizeof(tv)) == 0;
}

// Sliding 1000-ms window on the monotonic clock. Sleeps at most one window.
void UpdateWindow(BlMutex* lock, const std::atomic<uint64_t>& limit_value, uint64_t* counted, BlTime* start, uint64_t size,
                  bool report_reset) {
    // A limit of 0 switches the accounting off and leaves the count and start time as they are.
    // The value is atomic, so it is read before the lock is taken.
    const uint64_t limit = limit_value.load();
    if (limit == 0) return;
    // The lock is held through the sleep below, so other callers in the same direction wait as
    // well and cannot slip past the limit.
    BlAutoLocker guard(lock);
    const BlTime now = BlTime::Now(BlTime::MONOTONIC);
    const int64_t elapsed = (now - *start).ToMilliSeconds();
    if (elapsed >= kRateWindowMs || elapsed < 0) {
        *start = now;
        *counted = size;
        return;
    }
    // The count is tested before the new size is added. With a limit of 1000, two calls of 600
    // both pass and bring it to 1200; the third sleeps out the window and starts the next one with
    // its own size.
    if (*counted < limit) {
        *counted += size;
        return;
    }
    BlFunction::BlMSleep(kRateWindowMs - elapsed);
    *counted = size;
    *start = BlTime::Now(BlTime::MONOTONIC);
    if (report_reset) {
        std::cout << "sleep and reset:" << *counted << std::endl;
    }
}

// Waits for a connection attempt that a signal interrupted; 0 once it is
// established, else -1 with its error in *err.
int WaitConnected(int fd, int* err) {
    pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    int n;
    do {
        // No time limit applies here. Callers with a deadline wait in PollBefore first, so that
        // this poll finds the socket ready.
        n = poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *err = errno;
        return -1;
    }
    // A socket also becomes writable when the attempt fails, so readiness alone proves nothing;
    // SO_ERROR holds the reason for a failure.
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
        *err = errno;
        return -1;
    }
    if (so_error != 0) {
        *err = so_error;
        return -1;
    }
    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    // Asking for the peer fails with ENOTCONN on a socket that is not connected, which catches a
    // case where SO_ERROR reported nothing.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}

// Milliseconds left until `deadline` (monotonic), rounded up so that a wait
// never ends just short of it and spins; 0 or less once it has passed.
int RemainingMs(const BlTime& deadline) {
    const int64_t remaining_us = (deadline - BlTime::Now(BlTime::MONOTONIC)).ToMicroSeconds();
    if (remaining_us <= 0) return 0;
    // 1 microsecond becomes 1 ms and 1500 become 2 ms. Rounding down would turn the first into 0,
    // which PollBefore takes for a deadline that has passed.
    const int64_t ms = (remaining_us + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for `events` on fd until the deadline: 1 when ready, 0 when the
// deadline passed, -1 on a poll error (errno kept).
int PollBefore(int fd, short events, const BlTime& deadline) {
    for (;;) {
        // The wait is worked out again in each round, so repeated signals cannot stretch it. A
        // deadline already past gives 0 without a poll, even when the socket is ready.
        const int wait_ms = RemainingMs(deadline);
        if (wait_ms <= 0) return 0;
        pollfd pfd;
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        const int ready = poll(&pfd, 1, wait_ms);
        // Ready includes POLLERR and POLLHUP; the recv, send or SO_ERROR query that follows brings
        // out the actual error.
        if (ready > 0) return 1;
        if (ready < 0 && errno != EINTR) return -1;
    }
}

// Receives exactly data_len bytes, all of them by the deadline; 0, -1 or -2
// (peer closed), with the code to record in *net_error. The socket's own
// receive time-out plays no part.
int RecvLoopBefore(int fd, int data_len, char* data_buf, const BlTime& deadline, int* net_error) {
    int left = data_len;
    char* p = data_buf;
    // A length of 0 succeeds at once, without a look at the descriptor or the deadline.
    while (left > 0) {
        // poll skips a negative descriptor and would sit out the whole deadline, so a missing
        // socket is refused up front.
        if (fd < 0) {
            *net_error = BlNetwork::NET_ERR_FAIL;
            return -1;
        }
        const int ready = PollBefore(fd, POLLIN, deadline);
        if (ready == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "recv data failed, err:timeout");
            *net_error = BlNetwork::NET_ERR_TIMEOUT;
            return -1;
        }
        // Readiness can be gone by the time of the recv. MSG_DONTWAIT then gives EAGAIN, and the
        // loop returns to PollBefore instead of blocking past the deadline. After a failed poll,
        // -1 leads to the error branch with the errno of poll.
        const ssize_t n = ready > 0 ? recv(fd, p, static_cast<size_t>(left), MSG_DONTWAIT) : -1;
        if (n == 0) {
            *net_error = BlNetwork::NET_ERR_PEER_CLOSE;
            return -2;
        }
        if (n < 0) {
            const int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BlNetwork::NetRecv] recv len:%d, error:%d",
                     static_cast<int>(n), err);
            *net_error = BlNetwork::NET_ERR_FAIL;
            return -1;
        }
        p += n;
        left -= static_cast<int>(n);
    }
    *net_error = BlNetwork::NET_ERR_OK;
    return 0;
}

// Sends exactly data_len bytes, all of them by the deadline: a peer that
// stops reading fails the send once the deadline passes (errno ETIMEDOUT,
// *net_error NET_ERR_TIMEOUT) instead of holding it for ever. 0 or -1.
int SendLoopBefore(int fd, int data_len, const char* data_buf, const BlTime& deadline, int* net_error) {
    int left = data_len;
    const char* p = data_buf;
    while (left > 0) {
        if (fd < 0) {
            // No system call has failed here, so errno is set by hand; the callers log it.
            errno = EBADF;
            *net_error = BlNetwork::NET_ERR_FAIL;
            return -1;
        }
        const int ready = PollBefore(fd, POLLOUT, deadline);
        if (ready == 0) {
            errno = ETIMEDOUT;
            *net_error = BlNetwork::NET_ERR_TIMEOUT;
            return -1;
        }
        // MSG_NOSIGNAL makes a closed connection show as EPIPE instead of raising SIGPIPE, which
        // by default ends the process. A partial send is normal, and the loop goes on with the
        // rest.
        const ssize_t n = ready > 0 ? send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        if (n < 0) {
            const int err = errno;
            // A failed poll is not retried whatever its errno; only a send that found no room or
            // was interrupted goes round again.
            if (ready > 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
            errno = err;
            *net_error = BlNetwork::NET_ERR_FAIL;
            return -1;
        }
        p += n;
        left -= static_cast<int>(n);
    }
    *net_error = BlNetwork::NET_ERR_OK;
    return 0;
}

// Connects fd without blocking and waits for the connection until the
// deadline; 0 once it is established, else -1 with its error in *err
// (ETIMEDOUT when the deadline passed: a peer that drops the SYN would
// otherwise hold a blocking connect for the kernel's two minutes of
// retries). The descriptor is blocking again afterwards.
int ConnectBefore(int fd, const sockaddr* addr, socklen_t len, const BlTime& deadline, int* err) {
    const int flags = fcntl(fd, F_GETFL);
    // The old flags are kept so that they can be put back at the end, with or without a
    // connection.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        *err = errno;
        return -1;
    }
    int rc = connect(fd, addr, len);
    *err = errno;
    // EINPROGRESS is the usual answer of a non-blocking connect. rc remains -1 from here on unless
    // WaitConnected confirms the connection.
    if (rc != 0 && (*err == EINPROGRESS || *err == EINTR)) {
        const int ready = PollBefore(fd, POLLOUT, deadline);
        if (ready == 0) {
            *err = ETIMEDOUT;
        } else if (ready < 0) {
            *err = errno;
        } else {
            // The descriptor is ready by now, so this call serves to fetch the outcome of the
            // attempt rather than to wait for it.
            rc = WaitConnected(fd, err);
        }
    }
    // The result is already in *err, so whatever this call does to errno is not seen by the
    // caller.
    fcntl(fd, F_SETFL, flags);
    return rc == 0 ? 0 : -1;
}

// A unix-domain connect cannot be waited for without blocking: with a full
// queue at the listener a non-blocking one fails at once instead of going on
// in the background. The blocking connect is bounded by the socket's send
// time-out instead, set to what is left until the deadline and put back
// afterwards. 0 once connected, else -1 with its error in *err (ETIMEDOUT
// when the deadline passed).
int ConnectUnixBefore(int fd, const sockaddr* addr, socklen_t len, const BlTime& deadline, int* err) {
    timeval saved;
    socklen_t saved_len = sizeof(saved);
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &saved_len) != 0) {
        *err = errno;
        return -1;
    }
    int rc = -1;
    for (;;) {
        const int left_ms = RemainingMs(deadline);
        if (left_ms <= 0) {
            *err = ETIMEDOUT;
            break;
        }
        timeval tv;
        // 2500 ms become 2 s and 500000 microseconds. left_ms is at least 1 here, which matters
        // because the kernel takes a time-out of zero as no limit.
        tv.tv_sec = left_ms / 1000;
        tv.tv_usec = (left_ms % 1000) * 1000;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
            *err = errno;
            break;
        }
        rc = connect(fd, addr, len);
        *err = errno;
        if (rc == 0) break;
        // The wait for room at the listener ended by the time-out or a
        // signal; nothing was connected, so the loop may try again.
        if (*err != EAGAIN && *err != EINTR) break;
    }
    // Put back on success and on failure alike, so that later sends use the time-out the socket
    // had before.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, sizeof(saved));
    return rc;
}

}  // namespace

// The error code starts as NET_ERR_FAIL, and SetNetError does not replace one error by another, so
// later errors are recorded only once a listen or connect has set NET_ERR_OK. A _comm_way of 0
// means undecided: NetInitV4 and NetInitV6 refuse to work with it.
BlNetwork::BlNetwork()
    : _socket_fd(-1),
      _old_sockfd(-1),
      _comm_way(0),
      _is_ipv6(false),
      _recv_timeout(0),
      _send_timeout(0),
      _error_code(NET_ERR_FAIL),
      _ack_wait_counter(0),
      _send_limit(0),
      _send_size(0),
      _send_start_time(BlTime::Now(BlTime::MONOTONIC)),
      _recv_limit(0),
      _recv_size(0),
      _recv_start_time(BlTime::Now(BlTime::MONOTONIC)),
      _is_net_ok(false),
      _fd_users(0) {}

// Takes over fd, which the destructor closes. _comm_way stays 0, so NetListen and NetConnect
// return -1 until it is set, and unlike NetInit(int) this does not mark the connection as good.
BlNetwork::BlNetwork(int fd) : BlNetwork() { _socket_fd.store(fd); }

// No other call may still be running on the object: the postponed descriptors are closed without
// regard to _fd_users.
BlNetwork::~BlNetwork() {
    BlAutoLocker lock(&_fd_lock);
    const int fd = _socket_fd.exchange(-1);
    if (fd > 0) close(fd);
    for (int pending : _close_later) close(pending);
    _close_later.clear();
}

// ------------------------------------------------------------- descriptor use

int BlNetwork::AcquireFd() {
    BlAutoLocker lock(&_fd_lock);
    // The count goes up even when there is no socket and -1 is returned, so each AcquireFd needs
    // its ReleaseFd whatever the descriptor is.
    ++_fd_users;
    return _socket_fd.load();
}

void BlNetwork::ReleaseFd() {
    BlAutoLocker lock(&_fd_lock);
    // Users are counted for the object, not per descriptor. A postponed one therefore waits for
    // the last user, including calls that began on a newer socket. Closing sooner could let the
    // kernel give its number to another file while a blocked call still uses it.
    if (--_fd_users == 0) {
        for (int pending : _close_later) close(pending);
        _close_later.clear();
    }
}

void BlNetwork::SetFd(int fd) {
    BlAutoLocker lock(&_fd_lock);
    const int old = _socket_fd.exchange(fd);
    // A set-up over a socket that was never shut down must not leak it.
    if (old > 0 && old != fd) {
        // With no borrower left the number can go at once; the lock keeps a new one from picking
        // it up in between.
        if (_fd_users == 0) {
            close(old);
        } else {
            // A call still blocked on the old socket must end now, as with
            // NetShutdown; its number goes once that call has let go.
            shutdown(old, SHUT_RDWR);
            _close_later.push_back(old);
        }
    }
}

// ------------------------------------------------------------------- set-up

int BlNetwork::NetSetCommWay(char code) {
    // With 1 the set-up creates and binds a TCP socket; with 2 NetInitV4 and NetInitV6 report
    // success without creating one. The choice has to be made before set-up to have an effect on
    // it.
    if (code != 1 && code != 2) return -1;
    _comm_way = code;
    return 0;
}

int BlNetwork::NetInit(const std::string& address, int port) {
    // A 2 chosen earlier stays; anything else, the initial 0 included, becomes 1.
    if (_comm_way != 2) _comm_way = 1;
    // A port of -1 says that the address is the path of a unix-domain socket.
    if (port == -1) return NetInit2(address);
    if (IsIPv6(address)) return NetInitV6(address.c_str(), port);
    return NetInitV4(address.c_str(), port);
}

int BlNetwork::NetInitV4(const char* ip, int port) {
    if (_comm_way == 2) {
        _is_ipv6 = false;
        _is_net_ok.store(true);
        _ResetAckWaitCounter();
        return 0;
    }
    if (_comm_way != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit] create socket failed, err:%d", errno);
        return -1;
    }
    // SO_REUSEADDR lets the bind succeed while old connections on the port are still in TIME_WAIT,
    // as after a restart of a server.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit] setsockopt failed, err:%d", errno);
        close(fd);
        return -1;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (ip == nullptr || inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = (ip == nullptr || errno == 0) ? EINVAL : errno;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit] bind failed, err:%d", err);
        close(fd);
        return -1;
    }
    // The new socket is handed over only after the bind, so a set-up that fails leaves the
    // previous one in use.
    SetFd(fd);
    _is_ipv6 = false;
    _is_net_ok.store(true);
    _ResetAckWaitCounter();
    return 0;
}

int BlNetwork::NetInitV6(const char* ipv6, int port) {
    std::string text = ipv6 != nullptr ? ipv6 : "";
    // "[::1]" has 5 characters, so the 3 from position 1 are kept and give "::1".
    if (text.find('[') != std::string::npos && text.size() >= 2) text = text.substr(1, text.size() - 2);
    if (_comm_way == 2) {
        _is_ipv6 = true;
        _is_net_ok.store(true);
        _ResetAckWaitCounter();
        return 0;
    }
    if (_comm_way != 1) return -1;
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit] create socket failed, err:%d", errno);
        return -1;
    }
    const int on = 1;
    // With IPV6_V6ONLY a socket bound to "::" takes IPv6 traffic alone, which leaves the same port
    // free for a separate IPv4 socket.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit] setsockopt failed, err:%d", errno);
        close(fd);
        return -1;
    }
    sockaddr_in6 addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 0 for malformed text without setting errno. Clearing it first makes that
    // case show up as 0 below, where it is turned into EINVAL.
    errno = 0;
    if (inet_pton(AF_INET6, text.c_str(), &addr.sin6_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno == 0 ? EINVAL : errno;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit] bind failed, err:%d", err);
        close(fd);
        return -1;
    }
    SetFd(fd);
    _is_ipv6 = true;
    _is_net_ok.store(true);
    _ResetAckWaitCounter();
    return 0;
}

int BlNetwork::NetInit2(const std::string& sock_path) {
    if (sock_path.empty()) return -1;
    // Only a stale socket file is taken away: any other file at the path is
    // somebody else's and stays (the bind below then fails).
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link that points to a socket is not removed.
    // Without the unlink, bind would fail with EADDRINUSE on a file left by an earlier run.
    if (lstat(sock_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sock_path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit2] create socket failed, err:%d", errno);
        return -1;
    }
    sockaddr_un addr;
    socklen_t len = 0;
    // This value stands when MakeUnixAddress refuses the path; a failed bind replaces it with its
    // own error.
    int err = ENAMETOOLONG;
    if (MakeUnixAddress(sock_path, &addr, &len)) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            // On Linux, connecting needs write permission on the socket file. The mode is set here
            // because the one bind gives depends on the umask; owner and group may connect.
            chmod(sock_path.c_str(), 0660);
            SetFd(fd);
            _is_net_ok.store(true);
            return 0;
        }
        err = errno;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit2] bind path[%s] failed, err:%d", sock_path.c_str(), err);
    close(fd);
    return -1;
}

// Takes over an open descriptor, which the object will close. 0 is refused because the closing
// code treats only numbers above 0 as a socket. _comm_way is left as it is.
int BlNetwork::NetInit(int fd) {
    if (fd <= 0) return -1;
    SetFd(fd);
    _ResetAckWaitCounter();
    _is_net_ok.store(true);
    return 0;
}

int BlNetwork::NetSetNonblocking() { return NetSetNonblocking(_socket_fd.load()); }

int BlNetwork::NetSetNonblocking(int fd) {
    // The present flags are read first so that O_NONBLOCK is added to them and the others survive.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

// ------------------------------------------------------------------- client

int BlNetwork::NetConnect(const char* server_ip, int server_port) {
    return ConnectTo(server_ip, server_port, nullptr);
}

int BlNetwork::NetConnectBefore(const char* server_ip, int server_port, const BlTime& deadline) {
    return ConnectTo(server_ip, server_port, &deadline);
}

// A null deadline means a plain blocking connect, bounded by the kernel alone.
int BlNetwork::ConnectTo(const char* server_ip, int server_port, const BlTime* deadline) {
    const std::string ip = server_ip != nullptr ? server_ip : "";
    if (_socket_fd.load() < 0) {
        // Without a socket one is made in the family of the address, bound to the wildcard address
        // and port 0, for which the kernel picks a port. While _comm_way is still 0 this fails.
        const int rc = IsIPv6(ip) ? NetInitV6("::", 0) : NetInitV4("0.0.0.0", 0);
        if (rc != 0) return rc;
    }
    if (_comm_way == 1) {
        sockaddr_storage storage;
        memset(&storage, 0, sizeof(storage));
        socklen_t len = 0;
        bool parsed = false;
        // The family follows the socket, not the text: an IPv4 address given to an IPv6 socket
        // does not parse and ends as EINVAL.
        if (_is_ipv6) {
            sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(server_port));
            parsed = inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1;
            len = sizeof(*a);
        } else {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(server_port));
            parsed = inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
            len = sizeof(*a);
        }
        const int fd = AcquireFd();
        int rc = -1;
        int err = EINVAL;
        if (parsed && deadline != nullptr) {
            rc = ConnectBefore(fd, reinterpret_cast<sockaddr*>(&storage), len, *deadline, &err);
        } else if (parsed) {
            rc = connect(fd, reinterpret_cast<sockaddr*>(&storage), len);
            err = errno;
            // An interrupted connect goes on in the background; calling it
            // again would report it as in progress (a failure). Wait for it.
            if (rc != 0 && err == EINTR) rc = WaitConnected(fd, &err);
        }
        ReleaseFd();
        if (rc != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Connect {%s:%d} failed, err:%d", ip.c_str(), server_port, err);
            // Set last, because ReleaseFd and the log call may change errno; the caller finds the
            // error of the connect itself.
            errno = err;
            return -1;
        }
    } else if (_comm_way != 2) {
        return -1;
    }
    // Way 2 arrives here too, without a connect having been made. NET_ERR_OK clears the old error,
    // so the next one can be recorded.
    _ResetAckWaitCounter();
    SetNetError(NET_ERR_OK);
    _is_net_ok.store(true);
    return 0;
}

int BlNetwork::NetConnect2(const std::string& sock_path) { return ConnectUnixTo(sock_path, nullptr); }

int BlNetwork::NetConnect2Before(const std::string& sock_path, const BlTime& deadline) {
    return ConnectUnixTo(sock_path, &deadline);
}

// NetInit2 or NetInit(int) must have supplied a unix-domain socket; with none the attempt fails
// with EBADF. Unlike ConnectTo, success here does not touch the error code, the ACK counter or the
// good mark.
int BlNetwork::ConnectUnixTo(const std::string& sock_path, const BlTime* deadline) {
    if (sock_path.empty()) return -1;
    sockaddr_un addr;
    socklen_t len = 0;
    int err = ENAMETOOLONG;
    if (MakeUnixAddress(sock_path, &addr, &len)) {
        const int fd = AcquireFd();
        int rc = -1;
        if (deadline == nullptr) {
            rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
            err = errno;
        } else {
            rc = ConnectUnixBefore(fd, reinterpret_cast<sockaddr*>(&addr), len, *deadline, &err);
        }
        ReleaseFd();
        if (rc == 0) return 0;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetConnect2] connect[%s] failed, err:%d", sock_path.c_str(), err);
    errno = err;
    return -1;
}

// ------------------------------------------------------------------- server

int BlNetwork::NetListen() {
    if ((_comm_way == 1 || _comm_way == 2) && listen(_socket_fd.load(), _kMAX_CONN_QUEUE_NUM) == 0) {
        _error_code_lock.Lock();
        // Replaces the initial NET_ERR_FAIL, without which SetNetError would drop the errors that
        // follow.
        _error_code = NET_ERR_OK;
        _error_code_lock.Unlock();
        return 0;
    }
    _is_net_ok.store(false);
    return -1;
}

int BlNetwork::NetAccept(sockaddr* client_addr) {
    sockaddr_in local;
    // client_addr needs room for a sockaddr_in, since up to that many bytes are written. The
    // longer address of an IPv6 client is cut to fit.
    socklen_t len = sizeof(sockaddr_in);
    const int fd = AcquireFd();
    const int client = accept4(fd, client_addr != nullptr ? client_addr : reinterpret_cast<sockaddr*>(&local),
                               &len, SOCK_CLOEXEC);
    const int err = errno;
    ReleaseFd();
    if (client > 0) {
        _ResetAckWaitCounter();
        _is_net_ok.store(true);
        return client;
    }
    // 0 does not count as a socket in this class, so it is closed here and the accept is reported
    // as failed.
    if (client == 0) close(client);
    // These three errors mean that the descriptor cannot accept at all. Others, such as
    // ECONNABORTED or EMFILE, concern one attempt and leave the listener marked as good.
    _is_net_ok.store(!(err == EBADF || err == ENOTSOCK || err == EOPNOTSUPP));
    return -1;
}

// The client has to bind its own socket to a path before it connects, and that file must be fresh.
// The descriptor returned belongs to the caller and is not kept in the object.
int BlNetwork::NetAccept2() {
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    const int fd = AcquireFd();
    const int client = accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    const int err = errno;
    ReleaseFd();
    if (client < 0) {
        _is_net_ok.store(!(err == EBADF || err == ENOTSOCK || err == EOPNOTSUPP));
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] accept failed, fd:%d, err:%d", fd, err);
        return -1;
    }
    // The client's bound path: the address length less the family field.
    size_t path_len = len > sizeof(sa_family_t) ? len - sizeof(sa_family_t) : 0;
    // accept may report a length beyond the buffer, and a full path has no closing zero byte, so
    // both the cap and strnlen are needed to stay inside sun_path.
    if (path_len > sizeof(addr.sun_path)) path_len = sizeof(addr.sun_path);
    const std::string path(addr.sun_path, strnlen(addr.sun_path, path_len));
    struct stat st;
    // A client that did not bind its socket has an empty path, for which stat fails, so it is
    // turned away here.
    if (stat(path.c_str(), &st) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] stat[%s] failed, err:%d", path.c_str(), errno);
        close(client);
        return -1;
    }
    // The three file times must each lie within the last 30 seconds. At time 1000 the limit is
    // 970: a file with 970 passes, one with 969 in any of the three is refused.
    const time_t oldest = time(nullptr) - 30;
    if (st.st_atime < oldest || st.st_ctime < oldest || st.st_mtime < oldest) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] socket[%s] is too old", path.c_str());
        close(client);
        return -1;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] client socket[%s]", path.c_str());
    _ResetAckWaitCounter();
    _is_net_ok.store(true);
    return client;
}

// --------------------------------------------------------- send and receive

bool BlNetwork::BeginSend(int data_len, const char* data_buf, bool need_ack) {
    if (data_len < 0 || (data_len > 0 && data_buf == nullptr)) return false;
    // This comes before the counting below, so a refused send uses up nothing of the rate window.
    // Sends that need no ACK are refused as well once the counter is too high.
    if (!_CheckAckCounter()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "check ack counter failed");
        return false;
    }
    // The counter rises before the data goes out, so a send that then fails still counts as
    // unanswered.
    if (need_ack) _IncrAckWaitCounter();
    _UpdateSendSize(static_cast<uint64_t>(data_len));
    return true;
}

// A successful receive clears the counter of unanswered sends, whatever was received; no
// particular ACK message is looked for. A failure records its code and passes on -1 or -2.
int BlNetwork::EndRecv(int rc, int net_error) {
    if (rc != 0) {
        SetNetError(net_error);
        return rc;
    }
    _ResetAckWaitCounter();
    return 0;
}

int BlNetwork::NetSend(int data_len, const char* data_buf, bool need_ack) {
    if (!BeginSend(data_len, data_buf, need_ack)) return -1;
    const int fd = AcquireFd();
    int left = data_len;
    const char* p = data_buf;
    int rc = 0;
    // The body runs at least once, so a length of 0 still makes one send call of no bytes; the
    // static form makes none.
    do {
        // The stored value is in milliseconds, 5000 for 5 s. Setting it before each send lets a
        // time-out chosen while no socket existed take effect, and gives each partial send the
        // full allowance again.
        const int send_timeout = _send_timeout.load();
        if (send_timeout > 0) {
            timeval tv;
            tv.tv_sec = send_timeout / 1000;
            tv.tv_usec = (send_timeout % 1000) * 1000;
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
        const ssize_t n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "send  failed, err:%d", errno);
            SetNetError(NET_ERR_FAIL);
            rc = -1;
            break;
        }
        p += n;
        left -= static_cast<int>(n);
    } while (left > 0);
    ReleaseFd();
    return rc;
}

// timeout is in seconds, and 0 leaves the socket's setting alone. A new value stays on the socket
// for later receives, unlike in the static form, which puts the old one back.
int BlNetwork::NetRecv(int data_len, char* data_buf, uint32_t timeout) {
    if (data_len < 0 || (data_len > 0 && data_buf == nullptr)) return -1;
    // The size asked for is counted before the data arrives, so the wait for the rate limit comes
    // ahead of the receive.
    _UpdateRecvSize(static_cast<uint64_t>(data_len));
    if (timeout != 0) SetRecvTimeout(static_cast<int>(timeout > static_cast<uint32_t>(INT_MAX) ? INT_MAX : timeout));
    const int fd = AcquireFd();
    int net_error = NET_ERR_OK;
    const int rc = RecvLoop(fd, data_len, data_buf, &net_error);
    ReleaseFd();
    return EndRecv(rc, net_error);
}

int BlNetwork::NetRecvBefore(int data_len, char* data_buf, const BlTime& deadline) {
    if (data_len < 0 || (data_len > 0 && data_buf == nullptr)) return -1;
    _UpdateRecvSize(static_cast<uint64_t>(data_len));
    const int fd = AcquireFd();
    int net_error = NET_ERR_OK;
    const int rc = RecvLoopBefore(fd, data_len, data_buf, deadline, &net_error);
    ReleaseFd();
    return EndRecv(rc, net_error);
}

int BlNetwork::NetSendBefore(int data_len, const char* data_buf, bool need_ack, const BlTime& deadline) {
    if (!BeginSend(data_len, data_buf, need_ack)) return -1;
    const int fd = AcquireFd();
    int net_error = NET_ERR_OK;
    const int rc = SendLoopBefore(fd, data_len, data_buf, deadline, &net_error);
    // ReleaseFd may close postponed descriptors and so change errno; the copy keeps the right
    // error for the log.
    const int err = errno;
    ReleaseFd();
    if (rc != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "send  failed, err:%d", err);
        SetNetError(net_error);
        return -1;
    }
    return 0;
}

// Works on a bare descriptor, without the ACK counter, rate limit or error record. The caller has
// to keep sock_fd open until this returns.
int BlNetwork::NetSend(int sock_fd, int data_len, const char* data_buf) {
    if (data_len < 0 || (data_len > 0 && data_buf == nullptr)) return -1;
    int left = data_len;
    const char* p = data_buf;
    while (left > 0) {
        const ssize_t n = send(sock_fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data failed, err:%d", errno);
            return -1;
        }
        p += n;
        left -= static_cast<int>(n);
    }
    return 0;
}

int BlNetwork::NetRecv(int sock_fd, int data_len, char* data_buf, uint32_t timeout) {
    if (data_len < 0 || (data_len > 0 && data_buf == nullptr)) return -1;
    timeval saved;
    bool restore = false;
    if (timeout != 0) {
        socklen_t len = sizeof(saved);
        // The old time-out is read before the new one is set; if either step fails, nothing is
        // received.
        if (getsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &saved, &len) != 0) return -1;
        const int seconds = timeout > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout);
        if (!SetSocketTimeout(sock_fd, SO_RCVTIMEO, seconds)) return -1;
        restore = true;
    }
    int net_error = NET_ERR_OK;
    const int rc = RecvLoop(sock_fd, data_len, data_buf, &net_error);
    // The old value goes back after a failed receive too, so the time-out applies to this call
    // alone.
    if (restore) setsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof(saved));
    return rc;
}

int BlNetwork::NetSendBefore(int sock_fd, int data_len, const char* data_buf, const BlTime& deadline) {
    if (data_len < 0 || (data_len > 0 && data_buf == nullptr)) return -1;
    int net_error = NET_ERR_OK;
    if (SendLoopBefore(sock_fd, data_len, data_buf, deadline, &net_error) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data failed, err:%d", errno);
        return -1;
    }
    return 0;
}

// Returns 0, -1 or -2 straight from the loop. The detailed code in net_error is dropped, so a
// time-out and another failure both show as -1.
int BlNetwork::NetRecvBefore(int sock_fd, int data_len, char* data_buf, const BlTime& deadline) {
    if (data_len < 0 || (data_len > 0 && data_buf == nullptr)) return -1;
    int net_error = NET_ERR_OK;
    return RecvLoopBefore(sock_fd, data_len, data_buf, deadline, &net_error);
}

int BlNetwork::NetShutdown(int sock_fd) {
    if (sock_fd <= 0) return -1;
    // The shutdown ends the connection even if another descriptor, for example one inherited by a
    // child process, still refers to the socket; close alone would not.
    shutdown(sock_fd, SHUT_RDWR);
    close(sock_fd);
    return 0;
}

// A colon is the whole test: "::1" and "[::1]" count as IPv6, but so does "host:80". The address
// itself is checked later by inet_pton.
bool BlNetwork::IsIPv6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// ------------------------------------------------------------ state, settings

int BlNetwork::NetShutdown() {
    _is_net_ok.store(false);
    BlAutoLocker lock(&_fd_lock);
    const int fd = _socket_fd.load();
    if (fd <= 0) return -1;
    // Taken out under the lock, so a call that starts later gets -1 and a second NetShutdown finds
    // nothing to close.
    _socket_fd.store(-1);
    _old_sockfd = fd;
    // The shutdown ends a send or receive blocked on the socket at once; the
    // number is released only after that call has let go of it.
    shutdown(fd, SHUT_RDWR);
    if (_fd_users == 0) {
        close(fd);
    } else {
        _close_later.push_back(fd);
    }
    return 0;
}

// Ends the sending direction: the peer reads to the end of the stream, while receiving here still
// works. The descriptor stays in the object and NetShutdown is still needed.
int BlNetwork::NetShutdownSend() {
    BlAutoLocker lock(&_fd_lock);
    const int fd = _socket_fd.load();
    if (fd <= 0) return -1;
    return shutdown(fd, SHUT_WR) == 0 ? 0 : -1;
}

// The number is not borrowed through AcquireFd, so a shutdown in another thread may close it while
// the caller holds it.
int BlNetwork::NetGetFd() { return _socket_fd.load(); }

// Gives the number last shut down through NetShutdown. It serves for identification only, since
// the kernel may have given it to another file by now.
int BlNetwork::NetGetOldFd() {
    BlAutoLocker lock(&_fd_lock);
    return _old_sockfd;
}

bool BlNetwork::SetRecvTimeout(int timeout) {
    if (timeout < 0 || timeout > kMaxTimeoutSeconds) return false;
    // 5 s are stored as 5000. The check above keeps the product within an int: 2147483 * 1000 is
    // 2147483000, still below INT_MAX.
    _recv_timeout = timeout * 1000;
    if (_recv_timeout == 0) return false;
    const int fd = AcquireFd();
    const bool ok = fd >= 0 && SetSocketTimeout(fd, SO_RCVTIMEO, timeout);
    ReleaseFd();
    return ok;
}

bool BlNetwork::SetSendTimeout(int timeout) {
    if (timeout < 0 || timeout > kMaxTimeoutSeconds) return false;
    // The value is stored even when there is no socket and false is returned; NetSend applies it
    // later. Zero makes NetSend stop setting a time-out but leaves the one on the socket.
    _send_timeout = timeout * 1000;
    if (_send_timeout == 0) return false;
    const int fd = AcquireFd();
    const bool ok = fd >= 0 && SetSocketTimeout(fd, SO_SNDTIMEO, timeout);
    ReleaseFd();
    return ok;
}

int BlNetwork::GetNetError() {
    BlAutoLocker lock(&_error_code_lock);
    return _error_code;
}

void BlNetwork::SetNetError(int err) {
    if (err < NET_ERR_OK || err > NET_ERR_AUTH_FAIL) return;
    BlAutoLocker lock(&_error_code_lock);
    // The first error is kept: after a time-out, a later NET_ERR_PEER_CLOSE changes nothing until
    // NET_ERR_OK clears the record. This preserves the original cause when further calls fail.
    if (_error_code == NET_ERR_OK || err == NET_ERR_OK) _error_code = err;
}

void BlNetwork::SetSendLimit(uint64_t size) { _send_limit.store(size); }

void BlNetwork::SetRecvLimit(uint64_t size) { _recv_limit.store(size); }

void BlNetwork::_ResetAckWaitCounter() {
    BlAutoLocker lock(&_ack_wait_counter_lock);
    _ack_wait_counter = 0;
}

void BlNetwork::_IncrAckWaitCounter() {
    BlAutoLocker lock(&_ack_wait_counter_lock);
    ++_ack_wait_counter;
}

bool BlNetwork::_CheckAckCounter() {
    BlAutoLocker lock(&_ack_wait_counter_lock);
    // The counter may equal the limit and still pass. With a limit of 3, four unanswered sends go
    // out at counts 0 to 3, and the fifth finds 4 and is refused until a receive, connect, accept
    // or set-up resets it.
    if (_ack_wait_counter > BL_NETWORK_MAX_ACK_WAIT_TIMEOUT) {
        std::cerr << "Check ACK wait counter failed." << std::endl;
        return false;
    }
    return true;
}

// Sending and receiving have separate locks, counts and start times, so a sender asleep on its
// limit does not hold up a receiver.
void BlNetwork::_UpdateSendSize(uint64_t size) {
    UpdateWindow(&_send_lock, _send_limit, &_send_size, &_send_start_time, size, false);
}

void BlNetwork::_UpdateRecvSize(uint64_t size) {
    UpdateWindow(&_recv_lock, _recv_limit, &_recv_size, &_recv_start_time, size, true);
}

}  // namespace bl
