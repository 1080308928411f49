// The hosted module's command listener, fed datagrams as a netlink sender
// would send them. Each input is handed to the listener as one received
// datagram, on this thread, through the host's delivery path (the socket
// buffer, the sender's port and credentials, the module's handler with all
// its checks); its replies go to a client socket and are drained.
//
// The module is loaded with its listener on a port the kernel picks (never
// the fixed test port other programs use). Every input meets a module in
// the state a fresh load leaves: after an input that may have changed that
// state (any command but the status request, or a footprint of memory,
// threads and sockets other than right after the load) the module is
// unloaded, and whatever it leaves behind is a finding, then loaded again.
// Inputs that cannot change it (status requests, malformed or unknown
// messages: most of what the fuzzer tries) skip the reload, whose thread
// start-ups and joins would otherwise cost far more than the command.
//
// A start-send order names the data server to connect to: its address is
// pinned to a loopback port that refuses connections, so no input makes the
// module reach anywhere else.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdp_netlink_msg.h"
#include "fuzz_support.h"
#include "khost/host_api.h"

namespace {

int g_client = -1;
unsigned int g_client_port = 0;
uint16_t g_refusing_port = 0;
// The host's footprint of the module (allocations, threads, sockets, open
// devices, listeners) right after a load.
int g_loaded_footprint = -1;

// Walks the messages of the datagram as the listener does (each header's
// length inside what is left, aligned steps). Pins the data server of each
// start-send order; true when a message carries a command that may change
// the module's state (every known one but the status request, whatever its
// length: a short one is refused, but this need not know).
bool PinDataServer(std::vector<uint8_t>& datagram) {
    bool changes_state = false;
    size_t at = 0;
    while (at + NLMSG_HDRLEN <= datagram.size()) {
        nlmsghdr h;
        memcpy(&h, &datagram[at], sizeof(h));
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > datagram.size() - at) break;
        const size_t payload = h.nlmsg_len - NLMSG_HDRLEN;
        uint8_t* p = &datagram[at + NLMSG_HDRLEN];
        at += NLMSG_ALIGN(h.nlmsg_len);
        if (payload < sizeof(packet_header)) continue;
        packet_header hdr;
        memcpy(&hdr, p, sizeof(hdr));
        switch (hdr.op_code) {
            case MONITOR_START:
            case MONITOR_STOP:
            case SEND_START:
            case SEND_STOP:
            case UPDATE_CACHE_MODE:
            case UPDATE_CACHE_SIZE:
                changes_state = true;
                break;
            default:
                break;
        }
        if (hdr.op_code != SEND_START) continue;
        uint8_t* body = p + sizeof(hdr);
        const size_t body_len = payload - sizeof(hdr);
        if (body_len >= offsetof(send_start_msg, server_ip) + CDP_SERVER_IP_FIELD_LEN) {
            const int32_t port = g_refusing_port;
            memcpy(body + offsetof(send_start_msg, server_port), &port, sizeof(port));
            char ip[CDP_SERVER_IP_FIELD_LEN] = "127.0.0.1";
            memcpy(body + offsetof(send_start_msg, server_ip), ip, sizeof(ip));
        }
    }
    return changes_state;
}

void Load() {
    const std::string params = std::string("aes_key=") + fuzz::kKeyText;
    if (khost_module_load(params.c_str()) != 0) abort();
    if (khost_netlink_bound_port() == 0) abort();
    g_loaded_footprint = khost_leftovers(nullptr, 0);
}

void Unload() {
    char report[4096];
    if (khost_module_unload(report, sizeof(report)) != 0) {
        fprintf(stderr, "module left behind:\n%s", report);
        abort();
    }
}

void Drain() {
    static uint8_t buf[65536];
    while (recv(g_client, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    khost_set_time_scale(1000);
    khost_set_netlink_port(0);
    // A loopback port that is bound but never listens: connections to it are
    // refused at once.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
        abort();
    g_refusing_port = ntohs(addr.sin_port);

    g_client = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    socklen_t nlen = sizeof(a);
    if (g_client < 0 || bind(g_client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(g_client, reinterpret_cast<sockaddr*>(&a), &nlen) != 0 || a.nl_pid == 0)
        abort();
    g_client_port = a.nl_pid;
    Load();
    // The module stays loaded at exit: the fuzzer ends the process from
    // inside its loop (and after a finding), not after the last input.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    std::vector<uint8_t> datagram(data, data + size);
    const bool changes_state = PinDataServer(datagram);
    // Replies go to the client socket, as to a real sender.
    if (khost_netlink_deliver(datagram.data(), static_cast<int>(datagram.size()), g_client_port) != 0) abort();
    Drain();
    if (changes_state || khost_leftovers(nullptr, 0) != g_loaded_footprint) {
        Unload();
        Load();
    }
    // The host keeps every kernel log line until told otherwise.
    khost_log_clear();
    return 0;
}
