/*
 * Builds an inventory of the machine's disks and partitions from the JSON output of an external
 * lister, completed with udev properties, sysfs start positions and statvfs usage. GetAllDisksInfo
 * is the centre: it fills one DiskInfo per disk and has GetAllPartionsOfDisk add its volumes. The
 * lookups by serial or volume name keep no cache; they take a fresh inventory per call and search
 * it, so each one starts several processes. Tool failures show up as empty results or false.
 */
#include "libbasic/bl_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "bl_storage_internal.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_util.h"

namespace bl {

namespace {

using storage_internal::JsonArray;
using storage_internal::JsonString;
using storage_internal::JsonUInt64;

// Program and arguments as separate strings, so a device path is passed as part of a single
// argument.
typedef std::vector<std::string> Argv;

// Gives 0 for every other file system and also for a partition without one.
int FsTypeOf(const std::string& fstype) {
    if (fstype == "ext2") return 1;
    if (fstype == "ext3") return 2;
    if (fstype == "ext4") return 3;
    return 0;
}

// The disk's own partition-table type; a partition's type code says nothing
// about the table it sits in (an MBR disk may hold only NTFS partitions).
int TableTypeOf(const std::string& pttype) {
    if (pttype == "gpt") return PT_GPT;
    if (pttype == "dos" || pttype == "msdos" || pttype == "mbr") return PT_MBR;
    return PT_UNKOWN;
}

// The kernel gives this value in units of 512 bytes, and it is returned unconverted: a partition
// that begins at 1 MiB gives 2048. The result is also 0 when the file cannot be read.
uint64_t SysfsStart(const std::string& disk, const std::string& part) {
    std::ifstream in(BlSysPaths::Get("/sys/block/" + disk + "/" + part + "/start").c_str());
    std::string text;
    if (!in.is_open() || !std::getline(in, text)) return 0;
    return BlUtil::BlStringToNum<uint64_t>(text);
}

// Both callers check the path with IsValidDevicePath first; keep that for new ones, as the text
// goes straight into the argument. A failed run gives no lines, which callers see as a device
// without properties.
std::vector<std::string> UdevLines(const std::string& path) {
    Argv argv{"udevadm", "info", "--query=all", "--name=" + path};
    const BlCommandResult result = storage_internal::RunTool(argv, true, false);
    if (!storage_internal::Completed(result)) return std::vector<std::string>();
    return storage_internal::Lines(result.output);
}

// A fresh inventory; false when the lister gave none.
bool Inventory(std::vector<DiskInfo>* disks) {
    // Cleared first because GetAllDisksInfo appends. Callers may ignore the result: after a
    // failure the list is empty and their search finds nothing.
    disks->clear();
    BlDisk::GetAllDisksInfo(disks);
    return !disks->empty();
}

// The first disk of a fresh inventory with that serial. Disks without a
// serial all have the empty one: it names none of them.
bool FindDisk(const std::string& disk_serial, DiskInfo* found) {
    if (disk_serial.empty()) return false;
    std::vector<DiskInfo> disks;
    Inventory(&disks);
    for (size_t i = 0; i < disks.size(); ++i) {
        // An exact comparison with the string GetHardDiskIDByName builds, which ends in a line
        // feed. Callers must pass a serial as this class returned it, not a trimmed copy.
        if (disks[i].disk_serial == disk_serial) {
            *found = disks[i];
            return true;
        }
    }
    return false;
}

}  // namespace

// Asks the kernel for the size in bytes. The name is opened as given, so it has to be a device
// path such as "/dev/sda1", whereas the lookups by volume name compare the bare "sda1". Failure to
// open and a file that is no block device both give 0.
uint64_t BlDisk::VolumeGetTotalSize(const std::string& volume_name) {
    const int fd = open(volume_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    close(fd);
    return size;
}

// Appends to the list and returns nothing: on failure the list is simply left as it was, and the
// log holds the reason.
void BlDisk::GetAllDisksInfo(std::vector<DiskInfo>* disks) {
    if (disks == nullptr) return;
    Argv argv{BlStorageSettings::ListerPath(), "-JOb"};
    const BlCommandResult result = storage_internal::RunTool(argv, true, false);
    if (!storage_internal::Completed(result)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s -JOb failed", argv[0].c_str());
        return;
    }
    Json::Value root;
    std::string error;
    if (!storage_internal::ParseJson(result.output, &root, &error)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lister output is no JSON: %s", error.c_str());
        return;
    }
    const Json::Value* devices = JsonArray(root, "blockdevices");
    if (devices == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lister output has no \"blockdevices\" array");
        return;
    }
    for (Json::Value::ArrayIndex i = 0; i < devices->size(); ++i) {
        const Json::Value& device = (*devices)[i];
        std::string type;
        // Entries of other types at the top level, such as loop devices or optical drives, are
        // passed over.
        if (!JsonString(device, "type", &type) || type != "disk") continue;
        DiskInfo disk;
        // The name becomes part of a /dev path and of a sysfs path below, so it is checked before
        // use.
        if (!JsonString(device, "name", &disk.name) ||
            !BlStorageNames::IsValidDeviceName(disk.name)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "disk without a usable name skipped");
            continue;
        }
        std::string path = "/dev/" + disk.name;
        GetDiskType(path, &disk.disk_type);
        // The result is ignored on purpose of the listing: a disk whose serial cannot be found is
        // still reported, and FindDisk refuses to look up an empty serial.
        GetHardDiskIDByName(path, &disk.disk_serial);
        std::string pttype;
        JsonString(device, "pttype", &pttype);
        disk.partition_type = TableTypeOf(pttype);
        if (!JsonUInt64(device, "size", &disk.total_size)) disk.total_size = 0;
        unsigned long long used = 0;
        const Json::Value* children = JsonArray(device, "children");
        if (children != nullptr) {
            // GetAllPartionsOfDisk takes a non-const reference, and the parsed tree is const here.
            Json::Value copy = *children;
            GetAllPartionsOfDisk(copy, disk.name, &disk.volumes_info, &disk.partition_type, &used);
        }
        // The subtraction is unsigned and would wrap to a huge number if used were larger. With a
        // size of 1000 and 300 used it gives 700; with 1200 used it gives 0. Unpartitioned space
        // and unmounted partitions count as free.
        disk.free_size = used < disk.total_size ? disk.total_size - used : 0;
        disks->push_back(disk);
    }
}

