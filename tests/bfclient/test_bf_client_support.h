// Helpers shared by the long-connection client tests: a recording handler, a
// client whose thread can be identified, settings for a loopback peer, and a
// bounded Stop.
#ifndef TESTS_BFCLIENT_TEST_BF_CLIENT_SUPPORT_H
#define TESTS_BFCLIENT_TEST_BF_CLIENT_SUPPORT_H

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bfclient2/bf_client.h"
#include "bl_aes_encrypt.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_singleton.h"
#include "libbasic/bl_timeouts.h"
#include "storage/stale_loop_devices.h"
#include "testkit/test_server.h"
#include "../event_wait.h"

namespace bftest {

using wardlentest::kEventWaitMs;

const char* const kKeyText = "0123456789abcdef0123456789abcdef";
const uint32_t kServerMagic = 0x5A5A1234u;

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Installs the process-wide AES key schedule (before any client thread runs).
inline void InstallTestKey() {
    if (BlAesIsInitialised()) return;
    BlAesSetDefaultKeyText(kKeyText, 32);
    BlAesDefaultInit();
}

// Short waits so that reconnections and heartbeats happen within a test's
// time; the log goes to a private directory that is removed at the end. Its
// name carries the process id, "/tmp/bf_client_test_<pid>-XXXXXX": the
// directories of runs killed before their end (CTest's time-out, an abort)
// are swept once their process is gone.
class ClientEnvironment : public ::testing::Environment {
public:
    static constexpr const char* kLogDirPrefix = "/tmp/bf_client_test_";
    static void SweepStaleLogDirs() { looptest::RemoveStaleScratchDirs(kLogDirPrefix); }
    void SetUp() override {
        SweepStaleLogDirs();
        std::string tmpl = looptest::OwnPrefix(kLogDirPrefix) + "XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        bl::BlLogManager& logs = bl::BlSingleton<bl::BlLogManager>::Instance();
        logs.Init(nullptr);
        logs.SetLogDir(dir_);
        InstallTestKey();
        SetFastTimeouts();
    }
    void TearDown() override {
        bl::BlSingleton<bl::BlLogManager>::Instance().UnInit(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static void SetFastTimeouts() {
        bl::BlTimeouts::SetClientPauseMs(50);
        bl::BlTimeouts::SetMasterRetryMs(100);
        bl::BlTimeouts::SetSlaveRetryMs(200);
        bl::BlTimeouts::SetAuthBackoffStepMs(50);
        bl::BlTimeouts::SetAuthBackoffCapMs(200);
        bl::BlTimeouts::SetHeartbeatUnitMs(40);
        bl::BlTimeouts::SetQueueClearWaitMs(10);
        bl::BlTimeouts::SetAuthSeconds(15);
    }

private:
    std::string dir_;
};

// The trace log written so far (module "system").
inline std::string TraceText() {
    bl::BlLog* log = bl::BlSingleton<bl::BlLogManager>::Instance().GetLogObject(bl::BL_LOG_MODULE_SYSTEM);
    if (log == nullptr) return std::string();
    std::ifstream in(log->GetFilePath().c_str(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The client, with its own thread exposed so that tests can tell which thread
// ran a handler call.
class TestClient : public fw::BfClient {
public:
    pthread_t ClientThread() const { return _thread; }
};

struct DataCall {
    std::string body;
    uint64_t sequence = 0;
    int connect_time = 0;
    int error = 0;
    pthread_t thread{};
};

struct CloseCall {
    int data_len = -1;
    int error = -1;
    uint64_t sequence = 0;
    int connect_time = 0;
    pthread_t thread{};
    Clock::time_point returned;
};

// Records every call; optional hooks run inside the calls (to block them).
class RecordingHandler : public fw::IClientHandler {
public:
    void OnConnect() override {
        std::lock_guard<std::mutex> lock(mu_);
        connect_threads.push_back(pthread_self());
        connect_times.push_back(Clock::now());
        cv_.notify_all();
    }
    void OnGetData(fw::IClientTask* task) override {
        if (data_hook) data_hook();
        DataCall call;
        call.body.assign(task->GetData(), static_cast<size_t>(task->GetDataLen()));
        call.sequence = task->GetRemoteSequence();
        call.connect_time = task->GetConnectTime();
        call.error = task->GetError();
        call.thread = pthread_self();
        std::lock_guard<std::mutex> lock(mu_);
        data.push_back(call);
        cv_.notify_all();
    }
    void OnClose(fw::IClientTask* task) override {
        CloseCall call;
        call.data_len = task->GetDataLen();
        call.error = task->GetError();
        call.sequence = task->GetRemoteSequence();
        call.connect_time = task->GetConnectTime();
        call.thread = pthread_self();
        if (close_hook) close_hook();
        call.returned = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        closes.push_back(call);
        cv_.notify_all();
    }
    void OnError(fw::IClientTask*) override {
        std::lock_guard<std::mutex> lock(mu_);
        ++errors;
        cv_.notify_all();
    }

    bool WaitConnects(size_t n, int ms = kEventWaitMs) { return WaitFor(ms, [&] { return connect_threads.size() >= n; }); }
    bool WaitData(size_t n, int ms = kEventWaitMs) { return WaitFor(ms, [&] { return data.size() >= n; }); }
    bool WaitCloses(size_t n, int ms = kEventWaitMs) { return WaitFor(ms, [&] { return closes.size() >= n; }); }

    size_t Connects() {
        std::lock_guard<std::mutex> lock(mu_);
        return connect_threads.size();
    }
    size_t Closes() {
        std::lock_guard<std::mutex> lock(mu_);
        return closes.size();
    }
    std::vector<DataCall> Data() {
        std::lock_guard<std::mutex> lock(mu_);
        return data;
    }
    std::vector<CloseCall> CloseCalls() {
        std::lock_guard<std::mutex> lock(mu_);
        return closes;
    }
    std::vector<pthread_t> ConnectThreads() {
        std::lock_guard<std::mutex> lock(mu_);
        return connect_threads;
    }
    std::vector<Clock::time_point> ConnectTimes() {
        std::lock_guard<std::mutex> lock(mu_);
        return connect_times;
    }

    // Set before the client starts.
    std::function<void()> data_hook;
    std::function<void()> close_hook;

private:
    bool WaitFor(int ms, const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), done);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<pthread_t> connect_threads;
    std::vector<Clock::time_point> connect_times;
    std::vector<DataCall> data;
    std::vector<CloseCall> closes;
    int errors = 0;
};

// A latch that blocked handler calls wait on until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    bool WaitBlocked(int n, int ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return waiting_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

inline testkit::TestServer::Options ServerOptions(bool crypto) {
    testkit::TestServer::Options o;
    o.encrypt = crypto;
    o.key_text = kKeyText;
    o.packet_magic = kServerMagic;
    return o;
}

inline fw::BfClientConfig ClientConfig(uint16_t port, bool crypto) {
    fw::BfClientConfig c;
    c.server_ip = "127.0.0.1";
    c.server_port = port;
    c.conn_type = fw::BF_CONN_TYPE_LONG;
    c.heartbeat_period = 1;
    c.read_queue_size = 100;
    c.write_queue_size = 100;
    c.work_thread_num = 1;
    c.enable_crypto = crypto ? 1 : 0;
    return c;
}

// Magic a server sees on the client's packets.
inline uint32_t LinkMagic(bool crypto) { return crypto ? kServerMagic : fw::FW_PACKET_MAGIC_NUM; }

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

inline std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Runs Stop and fails the whole run if it does not come back within the
// bound: a hung Stop must not pass as a slow test.
inline int64_t StopWithin(fw::BfClient* client, int bound_ms) {
    const Clock::time_point start = Clock::now();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread stopper([&] {
        client->Stop();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::milliseconds(bound_ms + 5000)) != std::future_status::ready) {
        // Standard error may be captured by the test; say it on both.
        std::fprintf(stdout, "Stop did not return within %d ms\n", bound_ms + 5000);
        std::fprintf(stderr, "Stop did not return within %d ms\n", bound_ms + 5000);
        std::fflush(nullptr);
        std::abort();
    }
    stopper.join();
    const int64_t elapsed = MsSince(start);
    EXPECT_LE(elapsed, bound_ms) << "Stop took too long";
    return elapsed;
}

// Polls `cond` for at most ms.
inline bool Eventually(int ms, const std::function<bool()>& cond) {
    const Clock::time_point start = Clock::now();
    while (!cond()) {
        if (MsSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bftest

#endif  // TESTS_BFCLIENT_TEST_BF_CLIENT_SUPPORT_H
