#include "libbasic/bl_storagemgt.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "bl_storage_internal.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"

namespace bl {

// The pools and the disk members log under the storage manager's unit name,
// the one its log lines have always carried.
const char kLogUnit[] = "bl_storage_linux.cpp";

const char* const lvname = "lv";

namespace {

using storage_internal::Joined;
using storage_internal::Lines;
using storage_internal::RunTool;
using storage_internal::Words;

const uint64_t kPV_MIN_SECTORS = 4096;  // 2 MiB, the smallest usable device
const char kFSTAB[] = "/etc/fstab";
const char kFSTAB_TEMP[] = "/etc/fstabtmp";
const char kFSTAB_OPTIONS[] = "rw,relatime,user_xattr,barrier=1,data=ordered";

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string LvPath(const std::string& vg) { return "/dev/" + vg + "/" + lvname; }
std::string MapperPath(const std::string& vg) {
    return "/dev/mapper/" + BlLvmManager::GetLvFullName(vg, lvname);
}

// One run of a program that is waited for; success is exit status 0.
// whole_fs: the program works through a whole file system (mkfs, fsck) and
// gets the repair time-out, not the short one of a change.
bool RunWaited(const std::vector<std::string>& argv, bool whole_fs = false) {
    BlCommandResult result =
        whole_fs ? storage_internal::RunRepairTool(argv, true) : RunTool(argv, false, true);
    if (storage_internal::Succeeded(result)) return true;
    TraceLog(kLogUnit, __LINE__, __FUNCTION__, "cmd = %s, errno = %d\n", Joined(argv).c_str(),
             result.ExitCode() >= 0 ? result.ExitCode() : result.start_error);
    if (!result.output.empty()) TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s", result.output.c_str());
    return false;
}

// A program whose command line is printed before it runs, as the disk
// helpers print theirs.
BlCommandResult RunPrinted(const std::vector<std::string>& argv) {
    std::cout << Joined(argv) << " \n " << std::flush;
    return RunTool(argv, false, true);
}

// A directory as it appears in a mount table or /etc/fstab: absolute, without
// a trailing '/' (except "/" itself).
std::string NormalDir(std::string dir) {
    while (dir.size() > 1 && dir[dir.size() - 1] == '/') dir.erase(dir.size() - 1);
    return dir;
}

bool IsAbsoluteDir(const std::string& dir) {
    return !dir.empty() && dir[0] == '/' && dir.size() < PATH_MAX && dir.find('\0') == std::string::npos;
}

// /etc/fstab field text: blanks, tabs, line ends, backslashes and other
// control characters as \ooo, so that a directory stays one field of one line.
std::string EncodeFstabField(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == '\\' || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\%03o", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The entries of the system's mount table, in mount order.
bool ReadMounts(std::vector<storage_internal::MountEntry>* entries) {
    return storage_internal::ReadMountTable(BlSysPaths::Get("/proc/mounts"), entries);
}

// The directory as the kernel records it: mount(8) resolves symbolic links,
// so a directory given through one is listed under its target.
std::string RealDir(const std::string& dir) {
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return NormalDir(dir);
    return resolved;
}

// Whether two directory texts name one directory (an entry written through
// a link names the link's target).
bool SameDir(const std::string& listed, const std::string& dir) {
    return NormalDir(listed) == NormalDir(dir) || NormalDir(listed) == RealDir(dir) ||
           RealDir(listed) == RealDir(dir);
}

// The device mounted topmost at `dir`; false when nothing is mounted there.
bool TopMountAt(const std::string& dir, std::string* source) {
    std::vector<storage_internal::MountEntry> entries;
    if (!ReadMounts(&entries)) return false;
    bool found = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (SameDir(entries[i].mount_point, dir)) {
            *source = entries[i].source;
            found = true;
        }
    }
    return found;
}

// Two device paths name one device: equal texts, or block nodes with one
// device number.
bool SameDevice(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISBLK(sa.st_mode) &&
           S_ISBLK(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

bool ReadWhole(const std::string& path, std::string* out) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    *out = text.str();
    return true;
}

// Puts `content` in place of the file at `path` through a new temporary
// file named `temp` and a unique suffix (same directory); on any failure the
// file keeps its old content. The caller holds the file's edit lock.
bool ReplaceFile(const std::string& path, const std::string& temp, const std::string& content) {
    const int err = BlFile::BlFileReplace(path, content, 0644, temp);
    if (err != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", err);
        return false;
    }
    return true;
}

// The device number of a block device node (links followed).
bool DeviceNumber(const std::string& path, dev_t* dev) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *dev = st.st_rdev;
    return true;
}

// Whether an /etc/fstab source names the pool's LV: by one of the two names
// the LV has, or (while its node exists) by its device number.
bool IsPoolSource(const std::string& source, const std::string& vg, bool have_dev, dev_t lv_dev) {
    if (source == MapperPath(vg) || source == LvPath(vg)) return true;
    if (!have_dev) return false;
    const std::set<dev_t> named = BlTargetGuard::ResolveSource(source);
    return named.count(lv_dev) != 0;
}

// The text of /etc/fstab without the pool's own entries: those at `dir`
// (any directory when `dir` is empty) whose source is the pool's LV.
// Comments, blank lines and every other entry stay byte for byte; entries at
// `dir` with another source are counted in *foreign and kept.
std::string WithoutPoolEntries(const std::string& text, const std::string& dir, const std::string& vg, int* dropped,
                               int* foreign) {
    dev_t lv_dev = 0;
    const bool have_dev = DeviceNumber(MapperPath(vg), &lv_dev) || DeviceNumber(LvPath(vg), &lv_dev);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(pos, next - pos);
        std::vector<std::string> fields = Words(line);
        bool drop = false;
        if (fields.size() >= 2 && fields[0][0] != '#') {
            const bool at_dir = dir.empty() || SameDir(storage_internal::DecodeMountText(fields[1]), dir);
            const bool ours = IsPoolSource(storage_internal::DecodeMountText(fields[0]), vg, have_dev, lv_dev);
            if (at_dir && ours) {
                drop = true;
                ++*dropped;
            } else if (at_dir && !dir.empty()) {
                ++*foreign;
            }
        }
        if (!drop) out += line;
        pos = next;
    }
    return out;
}

// The pool whose LV a mount-table source names ("/dev/mapper/<vg>-lv", with
// the '-' of the VG name doubled, or "/dev/<vg>/lv"); empty for any other.
std::string PoolOfSource(const std::string& source) {
    const std::string mapper = "/dev/mapper/";
    const std::string suffix = std::string("-") + lvname;
    if (StartsWith(source, mapper) && source.size() > mapper.size() + suffix.size() &&
        source.compare(source.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string doubled = source.substr(mapper.size(), source.size() - mapper.size() - suffix.size());
        std::string vg;
        for (size_t i = 0; i < doubled.size(); ++i) {
            vg += doubled[i];
            if (doubled[i] == '-') {
                if (i + 1 >= doubled.size() || doubled[i + 1] != '-') return std::string();
                ++i;
            }
        }
        return BlStorageNames::IsValidLvmName(vg) && MapperPath(vg) == source ? vg : std::string();
    }
    const std::vector<std::string> parts = {"/dev/", "/" + std::string(lvname)};
    if (StartsWith(source, "/dev/") && source.size() > 5 + parts[1].size() &&
        source.compare(source.size() - parts[1].size(), parts[1].size(), parts[1]) == 0) {
        const std::string vg = source.substr(5, source.size() - 5 - parts[1].size());
        return BlStorageNames::IsValidLvmName(vg) && vg.find('/') == std::string::npos ? vg : std::string();
    }
    return std::string();
}

// Reads the udev database record of a device: the older layout (one file
// per device name) when its directory exists, else the newer one keyed by
// device numbers.
std::string UdevRecordPath(const std::string& name, unsigned int major_number, unsigned int minor_number) {
    const std::string old_db = BlSysPaths::Get("/dev/.udev/db");
    struct stat st;
    if (stat(old_db.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return old_db + "/block:" + name;
    char key[64];
    snprintf(key, sizeof(key), "/run/udev/data/b%u:%u", major_number, minor_number);
    return BlSysPaths::Get(key);
}

// The numbers of a device named in /proc/partitions.
bool PartitionNumbers(const std::string& name, unsigned int* major_number, unsigned int* minor_number) {
    FILE* f = fopen(BlSysPaths::Get("/proc/partitions").c_str(), "re");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
        unsigned int ma = 0, mi = 0;
        char dev[128];
        if (sscanf(line, " %u %u %*u %127s", &ma, &mi, dev) == 3 && name == dev) {
            *major_number = ma;
            *minor_number = mi;
            found = true;
        }
    }
    fclose(f);
    return found;
}

std::string UdevRecordOfName(const std::string& name) {
    unsigned int ma = 0, mi = 0;
    if (!PartitionNumbers(name, &ma, &mi)) {
        // Only the older layout can be found without the numbers.
        return BlSysPaths::Get("/dev/.udev/db/block:" + name);
    }
    return UdevRecordPath(name, ma, mi);
}

// The storage type from the by-path links a udev record names.
BLStorageType TypeFromUdevText(const std::string& text) {
    const size_t fc = text.find("-fc-");
    const size_t iscsi = text.find("-iscsi-");
    if (fc == std::string::npos && iscsi == std::string::npos) return BL_ST_LOCAL;
    if (iscsi == std::string::npos || (fc != std::string::npos && fc < iscsi)) return BL_ST_FC_SAN;
    return BL_ST_IP_SAN;
}

// The value of the last "E:<key>=" line of a udev record; false when the
// record cannot be read. The value has no line end.
bool UdevValue(const std::string& record, const std::string& key, std::string* value, bool* present) {
    std::ifstream in(record.c_str());
    if (!in) return false;
    std::string line;
    const std::string prefix = "E:" + key + "=";
    while (std::getline(in, line)) {
        if (!line.empty() && line[line.size() - 1] == '\r') line.erase(line.size() - 1);
        if (StartsWith(line, prefix)) {
            *value = line.substr(prefix.size());
            *present = true;
        }
    }
    return true;
}

bool ReadNumberFile(const std::string& path, uint64_t* value) {
    std::ifstream in(path.c_str());
    unsigned long long n = 0;
    if (!(in >> n)) return false;
    *value = n;
    return true;
}

// A partition of `disk` by name: the disk's name followed by its partition
// number ("p" between the two when the disk's name ends in a digit).
bool IsOwnPartition(const std::string& disk, const std::string& name) {
    if (!StartsWith(name, disk) || name.size() == disk.size()) return false;
    size_t pos = disk.size();
    if (!disk.empty() && isdigit(static_cast<unsigned char>(disk[disk.size() - 1]))) {
        if (name[pos] != 'p') return false;
        ++pos;
    }
    if (pos >= name.size()) return false;
    for (size_t i = pos; i < name.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// The disk's own volumes from /proc/partitions; `mounted_only` keeps those
// with a mount directory.
int CollectVolumes(const std::string& disk, std::vector<BlSanVolumeInfo>& volumes, bool mounted_only) {
    if (!volumes.empty()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s", "");
        return 0;
    }
    FILE* f = fopen(BlSysPaths::Get("/proc/partitions").c_str(), "re");
    if (f == nullptr) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return 0;
    }
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned int ma = 0, mi = 0;
        char dev[128];
        if (sscanf(line, " %u %u %*u %127s", &ma, &mi, dev) != 3) continue;
        const std::string name = dev;
        if (StartsWith(name, "sr") || StartsWith(name, "dm")) continue;
        if (name != disk && !IsOwnPartition(disk, name)) continue;
        if (!BlStorageNames::IsValidDeviceName(name)) continue;
        BlSanVolumeInfo volume;
        volume.dev_path = "/dev/" + name;
        if (getPartitionInfo(name, volume) != 0) {
            std::cout << "faile to getPartitionInfo" << std::endl;
            continue;
        }
        // Offsets and sizes from sysfs, where the kernel keeps them for every
        // partition (udev records them only where particular rules run).
        uint64_t start = 0, size = 0;
        if (name == disk) {
            volume.disk_offset = 0;
        } else if (ReadNumberFile(BlSysPaths::Get("/sys/block/" + disk + "/" + name + "/start"), &start)) {
            volume.disk_offset = start * 512;
        }
        const std::string size_file =
            name == disk ? "/sys/block/" + disk + "/size" : "/sys/block/" + disk + "/" + name + "/size";
        if (ReadNumberFile(BlSysPaths::Get(size_file), &size)) volume.total_size = size * 512;
        std::vector<std::string> dirs;
        const int rc = getMountInfo(volume.dev_path, dirs);
        volume.accessPath = dirs;
        if (mounted_only && (rc != 0 || dirs.empty())) continue;
        volumes.push_back(volume);
    }
    fclose(f);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device filters and probes.

int IsBusy(const std::string& dev_path, int& flag) {
    int fd = open(dev_path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        flag = 1;
    } else {
        close(fd);
    }
    return 0;
}

int IsParted(const std::string& dev_path, int& flag) {
    int fd = open(dev_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "devpath = %s, errno = %d\n", dev_path.c_str(), errno);
        return -1;
    }
    unsigned char sector[512];
    memset(sector, 0, sizeof(sector));
    const ssize_t n = pread(fd, sector, sizeof(sector), 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof(sector))) return 0;
    // The sector counts of the four MBR entries (entries at 446, 16 bytes
    // each, count at entry offset 12); a protective GPT entry counts too.
    for (int entry = 0; entry < 4; ++entry) {
        const int at = 446 + 16 * entry + 12;
        if (sector[at] != 0 || sector[at + 1] != 0 || sector[at + 2] != 0 || sector[at + 3] != 0) {
            flag = 1;
            break;
        }
    }
    return 0;
}

int IsMounted(const std::string& dev_path, int& flag) {
    FILE* table = setmntent(BlSysPaths::Get("/proc/mounts").c_str(), "re");
    if (table == nullptr) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return -1;
    }
    struct mntent entry;
    char buffer[4096];
    while (getmntent_r(table, &entry, buffer, sizeof(buffer)) != nullptr) {
        if (dev_path == entry.mnt_fsname) {
            flag = 1;
            break;
        }
    }
    endmntent(table);
    return 0;
}

int IsSizeTooSmall(const std::string& dev_path, int& flag) {
    int fd = open(dev_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "devpath = %s, errno = %d\n", dev_path.c_str(), errno);
        return -1;
    }
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        close(fd);
        return -1;
    }
    if (bytes / 512 < kPV_MIN_SECTORS) flag = 1;
    close(fd);
    return 0;
}

