/*
 * Fills and checks the client's settings. They come either from a file, read by BfLoadClientConf
 * through a process-wide configuration service, or from a struct that BfCheckClientConf copies and
 * tests. BfCheckClientLimits then applies the bounds common to both ways. A refusal prints its
 * reason to stderr and returns false, and the target struct may by then hold part of the new
 * values, so it should be used only after true.
 */
#include "bfclient2/bf_client_config.h"

#include <iostream>

#include "libbasic/bl_aes_key.h"
#include "libbasic/bl_config_file.h"

namespace fw {

namespace {

// IPv4 wildcard, standing for no particular address. It will do as the local end of a single link
// but is refused for a double link, where both ends must be named.
const char* const kAnyAddress = "0.0.0.0";

// One instance for the process, so the Init, the reads and the UnInit in BfLoadClientConf work on
// the same loaded file.
bl::BlConfigService& Config() { return bl::BlSingleton<bl::BlConfigService>::Instance(); }

void Fail(const char* what) { std::cerr << "[BfClient::_LoadConf] " << what << std::endl; }

// The value is printed straight after the text, so the text brings its own separator.
template <typename T>
void FailWith(const char* what, const T& value) {
    std::cerr << "[BfClient::_LoadConf] " << what << value << std::endl;
}

// A required number; on a missing key its message, and false.
template <typename T>
bool Required(const char* key, T* value, const char* message) {
    if (Config().GetValueAsNum<T>(key, value)) return true;
    Fail(message);
    return false;
}

}  // namespace

// The port of -1 fails the later checks, so a struct handed over without a server port is refused.
BfClientConfig::BfClientConfig()
    : server_ip(kAnyAddress),
      server_port(-1),
      conn_type(BF_CONN_TYPE_LONG),
      heartbeat_period(5),
      conn_timeout(0),
      read_timeout(5000),
      write_timeout(5000),
      read_queue_size(100),
      write_queue_size(100),
      send_limit(0),
      work_thread_num(1),
      enable_crypto(0),
      double_link_flag(0),
      master_ip(kAnyAddress),
      master_port(0),
      slave_ip(kAnyAddress),
      slave_port(0),
      aes_key_file(bl::BL_AES_DEFAULT_KEY_FILE),
      recv_memory_limit(BF_DEFAULT_RECV_MEMORY_LIMIT) {}

bool BfLoadClientConf(const char* dir, const char* file, BfClientConfig* conf) {
    // Null parts count as empty: "conf" and "client.ini" give "conf/client.ini", while a null dir
    // gives "/client.ini".
    std::string path = std::string(dir != nullptr ? dir : "") + "/" + (file != nullptr ? file : "");
    if (!Config().Init(const_cast<char*>(path.c_str()))) {
        FailWith("load conf failed:", path);
        return false;
    }
    if (!Config().GetValueAsString("ServerIP", &conf->server_ip)) {
        Fail("load server ip failed");
        return false;
    }
    // Evaluation stops at the first missing key, so one message names one problem.
    if (!Required("ServerPort", &conf->server_port, "load server port failed") ||
        !Required("ConnectionType", &conf->conn_type, "load connection type failed") ||
        !Required("HeartBeatPeriod", &conf->heartbeat_period, "load heartbeat period failed") ||
        !Required("ConnectTimeout", &conf->conn_timeout, "load connect timeout failed") ||
        !Required("ReadTimeout", &conf->read_timeout, "load read timeout failed") ||
        !Required("WriteTimeout", &conf->write_timeout, "load write timeout failed") ||
        !Required("ReadQueueSize", &conf->read_queue_size, "load read queue size failed") ||
        !Required("WriteQueueSize", &conf->write_queue_size, "load write queue size failed")) {
        return false;
    }
    // Unlike the keys above, a missing send limit is reported but does not fail the load.
    if (!Config().GetValueAsNum<uint64_t>("SendLimit", &conf->send_limit)) {
        Fail("load sending limitation failed, set default value");
        conf->send_limit = 0;
    }
    if (!Required("WorkThreadNum", &conf->work_thread_num, "load working thread number failed")) return false;
    // Optional keys are set to their default explicitly, because conf may carry values from an
    // earlier load.
    if (!Config().GetValueAsNum<int>("EnableCrypto", &conf->enable_crypto)) conf->enable_crypto = 0;
    if (!Config().GetValueAsNum<int>("DoubleLinkFlag", &conf->double_link_flag)) conf->double_link_flag = 0;
    if (!Config().GetValueAsString("MasterIP", &conf->master_ip) || conf->master_ip.empty()) {
        conf->master_ip = kAnyAddress;
    }
    if (!Config().GetValueAsNum<int>("MasterPort", &conf->master_port)) conf->master_port = 0;
    if (conf->master_port < 0) {
        FailWith("invalid master port:", conf->master_port);
        return false;
    }
    // The slave keys are read only when the flag is exactly 1, so a single-link file may leave
    // them out.
    if (conf->double_link_flag == 1) {
        if (conf->master_ip == kAnyAddress) {
            FailWith("invalid master ip:", conf->master_ip);
            return false;
        }
        if (!Config().GetValueAsString("SlaveIP", &conf->slave_ip)) {
            Fail("load slave ip failed");
            return false;
        }
        if (conf->slave_ip.empty() || conf->slave_ip == kAnyAddress) {
            FailWith("invalid slave ip:", conf->slave_ip);
            return false;
        }
        if (!Config().GetValueAsNum<int>("SlavePort", &conf->slave_port)) conf->slave_port = 0;
        if (conf->slave_port < 0) {
            FailWith("invalid slave port:", conf->slave_port);
            return false;
        }
    }
    std::string key_file;
    // A missing or empty entry keeps the path conf already has, which for a fresh struct is the
    // constructor's default.
    if (Config().GetValueAsString(bl::BL_AES_KEY_FILE_SETTING, &key_file) && !key_file.empty()) {
        conf->aes_key_file = key_file;
    }
    // Only a missing key brings the default. A 0 written in the file is kept here and refused by
    // BfCheckClientLimits.
    if (!Config().GetValueAsNum<uint64_t>("RecvMemoryLimit", &conf->recv_memory_limit)) {
        conf->recv_memory_limit = BF_DEFAULT_RECV_MEMORY_LIMIT;
    }
    Config().UnInit(nullptr);
    return true;
}

// Copies first and works on the copy, so corrections do not reach the caller's struct.
bool BfCheckClientConf(const BfClientConfig& config, BfClientConfig* conf) {
    *conf = config;
    if (conf->server_ip.empty()) {
        FailWith("invalid server ip:", conf->server_ip);
        return false;
    }
    if (conf->server_port < 0) {
        FailWith("invalid server port:", conf->server_port);
        return false;
    }
    // A period outside 1 to 60 is replaced, not refused: 0 and 61 become 5, while 60 stays.
    if (conf->heartbeat_period <= 0 || conf->heartbeat_period > 60) conf->heartbeat_period = 5;
    // Local addresses matter only for a double link. A negative master port on a single link is
    // still caught by BfCheckClientLimits.
    if (conf->double_link_flag != 1) return true;
    if (conf->master_ip.empty() || conf->master_ip == kAnyAddress) {
        FailWith("invalid master ip:", conf->master_ip);
        return false;
    }
    if (conf->master_port < 0) {
        FailWith("invalid master port:", conf->master_port);
        return false;
    }
    if (conf->slave_ip.empty() || conf->slave_ip == kAnyAddress) {
        FailWith("invalid slave ip:", conf->slave_ip);
        return false;
    }
    if (conf->slave_port < 0) {
        FailWith("invalid slave port:", conf->slave_port);
        return false;
    }
    return true;
}

// Checks the loaded result without changing it; BfClient::Init calls it after either source.
bool BfCheckClientLimits(const BfClientConfig& conf) {
    const int kMaxPort = 65535;
    if (conf.server_port < 0 || conf.server_port > kMaxPort) {
        FailWith("invalid server port:", conf.server_port);
        return false;
    }
    // Tested for a single link too, since that link uses the master port as its local port. 0 is
    // allowed and is the default; the slave port counts only when the second link is on.
    if (conf.master_port < 0 || conf.master_port > kMaxPort) {
        FailWith("invalid master port:", conf.master_port);
        return false;
    }
    if (conf.double_link_flag == 1 && (conf.slave_port < 0 || conf.slave_port > kMaxPort)) {
        FailWith("invalid slave port:", conf.slave_port);
        return false;
    }
    // With a limit of 0 _ReserveRecvBytes would pass a packet only while nothing else is held,
    // bringing reception down to one packet at a time.
    if (conf.recv_memory_limit == 0) {
        FailWith("invalid receive memory limit:", conf.recv_memory_limit);
        return false;
    }
    return true;
}

}  // namespace fw
