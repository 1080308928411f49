// Write monitoring of the protected volumes by the kernel module.
#ifndef CDP_KERNEL_INTERFACE_BL_MONITOR_MGR_H
#define CDP_KERNEL_INTERFACE_BL_MONITOR_MGR_H

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// One volume to monitor.
class VolumeItem {
public:
    VolumeItem() : _volume_id(0), _volume_size(0) {}
    VolumeItem(int volume_id, const std::string& volume_name, uint64_t volume_size)
        : _volume_id(volume_id), _volume_name(volume_name), _volume_size(volume_size) {}

    int _volume_id;            // index of the volume in its task
    std::string _volume_name;  // device path
    uint64_t _volume_size;     // bytes
};

// Element of GetMonitorInfos, which fills nothing.
class TaskMonitorInfo {};

class BlMonitorMgr {
public:
    BlMonitorMgr() {}
    virtual ~BlMonitorMgr() {}

    // Sets the buffer path sent with every start; the size is not used.
    virtual bool SetBufferPath(const std::string& path, long long size) = 0;
    // Starts monitoring each item in order; false at the first item that the
    // module refused or that could not be asked. Items started before a
    // refusal stay monitored: the caller stops them.
    virtual bool StartMonitor(int task_id, const std::vector<VolumeItem>& items) = 0;
    virtual bool StopMonitor(int task_id) = 0;
    // Fills nothing; true.
    virtual bool GetMonitorInfos(std::vector<TaskMonitorInfo>* infos) = 0;
    // The module's status (CDP_AGENT_STATUS), or -1 when it could not be asked.
    virtual int QueryStatus() = 0;

private:
    BlMonitorMgr(const BlMonitorMgr&);
    BlMonitorMgr& operator=(const BlMonitorMgr&);
};

}  // namespace bl

#endif  // CDP_KERNEL_INTERFACE_BL_MONITOR_MGR_H
