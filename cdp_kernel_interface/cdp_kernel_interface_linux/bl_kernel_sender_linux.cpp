/*
 * Gathers the settings of the kernel module's sender and sends the module its start, stop and
 * cache commands. The server, client, path, type and encryption setters only fill m_msg;
 * StartSender adds the snapshot time and the CDP flag and sends it whole. A refused server, client
 * or path setting sets a bit in _refused that blocks StartSender until the same setter accepts a
 * value. The stop and cache commands build their own small bodies and go out at once, through the
 * same netlink_io.
 */
#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"

#include <arpa/inet.h>

#include <cstring>

#include "libbasic/bl_log.h"
#include "libbasic/bl_timeouts.h"

namespace bl {

namespace {

// Length of a NUL-terminated text of at most field_len - 1 characters, or -1
// when it is missing or longer.
int FittingLength(const char* text, size_t field_len) {
    // The scan stops after field_len bytes, so an overlong text is not read further. For a field
    // of 64 bytes, 63 characters fit and 64 give -1, as no room is left for the NUL.
    if (text == NULL) return -1;
    const size_t len = strnlen(text, field_len);
    return len < field_len ? static_cast<int>(len) : -1;
}

void Refuse(const char* what, const char* why) {
    CommonLog(BL_LOG_ERROR, BL_LOG_MODULE_SYSTEM, "KernelSender", "", __FILE__, __LINE__, __FUNCTION__,
              "%s refused: %s", what, why);
}

}  // namespace

// The channel is chosen now: a later SelectTestKernelChannel does not change the one this object
// holds.
BlKernelSenderLinux::BlKernelSenderLinux() : _channel(NewKernelChannel()), _refused(0) {
    memset(&m_msg, 0, sizeof(m_msg));
    m_msg.enable_crypto = 0;
}

BlKernelSenderLinux::BlKernelSenderLinux(const std::shared_ptr<IKernelChannel>& channel)
    : _channel(channel), _refused(0) {
    memset(&m_msg, 0, sizeof(m_msg));
    m_msg.enable_crypto = 0;
}

BlKernelSenderLinux::~BlKernelSenderLinux() {}

bool BlKernelSenderLinux::SetServerInfo(int task_id, const std::string& server_ip, int server_port) {
    in_addr address;
    // inet_pton sees the text only up to its first NUL, so an embedded NUL is looked for
    // separately; otherwise bytes behind it would be copied into the message unchecked.
    if (server_ip.size() >= CDP_SERVER_IP_FIELD_LEN || server_ip.find('\0') != std::string::npos ||
        inet_pton(AF_INET, server_ip.c_str(), &address) != 1) {
        Refuse("server address", "not an IPv4 address in dotted text");
        // m_msg still holds the earlier address at this point. The bit keeps StartSender from
        // quietly using that old server in place of the refused one.
        _refused |= kRefusedServer;
        return false;
    }
    if (server_port < 1 || server_port > 65535) {
        Refuse("server port", "outside 1 to 65535");
        _refused |= kRefusedServer;
        return false;
    }
    m_msg.task_id = task_id;
    memset(m_msg.server_ip, 0, sizeof(m_msg.server_ip));
    memcpy(m_msg.server_ip, server_ip.data(), server_ip.size());
    m_msg.server_port = server_port;
    // Clears only this setter's bit, so a refused client or path goes on blocking the start.
    _refused &= ~kRefusedServer;
    return true;
}

bool BlKernelSenderLinux::SetClientInfo(const unsigned char* uuid, const char* name) {
    const int uuid_len = FittingLength(reinterpret_cast<const char*>(uuid), sizeof(m_msg.client_uuid));
    const int name_len = FittingLength(name, sizeof(m_msg.name));
    // Both lengths are checked before either field is written, so a refusal leaves the earlier
    // pair intact rather than mixing a new uuid with an old name.
    if (uuid_len < 0 || name_len < 0) {
        Refuse(uuid_len < 0 ? "client uuid" : "host name", "missing or longer than its field");
        _refused |= kRefusedClient;
        return false;
    }
    memset(m_msg.client_uuid, 0, sizeof(m_msg.client_uuid));
    memcpy(m_msg.client_uuid, uuid, static_cast<size_t>(uuid_len));
    memset(m_msg.name, 0, sizeof(m_msg.name));
    memcpy(m_msg.name, name, static_cast<size_t>(name_len));
    _refused &= ~kRefusedClient;
    return true;
}

bool BlKernelSenderLinux::SetStoragePath(const std::string& path) {
    // The limit leaves room for the terminating NUL. An empty path is accepted and leaves the
    // field all zeros.
    if (path.size() >= sizeof(m_msg.storage_path) || path.find('\0') != std::string::npos) {
        Refuse("storage path", "longer than 511 characters");
        _refused |= kRefusedStoragePath;
        return false;
    }
    memset(m_msg.storage_path, 0, sizeof(m_msg.storage_path));
    memcpy(m_msg.storage_path, path.data(), path.size());
    _refused &= ~kRefusedStoragePath;
    return true;
}

bool BlKernelSenderLinux::SetModuleType(int type) {
    m_msg.module_type = type;
    return true;
}

bool BlKernelSenderLinux::StartSender(long long /*send_limit*/, long long snap_time, int is_cdp) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "START sender: %lld\n", snap_time);
    if (_refused != 0) {
        CommonLog(BL_LOG_ERROR, BL_LOG_MODULE_SYSTEM, "StartSender", "", __FILE__, __LINE__, __FUNCTION__,
                  "sender not started: a refused server, client or storage path setting was not replaced");
        return false;
    }
    m_msg.snap_time = snap_time;
    m_msg.is_cdp = is_cdp;
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    // Sends the settings as they stand now. A setter called after this changes only m_msg, and the
    // module learns of it with the next StartSender.
    const uint32_t len = BuildKernelCommand(SEND_START, &m_msg, sizeof(m_msg), command);
    // The module answers 0 once its link to the data server is up; -1 (it
    // could not connect or authenticate, for example encryption asked of a
    // module loaded without a key) or no answer at all means no change
    // record will leave it.
    const int ret = netlink_io(command, len, BlTimeouts::KernelSendStartReplyMs());
    if (ret != 0) {
        CommonLog(BL_LOG_WARN, BL_LOG_MODULE_SYSTEM, "StartSender", "", __FILE__, __LINE__, __FUNCTION__,
                  "kernel module's sender did not start: answer %d", ret);
        return false;
    }
    return true;
}

