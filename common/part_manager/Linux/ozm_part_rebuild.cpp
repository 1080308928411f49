// The partition-table rebuild of a full-system recovery.
//
// Nothing is written before everything is checked. The order:
//   1. read the document (its reader refuses impossible geometry, repeated
//      names and partitions not named after their disk);
//   2. check every pair: names (no device-mapper disk), the source disk in
//      the document, its label, the partition numbers, the target's sector
//      size and length, and the new table built in memory (which refuses
//      numbers the label cannot hold);
//   3. turn off the swap this agent itself turned on on the targets (an
//      earlier attempt's), which the target check would refuse;
//   4. the target check on all target disks as one set: nothing on them
//      mounted anywhere, no swap, no holder reaching outside the set;
//   5. the volume groups, told apart by uuid (two groups may share a name):
//      a name to be recreated must not live outside the targets, and a
//      group on the targets must lie wholly on them;
//   6. deactivate the groups lying on the targets, by uuid: an active
//      logical volume claims its physical volume, and no disk under a claim
//      can be held;
//   7. hold every whole target disk exclusively, so nothing can mount, swap
//      on or claim a partition while the tables change;
//   8. take the old partitions out of the kernel's view: the kernel refuses
//      for a partition anyone still has open, and then nothing is written;
//   9. remove the old volume groups on the targets, by uuid (their
//      partitions come back for that) and take the partitions out again
//      once udev's probes of them are done; a refusal before the first
//      removal turns the swap of step 3 back on and activates again the
//      groups of step 6 that were active; a refusal from the first removal
//      on says which groups are gone (log line and RebuildChanges());
//      then write each new table and check both commits;
//  10. check the kernel's view of every new partition;
//  11. write the boot code, after the table: committing a fresh label
//      rewrites sector 0 with libparted's own boot code;
//  12. release the disks, recreate the volume groups and logical volumes and
//      format the swap volume. When that fails, what it activated is
//      deactivated again.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "define/ozm_common_error.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_singleton.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"
#include "part_manager/Linux/ozm_part_target_set.h"

namespace {

// Boot code (0-439) and disk signature (440-445) of sector 0; the partition
// table behind them (446-511) is the new one.
const size_t kBOOT_CODE_BYTES = 446;

// How long the kernel may take to show a new partition.
const int kPARTITION_WAIT_MS = 10000;

std::string BaseName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number at the end of a partition's name (sda3, loop0p3, nvme0n1p3);
// 0 when there is none.
int TrailingNumber(const std::string& path) {
    const std::string name = BaseName(path);
    size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    if (i == name.size() || name.size() - i > 6) return 0;
    return std::atoi(name.c_str() + i);
}

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path.c_str());
    return in.is_open() && static_cast<bool>(std::getline(in, *text));
}

long long ReadNumber(const std::string& path) {
    std::string text;
    if (!ReadText(path, &text) || text.empty()) return -1;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    return end != nullptr && *end == '\0' ? n : -1;
}

// The whole target disks, held open exclusively: while held, nothing else
// can mount, swap on or claim them or their partitions.
class DiskHolds {
public:
    DiskHolds() {}
    ~DiskHolds() { Release(); }
    // False, with a log line, when a disk cannot be held or is not the
    // device that was checked.
    bool Take(const std::string& path, dev_t checked) {
        const int fd = open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            const int err = errno;
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] cannot be held exclusively: %s",
                     path.c_str(), strerror(err));
            return false;
        }
        _fds.push_back(fd);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != checked) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] changed since it was checked.",
                     path.c_str());
            return false;
        }
        return true;
    }
    int Fd(size_t i) const { return _fds[i]; }
    const std::vector<int>& Fds() const { return _fds; }
    void Release() {
        for (size_t i = 0; i < _fds.size(); ++i) close(_fds[i]);
        _fds.clear();
    }

private:
    std::vector<int> _fds;
    DiskHolds(const DiskHolds&);
    DiskHolds& operator=(const DiskHolds&);
};

// One partition as the kernel shows it: number, start and size in 512-byte
// units, device number.
struct KernelPartition {
    int number;
    long long start;
    long long size;
    dev_t dev;
};

// In partition-number order (sysfs lists them in no order of its own), so a
// refusal is the same on every disk and the partitions go back in the order
// they were made.
std::vector<KernelPartition> KernelPartitions(const std::string& disk_name) {
    std::vector<KernelPartition> parts;
    const std::string sys_disk = bl::BlSysPaths::Get("/sys/block/" + disk_name);
    std::vector<std::string> entries;
    if (DIR* dir = opendir(sys_disk.c_str())) {
        while (dirent* entry = readdir(dir)) entries.push_back(entry->d_name);
        closedir(dir);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == "." || entries[i] == "..") continue;
        const std::string sys = sys_disk + "/" + entries[i];
        KernelPartition part;
        part.number = static_cast<int>(ReadNumber(sys + "/partition"));
        part.start = ReadNumber(sys + "/start");
        part.size = ReadNumber(sys + "/size");
        std::string dev_text;
        unsigned int maj = 0, min = 0;
        part.dev = ReadText(sys + "/dev", &dev_text) && sscanf(dev_text.c_str(), "%u:%u", &maj, &min) == 2
                       ? makedev(maj, min)
                       : 0;
        if (part.number > 0 && part.start >= 0 && part.size >= 0) parts.push_back(part);
    }
    std::sort(parts.begin(), parts.end(),
              [](const KernelPartition& a, const KernelPartition& b) { return a.number < b.number; });
    return parts;
}

// BLKPG on a held whole disk: `op` BLKPG_DEL_PARTITION or BLKPG_ADD_PARTITION.
int Blkpg(int fd, int op, const KernelPartition& part) {
    struct blkpg_partition p;
    std::memset(&p, 0, sizeof(p));
    p.pno = part.number;
    p.start = part.start * 512;
    p.length = part.size * 512;
    struct blkpg_ioctl_arg arg;
    std::memset(&arg, 0, sizeof(arg));
    arg.op = op;
    arg.datalen = sizeof(p);
    arg.data = &p;
    return ioctl(fd, BLKPG, &arg) == 0 ? 0 : errno;
}

