// The partition scan: disks and partitions through libparted, roles from mount
// points and flags, volume groups from the LVM manager, then the document.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libbasic/bl_log.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_singleton.h"
#include "libbasic/bl_volume_linux.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

namespace {

// A flag as libparted reports it; 0 where the label type has no such flag.
int PartFlag(PedPartition* part, PedPartitionFlag flag) {
    if (!ped_partition_is_flag_available(part, flag)) return 0;
    return ped_partition_get_flag(part, flag);
}

// libparted marks a device read-only only when it cannot open it for
// writing, and current kernels open a read-only block device for writing
// all the same; the kernel's own flag tells.
bool IsReadOnly(const PedDevice* dev) {
    if (dev->read_only) return true;
    const int fd = open(dev->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int read_only = 0;
    const bool known = ioctl(fd, BLKROGET, &read_only) == 0;
    close(fd);
    return known && read_only != 0;
}

}  // namespace

bool OzmPartManagerLinux::IsScannedDiskType(int ped_type, bool handed_in) {
    switch (ped_type) {
        case PED_DEVICE_SCSI:     // also SATA and SAS disks
        case PED_DEVICE_IDE:
        case PED_DEVICE_VIRTBLK:  // virtio
        case PED_DEVICE_XVD:      // Xen
        case PED_DEVICE_NVME:
            return true;
        case PED_DEVICE_LOOP:
            return handed_in;
        default:
            return false;
    }
}

int OzmPartManagerLinux::ScanPartitonInfo(std::string& part_info) {
    if (!ScanALLDisks()) return 1;
    bl::BlLvmManager& lvm = bl::BlSingleton<bl::BlLvmManager>::Instance();
    if (!lvm.ScanAllVolumeGroups()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Scan volume groups failed.");
        return 1;
    }
    _vol_group = lvm.GetVGList();
    ChooseBootDiskFallback();
    ObjectToDiskJson(part_info);
    return 0;
}

bool OzmPartManagerLinux::ScanALLDisks() {
    if (!TakeDiskList(__FUNCTION__)) return false;
    const bool handed_in = !_scan_devices.empty();
    bool result = true;
    if (handed_in) {
        for (size_t i = 0; i < _scan_devices.size() && result; ++i) {
            PedDevice* dev = ped_device_get(_scan_devices[i].c_str());
            if (dev == nullptr) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Device[%s] is not found.", _scan_devices[i].c_str());
                result = false;
            }
        }
    } else {
        ped_device_probe_all();
    }
    for (PedDevice* dev = result ? ped_device_get_next(nullptr) : nullptr; dev != nullptr;
         dev = ped_device_get_next(dev)) {
        if (!IsScannedDiskType(dev->type, handed_in) || IsReadOnly(dev)) continue;
        OzmDiskInfo disk;
        if (!ScanDisks(dev, disk)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Scan disk[%s] failed.", dev->path);
            result = false;
            break;
        }
        _disk_info.push_back(disk);
    }
    ped_device_free_all();
    return result;
}

bool OzmPartManagerLinux::ScanDisks(PedDevice* dev, OzmDiskInfo& disk_info) {
    if (dev == nullptr) return false;
    disk_info._sector_size = dev->sector_size;
    disk_info._physical_sector = dev->phys_sector_size;
    disk_info._path = dev->path;
    disk_info._sector_count = dev->length;

    const PedDiskType* type = ped_disk_probe(dev);
    // libparted describes a disk that holds a file system (or a physical
    // volume) directly as a "loop" label with one partition covering the whole
    // disk. There is no partition table to record or rebuild: such a disk is a
    // disk without a label.
    if (type == nullptr || type->name == nullptr || std::string(type->name) == "loop") return true;
    disk_info._disk_type = type->name;

    PedDisk* disk = ped_disk_new(dev);
    if (disk == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Read %s label of disk[%s] failed.", type->name, dev->path);
        return false;
    }
    const bool result = ScanDisksPartitions(disk, disk_info);
    ped_disk_destroy(disk);
    return result;
}

