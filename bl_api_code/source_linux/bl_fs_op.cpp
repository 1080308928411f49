#include "libbasic/bl_fs_op.h"

#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bl_storage_internal.h"
#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"

namespace bl {
namespace FsOp {

namespace {

const char* const kMOUNT_TABLE = "/etc/mtab";
// A stack of stale entries is detached one per pass; no real stack is deeper.
const int kSTALE_PASSES = 32;

std::string BaseName(const std::string& path) {
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::string trimmed = path.substr(0, end);
    const std::string::size_type slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// One trailing '/' removed, "/" kept as it is.
std::string TableForm(const std::string& mount_point) {
    if (mount_point.size() > 1 && mount_point[mount_point.size() - 1] == '/') {
        return mount_point.substr(0, mount_point.size() - 1);
    }
    return mount_point;
}

bool HasNewline(const std::string& text) { return text.find('\n') != std::string::npos; }

// The device number of a block device (links followed); false for anything else.
bool BlockDevice(const std::string& path, dev_t* rdev) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *rdev = st.st_rdev;
    return true;
}

bool SameBlockDevice(const std::string& a, const std::string& b) {
    dev_t da = 0;
    dev_t db = 0;
    return BlockDevice(a, &da) && BlockDevice(b, &db) && da == db;
}

// The device number of the file system mounted topmost at `point`, from the
// kernel's own table; false when it cannot be told.
bool MountedDeviceNumber(const std::string& point, const std::string& real, dev_t* dev) {
    std::ifstream in(BlSysPaths::Get("/proc/self/mountinfo").c_str());
    if (!in.is_open()) return false;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = storage_internal::Words(line);
        if (words.size() < 5) continue;
        const std::string at = storage_internal::DecodeMountText(words[4]);
        if (at != point && at != real) continue;
        unsigned int maj = 0, min = 0;
        if (sscanf(words[2].c_str(), "%u:%u", &maj, &min) != 2) continue;
        *dev = makedev(maj, min);
        found = true;
    }
    return found;
}

// A table entry whose device is gone: its /dev node has vanished and so has
// the device behind it (no block device of its number any more). A node
// merely renamed away (lvrename, a udev rename) leaves a live file system
// that is in use; tmpfs, proc, "host:/export" and the like name no node and
// are never stale.
bool IsStale(const std::string& source, const std::string& point, const std::string& real) {
    if (source.compare(0, 5, "/dev/") != 0) return false;
    struct stat st;
    if (!(lstat(source.c_str(), &st) != 0 && errno == ENOENT)) return false;
    dev_t dev = 0;
    if (!MountedDeviceNumber(point, real, &dev) || major(dev) == 0) return false;
    char sys[64];
    snprintf(sys, sizeof(sys), "/sys/dev/block/%u:%u", major(dev), minor(dev));
    return lstat(BlSysPaths::Get(sys).c_str(), &st) != 0 && errno == ENOENT;
}

// The directory as the kernel records it: mount(8) resolves symbolic links,
// so a mount point given through one is listed under its target.
std::string RealDir(const std::string& point) {
    char resolved[PATH_MAX];
    if (realpath(point.c_str(), resolved) == nullptr) return point;
    return resolved;
}

}  // namespace

int verify_mountpoint(std::string& mount_point) {
    if (mount_point.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the mount point is null\n");
        return -1;
    }
    if (mount_point[0] != '/' || mount_point.size() >= PATH_MAX || HasNewline(mount_point)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused mount point %s\n", mount_point.c_str());
        return -1;
    }
    if (!BlDirectory::BlDirIsExist(mount_point)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the file path %s is not exist\n", mount_point.c_str());
        return 1;
    }
    if (BlFile::BlGetFileType(mount_point) != BlFile::BL_FILE_TYPE_DIR) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the file path %s is not a dirent\n", mount_point.c_str());
        return -1;
    }
    return 0;
}

