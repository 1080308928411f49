/*
 * Describes the host's disks, partitions and LVM groups, finds a disk by name or serial, and
 * mounts its volumes. A scan takes device names from /sys/block, fills in each disk's own data and
 * then adds its entries from /proc/partitions; volume groups are presented in the same structure,
 * as disks whose volumes are their physical and logical volumes. The mount calls resolve a name or
 * serial to a device path, read that disk again and choose the volume by its byte or sector
 * position as stored in disk_offset. Device-mapper disks go by their mapper name outside and by
 * their dm-N node inside.
 */
#include "libbasic/bl_linux_storage_mgr.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "bl_storage_internal.h"
#include "libbasic/bl_fs_op.h"
#include "libbasic/bl_fs_probe.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {

namespace {

using storage_internal::LastComponent;
using storage_internal::ReadLink;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A text shorter than the prefix compares unequal, so no length test is needed.
bool BeginsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Empty text is refused, so a bare prefix does not pass for a numbered partition.
bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Whether a /proc/partitions name is the disk itself or one of its
// partitions: sdb, sdb1, sdb12; for a disk whose name ends in a digit the
// kernel puts a 'p' in between (loop0p1, nvme0n1p2). sda never takes sdaa
// or sdaa1.
bool BelongsToDisk(const std::string& name, const std::string& disk) {
    if (name == disk) return true;
    // The empty disk name is caught first because it would be a prefix of everything.
    if (disk.empty() || name.compare(0, disk.size(), disk) != 0) return false;
    const std::string rest = name.substr(disk.size());
    const char last = disk[disk.size() - 1];
    // For disk "nvme0n1" the name "nvme0n1p2" leaves "p2" and is taken, while "nvme0n12" leaves
    // "2" and is another disk. The size test demands a digit after the 'p'.
    if (last >= '0' && last <= '9') return rest.size() > 1 && rest[0] == 'p' && AllDigits(rest.substr(1));
    return AllDigits(rest);
}


// Some file systems report DT_UNKNOWN instead of a type, and then lstat decides. It must be lstat,
// since stat would follow a link and report its target.
bool IsLinkOrDirectory(const std::string& dir, const struct dirent* entry) {
    if (entry->d_type == DT_LNK || entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    struct stat st;
    const std::string path = dir + "/" + entry->d_name;
    return lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode));
}

// accessPath holds the mount points, so a volume with a non-empty one is in use.
bool AnyMounted(const std::vector<BlSanVolumeInfo>& volumes) {
    for (const BlSanVolumeInfo& volume : volumes) {
        if (!volume.accessPath.empty()) return true;
    }
    return false;
}

}  // namespace

BlLinuxStorageMgr::BlLinuxStorageMgr() : _init_flag(false) {}

BlLinuxStorageMgr::~BlLinuxStorageMgr() {}

// Accepts a full path or a bare name: "sdb1" is read as "/dev/sdb1". On failure *fs_type is left
// as it was.
int BlLinuxStorageMgr::getDevFsType(std::string& dev_path, int* fs_type) {
    const std::string path = !dev_path.empty() && dev_path[0] == '/' ? dev_path : "/dev/" + dev_path;
    struct stat st;
    if (fs_type == nullptr || lstat(path.c_str(), &st) != 0) return -1;
    std::string name = path;
    // Mapper names are usually links: "/dev/mapper/vg-root" pointing to "../dm-3" is looked up as
    // "/dev/dm-3". The resolved node is used for the first lookup below, the given path for the
    // others.
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (!ReadLink(path, &target)) return -1;
        name = "/dev/" + LastComponent(target);
    }
    // The device's own superblocks first: the udev database describes a
    // volume as udev last saw it, which right after a restore may still be
    // what the volume held before.
    int probed = FS_UNKOWN;
    if (BlFsProbe::DeviceFileSystemType(path, &probed) == 0) {
        *fs_type = probed;
        return 0;
    }
    BlFileSystemType type = FS_UNKOWN;
    // The three lookups are tried in turn, and a later one runs only when the one before failed.
    // The last result is what the caller gets if none works.
    int result = get_filesystem_type(name, type);
    if (result != 0) result = get_filesystem_type2(path, type);
    if (result != 0) result = get_filesystem_type3(path, type);
    if (result != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to get file system type,path(%s)\n", name.c_str());
        return result;
    }
    *fs_type = type;
    return 0;
}

