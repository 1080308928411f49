// The partition manager every CDP task holds: it records the server's disk
// layout when a backup starts (the partition-scan document) and rebuilds that
// layout on the target disks of a full-system recovery.
#ifndef WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_MANAGER_H
#define WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_MANAGER_H

#include <cstdint>
#include <string>
#include <vector>

// Size of the boot sector kept in the document and written back on recovery.
const uint64_t OZM_DEFAULT_SECTOR_SIZE = 512;

// One partition of a scanned (or read) disk.
class OzmPartInfo {
public:
    int _num = 0;           // libparted partition number
    int _type = 0;          // 0 normal (primary), 1 logical, 2 extended
    int _is_boot = 0;
    int _is_bios_grub = 0;  // carries the BIOS-boot flag
    int _is_system = 0;     // mounted on "/"
    int _is_swap = 0;       // active swap
    int _is_home = 0;       // mounted on "/home"
    int _is_lvm = 0;        // carries the LVM flag
    int _is_reserved = 0;   // Microsoft-reserved; only ever set from a document
    std::string _path;      // for example /dev/sda1
    std::string _name;      // GPT partition name; empty on other labels
    int64_t _sector_count = 0;
    int64_t _sector_start = 0;
    int64_t _sector_end = 0;  // inclusive
    int64_t _sector_size = 0;  // logical sector size of its disk, bytes
};

// One scanned (or read) disk.
class OzmDiskInfo {
public:
    int64_t _sector_size = 0;      // logical, bytes
    int64_t _physical_sector = 0;  // bytes
    int64_t _sector_count = 0;     // device length in logical sectors
    std::string _path;             // for example /dev/sda
    std::string _disk_type;        // libparted label type name; empty without a label
    int _is_boot = 0;              // the disk whose boot sector the document carries
    std::vector<OzmPartInfo> _part_vec;  // in label order
};

// One source-disk to target-disk pair of a recovery; base names (sda, sdb).
struct OzmDiskTarget {
    std::string source_disk_name;
    std::string target_disk_name;
};

class OzmPartManager {
public:
    virtual ~OzmPartManager() {}
    // 0 when the disks and the volume groups were scanned (the document is
    // then in part_info, unless it could not be written); 1 otherwise.
    virtual int ScanPartitonInfo(std::string& part_info) = 0;
    // 0, or the first rebuild error.
    virtual int RestorePartitonInfo(const std::string& part_info,
                                    const std::vector<OzmDiskTarget>& disk_pair_list) = 0;
    // Base name of the volume recreated for a source volume; empty when unknown.
    virtual std::string GetVolumeRecoveryTarget(const std::string& volume_name) = 0;
    virtual int FixBoot() = 0;
    // Called when a recovery fails after its rebuild succeeded: undoes what
    // the rebuild left active on the target disks (volume groups, swap), so
    // that a later attempt can take them again. Nothing by default.
    virtual void UndoActivation() {}
    // After a refused rebuild: what it had already changed on the target
    // disks before the refusal (old volume groups removed, tables written),
    // as one line of text; empty when the refusal came before any change.
    virtual std::string RebuildChanges() const { return std::string(); }
};

#endif  // WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_MANAGER_H