int IsAddedToVG(const std::string& dev_path, int& flag) {
    BlLvmManager lvm;
    if (!lvm.GetVGByDevice(dev_path).empty()) flag = 1;
    return 0;
}

int HasSignature(const std::string& dev_path, int& flag) {
    // blkid's exit code when it found no signature at all.
    const int kNOTHING_FOUND = 2;
    const std::vector<std::string> argv = {"blkid", "-p", "-o", "export", dev_path};
    const BlCommandResult result = RunTool(argv, true, false);
    if (storage_internal::Completed(result) && result.ExitCode() == kNOTHING_FOUND) return 0;
    if (!storage_internal::Succeeded(result)) {
        // Two competing signatures, an unreadable device, no blkid: nothing
        // says the device is free.
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "cmd = %s, errno = %d\n", Joined(argv).c_str(),
                 result.ExitCode());
        return -1;
    }
    for (const std::string& line : Lines(result.output)) {
        if (StartsWith(line, "TYPE=") || StartsWith(line, "PTTYPE=")) {
            flag = 1;
            break;
        }
    }
    return 0;
}

int IsInFstab(const std::string& dev_path, int& flag) {
    const std::string fstab = BlSysPaths::Get(kFSTAB);
    struct stat st;
    if (stat(fstab.c_str(), &st) != 0 && errno == ENOENT) return 0;
    std::string text;
    dev_t dev = 0;
    if (!ReadWhole(fstab, &text) || !DeviceNumber(dev_path, &dev)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "devpath = %s, errno = %d\n", dev_path.c_str(), errno);
        return -1;
    }
    // The device, its partitions and what is built on them.
    const std::set<dev_t> stack = BlTargetGuard::DeviceStack(dev);
    for (const std::string& line : Lines(text)) {
        const std::vector<std::string> fields = Words(line);
        if (fields.size() < 2 || fields[0][0] == '#') continue;
        const std::string source = storage_internal::DecodeMountText(fields[0]);
        const std::set<dev_t> named = BlTargetGuard::ResolveSource(source);
        bool hit = source == dev_path || named.count(dev) != 0;
        for (std::set<dev_t>::const_iterator it = named.begin(); !hit && it != named.end(); ++it) {
            hit = stack.count(*it) != 0;
        }
        if (hit) {
            TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s is named in /etc/fstab: %s", dev_path.c_str(),
                     line.c_str());
            flag = 1;
            break;
        }
    }
    return 0;
}

