// The agent's side of the kernel channel, fed the module's replies: one
// command goes out through the real channel (NETLINK_USERSOCK, as the tests'
// stand-in is reached) and the input comes back as the reply datagram, to be
// received and decoded. The answering socket binds a port of this process's
// own, never the fixed test port that the stand-in and the hosted module use.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "fuzz_support.h"

namespace {

int g_fd = -1;
uint32_t g_port = 0;
std::mutex g_mu;
std::vector<uint8_t> g_reply;

// Answers every request with the current input, from the channel's peer port.
void Answer() {
    std::vector<char> buf(65536);
    for (;;) {
        sockaddr_nl from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(g_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::vector<uint8_t> reply;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            reply = g_reply;
        }
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = from.nl_pid;
        sendto(g_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    g_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_USERSOCK);
    if (g_fd < 0) abort();
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // Above every process id and apart from the fixed test port.
    addr.nl_pid = 0x7E000000u | (static_cast<uint32_t>(getpid()) & 0x00FFFFFFu);
    if (bind(g_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) abort();
    g_port = addr.nl_pid;
    std::thread(Answer).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_reply.assign(data, data + size);
    }
    std::shared_ptr<bl::IKernelChannel> channel = bl::NewTestKernelChannel(g_port);
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = bl::BuildKernelCommand(MONISTOR_GET_STATUS, nullptr, 0, command);
    if (len == 0) abort();
    const int result = bl::KernelCommand(*channel, command, len, 200);
    // A reply that is not one gives -1, and nothing else is read from it.
    int32_t expected = -1;
    if (!bl::ParseKernelReply(reinterpret_cast<const char*>(data), static_cast<int>(std::min<size_t>(size, 1040)),
                              &expected))
        expected = -1;
    if (result != expected) abort();
    return 0;
}