// Lists whole disks by kernel name, without "/dev/": names starting with sd, vd or xvd, and
// multipath maps as dm-N. Partitions do not appear, as /sys/block has no top-level entries for
// them.
int BlLinuxStorageMgr::getAllDiskBySysBlock(std::vector<std::string>* disk_list, bool skip_multipath_member) {
    const std::string dir_path = BlSysPaths::Get("/sys/block");
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "ERROR: failed to open dir(%s),err:%s", dir_path.c_str(),
                 strerror(errno));
        return -1;
    }
    while (struct dirent* entry = readdir(dir)) {
        // "." and ".." pass this test as directories but fall out at the prefix tests below.
        if (!IsLinkOrDirectory(dir_path, entry)) continue;
        const std::string name = entry->d_name;
        if (BeginsWith(name, "sd") || BeginsWith(name, "vd") || BeginsWith(name, "xvd")) {
            // A path of a multipath device leads to the same storage as its map, so listing both
            // would report one disk twice.
            if (skip_multipath_member && dm_check_multipath_member("/dev/" + name)) continue;
            if (disk_list != nullptr) disk_list->push_back(name);
        } else if (BeginsWith(name, "dm")) {
            std::string uuid;
            // LVM volumes and other mappings are dm devices too; the uuid is what singles out
            // multipath.
            if (dm_get_uuid("/dev/" + name, uuid) != 0 || !Contains(uuid, "mpath")) continue;
            int part = 0;
            dm_get_part_num("/dev/" + name, part);
            // Partition maps of a multipath device also carry "mpath" in their uuid. A part number
            // of 1 or more marks them, and they are left out so that the whole map remains.
            if (part < 1 && disk_list != nullptr) disk_list->push_back(name);
        }
    }
    closedir(dir);
    return 0;
}

// Despite its name, dev_path is a disk name without "/dev/", or a mapper name for multipath. Null
// takes every entry except optical drives and dm devices.
int BlLinuxStorageMgr::get_partition_list(const char* dev_path, std::vector<std::string>* ptt_list) {
    std::ifstream in(BlSysPaths::Get("/proc/partitions").c_str());
    if (!in) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to open /proc/partition: %s \n", strerror(errno));
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        unsigned int major = 0;
        unsigned int minor = 0;
        // As large as the line plus the terminator, so the unbounded %[ conversion cannot write
        // past it.
        std::vector<char> buffer(line.size() + 1, '\0');
        // The heading line has words where numbers are expected and blank lines have nothing, so
        // both fail to give three values and are skipped. The block count is read over with %*u
        // and is not counted.
        if (sscanf(line.c_str(), " %u %u %*u %[^\n]", &major, &minor, buffer.data()) != 3) continue;
        const std::string name = buffer.data();
        if (BeginsWith(name, "sr")) continue;
        bool take = false;
        // The kernel name dm-N says nothing about the disk, so the mapper name is fetched and
        // compared. getPartitonInfo passes that name and later tells the whole map from its
        // partitions by part number.
        if (Contains(name, "dm-")) {
            std::string dm_name;
            take = dev_path != nullptr && dm_get_name("/dev/" + name, dm_name) == 0 && dm_name == dev_path;
        } else {
            take = dev_path == nullptr || BelongsToDisk(name, dev_path);
        }
        if (take && ptt_list != nullptr) ptt_list->push_back(name);
    }
    return 0;
}

