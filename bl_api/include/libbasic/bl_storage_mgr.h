// The storage manager as the rest of the system sees it: a small object that
// owns a Linux disk scanner and offers on top of it a whole-system disk scan,
// taking the volumes of a disk offline and online by serial number, mounting
// and unmounting volumes, and the file-system type of a device.
//
// A caller makes one on its own stack or with new, uses it on its own thread
// and destroys it; instances share nothing. The thread base is never started.
// All operations return 0 on success unless said otherwise.
#ifndef LIBBASIC_BL_STORAGE_MGR_H
#define LIBBASIC_BL_STORAGE_MGR_H

#include <cstdint>
#include <string>
#include <vector>

#include "libbasic/bl_storage.h"
#include "libbasic/bl_thread.h"

namespace bl {

class BLStorageMgr : public BlThread {
public:
    BLStorageMgr();
    virtual ~BLStorageMgr();

    virtual bool Run();

    int init();
    void destory();

    // 0 with the BlFileSystemType number of the device in *file_type; a
    // failure leaves *file_type as it was. What the device itself holds
    // decides, so a volume just rewritten is seen as it is now.
    int getDevFileSystemType(std::string dev_path, int* file_type);

    // One record per disk in /sys/block order, then (scan_lvm) one per volume
    // group. `disk_info` must be given and empty.
    int ScanAllStorage(std::vector<BlSanDiskInfo>* disk_info, bool scan_lvm, bool skip_multipath_member);

    // Unmounts every file system mounted from the disk with that serial (its
    // partitions, a multipath device's partition mappings, what is built on
    // them), topmost first and each only while it is what lies on top at its
    // directory; with is_force, first kills the processes using that
    // directory. Fails when anything of the disk is still mounted at the end.
    // An empty serial, one no disk has, or one several disks carry is a
    // failure. A disk that holds what the system needs (the target guard's
    // rules) or a mount point "/" is refused before anything is killed or
    // unmounted.
    int offlineDisk(const std::string& serial_id, bool is_force);
    // Mounts every volume of a scanned disk at its mount points again.
    int onlineDisk(BlSanDiskInfo& disk_info);
    // Unmounts every mount point of the volumes, in order, each only when the
    // volume (its device number) is what is mounted on top there, and checks
    // that it is gone; the first failure ends it.
    int umountVolume(std::vector<BlSanVolumeInfo>& vol_list);
    // The volume at `offset` (512-byte sectors) of the named disk.
    int mountVolume(std::string& access_path, std::string& disk_name, unsigned long long offset);
    // The logical volume /dev/mapper/<lv_name>.
    int mountVolume(std::string& access_path, const std::string& lv_name);

    // Nothing to do on Linux: 0.
    int onlineDisk(int disk_num);
    int SetActivePartition(int disk_number, unsigned long long offset, bool is_boot);
    int setDiskSignature(int disk_number, int mbr_sig, std::string& gpt_sig);
    int addStorageMonitor(void* monitor, uint32_t& handle);
    int delStorageMonitor(uint32_t handle);
    int getVolumeSize(std::string drive_letter, unsigned long long& vol_size);
    // mbr_sig is always 0x9527; gpt_sig is left as it was.
    int getDiskSignature(int disk_number, int& mbr_sig, std::string& gpt_sig);
    bool monitorStorage();

private:
    void* _data;  // the owned BlLinuxStorageMgr

    BLStorageMgr(const BLStorageMgr&);
    BLStorageMgr& operator=(const BLStorageMgr&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_STORAGE_MGR_H
