/*
 * Answers questions about volumes by device name or directory, using the disk helpers and the
 * output of df, and defines a volume operator whose calls return true without touching their
 * arguments. The queries deliver their answer through a reference parameter. For the directory
 * query the return value is true on every path, so a caller learns of a failure only from an empty
 * device.
 */
#include "libbasic/cdp_volume_info.h"

#include <vector>

#include "bl_storage_internal.h"
#include "libbasic/bl_disk.h"
#include "libbasic/bl_log.h"

bool CCdpVolumeInfo::QueryDeviceId(std::string, int& id) {
    id = 0;
    return true;
}

bool CCdpVolumeInfo::QueryPhysicalDeviceName(std::string device_name, std::string& physical_name) {
    physical_name = device_name;
    return true;
}

bool CCdpVolumeInfo::QueryDeviceSize(std::string device_name, long long& size) {
    size = static_cast<long long>(bl::BlDisk::VolumeGetTotalSize(device_name));
    // A size of 0 counts as failure, so the caller gets false and a `size` of 0 together.
    return size != 0;
}

bool CCdpVolumeInfo::QueryDeviceforMountPath(std::string snap_dir, std::string& device) {
    device.clear();
    // Anything else could reach df as an option.
    if (snap_dir.empty() || snap_dir[0] != '/') {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused directory \"%s\"", snap_dir.c_str());
        return true;
    }
    std::vector<std::string> argv{"df", "-h", snap_dir};
    const bl::BlCommandResult result = bl::storage_internal::RunTool(argv, true, false);
    const std::vector<std::string> lines = bl::storage_internal::Lines(result.output);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Skips the heading and other lines without a device path. From "/dev/sda1 50G 20G 30G 40%
        // /data" the first word, "/dev/sda1", is kept; further matching lines are appended after a
        // space.
        if (lines[i].find("/dev/") == std::string::npos) continue;
        const std::vector<std::string> words = bl::storage_internal::Words(lines[i]);
        if (words.empty()) continue;
        if (!device.empty()) device += ' ';
        device += words[0];
    }
    return true;
}

namespace bl {

CCdpVolumeOperator::CCdpVolumeOperator(std::string vol_name)
    : BlVolume(vol_name), _vol_name(vol_name), _vol_handle(nullptr) {}

CCdpVolumeOperator::~CCdpVolumeOperator() { CCdpVolumeOperator::Close(); }

bool CCdpVolumeOperator::Open() { return true; }

bool CCdpVolumeOperator::LockVolume() { return true; }

bool CCdpVolumeOperator::UnlockVolume() { return true; }

bool CCdpVolumeOperator::Close() { return true; }

bool CCdpVolumeOperator::Read(char*, long, long, long*) { return true; }

bool CCdpVolumeOperator::Write(char*, long, long, long*) { return true; }

}  // namespace bl
