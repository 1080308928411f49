// The Linux partition manager: disks and partitions through libparted, volume
// groups through the LVM manager, boot sectors through the raw volume.
//
// One object serves one scan or one rebuild. The disk list is filled once, by
// the scan or by reading a document; a second scan or read on the same object
// is refused, so no disk is ever listed twice.
#ifndef WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_MANAGER_LINUX_H
#define WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_MANAGER_LINUX_H

#include <json/json.h>
#include <parted/parted.h>

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libbasic/bl_lvm_manager.h"
#include "part_manager/Linux/ozm_part_manager.h"

class OzmPartManagerLinux : public OzmPartManager {
public:
    OzmPartManagerLinux();
    virtual ~OzmPartManagerLinux();

    virtual int ScanPartitonInfo(std::string& part_info);
    // Recreates the source disks' tables, volume groups and swap on the
    // target disks. Nothing is written before every check passed, save the
    // removal of the old volume groups on the targets: a refusal after it
    // logs which groups went, and RebuildChanges() says so. 0; 7044
    // for a document that cannot be read; otherwise the first of 7043 (a
    // pair, label or partition that cannot be rebuilt, a target in use),
    // 7046 (no such whole disk), 7047 (target too short), 7048 (boot code not
    // written), 7049 (volume groups).
    virtual int RestorePartitonInfo(const std::string& part_info,
                                    const std::vector<OzmDiskTarget>& disk_pair_list);
    virtual std::string GetVolumeRecoveryTarget(const std::string& volume_name);
    virtual int FixBoot();
    // Deactivates the volume groups this rebuild created and turns off the
    // swap it turned on, so that a recovery that failed after the rebuild
    // leaves its target disks free for the next attempt.
    virtual void UndoActivation();
    virtual std::string RebuildChanges() const;

    // The document: writer and readers.
    // Writes the whole document from the disk list, the volume groups and the
    // boot disk's first sector; false, json_str untouched, when no disk is the
    // boot disk or its first sector cannot be read.
    bool ObjectToDiskJson(std::string& json_str);
    // The "vg_list" value; null when there is no volume group.
    Json::Value ObjectToVGJson();
    // Reads "mbr" and appends the disks of "disk_list". All or nothing: a
    // document that is not what it claims (wrong JSON types, an "mbr" that is
    // not exactly one sector, numbers that are not numbers, impossible
    // geometry, names that are no device path, a disk or partition listed
    // twice, text or a comment after the JSON) changes nothing and gives
    // false. Refused on an object whose disk list was already filled.
    bool JsonToDiskObject(const std::string& json_str);
    // Replaces the volume groups with those of "vg_list"; on a refusal (same
    // rules, LVM names by LVM's rules, no group listed twice) the list is
    // left empty.
    bool JsonToVGObject(const std::string& str);

    // The disk-list and volume-group XML files. Saving writes the file
    // atomically and is false when it cannot be written; loading appends to
    // the list (not emptied first) and is false only when the file cannot be
    // read or is no XML. Missing elements read as empty text or 0.
    bool SaveDiskInfoToXml(const std::string& file_path);
    bool DiskInfoLoadFromXml(const std::string& file_path);
    bool SaveVgInfoToXml(const std::string& file_path);
    bool VgInfoLoadFromXml(const std::string& file_path);

    // The scan steps.
    // Probes the disks and appends one record per accepted disk; refused on an
    // object whose disk list was already filled.
    bool ScanALLDisks();
    // The first `length` bytes of a device.
    bool ExtractMBRData(char* buffer, int length, const std::string& boot_disk);

    // The target recorded for a source volume (matched by the text after its
    // last '/'); empty when none.
    std::string GetTargetVol(const std::string& soure_vol_name);
    // A device path for a volume name: a name holding "/dev" as it is, one
    // holding '-' (a device-mapper name) under /dev/mapper, others under /dev.
    std::string GetVolumePathByName(std::string volume_name);

    // Boot repair and lookups.
    // Runs the boot-loader repair program (its path is a storage setting)
    // with the recovered boot disk and the recovered system volume; true
    // only when it ran and exited with 0. Refused, with nothing run, while
    // either is unknown: before a rebuild, when the document's boot disk
    // was not among the recovered disks, or when its recovered partitions
    // do not lie on one disk.
    bool FixGrub();
    // The whole target disk that took the document's boot disk: the one
    // disk holding the partitions recreated for the boot disk's partitions.
    // Empty, with the reason in *why, when there is none.
    std::string GetBootTargetDisk(std::string* why);
    // Lookups over the scanned or read disks and volume groups.
    OzmDiskInfo* GetBootDevice();
    std::string GetBootVolume();
    std::string GetSysVolume();
    std::string GetSwapVolume();
    std::string GetHomeVolume();
    std::string GetTargetVolume(const std::string& soure_vol_name);
    std::string GetPartInfoByOffset(const std::string& disk_name, int64_t offset);
    int64_t GetPartOffsetByName(const std::string& name);
    const bl::BlVG* GetSysVG();

    // Which devices the scan looks at. Empty (the default): every device
    // libparted probes, of the kinds a real server's disks have. Otherwise
    // exactly these paths, in this order; loop devices are accepted only here.
    void SetScanDevices(const std::vector<std::string>& device_paths);

