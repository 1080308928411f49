// Settings of the long-connection client, from a key=value file or from a
// record given by the caller.
#ifndef BFCLIENT2_BF_CLIENT_CONFIG_H
#define BFCLIENT2_BF_CLIENT_CONFIG_H

#include <cstdint>
#include <string>

namespace fw {

enum BfConnectionType {
    BF_CONN_TYPE_SHORT = 0,
    BF_CONN_TYPE_LONG = 1,
};

struct BfClientConfig {
    BfClientConfig();

    std::string server_ip;     // ServerIP
    int server_port;           // ServerPort
    int conn_type;             // ConnectionType
    int heartbeat_period;      // HeartBeatPeriod, seconds
    int conn_timeout;          // ConnectTimeout (kept, not applied)
    int read_timeout;          // ReadTimeout (kept, not applied)
    int write_timeout;         // WriteTimeout (kept, not applied)
    int read_queue_size;       // ReadQueueSize
    int write_queue_size;      // WriteQueueSize
    uint64_t send_limit;       // SendLimit, bytes per second, 0 unlimited
    int work_thread_num;       // WorkThreadNum
    int enable_crypto;         // EnableCrypto: only 1 enables
    int double_link_flag;      // DoubleLinkFlag: only 1 enables
    std::string master_ip;     // MasterIP: local address of link 1
    int master_port;           // MasterPort
    std::string slave_ip;      // SlaveIP: local address of link 2
    int slave_port;            // SlavePort
    // AesKeyFile: the root-only file that holds the AES key text.
    std::string aes_key_file;
    // RecvMemoryLimit: bytes of received packets the client holds at once
    // (queued, or in an event whose handler has not finished); while over it
    // the links stop reading, so a fast peer is slowed down.
    uint64_t recv_memory_limit;
};

const uint64_t BF_DEFAULT_RECV_MEMORY_LIMIT = 32ull << 20;

// Loads dir + "/" + file through the configuration service into *conf. Stops
// at the first problem (its message on standard error) and returns false;
// fields read before it keep their new values.
bool BfLoadClientConf(const char* dir, const char* file, BfClientConfig* conf);
// Copies `config` into *conf and checks it.
bool BfCheckClientConf(const BfClientConfig& config, BfClientConfig* conf);
// Refuses settings no link can work with, whichever way they were loaded:
// ports outside 0-65535 (a negative local port would turn the link into a
// unix socket) and a receive memory limit of 0. Says why on standard error.
bool BfCheckClientLimits(const BfClientConfig& conf);

}  // namespace fw

#endif  // BFCLIENT2_BF_CLIENT_CONFIG_H