// Looks at the direct children of a disk only, so volumes nested inside a partition are not
// entered; such a partition counts as its own size with nothing used. The third parameter is
// unused, because the table type comes from the disk's own entry.
void BlDisk::GetAllPartionsOfDisk(Json::Value& partions, std::string& disk_name,
                                  std::vector<VolumeInfo>* volumes, int* /*part_type*/,
                                  unsigned long long* total_used) {
    unsigned long long used = 0;
    if (partions.isArray() && volumes != nullptr) {
        for (Json::Value::ArrayIndex i = 0; i < partions.size(); ++i) {
            const Json::Value& child = partions[i];
            std::string type;
            if (!JsonString(child, "type", &type) || type != "part") continue;
            VolumeInfo volume;
            if (!JsonString(child, "name", &volume.volume_name) ||
                !BlStorageNames::IsValidDeviceName(volume.volume_name)) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "partition without a usable name skipped");
                continue;
            }
            std::string fstype;
            JsonString(child, "fstype", &fstype);
            volume.fs_type = FsTypeOf(fstype);
            uint64_t size = 0;
            if (!JsonUInt64(child, "size", &size)) size = 0;
            volume.total_size = size;
            // Default for a partition that is not mounted: its usage cannot be asked for, so it
            // counts as wholly free.
            volume.free_size = size;
            std::string mount_point;
            JsonString(child, "mountpoint", &mount_point);
            struct statvfs fs;
            // For active swap the lister puts the marker "[SWAP]" where a path would stand, and
            // statvfs could do nothing with it.
            if (!mount_point.empty() && mount_point.find("[SWAP]") == std::string::npos) {
                if (statvfs(mount_point.c_str(), &fs) == 0) {
                    // The file system's own figures replace the partition size. With a fragment
                    // size of 4096, 1000 blocks and 400 free, total is 4096000, free is 1638400
                    // and used grows by 2457600. The cast makes the product 64 bits wide.
                    volume.total_size = static_cast<uint64_t>(fs.f_frsize) * fs.f_blocks;
                    volume.free_size = static_cast<uint64_t>(fs.f_frsize) * fs.f_bfree;
                    used += volume.total_size - volume.free_size;
                } else {
                    // Counted as unmounted: its size, nothing used.
                    TraceLog(__FILE__, __LINE__, __FUNCTION__, "statvfs of %s failed",
                             mount_point.c_str());
                }
            }
            // disk_name comes from the caller and goes into a sysfs path, so it is checked here as
            // well; a rejected name gives offset 0.
            volume.disk_start_offset = BlStorageNames::IsValidDeviceName(disk_name)
                                           ? SysfsStart(disk_name, volume.volume_name)
                                           : 0;
            volumes->push_back(volume);
        }
    }
    // Written even when there was nothing to walk, so the caller gets 0 rather than an old value.
    if (total_used != nullptr) *total_used = used;
}

void BlDisk::GetDiskType(std::string& path, int* type) {
    if (type == nullptr) return;
    *type = DT_UNKOWN;
    if (!BlStorageNames::IsValidDevicePath(path)) return;
    const std::vector<std::string> lines = UdevLines(path);
    // Flags are collected over all lines and ranked afterwards, because one disk can have several.
    // A SATA disk usually reports ID_ATA=1 along with ID_ATA_SATA=1, so SATA has to win over ATA;
    // SCSI wins over both.
    bool scsi = false;
    bool sata = false;
    bool ata = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("ID_SCSI=1") != std::string::npos) scsi = true;
        if (lines[i].find("ID_ATA_SATA=1") != std::string::npos) sata = true;
        if (lines[i].find("ID_ATA=1") != std::string::npos) ata = true;
    }
    *type = scsi ? DT_SCSI : sata ? DT_SATA : ata ? DT_IDE : DT_UNKOWN;
}

