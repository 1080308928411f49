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

}  // namespace agenttest

#endif  // TESTS_AGENT_AGENT_TEST_SUPPORT_H
