/*
 * Carries commands to the kernel module over netlink and reads back its result word. A command
 * passes through BuildKernelCommand, which puts the operation header before the body, then
 * KernelCommand, which wraps it in a fixed-size request, sends it through a channel and parses the
 * reply. The netlink channel opens a socket for each exchange under one mutex shared by the whole
 * process. Which channel NewKernelChannel creates depends on two atomics set by
 * SelectTestKernelChannel.
 */
#include "cdp_kernel_interface_linux/bl_kernel_channel.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "libbasic/bl_log.h"
#include "libbasic/bl_thread.h"

namespace bl {

namespace {

// Serialises every exchange of the process (see NetlinkKernelChannel).
BlMutex& ExchangeMutex() {
    // Built on first use, which the language makes thread-safe, so it does not depend on the order
    // in which static objects are initialised.
    static BlMutex mutex;
    return mutex;
}

// Closes the socket on every way out of Exchange. Copying is blocked because two owners would
// close the same descriptor twice, and the second close could hit a number already reused.
class FdCloser {
public:
    explicit FdCloser(int fd) : _fd(fd) {}
    ~FdCloser() { close(_fd); }

private:
    int _fd;
    FdCloser(const FdCloser&);
    FdCloser& operator=(const FdCloser&);
};

uint32_t LocalPort() { return static_cast<uint32_t>(getpid()); }

// A netlink address of `port` (groups 0) and a one-buffer message naming it.
struct NetlinkMessage {
    // `msg` points at `address` and `iov` of this same object, so a copy would still refer to the
    // original's members. Use it in place, and keep the buffer alive as long as it.
    sockaddr_nl address;
    iovec iov;
    msghdr msg;

    NetlinkMessage(uint32_t port, void* buffer, size_t len) {
        memset(&address, 0, sizeof(address));
        address.nl_family = AF_NETLINK;
        address.nl_pid = port;
        iov.iov_base = buffer;
        iov.iov_len = len;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &address;
        msg.msg_namelen = sizeof(address);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
    }
};

}  // namespace

NetlinkKernelChannel::NetlinkKernelChannel(int protocol, uint32_t peer_port)
    : _protocol(protocol), _peer_port(peer_port) {}

int NetlinkKernelChannel::Exchange(const char* request, uint32_t request_len, char* reply, uint32_t reply_cap,
                                   uint32_t timeout_ms) {
    if (request == NULL || request_len < NLMSG_HDRLEN || reply == NULL || reply_cap == 0) return -1;
    // Taken before the socket exists and declared before `closer`, so on return the socket is
    // closed first and the mutex released afterwards. In the other order the next exchange could
    // try to bind while the port is still in use.
    BlAutoLocker lock(&ExchangeMutex());

    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, _protocol);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "socket create error:%s, pro:%d", strerror(errno), _protocol);
        return -1;
    }
    FdCloser closer(fd);

    sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_pid = LocalPort();
    local.nl_groups = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bind netlink socket to port %u failed:%s", local.nl_pid,
                 strerror(errno));
        return -1;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "sockfd =%d\n", fd);

    // A late reply to an earlier exchange that gave up may already wait on
    // this port; it must not be taken for the answer to this request.
    for (int stale = 0; stale < 64 && recv(fd, reply, reply_cap, MSG_DONTWAIT) >= 0; ++stale) {
    }

    // The cast only satisfies iovec, which has no const form; sendmsg does not write to the
    // buffer.
    NetlinkMessage out(_peer_port, const_cast<char*>(request), request_len);
    ssize_t sent;
    do {
        sent = sendmsg(fd, &out.msg, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request_len)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "send failed:%s", sent < 0 ? strerror(errno) : "short send");
        return -1;
    }

    // Splits the time-out into seconds and milliseconds: 2500 becomes 2 and 500. The monotonic
    // clock keeps a change of the system time from stretching or cutting the wait.
    const timespec deadline = BlDeadline::After(CLOCK_MONOTONIC, timeout_ms / 1000, timeout_ms % 1000);
    for (;;) {
        // Worked out afresh on each pass, so interrupted waits and ignored messages use up the
        // same time-out instead of restarting it.
        const int64_t left = BlDeadline::MillisecondsLeft(CLOCK_MONOTONIC, deadline);
        if (left <= 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "no reply from port %u within %u ms", _peer_port,
                     timeout_ms);
            return -1;
        }
        pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "wait for the reply failed:%s", strerror(errno));
            return -1;
        }
        // Covers both a poll time-out and an interrupting signal; the deadline check at the top
        // decides whether to go on.
        if (ready <= 0) continue;

        // Clears what a stale or ignored message left behind, so bytes beyond the received length
        // are zero.
        memset(reply, 0, reply_cap);
        // The port 0 given here is only a start value: recvmsg overwrites the address with the
        // sender's, which is checked below.
        NetlinkMessage in(0, reply, reply_cap);
        const sockaddr_nl& from = in.address;
        // Does not block even if poll reported data that is gone by now; otherwise the call could
        // wait past the deadline.
        const ssize_t got = recvmsg(fd, &in.msg, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "recv failed:%s", strerror(errno));
            return -1;
        }
        if (in.msg.msg_namelen < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != _peer_port) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "ignored a message from port %u, expected %u", from.nl_pid,
                     _peer_port);
            continue;
        }
        // At most reply_cap, since a longer datagram is cut to the buffer.
        return static_cast<int>(got);
    }
}

