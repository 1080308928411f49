// Helpers shared by the agent tests: a scratch root that stands in for the
// machine's /etc and /var, the agent's configuration files inside it, and the
// test AES key.
#ifndef TESTS_AGENT_AGENT_TEST_SUPPORT_H
#define TESTS_AGENT_AGENT_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bl_aes_encrypt.h"
#include "../event_wait.h"
#include "common/config/wardlen_config_service.h"
#include "libbasic/bl_sys_paths.h"

namespace agenttest {

using wardlentest::kEventWaitMs;

const char* const kKeyText = "0123456789abcdef0123456789abcdef";
const char* const kHostUUID = "0123456789abcdef0123456789abcdef-uuid";  // 37 characters

inline void InstallTestKey() {
    if (BlAesIsInitialised()) return;
    BlAesSetDefaultKeyText(kKeyText, 32);
    BlAesDefaultInit();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh directory under /tmp made the system root for the object's life;
// removed with everything in it afterwards.
class ScratchRoot {
public:
    ScratchRoot() {
        char tmpl[] = "/tmp/wardlen_agent_test_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        scope_.reset(new bl::BlSysRootScope(dir_));
    }
    ~ScratchRoot() {
        scope_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& Dir() const { return dir_; }
    // A path inside the root for a system path such as "/etc/x".
    std::string Path(const std::string& system_path) const { return dir_ + system_path; }
    std::string ConfDir() const { return dir_ + "/etc/"; }
    std::string AgentFile() const { return ConfDir() + cdp::CDP_AGENT_CONFIG_FILE; }
    std::string ProductFile() const { return Path("/etc/ozm_agent/cd_agent.conf"); }
    std::string HostidFile() const { return Path("/etc/opt/halvern/hostid"); }

    // The agent file with the client settings of a loopback control server,
    // and the product-wide file naming the same server.
    void WriteAgentFiles(int server_port, bool crypto, const std::string& extra_agent_lines = "") {
        std::ostringstream agent;
        agent << "ServerIP = 127.0.0.1\n"
              << "ServerPort = " << server_port << "\n"
              << "ConnectionType = 1\n"
              << "HeartBeatPeriod = 5\n"
              << "ConnectTimeout = 5\n"
              << "ReadTimeout = 5\n"
              << "WriteTimeout = 5\n"
              << "ReadQueueSize = 100\n"
              << "WriteQueueSize = 100\n"
              << "SendLimit = 0\n"
              << "WorkThreadNum = 2\n"
              << "EnableCrypto = " << (crypto ? 1 : 0) << "\n"
              << "AesKeyFile = " << dir_ << "/etc/wardlen/aes.key\n"
              << extra_agent_lines;
        WriteFile(AgentFile(), agent.str());
        std::ostringstream product;
        product << "ServerIP = 127.0.0.1\n"
                << "ClientName = test-host\n"
                << "ClientUuid = " << kHostUUID << "\n"
                << "EnableCrypto = " << (crypto ? 1 : 0) << "\n";
        WriteFile(ProductFile(), product.str());
        WriteFile(Path("/etc/wardlen/aes.key"), std::string(kKeyText) + "\n");
        std::filesystem::permissions(Path("/etc/wardlen/aes.key"), std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);
    }

    // Writes the files and initialises the configuration service from them.
    bool InitConfig(bool crypto) {
        WriteAgentFiles(1, crypto);
        const std::string path = AgentFile();
        return cdp::WardlenConfigService::Instance().Init(const_cast<char*>(path.c_str()));
    }

private:
    std::string dir_;
    std::unique_ptr<bl::BlSysRootScope> scope_;
};

// The JSON value of a text; null when it does not parse.
inline Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

// Polls cond every 5 ms for at most timeout_ms.
template <typename Cond>
bool WaitFor(Cond cond, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The processor time (utime+stime, in ticks) of a process, from its stat line
// (fields 14 and 15, after the command name in parentheses); "gone" once it
// has been reaped.
inline std::string ProcessorTicks(const std::string& pid) {
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos) return "gone";
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return std::to_string(utime + stime);
}

// Every process below this one (a test-bed daemon, the programs it or the
// agent in this process runs) with the processor time it has used, as
// " pid:ticks" items: it changes while any of them works.
inline std::string DescendantTicks(const std::string& pid = "self") {
    std::string text;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::istringstream children(ReadFile(it->path().string() + "/children"));
        std::string child;
        while (children >> child) text += " " + child + ":" + ProcessorTicks(child) + DescendantTicks(child);
    }
    return text;
}

// Waits for the event that ends long work whose pace is the host's (a task of
// a sanitised daemon, real tools on a busy machine): no total bound holds
// there, so the wait goes on while `progress()` keeps changing and gives up
// only after an event wait without a change (a hang). `wait(ms)` waits at most
// ms for the event and is true once it came. False with the last progress in
// `last`.
inline bool WaitWhileAdvancing(const std::function<bool(int)>& wait, const std::function<std::string()>& progress,
                               std::string* last) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(kEventWaitMs);
    *last = progress();
    Clock::time_point check = Clock::now() + period;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(check - Clock::now()).count();
        if (left > 0 && wait(static_cast<int>(left))) return true;
        if (Clock::now() < check) continue;
        const std::string now = progress();
        if (now == *last) return false;
        *last = now;
        check = Clock::now() + period;
    }
}

}  // namespace agenttest

#endif  // TESTS_AGENT_AGENT_TEST_SUPPORT_H
