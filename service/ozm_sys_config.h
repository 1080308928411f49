// The product-wide agent settings ("/etc/ozm_agent/cd_agent.conf") and the
// host-identity file. Each object loads the file anew when constructed; a
// missing or unreadable file leaves the store empty and every getter returns
// its default. Every fixed path goes through the system-path provider.
#ifndef WARDLEN_SERVICE_OZM_SYS_CONFIG_H
#define WARDLEN_SERVICE_OZM_SYS_CONFIG_H

#include <string>

#include "libbasic/bl_config_file.h"

class OzmSysConfig : public bl::BlConfigFile {
public:
    OzmSysConfig();
    virtual ~OzmSysConfig();

    // True when the product-wide file could be read.
    bool IsLoaded() const { return _loaded; }

    static std::string GetCdConfFile();
    std::string GetServerIP() const;
    std::string GetUserName() const;
    std::string GetClientName() const;
    std::string GetFingerprint() const;
    std::string GetAPIKey() const;
    std::string GetControlIP() const;
    std::string GetDataIP() const;
    // "ClientUuid", or the host-identity file up to its first line break.
    std::string GetClientUUID() const;
    // "EnableCrypto" is 1, or absent.
    bool IsCryptoEnabled() const;
    bool IsSafeEnabled() const;
    int GetClientType() const;
    std::string GetClientVerion() const;
    // Directory of the running executable with a trailing '/'.
    std::string GetInstallPath() const;
    std::string GetConfigPath() const;
    // "/var/log/" + the install path after "opt/", with a path that holds
    // "ozm_agent" replaced by "halvern/".
    std::string GetLogPath() const;

    bool SetServerIP(const std::string& ip);
    bool SetServerPort(int port);
    bool SetUserName(const std::string& name);
    bool SetClientName(const std::string& name);
    bool SetFingerprint(const std::string& fingerprint);
    bool SetAPIKey(const std::string& key);
    bool SetControlIP(const std::string& ip);
    bool SetDataIP(const std::string& ip);
    bool SetLogPath(const std::string& path);
    bool SetCryptoEnabled(bool enabled);
    bool SetClientUuid(const std::string& uuid);
    bool SaveConfig();

    // "/etc/opt/halvern/hostid"; its directory is created when missing.
    static std::string GetHostidPath();
    // At most the first 32 bytes of the host-identity file; "" when it is
    // missing or empty.
    static std::string GetHostid();
    static bool SetHostid(const std::string& hostid);
    bool ResetClientInfo();
    // True when "Fingerprint" is this host's fingerprint
    // (bl::BlSysInfo::GetFingerPrint).
    bool CheckFingerprint() const;

    // The install-path rules on a given install path (tests use them).
    static std::string RelativePathOf(const std::string& install_path);
    static std::string LogPathOf(const std::string& install_path);

private:
    std::string _GetRelativePath() const;
    std::string _GetCommonRootPath() const;
    std::string _Get(const char* key) const;

    bool _loaded;
};

#endif  // WARDLEN_SERVICE_OZM_SYS_CONFIG_H
