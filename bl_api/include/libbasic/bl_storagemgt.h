// Storage pools on the local host, and disks taken offline and back online.
//
// A pool is an LVM volume group named after the pool with one logical volume
// "lv" over all of it, formatted as ext4 and mounted at a directory recorded
// in /etc/fstab. Every /etc/fstab edit reads the whole file, builds the new
// content and puts it in place with one rename, so the file is either the old
// one or the new one, never a partial one; entries are matched by their mount
// point field exactly.
//
// Disks are the host's "sd" disks. Taking one offline unmounts its mounted
// partitions (killing their users); nothing is killed or unmounted on a disk
// that the target guard refuses (the system's own disks).
//
// System files are read through the system-path provider; device nodes are
// used as they are. Programs run from argument vectors, never through a shell.
#ifndef LIBBASIC_BL_STORAGEMGT_H
#define LIBBASIC_BL_STORAGEMGT_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "libbasic/bl_storage.h"

namespace bl {

// One device that is free to become a pool member.
struct StorageDevGen {
    StorageDevGen() : devtype(BL_ST_UNKOWN), devsize(0) {}

    std::string SN;       // udev serial; "+<start sector>" appended for a partition
    std::string devpath;  // "/dev/" + kernel name
    BLStorageType devtype;
    uint64_t devsize;  // bytes
};

// A pool's description.
struct StoragePoolGen {
    StoragePoolGen() : totalsize(0), availablesize(0) {}

    std::string pool_name;
    std::string pool_id;  // uuid of the pool's VG
    uint64_t totalsize;      // bytes
    uint64_t availablesize;  // bytes
};

class Storagemgt {
public:
    Storagemgt() {}
    ~Storagemgt() {}

    // Pools.
    bool ScanAllAvailStorages(std::list<StorageDevGen>& devs);
    bool CreatePool(const std::string& pool_name, const std::string& dev_path, StoragePoolGen& pool);
    bool DestroyPool(const std::string& pool_name);
    bool GetStoragePoolInfo(const std::string& mount_dir, StoragePoolGen& pool);
    // Adds the device and grows the LV and its file system; a mounted file
    // system is grown online (a mounted ext4 is never checked).
    bool AddDevToPool(const std::string& pool_name, std::string dev_path);
    // Mounts the pool's LV and records it in /etc/fstab (an entry for the
    // same directory is replaced, never duplicated).
    bool PoolMount(const std::string& pool_name, const std::string& mount_dir);
    // Unmounts the file system mounted at the directory (only when one is,
    // and only when the target guard admits its device) and removes the
    // directory's /etc/fstab entries.
    bool PoolUnMount(const std::string& mount_dir);
    bool PoolRemoveDevs(const std::list<std::string>& devs);

    // Disks.
    int ScanAllStroage(std::vector<BlSanDiskInfo>& disks);
    int offlineDisk(std::string serial);
    int onlineDisk(BlSanDiskInfo& disk);

private:
    Storagemgt(const Storagemgt&);
    Storagemgt& operator=(const Storagemgt&);
};

// The pool's LV name.
extern const char* const lvname;

// Device filters and probes (0 success, -1 failure).
int ScanAvailStorageFilter(const std::string& dev_path, int& flag);
int IsBusy(const std::string& dev_path, int& flag);
int IsParted(const std::string& dev_path, int& flag);
int IsMounted(const std::string& dev_path, int& flag);
int IsSizeTooSmall(const std::string& dev_path, int& flag);
int IsAddedToVG(const std::string& dev_path, int& flag);
int GetSNbyDevPath(const std::string& dev_path, unsigned int major, unsigned int minor, std::string& SN);
int GetAvailStorageSize(const std::string& dev_path, uint64_t& size);
int GetAvailStorageType(unsigned int major, unsigned int minor, BLStorageType& type);
int IsFCSAN(unsigned int major, unsigned int minor, int& flag);

// LVM and file-system steps of a pool.
int CreateVG(const std::string& pool_name, const std::string& dev_path, std::string& pool_id);
int RemoveVG(const std::string& vg_name);
int AddDevToVG(const std::string& vg_name, const std::string& dev_path);
int ResizeLVbyCmd(const std::string& vg_name, uint64_t size);
int MKFS(const std::string& vg_name);
int FSCK(const std::string& vg_name);
int FSRS(const std::string& vg_name);

// Disk helpers.
int getAllDiskInfo(std::vector<BlSanDiskInfo>& disks);
int getAllDiskBySysBlock(std::vector<BlSanDiskInfo>& disks);
int getDiskInfo(const std::string& name, BlSanDiskInfo& disk);
int getDiskBaseInfo(const std::string& name, BlSanDiskInfo& disk);
int getDiskStateByDeviceState(const std::string& name, BLDevStatus& status);
int onlineDiskByDeviceState(const std::string& name, int flag);
// The WWN and serial are stored without their line end.
int getDiskWWNByUdev(const std::string& name, std::string& out);
int getDiskSerialIdByUdev(const std::string& name, std::string& out);
int getDiskDriveType(const std::string& name, BLStorageType& type);
int getDiskSerialIdByDev(const std::string& name, std::string& out);
// Looks up "wwn-<id>" and, failing that, "WWN-<id>".
int getDevNameByDevId(const std::string& id, char* name, size_t length);
int getLinkName(const std::string& path, char* buffer, size_t length);
int checkFileIsExist(const std::string& path);
BlFileSystemType getFileSystemType(const std::string& text);
BlPartitionType getPartitionType(const std::string& text);
// udev facts of a partition; its offset and size come from sysfs when sysfs
// has them.
int getPartitionInfo(const std::string& name, BlSanVolumeInfo& volume);
// The disk's own mounted volumes (the disk itself and its partitions, never
// another disk whose name begins with the same letters).
int scanPartitionInfo(const std::string& disk, std::vector<BlSanVolumeInfo>& volumes);
int getAllPartiton(const std::string& disk, std::vector<BlSanVolumeInfo>& volumes);
int getMountInfo(const std::string& device, std::vector<std::string>& dirs);
bool checkDevIsMount(const std::string& device, const std::string& dir = "");
int mountVolume(const std::string& device, const std::string& dir);
// Unmounts the device from the directory only when it is what is mounted
// there (the topmost mount); 0 when it is no longer mounted there.
int umountVolume(const std::string& device, const std::string& dir);
// As umountVolume, after killing the directory's users; never for a system
// mount point or a device the target guard refuses.
int umountVolumeForce(const std::string& device, const std::string& dir);

}  // namespace bl

#endif  // LIBBASIC_BL_STORAGEMGT_H
