// The hosted module's command listener, fed datagrams as a netlink sender
// would send them. Each input is handed to the listener as one received
// datagram, on this thread, through the host's delivery path (the socket
// buffer, the sender's port and credentials, the module's handler with all
// its checks); its replies go to a client socket and are drained.
//
// The module is loaded with its listener on a port the kernel picks (never
// the fixed test port other programs use). Every input meets a module in
// the state a fresh load leaves. After an input that may have changed it
// (any command but the status request) the inverse commands go the same
// way (a stop of the sender, the cache mode and size of the load); then the
// module's state (status, error, sender, link, finish, cache, devices, send
// queue, link magic) and the host's footprint of it (allocations and their
// sizes, threads, sockets, open devices, listeners) are compared with those
// right after the load. Whatever differs has the module unloaded, where
// anything it leaves behind is a finding, and loaded again. A reload starts
// and joins the module's threads, far dearer than a command: most inputs,
// and most commands once undone, need none. (Threads started by the
// thousand would also bring the kernel's thread ids round, and the leak
// checker then takes a new thread for an old one and skips its stack.)
//
// A start-send order names the data server to connect to: its address is
// pinned to a loopback port that refuses connections, so no input makes the
// module reach anywhere else (and the task texts it leaves are read only
// over a connection, which no input gets).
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
#include "khost/quellmod_test_hooks.h"

namespace {

int g_client = -1;
unsigned int g_client_port = 0;
uint16_t g_refusing_port = 0;

// What an input can leave of the module for later inputs to meet.
struct ModuleState {
    int footprint, agent_status, agent_error, sender_status, conn_flag, finish_pending, cache_mode, devices;
    long long queue_records, queue_bytes, cache_capacity;
    unsigned int packet_magic;
    // The host's account of what is held (the first allocations by kind
    // and size, threads, sockets...): a changed set of equal count shows.
    std::string held;
    bool operator==(const ModuleState& o) const {
        return footprint == o.footprint && agent_status == o.agent_status && agent_error == o.agent_error &&
               sender_status == o.sender_status && conn_flag == o.conn_flag &&
               finish_pending == o.finish_pending && cache_mode == o.cache_mode && devices == o.devices &&
               queue_records == o.queue_records && queue_bytes == o.queue_bytes &&
               cache_capacity == o.cache_capacity && packet_magic == o.packet_magic && held == o.held;
    }
};

ModuleState StateNow() {
    char held[4096];
    const int footprint = khost_leftovers(held, sizeof(held));
    return ModuleState{footprint,
                       qm_test_agent_status(),
                       qm_test_agent_error(),
                       qm_test_sender_status(),
                       qm_test_conn_flag(),
                       qm_test_finish_pending(),
                       qm_test_cache_mode(),
                       qm_test_device_count(),
                       qm_test_queue_records(),
                       qm_test_queue_bytes(),
                       qm_test_cache_capacity(),
                       qm_test_packet_magic(),
                       held};
}

// The state right after a load.
ModuleState g_loaded;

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
    g_loaded = StateNow();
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

// One command as the agent sends it, through the same delivery path.
template <typename Body>
void Command(uint32_t op, const Body& body) {
    struct {
        nlmsghdr nl;
        packet_header hdr;
        Body body;
    } req{};
    req.nl.nlmsg_len = sizeof(req);
    req.nl.nlmsg_type = CDP_NETLINK_REQUEST_TYPE;
    req.nl.nlmsg_pid = g_client_port;
    req.hdr.op_code = op;
    req.body = body;
    if (khost_netlink_deliver(&req, static_cast<int>(sizeof(req)), g_client_port) != 0) abort();
}

// Takes back what the commands of an input can change without a reload: a
// started (here: refused) or finishing sender, the cache mode and size.
void Undo() {
    send_stop_msg stop{};
    stop.skip_cache = 1;
    Command(SEND_STOP, stop);
    if (qm_test_cache_mode() != g_loaded.cache_mode) {
        set_cache_mode_msg mode{};
        mode.cache_mode = g_loaded.cache_mode;
        Command(UPDATE_CACHE_MODE, mode);
    }
    if (qm_test_cache_capacity() != g_loaded.cache_capacity) {
        set_cache_size_msg size{};
        size.cache_size = g_loaded.cache_capacity;
        Command(UPDATE_CACHE_SIZE, size);
    }
    Drain();
    // A task stop marks the agent cancelled, and no command clears the
    // mark (a task start sets it running). On a module that had no task it
    // is all the stop leaves (the task generation aside, which is only
    // ever compared with itself): put the status back as the load left it.
    // Any other difference from the load is left to the reload.
    ModuleState now = StateNow();
    if (now.agent_status == CDP_AGENT_ERROR && now.agent_error == CDP_ERROR_USER_CANCEL) {
        now.agent_status = g_loaded.agent_status;
        now.agent_error = g_loaded.agent_error;
        if (now == g_loaded) qm_test_clear_agent_status();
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
    if (changes_state) Undo();
    if (!(StateNow() == g_loaded)) {
        Unload();
        Load();
    }
    // The host keeps every kernel log line until told otherwise.
    khost_log_clear();
    return 0;
}
