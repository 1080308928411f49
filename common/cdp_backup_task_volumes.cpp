// The backup task's helpers about where the snapshot directory and the task
// volumes live, and the boot-record placeholders of the task.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/cdp_backup_task.h"
#include "common/cdp_core_agent.h"
#include "libbasic/bl_base64.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_mgr.h"
#include "libbasic/bl_sys_paths.h"

namespace {

// A mount-table field with its octal escapes (\040 for a blank and the like)
// turned back into the characters.
std::string Unescape(const std::string& field) {
    // An escape counts only when a backslash is followed by three octal digits that lie within the
    // field. For "/mnt/my\040disk" the digits "040" are read in base 8 as 32, a blank, which gives
    // "/mnt/my disk". Other backslashes are copied as they stand.
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// True when `dir` lies at or below the mount point.
bool Contains(const std::string& mount_point, const std::string& dir) {
    if (mount_point.empty() || dir.compare(0, mount_point.size(), mount_point) != 0) return false;
    if (mount_point == "/" || dir.size() == mount_point.size()) return true;
    // The character after the prefix must be a separator, or "/data" would seem to hold
    // "/data2/snap". The two cases above leave early because "/" already ends in the separator and
    // an equal path has no further character to test.
    return dir[mount_point.size()] == '/';
}

}  // namespace

std::string GetSnapDev(const std::string& snap_dir) {
    std::ifstream mtab(bl::BlSysPaths::Get("/etc/mtab"));
    if (!mtab) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot read the mount table");
        return "";
    }
    std::string boot_dev;
    std::string root_dev;
    // The file system the directory lies in: the longest mount point that
    // holds it.
    std::string holder_dev;
    size_t holder_len = 0;
    std::string line;
    while (std::getline(mtab, line)) {
        std::istringstream fields(line);
        std::string device, raw_mount_point;
        if (!(fields >> device >> raw_mount_point)) continue;
        const std::string mount_point = Unescape(raw_mount_point);
        if (mount_point == snap_dir || mount_point + "/" == snap_dir) {
            // A device-mapper volume is not a disk partition: no disk to name.
            return device.find('-') != std::string::npos ? std::string() : device;
        }
        if (boot_dev.empty() && (mount_point == "/boot" || mount_point == "/boot/efi")) boot_dev = device;
        if (root_dev.empty() && mount_point == "/" && device.find("/dev") != std::string::npos) root_dev = device;
        // With ">=" a later table line for the same mount point replaces an earlier one. For
        // "/data/snap", a line for "/" sets the length to 1, then "/data" raises it to 5, and
        // another "/" line can no longer win.
        if (Contains(mount_point, snap_dir) && mount_point.size() >= holder_len) {
            holder_dev = device;
            holder_len = mount_point.size();
        }
    }
    if (!holder_dev.empty()) {
        return holder_dev.find('-') != std::string::npos || holder_dev.find("/dev") == std::string::npos
                   ? std::string()
                   : holder_dev;
    }
    // An absolute directory lies under "/", so this fallback is reached only when the table had no
    // mount point above the directory, for instance when it lists no root or when the directory
    // name is empty.
    return boot_dev.empty() ? root_dev : boot_dev;
}

std::string GetVolumeDisk(const std::vector<bl::BlSanDiskInfo>& disks, const std::string& volume_path) {
    for (const bl::BlSanDiskInfo& disk : disks) {
        for (const bl::BlSanVolumeInfo& volume : disk.vol_info) {
            if (volume.dev_path == volume_path) return disk.disk_name;
        }
    }
    return "";
}

// Both sides are resolved to disk names from a single scan, so two partitions of one disk count as
// the same place. The device lookup comes first because an unnamed device settles the answer
// without the cost of a scan.
bool SnapDevApartFromVolumes(const std::string& snap_dir, const std::vector<std::string>& task_volumes) {
    const std::string snap_dev = GetSnapDev(snap_dir);
    if (snap_dev.empty()) return false;
    std::vector<bl::BlSanDiskInfo> disks;
    bl::BLStorageMgr storage;
    if (storage.ScanAllStorage(&disks, true, true) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "scan storage failed");
        return false;
    }
    const std::string snap_disk = GetVolumeDisk(disks, snap_dev);
    // Without this test an empty name would be compared below, where GetVolumeDisk also returns ""
    // for volumes it does not find, and two unknown disks would look like one shared disk.
    if (snap_disk.empty()) return false;
    for (const std::string& volume : task_volumes) {
        if (GetVolumeDisk(disks, volume) == snap_disk) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "volume %s lies on disk %s with the snapshot directory",
                     volume.c_str(), snap_disk.c_str());
            return false;
        }
    }
    return true;
}

bool CCdpBackupTask::CheckTaskVolumesAndSnapDev(const std::vector<std::string>& task_volumes) {
    // The snapshot directory is known only through the core agent, so without one the answer is
    // the same false as for a directory whose disk cannot be told.
    if (_core_agent == nullptr) return false;
    return SnapDevApartFromVolumes(_core_agent->GetSnapshotDir(), task_volumes);
}

std::string CCdpBackupTask::GetPartitionInfoBase64() { return ""; }

std::string CCdpBackupTask::GetSysteDiskName() { return ""; }

// The buffer is not written, so after the call it still holds whatever the caller put there.
bool CCdpBackupTask::GetMBRData(char*, int) { return true; }

std::string CCdpBackupTask::GetMbrBase64() {
    char mbr[512];
    memset(mbr, 0, sizeof(mbr));
    return bl::BlBase64::Encode(mbr, sizeof(mbr));
}
