// 512 KiB sends on loopback through BlNetwork against a plain send() loop on
// the same kind of socket, in one run, so the two figures can be compared.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libbasic/bl_network.h"

namespace {

// Both benchmarks send exactly this many bytes per iteration and report iterations times this
// value, so their byte rates stay comparable if it changes.
const int kChunk = 512 * 1024;

// A loopback connection whose far end is drained by a thread.
struct Link {
    int listen_fd = -1, client_fd = -1, server_fd = -1;
    std::thread drain;
    std::atomic<bool> stop{false};

    Link() {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        // Port 0 lets the kernel pick a free port; getsockname then writes it back into the
        // address that connect uses.
        bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listen_fd, 1);
        socklen_t len = sizeof(a);
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        client_fd = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the handshake into the listen backlog, so this thread can connect
        // first and accept afterwards without deadlock.
        connect(client_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        server_fd = accept(listen_fd, nullptr, nullptr);
        // Without a reader the socket buffers would fill and a blocking send would never return.
        // The loop ends when recv reports end of stream or an error.
        drain = std::thread([this] {
            std::vector<char> buf(1 << 20);
            while (recv(server_fd, buf.data(), buf.size(), 0) > 0) {
            }
        });
    }
    ~Link() {
        shutdown(client_fd, SHUT_RDWR);
        // The thread still reads from server_fd, so it must be joined before that descriptor is
        // closed.
        drain.join();
        close(server_fd);
        close(listen_fd);
    }
};

void PlainSend(benchmark::State& state) {
    Link link;
    std::vector<char> data(kChunk, 'p');
    for (auto _ : state) {
        size_t done = 0;
        // A send may take only part of the chunk: after 200000 of 524288 bytes, the next call
        // starts at offset 200000 with 324288 left.
        while (done < data.size()) {
            const ssize_t n = send(link.client_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                state.SkipWithError("send failed");
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    close(link.client_fd);
}

void BlNetworkSend(benchmark::State& state) {
    Link link;
    bl::BlNetwork net;
    // The duplicate gives net a descriptor of its own on the same connection, separate from the
    // one closed below.
    net.NetInit(dup(link.client_fd));
    std::vector<char> data(kChunk, 'b');
    for (auto _ : state) {
        if (net.NetSend(kChunk, data.data(), false) != 0) {
            state.SkipWithError("NetSend failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    net.NetShutdown();
    close(link.client_fd);
}

}  // namespace

// Wall time counts the time a send spends blocked on the drain thread, which this thread's CPU
// time would miss.
BENCHMARK(PlainSend)->UseRealTime()->MinTime(2.0);
BENCHMARK(BlNetworkSend)->UseRealTime()->MinTime(2.0);
BENCHMARK(PlainSend)->UseRealTime()->MinTime(2.0);
BENCHMARK(BlNetworkSend)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