int ScanAvailStorageFilter(const std::string& dev_path, int& flag) {
    int (*const kFILTERS[])(const std::string&, int&) = {IsBusy,         IsParted,    HasSignature, IsMounted,
                                                          IsSizeTooSmall, IsAddedToVG, IsInFstab};
    for (size_t i = 0; i < sizeof(kFILTERS) / sizeof(kFILTERS[0]); ++i) {
        const int rc = kFILTERS[i](dev_path, flag);
        if (rc != 0 || flag != 0) return rc;
    }
    return 0;
}

int GetSNbyDevPath(const std::string& dev_path, unsigned int major_number, unsigned int minor_number,
                   std::string& SN) {
    unsigned long start = 0;
    int fd = open(dev_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct hd_geometry geometry;
        if (ioctl(fd, HDIO_GETGEO, &geometry) == 0) start = geometry.start;
        close(fd);
    }
    const std::string name = dev_path.substr(dev_path.rfind('/') + 1);
    // Drivers without a geometry (loop, virtio, device-mapper) still have
    // their partitions' starts in sysfs.
    uint64_t sysfs_start = 0;
    if (start == 0 && ReadNumberFile(BlSysPaths::Get("/sys/class/block/" + name + "/start"), &sysfs_start)) {
        start = static_cast<unsigned long>(sysfs_start);
    }
    std::string serial;
    bool present = false;
    if (!UdevValue(UdevRecordPath(name, major_number, minor_number), "ID_SERIAL", &serial, &present)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return -1;
    }
    if (!present) return 0;
    if (start != 0) serial += "+" + std::to_string(start);
    SN = serial;
    return 0;
}

int GetAvailStorageSize(const std::string& dev_path, uint64_t& size) {
    int fd = open(dev_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "devpath = %s, errno = %d\n", dev_path.c_str(), errno);
        return -1;
    }
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        unsigned long sectors = 0;
        bytes = ioctl(fd, BLKGETSIZE, &sectors) == 0 ? static_cast<uint64_t>(sectors) * 512 : 0;
    }
    size = bytes;
    close(fd);
    return 0;
}

int GetAvailStorageType(unsigned int major_number, unsigned int minor_number, BLStorageType& type) {
    // Without a name only the newer layout can be found.
    char key[64];
    snprintf(key, sizeof(key), "/run/udev/data/b%u:%u", major_number, minor_number);
    std::string text;
    if (!ReadWhole(BlSysPaths::Get(key), &text)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return -1;
    }
    type = TypeFromUdevText(text);
    return 0;
}