// Appends one volume per /proc/partitions entry of the disk, the disk itself included, so a file
// system placed directly on an unpartitioned disk is reported too. Missing details are logged and
// the volume is still listed.
int BlLinuxStorageMgr::getPartitonInfo(const std::string& dev_path, std::vector<BlSanVolumeInfo>* vol_list) {
    std::string disk = transDevPathToDevName(dev_path);
    // For a dm device `disk` changes from "dm-0" to its mapper name, the form get_partition_list
    // compares with. Without that name no entry could match, so this is an error.
    if (Contains(disk, "dm-") && dm_get_name(dev_path, disk) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "dm_get_name failed, dev:%s", dev_path.c_str());
        return -1;
    }
    std::vector<std::string> names;
    if (get_partition_list(disk.c_str(), &names) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get dev_path(%s) Partiton failed \n", dev_path.c_str());
        return -1;
    }
    for (const std::string& entry : names) {
        BlSanVolumeInfo volume;
        const std::string part_path = "/dev/" + entry;
        if (!Contains(entry, "dm-")) {
            volume.name = entry;
            volume.dev_path = part_path;
        } else {
            // An entry without a usable name cannot be told apart from
            // others; it is left out and the rest of the disk still listed.
            std::string dm_name;
            if (dm_get_name(part_path, dm_name) != 0 || dm_name.empty()) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "device-mapper entry %s has no name, left out",
                         part_path.c_str());
                continue;
            }
            // For a map named "mpatha", part 2 gives "mpatha-part2" and
            // "/dev/mapper/mpatha-part2"; part 0 is the map itself and keeps the plain name.
            int part = 0;
            dm_get_part_num(part_path, part);
            volume.name = part < 1 ? dm_name : dm_name + "-part" + std::to_string(part);
            volume.dev_path = "/dev/mapper/" + volume.name;
        }

        unsigned long long offset = 0;
        // The second lookup runs only if the first fails, and it is keyed by disk and volume name
        // instead of the path.
        if (get_ptt_offset(part_path, offset) != 0 && get_ptt_offset2(disk, volume.name, offset) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "get offset failed, dev:%s \n", part_path.c_str());
            offset = 0;
        }
        // _mountVolume picks the volume to mount by comparing this value with the caller's offset.
        volume.disk_offset = offset;

        unsigned long long size = 0;
        // The chain stops at the first source that answers, so `size` comes from exactly that one.
        if (get_size(part_path, size) == 0 || get_size2(disk, volume.name, size) == 0 ||
            get_size3(part_path, size) == 0) {
            volume.total_size = size;
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "get %s size failed \n", part_path.c_str());
        }

        BlFileSystemType type = FS_UNKOWN;
        if (get_filesystem_type(part_path, type) == 0 || get_filesystem_type2(part_path, type) == 0 ||
            get_filesystem_type3(part_path, type) == 0) {
            volume.file_system_type = type;
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "get fs type failed, dev:%s \n", part_path.c_str());
        }

        if (FsOp::getMountInfo(part_path, &volume.accessPath) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "get mount point failed , dev:%s\n", part_path.c_str());
        }
        if (!volume.accessPath.empty()) {
            // Only the first mount point classifies the volume: "/" makes it the system volume,
            // "/boot" or "/boot/efi" a boot volume. Further mount points stay available in
            // accessPath.
            volume.mountpath = volume.accessPath[0];
            if (volume.mountpath == "/") {
                volume.is_system = 1;
            } else if (volume.mountpath == "/boot" || volume.mountpath == "/boot/efi") {
                volume.is_boot = 1;
            }
        }

        int entry_type = 0;
        if (get_ptt_type(part_path, entry_type) == 0 && entry_type == 5) continue;  // MBR extended container
        if (vol_list != nullptr) vol_list->push_back(volume);
    }
    return 0;
}