    // Whether a device of libparted type `ped_type` is scanned: SCSI (also
    // SATA and SAS), IDE, virtio, Xen and NVMe disks; loop devices only when
    // handed in through SetScanDevices.
    static bool IsScannedDiskType(int ped_type, bool handed_in);

protected:
    std::vector<OzmDiskInfo> _disk_info;
    bl::BlVgList _vol_group;
    std::map<std::string, std::string> _target_volume_map;
    char _mbr_data[OZM_DEFAULT_SECTOR_SIZE];
    std::string _boot_disk;
    std::string _boot_vol;
    std::string _sys_vol;
    std::string _swap_vol;
    std::string _home_vol;
    // "/dev/" followed by the target of the pair whose source disk carries
    // the document's boot sector (the disk the boot code went to); empty when
    // that disk was in no pair. Set by the rebuild.
    std::string _boot_target_disk;

    // Set once the disk list was filled by a scan or a document.
    bool _disk_info_filled;
    // The volume groups this rebuild created; whether it turned on swap.
    std::vector<std::string> _created_groups;
    bool _swap_turned_on;
    // What the last rebuild changed before it was refused; empty otherwise.
    std::string _rebuild_changes;
    std::vector<std::string> _scan_devices;

private:
    // One disk pair of a rebuild with everything the checks found out.
    struct RebuildDisk;
    // Names, sources, labels, partition numbers and target geometry of every
    // pair; nothing is written. 0 or the error code.
    int PlanRebuild(const std::vector<OzmDiskTarget>& disk_pair_list, std::vector<RebuildDisk>* disks);
    // The rebuild's steps. They are private: each relies on the checks that
    // RestorePartitonInfo makes across all pairs before anything is written.
    //
    // Builds the disk's new table in memory (the plan checks that it can be
    // built); with `commit`, writes it, has the kernel take it and records
    // the new partitions. 0 or the error code.
    int CreatePartTable(RebuildDisk& disk, bool commit);
    // A fresh label of a type libparted knows, in memory; null otherwise.
    PedDisk* CreateDiskLabel(PedDevice* dev, const char* type);
    // Adds one partition exactly at its source's place and with its number;
    // null when the label cannot have it there.
    PedPartition* CreatePartition(PedDisk* disk, const std::string& name, int64_t start, int64_t end, int type,
                                  int boot, int lvm, int reserved, int bios_grub, int number);
    // Writes the boot code through the held descriptor of the boot disk and
    // reads it back.
    bool RestoreMBRData(const char* buffer, int len, int held_fd, const std::string& boot_disk);
    // Takes the old partitions of the held disks out of the kernel's view,
    // in number order. One still open by anyone makes the kernel refuse:
    // then those taken out are put back and nothing has been written. With
    // `keep_nodes` they are all put back afterwards too (the old volume
    // groups are still to be removed through them). 0 or 7043.
    int DelPartTable(const std::vector<RebuildDisk>& disks, const std::vector<int>& held_fds, bool keep_nodes);
    // Waits until the device events raised so far are handled (udev's probes
    // of put-back partitions open them), within a time limit.
    void SettleProbes();
    // Turns off the swap this agent turned on, in this or an earlier
    // rebuild, on the target disks; appends each to *turned_off. False when
    // one stays on.
    bool SwapOff(const std::vector<std::string>& target_paths, std::vector<std::string>* turned_off);
    // Whether the kernel sees exactly the new partitions, at their places.
    int VerifyKernelView(const RebuildDisk& disk);
    // Volume groups on the targets, told apart by uuid: which may be
    // removed, and whether every name to be recreated is free. Runs only
    // LVM's reports.
    int PlanVolumeGroups(const std::vector<RebuildDisk>& disks, const std::set<dev_t>& targets,
                         bl::BlVgIdentityList* remove);
    int RecreateVolumeGroups(const std::set<dev_t>& targets);
    void SwapOn();

    bool ScanDisks(PedDevice* dev, OzmDiskInfo& disk_info);
    bool ScanDisksPartitions(PedDisk* disk, OzmDiskInfo& disk_info);
    // When no partition has the boot role, the disk holding "/" carries the
    // boot sector: the partition mounted there, else the first physical volume
    // of the volume group holding the root volume.
    void ChooseBootDiskFallback();
    // Claims the disk list for one scan or one read; false when already taken.
    bool TakeDiskList(const char* function);
    // `_path` of the first partition of the boot device with a role.
    std::string BootDeviceVolume(int OzmPartInfo::*role);

    OzmPartManagerLinux(const OzmPartManagerLinux&);
    OzmPartManagerLinux& operator=(const OzmPartManagerLinux&);
};

// libparted asks questions through one process-wide handler. Ours logs each
// question and never answers Fix (nor Yes or Retry): a scan is read-only and
// must not, for example, move a GPT backup header. Installed once per
// process, by the first partition manager.
void OzmPartInstallExceptionHandler();
// The answer the handler gives to a question offering `options` (an OR of
// PedExceptionOption values): Cancel, else Ignore, else No, else unhandled.
PedExceptionOption OzmPartExceptionAnswer(int options);

#endif  // WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_MANAGER_LINUX_H