// The swap areas this agent turned on, in any rebuild of this process: a
// later attempt on the same disks turns them off again. Swap turned on by
// anyone else stays the target check's refusal.
struct OwnSwap {
    std::string path;
    dev_t dev;
};
std::mutex g_own_swap_mutex;
std::vector<OwnSwap> g_own_swaps;

void RememberOwnSwap(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(g_own_swap_mutex);
    for (size_t i = 0; i < g_own_swaps.size(); ++i) {
        // The same number under another name: a device that went away (its
        // swap with it) and whose number the kernel gave to this one.
        if (g_own_swaps[i].dev == st.st_rdev) {
            g_own_swaps[i].path = path;
            return;
        }
    }
    g_own_swaps.push_back(OwnSwap{path, st.st_rdev});
}

void ForgetOwnSwap(dev_t dev) {
    std::lock_guard<std::mutex> lock(g_own_swap_mutex);
    for (size_t i = 0; i < g_own_swaps.size(); ++i) {
        if (g_own_swaps[i].dev == dev) {
            g_own_swaps.erase(g_own_swaps.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Whether a block device is active swap now.
bool IsActiveSwap(dev_t dev) {
    std::ifstream swaps(bl::BlSysPaths::Get("/proc/swaps").c_str());
    std::string line;
    while (std::getline(swaps, line)) {
        const std::string::size_type end = line.find_first_of(" \t");
        const std::string path = line.substr(0, end);
        struct stat st;
        if (path.empty() || path == "Filename" || stat(path.c_str(), &st) != 0) continue;
        if (S_ISBLK(st.st_mode) && st.st_rdev == dev) return true;
    }
    return false;
}

// A tool that changes the system: the short limit, its messages captured.
bl::BlCommandResult RunChange(const std::vector<std::string>& argv) {
    bl::BlCommandOptions options;
    options.stderr_mode = bl::BlCommandOptions::STDERR_MERGE;
    options.timeout_ms = bl::BlStorageSettings::ChangeTimeoutMs();
    return bl::BlRunCommand(argv, options);
}

std::string Outcome(const bl::BlCommandResult& r) {
    if (r.timed_out) return "timed out";
    char text[64];
    snprintf(text, sizeof(text), "exit %d", r.ExitCode());
    return text + (r.output.empty() ? std::string() : ": " + r.output);
}

PedPartitionType PartitionType(int type) {
    switch (type) {
        case 1: return PED_PARTITION_LOGICAL;
        case 2: return PED_PARTITION_EXTENDED;
        default: return PED_PARTITION_NORMAL;
    }
}

// The cylinder/head/sector fields of an msdos partition entry for a sector,
// encoded as libparted encodes them for a BIOS geometry: sectors past
// cylinder 1023 get the largest address the geometry has.
void EncodeChs(long long sector, long long heads, long long sectors, unsigned char chs[3]) {
    long long c = sector / (heads * sectors);
    long long h = (sector / sectors) % heads;
    long long s = sector % sectors;
    if (c > 1023) {
        c = 1023;
        h = heads - 1;
        s = sectors - 1;
    }
    chs[0] = static_cast<unsigned char>(h);
    chs[1] = static_cast<unsigned char>(s + 1 + ((c >> 8) << 6));
    chs[2] = static_cast<unsigned char>(c % 0x100);
}

// Whether every used entry of an msdos first sector has the cylinder/head/
// sector fields that the geometry gives its first and last sector.
// Positions are in the disk's own sectors, as libparted counts them, whatever
// their size.
bool EntriesMatchGeometry(const unsigned char* sector0, long long heads, long long sectors) {
    int used = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* entry = sector0 + 446 + 16 * i;
        if (entry[4] == 0) continue;
        long long start = 0;
        long long count = 0;
        for (int b = 3; b >= 0; --b) {
            start = (start << 8) | entry[8 + b];
            count = (count << 8) | entry[12 + b];
        }
        if (count == 0) return false;
        unsigned char first[3];
        unsigned char last[3];
        EncodeChs(start, heads, sectors, first);
        EncodeChs(start + count - 1, heads, sectors, last);
        if (std::memcmp(first, entry + 1, 3) != 0 || std::memcmp(last, entry + 5, 3) != 0) return false;
        ++used;
    }
    return used > 0;
}

// A fresh msdos label fills its entries' cylinder/head/sector fields from the
// device's BIOS geometry, which depends on the target disk (and on the table
// libparted last read from it), not on the source. The geometry the source's
// own entries were written with is taken instead, so that the new entries are
// the source's byte for byte: the partitions come back at the same sectors.
// Boot code that addresses by cylinder reads these fields. When no geometry
// gives the source's entries (fields zeroed or written otherwise), the
// device's stays.
void TakeSourceGeometry(PedDevice* dev, const char* sector0) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(sector0);
    if (bytes[510] != 0x55 || bytes[511] != 0xAA) return;
    if (dev->bios_geom.heads > 0 && dev->bios_geom.sectors > 0 &&
        EntriesMatchGeometry(bytes, dev->bios_geom.heads, dev->bios_geom.sectors)) {
        return;
    }
    for (int sectors = 63; sectors >= 1; --sectors) {
        for (int heads = 255; heads >= 1; --heads) {
            if (!EntriesMatchGeometry(bytes, heads, sectors)) continue;
            dev->bios_geom.heads = heads;
            dev->bios_geom.sectors = sectors;
            dev->bios_geom.cylinders = static_cast<int>(dev->length / (static_cast<long long>(heads) * sectors));
            return;
        }
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "No disk geometry gives the source's partition entries; disk[%s] keeps its own (%d heads, %d sectors).",
             dev->path, dev->bios_geom.heads, dev->bios_geom.sectors);
}

void SetFlag(PedPartition* part, PedPartitionFlag flag, int state) {
    // A flag the label type does not know raises an error in libparted;
    // there is nothing to set then.
    if (ped_partition_is_flag_available(part, flag)) ped_partition_set_flag(part, flag, state != 0 ? 1 : 0);
}

// What a rebuild changes before it writes anything: the swap of its own it
// turns off and the old volume groups it deactivates, so that the target
// disks can be checked and held. A refusal that comes before the first write
// puts them back as they were; from the first write on they stay.
class ChangesBeforeWrite {
public:
    ChangesBeforeWrite() : _kept(false) {}
    ~ChangesBeforeWrite() {
        if (!_kept) Undo();
    }
    void SwapTurnedOff(const std::vector<std::string>& paths) {
        _swaps.insert(_swaps.end(), paths.begin(), paths.end());
    }
    // Only a group that had an active volume is activated again; groups are
    // known by uuid.
    void GroupDeactivated(const std::string& vg_uuid, bool was_active) {
        if (was_active) _groups.push_back(vg_uuid);
    }
    void GroupRemoved(const std::string& vg_uuid) {
        _groups.erase(std::remove(_groups.begin(), _groups.end(), vg_uuid), _groups.end());
    }
    void Keep() { _kept = true; }

private:
    void Undo() {
        // Groups first: the swap may be one of their volumes.
        bl::BlLvmManager& lvm = bl::BlSingleton<bl::BlLvmManager>::Instance();
        for (size_t i = 0; i < _groups.size(); ++i) {
            if (lvm.ActivateVGByUuid(_groups[i])) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Volume group[%s] is active again.", _groups[i].c_str());
            } else {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Activate vg[%s] again failed.", _groups[i].c_str());
            }
        }
        for (size_t i = 0; i < _swaps.size(); ++i) {
            const bl::BlCommandResult r = RunChange(std::vector<std::string>{"swapon", _swaps[i]});
            if (r.Succeeded()) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Swap[%s] is on again.", _swaps[i].c_str());
                RememberOwnSwap(_swaps[i]);
            } else {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Turn on swap[%s] again failed (%s).", _swaps[i].c_str(),
                         Outcome(r).c_str());
            }
        }
    }

    bool _kept;
    std::vector<std::string> _swaps;
    std::vector<std::string> _groups;
    ChangesBeforeWrite(const ChangesBeforeWrite&);
    ChangesBeforeWrite& operator=(const ChangesBeforeWrite&);
};

