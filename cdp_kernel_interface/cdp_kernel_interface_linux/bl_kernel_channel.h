// The agent's command channel to the kernel module: one exchange is one
// netlink request and one reply. The request bytes are built here, above the
// transport, so the same bytes go to the kernel in production and to a
// user-space stand-in of the module in tests.
#ifndef CDP_KERNEL_INTERFACE_BL_KERNEL_CHANNEL_H
#define CDP_KERNEL_INTERFACE_BL_KERNEL_CHANNEL_H

#include <cstdint>
#include <memory>

#include "cdp_netlink_msg.h"

namespace bl {

// One exchange with the module.
class IKernelChannel {
public:
    virtual ~IKernelChannel() {}
    // Sends `request` (a whole netlink message of request_len bytes) and waits
    // at most timeout_ms for the module's reply. On success copies at most
    // reply_cap bytes of the reply into `reply` and returns the number copied;
    // on any failure (no channel, send, receive or time-out) returns -1.
    virtual int Exchange(const char* request, uint32_t request_len, char* reply, uint32_t reply_cap,
                         uint32_t timeout_ms) = 0;
};

// A fresh netlink socket per exchange, bound to the process id and talking to
// one peer port: the module in the kernel (protocol 31, port 0) or a stand-in
// in user space (NETLINK_USERSOCK at CDP_NETLINK_TEST_PORT).
//
// Every exchange of the process holds one mutex: all sockets bind the same
// process id, so a second one open at the same time could not bind, and the
// module's replies of overlapping exchanges could not be told apart. A message
// from any other port is ignored; the wait has a deadline.
class NetlinkKernelChannel : public IKernelChannel {
public:
    NetlinkKernelChannel(int protocol, uint32_t peer_port);
    virtual int Exchange(const char* request, uint32_t request_len, char* reply, uint32_t reply_cap,
                         uint32_t timeout_ms);

    int GetProtocol() const { return _protocol; }
    uint32_t GetPeerPort() const { return _peer_port; }

private:
    int _protocol;
    uint32_t _peer_port;
};

// The channel the default constructors of the kernel-interface classes use:
// protocol 31 to the kernel, unless the program chose the test channel.
std::shared_ptr<IKernelChannel> NewKernelChannel();
// For the test-bed build of the daemon only: from now on NewKernelChannel
// gives the test channel to `port`. Its main calls it, under the build's
// compile-time switch, before any other thread exists; no setting reaches it
// in the production build. Tests that run the agent in their own process
// switch it on (at their own port) and off again.
void SelectTestKernelChannel(bool selected = true, uint32_t port = CDP_NETLINK_TEST_PORT);
// The channel tests choose in code: NETLINK_USERSOCK to the module's stand-in
// at `port` (each test run has its own, so runs side by side stay apart).
std::shared_ptr<IKernelChannel> NewTestKernelChannel(uint32_t port);

// Fills the whole CDP_NETLINK_MSG_LEN-byte request: netlink header (length
// 1,040, type 17, flags 0, sequence 0, the given pid), the command_len
// command bytes (packet_header and body) at offset 16, zeros behind them.
// False when the command is empty or does not fit.
bool BuildKernelRequest(const void* command, uint32_t command_len, uint32_t pid,
                        char (&request)[CDP_NETLINK_MSG_LEN]);
// Reads the result word of a received reply of `got` bytes. False when the
// reply is shorter than its header and result word, claims a shorter length
// or is not of type 18.
bool ParseKernelReply(const char* reply, int got, int32_t* result);

// Puts the packet_header of operation `op` and body_len body bytes into
// `command`, which holds CDP_NETLINK_MAX_COMMAND_LEN bytes; returns the
// command's length, or 0 when it does not fit.
uint32_t BuildKernelCommand(uint32_t op, const void* body, uint32_t body_len,
                            char (&command)[CDP_NETLINK_MAX_COMMAND_LEN]);

// One command through `channel`: the module's result word, or -1 when no
// well-formed reply came (never 0 for a command that got no answer).
int KernelCommand(IKernelChannel& channel, const void* command, uint32_t command_len, uint32_t timeout_ms);

}  // namespace bl

#endif  // CDP_KERNEL_INTERFACE_BL_KERNEL_CHANNEL_H
