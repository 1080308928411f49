/*
 * Loads the agent's settings in one pass and starts its logging. Init opens the agent file, lays
 * the host name, host UUID and server address of the product-wide configuration over it, writes it
 * back, and then reads the settings from that same object. Lacking one of those three keys makes
 * Init fail, while a missing numeric key falls back to a default. InitLogService is a separate
 * step that uses nothing Init has read.
 */
#include "common/config/wardlen_config_service.h"

#include <cstdio>

#include "service/ozm_sys_config.h"
#include "libbasic/bl_config_file.h"
#include "libbasic/bl_directory.h"

namespace cdp {

// Indexed by CdpDataModule, so the names must follow the enum's order; a module added there
// without a name here would leave a null pointer.
const char* const g_module_names[CDP_AGENT_MAX] = {"wardlen"};

namespace {

// Logging is not set up yet when the configuration is read, so a failure is
// also written to standard error for whoever started the agent.
void ConfigError(const char* what, const std::string& path) {
    fprintf(stderr, "wardlen: %s: %s\n", what, path.c_str());
    fflush(stderr);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s: %s", what, path.c_str());
}

}  // namespace

WardlenConfigService::WardlenConfigService()
    : _iscsi_port(0),
      _disk_flush_period(0),
      _cache_mode(0),
      _cache_size(0),
      _enable_crypto(false),
      _recover_idle_timeout(CDP_DEFAULT_RECOVER_IDLE_TIMEOUT) {}

WardlenConfigService::~WardlenConfigService() {}

bool WardlenConfigService::Init(void* context) {
    if (context == nullptr) {
        ConfigError("no agent configuration file given", "");
        return false;
    }
    // Kept as a copy, so the caller's buffer need not outlive Init.
    _config_path = static_cast<const char*>(context);
    bl::BlConfigFile agent_file;
    if (!agent_file.InitConfig(const_cast<char*>(_config_path.c_str()))) {
        ConfigError("cannot read the agent configuration file", _config_path);
        return false;
    }

    OzmSysConfig sys_config;
    if (!sys_config.IsLoaded()) {
        ConfigError("cannot read the product-wide configuration file, keeping the agent file's values",
                    OzmSysConfig::GetCdConfFile());
    }
    const std::string client_name = sys_config.GetClientName();
    const std::string client_uuid = sys_config.GetClientUUID();
    const std::string server_ip = sys_config.GetServerIP();
    // Taken from the product-wide configuration alone; unlike the three strings above, it is not
    // copied into the agent file.
    _enable_crypto = sys_config.IsCryptoEnabled();

    // Only values that are there are copied: a missing product-wide file or
    // key must not wipe the server address or host identity of a working
    // agent file. A key the agent file lacks is still created (empty).
    std::string existing;
    const struct {
        const char* key;
        const std::string* value;
    } copies[] = {{CDP_AGENT_CONFIG_HOST_NAME, &client_name},
                  {CDP_AGENT_CONFIG_HOST_UUID, &client_uuid},
                  {CDP_SERVER_IP, &server_ip}};
    for (size_t i = 0; i < sizeof(copies) / sizeof(copies[0]); ++i) {
        // With a client name of "web1", HostName becomes web1 whatever the agent file held; with
        // an empty one, a HostName of "db2" already there stays. The text read into existing is
        // not used, only whether the key was found.
        if (!copies[i].value->empty() || !agent_file.GetValueAsString(copies[i].key, &existing)) {
            agent_file.SetKeyValue(copies[i].key, *copies[i].value);
        }
    }
    // A failed write is reported but does not end Init, which goes on reading from agent_file.
    if (!agent_file.UpdateConfig(bl::UM_WRITE)) {
        ConfigError("cannot write back the agent configuration file", _config_path);
    }

    if (!agent_file.GetValueAsString(CDP_AGENT_CONFIG_HOST_NAME, &_host_name) ||
        !agent_file.GetValueAsString(CDP_AGENT_CONFIG_HOST_UUID, &_host_uuid) ||
        !agent_file.GetValueAsString(CDP_SERVER_IP, &_server_ip)) {
        ConfigError("the agent configuration file lacks HostName, HostUUID or ServerIP", _config_path);
        return false;
    }
    if (!agent_file.GetValueAsNum<int32_t>(CDP_ISCSI_PORT, &_iscsi_port)) _iscsi_port = CDP_DEFAULT_ISCSI_PORT;
    // The minimum is also the default: a missing key or 120 gives 300, while 600 is kept.
    if (!agent_file.GetValueAsNum<uint32_t>(CDP_AGENT_FLUSH_DISK_PERIOD, &_disk_flush_period) ||
        _disk_flush_period < CDP_MIN_DISK_FLUSH_PERIOD) {
        _disk_flush_period = CDP_MIN_DISK_FLUSH_PERIOD;
    }
    if (!agent_file.GetValueAsNum<int32_t>(CDP_KERNEL_CACHE_MODE, &_cache_mode)) _cache_mode = 0;
    if (!agent_file.GetValueAsNum<int64_t>(CDP_KERNEL_CACHE_SIZE, &_cache_size)) _cache_size = 0;
    // Zero is treated like a missing key, which keeps the getter's promise. There is no other
    // lower limit, so 1 is accepted.
    if (!agent_file.GetValueAsNum<uint32_t>(CDP_RECOVER_IDLE_TIMEOUT, &_recover_idle_timeout) ||
        _recover_idle_timeout == 0) {
        _recover_idle_timeout = CDP_DEFAULT_RECOVER_IDLE_TIMEOUT;
    }
    return true;
}

bool WardlenConfigService::UnInit(void*) { return true; }

bool InitLogService(const std::string& log_dir) {
    bl::LogInfoSet modules;
    modules.push_back(bl::LogInfo(CDP_AGENT_SYSTEM, g_module_names[CDP_AGENT_SYSTEM]));
    if (!bl::BlDirectory::BlDirCreate(log_dir)) {
        // Goes to standard error because the log manager is initialised only further down. The
        // function carries on after this failure.
        fprintf(stderr, "wardlen: cannot create the log directory: %s\n", log_dir.c_str());
        fflush(stderr);
    }
    bl::BlLogManager::Instance().SetLogDir(log_dir);
    return bl::BlLogManager::Instance().Init(&modules);
}

}  // namespace cdp
