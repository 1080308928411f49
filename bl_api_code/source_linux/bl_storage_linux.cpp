/*
 * Implements the storage manager's calls for scanning disks and for mounting and unmounting their
 * file systems. Scans and mounts are passed to a BlLinuxStorageMgr that the constructor creates
 * and _data owns; once destory() has run, those calls return -1 until init() is called again.
 * Unmounting is done here: the request is first checked as a whole, then each mount is matched by
 * device number against a freshly read kernel mount table, removed, and looked up again to confirm
 * it. Several remaining calls only return fixed values.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <set>

#include "bl_storage_internal.h"
#include "libbasic/bl_fs_op.h"
#include "libbasic/bl_linux_storage_mgr.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_mgr.h"
#include "libbasic/bl_target_guard.h"

namespace bl {

namespace {

// _data is an untyped pointer that only init() fills, with a BlLinuxStorageMgr, so this cast gives
// back the type it was stored from; delete in destory() depends on that too.
BlLinuxStorageMgr* Scanner(void* data) { return static_cast<BlLinuxStorageMgr*>(data); }

// Whether the mount points of these volumes may be emptied (processes killed,
// file systems unmounted): never "/", never a volume the target guard keeps
// for the system. Checked for all before anything is done, so a refusal
// leaves every mount as it was.
bool MayTakeAway(const std::vector<BlSanVolumeInfo>& volumes) {
    std::set<std::string> checked;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const BlSanVolumeInfo& volume = volumes[i];
        // A volume without mount points has nothing to lose, so the guard is not asked about it.
        if (volume.accessPath.empty()) continue;
        for (size_t j = 0; j < volume.accessPath.size(); ++j) {
            const std::string& point = volume.accessPath[j];
            // Catches "/" in any spelling, such as "//", along with an empty text.
            if (point.empty() || point.find_first_not_of('/') == std::string::npos) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused to take away the mount point [%s] of %s\n",
                         point.c_str(), volume.dev_path.c_str());
                return false;
            }
        }
        std::string device = volume.dev_path;
        if (device.empty() && !volume.name.empty()) device = "/dev/" + volume.name;
        // Volumes may share a device; the guard's answer for it is fetched once per call.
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

// The recorded path wins over the name; a name such as "sdb1" becomes "/dev/sdb1". With neither
// the result is empty, which DeviceNumber refuses.
std::string DeviceOf(const BlSanVolumeInfo& volume) {
    if (!volume.dev_path.empty()) return volume.dev_path;
    return volume.name.empty() ? std::string() : "/dev/" + volume.name;
}

// stat follows links, so a link to a device node works too. st_rdev is the device the node stands
// for, whereas st_dev would be the file system that holds the node.
bool DeviceNumber(const std::string& path, dev_t* dev) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *dev = st.st_rdev;
    return true;
}

// Numbers are compared, not names, because one device can be listed under several names.
bool IsDevice(const storage_internal::MountInfoEntry& entry, dev_t dev) {
    return entry.major_number == major(dev) && entry.minor_number == minor(dev);
}

// How often the device is mounted at the directory (stacked on itself).
size_t TimesAt(const std::vector<storage_internal::MountInfoEntry>& entries, dev_t dev, const std::string& point) {
    const storage_internal::MountInfoEntry* top = storage_internal::TopMount(entries, point);
    if (top == nullptr) return 0;
    size_t times = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Compared with the mount point as the kernel records it, since `point` may carry a
        // trailing slash or lead through a link that TopMount has resolved.
        if (entries[i].mount_point == top->mount_point && IsDevice(entries[i], dev)) ++times;
    }
    return times;
}

// Takes the file system of device `dev` off `point`, only when it is what
// lies on top there: `umount <dir>` takes the top mount, and with `force`
// "fuser -k" would kill the users of whatever that is. Afterwards the device
// must be gone from there. 0 when it is; -1 (logged) otherwise.
int UmountDeviceAt(dev_t dev, const std::string& device, std::string& point, bool force) {
    std::vector<storage_internal::MountInfoEntry> entries;
    if (!storage_internal::ReadMountInfo(&entries)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the mount table cannot be read\n");
        return -1;
    }
    const storage_internal::MountInfoEntry* top = storage_internal::TopMount(entries, point);
    if (top == nullptr || !IsDevice(*top, dev)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is not what is mounted at %s (%s is); left alone\n",
                 device.c_str(), point.c_str(), top == nullptr ? "nothing" : top->source.c_str());
        return -1;
    }
    if (force) {
        std::vector<std::string> argv{"fuser", "-k", point};
        // The result is ignored on purpose of the flow: fuser also exits non-zero when nobody uses
        // the file system, and whether the kill helped shows in the unmount that follows.
        storage_internal::RunTool(argv, false, false);
    }
    // Counted because a device can be stacked on itself at one directory. With two such mounts a
    // single unmount takes the count from 2 to 1, which is a success although the device is still
    // listed there.
    const size_t before = TimesAt(entries, dev, point);
    if (FsOp::umountFileSystem(point, 0) != 0) return -1;
    // ReadMountInfo appends, so without this the old entries would be counted again and the
    // unmount would look failed. It also invalidates `top`, which must not be used from here on.
    entries.clear();
    if (!storage_internal::ReadMountInfo(&entries)) return -1;
    if (TimesAt(entries, dev, point) >= before) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is still mounted at %s\n", device.c_str(), point.c_str());
        return -1;
    }
    return 0;
}

// The device is resolved to its number first; a path that is missing or is not a block device ends
// here, before any process or mount is touched.
int UmountVolumeAt(const BlSanVolumeInfo& volume, std::string& point, bool force) {
    const std::string device = DeviceOf(volume);
    dev_t dev = 0;
    if (!DeviceNumber(device, &dev)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is no block device; %s left alone\n", device.c_str(),
                 point.c_str());
        return -1;
    }
    return UmountDeviceAt(dev, device, point, force);
}

// The mounts of the file systems on any of the devices, in mount order.
bool MountsOn(const std::set<dev_t>& devices, std::vector<storage_internal::MountInfoEntry>* found) {
    std::vector<storage_internal::MountInfoEntry> entries;
    if (!storage_internal::ReadMountInfo(&entries)) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Major 0 marks file systems without a block device, which cannot belong to a disk's
        // stack.
        if (entries[i].major_number == 0) continue;
        if (devices.count(makedev(entries[i].major_number, entries[i].minor_number)) != 0) {
            found->push_back(entries[i]);
        }
    }
    return true;
}

}  // namespace

// _data has to be null before init() runs, as init() takes any other value for a scanner that
// already exists.
BLStorageMgr::BLStorageMgr() : _data(nullptr) { init(); }

BLStorageMgr::~BLStorageMgr() { destory(); }

bool BLStorageMgr::Run() { return true; }

int BLStorageMgr::init() {
    // A repeated call keeps the present scanner and still reports success, so nothing is leaked or
    // replaced.
    if (_data != nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the linux storage mgr has already been init\n");
        return 0;
    }
    _data = new BlLinuxStorageMgr();
    return 0;
}

void BLStorageMgr::destory() {
    delete Scanner(_data);
    // Reset so that a second destory(), such as the one from the destructor, deletes nothing, and
    // so that the null checks in the other methods hold.
    _data = nullptr;
}

int BLStorageMgr::getDevFileSystemType(std::string dev_path, int* file_type) {
    if (_data == nullptr || file_type == nullptr) return -1;
    return Scanner(_data)->getDevFsType(dev_path, file_type);
}

int BLStorageMgr::ScanAllStorage(std::vector<BlSanDiskInfo>* disk_info, bool scan_lvm, bool skip_multipath_member) {
    // The list must start out empty, so that results of two scans never mix.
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
        // Runs second because it works on the disks the first scan has just filled in. If it
        // fails, its code is returned and the list is not cleared here.
        ret = Scanner(_data)->scanLogicVolumeInfo(*disk_info);
        if (ret != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "scan logic volume failed, ret = %X\n", ret);
            return ret;
        }
    }
    return 0;
}

// Goes from the serial to the device path, the disk's volumes and the whole device stack, and
// unmounts everything found on it. A disk with no mounts passes straight through and gives 0. With
// is_force, the processes using each mount are killed before it is unmounted.
int BLStorageMgr::offlineDisk(const std::string& serial_id, bool is_force) {
    if (_data == nullptr) return -1;
    // An empty key would match every disk without a serial.
    if (serial_id.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused to take a disk offline by an empty serial\n");
        return -1;
    }
    std::string dev_path;
    BlSanDiskInfo disk;
    int ret = Scanner(_data)->getDiskPathBySerialId(serial_id, dev_path);
    if (ret == 0) ret = Scanner(_data)->getDiskInfoByPath(dev_path, &disk);
    if (ret != 0) {
        // -1, not 0: no disk with that serial was taken offline, and a
        // caller told 0 would go on as if its disk were free to detach.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get dev info failed, ret = %X\n", ret);
        return -1;
    }
    std::string reason;
    dev_t dev = 0;
    // Two separate checks: the mount points and devices of the listed volumes, then the disk
    // itself. The second also yields the device number from which the stack is built.
    if (!MayTakeAway(disk.vol_info) || !BlTargetGuard::CheckTargetDevice(dev_path, &dev, &reason)) return -1;
    // Everything on the disk: its partitions (a multipath device's partition
    // mappings) and whatever is built on them, topmost mounts first.
    const std::set<dev_t> stack = BlTargetGuard::DeviceStack(dev);
    std::vector<storage_internal::MountInfoEntry> mounts;
    if (stack.empty() || !MountsOn(stack, &mounts)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the devices and mounts of %s cannot be read\n",
                 dev_path.c_str());
        return -1;
    }
    // Every mount is checked before anything is killed or unmounted: a
    // refusal half-way would leave the disk half offline, its users killed.
    if (!storage_internal::MountsMayGo(stack, &reason)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused to take %s offline: %s\n", dev_path.c_str(),
                 reason.c_str());
        return -1;
    }
    // Backwards through mount order, so that inner mounts go before the ones they sit in: with
    // /mnt/a mounted first and /mnt/a/b second, /mnt/a would still be busy if it were tried first.
    // Counting down inside the condition also keeps the unsigned index from wrapping on an empty
    // list.
    for (size_t i = mounts.size(); i-- > 0;) {
        std::string point = mounts[i].mount_point;
        const dev_t on = makedev(mounts[i].major_number, mounts[i].minor_number);
        const int umounted = UmountDeviceAt(on, mounts[i].source, point, is_force);
        if (umounted != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "unmount fs %s failed, ret = %X\n", point.c_str(),
                     umounted);
            return -1;
        }
    }
    // MountsOn appends, so the old list has to go first. The second look catches a mount that
    // appeared while the others were being removed.
    mounts.clear();
    if (!MountsOn(stack, &mounts) || !mounts.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is still mounted at %s\n", dev_path.c_str(),
                 mounts.empty() ? "(unknown)" : mounts[0].mount_point.c_str());
        return -1;
    }
    return 0;
}

// Each volume is identified by the disk's serial and its offset on the disk. The first failure
// ends the loop with -1, and volumes mounted before it stay mounted.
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
    // The whole list is checked before the first unmount, so a refusal changes nothing. A later
    // unmount failure is different: what was already taken off stays off.
    if (!MayTakeAway(vol_list)) return -1;
    for (size_t i = 0; i < vol_list.size(); ++i) {
        std::vector<std::string>& points = vol_list[i].accessPath;
        for (size_t j = 0; j < points.size(); ++j) {
            // Points are taken in list order, not in reverse mount order as in offlineDisk, so the
            // caller's order matters for nested mounts. Force is off, so no process is killed.
            const int ret = UmountVolumeAt(vol_list[i], points[j], false);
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
    // The scanner takes a list of mount points; this one holds a copy, so access_path keeps the
    // caller's text whatever happens to the list.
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
    // Here the name alone picks the volume, so no offset is passed. The scanner's code is returned
    // unchanged, as in the overload above.
    const int ret = Scanner(_data)->mountVolume(points, lv_name);
    if (ret != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount disk(%s) failed, ret = %x\n", lv_name.c_str(), ret);
    }
    return ret;
}

// This call and the five after it ignore their arguments and return 0, which therefore says
// nothing about a change on the disk. Output references, such as the size in getVolumeSize, keep
// the caller's value.
int BLStorageMgr::onlineDisk(int) { return 0; }
int BLStorageMgr::SetActivePartition(int, unsigned long long, bool) { return 0; }
int BLStorageMgr::setDiskSignature(int, int, std::string&) { return 0; }
int BLStorageMgr::addStorageMonitor(void*, uint32_t&) { return 0; }
int BLStorageMgr::delStorageMonitor(uint32_t) { return 0; }
int BLStorageMgr::getVolumeSize(std::string, unsigned long long&) { return 0; }

int BLStorageMgr::getDiskSignature(int, int& mbr_sig, std::string&) {
    // The same fixed value for every disk, so it cannot tell two disks apart; the string argument
    // is left as it was.
    mbr_sig = 0x9527;
    return 0;
}

bool BLStorageMgr::monitorStorage() { return true; }

}  // namespace bl
