#include "libbasic/bl_target_guard.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "bl_storage_internal.h"
#include "libbasic/bl_directory.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {
namespace BlTargetGuard {

namespace {

// Stacks deeper than this (partition, PV, LV, crypt, ...) are not real.
const int kMAX_STACK_DEPTH = 16;
// Loop devices over loop devices: a chain this long is not real either.
const int kMAX_BACKING_DEPTH = 4;
// Symbolic links followed when a device name is resolved.
const int kMAX_LINK_HOPS = 40;

const char* const kSYSTEM_MOUNTS[] = {"/", "/boot", "/boot/efi", "/usr", "/var"};

std::mutex& DirsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& Dirs() {
    static std::vector<std::string> dirs = [] {
        std::vector<std::string> defaults;
        defaults.push_back("/etc");
        const std::string program_dir = BlDirectory::BlDirGetCurrent();
        if (!program_dir.empty()) defaults.push_back(program_dir);
        return defaults;
    }();
    return dirs;
}

std::string DevText(dev_t dev) {
    char text[32];
    snprintf(text, sizeof(text), "%u:%u", major(dev), minor(dev));
    return text;
}

bool ParseDev(const std::string& text, dev_t* dev) {
    unsigned int maj = 0;
    unsigned int min = 0;
    char extra = 0;
    if (sscanf(text.c_str(), "%u:%u%c", &maj, &min, &extra) < 2) return false;
    if (extra != 0 && extra != '\n') return false;
    *dev = makedev(maj, min);
    return true;
}

std::string Trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

bool ReadFirstLine(const std::string& path, std::string* text) {
    std::ifstream in(path.c_str());
    if (!in.is_open()) return false;
    std::string line;
    std::getline(in, line);
    if (in.bad()) return false;
    *text = Trimmed(line);
    return true;
}

bool ReadDevFile(const std::string& path, dev_t* dev) {
    std::string text;
    return ReadFirstLine(path, &text) && ParseDev(text, dev);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Lower(std::string text) {
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    }
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The sysfs directory of a block device.
std::string SysDir(dev_t dev) { return BlSysPaths::Get("/sys/dev/block/" + DevText(dev)); }

// "/a/b/../c" as "/a/c"; the path is absolute.
std::string Normalized(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

// udev's escape of unsafe characters in link names and *_ENC values.
std::string UdevEncoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isalnum(c) || c >= 0x80 || strchr("#+-.:=@_", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string UdevDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

struct Mount {
    dev_t dev;        // from the table's major:minor
    bool has_dev;
    std::string source;
    std::string mount_point;
};

bool ReadMountInfo(std::vector<Mount>* mounts) {
    std::ifstream in(BlSysPaths::Get("/proc/self/mountinfo").c_str());
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = storage_internal::Words(line);
        if (words.size() < 5) continue;
        Mount mount;
        mount.has_dev = ParseDev(words[2], &mount.dev);
        mount.mount_point = storage_internal::DecodeMountText(words[4]);
        for (size_t i = 5; i + 2 < words.size(); ++i) {
            if (words[i] == "-") {
                mount.source = storage_internal::DecodeMountText(words[i + 2]);
                break;
            }
        }
        mounts->push_back(mount);
    }
    return true;
}

// The block devices a mounted file system lives on: the table's device
// number (unless it is an anonymous one) and the node named as its source.
std::set<dev_t> MountDevices(const Mount& mount) {
    std::set<dev_t> devices;
    if (mount.has_dev && major(mount.dev) != 0) devices.insert(mount.dev);
    struct stat st;
    if (StartsWith(mount.source, "/dev/") && stat(mount.source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode)) {
        devices.insert(st.st_rdev);
    }
    return devices;
}

// Whether a mounted file system lives on one of the devices: by the table's
// device number, or by the device node named as its source.
bool OnDevices(const Mount& mount, const std::set<dev_t>& devices) {
    if (mount.has_dev && devices.count(mount.dev) != 0) return true;
    const std::set<dev_t> own = MountDevices(mount);
    for (std::set<dev_t>::const_iterator it = own.begin(); it != own.end(); ++it) {
        if (devices.count(*it) != 0) return true;
    }
    return false;
}

bool IsUnder(const std::string& path, const std::string& mount_point) {
    if (mount_point == "/") return true;
    return path.compare(0, mount_point.size(), mount_point) == 0 &&
           (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// The file system holding a path: the last-mounted entry with the longest
// mount point above it.
const Mount* HolderOf(const std::vector<Mount>& mounts, const std::string& path) {
    const Mount* holder = nullptr;
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (!IsUnder(path, mounts[i].mount_point)) continue;
        if (holder == nullptr || mounts[i].mount_point.size() >= holder->mount_point.size()) holder = &mounts[i];
    }
    return holder;
}

bool IsSystemMount(const std::string& mount_point) {
    for (size_t k = 0; k < sizeof(kSYSTEM_MOUNTS) / sizeof(kSYSTEM_MOUNTS[0]); ++k) {
        if (mount_point == kSYSTEM_MOUNTS[k]) return true;
    }
    return false;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

bool HasDotDotComponent(const std::string& path) {
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..") return true;
    }
    return false;
}

struct Swap {
    std::string path;
    bool is_block;
    dev_t dev;  // the device itself, or the device of the file system holding the file
};

struct FstabEntry {
    std::string source;
    std::string mount_point;
};

// A device the running system needs, and why.
struct NeededDevice {
    dev_t dev;
    std::string what;
};

struct UdevEntry {
    std::map<std::string, std::string> props;  // the E: lines
    std::vector<std::string> links;             // the S: lines, relative to /dev
};

bool ParseUdevFile(const std::string& path, UdevEntry* entry) {
    std::ifstream in(path.c_str());
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (StartsWith(line, "E:")) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            entry->props[line.substr(2, eq - 2)] = line.substr(eq + 1);
        } else if (StartsWith(line, "S:")) {
            entry->links.push_back(line.substr(2));
        }
    }
    return true;
}

// The kernel name in a database file name of the older layout, which names
// the file after the device's path ("\x2fdevices\x2f...\x2fsda") or after
// subsystem and name ("block:sda").
std::string NameInOldUdevFile(const std::string& file) {
    size_t cut = 0;
    const size_t slash = file.rfind("\\x2f");
    if (slash != std::string::npos) cut = slash + 4;
    const size_t colon = file.rfind(':');
    if (colon != std::string::npos && colon + 1 > cut) cut = colon + 1;
    return file.substr(cut);
}

bool IsExtendedType(unsigned long type) { return type == 0x05 || type == 0x0f || type == 0x85; }

enum PartKind { PART_PLAIN, PART_EXTENDED, PART_SYSTEM };

// What a partition-table entry makes of a partition.
PartKind KindOf(const std::string& scheme, const std::string& type, bool boot_flag,
                std::string* what) {
    if (scheme == "gpt") {
        const std::string guid = Lower(type);
        if (guid == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b") {
            *what = "an EFI system partition";
        } else if (guid == "21686148-6449-6e6f-744e-656564454649") {
            *what = "a BIOS boot partition";
        } else if (guid == "9e1a2d38-c612-4316-aa26-8b49521e5a8b") {
            *what = "a PReP boot partition";
        } else {
            return PART_PLAIN;
        }
        return PART_SYSTEM;
    }
    if (scheme == "dos") {
        char* end = nullptr;
        const unsigned long code = strtoul(type.c_str(), &end, 16);
        const bool numeric = !type.empty() && end != nullptr && *end == 0;
        if (numeric && code == 0xef) {
            *what = "an EFI system partition";
        } else if (numeric && code == 0x41) {
            *what = "a PReP boot partition";
        } else if (boot_flag) {
            *what = "the bootable (active) partition";
        } else if (numeric && IsExtendedType(code)) {
            *what = "an extended partition";
            return PART_EXTENDED;
        } else {
            return PART_PLAIN;
        }
        return PART_SYSTEM;
    }
    return PART_PLAIN;
}

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const unsigned char* p) {
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

bool ReadExactly(int fd, unsigned char* buf, size_t len, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Entry `number` of the partition table on the disk itself: its scheme
// ("dos" or "gpt"), its type (the msdos type byte in hex, or the GPT type
// GUID) and the msdos boot flag. Logical msdos partitions (5 and up) cannot
// be boot or system partitions and report the type "logical".
bool ReadTableEntry(int fd, int number, std::string* scheme, std::string* type, bool* boot) {
    int sector_size = 512;
    if (ioctl(fd, BLKSSZGET, &sector_size) != 0 || sector_size < 512 || sector_size > 65536 ||
        (sector_size & (sector_size - 1)) != 0) {
        sector_size = 512;
    }
    unsigned char mbr[512];
    if (!ReadExactly(fd, mbr, sizeof(mbr), 0) || mbr[510] != 0x55 || mbr[511] != 0xaa) return false;
    bool protective = false;
    for (int i = 0; i < 4; ++i) protective = protective || mbr[446 + 16 * i + 4] == 0xee;
    *boot = false;
    if (!protective) {
        *scheme = "dos";
        if (number >= 5) {
            *type = "logical";
            return true;
        }
        if (number < 1) return false;
        const unsigned char* entry = mbr + 446 + 16 * (number - 1);
        char text[8];
        snprintf(text, sizeof(text), "0x%x", entry[4]);
        *type = text;
        *boot = entry[0] == 0x80;
        return true;
    }
    *scheme = "gpt";
    std::vector<unsigned char> header(static_cast<size_t>(sector_size));
    if (!ReadExactly(fd, header.data(), header.size(), static_cast<uint64_t>(sector_size)) ||
        memcmp(header.data(), "EFI PART", 8) != 0) {
        return false;
    }
    const uint64_t entries_lba = Le64(&header[72]);
    const uint32_t count = Le32(&header[80]);
    const uint32_t entry_size = Le32(&header[84]);
    if (number < 1 || static_cast<uint32_t>(number) > count || entry_size < 128 ||
        entry_size > 4096 || entries_lba > (UINT64_MAX >> 20)) {
        return false;
    }
    const uint64_t offset = entries_lba * static_cast<uint64_t>(sector_size) +
                            static_cast<uint64_t>(number - 1) * entry_size;
    unsigned char d[16];
    if (!ReadExactly(fd, d, sizeof(d), offset)) return false;
    char text[40];
    snprintf(text, sizeof(text),
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[3], d[2],
             d[1], d[0], d[5], d[4], d[7], d[6], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
             d[15]);
    *type = text;
    return true;
}

// One check's view of the system: each table is read once, sysfs and the
// udev database on demand. Every read that must succeed for the check to
// mean anything records its failure in `error`.
class View {
public:
    std::string error;
    std::vector<Mount> mounts;
    std::vector<Swap> swaps;
    std::vector<FstabEntry> fstab;
    std::vector<std::string> cmdline;

    bool Fail(const std::string& why) {
        if (error.empty()) error = why;
        return false;
    }

    bool ReadTables() {
        if (!ReadMountInfo(&mounts)) return Fail("the mount table cannot be read");
        if (!ReadSwaps()) return Fail("the swap list cannot be read");
        if (!ReadFstab()) return Fail("/etc/fstab cannot be read");
        if (!ReadCmdline()) return Fail("the kernel command line cannot be read");
        return true;
    }

    // The device, its partitions and everything stacked on any of them.
    bool Stack(dev_t dev, std::set<dev_t>* devices) { return CollectStack(dev, 0, devices); }

    // The kernel's partition number of a partition; 0 for a whole device.
    bool PartitionNumber(dev_t dev, int* number) {
        *number = 0;
        const std::string path = SysDir(dev) + "/partition";
        if (!FileExists(path)) return FileExists(SysDir(dev)) || Fail(NoEntry(dev));
        std::string text;
        if (!ReadFirstLine(path, &text) || (*number = atoi(text.c_str())) <= 0) {
            return Fail(NoEntry(dev));
        }
        return true;
    }

    // The disk a partition lies on: the sysfs directory above its own.
    bool ParentDisk(dev_t part, dev_t* disk) {
        const std::string dir = SysDir(part);
        char resolved[PATH_MAX];
        if (realpath(dir.c_str(), resolved) == nullptr ||
            !ReadDevFile(std::string(resolved) + "/../dev", disk)) {
            return Fail(NoEntry(part));
        }
        return true;
    }

    // The whole disks at the bottom of a device: a partition's disk, and
    // the disks under every device it is built on (slaves, recursively).
    bool Disks(dev_t dev, std::set<dev_t>* disks, int depth = 0) {
        if (depth > kMAX_STACK_DEPTH) return Fail("the device stack of " + DevText(dev) + " is too deep");
        int number = 0;
        if (!PartitionNumber(dev, &number)) return false;
        if (number > 0) {
            dev_t disk = 0;
            return ParentDisk(dev, &disk) && Disks(disk, disks, depth + 1);
        }
        std::vector<dev_t> lowers;
        if (!Slaves(dev, &lowers)) return false;
        if (lowers.empty()) disks->insert(dev);
        for (size_t i = 0; i < lowers.size(); ++i) {
            if (!Disks(lowers[i], disks, depth + 1)) return false;
        }
        return true;
    }

    // The partitions of a disk: kernel number to device.
    bool Partitions(dev_t disk, std::map<int, dev_t>* parts) {
        const std::string base = SysDir(disk);
        DIR* dir = opendir(base.c_str());
        if (dir == nullptr) return Fail(NoEntry(disk));
        bool ok = true;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string text;
            if (!FileExists(base + "/" + name + "/partition")) continue;
            dev_t part = 0;
            if (!ReadFirstLine(base + "/" + name + "/partition", &text) ||
                !ReadDevFile(base + "/" + name + "/dev", &part)) {
                ok = Fail(NoEntry(disk));
                break;
            }
            (*parts)[atoi(text.c_str())] = part;
        }
        closedir(dir);
        return ok;
    }

    // The kernel name of a device ("sda1"), from its sysfs directory.
    std::string KernelName(dev_t dev) {
        const std::string real = RealPath(SysDir(dev));
        const size_t slash = real.rfind('/');
        return slash == std::string::npos ? real : real.substr(slash + 1);
    }

    // The udev database entry of a device: "b<maj>:<min>" in the newer
    // layout, the file named after the device in the older one. Null when
    // there is none.
    const UdevEntry* Udev(dev_t dev) {
        std::map<dev_t, std::unique_ptr<UdevEntry> >::iterator it = _udev.find(dev);
        if (it != _udev.end()) return it->second.get();
        std::unique_ptr<UdevEntry> entry(new UdevEntry);
        bool found = ParseUdevFile(BlSysPaths::Get("/run/udev/data/b" + DevText(dev)), entry.get());
        if (!found) {
            const std::string name = KernelName(dev);
            const std::string db = BlSysPaths::Get("/dev/.udev/db");
            if (DIR* dir = opendir(db.c_str())) {
                while (dirent* file = readdir(dir)) {
                    const std::string file_name = file->d_name;
                    if (!name.empty() && NameInOldUdevFile(file_name) == name) {
                        found = ParseUdevFile(db + "/" + file_name, entry.get());
                        break;
                    }
                }
                closedir(dir);
            }
        }
        if (!found) entry.reset();
        const UdevEntry* result = entry.get();
        _udev[dev] = std::move(entry);
        return result;
    }

    // Every block device the udev database knows, for looking up a file
    // system or partition by its identity.
    const std::map<dev_t, UdevEntry>& AllUdev() {
        if (_all_udev_read) return _all_udev;
        _all_udev_read = true;
        const std::string data = BlSysPaths::Get("/run/udev/data");
        if (DIR* dir = opendir(data.c_str())) {
            while (dirent* file = readdir(dir)) {
                const std::string name = file->d_name;
                dev_t dev = 0;
                if (name.size() < 2 || name[0] != 'b' || !ParseDev(name.substr(1), &dev)) continue;
                UdevEntry entry;
                if (ParseUdevFile(data + "/" + name, &entry)) _all_udev[dev] = entry;
            }
            closedir(dir);
        }
        const std::string db = BlSysPaths::Get("/dev/.udev/db");
        if (DIR* dir = opendir(db.c_str())) {
            while (dirent* file = readdir(dir)) {
                const std::string name = NameInOldUdevFile(file->d_name);
                dev_t dev = 0;
                if (name.empty() || name == "." || name == ".." ||
                    !ReadDevFile(BlSysPaths::Get("/sys/class/block/" + name + "/dev"), &dev) ||
                    _all_udev.count(dev) != 0) {
                    continue;
                }
                UdevEntry entry;
                if (ParseUdevFile(db + "/" + file->d_name, &entry)) _all_udev[dev] = entry;
            }
            closedir(dir);
        }
        return _all_udev;
    }

    // The devices a file-system table or kernel command line source names:
    // a path (links followed under the system root, then the real node),
    // UUID=, LABEL=, PARTUUID= or PARTLABEL=. The /dev/disk/by-* links are
    // the system's own answer; the udev database stands in where they are
    // missing (and then every device carrying the identity counts).
    std::set<dev_t> Resolve(const std::string& source_text) {
        std::set<dev_t> found;
        std::string source = source_text;
        struct Tag {
            const char* prefix;
            const char* dir;
            const char* keys[2];
            bool fold_case;
        };
        static const Tag kTAGS[] = {
            {"UUID=", "/dev/disk/by-uuid/", {"ID_FS_UUID", "ID_FS_UUID_ENC"}, true},
            {"LABEL=", "/dev/disk/by-label/", {"ID_FS_LABEL", "ID_FS_LABEL_ENC"}, false},
            {"PARTUUID=", "/dev/disk/by-partuuid/", {"ID_PART_ENTRY_UUID", ""}, true},
            {"PARTLABEL=", "/dev/disk/by-partlabel/", {"ID_PART_ENTRY_NAME", ""}, false},
        };
        for (size_t t = 0; t < sizeof(kTAGS) / sizeof(kTAGS[0]); ++t) {
            const Tag& tag = kTAGS[t];
            if (!StartsWith(source, tag.prefix)) continue;
            std::string value = source.substr(strlen(tag.prefix));
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
                value.back() == value[0]) {
                value = value.substr(1, value.size() - 2);
            }
            if (value.empty()) return found;
            dev_t dev = 0;
            if (ResolvePath(tag.dir + UdevEncoded(value), &dev) ||
                (tag.fold_case && ResolvePath(tag.dir + Lower(value), &dev))) {
                found.insert(dev);
                return found;
            }
            const std::map<dev_t, UdevEntry>& all = AllUdev();
            for (std::map<dev_t, UdevEntry>::const_iterator it = all.begin(); it != all.end(); ++it) {
                for (int k = 0; k < 2; ++k) {
                    if (tag.keys[k][0] == 0) continue;
                    std::map<std::string, std::string>::const_iterator p =
                        it->second.props.find(tag.keys[k]);
                    if (p == it->second.props.end()) continue;
                    const std::string have = UdevDecoded(p->second);
                    if (tag.fold_case ? Lower(have) == Lower(value) : have == value) {
                        found.insert(it->first);
                    }
                }
            }
            return found;
        }
        if (source.empty() || source[0] != '/') return found;
        dev_t dev = 0;
        if (ResolvePath(source, &dev)) {
            found.insert(dev);
            return found;
        }
        if (StartsWith(source, "/dev/")) {
            const std::string link = Normalized(source).substr(5);
            const std::map<dev_t, UdevEntry>& all = AllUdev();
            for (std::map<dev_t, UdevEntry>::const_iterator it = all.begin(); it != all.end(); ++it) {
                const std::vector<std::string>& links = it->second.links;
                if (std::find(links.begin(), links.end(), link) != links.end()) found.insert(it->first);
            }
        }
        return found;
    }

    // A system path that ends at a block device: symbolic links are followed
    // under the system root (so a fixture can hold /dev/disk/by-*), the node
    // itself is the real one.
    static bool ResolvePath(const std::string& system_path, dev_t* dev) {
        std::string path = Normalized(system_path);
        for (int hop = 0; hop < kMAX_LINK_HOPS; ++hop) {
            const std::string at = BlSysPaths::Get(path);
            struct stat st;
            if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
            char target[PATH_MAX];
            const ssize_t n = readlink(at.c_str(), target, sizeof(target) - 1);
            if (n <= 0) return false;
            target[n] = 0;
            const std::string next = target;
            path = Normalized(next[0] == '/' ? next : path.substr(0, path.rfind('/')) + "/" + next);
        }
        struct stat st;
        const std::string at = BlSysPaths::Get(path);
        if (stat(at.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            *dev = st.st_rdev;
            return true;
        }
        if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            *dev = st.st_rdev;
            return true;
        }
        return false;
    }

    std::string NoEntry(dev_t dev) { return "the sysfs entry of " + DevText(dev) + " cannot be read"; }

    // Entries of a device's sysfs directory that must be readable.
    bool Slaves(dev_t dev, std::vector<dev_t>* lowers) { return Related(dev, "slaves", lowers); }
    bool Holders(dev_t dev, std::vector<dev_t>* uppers) { return Related(dev, "holders", uppers); }

private:
    std::map<dev_t, std::unique_ptr<UdevEntry> > _udev;
    std::map<dev_t, UdevEntry> _all_udev;
    bool _all_udev_read = false;

    bool Related(dev_t dev, const char* which, std::vector<dev_t>* out) {
        DIR* dir = opendir((SysDir(dev) + "/" + which).c_str());
        if (dir == nullptr) return Fail(NoEntry(dev));
        bool ok = true;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            dev_t other = 0;
            if (!ReadDevFile(BlSysPaths::Get("/sys/class/block/" + name + "/dev"), &other)) {
                ok = Fail("the sysfs entry of " + name + " cannot be read");
                break;
            }
            out->push_back(other);
        }
        closedir(dir);
        return ok;
    }

