// Packets through the long-connection client against a plain socket loop that
// writes the same framed packets, both to the same loopback sink, in one run.
// The sink answers the authentication when asked and then only reads with
// large buffers and counts bytes, so the sender is what is measured. Small
// packets show the client's per-packet cost (queues, threads, allocation);
// 512 KiB packets show its cost per byte. Run with repetitions, e.g.
// --benchmark_repetitions=10, and compare the "min" and "median" rows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bfclient2/bf_client.h"
#include "bl_aes_encrypt.h"
#include "libbasic/bl_auth.h"
#include "testkit/wire.h"

namespace {

const char* const kKeyText = "0123456789abcdef0123456789abcdef";
const int kSmall = 128;
const int kLarge = 512 * 1024;
const int kSinkBuffer = 4 << 20;
const int kHeaderLen = 56;

// Packets per timed iteration, so that one iteration is long enough to time.
int Batch(int len) { return len == kSmall ? 4000 : 64; }

// Accepts one connection at a time on 127.0.0.1, answers the authentication
// exchange when `crypto`, then reads and counts every byte.
class Sink {
public:
    ~Sink() { Stop(); }

    bool Start(bool crypto) {
        crypto_ = crypto;
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return false;
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &kSinkBuffer, sizeof(kSinkBuffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof(a);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_fd_, 4) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
        }
        thread_.join();
        close(listen_fd_);
    }

    uint16_t Port() const { return port_; }
    int64_t Received() {
        std::lock_guard<std::mutex> lock(mu_);
        return total_;
    }
    bool WaitFor(int64_t total) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return total_ >= total; });
    }

private:
    void Serve() {
        std::vector<char> buf(static_cast<size_t>(kSinkBuffer));
        while (!stop_) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> lock(mu_);
                conn_fd_ = fd;
            }
            uint32_t magic = 0x5A5A1234u;
            if (!crypto_ || bl::BlAuth::ResponseAuth(fd, magic)) {
                for (;;) {
                    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                    if (n <= 0) break;
                    std::lock_guard<std::mutex> lock(mu_);
                    total_ += n;
                    cv_.notify_all();
                }
            }
            std::lock_guard<std::mutex> lock(mu_);
            conn_fd_ = -1;
            close(fd);
        }
    }

    bool crypto_ = false;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    int conn_fd_ = -1;
    int64_t total_ = 0;
};

int64_t BatchBytes(int len) { return static_cast<int64_t>(Batch(len)) * (kHeaderLen + len); }

void ThroughPlainSocket(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    Sink sink;
    if (!sink.Start(false)) {
        state.SkipWithError("sink did not start");
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sink.Port());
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
    int64_t expected = 0;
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
        expected += BatchBytes(len);
        if (!sink.WaitFor(expected)) state.SkipWithError("bytes lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * len);
    close(fd);
}

void ThroughBfClient(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    const bool crypto = state.range(1) != 0;
    Sink sink;
    if (!sink.Start(crypto)) {
        state.SkipWithError("sink did not start");
        return;
    }
    fw::BfClientConfig conf;
    conf.server_ip = "127.0.0.1";
    conf.server_port = sink.Port();
    conf.enable_crypto = crypto ? 1 : 0;
    conf.heartbeat_period = 60;  // the sink never answers; no heartbeat in the measurement
    conf.write_queue_size = static_cast<int>(state.range(2));

    std::unique_ptr<fw::BfClient> client(new fw::BfClient());
    if (!client->Init(conf) || !client->Start()) {
        state.SkipWithError("client did not start");
        return;
    }
    for (int i = 0; i < 500 && client->GetStatus() != fw::BFCLIENT_STATUS_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The heartbeat sent on connection has arrived before the count starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t expected = sink.Received();
    const std::vector<char> body(static_cast<size_t>(len), 'b');
    const int batch = Batch(len);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (!client->SendData(static_cast<uint64_t>(i), body.data(), len)) state.SkipWithError("SendData failed");
        }
        expected += BatchBytes(len);
        if (!sink.WaitFor(expected)) state.SkipWithError("packets lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * len);
    client->Stop();
    client.reset();
    sink.Stop();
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
// Arguments: body length, encryption, WriteQueueSize. A short send queue keeps
// fewer large blocks in flight, so the C library can hand the same pages out
// again instead of fresh ones.
BENCHMARK(ThroughBfClient)
    ->Args({kSmall, 0, 100})
    ->Args({kLarge, 0, 100})
    ->Args({kLarge, 0, 4})
    ->Args({kSmall, 1, 100})
    ->Args({kLarge, 1, 100})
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