int verify_device(std::string& device) {
    if (device.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the device is null.\n");
        return -1;
    }
    const std::string::size_type colon = device.find(":/");
    const bool remote = colon != std::string::npos && colon > 0 && device[0] != '/' && device[0] != '-';
    if ((device[0] != '/' && !remote) || device.size() >= PATH_MAX || HasNewline(device)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused device %s\n", device.c_str());
        return -1;
    }
    return 0;
}

int verify_fstype(std::string& fs_type) {
    static const char* const kACCEPTED[] = {"ext2", "ext3", "ext4", "xfs", "nfs", "ntfs", "vfat"};
    for (size_t i = 0; i < sizeof(kACCEPTED) / sizeof(kACCEPTED[0]); ++i) {
        if (fs_type == kACCEPTED[i]) return 0;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "can not support the file system %s\n", fs_type.c_str());
    return -1;
}

int verify_all(std::string& dev, std::string& mount_point, std::string& file_type) {
    int ret = verify_device(dev);
    if (ret != 0) return ret;
    ret = verify_fstype(file_type);
    if (ret != 0) return ret;
    // "host:/export" is a source only for nfs; for the others it would be
    // a device name mount has to guess at.
    if (dev[0] != '/' && file_type != "nfs") {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused device %s for %s\n", dev.c_str(),
                 file_type.c_str());
        return -1;
    }
    return verify_mountpoint(mount_point);
}

int isMounted(const std::string& device, const std::string& mount_point) {
    if (mount_point.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "empty mount point\n");
        return -1;
    }
    if (mount_point.size() >= PATH_MAX) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused mount point %s\n", mount_point.c_str());
        return -1;
    }
    std::string point = TableForm(mount_point);
    const std::string real = RealDir(point);
    for (int pass = 0; pass < kSTALE_PASSES; ++pass) {
        std::vector<storage_internal::MountEntry> entries;
        if (!storage_internal::ReadMountTable(BlSysPaths::Get(kMOUNT_TABLE), &entries)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "setmntent failed: %s\n", strerror(errno));
            return -1;
        }
        // Later entries lie over earlier ones: the last entry at the
        // directory is the file system one sees there.
        const storage_internal::MountEntry* top = nullptr;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].mount_point == point || entries[i].mount_point == real) top = &entries[i];
        }
        if (top == nullptr) return 0;
        if (top->source == device || SameBlockDevice(top->source, device)) return 2;
        if (!IsStale(top->source, point, real)) {
            if (top->source.compare(0, 5, "/dev/") == 0 && access(top->source.c_str(), F_OK) != 0) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s at %s has no node but its device is in use\n",
                         top->source.c_str(), point.c_str());
            }
            return 3;
        }
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "stale entry %s at %s, detaching it\n",
                 top->source.c_str(), point.c_str());
        std::string detach = top->mount_point;
        if (umountFileSystem(detach, MNT_DETACH) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to umount the dir(%s)\n", point.c_str());
            return -1;
        }
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "stale entries at %s do not go away\n", point.c_str());
    return -1;
}

int mountFileSystem(std::string& dev, std::string& dir_given, std::string& file_type) {
    int ret = verify_all(dev, dir_given, file_type);
    if (ret != 0 && ret != 1) return ret;
    // Never over a directory the system needs (the root, /boot, /usr, ...,
    // through whatever name) nor over another file system mounted there; the
    // directory is created and mounted on exactly as it was checked.
    std::string mount_point;
    std::string reason;
    if (!BlTargetGuard::CheckMountPointFor(dir_given, dev, &mount_point, &reason)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused to mount %s on %s: %s\n", dev.c_str(),
                 dir_given.c_str(), reason.c_str());
        return -1;
    }
    if (ret == 1) BlDirectory::BlDirCreate(mount_point);
    ret = isMounted(dev, mount_point);
    if (ret == 2) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "already been mount correct\n");
        return 0;
    }
    if (ret != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the mount point has been used for other fs\n");
        return -1;
    }
    // On the directory that was checked, as it was checked.
    storage_internal::CheckedMount request;
    request.source = dev;
    request.dir = mount_point;
    request.fs_type = file_type;
    request.flags = MS_NOSUID | MS_NODEV;
    std::string why;
    if (storage_internal::MountChecked(request, &why) < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount dev %s point %s: %s\n", dev.c_str(), mount_point.c_str(),
                 why.c_str());
    }
    if (isMounted(dev, mount_point) == 2) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount dev %s point %s success\n", dev.c_str(),
                 mount_point.c_str());
        return 0;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount dev %s point %s failed.\n", dev.c_str(),
             mount_point.c_str());
    return -1;
}