    bool CollectStack(dev_t dev, int depth, std::set<dev_t>* devices) {
        if (depth > kMAX_STACK_DEPTH) return Fail("the device stack of " + DevText(dev) + " is too deep");
        if (!devices->insert(dev).second) return true;
        std::map<int, dev_t> parts;
        if (!Partitions(dev, &parts)) return false;
        for (std::map<int, dev_t>::const_iterator it = parts.begin(); it != parts.end(); ++it) {
            if (!CollectStack(it->second, depth + 1, devices)) return false;
        }
        std::vector<dev_t> holders;
        if (!Holders(dev, &holders)) return false;
        for (size_t i = 0; i < holders.size(); ++i) {
            if (!CollectStack(holders[i], depth + 1, devices)) return false;
        }
        return true;
    }

    bool ReadSwaps() {
        std::ifstream in(BlSysPaths::Get("/proc/swaps").c_str());
        if (!in.is_open()) return false;
        std::string line;
        while (std::getline(in, line)) {
            const std::vector<std::string> words = storage_internal::Words(line);
            if (words.empty() || words[0] == "Filename") continue;
            Swap swap;
            swap.path = storage_internal::DecodeMountText(words[0]);
            struct stat st;
            if (stat(swap.path.c_str(), &st) != 0) continue;
            swap.is_block = S_ISBLK(st.st_mode);
            swap.dev = swap.is_block ? st.st_rdev : st.st_dev;
            swaps.push_back(swap);
        }
        return !in.bad();
    }