// Fills in what concerns the disk as a whole and leaves vol_info to getPartitonInfo. A missing
// serial, bus or file system is tolerated; without a size the call fails.
int BlLinuxStorageMgr::getDiskBasicInfo(const std::string& dev_path, BlSanDiskInfo* disk) {
    if (disk == nullptr) return -1;
    disk->status = BL_DS_ONLINE;
    disk->ptt_type = PT_MBR;
    disk->file_system_type = FS_UNKOWN;
    const std::string device_name = transDevPathToDevName(dev_path);
    disk->disk_name = device_name;
    // Hardware questions go to `query`. It is the disk itself, or for a dm device its parent,
    // because serial, bus and storage type belong to the physical path and not to the mapping.
    std::string query = dev_path;
    if (Contains(device_name, "dm-")) {
        std::string dm_name;
        if (dm_get_name(dev_path, dm_name) == 0) disk->disk_name = dm_name;
        disk->is_multipath = true;
        std::string parent;
        // This helper reports success as true, unlike its neighbours that return 0. If it finds no
        // parent, the mapping itself is queried.
        if (dm_get_parent_device(device_name, parent)) query = parent;
    }

    std::string text;
    if (get_serial_id(query, text) == 0) disk->serial_id = text;
    // Emptied so that the serial cannot be carried over into the next property.
    text.clear();
    if (get_id_scsi_serail(query, text) == 0) disk->id_scsi_serail = text;
    BLStorageBusType bus = BL_SB_UNKNOWN;
    disk->bus_type = get_bus_type(query, bus) == 0 ? bus : BL_SB_UNKNOWN;

    unsigned long long size = 0;
    if (get_size(query, size) != 0 && get_size2(device_name, device_name, size) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to get the size for dev[%s].\n", dev_path.c_str());
        return -1;
    }
    disk->total_size = size;

    BLStorageType storage = BL_ST_LOCAL;
    disk->drive_type = get_storage_type(query, storage) == 0 ? storage : BL_ST_LOCAL;
    BlFileSystemType type = FS_UNKOWN;
    // Asked of dev_path and not of the parent, since what the mapping holds matters here. For a
    // plain disk the answer can be FS_MPATH_MEMBER, which scanAllStorage uses to drop it.
    disk->file_system_type = get_filesystem_type(dev_path, type) == 0 ? type : FS_UNKOWN;
    disk->status = BL_DS_ONLINE;
    disk->ptt_type = PT_UNKOWN;
    return 0;
}

// The basic data must come first: that call also rejects a null disk, which the lines after it
// dereference. Volumes are appended to vol_info, so the caller should pass a fresh structure.
int BlLinuxStorageMgr::getDiskInfoByPath(const std::string& dev_path, BlSanDiskInfo* disk) {
    int result = getDiskBasicInfo(dev_path, disk);
    if (result != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get disk basic info failed, dev:%s\n", dev_path.c_str());
        return result;
    }
    result = getPartitonInfo(dev_path, &disk->vol_info);
    if (result != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get disk partition info failed, dev:%s\n", dev_path.c_str());
        return result;
    }
    for (const BlSanVolumeInfo& volume : disk->vol_info) {
        if (volume.is_boot == 1) disk->is_boot = true;
    }
    return 0;
}

// Returns -1 only when /sys/block cannot be listed. A disk whose details cannot be read is logged
// and left out, so one bad device does not spoil the scan.
int BlLinuxStorageMgr::scanAllStorage(std::vector<BlSanDiskInfo>* disk_list, bool skip_multipath_member) {
    std::vector<std::string> names;
    if (getAllDiskBySysBlock(&names, skip_multipath_member) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to get block device \n");
        return -1;
    }
    for (const std::string& name : names) {
        BlSanDiskInfo disk;
        if (getDiskInfoByPath("/dev/" + name, &disk) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "get disk info failed.\n");
            continue;
        }
        // A second filter for multipath paths: the first one asked device-mapper by name, this one
        // goes by the type found on the disk.
        if (skip_multipath_member && disk.file_system_type == FS_MPATH_MEMBER) continue;
        // getDiskBasicInfo set the status to online; here it is lowered when none of the disk's
        // volumes has a mount point.
        if (!AnyMounted(disk.vol_info)) disk.status = BL_DS_OFFLINE;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "add disk:%s, id:%s", disk.disk_name.c_str(),
                 disk.serial_id.c_str());
        if (disk_list != nullptr) disk_list->push_back(disk);
    }
    return 0;
}

