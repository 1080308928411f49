// Packets through the long-connection client to the loopback control-server
// peer, against a plain socket loop that writes the same framed packets to the
// same peer, in one run. Small packets show the client's per-packet cost
// (queues, threads, allocation); 512 KiB packets show its cost per byte. Run
// with repetitions, e.g. --benchmark_repetitions=10, and compare the "min" and
// "median" rows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bfclient2/bf_client.h"
#include "bl_aes_encrypt.h"
#include "testkit/test_server.h"

namespace {

const char* const kKeyText = "0123456789abcdef0123456789abcdef";
const int kSmall = 128;
const int kLarge = 512 * 1024;

// Packets per timed iteration, so that one iteration is long enough to time.
int Batch(int len) { return len == kSmall ? 2000 : 32; }

testkit::TestServer::Options PeerOptions(bool crypto) {
    testkit::TestServer::Options o;
    o.encrypt = crypto;
    o.key_text = kKeyText;
    return o;
}

// Waits until the peer has taken `n` packets.
bool Drain(testkit::TestServer* server, int n) {
    testkit::Packet p;
    for (int i = 0; i < n; ++i) {
        if (!server->WaitPacket(&p, 10000)) return false;
    }
    return true;
}

void ThroughPlainSocket(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    testkit::TestServer server;
    if (!server.Start(PeerOptions(false))) {
        state.SkipWithError("peer did not start");
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.Port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        state.SkipWithError("connect failed");
        close(fd);
        return;
    }
    testkit::Header h;
    h.body_len = len;
    std::vector<uint8_t> packet = testkit::EncodeHeader(h);
    packet.resize(packet.size() + static_cast<size_t>(len), 'p');
    const int batch = Batch(len);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            size_t done = 0;
            while (done < packet.size()) {
                const ssize_t n = send(fd, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("send failed");
                    break;
                }
                done += static_cast<size_t>(n);
            }
        }
        if (!Drain(&server, batch)) state.SkipWithError("packets lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * len);
    close(fd);
    server.Stop();
}

void ThroughBfClient(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    const bool crypto = state.range(1) != 0;
    testkit::TestServer server;
    if (!server.Start(PeerOptions(crypto))) {
        state.SkipWithError("peer did not start");
        return;
    }
    fw::BfClientConfig conf;
    conf.server_ip = "127.0.0.1";
    conf.server_port = server.Port();
    conf.enable_crypto = crypto ? 1 : 0;
    std::unique_ptr<fw::BfClient> client(new fw::BfClient());
    if (!client->Init(conf) || !client->Start()) {
        state.SkipWithError("client did not start");
        return;
    }
    for (int i = 0; i < 500 && client->GetStatus() != fw::BFCLIENT_STATUS_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<char> body(static_cast<size_t>(len), 'b');
    const int batch = Batch(len);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (!client->SendData(static_cast<uint64_t>(i), body.data(), len)) state.SkipWithError("SendData failed");
        }
        if (!Drain(&server, batch)) state.SkipWithError("packets lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * len);
    client->Stop();
    client.reset();
    server.Stop();
}

// Loopback timings on a shared machine are noisy; with repetitions the best
// run is the steadiest figure to compare.
double Best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(ThroughPlainSocket)
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Best);
BENCHMARK(ThroughBfClient)
    ->Args({kSmall, 0})
    ->Args({kLarge, 0})
    ->Args({kSmall, 1})
    ->Args({kLarge, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Best);

}  // namespace

int main(int argc, char** argv) {
    // The process-wide key schedule is set before any thread exists.
    BlAesSetDefaultKeyText(kKeyText, 32);
    BlAesDefaultInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