    // A system without the file has nothing to mount from it.
    bool ReadFstab() {
        const std::string path = BlSysPaths::Get("/etc/fstab");
        if (!FileExists(path)) return true;
        std::ifstream in(path.c_str());
        if (!in.is_open()) return false;
        std::string line;
        while (std::getline(in, line)) {
            const std::vector<std::string> words = storage_internal::Words(line);
            if (words.size() < 2 || words[0][0] == '#') continue;
            FstabEntry entry;
            entry.source = storage_internal::DecodeMountText(words[0]);
            entry.mount_point = storage_internal::DecodeMountText(words[1]);
            fstab.push_back(entry);
        }
        return !in.bad();
    }

    bool ReadCmdline() {
        std::ifstream in(BlSysPaths::Get("/proc/cmdline").c_str());
        if (!in.is_open()) return false;
        std::string word;
        while (in >> word) cmdline.push_back(word);
        return !in.bad();
    }
};

bool Refuse(const std::string& device, const std::string& why, std::string* reason) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "target %s refused: %s", device.c_str(),
             why.c_str());
    if (reason != nullptr) *reason = why;
    return false;
}

// A root= or resume= value of the kernel command line: a path, a tag
// (UUID=...), "major:minor", the kernel's hexadecimal device number, or a
// bare name under /dev.
std::set<dev_t> ResolveKernelDevice(View& view, const std::string& value) {
    std::set<dev_t> found;
    dev_t dev = 0;
    if (value.find('=') != std::string::npos || (!value.empty() && value[0] == '/')) {
        // PARTUUID=<uuid>/PARTNROFF=<n>: the offset is not followed; the
        // partition named by the UUID is protected.
        const size_t slash = value.find('/');
        const std::string source =
            StartsWith(value, "PARTUUID=") && slash != std::string::npos ? value.substr(0, slash) : value;
        return view.Resolve(source);
    }
    if (ParseDev(value, &dev)) {
        found.insert(dev);
        return found;
    }
    const bool hex = !value.empty() && value.size() <= 8 &&
                     value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (hex) {
        const unsigned long n = strtoul(value.c_str(), nullptr, 16);
        found.insert(makedev((n & 0xfff00) >> 8, (n & 0xff) | ((n >> 12) & 0xfff00)));
    }
    if (!value.empty() && value.find('/') == std::string::npos && value != "." && value != "..") {
        const std::set<dev_t> named = view.Resolve("/dev/" + value);
        found.insert(named.begin(), named.end());
    }
    return found;
}

