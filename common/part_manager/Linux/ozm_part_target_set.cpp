/*
 * Decides whether a set of disks, or one device on them, is free of use, comparing device numbers
 * rather than path names. The disks and their partitions are first gathered into a target set; the
 * stack of each device is then held against the mount table, the swap table and whatever lies
 * under its holders. The first obstacle ends the check, and its reason is logged and handed up
 * with false. Nothing is kept between calls, so an answer describes only the moment of reading.
 */
#include "part_manager/Linux/ozm_part_target_set.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"

namespace OzmPartTargetSet {

namespace {

// Stacks deeper than this are not real (the guard stops at the same depth).
const int kMAX_DEPTH = 16;

// Also the directory name under /sys/dev/block, so the format must stay "major:minor". Two 32-bit
// numbers, the colon and the terminator need at most 22 bytes.
std::string DevText(dev_t dev) {
    char text[32];
    snprintf(text, sizeof(text), "%u:%u", major(dev), minor(dev));
    return text;
}

// Leaves *dev untouched on failure; CheckStack relies on this to tell an unparsed number by its 0.
bool ParseDev(const std::string& text, dev_t* dev) {
    unsigned int maj = 0;
    unsigned int min = 0;
    char extra = 0;
    if (sscanf(text.c_str(), "%u:%u%c", &maj, &min, &extra) < 2) return false;
    // "8:1" converts two fields and leaves extra at 0; "8:1x" puts the x into it and is refused.
    if (extra != 0 && extra != '\n') return false;
    *dev = makedev(maj, min);
    return true;
}

bool ReadDevFile(const std::string& path, dev_t* dev) {
    std::ifstream in(path.c_str());
    std::string text;
    if (!in.is_open() || !std::getline(in, text)) return false;
    return ParseDev(text, dev);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened looks like an empty one: HolderInside refuses on that,
// CollectTargetDevices sees a disk without partitions.
std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// The \ooo escapes of the mount and swap tables ("\040" for a blank).
std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: "\377" is 255, and "\040" is 4
        // * 8 = 32. An incomplete escape is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// stat follows links, so an alias of a device yields the same number. st_rdev is the device the
// node stands for, st_dev would be the file system holding the node.
bool BlockDevice(const std::string& path, dev_t* dev) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *dev = st.st_rdev;
    return true;
}

// A device's kernel name for messages, from its sysfs entry.
std::string NameOf(dev_t dev) {
    std::ifstream in(bl::BlSysPaths::Get("/sys/dev/block/" + DevText(dev) + "/uevent").c_str());
    std::string line;
    while (in.is_open() && std::getline(in, line)) {
        if (line.compare(0, 8, "DEVNAME=") == 0) return line.substr(8);
    }
    return DevText(dev);
}

// Returns false in every case, so that callers can log, set the reason and leave in one statement.
bool Refuse(const std::string& device, const std::string& why, std::string* reason) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "target %s refused: %s", device.c_str(), why.c_str());
    if (reason != nullptr) *reason = why;
    return false;
}

// Whether a holder lies wholly on the target set: every device under it is
// a target device or itself such a holder.
bool HolderInside(dev_t holder, const std::set<dev_t>& targets, int depth) {
    // Ends the recursion and counts a stack that is too deep as outside, which leads to a refusal.
    if (depth > kMAX_DEPTH) return false;
    const std::string slaves = bl::BlSysPaths::Get("/sys/dev/block/" + DevText(holder) + "/slaves");
    const std::vector<std::string> names = DirEntries(slaves);
    if (names.empty()) return false;  // nothing known under it: not provably ours
    for (size_t i = 0; i < names.size(); ++i) {
        dev_t slave = 0;
        if (!ReadDevFile(bl::BlSysPaths::Get("/sys/class/block/" + names[i] + "/dev"), &slave)) return false;
        if (targets.count(slave) != 0) continue;
        // A holder need not sit directly on a target: a volume on an md array passes when all
        // members of the array are targets.
        if (!HolderInside(slave, targets, depth + 1)) return false;
    }
    return true;
}