int umountFileSystem(std::string& mount_point, int flags) {
    if (mount_point.empty() || mount_point[0] != '/' || mount_point.size() >= PATH_MAX) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed, err:%s", mount_point.c_str(),
                 "no absolute mount point");
        return -1;
    }
    // One request, one layer: the umount program alone (a second unmount
    // after it would take the file system below a stacked mount too). The
    // program also keeps a mount table kept by mount(8) in step.
    std::vector<std::string> argv{"umount"};
    if ((flags & MNT_FORCE) != 0) argv.push_back("-f");
    if ((flags & MNT_DETACH) != 0) argv.push_back("-l");
    argv.push_back(mount_point);
    const BlCommandResult result = storage_internal::RunTool(argv, false, true);
    if (!storage_internal::Succeeded(result)) {
        std::string err = result.output;
        while (!err.empty() && (err[err.size() - 1] == '\n' || err[err.size() - 1] == '\r')) {
            err.erase(err.size() - 1);
        }
        if (!result.started) err = strerror(result.start_error != 0 ? result.start_error : ENOENT);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed, err:%s", mount_point.c_str(), err.c_str());
        return -1;
    }
    return 0;
}

int fs_getDevByLinkDevPath(std::string& link_path, std::string& dev_path) {
    struct stat st;
    if (lstat(link_path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            dev_path = BaseName(link_path);
            return 0;
        }
        return -1;
    }
    if (!S_ISLNK(st.st_mode)) {
        dev_path = BaseName(link_path);
        return 0;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(link_path.c_str(), target, sizeof(target) - 1);
    if (n < 0) return -1;
    target[n] = '\0';
    dev_path = BaseName(target);
    return 0;
}

int checkIsDevLinkFile(const std::string& dev_path, const char* fs_name) {
    if (fs_name == nullptr) return -1;
    return SameBlockDevice(dev_path, fs_name) ? 0 : -1;
}

int getMountInfo(const std::string& dev_path, std::vector<std::string>* mount_point) {
    std::vector<storage_internal::MountEntry> entries;
    if (!storage_internal::ReadMountTable(BlSysPaths::Get(kMOUNT_TABLE), &entries)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "setmntent failed: %s\n", strerror(errno));
        return -1;
    }
    if (mount_point == nullptr) return 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].source == dev_path || checkIsDevLinkFile(dev_path, entries[i].source.c_str()) == 0) {
            mount_point->push_back(entries[i].mount_point);
        }
    }
    return 0;
}

}  // namespace FsOp

int testMount(int argc, char** argv) {
    if (argc <= 2 || argv == nullptr) {
        printf("invalid input");
        return -1;
    }
    std::string dev = argv[0];
    std::string mount_point = argv[1];
    std::string file_type = argv[2];
    if (FsOp::mountFileSystem(dev, mount_point, file_type) == 0) return 0;
    printf("failed to mount");
    return -1;
}

int testUmount(int argc, char** argv) {
    if (argc <= 0 || argv == nullptr) {
        printf("invalid input");
        return -1;
    }
    std::string mount_point = argv[0];
    if (FsOp::umountFileSystem(mount_point, 0) == 0) return 0;
    printf("failed to mount");
    return -1;
}

}  // namespace bl
