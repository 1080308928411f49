// Write monitoring through netlink commands to the kernel module.
#ifndef CDP_KERNEL_INTERFACE_BL_MONITOR_MGR_LINUX_H
#define CDP_KERNEL_INTERFACE_BL_MONITOR_MGR_LINUX_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr.h"
#include "cdp_netlink_msg.h"

namespace bl {

class BlMonitorMgrLinux : public BlMonitorMgr {
public:
    // Commands go to the kernel module over protocol 31.
    BlMonitorMgrLinux();
    // Commands go through `channel` (tests: the module's stand-in).
    explicit BlMonitorMgrLinux(const std::shared_ptr<IKernelChannel>& channel);
    virtual ~BlMonitorMgrLinux();

    // Refuses (false, path unchanged) a path that does not fit its field.
    virtual bool SetBufferPath(const std::string& path, long long size);
    // A device path that does not fit its field is refused before anything
    // is sent for it: a cut path would name another device. The pause after
    // each accepted device ends at once on CancelStartPauses, and the start
    // then fails (false) without asking for the next device.
    virtual bool StartMonitor(int task_id, const std::vector<VolumeItem>& items);
    virtual bool StopMonitor(int task_id);
    virtual bool GetMonitorInfos(std::vector<TaskMonitorInfo>* infos);
    virtual int QueryStatus();

    // One exchange: the module's result word, or -1 without a reply.
    int netlink_io(const void* data, uint32_t len);
    // One MONITOR_START; true when the module accepted it.
    bool Netlink_start_monitor(const monitor_start_msg* msg);

    // Process-wide: a stopping agent cuts short every start of monitoring,
    // which runs on the thread the stop waits for. Starts fail from then on
    // until ReopenStartPauses.
    static void CancelStartPauses();
    static void ReopenStartPauses();

private:
    std::shared_ptr<IKernelChannel> _channel;
    std::string _buffer_path;
    std::vector<VolumeItem> _monitor_info;
};

}  // namespace bl

#endif  // CDP_KERNEL_INTERFACE_BL_MONITOR_MGR_LINUX_H
