// The small volume queries a task makes before it monitors and copies
// volumes. They stand on the storage platform only, so a task can use them
// without the agent's core.
#ifndef LIBBASIC_CDP_VOLUME_INFO_H
#define LIBBASIC_CDP_VOLUME_INFO_H

#include <string>

#include "libbasic/bl_volume.h"

class CCdpVolumeInfo {
public:
    // id = 0; true.
    static bool QueryDeviceId(std::string name, int& id);
    // physical_name = device_name; true.
    static bool QueryPhysicalDeviceName(std::string device_name, std::string& physical_name);
    // size = the device's size in bytes, 0 when it cannot be read; true only
    // when it is not 0.
    static bool QueryDeviceSize(std::string device_name, long long& size);
    // device = the first field of every line of "df -h <snap_dir>" that holds
    // "/dev/", joined by single blanks. Always true; a directory that is not
    // absolute gives "" without running df.
    static bool QueryDeviceforMountPath(std::string snap_dir, std::string& device);
};

namespace bl {

// A placeholder raw volume that moves no data. Open(bool), Lock(), UnLock()
// and GetSize() stay unimplemented, so it remains abstract.
class CCdpVolumeOperator : public BlVolume {
public:
    explicit CCdpVolumeOperator(std::string vol_name);
    virtual ~CCdpVolumeOperator();

    using BlVolume::Open;
    bool Open();
    bool LockVolume();
    bool UnlockVolume();
    bool Close() override;
    bool Read(char* buf, long offset, long len, long* done) override;
    bool Write(char* buf, long offset, long len, long* done) override;

private:
    std::string _vol_name;
    void* _vol_handle;
};

}  // namespace bl

#endif  // LIBBASIC_CDP_VOLUME_INFO_H
