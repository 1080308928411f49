// The kernel module's own sender, which streams change records to the data
// server, and the module's cache settings.
#ifndef CDP_KERNEL_INTERFACE_BL_KERNEL_SENDER_H
#define CDP_KERNEL_INTERFACE_BL_KERNEL_SENDER_H

#include <cstdint>
#include <string>

namespace bl {

// Element of GetSenderInfo, which fills nothing.
class SenderInfo {
public:
    SenderInfo() : _send_size(0), _recve_size(0) {}
    int64_t _send_size;
    int64_t _recve_size;
};

class BlKernelSender {
public:
    BlKernelSender() {}
    virtual ~BlKernelSender() {}

    virtual bool SetServerInfo(int task_id, const std::string& server_ip, int server_port) = 0;
    virtual bool SetClientInfo(const unsigned char* uuid, const char* name) = 0;
    virtual bool SetStoragePath(const std::string& path) = 0;
    virtual bool SetModuleType(int type) = 0;
    virtual bool StartSender(long long send_limit, long long snap_time, int is_cdp) = 0;
    virtual bool StopSender(int skip_cache) = 0;
    virtual bool GetSenderInfo(SenderInfo* info) = 0;
    virtual bool SetCacheMode(int mode) = 0;
    virtual bool SetCacheSize(long long size) = 0;
    virtual void EnableAuth() = 0;

private:
    BlKernelSender(const BlKernelSender&);
    BlKernelSender& operator=(const BlKernelSender&);
};

}  // namespace bl

#endif  // CDP_KERNEL_INTERFACE_BL_KERNEL_SENDER_H