// What a rebuild changed on the target disks from its first removal of an
// old volume group on: a refusal from then on is no "nothing written", and
// the log and the manager's RebuildChanges() say what went.
class ChangesMade {
public:
    explicit ChangesMade(std::string* note) : _note(note), _done(false) { _note->clear(); }
    ~ChangesMade() {
        if (_done || (_groups.empty() && _tables.empty())) return;
        std::string text;
        if (!_groups.empty()) text = "the old volume groups " + List(_groups) + " were removed from the target disks";
        if (!_tables.empty()) {
            text += (text.empty() ? "" : " and ") + std::string("new partition tables were written to ") + List(_tables);
        }
        *_note = "Rebuild refused after " + text + ".";
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", _note->c_str());
    }
    void GroupRemoved(const std::string& vg_name, const std::string& vg_uuid) {
        _groups.push_back(vg_name + " (uuid " + vg_uuid + ")");
    }
    void TableWritten(const std::string& disk) { _tables.push_back(disk); }
    void Done() { _done = true; }

private:
    static std::string List(const std::vector<std::string>& items) {
        std::string out;
        for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + items[i];
        return out;
    }
    std::string* _note;
    bool _done;
    std::vector<std::string> _groups;
    std::vector<std::string> _tables;
    ChangesMade(const ChangesMade&);
    ChangesMade& operator=(const ChangesMade&);
};

}  // namespace

struct OzmPartManagerLinux::RebuildDisk {
    RebuildDisk() : source(nullptr), target_dev(0), boot_disk(false), boot_sector(false) {}

    struct Made {
        std::string path;
        int64_t start;
        int64_t count;
        int type;
    };

    const OzmDiskInfo* source;
    std::string target_name;  // sdb
    std::string target_path;  // /dev/sdb
    dev_t target_dev;
    std::vector<int> numbers;  // the kept number of each source partition
    bool boot_disk;            // the document's boot disk goes here
    bool boot_sector;          // and with it the document's boot code
    std::vector<Made> made;
    // Partitions the new label holds for itself (a Mac partition map).
    std::set<std::string> label_own;
};

std::string OzmPartManagerLinux::GetVolumePathByName(std::string volume_name) {
    if (volume_name.find("/dev") != std::string::npos) return volume_name;
    if (volume_name.find('-') != std::string::npos) return "/dev/mapper/" + BaseName(volume_name);
    return "/dev/" + volume_name;
}

