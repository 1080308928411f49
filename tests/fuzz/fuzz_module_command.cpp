// The hosted module's command listener, fed datagrams as a netlink sender
// would send them. Each input: the module is loaded with its listener on a
// port the kernel picks (never the fixed test port other programs use), the
// input goes to it as one datagram, a status request behind it shows that
// the datagram was taken, and the module is unloaded; whatever it leaves
// behind (memory, threads, sockets) is a finding.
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
uint16_t g_refusing_port = 0;
// The status request that follows each input; its length marks its reply.
const uint32_t kSentinelLen = NLMSG_HDRLEN + sizeof(packet_header) + 3;

// Walks the messages of the datagram as the listener does (each header's
// length inside what is left, aligned steps).
void PinDataServer(std::vector<uint8_t>& datagram) {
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
}

bool SendTo(unsigned int port, const void* data, size_t len) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    return sendto(g_client, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == static_cast<ssize_t>(len);
}

// Waits (bounded) for the sentinel's reply, skipping the input's own replies.
void AwaitSentinel() {
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = recv(g_client, buf.data(), buf.size(), 0);
        if (n < 0) return;  // time-out
        if (n >= static_cast<ssize_t>(NLMSG_HDRLEN)) {
            nlmsghdr h;
            memcpy(&h, buf.data(), sizeof(h));
            if (h.nlmsg_len == NLMSG_LENGTH(kSentinelLen)) return;
        }
    }
}

void Drain() {
    std::vector<uint8_t> buf(65536);
    while (recv(g_client, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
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
    if (g_client < 0 || bind(g_client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) abort();
    timeval tv{2, 0};
    setsockopt(g_client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    const std::string params = std::string("aes_key=") + fuzz::kKeyText;
    if (khost_module_load(params.c_str()) != 0) abort();
    const unsigned int port = khost_netlink_bound_port();
    if (port == 0) abort();

    std::vector<uint8_t> datagram(data, data + size);
    PinDataServer(datagram);
    SendTo(port, datagram.data(), datagram.size());

    std::vector<uint8_t> sentinel(kSentinelLen, 0);
    nlmsghdr h{};
    h.nlmsg_len = kSentinelLen;
    h.nlmsg_type = CDP_NETLINK_REQUEST_TYPE;
    memcpy(sentinel.data(), &h, sizeof(h));
    const packet_header status = {MONISTOR_GET_STATUS, 0};
    memcpy(sentinel.data() + NLMSG_HDRLEN, &status, sizeof(status));
    if (SendTo(port, sentinel.data(), sentinel.size())) AwaitSentinel();

    char report[4096];
    if (khost_module_unload(report, sizeof(report)) != 0) {
        fprintf(stderr, "module left behind:\n%s", report);
        abort();
    }
    Drain();
    // The host keeps every kernel log line until told otherwise.
    khost_log_clear();
    return 0;
}
