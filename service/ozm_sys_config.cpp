/*
 * Gives typed access to the agent's settings, held as key/value text in the base class's store,
 * and to the host identity kept in a file of its own. The constructor fills the store; getters
 * look a key up there and fall back to a default, and setters change it by key. The client
 * identifier spans both places: a stored value wins over the identity file. The log and
 * configuration directories are worked out from the install directory instead of being read from
 * the store.
 */
#include "service/ozm_sys_config.h"

#include <cstring>

#include "libbasic/bl_data_file.h"
#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_info.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_util.h"

namespace {
const char* const kCdConfFile = "/etc/ozm_agent/cd_agent.conf";
const char* const kHostidFile = "/etc/opt/halvern/hostid";
// Upper limit in bytes for reading the identity: a file of 40 characters gives its first 32.
const size_t kHostidMaxLen = 32;
}  // namespace

OzmSysConfig::OzmSysConfig() : _loaded(false) {
    // The named string keeps the characters alive while InitConfig uses the pointer to them.
    const std::string path = GetCdConfFile();
    _loaded = InitConfig(const_cast<char*>(path.c_str()));
}

OzmSysConfig::~OzmSysConfig() {}

std::string OzmSysConfig::GetCdConfFile() { return bl::BlSysPaths::Get(kCdConfFile); }

// An absent key and a key with an empty value look the same to callers: both give an empty string.
std::string OzmSysConfig::_Get(const char* key) const {
    std::string value;
    if (!GetValueAsString(key, &value)) return "";
    return value;
}

std::string OzmSysConfig::GetServerIP() const { return _Get("ServerIP"); }
std::string OzmSysConfig::GetUserName() const { return _Get("UserName"); }
std::string OzmSysConfig::GetClientName() const { return _Get("ClientName"); }
std::string OzmSysConfig::GetFingerprint() const { return _Get("Fingerprint"); }
std::string OzmSysConfig::GetAPIKey() const { return _Get("ApiKey"); }
std::string OzmSysConfig::GetControlIP() const { return _Get("ControlIP"); }
std::string OzmSysConfig::GetDataIP() const { return _Get("DataIP"); }

std::string OzmSysConfig::GetClientUUID() const {
    const std::string uuid = _Get("ClientUuid");
    if (!uuid.empty()) return uuid;
    const std::string hostid = GetHostid();
    // Without a line break find_first_of gives npos and substr keeps the whole text; "abc\n"
    // becomes "abc".
    return hostid.substr(0, hostid.find_first_of("\r\n"));
}

// Only 1 means enabled, so a stored 2 reads as disabled, while an absent key reads as enabled.
bool OzmSysConfig::IsCryptoEnabled() const {
    int value = 1;
    if (!GetValueAsNum<int>("EnableCrypto", &value)) value = 1;
    return value == 1;
}

// Unlike the crypto switch, this one is off when absent, and every value except 0 turns it on.
bool OzmSysConfig::IsSafeEnabled() const {
    int value = 0;
    if (!GetValueAsNum<int>("SafeEnable", &value)) value = 0;
    return value != 0;
}

int OzmSysConfig::GetClientType() const {
    const std::string text = _Get("ClientType");
    // Tested before the conversion so that an absent type gives the default 1.
    if (text.empty()) return 1;
    return bl::BlUtil::BlStringToNum<int>(text);
}

std::string OzmSysConfig::GetClientVerion() const { return "7.2.1103.104"; }

std::string OzmSysConfig::GetInstallPath() const {
    return bl::BlDirectory::BlAppendBackSlash(bl::BlDirectory::BlDirGetCurrent());
}

// Keeps what follows the first "opt" and its separator: in "/opt/halvern/agent/" the match is at
// 1, so the result starts at 5 and is "halvern/agent/". A path without "opt" gives an empty
// string.
std::string OzmSysConfig::RelativePathOf(const std::string& install_path) {
    const std::string::size_type at = install_path.find("opt");
    if (at == std::string::npos) return "";
    const std::string::size_type start = at + 4;  // "opt" and the separator after it
    // substr throws when the start lies beyond the end, as for "/opt", where start is 5 and the
    // size 4.
    return start >= install_path.size() ? "" : install_path.substr(start);
}

// "/opt/ozm_agent/bin/" gives "/var/log/halvern/", and "/opt/halvern/agent/" gives
// "/var/log/halvern/agent/". A path without "opt" leaves plain "/var/log/".
std::string OzmSysConfig::LogPathOf(const std::string& install_path) {
    std::string relative = RelativePathOf(install_path);
    if (relative.find("ozm_agent") != std::string::npos) relative = "halvern/";
    return "/var/log/" + relative;
}

std::string OzmSysConfig::_GetRelativePath() const { return RelativePathOf(GetInstallPath()); }