class Checker {
public:
    explicit Checker(View& view) : _view(view) {}

    // The verdict for one block device; on refusal *why says what it is.
    bool Admit(dev_t target, int depth, std::string* why);

private:
    View& _view;
    bool _needed_known = false;
    std::vector<NeededDevice> _needed;            // devices of protected mounts, fstab, command line
    std::map<dev_t, std::string> _disks;    // the disks under them, and what they hold
    std::set<dev_t> _in_use;                // mounted anywhere, swap, protected

    bool Fail(std::string* why) {
        *why = _view.error;
        return false;
    }
    bool FindNeeded();
    bool SystemPartition(dev_t part, std::string* why);
    bool SameStorage(dev_t disk, std::string* why);
    bool LoopBacking(dev_t loop, const std::string& path, std::set<dev_t>* under, std::string* why);
    std::vector<std::string> Identities(dev_t disk);
};

// The devices the running system needs, even those not mounted now: the
// file systems at the system mount points and under the protected
// directories (mounted, or assigned by /etc/fstab, noauto and automount
// entries included), and the root and resume devices of the kernel command
// line. Then the disks under them.
bool Checker::FindNeeded() {
    if (_needed_known) return _view.error.empty();
    _needed_known = true;
    std::vector<std::string> protected_points(kSYSTEM_MOUNTS, kSYSTEM_MOUNTS + sizeof(kSYSTEM_MOUNTS) /
                                                                              sizeof(kSYSTEM_MOUNTS[0]));
    const std::vector<std::string> dirs = ProtectedDirectories();
    for (size_t d = 0; d < dirs.size(); ++d) {
        const std::string dir = RealPath(dirs[d]);
        const Mount* holder = HolderOf(_view.mounts, dir);
        if (holder != nullptr) protected_points.push_back(holder->mount_point);
        const FstabEntry* entry = nullptr;
        for (size_t i = 0; i < _view.fstab.size(); ++i) {
            if (!IsUnder(dir, _view.fstab[i].mount_point)) continue;
            if (entry == nullptr || _view.fstab[i].mount_point.size() >= entry->mount_point.size()) {
                entry = &_view.fstab[i];
            }
        }
        if (entry != nullptr) protected_points.push_back(entry->mount_point);
    }
    const std::set<std::string> points(protected_points.begin(), protected_points.end());
    for (size_t i = 0; i < _view.mounts.size(); ++i) {
        const std::set<dev_t> devs = MountDevices(_view.mounts[i]);
        _in_use.insert(devs.begin(), devs.end());
        if (points.count(_view.mounts[i].mount_point) == 0) continue;
        for (std::set<dev_t>::const_iterator it = devs.begin(); it != devs.end(); ++it) {
            NeededDevice n = {*it, "the mount " + _view.mounts[i].mount_point};
            _needed.push_back(n);
        }
    }
    for (size_t i = 0; i < _view.fstab.size(); ++i) {
        const FstabEntry& entry = _view.fstab[i];
        if (points.count(entry.mount_point) == 0) continue;
        const std::set<dev_t> devs = _view.Resolve(entry.source);
        if (devs.empty() && (entry.source.find('=') != std::string::npos || StartsWith(entry.source, "/dev/"))) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "/etc/fstab assigns %s to %s, which names no device here; no target is refused for it",
                     entry.source.c_str(), entry.mount_point.c_str());
        }
        for (std::set<dev_t>::const_iterator it = devs.begin(); it != devs.end(); ++it) {
            NeededDevice n = {*it, entry.mount_point + " of /etc/fstab (" + entry.source + ")"};
            _needed.push_back(n);
        }
    }
    for (size_t i = 0; i < _view.cmdline.size(); ++i) {
        const std::string& word = _view.cmdline[i];
        const char* kind = StartsWith(word, "root=") ? "root" : StartsWith(word, "resume=") ? "resume" : nullptr;
        if (kind == nullptr) continue;
        const std::string value = word.substr(strlen(kind) + 1);
        const std::set<dev_t> devs = ResolveKernelDevice(_view, value);
        if (devs.empty()) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "the kernel command line names %s, which is no device here; no target is refused for it",
                     word.c_str());
        }
        for (std::set<dev_t>::const_iterator it = devs.begin(); it != devs.end(); ++it) {
            NeededDevice n = {*it, std::string("the ") + kind + " device of the kernel command line (" + word + ")"};
            _needed.push_back(n);
        }
    }
    for (size_t i = 0; i < _view.swaps.size(); ++i) {
        if (_view.swaps[i].is_block) _in_use.insert(_view.swaps[i].dev);
    }
    for (size_t i = 0; i < _needed.size(); ++i) {
        _in_use.insert(_needed[i].dev);
        // A device without a sysfs entry is no block device (a stale
        // database entry, an anonymous device): nothing lies under it.
        if (!FileExists(SysDir(_needed[i].dev))) continue;
        std::set<dev_t> disks;
        if (!_view.Disks(_needed[i].dev, &disks)) return false;
        for (std::set<dev_t>::const_iterator it = disks.begin(); it != disks.end(); ++it) {
            if (_disks.count(*it) == 0) _disks[*it] = _needed[i].what;
        }
    }
    return true;
}