// Confirms that the lister knows the device, then collects its serial from udev. False leaves
// disk_id untouched. True means the device was listed, not that it has a serial: disk_id may then
// be empty.
bool BlDisk::GetHardDiskIDByName(std::string path, std::string* disk_id) {
    if (disk_id == nullptr || !BlStorageNames::IsValidDevicePath(path)) return false;
    Argv argv{BlStorageSettings::ListerPath(), "-p"};
    const BlCommandResult listed = storage_internal::RunTool(argv, true, false);
    if (!storage_internal::Completed(listed)) return false;
    const std::vector<std::string> lines = storage_internal::Lines(listed.output);
    bool found = false;
    for (size_t i = 0; i < lines.size() && !found; ++i) {
        // A substring test, so "/dev/sda" is also found in the line of "/dev/sda1".
        found = lines[i].find(path) != std::string::npos;
    }
    if (!found) return false;
    // The '=' belongs to the key and keeps ID_SERIAL_SHORT= from matching.
    static const std::string kKEY = "ID_SERIAL=";
    disk_id->clear();
    const std::vector<std::string> udev = UdevLines(path);
    for (size_t i = 0; i < udev.size(); ++i) {
        const std::string::size_type at = udev[i].find(kKEY);
        if (at == std::string::npos) continue;
        // In "E: ID_SERIAL=ABC123" the key is at 3 and is 10 long, so the value starts at 13. No
        // further '=' follows, so it runs to the end and is stored as "ABC123" plus a line feed. A
        // value containing '=' is cut there.
        const std::string::size_type start = at + kKEY.size();
        const std::string::size_type end = udev[i].find('=', start);
        *disk_id += udev[i].substr(start, end == std::string::npos ? std::string::npos : end - start);
        *disk_id += '\n';
    }
    return true;
}

// The plain fields are overwritten, but the volumes are appended, so an info used twice holds the
// volumes of both calls. Nothing is changed when the disk is not found.
bool BlDisk::DiskGetInfo(const std::string& disk_serial, DiskInfo* info) {
    DiskInfo disk;
    if (info == nullptr || !FindDisk(disk_serial, &disk)) return false;
    info->disk_serial = disk.disk_serial;
    info->name = disk.name;
    info->free_size = disk.free_size;
    info->total_size = disk.total_size;
    info->disk_type = disk.disk_type;
    info->partition_type = disk.partition_type;
    info->volumes_info.insert(info->volumes_info.end(), disk.volumes_info.begin(),
                              disk.volumes_info.end());
    return true;
}

// Appends to the caller's list, like DiskGetInfo.
bool BlDisk::DiskGetVolumesInfo(const std::string& disk_serial, std::vector<VolumeInfo>* volumes) {
    DiskInfo disk;
    if (volumes == nullptr || !FindDisk(disk_serial, &disk)) return false;
    volumes->insert(volumes->end(), disk.volumes_info.begin(), disk.volumes_info.end());
    return true;
}

// The name must equal the lister's, for example "sda1" without "/dev/". info is written only when
// a volume matches.
bool BlDisk::VolumeGetInfo(const std::string& name, VolumeInfo* info) {
    if (info == nullptr) return false;
    std::vector<DiskInfo> disks;
    Inventory(&disks);
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::vector<VolumeInfo>& volumes = disks[i].volumes_info;
        for (size_t k = 0; k < volumes.size(); ++k) {
            if (volumes[k].volume_name != name) continue;
            info->fs_type = volumes[k].fs_type;
            info->free_size = volumes[k].free_size;
            info->total_size = volumes[k].total_size;
            info->volume_name = volumes[k].volume_name;
            info->disk_start_offset = volumes[k].disk_start_offset;
            return true;
        }
    }
    return false;
}

// An empty result has two meanings: no such volume, or a volume on a disk without a serial. A
// non-empty one can be passed unchanged to DiskGetInfo or DiskGetVolumesInfo.
std::string BlDisk::VolumeGetDiskSerial(const std::string& volume_name) {
    std::vector<DiskInfo> disks;
    Inventory(&disks);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Disk count: %d", static_cast<int>(disks.size()));
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::vector<VolumeInfo>& volumes = disks[i].volumes_info;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Volume count: %d",
                 static_cast<int>(volumes.size()));
        for (size_t k = 0; k < volumes.size(); ++k) {
            if (volumes[k].volume_name == volume_name) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "VolumeGetDiskSerial success");
                return disks[i].disk_serial;
            }
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "VolumeGetDiskSerial: %s",
                     volumes[k].volume_name.c_str());
        }
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "VolumeGetDiskSerial failed");
    return "";
}

}  // namespace bl
