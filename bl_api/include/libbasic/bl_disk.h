// Disk and volume queries: the size of a block device, and an inventory of
// the disks and their partitions from the block-device lister's JSON output,
// with lookups by disk serial or partition name.
#ifndef LIBBASIC_BL_DISK_H
#define LIBBASIC_BL_DISK_H

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libbasic/bl_partition_type.h"

namespace bl {

enum DiskType {
    DT_UNKOWN = 0,
    DT_IDE = 1,
    DT_SCSI = 2,
    DT_SATA = 3,
};

// One partition.
struct VolumeInfo {
    VolumeInfo()
        : fs_type(0), total_size(0), free_size(0), disk_start_offset(0), is_system(false),
          is_boot(false), number(0) {}

    int fs_type;  // 1 "ext2", 2 "ext3", 3 "ext4", 0 anything else
    std::string volume_name;  // as the lister names it, for example sda1
    uint64_t total_size;      // bytes
    uint64_t free_size;       // bytes
    uint64_t disk_start_offset;  // 512-byte sectors, from sysfs
    bool is_system;
    bool is_boot;
    int number;
};

// One disk.
struct DiskInfo {
    DiskInfo() : disk_type(DT_UNKOWN), partition_type(PT_UNKOWN), total_size(0), free_size(0) {}

    int disk_type;       // DiskType
    int partition_type;  // BlPartitionType
    std::string name;    // for example sda
    std::string disk_serial;
    uint64_t total_size;  // bytes
    uint64_t free_size;   // bytes: total minus the space used on mounted partitions
    std::vector<VolumeInfo> volumes_info;
};

class BlDisk {
public:
    // Size in bytes of the block device (BLKGETSIZE64); 0 when it cannot be
    // opened read-only or is no block device.
    static uint64_t VolumeGetTotalSize(const std::string& volume_name);

    // Appends one record per disk of the lister's inventory. Output that is
    // not JSON of the expected shape appends nothing and logs why.
    static void GetAllDisksInfo(std::vector<DiskInfo>* disks);
    // The partitions ("type" "part") of one disk's "children" array, in their
    // order; *total_used gets the space used on its mounted partitions. The
    // partition-table type is not touched: it comes from the disk's own
    // "pttype".
    static void GetAllPartionsOfDisk(Json::Value& partions, std::string& disk_name,
                                     std::vector<VolumeInfo>* volumes, int* part_type,
                                     unsigned long long* total_used);
    // DiskType from the device's udev properties.
    static void GetDiskType(std::string& path, int* type);
    // The device's udev serial ("ID_SERIAL"), each value followed by a line
    // feed; false when the lister does not list the path.
    static bool GetHardDiskIDByName(std::string path, std::string* disk_id);

    static bool DiskGetInfo(const std::string& disk_serial, DiskInfo* info);
    static bool DiskGetVolumesInfo(const std::string& disk_serial, std::vector<VolumeInfo>* volumes);
    static bool VolumeGetInfo(const std::string& name, VolumeInfo* info);
    static std::string VolumeGetDiskSerial(const std::string& volume_name);
};

}  // namespace bl

#endif  // LIBBASIC_BL_DISK_H