int OzmPartManagerLinux::PlanRebuild(const std::vector<OzmDiskTarget>& disk_pair_list,
                                     std::vector<RebuildDisk>* disks) {
    // The disk whose first sector the document carries: the last boot disk.
    const OzmDiskInfo* boot = nullptr;
    for (size_t i = 0; i < _disk_info.size(); ++i) {
        if (_disk_info[i]._is_boot != 0) boot = &_disk_info[i];
    }
    std::set<std::string> sources;
    std::set<std::string> targets;
    for (size_t p = 0; p < disk_pair_list.size(); ++p) {
        const OzmDiskTarget& pair = disk_pair_list[p];
        RebuildDisk disk;
        for (size_t i = 0; i < _disk_info.size(); ++i) {
            if (BaseName(_disk_info[i]._path) == pair.source_disk_name) disk.source = &_disk_info[i];
        }
        if (pair.source_disk_name.empty() || disk.source == nullptr) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Source disk[%s] is not in the partition document.",
                     pair.source_disk_name.c_str());
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
        if (!bl::BlStorageNames::IsValidDeviceName(pair.target_disk_name)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] is no disk name.",
                     pair.target_disk_name.c_str());
            return OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND;
        }
        disk.target_name = pair.target_disk_name;
        disk.target_path = "/dev/" + pair.target_disk_name;
        // A whole disk is listed in /sys/block under its own name; a
        // partition, a path into a subdirectory or anything else is not.
        struct stat st;
        std::string sys_dev;
        unsigned int maj = 0, min = 0;
        if (!ReadText(bl::BlSysPaths::Get("/sys/block/" + disk.target_name + "/dev"), &sys_dev) ||
            sscanf(sys_dev.c_str(), "%u:%u", &maj, &min) != 2 || stat(disk.target_path.c_str(), &st) != 0 ||
            !S_ISBLK(st.st_mode) || makedev(maj, min) != st.st_rdev) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] is not found.", disk.target_path.c_str());
            return OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND;
        }
        disk.target_dev = st.st_rdev;
        // A device-mapper disk (a multipath map) has no kernel partitions:
        // its partitions are mappings over it, which libparted replaces
        // through device-mapper. Those mappings claim the disk, so it cannot
        // be held while the table changes, nor could new ones be made while
        // it is held; and an open mapping would make libparted fail after the
        // table is written. Such a target is refused before anything changes.
        struct stat dm;
        if (stat(bl::BlSysPaths::Get("/sys/block/" + disk.target_name + "/dm").c_str(), &dm) == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "Target disk[%s] is a device-mapper device; its partitions would be mappings, which a rebuild "
                     "cannot hold: not rebuilt.",
                     disk.target_path.c_str());
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
        if (!sources.insert(pair.source_disk_name).second || !targets.insert(disk.target_name).second) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Disk pair [%s, %s] repeats a disk of another pair.",
                     pair.source_disk_name.c_str(), pair.target_disk_name.c_str());
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
        const std::string& type = disk.source->_disk_type;
        // "loop" is libparted's name for a disk holding one file system
        // directly: there is no table to rebuild, as on a disk without label.
        if (type.empty() || type == "loop" || ped_disk_type_get(type.c_str()) == nullptr) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Unkown disk type[%s]", type.c_str());
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
        // Partition numbers are kept: the recovered system names its
        // partitions by them.
        std::set<int> used;
        for (size_t i = 0; i < disk.source->_part_vec.size(); ++i) {
            const int number = TrailingNumber(disk.source->_part_vec[i]._path);
            if (number <= 0 || !used.insert(number).second) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Partition[%s] has no number of its own.",
                         disk.source->_part_vec[i]._path.c_str());
                return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
            }
            disk.numbers.push_back(number);
        }
        disk.boot_disk = disk.source == boot;
        // Boot code goes before byte 446 of sector 0, where msdos keeps it and
        // where a GPT's protective MBR has its boot area; other labels (sun,
        // dvh, mac, ...) keep their own structures there.
        disk.boot_sector = disk.boot_disk && (type == "msdos" || type == "gpt");
        disks->push_back(disk);
    }
    for (size_t i = 0; i < disks->size(); ++i) {
        RebuildDisk& disk = (*disks)[i];
        PedDevice* dev = ped_device_get(disk.target_path.c_str());
        if (dev == nullptr) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] is not found.", disk.target_path.c_str());
            return OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND;
        }
        const long long sector_size = dev->sector_size;
        const long long length = dev->length;
        ped_device_destroy(dev);
        // Positions are in sectors of the source disk: on a disk with other
        // sectors they would land elsewhere.
        if (sector_size != disk.source->_sector_size) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "Target disk[%s] has %lld-byte sectors, the source disk %lld-byte ones.",
                     disk.target_path.c_str(), sector_size, static_cast<long long>(disk.source->_sector_size));
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
        if (length < disk.source->_sector_count) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] has not enough space[%lu], min size[%lu]",
                     disk.target_path.c_str(), static_cast<unsigned long>(length),
                     static_cast<unsigned long>(disk.source->_sector_count));
            return OZM_ERROR_CDP_PART_TABLE_DISK_SPACE_NOT_ENOUGH;
        }
        const int result = CreatePartTable(disk, false);
        if (result != 0) return result;
    }
    return 0;
}

PedDisk* OzmPartManagerLinux::CreateDiskLabel(PedDevice* dev, const char* type) {
    const PedDiskType* label_type = type != nullptr ? ped_disk_type_get(type) : nullptr;
    PedDisk* label = label_type != nullptr ? ped_disk_new_fresh(dev, label_type) : nullptr;
    if (label == nullptr) TraceLog(__FILE__, __LINE__, __FUNCTION__, "Unkown disk type[%s]", type != nullptr ? type : "");
    return label;
}

PedPartition* OzmPartManagerLinux::CreatePartition(PedDisk* disk, const std::string& name, int64_t start,
                                                   int64_t end, int type, int boot, int lvm, int reserved,
                                                   int bios_grub, int number) {
    const PedDiskType* label_type = disk->type;
    // A label keeps its entries in an array of fixed size (128 in a fresh
    // GPT, 4 primary ones in an msdos sector): libparted writes a partition
    // by its number into that array without asking, so a number beyond it
    // would be written past the end.
    // The label in memory answers for its primary entries; the total of a
    // label with logical partitions is a constant of its type. (A GPT's
    // "supported" count would be read from the disk's old header instead.)
    const int primary = ped_disk_get_max_primary_partition_count(disk);
    const bool has_extended = ped_disk_type_check_feature(label_type, PED_DISK_TYPE_EXTENDED) != 0;
    int supported = primary;
    if (has_extended && !ped_disk_get_max_supported_partition_count(disk, &supported)) supported = 0;
    bool number_ok = number > 0 && number <= supported;
    if (has_extended) number_ok = number_ok && (type == 1 ? number > primary : number <= primary);
    if (!number_ok) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "A %s label cannot number a %s partition %d (at most %d, %d primary).", label_type->name,
                 type == 1 ? "logical" : "primary", number, supported, primary);
        return nullptr;
    }
    if (type == 2 && !has_extended) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "A %s label has no extended partition.", label_type->name);
        return nullptr;
    }
    PedPartition* part = ped_partition_new(disk, PartitionType(type), nullptr, start, end);
    if (part == nullptr) return nullptr;
    part->num = number;
    if (ped_disk_type_check_feature(label_type, PED_DISK_TYPE_PARTITION_NAME) && !name.empty()) {
        ped_partition_set_name(part, name.c_str());
    }
    if (type != 2) {
        SetFlag(part, PED_PARTITION_BOOT, boot);
        SetFlag(part, PED_PARTITION_BIOS_GRUB, bios_grub);
        SetFlag(part, PED_PARTITION_LVM, lvm);
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CreatePartition  name:%s, %d:%d:%d", name.c_str(), boot, bios_grub,
             lvm);
    if (type != 2 && std::strcmp(label_type->name, "gpt") == 0) SetFlag(part, PED_PARTITION_MSFT_RESERVED, reserved);
    // Exactly where the source had it: libparted must neither move nor
    // resize it.
    PedConstraint* exact = ped_constraint_exact(&part->geom);
    const bool added = exact != nullptr && ped_disk_add_partition(disk, part, exact) != 0;
    if (exact != nullptr) ped_constraint_destroy(exact);
    if (!added) {
        ped_partition_destroy(part);
        return nullptr;
    }
    if (part->num != number || part->geom.start != start || part->geom.end != end) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Partition %d would become number %d at %lld-%lld.", number,
                 part->num, static_cast<long long>(part->geom.start), static_cast<long long>(part->geom.end));
        return nullptr;  // owned by the label now
    }
    return part;
}