int IsFCSAN(unsigned int major_number, unsigned int minor_number, int& flag) {
    BLStorageType type = BL_ST_UNKOWN;
    if (GetAvailStorageType(major_number, minor_number, type) != 0) return -1;
    if (type == BL_ST_FC_SAN) flag = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// LVM and file-system steps.

namespace {

// A new member must be free: no file system, RAID, LUKS or partition-table
// signature, not mounted, not named in /etc/fstab, no PV already.
bool IsFree(const std::string& dev_path) {
    int flag = 0;
    if (!BlStorageNames::IsValidDevicePath(dev_path) || ScanAvailStorageFilter(dev_path, flag) != 0 || flag != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s is not free for a pool", dev_path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int CreateVG(const std::string& pool_name, const std::string& dev_path, std::string& pool_id) {
    if (!BlStorageNames::IsValidLvmName(pool_name) || !IsFree(dev_path)) return -1;
    BlLvmManager lvm;
    BlVG vg;
    if (lvm.CreateVG(pool_name.c_str(), std::vector<std::string>(1, dev_path)) &&
        lvm.GetVGDetail(pool_name.c_str(), vg) && lvm.CreateLV(lvname, vg.vg_size, pool_name.c_str())) {
        pool_id = vg.vg_uuid;
        return 0;
    }
    return -1;
}

int RemoveVG(const std::string& vg_name) {
    BlLvmManager lvm;
    return lvm.RemoveVG(vg_name.c_str()) ? 0 : -1;
}

int AddDevToVG(const std::string& vg_name, const std::string& dev_path) {
    if (!BlStorageNames::IsValidLvmName(vg_name) || !IsFree(dev_path)) return -1;
    BlLvmManager lvm;
    BlVG vg;
    if (lvm.AddPV(vg_name.c_str(), dev_path.c_str()) && lvm.GetVGDetail(vg_name.c_str(), vg) &&
        ResizeLVbyCmd(vg_name, vg.vg_size) == 0) {
        return 0;
    }
    return -1;
}

int ResizeLVbyCmd(const std::string& vg_name, uint64_t size) {
    if (!BlStorageNames::IsValidLvmName(vg_name)) return -1;
    std::vector<std::string> argv = {"lvresize", "-L", std::to_string(size >> 20) + "M", LvPath(vg_name)};
    return RunWaited(argv) ? 0 : -1;
}

int MKFS(const std::string& vg_name) {
    if (!BlStorageNames::IsValidLvmName(vg_name)) return -1;
    return RunWaited({"mkfs.ext4", LvPath(vg_name)}, true) ? 0 : -1;
}

int FSCK(const std::string& vg_name) {
    if (!BlStorageNames::IsValidLvmName(vg_name)) return -1;
    const std::vector<std::string> argv = {"fsck", "-f", "-y", LvPath(vg_name)};
    TraceLog(kLogUnit, __LINE__, __FUNCTION__, "fsck cmd: %s", Joined(argv).c_str());
    return RunWaited(argv, true) ? 0 : -1;
}

int FSRS(const std::string& vg_name) {
    if (!BlStorageNames::IsValidLvmName(vg_name)) return -1;
    const std::vector<std::string> lvs = {"lvs", "--noheadings", "--nosuffix", "--units=b", "-o",
                                          "lv_path,lv_size", vg_name};
    BlCommandResult result = RunTool(lvs, true, false);
    // A failed lvs, or a VG without an LV, leaves the file system ungrown:
    // a failure, not a success.
    if (!storage_internal::Succeeded(result)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "cmd = %s, errno = %d\n", Joined(lvs).c_str(),
                 result.ExitCode());
        return -1;
    }
    std::vector<std::string> lines;
    for (const std::string& line : Lines(result.output)) {
        if (!Words(line).empty()) lines.push_back(line);
    }
    if (lines.empty()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "no logical volume in %s", vg_name.c_str());
        return -1;
    }
    if (lines.size() != 1) return 0;
    const std::vector<std::string> words = Words(lines[0]);
    if (words.size() < 2) return -1;
    char* end = nullptr;
    errno = 0;
    const long long size = strtoll(words[1].c_str(), &end, 10);
    if (words[0].empty() || errno != 0 || *end != '\0' || size <= 0) return -1;
    if (!BlStorageNames::IsValidDevicePath(words[0])) return -1;
    const std::vector<std::string> grow = {"resize2fs", words[0],
                                           std::to_string(static_cast<uint64_t>(size) >> 20) + "M"};
    // Growing works through the whole file system: the generous limit.
    BlCommandResult grown = storage_internal::RunRepairTool(grow, true);
    if (storage_internal::Succeeded(grown)) return 0;
    TraceLog(kLogUnit, __LINE__, __FUNCTION__, "cmd = %s, errno = %d\n", Joined(grow).c_str(), grown.ExitCode());
    return -1;
}

// ---------------------------------------------------------------------------
// Pools.

bool Storagemgt::ScanAllAvailStorages(std::list<StorageDevGen>& devs) {
    if (!devs.empty()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s", "");
        return false;
    }
    FILE* f = fopen(BlSysPaths::Get("/proc/partitions").c_str(), "re");
    if (f == nullptr) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return false;
    }
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned int ma = 0, mi = 0;
        char dev[128];
        if (sscanf(line, " %u %u %*u %127s", &ma, &mi, dev) != 3) continue;
        const std::string name = dev;
        if (StartsWith(name, "sr") || StartsWith(name, "dm")) continue;
        if (!BlStorageNames::IsValidDeviceName(name)) continue;
        const std::string path = "/dev/" + name;
        int flag = 0;
        if (ScanAvailStorageFilter(path, flag) != 0 || flag != 0) continue;
        StorageDevGen record;
        GetSNbyDevPath(path, ma, mi, record.SN);
        record.devpath = path;
        GetAvailStorageType(ma, mi, record.devtype);
        GetAvailStorageSize(path, record.devsize);
        devs.push_back(record);
    }
    fclose(f);
    return true;
}

bool Storagemgt::CreatePool(const std::string& pool_name, const std::string& dev_path, StoragePoolGen& pool) {
    int rc = CreateVG(pool_name, dev_path, pool.pool_id);
    if (rc != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "rc = %d\n", rc);
        return false;
    }
    rc = MKFS(pool_name);
    if (rc != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "rc = %d\n", rc);
        return false;
    }
    pool.pool_name = pool_name;
    return true;
}

namespace {

bool PoolIsMounted(const std::string& vg);

// A group as CreatePool makes it: one LV, "lv", and that one neither open
// nor mounted. Anything else holds someone's data.
bool IsIdlePool(const std::string& vg) {
    const std::vector<std::string> argv = {"lvs", "--noheadings", "-o", "lv_name,lv_attr", vg};
    const BlCommandResult result = RunTool(argv, true, false);
    if (!storage_internal::Succeeded(result)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "cmd = %s, errno = %d\n", Joined(argv).c_str(),
                 result.ExitCode());
        return false;
    }
    std::vector<std::vector<std::string> > lvs;
    for (const std::string& line : Lines(result.output)) {
        const std::vector<std::string> words = Words(line);
        if (!words.empty()) lvs.push_back(words);
    }
    if (lvs.size() != 1 || lvs[0][0] != lvname) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s is no pool: it holds %zu logical volumes, not one \"%s\"",
                 vg.c_str(), lvs.size(), lvname);
        return false;
    }
    // The sixth attribute character is 'o' while the LV is open.
    if (lvs[0].size() < 2 || lvs[0][1].size() < 6 || lvs[0][1][5] == 'o' || PoolIsMounted(vg)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "the pool %s is open or mounted", vg.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool Storagemgt::DestroyPool(const std::string& pool_name) {
    if (!BlStorageNames::IsValidLvmName(pool_name) || !IsIdlePool(pool_name)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "rc = %d\n", -1);
        return false;
    }
    // The pool's /etc/fstab entry goes with it: a line naming a device that
    // no longer exists stops the next boot. Matched while the LV still has
    // its node, written once the group is gone. Another editor's change
    // made meanwhile would be lost with the old text: the lock is held from
    // the read to the write.
    const std::string fstab = BlSysPaths::Get(kFSTAB);
    BlFile::BlFileEditLock lock(fstab);
    if (!lock.Locked()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", lock.error());
        return false;
    }
    BlFile::BlFileRemoveLeftovers(fstab, BlSysPaths::Get(kFSTAB_TEMP));
    std::string text;
    const bool have_fstab = ReadWhole(fstab, &text);
    int dropped = 0, foreign = 0;
    const std::string content = have_fstab ? WithoutPoolEntries(text, "", pool_name, &dropped, &foreign) : text;
    const int rc = RemoveVG(pool_name);
    if (rc != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "rc = %d\n", rc);
        return false;
    }
    if (dropped != 0 && !ReplaceFile(fstab, BlSysPaths::Get(kFSTAB_TEMP), content)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "the pool %s is removed but its /etc/fstab entry is not",
                 pool_name.c_str());
        return false;
    }
    return true;
}