// Adds one disk entry per complete volume group. Its volumes are the physical volumes first, with
// a name and type only, and then the logical volumes with path, size and mount state.
int BlLinuxStorageMgr::scanLogicVolumeInfo(std::vector<BlSanDiskInfo>& disk_list) {
    // A manager of its own: the process-wide one keeps the list its users
    // scanned last.
    BlLvmManager lvm;
    lvm.ScanAllVolumeGroups();
    const BlVgList& groups = lvm.GetVGList();
    for (const BlVG& vg : groups) {
        // A partial group lacks some of its physical volumes, so its logical volumes may not be
        // usable.
        if (vg.is_partial) continue;
        BlSanDiskInfo disk;
        disk.disk_name = vg.vg_name;
        disk.serial_id = vg.vg_uuid;
        disk.total_size = vg.vg_size;
        disk.drive_type = BL_ST_LOCAL;
        disk.ptt_type = PT_UNKOWN;
        disk.status = BL_DS_OFFLINE;
        disk.is_lvm = true;
        for (const BlPV& pv : vg.pvs) {
            BlSanVolumeInfo volume;
            volume.name = LastComponent(pv.pv_name);
            volume.file_system_type = FS_LVM2;
            disk.vol_info.push_back(volume);
        }
        for (const BlLV& lv : vg.lvs) {
            BlSanVolumeInfo volume;
            // Device-mapper joins group and volume with one hyphen, and hyphens inside a name are
            // doubled. Group "vg-0" and volume "root" give "vg--0-root".
            volume.name = _ConvertLvName(vg.vg_name) + "-" + _ConvertLvName(lv.lv_name);
            volume.dev_path = "/dev/mapper/" + volume.name;
            volume.total_size = lv.lv_size;
            volume.disk_offset = 0;
            std::vector<std::string> mounts;
            FsOp::getMountInfo(volume.dev_path, &mounts);
            if (!mounts.empty()) {
                volume.mountpath = mounts[0];
                volume.accessPath.push_back(volume.mountpath);
                // A group starts as offline, and one mounted logical volume is enough to turn it
                // online.
                disk.status = BL_DS_ONLINE;
            }
            volume.is_system = volume.mountpath == "/" ? 1 : 0;
            volume.is_boot = volume.mountpath == "/boot" || volume.mountpath == "/boot/efi" ? 1 : 0;
            int type = FS_UNKOWN;
            volume.file_system_type =
                getDevFsType(volume.dev_path, &type) == 0 ? static_cast<BlFileSystemType>(type) : FS_UNKOWN;
            disk.vol_info.push_back(volume);
        }
        disk_list.push_back(disk);
    }
    return 0;
}

// Finds the device path for a disk_name as getDiskBasicInfo reports it, so a multipath disk is
// looked up as "mpatha" and answered as, for example, "/dev/dm-0". dev_path is unchanged on
// failure.
int BlLinuxStorageMgr::getDiskPathByName(const std::string& disk_name, std::string& dev_path) {
    std::vector<std::string> names;
    if (getAllDiskBySysBlock(&names, true) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to get block device \n");
        return -1;
    }
    for (const std::string& name : names) {
        std::string compare = name;
        // dm_get_name overwrites `compare` with the mapper name; a map whose name cannot be read
        // is passed over.
        if (Contains(name, "dm-") && dm_get_name("/dev/" + name, compare) != 0) continue;
        if (compare == disk_name) {
            dev_path = "/dev/" + name;
            return 0;
        }
    }
    return -1;
}