int OzmPartManagerLinux::CreatePartTable(RebuildDisk& disk, bool commit) {
    if (commit) {
        // libparted opens the disk again by its name: it must still be the
        // device that was checked and is held.
        struct stat st;
        if (stat(disk.target_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != disk.target_dev) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] changed since it was checked.",
                     disk.target_path.c_str());
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
    }
    PedDevice* dev = ped_device_get(disk.target_path.c_str());
    if (dev == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disk[%s] is not found.", disk.target_path.c_str());
        return OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND;
    }
    int result = 0;
    if (disk.boot_sector && disk.source->_disk_type == "msdos") TakeSourceGeometry(dev, _mbr_data);
    PedDisk* label = CreateDiskLabel(dev, disk.source->_disk_type.c_str());
    if (label == nullptr) result = OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
    std::vector<PedPartition*> parts;
    for (size_t i = 0; result == 0 && i < disk.source->_part_vec.size(); ++i) {
        const OzmPartInfo& src = disk.source->_part_vec[i];
        PedPartition* part = CreatePartition(label, src._name, src._sector_start, src._sector_end, src._type,
                                             src._is_boot, src._is_lvm, src._is_reserved, src._is_bios_grub,
                                             disk.numbers[i]);
        if (part == nullptr) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Partition[%s] (%lld-%lld) cannot be created on disk[%s].",
                     src._path.c_str(), static_cast<long long>(src._sector_start),
                     static_cast<long long>(src._sector_end), disk.target_path.c_str());
            result = OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
            break;
        }
        parts.push_back(part);
    }
    if (result == 0 && commit) {
        if (ped_disk_commit_to_dev(label) == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Writing the new table of disk[%s] failed.",
                     disk.target_path.c_str());
            result = OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        } else if (ped_disk_commit_to_os(label) == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "The kernel did not take the new table of disk[%s].",
                     disk.target_path.c_str());
            result = OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
    }
    if (result == 0 && commit) {
        for (PedPartition* p = ped_disk_next_partition(label, nullptr); p != nullptr;
             p = ped_disk_next_partition(label, p)) {
            if (p->num <= 0 || std::find(parts.begin(), parts.end(), p) != parts.end()) continue;
            char* path = ped_partition_get_path(p);
            if (path != nullptr) disk.label_own.insert(BaseName(path));
            free(path);
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            const OzmPartInfo& src = disk.source->_part_vec[i];
            char* path = ped_partition_get_path(parts[i]);
            RebuildDisk::Made made;
            made.path = path != nullptr ? path : "";
            free(path);
            made.start = parts[i]->geom.start;
            made.count = parts[i]->geom.length;
            made.type = src._type;
            disk.made.push_back(made);
            const std::string source_name = BaseName(src._path);
            const std::string target_name = BaseName(made.path);
            _target_volume_map[source_name] = target_name;
            if (src._is_boot != 0) _boot_vol = made.path;
            if (src._is_system != 0) {
                _sys_vol = made.path;
            } else if (src._is_swap != 0) {
                _swap_vol = made.path;
            } else if (src._is_home != 0) {
                _home_vol = made.path;
            }
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "-------------->[src:%s, target:%s]", source_name.c_str(),
                     target_name.c_str());
        }
    }
    if (label != nullptr) ped_disk_destroy(label);
    ped_device_destroy(dev);
    return result;
}

int OzmPartManagerLinux::VerifyKernelView(const RebuildDisk& disk) {
    const int64_t units = disk.source->_sector_size / 512;  // sysfs counts 512-byte units
    std::set<std::string> names;
    for (size_t i = 0; i < disk.made.size(); ++i) {
        const RebuildDisk::Made& made = disk.made[i];
        const std::string name = BaseName(made.path);
        names.insert(name);
        const std::string sys = bl::BlSysPaths::Get("/sys/class/block/" + name);
        long long start = -1;
        long long size = -1;
        bool node = false;
        for (int waited = 0;; waited += 100) {
            start = ReadNumber(sys + "/start");
            size = ReadNumber(sys + "/size");
            struct stat st;
            std::string dev_text;
            unsigned int maj = 0, min = 0;
            node = stat(made.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && ReadText(sys + "/dev", &dev_text) &&
                   sscanf(dev_text.c_str(), "%u:%u", &maj, &min) == 2 && st.st_rdev == makedev(maj, min);
            if ((node && start >= 0) || waited >= kPARTITION_WAIT_MS) break;
            bl::BlFunction::BlMSleep(100);
        }
        // The kernel shows an extended partition as its first sectors only.
        const bool size_ok = made.type == 2 || size == made.count * units;
        if (!node || start != made.start * units || !size_ok) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "The kernel shows partition[%s] at %lld size %lld%s, the new table at %lld size %lld.",
                     made.path.c_str(), start, size, node ? "" : " without its device node",
                     static_cast<long long>(made.start * units), static_cast<long long>(made.count * units));
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
    }
    // No partition of the old table may be left in the kernel's view.
    const std::string sys_disk = bl::BlSysPaths::Get("/sys/block/" + disk.target_name);
    std::vector<std::string> entries;
    if (DIR* dir = opendir(sys_disk.c_str())) {
        while (dirent* entry = readdir(dir)) entries.push_back(entry->d_name);
        closedir(dir);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        struct stat st;
        if (entries[i] == "." || entries[i] == ".." || names.count(entries[i]) != 0 ||
            disk.label_own.count(entries[i]) != 0) {
            continue;
        }
        if (stat((sys_disk + "/" + entries[i] + "/partition").c_str(), &st) == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "The kernel still shows partition[%s] of the old table.",
                     entries[i].c_str());
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
    }
    return 0;
}