bool BlKernelSenderLinux::StopSender(int skip_cache) {
    send_stop_msg body;
    // Zeroes the whole body, padding included, since its raw bytes are copied into the command.
    memset(&body, 0, sizeof(body));
    body.skip_cache = skip_cache;
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = BuildKernelCommand(SEND_STOP, &body, sizeof(body), command);
    // False when the module did not take the command: a finish request
    // (skip_cache 0) that did not arrive has to be asked again.
    return netlink_io(command, len, BlTimeouts::KernelReplyMs()) == 0;
}

bool BlKernelSenderLinux::GetSenderInfo(SenderInfo* /*info*/) { return true; }

bool BlKernelSenderLinux::SetCacheMode(int mode) {
    set_cache_mode_msg body;
    memset(&body, 0, sizeof(body));
    body.cache_mode = mode;
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = BuildKernelCommand(UPDATE_CACHE_MODE, &body, sizeof(body), command);
    netlink_io(command, len, BlTimeouts::KernelReplyMs());
    return true;
}

bool BlKernelSenderLinux::SetCacheSize(long long size) {
    set_cache_size_msg body;
    body.cache_size = size;
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = BuildKernelCommand(UPDATE_CACHE_SIZE, &body, sizeof(body), command);
    netlink_io(command, len, BlTimeouts::KernelReplyMs());
    return true;
}

// Sets a flag only; it must be called before StartSender to count for that start.
void BlKernelSenderLinux::EnableAuth() { m_msg.enable_crypto = 1; }

int BlKernelSenderLinux::netlink_io(const void* data, uint32_t len, uint32_t timeout_ms) {
    // A null channel gives the same -1 as an exchange without an answer, so callers need no case
    // of their own for it.
    if (!_channel) return -1;
    const int ret = KernelCommand(*_channel, data, len, timeout_ms);
    // The log text names both causes because -1 stands for either. Other nonzero answers pass
    // through unlogged, for the caller to judge.
    if (ret == -1) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "kernel module did not answer or refused the command");
    }
    return ret;
}

}  // namespace bl