bool Storagemgt::GetStoragePoolInfo(const std::string& mount_dir, StoragePoolGen& pool) {
    struct statfs st;
    if (statfs(mount_dir.c_str(), &st) != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return false;
    }
    pool.totalsize = static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
    pool.availablesize = static_cast<uint64_t>(st.f_bavail) * st.f_bsize;
    return true;
}

namespace {

// Whether the pool's LV is mounted somewhere, by either of its names or by
// its device number.
bool PoolIsMounted(const std::string& vg) {
    std::vector<storage_internal::MountEntry> entries;
    if (!ReadMounts(&entries)) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& source = entries[i].source;
        if (source == MapperPath(vg) || source == LvPath(vg) ||
            (StartsWith(source, "/dev/") && SameDevice(source, LvPath(vg)))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool Storagemgt::AddDevToPool(const std::string& pool_name, std::string dev_path) {
    int rc = AddDevToVG(pool_name, dev_path);
    if (rc != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "rc = %d\n", rc);
        return false;
    }
    // A mounted ext4 cannot be checked (fsck refuses it) and is grown
    // online; only an unmounted one is checked first.
    if (!PoolIsMounted(pool_name)) {
        rc = FSCK(pool_name);
        if (rc != 0) {
            TraceLog(kLogUnit, __LINE__, __FUNCTION__, "rc = %d\n", rc);
            return false;
        }
    }
    rc = FSRS(pool_name);
    if (rc != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "rc = %d\n", rc);
        return false;
    }
    return true;
}

namespace {

// Whether a member of the pool lies on a SAN: the pool's file system then
// needs the network before it can be mounted.
bool PoolOnSan(const std::string& vg) {
    BlLvmManager lvm;
    BlVG group;
    if (!lvm.ScanVolumeGroupByName(group, vg.c_str())) return false;
    for (size_t i = 0; i < group.pvs.size(); ++i) {
        struct stat st;
        if (stat(group.pvs[i].pv_name.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        BLStorageType type = BL_ST_UNKOWN;
        if (GetAvailStorageType(major(st.st_rdev), minor(st.st_rdev), type) == 0 &&
            (type == BL_ST_FC_SAN || type == BL_ST_IP_SAN)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool Storagemgt::PoolMount(const std::string& pool_name, const std::string& dir_given) {
    // From here on the directory is the one the guard resolved and checked:
    // the mount and the /etc/fstab line get exactly that text.
    std::string mount_dir;
    if (!BlStorageNames::IsValidLvmName(pool_name) || !IsAbsoluteDir(dir_given) ||
        !BlTargetGuard::CheckMountPointFor(dir_given, MapperPath(pool_name), &mount_dir)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused pool \"%s\" at \"%s\"", pool_name.c_str(),
                 dir_given.c_str());
        return false;
    }
    const std::string device = MapperPath(pool_name);
    const std::string fstab = BlSysPaths::Get(kFSTAB);
    BlFile::BlFileEditLock lock(fstab);
    if (!lock.Locked()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", lock.error());
        return false;
    }
    BlFile::BlFileRemoveLeftovers(fstab, BlSysPaths::Get(kFSTAB_TEMP));
    std::string text;
    if (!ReadWhole(fstab, &text)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return false;
    }
    // Another file system's entry at the directory is not ours to replace.
    int dropped = 0, foreign = 0;
    std::string content = WithoutPoolEntries(text, mount_dir, pool_name, &dropped, &foreign);
    if (foreign != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "/etc/fstab mounts another device at %s; pool %s not mounted",
                 mount_dir.c_str(), pool_name.c_str());
        return false;
    }
    // Already mounted there (a retry): a second mount would stack on it.
    std::vector<storage_internal::MountInfoEntry> entries;
    const storage_internal::MountInfoEntry* top = nullptr;
    dev_t lv_dev = 0;
    const bool mounted = storage_internal::ReadMountInfo(&entries) &&
                         (top = storage_internal::TopMount(entries, mount_dir)) != nullptr &&
                         DeviceNumber(device, &lv_dev) && makedev(top->major_number, top->minor_number) == lv_dev;
    if (!mounted) {
        // On the directory that was checked, as it was checked.
        storage_internal::CheckedMount request;
        request.source = device;
        request.dir = mount_dir;
        request.fs_type = "ext4";
        std::string why;
        if (storage_internal::MountChecked(request, &why) < 0) {
            TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
            TraceLog(kLogUnit, __LINE__, __FUNCTION__, "pool %s not mounted at %s: %s", pool_name.c_str(),
                     mount_dir.c_str(), why.c_str());
            return false;
        }
    }
    // nofail: a missing pool device must not stop the boot; _netdev: a SAN
    // member is there only once the network is.
    std::string options = std::string(kFSTAB_OPTIONS) + ",nofail";
    if (PoolOnSan(pool_name)) options += ",_netdev";
    if (!content.empty() && content[content.size() - 1] != '\n') content += '\n';
    content += device + std::string(12, ' ') + EncodeFstabField(NormalDir(mount_dir)) + std::string(11, ' ') +
               "ext4" + std::string(4, ' ') + options + " 0" + std::string(7, ' ') + "0\n";
    return ReplaceFile(fstab, BlSysPaths::Get(kFSTAB_TEMP), content);
}

bool Storagemgt::PoolUnMount(const std::string& dir_given) {
    std::string reason;
    std::string mount_dir;
    if (!IsAbsoluteDir(dir_given) || !BlTargetGuard::CheckUnmountPoint(dir_given, &reason, &mount_dir)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to unmount \"%s\": %s", dir_given.c_str(),
                 reason.empty() ? "not an absolute directory" : reason.c_str());
        return false;
    }
    std::vector<storage_internal::MountInfoEntry> entries;
    const storage_internal::MountInfoEntry* top = nullptr;
    if (!storage_internal::ReadMountInfo(&entries) ||
        (top = storage_internal::TopMount(entries, mount_dir)) == nullptr) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "nothing is mounted at \"%s\"", mount_dir.c_str());
        return false;
    }
    // Only a pool's LV, known by its device number, is taken away here.
    const std::string source = top->source;
    const dev_t mounted = makedev(top->major_number, top->minor_number);
    const std::string vg = PoolOfSource(source);
    dev_t lv_dev = 0;
    if (vg.empty() || !(DeviceNumber(MapperPath(vg), &lv_dev) || DeviceNumber(LvPath(vg), &lv_dev)) ||
        lv_dev != mounted || !BlTargetGuard::CheckTarget(source, &reason)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to unmount %s from %s: %s", source.c_str(),
                 mount_dir.c_str(), reason.empty() ? "not a pool's logical volume" : reason.c_str());
        return false;
    }
    if (umount2(mount_dir.c_str(), UMOUNT_NOFOLLOW) != 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return false;
    }
    const std::string fstab = BlSysPaths::Get(kFSTAB);
    BlFile::BlFileEditLock lock(fstab);
    if (!lock.Locked()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", lock.error());
        return false;
    }
    BlFile::BlFileRemoveLeftovers(fstab, BlSysPaths::Get(kFSTAB_TEMP));
    std::string text;
    if (!ReadWhole(fstab, &text)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return false;
    }
    int dropped = 0, foreign = 0;
    const std::string content = WithoutPoolEntries(text, mount_dir, vg, &dropped, &foreign);
    if (dropped == 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "mount_dir.c_str() = %s\n", mount_dir.c_str());
        return false;
    }
    return ReplaceFile(fstab, BlSysPaths::Get(kFSTAB_TEMP), content);
}