// A boot or system partition, or an extended partition with logical
// partitions in use, on a disk that holds something the system needs. The
// type comes from the partition table on the disk and from the udev
// database; either naming it a system partition is enough. When neither can
// be read, the partition is refused.
bool Checker::SystemPartition(dev_t part, std::string* why) {
    int number = 0;
    if (!_view.PartitionNumber(part, &number)) return Fail(why);
    if (number == 0) return true;
    dev_t disk = 0;
    std::set<dev_t> disks;
    if (!_view.ParentDisk(part, &disk) || !_view.Disks(disk, &disks)) return Fail(why);
    std::string holds;
    for (std::set<dev_t>::const_iterator it = disks.begin(); it != disks.end(); ++it) {
        std::map<dev_t, std::string>::const_iterator d = _disks.find(*it);
        if (d != _disks.end()) holds = d->second;
    }
    if (holds.empty()) return true;

    PartKind kind = PART_PLAIN;
    std::string what;
    bool known = false;
    if (const UdevEntry* udev = _view.Udev(part)) {
        std::map<std::string, std::string>::const_iterator scheme = udev->props.find("ID_PART_ENTRY_SCHEME");
        std::map<std::string, std::string>::const_iterator type = udev->props.find("ID_PART_ENTRY_TYPE");
        if (scheme != udev->props.end() && type != udev->props.end()) {
            std::map<std::string, std::string>::const_iterator flags = udev->props.find("ID_PART_ENTRY_FLAGS");
            const bool boot = scheme->second == "dos" && flags != udev->props.end() &&
                              (strtoul(flags->second.c_str(), nullptr, 16) & 0x80) != 0;
            kind = KindOf(scheme->second, type->second, boot, &what);
            known = true;
        }
    }
    const std::string name = _view.KernelName(disk);
    const std::string node = "/dev/" + name;
    struct stat st;
    if (!name.empty() && name.find('/') == std::string::npos && stat(node.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode) && st.st_rdev == disk) {
        const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat opened;
        std::string scheme;
        std::string type;
        bool boot = false;
        if (fd >= 0 && fstat(fd, &opened) == 0 && S_ISBLK(opened.st_mode) && opened.st_rdev == disk &&
            ReadTableEntry(fd, number, &scheme, &type, &boot)) {
            std::string disk_what;
            const PartKind disk_kind = KindOf(scheme, type, boot, &disk_what);
            if (!known || disk_kind > kind) {
                kind = disk_kind;
                what = disk_what;
            }
            known = true;
        }
        if (fd >= 0) close(fd);
    }
    if (!known) {
        *why = "the partition table of " + name + ", which holds " + holds + ", cannot be read";
        return false;
    }
    if (kind == PART_SYSTEM) {
        *why = "is " + what + " of the disk " + name + ", which holds " + holds;
        return false;
    }
    if (kind == PART_EXTENDED) {
        std::map<int, dev_t> parts;
        if (!_view.Partitions(disk, &parts)) return Fail(why);
        for (std::map<int, dev_t>::const_iterator it = parts.begin(); it != parts.end(); ++it) {
            if (it->first < 5) continue;
            std::set<dev_t> stack;
            if (!_view.Stack(it->second, &stack)) return Fail(why);
            bool used = stack.size() > 1;
            for (std::set<dev_t>::const_iterator s = stack.begin(); !used && s != stack.end(); ++s) {
                used = _in_use.count(*s) != 0;
            }
            if (used) {
                *why = "is the extended partition of the disk " + name + " (which holds " + holds +
                       ") whose logical partition " + _view.KernelName(it->second) + " is in use";
                return false;
            }
        }
    }
    return true;
}

std::vector<std::string> Checker::Identities(dev_t disk) {
    std::vector<std::string> ids;
    std::string wwid;
    if (ReadFirstLine(SysDir(disk) + "/device/wwid", &wwid) && !wwid.empty()) ids.push_back("WWID " + wwid);
    if (const UdevEntry* udev = _view.Udev(disk)) {
        static const char* const kKEYS[] = {"ID_WWN", "ID_SERIAL"};
        for (size_t k = 0; k < 2; ++k) {
            std::map<std::string, std::string>::const_iterator p = udev->props.find(kKEYS[k]);
            if (p != udev->props.end() && !Trimmed(p->second).empty()) {
                ids.push_back(std::string(kKEYS[k]) + " " + Trimmed(p->second));
            }
        }
    }
    return ids;
}

// Another node of a disk that holds something the system needs (a second
// path to the same LUN): the same WWID, udev ID_WWN or ID_SERIAL.
bool Checker::SameStorage(dev_t disk, std::string* why) {
    if (_disks.count(disk) != 0) return true;
    const std::vector<std::string> mine = Identities(disk);
    if (mine.empty()) return true;
    for (std::map<dev_t, std::string>::const_iterator it = _disks.begin(); it != _disks.end(); ++it) {
        const std::vector<std::string> theirs = Identities(it->first);
        for (size_t i = 0; i < mine.size(); ++i) {
            if (std::find(theirs.begin(), theirs.end(), mine[i]) != theirs.end()) {
                *why = "is the same storage (" + mine[i] + ") as " + _view.KernelName(it->first) +
                       ", which holds " + it->second;
                return false;
            }
        }
    }
    return true;
}

