#include <set>

#include "bl_storage_internal.h"
#include "libbasic/bl_fs_op.h"
#include "libbasic/bl_linux_storage_mgr.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_mgr.h"
#include "libbasic/bl_target_guard.h"

namespace bl {

namespace {

BlLinuxStorageMgr* Scanner(void* data) { return static_cast<BlLinuxStorageMgr*>(data); }

// Whether the mount points of these volumes may be emptied (processes killed,
// file systems unmounted): never "/", never a volume the target guard keeps
// for the system. Checked for all before anything is done, so a refusal
// leaves every mount as it was.
bool MayTakeAway(const std::vector<BlSanVolumeInfo>& volumes) {
    std::set<std::string> checked;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const BlSanVolumeInfo& volume = volumes[i];
        if (volume.accessPath.empty()) continue;
        for (size_t j = 0; j < volume.accessPath.size(); ++j) {
            const std::string& point = volume.accessPath[j];
            if (point.empty() || point.find_first_not_of('/') == std::string::npos) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused to take away the mount point [%s] of %s\n",
                         point.c_str(), volume.dev_path.c_str());
                return false;
            }
        }
        std::string device = volume.dev_path;
        if (device.empty() && !volume.name.empty()) device = "/dev/" + volume.name;
        if (!checked.insert(device).second) continue;
        std::string reason;
        if (!BlTargetGuard::CheckTarget(device, &reason)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused to take away %s: %s\n", device.c_str(),
                     reason.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

BLStorageMgr::BLStorageMgr() : _data(nullptr) { init(); }

BLStorageMgr::~BLStorageMgr() { destory(); }

bool BLStorageMgr::Run() { return true; }

int BLStorageMgr::init() {
    if (_data != nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the linux storage mgr has already been init\n");
        return 0;
    }
    _data = new BlLinuxStorageMgr();
    return 0;
}

void BLStorageMgr::destory() {
    delete Scanner(_data);
    _data = nullptr;
}

int BLStorageMgr::getDevFileSystemType(std::string dev_path, int* file_type) {
    if (_data == nullptr || file_type == nullptr) return -1;
    return Scanner(_data)->getDevFsType(dev_path, file_type);
}

int BLStorageMgr::ScanAllStorage(std::vector<BlSanDiskInfo>* disk_info, bool scan_lvm, bool skip_multipath_member) {
    if (disk_info == nullptr || !disk_info->empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the disk list is not null\n");
        return -1;
    }
    if (_data == nullptr) return -1;
    int ret = Scanner(_data)->scanAllStorage(disk_info, skip_multipath_member);
    if (ret != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "scan storage failed, ret = %X\n", ret);
        return ret;
    }
    if (scan_lvm) {
        ret = Scanner(_data)->scanLogicVolumeInfo(*disk_info);
        if (ret != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "scan logic volume failed, ret = %X\n", ret);
            return ret;
        }
    }
    return 0;
}

int BLStorageMgr::offlineDisk(const std::string& serial_id, bool is_force) {
    if (_data == nullptr) return -1;
    BlSanDiskInfo disk;
    const int ret = Scanner(_data)->getDiskInfoBySerialId(serial_id, &disk);
    if (ret != 0) {
        // No disk with that serial is not "offline": nothing was unmounted.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get dev info failed, ret = %X\n", ret);
        return -1;
    }
    if (!MayTakeAway(disk.vol_info)) return -1;
    for (size_t i = 0; i < disk.vol_info.size(); ++i) {
        std::vector<std::string>& points = disk.vol_info[i].accessPath;
        for (size_t j = 0; j < points.size(); ++j) {
            if (is_force) {
                std::vector<std::string> argv{"fuser", "-k", points[j]};
                storage_internal::RunTool(argv, false, false);
            }
            const int umounted = FsOp::umountFileSystem(points[j], 0);
            if (umounted != 0) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "unmount fs %s failed, ret = %X\n", points[j].c_str(),
                         umounted);
                return -1;
            }
        }
    }
    return 0;
}

int BLStorageMgr::onlineDisk(BlSanDiskInfo& disk_info) {
    if (_data == nullptr) return -1;
    for (size_t i = 0; i < disk_info.vol_info.size(); ++i) {
        BlSanVolumeInfo& volume = disk_info.vol_info[i];
        const int ret = Scanner(_data)->mountVolume(disk_info.serial_id, volume.disk_offset, volume.accessPath);
        if (ret != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount fs failed, ret = %X\n", ret);
            return -1;
        }
    }
    return 0;
}

int BLStorageMgr::umountVolume(std::vector<BlSanVolumeInfo>& vol_list) {
    if (!MayTakeAway(vol_list)) return -1;
    for (size_t i = 0; i < vol_list.size(); ++i) {
        std::vector<std::string>& points = vol_list[i].accessPath;
        for (size_t j = 0; j < points.size(); ++j) {
            const int ret = FsOp::umountFileSystem(points[j], 0);
            if (ret != 0) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "unmount fs %s failed, ret = %X\n", points[j].c_str(),
                         ret);
                return -1;
            }
        }
    }
    return 0;
}

int BLStorageMgr::mountVolume(std::string& access_path, std::string& disk_name, unsigned long long offset) {
    if (access_path.empty() || disk_name.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the input args have at least one element is null , ");
        return -1;
    }
    if (_data == nullptr) return -1;
    std::vector<std::string> points{access_path};
    const int ret = Scanner(_data)->mountVolume(points, disk_name, offset);
    if (ret != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount disk(%s) failed, ret = %x\n", disk_name.c_str(), ret);
    }
    return ret;
}

int BLStorageMgr::mountVolume(std::string& access_path, const std::string& lv_name) {
    if (_data == nullptr) return -1;
    std::vector<std::string> points{access_path};
    const int ret = Scanner(_data)->mountVolume(points, lv_name);
    if (ret != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount disk(%s) failed, ret = %x\n", lv_name.c_str(), ret);
    }
    return ret;
}

int BLStorageMgr::onlineDisk(int) { return 0; }
int BLStorageMgr::SetActivePartition(int, unsigned long long, bool) { return 0; }
int BLStorageMgr::setDiskSignature(int, int, std::string&) { return 0; }
int BLStorageMgr::addStorageMonitor(void*, uint32_t&) { return 0; }
int BLStorageMgr::delStorageMonitor(uint32_t) { return 0; }
int BLStorageMgr::getVolumeSize(std::string, unsigned long long&) { return 0; }

int BLStorageMgr::getDiskSignature(int, int& mbr_sig, std::string&) {
    mbr_sig = 0x9527;
    return 0;
}

bool BLStorageMgr::monitorStorage() { return true; }

}  // namespace bl