int OzmPartManagerLinux::PlanVolumeGroups(const std::vector<RebuildDisk>& disks, const std::set<dev_t>& targets,
                                          bl::BlVgIdentityList* remove) {
    // The groups of the document that get a physical volume on a target.
    std::set<std::string> mapped;
    for (size_t d = 0; d < disks.size(); ++d) {
        for (size_t i = 0; i < disks[d].source->_part_vec.size(); ++i) {
            mapped.insert(BaseName(disks[d].source->_part_vec[i]._path));
        }
    }
    std::set<std::string> recreated;
    for (size_t v = 0; v < _vol_group.size(); ++v) {
        for (size_t i = 0; i < _vol_group[v].pvs.size(); ++i) {
            if (mapped.count(BaseName(_vol_group[v].pvs[i].pv_name)) != 0) recreated.insert(_vol_group[v].vg_name);
        }
    }
    // By uuid: a group of the same name on another disk (a disk moved from
    // another host, a clone) is another group, and never the one removed.
    bl::BlLvmManager& lvm = bl::BlSingleton<bl::BlLvmManager>::Instance();
    bl::BlVgIdentityList existing;
    if (!lvm.ScanGroupIdentities(&existing)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Scan volume groups failed.");
        return OZM_ERROR_CDP_RESTORE_LVM;
    }
    for (size_t v = 0; v < existing.size(); ++v) {
        const bl::BlVgIdentity& vg = existing[v];
        std::string inside;
        std::string outside;
        for (size_t i = 0; i < vg.pv_names.size(); ++i) {
            (OzmPartTargetSet::IsInSet(vg.pv_names[i], targets) ? inside : outside) = vg.pv_names[i];
        }
        if (!outside.empty() && recreated.count(vg.vg_name) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "Volume group[%s] to be recreated already exists on %s, outside the target disks.",
                     vg.vg_name.c_str(), outside.c_str());
            return OZM_ERROR_CDP_RESTORE_LVM;
        }
        if (!inside.empty() && !outside.empty()) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "Volume group[%s] lies on target disk device %s and on %s outside the targets.",
                     vg.vg_name.c_str(), inside.c_str(), outside.c_str());
            return OZM_ERROR_CDP_RESTORE_LVM;
        }
        if (!inside.empty()) remove->push_back(vg);
    }
    return 0;
}

int OzmPartManagerLinux::RecreateVolumeGroups(const std::set<dev_t>& targets) {
    bl::BlLvmManager& lvm = bl::BlSingleton<bl::BlLvmManager>::Instance();
    for (size_t v = 0; v < _vol_group.size(); ++v) {
        const bl::BlVG& vg = _vol_group[v];
        std::vector<std::string> list;
        for (size_t i = 0; i < vg.pvs.size(); ++i) {
            const std::string target = GetTargetVol(vg.pvs[i].pv_name);
            if (!target.empty()) list.push_back(GetVolumePathByName(target));
        }
        if (list.empty()) continue;
        // pvcreate wipes what signatures it finds on the device: only on
        // partitions just made on the admitted disks.
        for (size_t i = 0; i < list.size(); ++i) {
            std::string reason;
            if (!OzmPartTargetSet::CheckTargetDevice(list[i], targets, &reason)) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Create vg[%s] failed", vg.vg_name.c_str());
                return OZM_ERROR_CDP_RESTORE_LVM;
            }
        }
        if (!lvm.CreateVG(vg.vg_name.c_str(), list)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Create vg[%s] failed", vg.vg_name.c_str());
            return OZM_ERROR_CDP_RESTORE_LVM;
        }
        _created_groups.push_back(vg.vg_name);
        for (size_t i = 0; i < vg.lvs.size(); ++i) {
            const bl::BlLV& lv = vg.lvs[i];
            if (!lvm.CreateLV(lv.lv_name.c_str(), lv.lv_size, vg.vg_name.c_str())) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Crate lv[%s] failed.", lv.lv_name.c_str());
                return OZM_ERROR_CDP_RESTORE_LVM;
            }
            const std::string full = bl::BlLvmManager::GetLvFullName(vg.vg_name, lv.lv_name);
            if (lv.is_sys == 1) {
                _sys_vol = "/dev/mapper/" + full;
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "root vol[%s]", _sys_vol.c_str());
            } else if (lv.is_swap == 1) {
                _swap_vol = "/dev/mapper/" + full;
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "swap vol[%s]", _swap_vol.c_str());
            } else if (lv.is_home == 1) {
                _home_vol = "/dev/mapper/" + full;
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "home vol[%s]", _home_vol.c_str());
            }
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "-------------->create lv:%s", full.c_str());
            _target_volume_map[full] = full;
        }
    }
    return 0;
}

