// The agent's configuration: the agent file (directory + file name given on
// the command line) refreshed from the product-wide file and the host-identity
// file, then read once. Initialised on the main thread before any agent thread
// exists; read without a lock afterwards.
#ifndef WARDLEN_COMMON_CONFIG_WARDLEN_CONFIG_SERVICE_H
#define WARDLEN_COMMON_CONFIG_WARDLEN_CONFIG_SERVICE_H

#include <cstdint>
#include <string>

#include "libbasic/bl_log.h"
#include "libbasic/bl_singleton.h"

namespace cdp {

const char* const CDP_AGENT_CONFIG_FILE = "ozm_agent/korvane_wardlen/wardlen.conf";
const char* const CDP_AGENT_LOCK_FILE = "ozm_agent/korvane_wardlen/wardlen.exit";

const char* const CDP_AGENT_CONFIG_HOST_NAME = "HostName";
const char* const CDP_AGENT_CONFIG_HOST_UUID = "HostUUID";
const char* const CDP_SERVER_IP = "ServerIP";
const char* const CDP_SNAPSHOT_DIR = "SnapshotDir";
const char* const CDP_MONITOR_BUFFER = "MonitorBuffer";
const char* const CDP_ISCSI_PORT = "iSCSIPort";
const char* const CDP_AGENT_FLUSH_DISK_PERIOD = "DiskFlushPeriod";
const char* const CDP_KERNEL_CACHE_MODE = "CacheMode";
const char* const CDP_KERNEL_CACHE_SIZE = "CacheSize";
// Seconds a recovery waits for the next packet of a volume before it gives
// the data link up.
const char* const CDP_RECOVER_IDLE_TIMEOUT = "RecoverIdleTimeout";

const int32_t CDP_DEFAULT_ISCSI_PORT = 9326;
const uint32_t CDP_MIN_DISK_FLUSH_PERIOD = 300;
const uint32_t CDP_DEFAULT_RECOVER_IDLE_TIMEOUT = 300;

// The agent's log modules.
enum CdpDataModule {
    CDP_AGENT_SYSTEM = 0,
    CDP_AGENT_MAX = 1,
};
extern const char* const g_module_names[CDP_AGENT_MAX];

class WardlenConfigService : public bl::BlSingleton<WardlenConfigService> {
    friend class bl::BlSingleton<WardlenConfigService>;

public:
    // context: the NUL-terminated path of the agent file. False (with a line
    // on standard error saying why) when the path is null or the file cannot
    // be read.
    virtual bool Init(void* context);
    virtual bool UnInit(void* context);

    const std::string& GetHostName() const { return _host_name; }
    const std::string& GetHostUUID() const { return _host_uuid; }
    const std::string& GetConfigPath() const { return _config_path; }
    const std::string& GetServerIP() const { return _server_ip; }
    const std::string& GetSnapshotDir() const { return _snapshot_dir; }
    const std::string& GetMonitorBuffer() const { return _monitor_buffer; }
    int32_t GetiSCSIPort() const { return _iscsi_port; }
    uint32_t GetDiskFlushPeriod() const { return _disk_flush_period; }
    int32_t GetCacheMode() const { return _cache_mode; }
    int64_t GetCacheSize() const { return _cache_size; }
    bool IsCryptoEnabled() const { return _enable_crypto; }
    // Seconds; never 0.
    uint32_t GetRecoverIdleTimeout() const { return _recover_idle_timeout; }

private:
    WardlenConfigService();
    ~WardlenConfigService();

    std::string _host_name;
    std::string _host_uuid;
    std::string _config_path;
    std::string _server_ip;
    std::string _snapshot_dir;
    std::string _monitor_buffer;
    int32_t _iscsi_port;
    uint32_t _disk_flush_period;
    int32_t _cache_mode;
    int64_t _cache_size;
    bool _enable_crypto;
    uint32_t _recover_idle_timeout;
};

// Registers the agent's log module, creates the log directory and hands it to
// the log manager; the result is that of the log manager's initialisation.
bool InitLogService(const std::string& log_dir);

}  // namespace cdp

#endif  // WARDLEN_COMMON_CONFIG_WARDLEN_CONFIG_SERVICE_H