// Succeeds only when the serial leads to exactly one disk. All disks are examined before choosing,
// as stopping at the first hit would hide a duplicate.
int BlLinuxStorageMgr::getDiskPathBySerialId(const std::string& serial_id, std::string& dev_path) {
    // An empty key matches every disk without a serial: never a choice.
    if (serial_id.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused an empty serial\n");
        return -1;
    }
    std::vector<std::string> names;
    if (getAllDiskBySysBlock(&names, true) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to get block device \n");
        return -1;
    }
    std::vector<std::string> found;
    for (const std::string& name : names) {
        std::string serial;
        if (!Contains(name, "dm-")) {
            if (get_serial_id("/dev/" + name, serial) != 0) continue;
        } else {
            // A map has its serial from the physical device below it, the same source
            // getDiskBasicInfo uses, so serials reported by a scan can be found again.
            std::string parent;
            if (!dm_get_parent_device(name, parent) || get_serial_id(parent, serial) != 0) continue;
        }
        if (serial == serial_id) found.push_back(name);
    }
    // A path of a multipath device that udev did not mark as one is that
    // device again, not another disk.
    std::vector<std::string> disks;
    for (const std::string& name : found) {
        bool path_of_other = false;
        // With sdb and dm-0 both found, an existing /sys/block/dm-0/slaves/sdb shows that sdb is a
        // path of dm-0; sdb is dropped and dm-0 is the one disk left.
        for (const std::string& other : found) {
            if (other != name && Contains(other, "dm-") &&
                access(BlSysPaths::Get("/sys/block/" + other + "/slaves/" + name).c_str(), F_OK) == 0) {
                path_of_other = true;
            }
        }
        if (!path_of_other) disks.push_back(name);
    }
    // Two unrelated disks with one serial, such as clones, cannot be told apart here. Picking
    // either could mount the wrong one, so the call refuses.
    if (disks.size() > 1) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the serial %s is carried by several disks (%s, %s)\n",
                 serial_id.c_str(), disks[0].c_str(), disks[1].c_str());
        return -1;
    }
    if (disks.empty()) return -1;
    dev_path = "/dev/" + disks[0];
    return 0;
}

int BlLinuxStorageMgr::getDiskInfoBySerialId(const std::string& serial_id, BlSanDiskInfo* disk) {
    std::string dev_path;
    if (getDiskPathBySerialId(serial_id, dev_path) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get dev path failed.\n");
        return -1;
    }
    if (getDiskInfoByPath(dev_path, disk) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get disk info failed.\n");
        return -1;
    }
    return 0;
}

// Builds the udev link name from the ID_SERIAL property and accepts it only if that link exists.
// The name is appended, so dev_path_by_id has to be empty on entry.
int BlLinuxStorageMgr::getDevPathByIdByDevname(const std::string& dev_path, std::string& dev_path_by_id) {
    std::string serial;
    if (get_propertie_by_key(dev_path, "ID_SERIAL", serial) != 0) return -1;
    dev_path_by_id += "/dev/disk/by-id/scsi-" + serial;
    std::string partition;
    // The sysfs attribute exists for partitions only, so a whole disk keeps the plain name and the
    // first partition gets "-part1".
    if (get_sysattr_by_key(dev_path, "partition", partition) == 0) dev_path_by_id += "-part" + partition;
    if (access(dev_path_by_id.c_str(), F_OK) == 0) return 0;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dev %s is not exist\n", dev_path_by_id.c_str());
    return -1;
}

// Expects the mapper form of the name, with doubled hyphens, as scanLogicVolumeInfo builds it. A
// slash is refused because "../sda1" would lead out of /dev/mapper.
int BlLinuxStorageMgr::mountLogicVolume(std::vector<std::string>& access_path, const std::string& logic_volume) {
    std::string device = "/dev/mapper/" + logic_volume;
    // The name comes from a caller: it must stay a name under /dev/mapper.
    if (!BlStorageNames::IsValidDevicePath(device) || logic_volume.find('/') != std::string::npos ||
        access(device.c_str(), F_OK) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dev %s is not exist\n", device.c_str());
        return -1;
    }
    BlFileSystemType type = FS_UNKOWN;
    const int found = get_filesystem_type(device, type);
    if (found != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dev %s has no file system\n", device.c_str());
        return found;
    }
    std::string fs_name = getFsName(type);
    // The volume is mounted at each given point in order. The first failure ends the call, and
    // points mounted before it stay mounted.
    for (std::string& mount_point : access_path) {
        const int mounted = FsOp::mountFileSystem(device, mount_point, fs_name);
        if (mounted != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount dev(%s) point(%s) failed\n", device.c_str(),
                     mount_point.c_str());
            return mounted;
        }
    }
    return 0;
}