bool Storagemgt::PoolRemoveDevs(const std::list<std::string>&) { return true; }

// ---------------------------------------------------------------------------
// Disks.

int checkFileIsExist(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return -1;
    fclose(f);
    return 0;
}

BlFileSystemType getFileSystemType(const std::string& text) {
    if (StartsWith(text, "ext4")) return FS_EXT4;
    if (StartsWith(text, "ext3")) return FS_EXT3;
    if (StartsWith(text, "ext2")) return FS_EXT2;
    if (StartsWith(text, "fat32")) return FS_FAT32;
    return FS_UNKOWN;
}

BlPartitionType getPartitionType(const std::string& text) {
    if (text == "mbr") return PT_MBR;
    if (text == "gpt") return PT_GPT;
    return PT_UNKOWN;
}

int getDiskStateByDeviceState(const std::string& name, BLDevStatus& status) {
    const std::string path = BlSysPaths::Get("/sys/block/" + name + "/device/state");
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return -1;
    status = BL_DS_UNKOWN;
    char line[100] = {0};
    if (fgets(line, sizeof(line), f) != nullptr) {
        if (StartsWith(line, "running")) status = BL_DS_ONLINE;
        else if (StartsWith(line, "offline")) status = BL_DS_OFFLINE;
    }
    fclose(f);
    return 0;
}

int onlineDiskByDeviceState(const std::string& name, int flag) {
    // The name becomes a sysfs path; taking a disk offline stops all its I/O,
    // so never the system's own.
    std::string reason;
    if (!BlStorageNames::IsValidDeviceName(name) || name.find('/') != std::string::npos ||
        (flag != 1 && !BlTargetGuard::CheckTarget("/dev/" + name, &reason))) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to set the state of disk \"%s\": %s", name.c_str(),
                 reason.empty() ? "not a device name" : reason.c_str());
        return -1;
    }
    const std::string path = BlSysPaths::Get("/sys/block/" + name + "/device/state");
    if (checkFileIsExist(path) != 0) return -1;
    FILE* f = fopen(path.c_str(), "we");
    if (f == nullptr) return -1;
    const char* text = flag == 1 ? "running\n" : "offline\n";
    const bool ok = fputs(text, f) >= 0;
    return (fclose(f) == 0 && ok) ? 0 : 1;
}

int getDiskWWNByUdev(const std::string& name, std::string& out) {
    bool present = false;
    return UdevValue(UdevRecordOfName(name), "ID_WWN", &out, &present) ? 0 : -1;
}

int getDiskSerialIdByUdev(const std::string& name, std::string& out) {
    bool present = false;
    return UdevValue(UdevRecordOfName(name), "ID_SERIAL", &out, &present) ? 0 : -1;
}

int getDiskDriveType(const std::string& name, BLStorageType& type) {
    const std::string record = UdevRecordOfName(name);
    std::string text;
    if (!ReadWhole(record, &text)) {
        std::cout << "failed to open file " << record << std::endl;
        return -1;
    }
    type = TypeFromUdevText(text);
    return 0;
}

int getLinkName(const std::string& path, char* buffer, size_t length) {
    if (buffer == nullptr || length == 0) return -1;
    const ssize_t n = readlink(path.c_str(), buffer, length - 1);
    if (n < 0) return -1;
    buffer[n] = '\0';
    return 0;
}

int getDiskSerialIdByDev(const std::string& name, std::string& out) {
    const std::string by_id = BlSysPaths::Get("/dev/disk/by-id");
    DIR* dir = opendir(by_id.c_str());
    bool matched = false;
    if (dir != nullptr) {
        while (struct dirent* entry = readdir(dir)) {
            const std::string link = entry->d_name;
            if ((entry->d_type & 10) == 0) continue;
            if (!StartsWith(link, "wwn-") && !StartsWith(link, "scsi-") && !StartsWith(link, "ata-")) continue;
            char target[1024] = {0};
            if (getLinkName(by_id + "/" + link, target, sizeof(target)) != 0) continue;
            const std::string kernel = strlen(target) > 6 ? std::string(target + 6) : std::string();
            if (!kernel.empty() && StartsWith(name, kernel)) {
                out = link;
                matched = true;
                break;
            }
        }
        closedir(dir);
    }
    if (out.empty()) {
        std::cout << "failed to get serial id" << std::endl;
        return -1;
    }
    return matched ? 0 : -1;
}

int getDevNameByDevId(const std::string& id, char* name, size_t length) {
    char target[100] = {0};
    const std::string by_id = BlSysPaths::Get("/dev/disk/by-id/");
    if (getLinkName(by_id + "wwn-" + id, target, sizeof(target)) != 0 &&
        getLinkName(by_id + "WWN-" + id, target, sizeof(target)) != 0) {
        std::cout << "failed to getLinkName" << std::endl;
        return -1;
    }
    if (name == nullptr || length == 0) return -1;
    const char* kernel = strlen(target) > 6 ? target + 6 : "";
    snprintf(name, length, "%s", kernel);
    return 0;
}

int getPartitionInfo(const std::string& name, BlSanVolumeInfo& volume) {
    std::ifstream in(UdevRecordOfName(name).c_str());
    if (!in) return -1;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[line.size() - 1] == '\r') line.erase(line.size() - 1);
        if (StartsWith(line, "E:ID_FS_TYPE=")) {
            volume.file_system_type = getFileSystemType(line.substr(13));
        } else if (StartsWith(line, "E:UDISKS_PARTITION_SIZE=")) {
            volume.total_size = strtoull(line.c_str() + 24, nullptr, 0);
        } else if (StartsWith(line, "E:UDISKS_PARTITION_OFFSET=")) {
            volume.disk_offset = strtoull(line.c_str() + 26, nullptr, 0);
        }
    }
    volume.left_size = 0;
    return 0;
}

