#include "libbasic/bl_target_guard.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

bool ReadDevFile(const std::string& path, dev_t* dev) {
    std::ifstream in(path.c_str());
    std::string text;
    if (!in.is_open() || !std::getline(in, text)) return false;
    return ParseDev(text, dev);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The device, its partitions and everything stacked on any of them, from
// sysfs.
void CollectStack(dev_t dev, int depth, std::set<dev_t>* devices) {
    if (depth > kMAX_STACK_DEPTH || !devices->insert(dev).second) return;
    const std::string base = BlSysPaths::Get("/sys/dev/block/" + DevText(dev));
    if (DIR* dir = opendir(base.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            dev_t part = 0;
            if (FileExists(base + "/" + name + "/partition") &&
                ReadDevFile(base + "/" + name + "/dev", &part)) {
                CollectStack(part, depth + 1, devices);
            }
        }
        closedir(dir);
    }
    if (DIR* dir = opendir((base + "/holders").c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            dev_t holder = 0;
            if (ReadDevFile(BlSysPaths::Get("/sys/class/block/" + name + "/dev"), &holder)) {
                CollectStack(holder, depth + 1, devices);
            }
        }
        closedir(dir);
    }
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

// Whether a mounted file system lives on one of the devices: by the table's
// device number, or by the device node named as its source.
bool OnDevices(const Mount& mount, const std::set<dev_t>& devices) {
    if (mount.has_dev && devices.count(mount.dev) != 0) return true;
    struct stat st;
    if (mount.source.compare(0, 5, "/dev/") == 0 && stat(mount.source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode) && devices.count(st.st_rdev) != 0) {
        return true;
    }
    return false;
}

bool IsUnder(const std::string& path, const std::string& mount_point) {
    if (mount_point == "/") return true;
    return path.compare(0, mount_point.size(), mount_point) == 0 &&
           (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

bool Refuse(const std::string& device, const std::string& why, std::string* reason) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "target %s refused: %s", device.c_str(),
             why.c_str());
    if (reason != nullptr) *reason = why;
    return false;
}

bool HasDotDotComponent(const std::string& path) {
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace

std::set<dev_t> DeviceStack(dev_t device) {
    std::set<dev_t> devices;
    CollectStack(device, 0, &devices);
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

    std::set<dev_t> devices;
    CollectStack(st.st_rdev, 0, &devices);

    std::vector<Mount> mounts;
    if (!ReadMountInfo(&mounts)) return Refuse(device, "the mount table cannot be read", reason);
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (!OnDevices(mounts[i], devices)) continue;
        for (size_t k = 0; k < sizeof(kSYSTEM_MOUNTS) / sizeof(kSYSTEM_MOUNTS[0]); ++k) {
            if (mounts[i].mount_point == kSYSTEM_MOUNTS[k]) {
                return Refuse(device, "holds the system mount " + mounts[i].mount_point, reason);
            }
        }
    }
    const std::vector<std::string> dirs = ProtectedDirectories();
    for (size_t d = 0; d < dirs.size(); ++d) {
        const std::string dir = RealPath(dirs[d]);
        // The file system holding the directory: the last-mounted entry with
        // the longest mount point above it.
        const Mount* holder = nullptr;
        for (size_t i = 0; i < mounts.size(); ++i) {
            if (!IsUnder(dir, mounts[i].mount_point)) continue;
            if (holder == nullptr || mounts[i].mount_point.size() >= holder->mount_point.size()) {
                holder = &mounts[i];
            }
        }
        if (holder != nullptr && OnDevices(*holder, devices)) {
            return Refuse(device, "holds the file system of " + dirs[d], reason);
        }
    }

    std::ifstream swaps(BlSysPaths::Get("/proc/swaps").c_str());
    std::string line;
    while (swaps.is_open() && std::getline(swaps, line)) {
        const std::vector<std::string> words = storage_internal::Words(line);
        if (words.empty() || words[0] == "Filename") continue;
        const std::string path = storage_internal::DecodeMountText(words[0]);
        struct stat swap_st;
        if (stat(path.c_str(), &swap_st) != 0) continue;
        const bool hit = S_ISBLK(swap_st.st_mode) ? devices.count(swap_st.st_rdev) != 0
                                                  : devices.count(swap_st.st_dev) != 0;
        if (hit) return Refuse(device, "holds active swap " + path, reason);
    }
    return true;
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