// The "ozm_agent" replacement of the log path does not apply here: "/opt/ozm_agent/" leads to
// "/etc/ozm_agent/" before the path provider is asked.
std::string OzmSysConfig::GetConfigPath() const { return bl::BlSysPaths::Get("/etc/" + _GetRelativePath()); }

std::string OzmSysConfig::_GetCommonRootPath() const {
    return bl::BlDirectory::BlGetParentPath(
        bl::BlDirectory::BlGetParentPath(bl::BlDirectory::BlRemoveBackSlash(GetInstallPath())));
}

std::string OzmSysConfig::GetLogPath() const { return bl::BlSysPaths::Get(LogPathOf(GetInstallPath())); }

bool OzmSysConfig::SetServerIP(const std::string& ip) { return SetKeyValue("ServerIP", ip); }
bool OzmSysConfig::SetServerPort(int port) {
    return SetKeyValue("ServerPort", bl::BlUtil::BlNumToString<int>(port));
}
bool OzmSysConfig::SetUserName(const std::string& name) { return SetKeyValue("UserName", name); }
bool OzmSysConfig::SetClientName(const std::string& name) { return SetKeyValue("ClientName", name); }
bool OzmSysConfig::SetFingerprint(const std::string& fingerprint) {
    return SetKeyValue("Fingerprint", fingerprint);
}
bool OzmSysConfig::SetAPIKey(const std::string& key) { return SetKeyValue("ApiKey", key); }
bool OzmSysConfig::SetControlIP(const std::string& ip) { return SetKeyValue("ControlIP", ip); }
bool OzmSysConfig::SetDataIP(const std::string& ip) { return SetKeyValue("DataIP", ip); }
bool OzmSysConfig::SetLogPath(const std::string& path) { return SetKeyValue("LogPath", path); }
// Must write exactly "1" for enabled, the one value IsCryptoEnabled accepts.
bool OzmSysConfig::SetCryptoEnabled(bool enabled) { return SetKeyValue("EnableCrypto", enabled ? "1" : "0"); }

bool OzmSysConfig::SetClientUuid(const std::string& uuid) {
    // GetClientUUID prefers a stored value, so the old one is blanked to let the identity file
    // take effect. The result tells only whether that file was written.
    SetKeyValue("ClientUuid", "");
    return SetHostid(uuid);
}

bool OzmSysConfig::SaveConfig() { return UpdateConfig(bl::UM_WRITE); }

std::string OzmSysConfig::GetHostidPath() {
    const std::string path = bl::BlSysPaths::Get(kHostidFile);
    const std::string dir = bl::BlDirectory::BlGetParentPath(path);
    // Creating the directory here lets SetHostid open a file on a host that has none yet.
    // GetHostid resolves the path itself, so that reading creates nothing.
    if (!dir.empty() && !bl::BlDirectory::BlDirIsExist(dir)) bl::BlDirectory::BlDirCreate(dir);
    return path;
}

std::string OzmSysConfig::GetHostid() {
    const std::string path = bl::BlSysPaths::Get(kHostidFile);
    if (!bl::BlFile::BlFileIsExist(path)) return "";
    bl::BlDataFile file;
    // Read-only: the identity is only read here.
    if (!file.Open(path, true, false, false)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get hostid failed");
        return "";
    }
    // The extra byte and the zero fill end the string even when all 32 bytes are read.
    char buffer[kHostidMaxLen + 1];
    memset(buffer, 0, sizeof(buffer));
    int64_t got = 0;
    if (!file.Read(buffer, 0, static_cast<int64_t>(kHostidMaxLen), &got) || got <= 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get hostid failed");
        return "";
    }
    return std::string(buffer);
}

bool OzmSysConfig::SetHostid(const std::string& hostid) {
    bl::BlDataFile file;
    int64_t written = 0;
    // Write runs only after a successful Open. An empty identity counts as a failure, since no
    // bytes are written.
    if (!file.Open(GetHostidPath(), false, false, false) ||
        !file.Write(hostid.data(), 0, static_cast<int64_t>(hostid.size()), &written) || written <= 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "set hostid failed, hostid=%s", hostid.c_str());
        return false;
    }
    return true;
}

bool OzmSysConfig::CheckFingerprint() const {
    const std::string fingerprint = bl::BlSysInfo::GetFingerPrint();
    // An empty host fingerprint is refused first; otherwise it would match a missing "Fingerprint"
    // setting, which also reads as empty.
    return !fingerprint.empty() && GetFingerprint() == fingerprint;
}

// Removes both files but leaves the store of this object as it is, so settings already loaded can
// still be read from it; an object constructed afterwards starts from the missing file.
bool OzmSysConfig::ResetClientInfo() {
    const std::string hostid_path = GetHostidPath();
    const std::string file_path = GetCdConfFile();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "hostid_file_path:%s", hostid_path.c_str());
    bl::BlFile::BlFileUnlink(hostid_path);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "file_path:%s", file_path.c_str());
    bl::BlFile::BlFileUnlink(file_path);
    return true;
}
