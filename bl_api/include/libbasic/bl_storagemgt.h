// Storage pools on the local host, and disks taken offline and back online.
//
// A pool is an LVM volume group named after the pool with one logical volume
// "lv" over all of it, formatted as ext4 and mounted at a directory recorded
// in /etc/fstab (with nofail, and _netdev when a member lies on a SAN). Every
// /etc/fstab edit reads the whole file, builds the new content and puts it in
// place with one rename, so the file is either the old one or the new one,
// never a partial one; it drops only entries whose source is the pool's own
// LV (by name or device number) at the directory, never another device's.
// No pool is mounted at, or taken from, a directory the target guard keeps
// for the system (CheckMountPoint), nor mounted over another file system
// mounted at the directory; directories are compared by what they are, not
// by their text, and the mount and the /etc/fstab line get the directory as
// the guard resolved it (links followed).
//
// Disks are the host's "sd" disks. Taking one offline unmounts everything
// mounted from it (its partitions, a multipath device over it with its
// partition mappings, what is built on them; killing their users), and fails
// if anything stays mounted; nothing is killed or unmounted on a disk that
// the target guard refuses (the system's own disks), by an empty serial, or
// by a serial that several disks carry unless a multipath map (device-mapper
// UUID "mpath-...") holds them all as paths of one device.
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
    // Only on a free device (see ScanAvailStorageFilter).
    bool CreatePool(const std::string& pool_name, const std::string& dev_path, StoragePoolGen& pool);
    // Only a group as CreatePool makes it (one LV "lv"), neither open nor
    // mounted; its /etc/fstab entries go with it.
    bool DestroyPool(const std::string& pool_name);
    bool GetStoragePoolInfo(const std::string& mount_dir, StoragePoolGen& pool);
    // Adds the device and grows the LV and its file system; a mounted file
    // system is grown online (a mounted ext4 is never checked).
    bool AddDevToPool(const std::string& pool_name, std::string dev_path);
    // Mounts the pool's LV and records it in /etc/fstab (the pool's own
    // entry for the same directory is replaced, never duplicated). Refused
    // when another device's entry names the directory.
    bool PoolMount(const std::string& pool_name, const std::string& mount_dir);
    // Unmounts the file system mounted topmost at the directory only when it
    // is a pool's LV (its device number) and the target guard admits it, and
    // removes that pool's /etc/fstab entries for the directory.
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

// Device filters and probes (0 success, -1 failure). The filter runs IsBusy,
// IsParted, HasSignature, IsMounted, IsSizeTooSmall, IsAddedToVG and
// IsInFstab.
int ScanAvailStorageFilter(const std::string& dev_path, int& flag);
int IsBusy(const std::string& dev_path, int& flag);
int IsParted(const std::string& dev_path, int& flag);
int IsMounted(const std::string& dev_path, int& flag);
int IsSizeTooSmall(const std::string& dev_path, int& flag);
int IsAddedToVG(const std::string& dev_path, int& flag);
// flag 1 when the device carries any signature blkid knows (file system,
// RAID, LUKS, LVM, partition table); -1 when it cannot tell.
int HasSignature(const std::string& dev_path, int& flag);
// flag 1 when a line of /etc/fstab (noauto ones too) names the device, one of
// its partitions or a device built on it.
int IsInFstab(const std::string& dev_path, int& flag);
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
// A plain kernel name only; "offline" never for a disk the guard refuses.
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
// nosuid,nodev; never at a directory the guard keeps for the system nor over
// another file system mounted there; 0 at once when the device is already
// what is mounted there. Made and mounted as the guard resolved it.
int mountVolume(const std::string& device, const std::string& dir);
// Unmounts the device from the directory only when it is what is mounted
// there (the topmost mount); 0 when it is no longer mounted there.
int umountVolume(const std::string& device, const std::string& dir);
// As umountVolume, after killing the directory's users; never for a system
// mount point or a device the target guard refuses.
int umountVolumeForce(const std::string& device, const std::string& dir);

}  // namespace bl

#endif  // LIBBASIC_BL_STORAGEMGT_H