// Mounts, swaps and outside holders on the stack of `dev`.
bool CheckStack(const std::string& device, dev_t dev, const std::set<dev_t>& targets, std::string* reason) {
    const std::set<dev_t> stack = bl::BlTargetGuard::DeviceStack(dev);

    std::ifstream mounts(bl::BlSysPaths::Get("/proc/self/mountinfo").c_str());
    // Without the table nothing shows that the disk is unmounted, so a failed read refuses.
    if (!mounts.is_open()) return Refuse(device, "the mount table cannot be read", reason);
    std::string line;
    while (std::getline(mounts, line)) {
        const std::vector<std::string> words = Words(line);
        if (words.size() < 5) continue;
        dev_t mounted = 0;
        bool hit = ParseDev(words[2], &mounted) && stack.count(mounted) != 0;
        // A varying number of optional fields ends at "-", followed by the file system type and
        // the source. In "36 35 0:45 / /data rw shared:1 - btrfs /dev/sda2 rw" the dash is word 7
        // and the source word 9. The source matters because such a file system reports an
        // anonymous number, here 0:45, that is in no device stack.
        for (size_t i = 5; !hit && i + 2 < words.size(); ++i) {
            if (words[i] != "-") continue;
            const std::string source = Decode(words[i + 2]);
            dev_t source_dev = 0;
            hit = source.compare(0, 5, "/dev/") == 0 && BlockDevice(source, &source_dev) &&
                  stack.count(source_dev) != 0;
            break;
        }
        if (hit) {
            const std::string by = mounted != 0 ? NameOf(mounted) : std::string("a device of it");
            return Refuse(device, by + " is mounted at " + Decode(words[4]), reason);
        }
    }

    std::ifstream swaps(bl::BlSysPaths::Get("/proc/swaps").c_str());
    if (!swaps.is_open()) return Refuse(device, "the swap table cannot be read", reason);
    while (std::getline(swaps, line)) {
        const std::vector<std::string> words = Words(line);
        if (words.empty() || words[0] == "Filename") continue;
        const std::string path = Decode(words[0]);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        // A swap device is matched by its own number, a swap file by the device of the file system
        // it lies on.
        const bool hit = S_ISBLK(st.st_mode) ? stack.count(st.st_rdev) != 0 : stack.count(st.st_dev) != 0;
        if (hit) return Refuse(device, path + " is in use as swap", reason);
    }

    for (std::set<dev_t>::const_iterator it = stack.begin(); it != stack.end(); ++it) {
        // Target devices are to be replaced anyway; only what is stacked on them can reach outside
        // the set.
        if (targets.count(*it) != 0) continue;
        if (!HolderInside(*it, targets, 0)) {
            return Refuse(device, "held by " + NameOf(*it) + ", which also lies on devices outside the targets",
                          reason);
        }
    }
    return true;
}

}  // namespace

bool IsInSet(const std::string& device, const std::set<dev_t>& devices) {
    dev_t dev = 0;
    return BlockDevice(device, &dev) && devices.count(dev) != 0;
}

// Adds to the set without clearing it, and after a refusal the disks before the bad path remain in
// it.
bool CollectTargetDevices(const std::vector<std::string>& disk_paths, std::set<dev_t>* devices,
                          std::string* reason) {
    for (size_t i = 0; i < disk_paths.size(); ++i) {
        dev_t disk = 0;
        if (!BlockDevice(disk_paths[i], &disk)) return Refuse(disk_paths[i], "not a block device", reason);
        devices->insert(disk);
        const std::string base = bl::BlSysPaths::Get("/sys/dev/block/" + DevText(disk));
        const std::vector<std::string> names = DirEntries(base);
        for (size_t k = 0; k < names.size(); ++k) {
            dev_t part = 0;
            // Only partition directories have a "partition" file; others in the disk's directory,
            // such as "queue", are passed over.
            if (Exists(base + "/" + names[k] + "/partition") && ReadDevFile(base + "/" + names[k] + "/dev", &part)) {
                devices->insert(part);
            }
        }
    }
    return true;
}

bool CheckTargetDisks(const std::vector<std::string>& disk_paths, std::string* reason) {
    std::set<dev_t> targets;
    // The set must be complete before the first disk is checked. A mirror over sda1 and sdb1 is
    // accepted when both disks are given, but refused when sda is given alone.
    if (!CollectTargetDevices(disk_paths, &targets, reason)) return false;
    for (size_t i = 0; i < disk_paths.size(); ++i) {
        std::string why;
        if (!bl::BlTargetGuard::CheckTarget(disk_paths[i], &why)) return Refuse(disk_paths[i], why, reason);
        dev_t disk = 0;
        if (!BlockDevice(disk_paths[i], &disk)) return Refuse(disk_paths[i], "not a block device", reason);
        if (!CheckStack(disk_paths[i], disk, targets, reason)) return false;
    }
    return true;
}

bool CheckTargetDevice(const std::string& device, const std::set<dev_t>& target_devices, std::string* reason) {
    std::string why;
    if (!bl::BlTargetGuard::CheckTarget(device, &why)) return Refuse(device, why, reason);
    dev_t dev = 0;
    if (!BlockDevice(device, &dev)) return Refuse(device, "not a block device", reason);
    // The set has to be collected after the partition exists, or its number is missing and it is
    // refused here.
    if (target_devices.count(dev) == 0) return Refuse(device, "not on a target disk", reason);
    return CheckStack(device, dev, target_devices, reason);
}

}  // namespace OzmPartTargetSet