namespace {
std::atomic<bool> g_test_channel_selected(false);
std::atomic<uint32_t> g_test_channel_port(CDP_NETLINK_TEST_PORT);
}  // namespace

std::shared_ptr<IKernelChannel> NewKernelChannel() {
    if (g_test_channel_selected.load()) return NewTestKernelChannel(g_test_channel_port.load());
    return std::make_shared<NetlinkKernelChannel>(CDP_NETLINK_PROTOCOL, 0);
}

void SelectTestKernelChannel(bool selected, uint32_t port) {
    // The port is stored before the switch, so a thread that sees the switch turned on does not
    // pick up the port from before this call.
    g_test_channel_port.store(port);
    g_test_channel_selected.store(selected);
}

std::shared_ptr<IKernelChannel> NewTestKernelChannel(uint32_t port) {
    return std::make_shared<NetlinkKernelChannel>(NETLINK_USERSOCK, port);
}

bool BuildKernelRequest(const void* command, uint32_t command_len, uint32_t pid,
                        char (&request)[CDP_NETLINK_MSG_LEN]) {
    if (command == NULL || command_len == 0 || command_len > CDP_NETLINK_MAX_COMMAND_LEN) return false;
    memset(request, 0, sizeof(request));
    nlmsghdr header;
    memset(&header, 0, sizeof(header));
    // The length is that of the whole fixed-size request, not of the command, so a short command
    // goes out with its zero padding.
    header.nlmsg_len = CDP_NETLINK_MSG_LEN;
    header.nlmsg_type = CDP_NETLINK_REQUEST_TYPE;
    header.nlmsg_flags = 0;
    header.nlmsg_seq = 0;
    header.nlmsg_pid = pid;
    memcpy(request, &header, sizeof(header));
    memcpy(request + CDP_NETLINK_HEADER_LEN, command, command_len);
    return true;
}

bool ParseKernelReply(const char* reply, int got, int32_t* result) {
    // With a 16-byte header this is 20 bytes. Both the received count and the length claimed in
    // the header must reach it.
    const int needed = CDP_NETLINK_HEADER_LEN + static_cast<int>(sizeof(int32_t));
    if (reply == NULL || got < needed) return false;
    nlmsghdr header;
    // Copied into a local because a char buffer need not be aligned for nlmsghdr; the result word
    // below is read the same way.
    memcpy(&header, reply, sizeof(header));
    if (header.nlmsg_len < static_cast<uint32_t>(needed) || header.nlmsg_type != CDP_NETLINK_REPLY_TYPE) {
        return false;
    }
    int32_t value;
    memcpy(&value, reply + CDP_NETLINK_HEADER_LEN, sizeof(value));
    // `result` may be NULL when only the validity of the reply matters.
    if (result != NULL) *result = value;
    return true;
}

uint32_t BuildKernelCommand(uint32_t op, const void* body, uint32_t body_len,
                            char (&command)[CDP_NETLINK_MAX_COMMAND_LEN]) {
    packet_header header;
    header.op_code = op;
    header.reserved = 0;
    // Subtracting from the capacity avoids the overflow that adding a huge body_len to the header
    // size could cause. The 0 returned here needs no check by the caller, because
    // BuildKernelRequest refuses an empty command.
    if (body_len > sizeof(command) - sizeof(header) || (body_len > 0 && body == NULL)) return 0;
    memcpy(command, &header, sizeof(header));
    if (body_len > 0) memcpy(command + sizeof(header), body, body_len);
    return static_cast<uint32_t>(sizeof(header)) + body_len;
}

int KernelCommand(IKernelChannel& channel, const void* command, uint32_t command_len, uint32_t timeout_ms) {
    char request[CDP_NETLINK_MSG_LEN];
    if (!BuildKernelRequest(command, command_len, LocalPort(), request)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "command of %u bytes does not fit a request", command_len);
        return -1;
    }
    // The module's reply is 16 bytes longer than the request; only its
    // header and result word are read, the zero tail is cut off.
    char reply[CDP_NETLINK_MSG_LEN];
    const int got = channel.Exchange(request, sizeof(request), reply, sizeof(reply), timeout_ms);
    // Exchange has already given up here. A -1 from this function can also be the module's own
    // result word, so callers cannot tell the two apart.
    if (got < 0) return -1;
    int32_t result = -1;
    if (!ParseKernelReply(reply, got, &result)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "malformed reply of %d bytes refused", got);
        return -1;
    }
    return result;
}

}  // namespace bl
