// The Linux disk scanner: the disks of the system from /sys/block (SCSI,
// virtio and Xen disks, device-mapper multipath disks) with their partitions
// from /proc/partitions, every volume group as a pseudo-disk, lookups of a
// disk by name or serial, mounting a disk's volumes, and the file-system
// type of one device.
//
// Every property comes from the udev_proc base; /sys/block, /proc/partitions,
// the udev database and the mount table are read afresh on each call through
// the system-path provider. Results are appended to the caller's vectors.
// One thread at a time; nothing is kept between calls.
#ifndef LIBBASIC_BL_LINUX_STORAGE_MGR_H
#define LIBBASIC_BL_LINUX_STORAGE_MGR_H

#include <string>
#include <vector>

#include "libbasic/bl_storage.h"
#include "libbasic/bl_udev.h"

namespace bl {

class BlLinuxStorageMgr : public udev_proc {
public:
    BlLinuxStorageMgr();
    virtual ~BlLinuxStorageMgr();

    // All return 0 on success and -1 (or a step's failure) otherwise, unless
    // said otherwise.

    // The BlFileSystemType number of a device. What the device itself holds
    // decides (a udev database entry can lag behind a volume just rewritten);
    // only when the device cannot be probed do the udev database (under the
    // link target's name), blkid and the lister answer. A path that does not
    // exist gives -1 without running anything; *fs_type is written only on
    // success.
    int getDevFsType(std::string& dev_path, int* fs_type);

    // Appends one record per disk; a disk whose record cannot be built is
    // left out. With skip_multipath_member, the path devices of multipath
    // disks are left out.
    int scanAllStorage(std::vector<BlSanDiskInfo>* disk_list, bool skip_multipath_member);
    // Appends one record per volume group that is not partial; always 0.
    int scanLogicVolumeInfo(std::vector<BlSanDiskInfo>& disk_list);
    // Appends the bare names of the disks (sdb, dm-2), in /sys/block order.
    int getAllDiskBySysBlock(std::vector<std::string>* disk_list, bool skip_multipath_member);
    // Appends the names of /proc/partitions that belong to a disk name (the
    // disk itself, then its partitions: sdb, sdb1, ..., never sdba or
    // sdba1), or to a device-mapper name (the entry with exactly that name);
    // null takes every name.
    int get_partition_list(const char* dev_path, std::vector<std::string>* ptt_list);
    // Appends the volume records of a disk ("/dev/sdb", "/dev/dm-2"); an
    // MBR extended container is left out, and so is a device-mapper entry
    // without a usable name.
    int getPartitonInfo(const std::string& dev_path, std::vector<BlSanVolumeInfo>* vol_list);
    // The disk-level fields of a record.
    int getDiskBasicInfo(const std::string& dev_path, BlSanDiskInfo* disk);
    // Disk-level fields plus volumes.
    int getDiskInfoByPath(const std::string& dev_path, BlSanDiskInfo* disk);
    int getDiskPathByName(const std::string& disk_name, std::string& dev_path);
    int getDiskPathBySerialId(const std::string& serial_id, std::string& dev_path);
    int getDiskInfoBySerialId(const std::string& serial_id, BlSanDiskInfo* disk);
    // Appends "/dev/disk/by-id/scsi-<ID_SERIAL>[-part<n>]" to dev_path_by_id;
    // 0 when that path exists.
    int getDevPathByIdByDevname(const std::string& dev_path, std::string& dev_path_by_id);

    // Mount a volume at each of `access_path` in order; the first failure
    // ends it and is returned.
    int mountLogicVolume(std::vector<std::string>& access_path, const std::string& logic_volume);
    int _mountVolume(BlSanDiskInfo& disk_info, unsigned long long offset, std::vector<std::string>& access_path);
    int mountVolume(const std::string& serial_id, unsigned long long offset, std::vector<std::string>& access_path);
    int mountVolume(std::vector<std::string>& access_path, const std::string& disk_name, unsigned long long offset);
    int mountVolume(std::vector<std::string>& access_path, const std::string& lv_name);

    // Returns 0 and does nothing.
    int getBlockInfo(BlSanDiskInfo* disk);

    // "/dev/" + name.
    std::string transDevNameToDevPath(const std::string& dev_name);
    // The path without its first five characters ("/dev/mapper/mpatha" gives
    // "mapper/mpatha"); empty for five characters or fewer.
    std::string transDevPathToDevName(const std::string& dev_name);
    // The file-system name the mount command takes; empty for a type it
    // cannot mount.
    std::string getFsName(const int fs_type);
    // Every '-' doubled, as device-mapper names logical volumes.
    std::string _ConvertLvName(const std::string& lv_name);

private:
    bool _init_flag;
};

}  // namespace bl

#endif  // LIBBASIC_BL_LINUX_STORAGE_MGR_H