int OzmPartManagerLinux::DelPartTable(const std::vector<RebuildDisk>& disks, const std::vector<int>& held_fds,
                                      bool keep_nodes) {
    struct Removed {
        size_t disk;
        KernelPartition part;
    };
    std::vector<Removed> removed;
    int result = 0;
    for (size_t d = 0; result == 0 && d < disks.size(); ++d) {
        const std::vector<KernelPartition> parts = KernelPartitions(disks[d].target_name);
        for (size_t i = 0; i < parts.size(); ++i) {
            const int err = Blkpg(held_fds[d], BLKPG_DEL_PARTITION, parts[i]);
            if (err == 0 || err == ENXIO) {
                if (err == 0) removed.push_back(Removed{d, parts[i]});
                continue;
            }
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Partition %d of target disk[%s] is in use: %s",
                     parts[i].number, disks[d].target_path.c_str(), strerror(err));
            result = OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
            break;
        }
    }
    if (result == 0 && !keep_nodes) return 0;
    // Back in number order: the kernel hands out the lowest free device
    // numbers, so the partitions get their old ones back where those are
    // still free. Where not, the log says so: a device number noted before
    // (a tool's configuration, a udev rule) no longer names that partition.
    for (size_t i = 0; i < removed.size(); ++i) {
        const int err = Blkpg(held_fds[removed[i].disk], BLKPG_ADD_PARTITION, removed[i].part);
        if (err != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Partition %d could not be shown again: %s",
                     removed[i].part.number, strerror(err));
            if (result == 0) result = OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
    }
    for (size_t d = 0; d < disks.size(); ++d) {
        std::vector<KernelPartition> now;
        bool read = false;
        for (size_t i = 0; i < removed.size(); ++i) {
            if (removed[i].disk != d) continue;
            if (!read) now = KernelPartitions(disks[d].target_name);
            read = true;
            const KernelPartition& was = removed[i].part;
            for (size_t k = 0; k < now.size(); ++k) {
                if (now[k].number != was.number || now[k].dev == was.dev) continue;
                TraceLog(__FILE__, __LINE__, __FUNCTION__,
                         "Partition %d of disk[%s] is back with device number %u:%u instead of %u:%u.",
                         was.number, disks[d].target_path.c_str(), major(now[k].dev), minor(now[k].dev),
                         major(was.dev), minor(was.dev));
            }
        }
    }
    return result;
}

void OzmPartManagerLinux::SettleProbes() {
    // Putting partitions back, and closing them after a write (vgremove),
    // raises device events; udev's workers then open the partitions to
    // probe them. udevadm waits until every queued event is handled; where
    // no udev runs it returns at once.
    const bl::BlCommandResult r = RunChange(std::vector<std::string>{"udevadm", "settle", "--timeout=60"});
    if (!r.Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "udevadm settle: %s", Outcome(r).c_str());
    }
}

bool OzmPartManagerLinux::RestoreMBRData(const char* buffer, int len, int held_fd, const std::string& boot_disk) {
    std::vector<char> back(static_cast<size_t>(len));
    if (len <= 0 || pwrite(held_fd, buffer, static_cast<size_t>(len), 0) != static_cast<ssize_t>(len) ||
        fsync(held_fd) != 0 || pread(held_fd, &back[0], back.size(), 0) != static_cast<ssize_t>(len) ||
        std::memcmp(&back[0], buffer, back.size()) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Writing the boot code to disk[%s] failed.", boot_disk.c_str());
        return false;
    }
    return true;
}

bool OzmPartManagerLinux::SwapOff(const std::vector<std::string>& target_paths,
                                  std::vector<std::string>* turned_off) {
    std::set<dev_t> targets;
    std::string reason;
    if (!OzmPartTargetSet::CollectTargetDevices(target_paths, &targets, &reason)) return true;  // refused later
    std::vector<OwnSwap> own;
    {
        std::lock_guard<std::mutex> lock(g_own_swap_mutex);
        own = g_own_swaps;
    }
    for (size_t i = 0; i < own.size(); ++i) {
        if (targets.count(own[i].dev) == 0) continue;
        if (!IsActiveSwap(own[i].dev)) {
            ForgetOwnSwap(own[i].dev);
            continue;
        }
        // The node may name another device by now: turned off by number.
        struct stat st;
        if (stat(own[i].path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != own[i].dev) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Swap[%s] turned on earlier is no longer under that name.",
                     own[i].path.c_str());
            return false;
        }
        const bl::BlCommandResult r = RunChange(std::vector<std::string>{"swapoff", own[i].path});
        if (!r.Succeeded()) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Turn off swap[%s] failed (%s).", own[i].path.c_str(),
                     Outcome(r).c_str());
            return false;
        }
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Swap[%s], turned on by an earlier rebuild, is off.",
                 own[i].path.c_str());
        ForgetOwnSwap(own[i].dev);
        turned_off->push_back(own[i].path);
    }
    return true;
}

void OzmPartManagerLinux::SwapOn() {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "----------------------------->swap:%s", _swap_vol.c_str());
    if (_swap_vol.empty()) return;
    bl::BlCommandOptions options;
    options.stderr_mode = bl::BlCommandOptions::STDERR_MERGE;
    options.timeout_ms = bl::BlStorageSettings::RepairTimeoutMs();  // mkswap writes the whole signature area
    std::string reason;
    if (!bl::BlTargetGuard::CheckTarget(_swap_vol, &reason) ||
        !bl::BlRunCommand(std::vector<std::string>{"mkswap", _swap_vol}, options).Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Format swap[%s] failed.", _swap_vol.c_str());
        return;
    }
    const bl::BlCommandResult on = RunChange(std::vector<std::string>{"swapon", _swap_vol});
    if (!on.Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Turn on swap[%s] faild.", _swap_vol.c_str());
    } else {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Set swap[%s] ok.", _swap_vol.c_str());
        _swap_turned_on = true;
        RememberOwnSwap(_swap_vol);
    }
}

void OzmPartManagerLinux::UndoActivation() {
    if (_swap_turned_on) {
        struct stat st;
        const bool known = stat(_swap_vol.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        const bl::BlCommandResult r = RunChange(std::vector<std::string>{"swapoff", _swap_vol});
        if (r.Succeeded()) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Swap[%s] is off again.", _swap_vol.c_str());
            if (known) ForgetOwnSwap(st.st_rdev);
            _swap_turned_on = false;
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Turn off swap[%s] failed (%s).", _swap_vol.c_str(),
                     Outcome(r).c_str());
        }
    }
    bl::BlLvmManager& lvm = bl::BlSingleton<bl::BlLvmManager>::Instance();
    for (size_t i = 0; i < _created_groups.size(); ++i) {
        if (lvm.DeactivateVG(_created_groups[i].c_str())) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Volume group[%s] is inactive again.",
                     _created_groups[i].c_str());
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Deactivate vg[%s] failed.", _created_groups[i].c_str());
        }
    }
    _created_groups.clear();
}

