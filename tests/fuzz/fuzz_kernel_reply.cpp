// The agent's side of the kernel channel, fed the module's replies: one
// command goes out through the real channel (NETLINK_USERSOCK, as the tests'
// stand-in is reached) and the input comes back as the reply datagram, to be
// received and decoded. The answering socket binds a port of this process's
// own, never the fixed test port that the stand-in and the hosted module use.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "fuzz_support.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_fd = -1;
uint32_t g_port = 0;
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<uint8_t> g_reply;
uint64_t g_answered = 0;           // requests answered so far
Clock::time_point g_answer_time;  // when the last answer left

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
        std::lock_guard<std::mutex> lock(g_mu);
        ++g_answered;
        g_answer_time = Clock::now();
        g_cv.notify_all();
    }
}

// The channel's verdict on one request with a wait of wait_ms, and whether
// the answer came too late for that wait: it left after half of it, or not
// at all. Every request is answered before the next goes out, so a late
// answer never reaches a later call.
struct Call {
    int result;
    bool timed_out;
    bool answer_late;
};

Call Ask(uint32_t wait_ms) {
    std::shared_ptr<bl::IKernelChannel> channel = bl::NewTestKernelChannel(g_port);
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = bl::BuildKernelCommand(MONISTOR_GET_STATUS, nullptr, 0, command);
    if (len == 0) abort();
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        before = g_answered;
    }
    const Clock::time_point t0 = Clock::now();
    Call c;
    c.result = bl::KernelCommand(*channel, command, len, wait_ms);
    c.timed_out = Clock::now() - t0 >= std::chrono::milliseconds(wait_ms);
    std::unique_lock<std::mutex> lock(g_mu);
    const bool answered = g_cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_answered > before; });
    c.answer_late = !answered || g_answer_time - t0 > std::chrono::milliseconds(wait_ms / 2);
    return c;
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
    // A reply that is not one gives -1, and nothing else is read from it.
    int32_t expected = -1;
    if (!bl::ParseKernelReply(reinterpret_cast<const char*>(data), static_cast<int>(std::min<size_t>(size, 1040)),
                              &expected))
        expected = -1;
    // A busy machine may answer after the channel stopped waiting: that is
    // a slow answer, asked again with a longer wait, never a wrong one. A
    // wrong one is a different result from an answer that was in time, or
    // a time-out although the answer left early.
    for (uint32_t wait_ms = 200;; wait_ms *= 4) {
        const Call c = Ask(wait_ms);
        if (c.result == expected) return 0;
        if (!c.timed_out || !c.answer_late) abort();
        if (wait_ms >= 12800) return 0;  // too slow to judge; the next input is asked afresh
    }
}