int getMountInfo(const std::string& device, std::vector<std::string>& dirs) {
    std::vector<storage_internal::MountEntry> entries;
    if (!ReadMounts(&entries)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return -1;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].source == device) dirs.push_back(entries[i].mount_point);
    }
    return 0;
}

bool checkDevIsMount(const std::string& device, const std::string& dir) {
    std::vector<std::string> dirs;
    if (getMountInfo(device, dirs) != 0 || dirs.empty()) return false;
    if (dir.empty()) return true;
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (SameDir(dirs[i], dir)) return true;
    }
    return false;
}

int scanPartitionInfo(const std::string& disk, std::vector<BlSanVolumeInfo>& volumes) {
    return CollectVolumes(disk, volumes, true);
}

int getAllPartiton(const std::string& disk, std::vector<BlSanVolumeInfo>& volumes) {
    return CollectVolumes(disk, volumes, false);
}

int mountVolume(const std::string& device, const std::string& dir_given) {
    // mkdir and mount get the directory the guard resolved and checked.
    std::string dir;
    if (!BlStorageNames::IsValidDevicePath(device) || !IsAbsoluteDir(dir_given) ||
        !BlTargetGuard::CheckMountPointFor(dir_given, device, &dir)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to mount \"%s\" on \"%s\"", device.c_str(),
                 dir_given.c_str());
        return -1;
    }
    // Already there (through whatever name of the directory): a second
    // mount would stack on the first.
    std::string top;
    if (TopMountAt(dir, &top) && (top == device || (StartsWith(top, "/dev/") && SameDevice(top, device)))) {
        return 0;
    }
    DIR* d = opendir(dir.c_str());
    if (d != nullptr) {
        closedir(d);
    } else {
        RunPrinted({"mkdir", dir});
    }
    // The type as the device's own superblock says (what mount(8) would
    // find), so that the mount can go onto the checked directory itself.
    const BlCommandResult probe =
        storage_internal::RunTool({"blkid", "-p", "-o", "value", "-s", "TYPE", device}, true, false);
    const std::vector<std::string> types = storage_internal::Lines(probe.output);
    if (!storage_internal::Succeeded(probe) || types.size() != 1 || types[0].empty()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "no file system type for %s", device.c_str());
        return -1;
    }
    // Disks brought back online carry whatever their owners put on them.
    storage_internal::CheckedMount request;
    request.source = device;
    request.dir = dir;
    request.fs_type = types[0];
    request.flags = MS_NOSUID | MS_NODEV;
    printf("%s \n ", storage_internal::Joined({"mount", "-t", types[0], "-o", "nosuid,nodev", device, dir}).c_str());
    fflush(stdout);
    std::string why;
    if (storage_internal::MountChecked(request, &why) < 0) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s not mounted at %s: %s", device.c_str(), dir.c_str(),
                 why.c_str());
        return -1;
    }
    return checkDevIsMount(device, dir) ? 0 : -1;
}

int umountVolume(const std::string& device, const std::string& dir) {
    if (!checkDevIsMount(device, dir)) return 0;
    // `umount dir` takes whatever is mounted on top there; only the device's
    // own mount may go.
    std::string top;
    if (!IsAbsoluteDir(dir) || !TopMountAt(dir, &top) ||
        !(top == device || (StartsWith(top, "/dev/") && SameDevice(top, device)))) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s is covered at %s by %s; not unmounted", device.c_str(),
                 dir.c_str(), top.c_str());
        return -1;
    }
    RunPrinted({"umount", dir});
    printf("umount %s %s\n", device.c_str(), dir.c_str());
    fflush(stdout);
    return checkDevIsMount(device, dir) ? -1 : 0;
}

int umountVolumeForce(const std::string& device, const std::string& dir_given) {
    std::string reason;
    std::string dir;
    if (!IsAbsoluteDir(dir_given) || !BlTargetGuard::CheckUnmountPoint(dir_given, &reason, &dir) ||
        !BlTargetGuard::CheckTarget(device, &reason)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to force %s off %s: %s", device.c_str(),
                 dir_given.c_str(), reason.c_str());
        return -1;
    }
    std::string top;
    if (!checkDevIsMount(device, dir)) return 0;
    if (!TopMountAt(dir, &top) || !(top == device || (StartsWith(top, "/dev/") && SameDevice(top, device)))) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s is covered at %s by %s; not unmounted", device.c_str(),
                 dir.c_str(), top.c_str());
        return -1;
    }
    RunPrinted({"fuser", "-k", dir});
    return umountVolume(device, dir);
}

int getDiskBaseInfo(const std::string& name, BlSanDiskInfo& disk) {
    if (GetAvailStorageSize("/dev/" + name, disk.total_size) != 0) {
        std::cout << "failed to get storagesize" << std::endl;
        return -1;
    }
    if (getDiskStateByDeviceState(name, disk.status) != 0) {
        std::cout << "failed to get disk state" << std::endl;
        return -1;
    }
    if (getDiskWWNByUdev(name, disk.serial_id) != 0) {
        std::cout << "failed to get serialId" << std::endl;
        return -1;
    }
    if (getDiskDriveType(name, disk.drive_type) != 0) {
        std::cout << "failed to get DriveType" << std::endl;
        return -1;
    }
    return 0;
}

int getDiskInfo(const std::string& name, BlSanDiskInfo& disk) {
    int rc = getDiskBaseInfo(name, disk);
    if (rc != 0) {
        std::cout << "faile to getDiskBaseInfo" << std::endl;
        return rc;
    }
    rc = scanPartitionInfo(name, disk.vol_info);
    if (rc != 0) {
        std::cout << "faile to scanPartitionInfo" << std::endl;
        return rc;
    }
    return 0;
}

int getAllDiskBySysBlock(std::vector<BlSanDiskInfo>& disks) {
    DIR* dir = opendir(BlSysPaths::Get("/sys/block").c_str());
    if (dir == nullptr) return 0;
    while (struct dirent* entry = readdir(dir)) {
        if ((entry->d_type & 10) == 0) continue;
        const std::string name = entry->d_name;
        if (!StartsWith(name, "sd") || !BlStorageNames::IsValidDeviceName(name)) continue;
        BlSanDiskInfo disk;
        disk.disk_name = name;
        disks.push_back(disk);
    }
    closedir(dir);
    return 0;
}

int getAllDiskInfo(std::vector<BlSanDiskInfo>& disks) {
    std::vector<BlSanDiskInfo> found;
    int rc = getAllDiskBySysBlock(found);
    if (rc != 0) {
        std::cout << "Error:failed to get getAllDiskBySysBlock" << std::endl;
        return rc;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (getDiskInfo(found[i].disk_name, found[i]) != 0) {
            std::cout << "failed to getAllDiskInfo disk_name: " << found[i].disk_name << std::endl;
            continue;
        }
        if (found[i].vol_info.empty()) found[i].status = BL_DS_OFFLINE;
        disks.push_back(found[i]);
    }
    return 0;
}