bool Checker::Admit(dev_t target, int depth, std::string* why) {
    std::set<dev_t> devices;
    if (!_view.Stack(target, &devices)) return Fail(why);

    for (size_t i = 0; i < _view.mounts.size(); ++i) {
        if (!OnDevices(_view.mounts[i], devices)) continue;
        if (IsSystemMount(_view.mounts[i].mount_point)) {
            *why = "holds the system mount " + _view.mounts[i].mount_point;
            return false;
        }
    }
    const std::vector<std::string> dirs = ProtectedDirectories();
    for (size_t d = 0; d < dirs.size(); ++d) {
        const std::string dir = RealPath(dirs[d]);
        const Mount* holder = HolderOf(_view.mounts, dir);
        if (holder != nullptr && OnDevices(*holder, devices)) {
            *why = "holds the file system of " + dirs[d];
            return false;
        }
    }
    // A swap partition on the device, or a swap file on a file system of it.
    for (size_t i = 0; i < _view.swaps.size(); ++i) {
        if (devices.count(_view.swaps[i].dev) != 0) {
            *why = "holds active swap " + _view.swaps[i].path;
            return false;
        }
    }

    if (!FindNeeded()) return Fail(why);
    for (size_t i = 0; i < _needed.size(); ++i) {
        if (devices.count(_needed[i].dev) != 0) {
            *why = "holds " + _needed[i].what;
            return false;
        }
    }
    for (std::set<dev_t>::const_iterator it = devices.begin(); it != devices.end(); ++it) {
        if (!SystemPartition(*it, why)) return false;
    }

    std::set<dev_t> disks;
    if (!_view.Disks(target, &disks)) return Fail(why);
    for (std::set<dev_t>::const_iterator it = disks.begin(); it != disks.end(); ++it) {
        if (!SameStorage(*it, why)) return false;
        // A loop device over a block device is that device again.
        const std::string backing = SysDir(*it) + "/loop/backing_file";
        if (!FileExists(backing)) continue;
        std::string path;
        if (!ReadFirstLine(backing, &path)) {
            *why = "the backing file of " + _view.KernelName(*it) + " cannot be read";
            return false;
        }
        std::set<dev_t> under;
        if (!LoopBacking(*it, path, &under, why)) return false;
        for (std::set<dev_t>::const_iterator u = under.begin(); u != under.end(); ++u) {
            if (depth >= kMAX_BACKING_DEPTH) {
                *why = "its chain of loop devices is too long";
                return false;
            }
            std::string inner;
            if (!Admit(*u, depth + 1, &inner)) {
                *why = "is backed by " + path + " (" + DevText(*u) + "), which " + inner;
                return false;
            }
        }
    }
    return true;
}

// The block devices under a loop device. The kernel's own record of the
// backing file (LOOP_GET_STATUS64: its device number when it is a device
// node) decides, whatever the name says now: a removed node reads
// "<name> (deleted)", and a file may be named so. The name is consulted as
// well where it leads to a block device; where the kernel cannot be asked,
// a name that leads nowhere is refused.
bool Checker::LoopBacking(dev_t loop, const std::string& path, std::set<dev_t>* under, std::string* why) {
    const std::string name = _view.KernelName(loop);
    bool asked = false;
    const std::string node = "/dev/" + name;
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        struct stat opened;
        struct loop_info64 info;
        memset(&info, 0, sizeof(info));
        if (fstat(fd, &opened) == 0 && S_ISBLK(opened.st_mode) && opened.st_rdev == loop) {
            if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
                asked = true;
                // The kernel's portable encoding of a device number.
                const uint64_t r = info.lo_rdevice;
                const dev_t rdev = makedev(static_cast<unsigned int>((r >> 8) & 0xfff),
                                           static_cast<unsigned int>((r & 0xff) | ((r >> 12) & 0xfff00)));
                if (r != 0) under->insert(rdev);
            } else if (errno == ENXIO) {
                asked = true;  // detached meanwhile: nothing under it
            }
        }
        close(fd);
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISBLK(st.st_mode)) under->insert(st.st_rdev);
    } else if (!asked) {
        *why = "the backing file " + path + " of " + name + " cannot be examined";
        return false;
    }
    return true;
}

}  // namespace

std::set<dev_t> DeviceStack(dev_t device) {
    View view;
    std::set<dev_t> devices;
    view.Stack(device, &devices);
    return devices;
}