bool OzmPartManagerLinux::ScanDisksPartitions(PedDisk* disk, OzmDiskInfo& disk_info) {
    if (disk == nullptr) return false;
    const std::string label = disk->type != nullptr && disk->type->name != nullptr ? disk->type->name : "";
    for (PedPartition* part = ped_disk_next_partition(disk, nullptr); part != nullptr;
         part = ped_disk_next_partition(disk, part)) {
        if (part->type != PED_PARTITION_NORMAL && part->type != PED_PARTITION_LOGICAL &&
            part->type != PED_PARTITION_EXTENDED) {
            continue;  // free space, metadata, protected
        }
        OzmPartInfo info;
        info._num = part->num;
        char* path = ped_partition_get_path(part);
        if (path != nullptr) {
            info._path = path;
            free(path);
        }
        if (label == "gpt") {
            const char* name = ped_partition_get_name(part);
            if (name != nullptr) info._name = name;
        }
        info._type = part->type;
        info._sector_count = part->geom.length;
        info._sector_start = part->geom.start;
        info._sector_end = part->geom.end;
        info._sector_size = disk->dev->sector_size;
        info._is_lvm = PartFlag(part, PED_PARTITION_LVM);

        const std::string mount_point = bl::BlVolumeLinux(info._path).GetMountPoint2();
        if (label == "msdos") {
            if (mount_point == "/boot") info._is_boot = 1;
        } else if (label == "gpt") {
            if (mount_point == "/boot/efi" || mount_point == "/boot") info._is_boot = 1;
        }
        if (mount_point == "/") {
            info._is_system = 1;
            if (PartFlag(part, PED_PARTITION_BOOT)) info._is_boot = 1;
        } else if (mount_point == "/home") {
            info._is_home = 1;
        } else if (mount_point == "[SWAP]") {
            info._is_swap = 1;
        }
        if (info._is_boot == 1) disk_info._is_boot = 1;
        if (PartFlag(part, PED_PARTITION_BIOS_GRUB)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "----------------------->mount point :%s is bios_grub",
                     mount_point.c_str());
            info._is_bios_grub = 1;
        }

        TraceLog(__FILE__, __LINE__, __FUNCTION__, "----------------------->part mount point:%s",
                 mount_point.c_str());
        disk_info._part_vec.push_back(info);
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "{num:%d,path:%s,name:%s, type:%d, boot:%d, root:%d swap:%d, lvm:%d}", info._num,
                 info._path.c_str(), info._name.c_str(), info._type, PartFlag(part, PED_PARTITION_BOOT),
                 PartFlag(part, PED_PARTITION_ROOT), PartFlag(part, PED_PARTITION_SWAP),
                 PartFlag(part, PED_PARTITION_LVM));
    }
    return true;
}

void OzmPartManagerLinux::ChooseBootDiskFallback() {
    for (size_t i = 0; i < _disk_info.size(); ++i) {
        if (_disk_info[i]._is_boot != 0) return;
    }
    // Servers that boot from the disk holding "/" without a partition in the
    // boot role: BIOS on GPT without a separate /boot, or an msdos root
    // without the boot flag. Their loader sits on that disk.
    OzmDiskInfo* chosen = nullptr;
    for (size_t i = 0; i < _disk_info.size() && chosen == nullptr; ++i) {
        for (size_t j = 0; j < _disk_info[i]._part_vec.size(); ++j) {
            if (_disk_info[i]._part_vec[j]._is_system == 1) {
                chosen = &_disk_info[i];
                break;
            }
        }
    }
    // A root logical volume: the disk of the first physical volume of its group.
    for (size_t v = 0; v < _vol_group.size() && chosen == nullptr; ++v) {
        if (_vol_group[v].is_sys_vg != 1) continue;
        for (size_t p = 0; p < _vol_group[v].pvs.size() && chosen == nullptr; ++p) {
            const std::string& pv = _vol_group[v].pvs[p].pv_name;
            for (size_t i = 0; i < _disk_info.size() && chosen == nullptr; ++i) {
                if (_disk_info[i]._path == pv) chosen = &_disk_info[i];
                for (size_t j = 0; j < _disk_info[i]._part_vec.size() && chosen == nullptr; ++j) {
                    if (_disk_info[i]._part_vec[j]._path == pv) chosen = &_disk_info[i];
                }
            }
        }
    }
    if (chosen == nullptr) return;
    chosen->_is_boot = 1;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "No boot partition found; boot disk is %s, which holds /.",
             chosen->_path.c_str());
}

bool OzmPartManagerLinux::ExtractMBRData(char* buffer, int length, const std::string& boot_disk) {
    bl::BlVolumeLinux volume(boot_disk);
    if (!volume.Open(true)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open device[%s] failed.", boot_disk.c_str());
        return false;
    }
    int64_t done = 0;
    return volume.Read(buffer, 0, length, &done) && done == length;
}
