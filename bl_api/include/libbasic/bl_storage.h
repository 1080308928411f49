// What a disk scan finds: one record per disk (a whole disk, a multipath
// disk, or a volume group shown as a disk) with its volumes, and the
// enumerations that classify disks, buses, partition tables, file systems and
// disk states.
//
// The records are plain values. Every member has a default initialiser, so a
// record is all-zero (texts empty, flags false, enumerations at their
// "unknown" value) however it is constructed, and copies own their strings and
// vectors.
#ifndef LIBBASIC_BL_STORAGE_H
#define LIBBASIC_BL_STORAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "libbasic/bl_file_system_type.h"
#include "libbasic/bl_partition_type.h"

namespace bl {

// A path or a GPT text kept inline in a partition-table entry.
typedef char BL_PATH[1024];

enum BLStorageBusType {
    BL_SB_UNKNOWN = 0,
    BL_SB_SCSI = 1,
    BL_SB_SATA = 2,
    BL_SB_IDE = 3,
    BL_SB_FIBRE = 4,
    BL_SB_ISCSI = 5,
    BL_SB_RAID = 6,
};

typedef enum {
    BL_ST_UNKOWN = 0,
    BL_ST_LOCAL = 1,
    BL_ST_FC_SAN = 2,
    BL_ST_IP_SAN = 3,
    BL_ST_NAS = 4,
} BLStorageType;

typedef enum {
    BL_DS_UNKOWN = 0,
    BL_DS_ONLINE = 1,
    BL_DS_OFFLINE = 2,
    BL_DS_ERROR = 3,
} BLDevStatus;

// An extent of a volume on a disk.
struct BlSanVolumePlexInfo {
    int64_t offset = 0;
    int64_t volume_use_size = 0;
    std::string disk_name;
};

// A partition-table entry; `_params` holds the alternative that `ptt_type`
// selects.
struct BlSanPartitionInfo {
    uint64_t offset = 0;
    BlPartitionType ptt_type = PT_UNKOWN;
    uint64_t total_size = 0;
    uint64_t hidden_sector = 0;
    unsigned long ptt_number = 0;
    char partitionType = 0;
    bool is_boot = false;
    bool is_system = false;
    // The larger alternative comes first: empty braces initialise only the
    // first member of a union, and this way that clears every byte.
    union {
        struct {
            BL_PATH _part_name;
            BL_PATH _part_type;
        } _gpt;
        struct {
            int _part_type;  // the MBR partition type
        } _MBR;
    } _params = {};
};

// One volume: a partition, a whole disk that carries data itself, a logical
// volume, or a physical volume of a volume group.
struct BlSanVolumeInfo {
    std::string name;
    std::string dev_path;
    std::string mountpath;
    uint64_t disk_offset = 0;  // in 512-byte sectors
    uint64_t total_size = 0;   // in bytes
    uint64_t left_size = 0;
    int is_system = 0;
    int is_boot = 0;
    std::string nt_path;
    int vol_type = 0;
    unsigned long stripe_size = 0;
    BlFileSystemType file_system_type = FS_UNKOWN;
    std::vector<std::string> accessPath;
    std::vector<BlSanVolumePlexInfo> volume_plex_info;
};

// One scanned disk.
struct BlSanDiskInfo {
    std::string disk_name;
    std::string serial_id;
    std::string id_scsi_serail;
    std::string disk_signature;
    BLStorageType drive_type = BL_ST_UNKOWN;
    BLStorageBusType bus_type = BL_SB_UNKNOWN;
    uint64_t total_size = 0;  // in bytes
    BlPartitionType ptt_type = PT_UNKOWN;
    BlFileSystemType file_system_type = FS_UNKOWN;
    BLDevStatus status = BL_DS_UNKOWN;
    bool is_dynamic_disk = false;
    bool is_lvm = false;
    bool is_multipath = false;
    bool is_boot = false;
    int sector_size = 0;
    bool is_init = false;
    std::vector<BlSanPartitionInfo> part_info;
    std::vector<BlSanVolumeInfo> vol_info;
};

}  // namespace bl

#endif  // LIBBASIC_BL_STORAGE_H