bool CheckTarget(const std::string& device, std::string* reason) {
    if (device.empty() || device[0] == '-' || HasDotDotComponent(device)) {
        return Refuse(device, "not a plain device name", reason);
    }
    char resolved[PATH_MAX];
    if (realpath(device.c_str(), resolved) == nullptr) {
        return Refuse(device, "does not resolve to a device", reason);
    }
    const std::string real = resolved;
    struct stat st;
    if (real.compare(0, 5, "/dev/") != 0 || stat(real.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return Refuse(device, "not a block device under /dev (" + real + ")", reason);
    }

    View view;
    if (!view.ReadTables()) return Refuse(device, view.error, reason);
    Checker checker(view);
    std::string why;
    if (!checker.Admit(st.st_rdev, 0, &why)) return Refuse(device, why, reason);
    return true;
}

namespace {

// The directories whose covering would take the running system's files, or
// the kernel's own file systems, out of sight.
const char* const kKERNEL_MOUNTS[] = {"/dev", "/proc", "/sys", "/run"};

// Directories that belong to the system all the way down: a mount anywhere
// in them replaces programs, libraries, the boot loader's files, the
// configuration, device nodes (/dev/pts, /dev/shm) or the kernel's and the
// service manager's state (/sys/fs/cgroup, /run/systemd). /run/media, where
// removable media are mounted for a desktop user, is refused with the rest
// of /run: /run is emptied at every boot, and the media's automounter owns
// what is mounted there.
const char* const kSYSTEM_TREES[] = {"/usr", "/boot", "/etc", "/dev", "/proc", "/sys", "/run"};
// The older layout (RHEL 6) keeps programs, libraries and run-time state in
// real directories beside /usr and /run; where they are links into those,
// they name the same trees again.
const char* const kOLDER_TREES[] = {"/bin", "/sbin", "/lib", "/lib64", "/var/run", "/var/lock"};

struct DirIdentity {
    dev_t dev;
    ino_t ino;
    std::string name;
};

bool SameIdentity(const struct stat& st, const DirIdentity& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// The directories as they are now, found at the real root and, when the
// system paths point at another tree, in that tree too. A name that is no
// directory here is no tree here.
void AddIdentities(const char* const* names, size_t count, std::vector<DirIdentity>* out) {
    std::vector<std::string> roots(1, "");
    if (!BlSysPaths::GetRoot().empty()) roots.push_back(BlSysPaths::GetRoot());
    for (size_t r = 0; r < roots.size(); ++r) {
        for (size_t i = 0; i < count; ++i) {
            const std::string name = roots[r] + (roots[r].empty() || strcmp(names[i], "/") != 0 ? names[i] : "");
            struct stat st;
            if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                DirIdentity id = {st.st_dev, st.st_ino, name.empty() ? "/" : name};
                out->push_back(id);
            }
        }
    }
}

// Calls visit with the directory `fd` and every directory above it, reached
// through ".." as the kernel reaches them (through a bind mount's own
// parents, not the text of a path), up to the root; stops early when visit
// returns false. False when a step cannot be taken.
template <typename Visit>
bool WalkUp(int fd, Visit visit) {
    int at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    for (int hop = 0; at >= 0 && hop < PATH_MAX; ++hop) {
        struct stat st;
        if (fstat(at, &st) != 0) break;
        if (!visit(st)) {
            close(at);
            return true;
        }
        const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat upper;
        if (up < 0 || fstat(up, &upper) != 0) {
            if (up >= 0) close(up);
            break;
        }
        close(at);
        if (upper.st_dev == st.st_dev && upper.st_ino == st.st_ino) {
            close(up);
            return true;  // the root
        }
        at = up;
    }
    if (at >= 0) close(at);
    return false;
}

// Whether `id` is the directory `path` or lies above it.
bool AtOrAbove(const struct stat& id, const std::string& path) {
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    WalkUp(fd, [&](const struct stat& st) {
        found = st.st_dev == id.st_dev && st.st_ino == id.st_ino;
        return !found;
    });
    close(fd);
    return found;
}

// The rules by what the directories are. `fd` is the directory itself when
// `exists`, else its nearest existing ancestor (the rest will be made in it).
bool IdentityAdmitted(int fd, bool exists, std::string* why) {
    std::vector<DirIdentity> trees;
    AddIdentities(kSYSTEM_TREES, sizeof(kSYSTEM_TREES) / sizeof(kSYSTEM_TREES[0]), &trees);
    AddIdentities(kOLDER_TREES, sizeof(kOLDER_TREES) / sizeof(kOLDER_TREES[0]), &trees);
    bool ok = true;
    const bool walked = WalkUp(fd, [&](const struct stat& st) {
        for (size_t i = 0; ok && i < trees.size(); ++i) {
            if (SameIdentity(st, trees[i])) {
                *why = "lies in the system directory " + trees[i].name;
                ok = false;
            }
        }
        return ok;
    });
    if (!ok) return false;
    if (!walked) {
        *why = std::string("the directories above it cannot be examined: ") + strerror(errno);
        return false;
    }
    if (!exists) return true;
    struct stat self;
    if (fstat(fd, &self) != 0) {
        *why = std::string("cannot be examined: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> kept(kSYSTEM_MOUNTS, kSYSTEM_MOUNTS + sizeof(kSYSTEM_MOUNTS) / sizeof(kSYSTEM_MOUNTS[0]));
    kept.insert(kept.end(), kKERNEL_MOUNTS, kKERNEL_MOUNTS + sizeof(kKERNEL_MOUNTS) / sizeof(kKERNEL_MOUNTS[0]));
    const std::vector<std::string> dirs = ProtectedDirectories();
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (!dirs[i].empty() && dirs[i][0] == '/') kept.push_back(dirs[i]);
    }
    std::vector<std::string> roots(1, "");
    if (!BlSysPaths::GetRoot().empty()) roots.push_back(BlSysPaths::GetRoot());
    for (size_t r = 0; r < roots.size(); ++r) {
        for (size_t i = 0; i < kept.size(); ++i) {
            if (AtOrAbove(self, roots[r] + kept[i])) {
                *why = "is or covers the system directory " + roots[r] + kept[i];
                return false;
            }
        }
    }
    return true;
}

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

std::string Joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

// The directory the kernel will reach through `dir`, with every symbolic
// link resolved: the resolved path when it exists, else the resolved path
// of its longest existing part with the missing components appended (they
// hold no link, since they do not exist). A ".." component is refused: the
// kernel takes it after the link before it, which a text edit cannot know.
// So is a link that leads nowhere, whose target a later mkdir would make.
bool ResolveDir(const std::string& dir, std::string* resolved, std::string* why) {
    if (HasDotDotComponent(dir)) {
        *why = "has a \"..\" component";
        return false;
    }
    char buffer[PATH_MAX];
    if (realpath(dir.c_str(), buffer) != nullptr) {
        *resolved = buffer;
        return true;
    }
    if (errno != ENOENT) {
        *why = std::string("cannot be resolved: ") + strerror(errno);
        return false;
    }
    const std::vector<std::string> parts = Components(dir);
    size_t existing = 0;
    struct stat st;
    while (existing < parts.size() && lstat(Joined(parts, existing + 1).c_str(), &st) == 0) ++existing;
    if (existing == parts.size() || realpath(Joined(parts, existing).c_str(), buffer) == nullptr) {
        *why = "leads through a symbolic link to nowhere";
        return false;
    }
    std::string out = buffer;
    for (size_t i = existing; i < parts.size(); ++i) out += (out == "/" ? "" : "/") + parts[i];
    *resolved = out;
    return true;
}

// An absolute directory as it is: the resolved path when it exists, else the
// resolved path of its nearest existing ancestor with the rest appended.
std::string Identity(const std::string& dir) {
    std::string rest;
    std::string at = Normalized(dir);
    for (int hop = 0; hop < 256; ++hop) {
        char resolved[PATH_MAX];
        if (realpath(at.c_str(), resolved) != nullptr) return Normalized(std::string(resolved) + "/" + rest);
        if (at == "/") break;
        const size_t slash = at.rfind('/');
        rest = at.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return Normalized(dir);
}

bool SameDirectory(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
           S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool RefuseDir(const std::string& dir, const std::string& why, std::string* reason) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount point %s refused: %s", dir.c_str(), why.c_str());
    if (reason != nullptr) *reason = why;
    return false;
}

// Neither one of the protected directories nor above one.
bool ProtectedDirectoriesKept(const std::string& real, std::string* why) {
    const std::vector<std::string> dirs = ProtectedDirectories();
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (dirs[i].empty() || dirs[i][0] != '/') continue;
        if (SameDirectory(real, dirs[i]) || IsUnder(Identity(dirs[i]), real)) {
            *why = "is or covers the protected directory " + dirs[i];
            return false;
        }
    }
    return true;
}

// The rules on the resolved directory `real` itself.
bool DirectoryAdmitted(const std::string& real, std::string* why) {
    std::vector<std::string> kept(kSYSTEM_MOUNTS, kSYSTEM_MOUNTS + sizeof(kSYSTEM_MOUNTS) / sizeof(kSYSTEM_MOUNTS[0]));
    kept.insert(kept.end(), kKERNEL_MOUNTS, kKERNEL_MOUNTS + sizeof(kKERNEL_MOUNTS) / sizeof(kKERNEL_MOUNTS[0]));
    for (size_t i = 0; i < kept.size(); ++i) {
        if (SameDirectory(real, kept[i]) || IsUnder(Identity(kept[i]), real)) {
            *why = "is or covers the system directory " + kept[i];
            return false;
        }
    }
    for (size_t i = 0; i < sizeof(kSYSTEM_TREES) / sizeof(kSYSTEM_TREES[0]); ++i) {
        if (IsUnder(real, Identity(kSYSTEM_TREES[i])) || IsUnder(real, kSYSTEM_TREES[i])) {
            *why = std::string("lies in the system directory ") + kSYSTEM_TREES[i];
            return false;
        }
    }
    return ProtectedDirectoriesKept(real, why);
}

// The resolved directory, or its nearest existing ancestor, by identity.
bool ResolvedIdentityAdmitted(const std::string& real, std::string* why) {
    std::string at = real;
    bool exists = true;
    int fd = -1;
    for (int hop = 0; hop < PATH_MAX; ++hop) {
        fd = open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || at == "/") break;
        exists = false;
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    if (fd < 0) {
        *why = std::string("cannot be examined: ") + strerror(errno);
        return false;
    }
    const bool ok = IdentityAdmitted(fd, exists, why);
    close(fd);
    return ok;
}

bool ResolvedAndAdmitted(const std::string& dir, std::string* real, std::string* why) {
    if (dir.empty() || dir[0] != '/' || dir.size() >= PATH_MAX || dir.find('\0') != std::string::npos) {
        *why = "not an absolute directory";
        return false;
    }
    return ResolveDir(dir, real, why) && DirectoryAdmitted(*real, why) && ResolvedIdentityAdmitted(*real, why);
}

}  // namespace

bool CheckMountPoint(const std::string& dir, std::string* reason, std::string* checked) {
    std::string real;
    std::string why;
    if (!ResolvedAndAdmitted(dir, &real, &why)) return RefuseDir(dir, why, reason);
    if (checked != nullptr) *checked = real;
    return true;
}

namespace {

// Where a desktop's automounter mounts removable media for its users.
const char kREMOVABLE_MEDIA[] = "/run/media";

struct MountNode {
    std::string id;
    std::string parent_id;
    std::string mount_point;
    std::string peer_group;  // N of "shared:N"; empty when the mount is not shared
};

bool ReadMountNodes(std::vector<MountNode>* nodes) {
    std::ifstream in(BlSysPaths::Get("/proc/self/mountinfo").c_str());
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = storage_internal::Words(line);
        if (words.size() < 5) continue;
        MountNode node;
        node.id = words[0];
        node.parent_id = words[1];
        node.mount_point = storage_internal::DecodeMountText(words[4]);
        for (size_t i = 6; i < words.size() && words[i] != "-"; ++i) {
            if (StartsWith(words[i], "shared:")) node.peer_group = words[i].substr(7);
        }
        nodes->push_back(node);
    }
    return true;
}

// An unmount at `real` propagates to the matching place in every peer of the
// mount that holds the directory: with a bind mount of /usr below
// /run/media, and shared propagation, taking a mount away there takes it
// from /usr as well. Admitted only when it stays here.
bool UnmountStaysHere(const std::string& real, std::string* why) {
    std::vector<MountNode> nodes;
    if (!ReadMountNodes(&nodes)) {
        *why = "the mount table cannot be read";
        return false;
    }
    const MountNode* top = nullptr;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].mount_point == real) top = &nodes[i];
    }
    if (top == nullptr) return true;  // nothing to take away, nothing to propagate
    const MountNode* parent = nullptr;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].id == top->parent_id) parent = &nodes[i];
    }
    if (parent == nullptr || parent->peer_group.empty()) return true;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].id == parent->id || nodes[i].peer_group != parent->peer_group ||
            nodes[i].mount_point == parent->mount_point) {
            continue;
        }
        *why = "an unmount there would reach " + nodes[i].mount_point + " as well (the mount at " +
               parent->mount_point + " shares its mounts with it)";
        return false;
    }
    return true;
}

