// The boot repair of a full-system recovery and the lookups answered from
// the rebuild's state and from the scanned or read disk list.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "define/ozm_common_error.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

namespace {

// The repair program installs a boot loader inside the recovered system; it
// gets this long before it is taken for hung and stopped.
const int64_t kFixGrubTimeoutMs = 600000;

std::string BaseName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole disk a partition node lies on ("/dev/loop3" for
// "/dev/loop3p1"), read from sysfs; empty when the node is no partition.
std::string DiskOfPartition(const std::string& partition) {
    struct stat st;
    if (stat(partition.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
    char dev[64];
    snprintf(dev, sizeof(dev), "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char resolved[PATH_MAX];
    if (realpath(bl::BlSysPaths::Get(dev).c_str(), resolved) == nullptr) return std::string();
    const std::string node_dir = resolved;
    struct stat part_attr;
    if (stat((node_dir + "/partition").c_str(), &part_attr) != 0) return std::string();
    const std::string parent_dir = node_dir.substr(0, node_dir.rfind('/'));
    const std::string disk = "/dev/" + BaseName(parent_dir);
    struct stat disk_st;
    if (!bl::BlStorageNames::IsValidDevicePath(disk) || stat(disk.c_str(), &disk_st) != 0 ||
        !S_ISBLK(disk_st.st_mode)) {
        return std::string();
    }
    return disk;
}

}  // namespace

std::string OzmPartManagerLinux::GetBootTargetDisk(std::string* why) {
    // The rebuild knows the pair whose source is the boot disk: its target
    // got the boot code.
    if (!_boot_target_disk.empty()) return _boot_target_disk;
    std::string reason;
    std::string answer;
    // The boot disk as the document records it; the rebuild names it, else
    // the document's own boot flag does.
    const OzmDiskInfo* boot = _boot_disk.empty() ? GetBootDevice() : nullptr;
    for (size_t i = 0; i < _disk_info.size() && !_boot_disk.empty(); ++i) {
        if (_disk_info[i]._path == _boot_disk) boot = &_disk_info[i];
    }
    if (boot == nullptr) {
        reason = "no boot disk was rebuilt";
    } else {
        // The rebuild recorded the partition recreated for each source
        // partition; the boot disk's target is the one disk they lie on.
        std::set<std::string> disks;
        bool mapped = false;
        for (size_t j = 0; j < boot->_part_vec.size(); ++j) {
            std::map<std::string, std::string>::const_iterator it =
                _target_volume_map.find(BaseName(boot->_part_vec[j]._path));
            if (it == _target_volume_map.end() || it->second.empty()) continue;
            mapped = true;
            const std::string node = "/dev/" + it->second;
            const std::string disk = bl::BlStorageNames::IsValidDevicePath(node) ? DiskOfPartition(node) : "";
            disks.insert(disk);
        }
        if (!mapped) {
            reason = "the boot disk " + boot->_path + " was not among the recovered disks";
        } else if (disks.size() != 1 || disks.begin()->empty()) {
            reason = "the partitions recreated for the boot disk " + boot->_path + " do not lie on one disk";
        } else {
            answer = *disks.begin();
        }
    }
    if (answer.empty() && why != nullptr) *why = reason;
    return answer;
}

bool OzmPartManagerLinux::FixGrub() {
    std::string why;
    const std::string target_disk = GetBootTargetDisk(&why);
    if (target_disk.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Fix grub refused: %s.", why.c_str());
        return false;
    }
    if (_sys_vol.empty() || !bl::BlStorageNames::IsValidDevicePath(_sys_vol)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Fix grub refused: no recovered system volume (\"%s\").",
                 _sys_vol.c_str());
        return false;
    }
    // The repair writes into the system volume and the boot disk's first
    // sectors: the same guard as every other write of the recovery.
    std::string refusal;
    if (!bl::BlTargetGuard::CheckTarget(_sys_vol, &refusal)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Fix grub refused: %s", refusal.c_str());
        return false;
    }
    const std::string program = bl::BlStorageSettings::FixGrubPath();
    const std::vector<std::string> argv = {program, target_disk, _sys_vol};
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "fix grub cmd:%s",
             (program + " " + target_disk + " " + _sys_vol).c_str());
    bl::BlCommandOptions options;
    options.timeout_ms = kFixGrubTimeoutMs;
    options.stderr_mode = bl::BlCommandOptions::STDERR_MERGE;
    const bl::BlCommandResult result = bl::BlRunCommand(argv, options);
    if (!result.Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Fix grub failed, dev:%s, res:%s", target_disk.c_str(),
                 result.output.c_str());
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s %s (exit %d, wait status %d, start error %d)",
                 program.c_str(), result.timed_out ? "timed out" : "failed", result.ExitCode(), result.wait_status,
                 result.start_error);
        return false;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Fix grub ok.");
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Fix grub ok, result %s", result.output.c_str());
    return true;
}

int OzmPartManagerLinux::FixBoot() { return FixGrub() ? 0 : OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED; }

OzmDiskInfo* OzmPartManagerLinux::GetBootDevice() {
    OzmDiskInfo* boot = nullptr;
    for (size_t i = 0; i < _disk_info.size(); ++i) {
        if (_disk_info[i]._is_boot == 1) boot = &_disk_info[i];
    }
    return boot;
}

std::string OzmPartManagerLinux::BootDeviceVolume(int OzmPartInfo::*role) {
    const OzmDiskInfo* boot = GetBootDevice();
    if (boot == nullptr) return std::string();
    for (size_t j = 0; j < boot->_part_vec.size(); ++j) {
        if (boot->_part_vec[j].*role == 1) return boot->_part_vec[j]._path;
    }
    return std::string();
}

std::string OzmPartManagerLinux::GetBootVolume() { return BootDeviceVolume(&OzmPartInfo::_is_boot); }
std::string OzmPartManagerLinux::GetSysVolume() { return BootDeviceVolume(&OzmPartInfo::_is_system); }
std::string OzmPartManagerLinux::GetSwapVolume() { return BootDeviceVolume(&OzmPartInfo::_is_swap); }
std::string OzmPartManagerLinux::GetHomeVolume() { return BootDeviceVolume(&OzmPartInfo::_is_home); }

std::string OzmPartManagerLinux::GetTargetVolume(const std::string& soure_vol_name) {
    std::string target;
    std::map<std::string, std::string>::const_iterator it = _target_volume_map.find(BaseName(soure_vol_name));
    if (it != _target_volume_map.end()) target = it->second;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Find target[%s] for src[%s]", target.c_str(),
             soure_vol_name.c_str());
    return target;
}

std::string OzmPartManagerLinux::GetPartInfoByOffset(const std::string& disk_name, int64_t offset) {
    std::string answer;
    for (size_t i = 0; i < _disk_info.size(); ++i) {
        if (BaseName(_disk_info[i]._path) != disk_name) continue;
        for (size_t j = 0; j < _disk_info[i]._part_vec.size(); ++j) {
            if (_disk_info[i]._part_vec[j]._sector_start == offset) {
                answer = _disk_info[i]._part_vec[j]._path;
                break;
            }
        }
        break;  // only the first disk of that name is searched
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Find disk_part[%s] for offset[%ld]", answer.c_str(),
             static_cast<long>(offset));
    return answer;
}

int64_t OzmPartManagerLinux::GetPartOffsetByName(const std::string& name) {
    int64_t answer = -1;
    for (size_t i = 0; i < _disk_info.size(); ++i) {
        for (size_t j = 0; j < _disk_info[i]._part_vec.size(); ++j) {
            if (BaseName(_disk_info[i]._part_vec[j]._path) == name) {
                answer = _disk_info[i]._part_vec[j]._sector_start;
                break;
            }
        }
    }
    return answer;
}

const bl::BlVG* OzmPartManagerLinux::GetSysVG() {
    for (size_t i = 0; i < _vol_group.size(); ++i) {
        if (_vol_group[i].is_sys_vg == 1) return &_vol_group[i];
    }
    return nullptr;
}