int BlLinuxStorageMgr::_mountVolume(BlSanDiskInfo& disk_info, unsigned long long offset,
                                    std::vector<std::string>& access_path) {
    for (BlSanVolumeInfo& volume : disk_info.vol_info) {
        // The first volume with the wanted offset is used and later ones are not looked at.
        if (volume.disk_offset != offset) continue;
        std::string fs_name = getFsName(volume.file_system_type);
        for (std::string& mount_point : access_path) {
            if (FsOp::mountFileSystem(volume.dev_path, mount_point, fs_name) != 0) return -1;
        }
        return 0;
    }
    return 0;
}

// Chooses the disk by serial. The overloads are told apart by argument order: here the serial
// comes first and the mount points last.
int BlLinuxStorageMgr::mountVolume(const std::string& serial_id, unsigned long long offset,
                                   std::vector<std::string>& access_path) {
    BlSanDiskInfo disk;
    int result = getDiskInfoBySerialId(serial_id, &disk);
    if (result != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get dev info failed, ret = %X\n", result);
        return -1;
    }
    result = _mountVolume(disk, offset, access_path);
    if (result != 0) TraceLog(__FILE__, __LINE__, __FUNCTION__, "_mountVolume failed, ret = %X\n", result);
    return result;
}

// Chooses the disk by name, with the mount points first. The disk is read anew on each call, so
// the offset is compared with the present partition layout.
int BlLinuxStorageMgr::mountVolume(std::vector<std::string>& access_path, const std::string& disk_name,
                                   unsigned long long offset) {
    std::string dev_path;
    if (getDiskPathByName(disk_name, dev_path) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get dev path failed.\n");
        return -1;
    }
    BlSanDiskInfo disk;
    int result = getDiskInfoByPath(dev_path, &disk);
    if (result != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to get disk(%s)'s info\n", dev_path.c_str());
        return result;
    }
    result = _mountVolume(disk, offset, access_path);
    if (result != 0) TraceLog(__FILE__, __LINE__, __FUNCTION__, "_mountVolume failed, ret = %X\n", result);
    return result;
}

int BlLinuxStorageMgr::mountVolume(std::vector<std::string>& access_path, const std::string& lv_name) {
    return mountLogicVolume(access_path, lv_name);
}

int BlLinuxStorageMgr::getBlockInfo(BlSanDiskInfo*) { return 0; }

std::string BlLinuxStorageMgr::transDevNameToDevPath(const std::string& dev_name) { return "/dev/" + dev_name; }

// Cuts off the 5 characters of "/dev/" without checking them: "/dev/sdb" gives "sdb" and
// "/dev/mapper/x" gives "mapper/x". A text of 5 characters or fewer, such as a bare "sdb", gives
// an empty name.
std::string BlLinuxStorageMgr::transDevPathToDevName(const std::string& dev_name) {
    return dev_name.size() <= 5 ? std::string() : dev_name.substr(5);
}

// Gives the type name that mounting expects; FAT32 and VFAT share one driver name. Types without a
// name here, such as FS_LVM2, give an empty string.
std::string BlLinuxStorageMgr::getFsName(const int fs_type) {
    switch (fs_type) {
    case FS_EXT2: return "ext2";
    case FS_EXT3: return "ext3";
    case FS_EXT4: return "ext4";
    case FS_FAT32: return "vfat";
    case FS_NTFS: return "ntfs";
    case FS_NFS: return "nfs";
    case FS_XFS: return "xfs";
    case FS_VFAT: return "vfat";
    default: return std::string();
    }
}

// Doubles hyphens within one name so that the single hyphen put between group and volume stays
// recognisable. Call it on each part before joining, since converting the joined name would double
// the separator too.
std::string BlLinuxStorageMgr::_ConvertLvName(const std::string& lv_name) {
    std::string converted;
    for (char c : lv_name) {
        converted += c;
        if (c == '-') converted += '-';
    }
    return converted;
}

}  // namespace bl