// The rules for taking a mount away from below /run/media.
bool RemovableMediaUnmountAdmitted(const std::string& real, std::string* why) {
    std::vector<std::string> system(kSYSTEM_MOUNTS, kSYSTEM_MOUNTS + sizeof(kSYSTEM_MOUNTS) / sizeof(kSYSTEM_MOUNTS[0]));
    system.insert(system.end(), kKERNEL_MOUNTS, kKERNEL_MOUNTS + sizeof(kKERNEL_MOUNTS) / sizeof(kKERNEL_MOUNTS[0]));
    system.insert(system.end(), kSYSTEM_TREES, kSYSTEM_TREES + sizeof(kSYSTEM_TREES) / sizeof(kSYSTEM_TREES[0]));
    for (size_t i = 0; i < system.size(); ++i) {
        if (SameDirectory(real, system[i])) {
            *why = "is the system directory " + system[i] + " under another name";
            return false;
        }
    }
    return ProtectedDirectoriesKept(real, why) && UnmountStaysHere(real, why);
}

}  // namespace

bool CheckUnmountPoint(const std::string& dir, std::string* reason, std::string* checked) {
    if (dir.empty() || dir[0] != '/' || dir.size() >= PATH_MAX || dir.find('\0') != std::string::npos) {
        return RefuseDir(dir, "not an absolute directory", reason);
    }
    std::string real;
    std::string why;
    if (!ResolveDir(dir, &real, &why)) return RefuseDir(dir, why, reason);
    const std::string media = Identity(kREMOVABLE_MEDIA);
    if (real.size() > media.size() + 1 && IsUnder(real, media)) {
        if (!RemovableMediaUnmountAdmitted(real, &why)) return RefuseDir(dir, why, reason);
        if (checked != nullptr) *checked = real;
        return true;
    }
    return CheckMountPoint(dir, reason, checked);
}

bool CheckMountPointFor(const std::string& dir, const std::string& source, std::string* checked,
                        std::string* reason) {
    std::string real;
    std::string why;
    if (!ResolvedAndAdmitted(dir, &real, &why)) return RefuseDir(dir, why, reason);
    // Whatever is mounted there now would be hidden by the new mount; only
    // the source's own file system (a retry) may already be there.
    std::vector<Mount> mounts;
    if (!ReadMountInfo(&mounts)) return RefuseDir(dir, "the mount table cannot be read", reason);
    std::set<dev_t> own;
    struct stat st;
    if (stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) own.insert(st.st_rdev);
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (mounts[i].mount_point != real) continue;
        if (mounts[i].source == source || (!own.empty() && OnDevices(mounts[i], own))) continue;
        return RefuseDir(dir, "is the mount point of " + mounts[i].source, reason);
    }
    if (checked != nullptr) *checked = real;
    return true;
}

bool CheckMountDirectory(int dir_fd, const std::string& name, std::string* reason) {
    std::string why;
    if (!IdentityAdmitted(dir_fd, true, &why)) return RefuseDir(name, why, reason);
    return true;
}

std::set<dev_t> ResolveSource(const std::string& source) {
    View view;
    return view.Resolve(source);
}

void AddProtectedDirectory(const std::string& directory) {
    if (directory.empty()) return;
    std::lock_guard<std::mutex> lock(DirsMutex());
    Dirs().push_back(directory);
}

std::vector<std::string> ProtectedDirectories() {
    std::lock_guard<std::mutex> lock(DirsMutex());
    return Dirs();
}

bool CheckTargetDevice(const std::string& device, dev_t* checked, std::string* reason) {
    struct stat before;
    const bool had_before = stat(device.c_str(), &before) == 0;
    if (!CheckTarget(device, reason)) return false;
    struct stat after;
    if (!had_before || stat(device.c_str(), &after) != 0 || !S_ISBLK(before.st_mode) ||
        !S_ISBLK(after.st_mode) || before.st_rdev != after.st_rdev) {
        return Refuse(device, "resolved to another device while it was checked", reason);
    }
    if (checked != nullptr) *checked = after.st_rdev;
    return true;
}

}  // namespace BlTargetGuard
}  // namespace bl