int Storagemgt::ScanAllStroage(std::vector<BlSanDiskInfo>& disks) {
    if (!disks.empty()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s", "");
        return 0;
    }
    const int rc = getAllDiskInfo(disks);
    if (rc != 0) {
        std::cout << "failed to getDiskInfo" << std::endl;
        return rc;
    }
    return 0;
}

namespace {

// The holders of a disk named in /sys/block (devices built on the whole disk).
std::set<std::string> HoldersOf(const std::string& disk) {
    std::set<std::string> holders;
    if (DIR* dir = opendir(BlSysPaths::Get("/sys/block/" + disk + "/holders").c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") holders.insert(name);
        }
        closedir(dir);
    }
    return holders;
}

// Whether a holder is a multipath map: device-mapper names those by a UUID
// beginning "mpath-". Other holders shared by several disks (an md RAID1 over
// whole disks, an LV over two whole-disk PVs) join different disks.
bool IsMultipathMap(const std::string& holder) {
    std::ifstream in(BlSysPaths::Get("/sys/block/" + holder + "/dm/uuid").c_str());
    std::string uuid;
    return in.is_open() && std::getline(in, uuid) && StartsWith(uuid, "mpath-");
}

// Whether the disks are the paths of one device: a multipath map over all
// of them.
bool PathsOfOneDevice(const std::vector<std::string>& names) {
    std::set<std::string> common = HoldersOf(names[0]);
    for (size_t i = 1; i < names.size() && !common.empty(); ++i) {
        const std::set<std::string> mine = HoldersOf(names[i]);
        std::set<std::string> both;
        for (const std::string& h : common) {
            if (mine.count(h) != 0) both.insert(h);
        }
        common = both;
    }
    for (const std::string& h : common) {
        if (h.find('/') == std::string::npos && IsMultipathMap(h)) return true;
    }
    return false;
}

// The mounts of file systems on any of the devices, in mount order.
bool MountsOnDevices(const std::set<dev_t>& devices, std::vector<storage_internal::MountInfoEntry>* found) {
    std::vector<storage_internal::MountInfoEntry> entries;
    if (!storage_internal::ReadMountInfo(&entries)) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].major_number != 0 &&
            devices.count(makedev(entries[i].major_number, entries[i].minor_number)) != 0) {
            found->push_back(entries[i]);
        }
    }
    return true;
}

}  // namespace

int Storagemgt::offlineDisk(std::string serial) {
    // An empty key matches every disk without a WWN.
    if (serial.empty()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to take a disk offline by an empty serial");
        return -1;
    }
    std::vector<BlSanDiskInfo> disks;
    if (ScanAllStroage(disks) != 0) std::cout << "can not find all disk" << std::endl;
    std::vector<std::string> names;
    for (size_t i = 0; i < disks.size(); ++i) {
        if (disks[i].serial_id == serial) names.push_back(disks[i].disk_name);
    }
    if (names.empty()) return 0;
    // Several disks with one serial are the paths of one multipath device,
    // or a serial that tells nothing apart.
    if (names.size() > 1 && !PathsOfOneDevice(names)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "the serial %s is carried by several disks (%s, %s)",
                 serial.c_str(), names[0].c_str(), names[1].c_str());
        return -1;
    }
    // The whole disk is checked before anything on it is killed or unmounted:
    // the system's own disks are never taken offline. Then everything on it:
    // its partitions, a multipath device over it and that one's partition
    // mappings, whatever is built on them.
    std::set<dev_t> stack;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string reason;
        dev_t dev = 0;
        if (!BlTargetGuard::CheckTargetDevice("/dev/" + names[i], &dev, &reason)) {
            TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to take %s offline: %s", names[i].c_str(),
                     reason.c_str());
            return -1;
        }
        const std::set<dev_t> mine = BlTargetGuard::DeviceStack(dev);
        stack.insert(mine.begin(), mine.end());
    }
    std::vector<storage_internal::MountInfoEntry> mounts;
    if (!MountsOnDevices(stack, &mounts)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return -1;
    }
    if (mounts.empty()) return 0;
    // Every mount is checked before anything is killed or unmounted: a
    // refusal half-way would leave the disk half offline, its users killed.
    std::string why;
    if (!storage_internal::MountsMayGo(stack, &why)) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "refused to take %s offline: %s", names[0].c_str(), why.c_str());
        return -1;
    }
    for (size_t m = 0; m < mounts.size(); ++m) {
        dev_t dev = 0;
        if (!DeviceNumber(mounts[m].source, &dev) || dev != makedev(mounts[m].major_number, mounts[m].minor_number)) {
            TraceLog(kLogUnit, __LINE__, __FUNCTION__, "the node %s is not the device mounted at %s",
                     mounts[m].source.c_str(), mounts[m].mount_point.c_str());
            std::cout << "failed to umountVolume" << mounts[m].mount_point << std::endl;
            return -1;
        }
    }
    std::cout << "found disk " << std::flush;
    // Topmost first: a file system mounted inside another goes before it.
    for (size_t m = mounts.size(); m-- > 0;) {
        const std::string& dir = mounts[m].mount_point;
        std::string device = mounts[m].source;
        std::cout << "11111111 " << std::flush;
        std::cout << "2222222222 " << device << " " << dir << " \n" << std::flush;
        const int rc = umountVolumeForce(device, dir);
        if (rc != 0) {
            std::cout << "failed to umountVolume" << dir << std::endl;
            return rc;
        }
    }
    mounts.clear();
    if (!MountsOnDevices(stack, &mounts) || !mounts.empty()) {
        TraceLog(kLogUnit, __LINE__, __FUNCTION__, "%s is still mounted at %s", names[0].c_str(),
                 mounts.empty() ? "(unknown)" : mounts[0].mount_point.c_str());
        return -1;
    }
    return 0;
}

int Storagemgt::onlineDisk(BlSanDiskInfo& disk) {
    std::vector<BlSanDiskInfo> disks;
    if (ScanAllStroage(disks) != 0) std::cout << "can not find all disk" << std::endl;
    bool matched = false;
    for (size_t i = 0; i < disks.size(); ++i) {
        if (disks[i].serial_id != disk.serial_id) continue;
        matched = true;
        std::vector<BlSanVolumeInfo> found;
        int rc = getAllPartiton(disks[i].disk_name, found);
        if (rc != 0) return rc;
        for (size_t p = 0; p < found.size(); ++p) {
            for (size_t v = 0; v < disk.vol_info.size(); ++v) {
                if (disk.vol_info[v].disk_offset != found[p].disk_offset) continue;
                for (size_t d = 0; d < disk.vol_info[v].accessPath.size(); ++d) {
                    rc = mountVolume(found[p].dev_path, disk.vol_info[v].accessPath[d]);
                    if (rc != 0) return rc;
                }
            }
        }
    }
    return matched ? 0 : -1;
}

}  // namespace bl