std::string OzmPartManagerLinux::RebuildChanges() const { return _rebuild_changes; }

int OzmPartManagerLinux::RestorePartitonInfo(const std::string& part_info,
                                             const std::vector<OzmDiskTarget>& disk_pair_list) {
    _rebuild_changes.clear();
    if (!JsonToDiskObject(part_info) || !JsonToVGObject(part_info)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "The partition document cannot be read; nothing is rebuilt.");
        return OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED;
    }
    for (size_t i = 0; i < _disk_info.size(); ++i) {
        if (_disk_info[i]._is_boot == 1) _boot_disk = _disk_info[i]._path;
    }

    std::vector<RebuildDisk> disks;
    int result = PlanRebuild(disk_pair_list, &disks);
    if (result != 0) return result;

    std::vector<std::string> target_paths;
    for (size_t i = 0; i < disks.size(); ++i) target_paths.push_back(disks[i].target_path);
    // Declared before the holds: on a refusal the disks are released first,
    // then what was turned off comes back.
    ChangesBeforeWrite changes;
    std::vector<std::string> swaps_off;
    const bool swaps_ok = SwapOff(target_paths, &swaps_off);
    changes.SwapTurnedOff(swaps_off);
    if (!swaps_ok) return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
    std::string reason;
    if (!OzmPartTargetSet::CheckTargetDisks(target_paths, &reason)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Target disks refused: %s", reason.c_str());
        return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
    }
    std::set<dev_t> targets;
    if (!OzmPartTargetSet::CollectTargetDevices(target_paths, &targets, &reason)) {
        return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
    }
    bl::BlVgIdentityList old_groups;
    result = PlanVolumeGroups(disks, targets, &old_groups);
    if (result != 0) return result;

    // The old groups lie wholly on the targets and nothing on them is
    // mounted or swap (both checked above): an earlier attempt's or the old
    // system's, about to be removed. Their active volumes would keep every
    // disk below them from being held.
    bl::BlLvmManager& lvm = bl::BlSingleton<bl::BlLvmManager>::Instance();
    for (size_t i = 0; i < old_groups.size(); ++i) {
        if (!lvm.DeactivateVGByUuid(old_groups[i].vg_uuid)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Deactivate vg[%s] (uuid %s) on the target disks failed.",
                     old_groups[i].vg_name.c_str(), old_groups[i].vg_uuid.c_str());
            return OZM_ERROR_CDP_RESTORE_LVM;
        }
        changes.GroupDeactivated(old_groups[i].vg_uuid, old_groups[i].any_active);
    }

    DiskHolds holds;
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!holds.Take(disks[i].target_path, disks[i].target_dev)) {
            return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
        }
    }
    result = DelPartTable(disks, holds.Fds(), !old_groups.empty());
    if (result != 0) return result;
    // From the first removal on, a refusal says what is gone.
    ChangesMade changed(&_rebuild_changes);
    if (!old_groups.empty()) {
        for (size_t i = 0; i < old_groups.size(); ++i) {
            if (!lvm.RemoveVGByUuid(old_groups[i].vg_uuid)) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Remove vg[%s] (uuid %s) on the target disks failed.",
                         old_groups[i].vg_name.c_str(), old_groups[i].vg_uuid.c_str());
                return OZM_ERROR_CDP_RESTORE_LVM;
            }
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Volume group[%s] (uuid %s) on the target disks is removed.",
                     old_groups[i].vg_name.c_str(), old_groups[i].vg_uuid.c_str());
            changes.GroupRemoved(old_groups[i].vg_uuid);
            changed.GroupRemoved(old_groups[i].vg_name, old_groups[i].vg_uuid);
        }
        // The partitions were back for vgremove, and anything may have
        // opened one since the check (udev probes every partition put back
        // and every one written): a table committed under an open partition
        // reaches the disk but not the kernel. So they are taken out again,
        // once the probes are done, right before the commit; one that is
        // still open refuses the rebuild with no table written.
        SettleProbes();
        result = DelPartTable(disks, holds.Fds(), false);
        if (result != 0) return result;
    }
    changes.Keep();
    for (size_t i = 0; i < disks.size(); ++i) {
        result = CreatePartTable(disks[i], true);
        // A commit that failed may have reached the disk all the same.
        if (result == 0) {
            changed.TableWritten(disks[i].target_path);
        } else {
            changed.TableWritten(disks[i].target_path + " (its write failed, perhaps in part)");
        }
        if (result != 0) return result;
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        result = VerifyKernelView(disks[i]);
        if (result != 0) return result;
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!disks[i].boot_disk) continue;
        _boot_target_disk = disks[i].target_path;
        if (!disks[i].boot_sector) continue;
        if (!RestoreMBRData(_mbr_data, static_cast<int>(kBOOT_CODE_BYTES), holds.Fd(i), disks[i].target_path)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "restore mbr data failed");
            return OZM_ERROR_CDP_RESTORE_MBR_FAILED;
        }
    }
    holds.Release();

    // The partitions changed: their device numbers are those of now.
    targets.clear();
    if (!OzmPartTargetSet::CollectTargetDevices(target_paths, &targets, &reason)) {
        return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
    }
    result = RecreateVolumeGroups(targets);
    if (result != 0) {
        // Created volumes are active: the next attempt must be able to hold
        // their disks.
        UndoActivation();
        return result;
    }
    changed.Done();
    // The metadata cache learns of the new groups; its absence (systems
    // without it) changes nothing.
    const bl::BlCommandResult restart = RunChange(std::vector<std::string>{"service", "lvm2-lvmetad", "restart"});
    if (!restart.Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "service lvm2-lvmetad restart: %s", Outcome(restart).c_str());
    }
    SwapOn();
    return 0;
}
