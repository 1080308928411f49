#include "libbasic/bl_volume_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "bl_storage_internal.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"

namespace bl {

namespace {

// Passes of Umount over a device that stays mounted, and the pause between
// them: mounts stacked on one point come off one per pass.
const int kUMOUNT_PASSES = 8;
const int64_t kUMOUNT_PAUSE_MS = 50;

// One system call moves at most this much; a longer transfer loops.
const int64_t kMAX_CHUNK = 1LL << 30;

// A device is never opened as the controlling terminal of the agent, and no
// program the agent starts inherits it.
const int kOPEN_FLAGS = O_CLOEXEC | O_NOCTTY;

// The size of the device behind the descriptor, so that it is the size of
// what was opened, not of whatever the name shows now; 0 when unknown.
int64_t DescriptorSize(int fd) {
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0 || size > static_cast<uint64_t>(INT64_MAX)) return 0;
    return static_cast<int64_t>(size);
}

// Whether `path` lies at or below the mount point `above`.
bool AtOrBelow(const std::string& path, const std::string& above) {
    if (above == "/") return true;
    return path.compare(0, above.size(), above) == 0 &&
           (path.size() == above.size() || path[above.size()] == '/');
}

// Whether the file system on top at `mount_point` is on `device`, from the
// mount table with device numbers, whose entries come in mount order: the
// last entry for the mount point is on top, unless something was mounted
// later at it or above it (hiding it). Whatever is mounted over a device's
// mount point (a network share, another device) is not the device's to
// kill or unmount. False, with *readable false, when the table cannot be
// read.
bool DeviceOnTop(const std::string& mount_point, dev_t device, bool* readable) {
    std::ifstream in(BlSysPaths::Get("/proc/self/mountinfo").c_str());
    *readable = in.is_open();
    bool on_top = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = storage_internal::Words(line);
        if (words.size() < 5) continue;
        const std::string at = storage_internal::DecodeMountText(words[4]);
        if (at == mount_point) {
            unsigned int maj = 0;
            unsigned int min = 0;
            char extra = 0;
            on_top = sscanf(words[2].c_str(), "%u:%u%c", &maj, &min, &extra) == 2 && makedev(maj, min) == device;
        } else if (AtOrBelow(mount_point, at)) {
            on_top = false;
        }
    }
    return on_top;
}

}  // namespace

BlVolumeLinux::BlVolumeLinux(const std::string& volume_name)
    : BlVolume(volume_name), _fd(-1), _total_size(0), _volume_name(volume_name),
      _is_writable(false) {}

BlVolumeLinux::~BlVolumeLinux() { BlVolumeLinux::Close(); }

bool BlVolumeLinux::Open(bool is_readonly) {
    if (_fd >= 0) Close();
    const int fd = open(_volume_name.c_str(), (is_readonly ? O_RDONLY : O_RDWR) | kOPEN_FLAGS, 0640);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open failed: snap_name = %s",
                 _volume_name.c_str());
        return false;
    }
    _fd = fd;
    _is_writable = !is_readonly;
    _total_size = DescriptorSize(fd);
    return true;
}

bool BlVolumeLinux::Close() {
    if (_fd < 0) return true;
    bool ok = true;
    // A recovery must not report success while written data may still be
    // lost: the flush result is the result of the close.
    if (_is_writable && fsync(_fd) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "fsync of %s failed, err:%d",
                 _volume_name.c_str(), errno);
        ok = false;
    }
    if (close(_fd) != 0 && errno != EINTR) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "close of %s failed, err:%d",
                 _volume_name.c_str(), errno);
        ok = false;
    }
    _fd = -1;
    _is_writable = false;
    return ok;
}

bool BlVolumeLinux::Transfer(bool is_write, char* buf, int64_t offset, int64_t length,
                             int64_t* ret_len) {
    if (_fd < 0) return false;
    if (offset < 0 || length < 0 || (length > 0 && buf == nullptr) ||
        offset > _total_size || length > _total_size - offset) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "refused %s of %s: offset %lld length %lld outside size %lld",
                 is_write ? "write" : "read", _volume_name.c_str(),
                 static_cast<long long>(offset), static_cast<long long>(length),
                 static_cast<long long>(_total_size));
        return false;
    }
    if (lseek(_fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld",
                 static_cast<long long>(offset));
        return false;
    }
    int64_t done = 0;
    while (done < length) {
        const size_t want = static_cast<size_t>(std::min(length - done, kMAX_CHUNK));
        const ssize_t n = is_write ? write(_fd, buf + done, want) : read(_fd, buf + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (is_write) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to write offset =%lld, read_len =%lld",
                         static_cast<long long>(offset), static_cast<long long>(length));
            } else {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to read offset =%lld, read_len =%lld",
                         static_cast<long long>(offset), static_cast<long long>(length));
            }
            return false;
        }
        if (n == 0) break;
        done += n;
    }
    if (ret_len != nullptr) *ret_len = done;
    return true;
}

bool BlVolumeLinux::Read(char* read_buf, int64_t offset, int64_t read_len, int64_t* ret_len) {
    return Transfer(false, read_buf, offset, read_len, ret_len);
}

bool BlVolumeLinux::Write(char* write_buf, int64_t write_offset, int64_t write_len,
                          int64_t* ret_len) {
    return Transfer(true, write_buf, write_offset, write_len, ret_len);
}

bool BlVolumeLinux::Lock() {
    std::string reason;
    dev_t checked = 0;
    if (!BlTargetGuard::CheckTargetDevice(_volume_name, &checked, &reason)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Lock failed: volume name = %s",
                 _volume_name.c_str());
        return false;
    }
    if (_fd >= 0) Close();
    UmountDevice(checked);
    // Only the node the name resolved to when checked is opened: a link
    // re-pointed meanwhile (to another disk, to a character device whose
    // open alone has effects) is refused without opening what it names now.
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(_volume_name.c_str(), resolved) == nullptr || lstat(resolved, &st) != 0 ||
        !S_ISBLK(st.st_mode) || st.st_rdev != checked) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "Lock failed: volume name = %s no longer names the device %u:%u that was checked",
                 _volume_name.c_str(), major(checked), minor(checked));
        return false;
    }
    const int fd = open(resolved, O_RDWR | O_EXCL | O_NOFOLLOW | kOPEN_FLAGS, 0640);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Lock failed: volume name = %s",
                 _volume_name.c_str());
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != checked) {
        close(fd);
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "Lock failed: volume name = %s opened another device than the %u:%u that was checked",
                 _volume_name.c_str(), major(checked), minor(checked));
        return false;
    }
    _fd = fd;
    _is_writable = true;
    _total_size = DescriptorSize(fd);
    return true;
}

bool BlVolumeLinux::StartWriteback(int64_t offset, int64_t length) {
    if (_fd < 0 || offset < 0 || length <= 0) return false;
    return sync_file_range(_fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE) == 0;
}

bool BlVolumeLinux::UnLock() {
    Close();
    return true;
}

int64_t BlVolumeLinux::GetSize() { return _total_size; }

std::string BlVolumeLinux::GetMountPoint() {
    std::vector<storage_internal::MountEntry> entries;
    if (!storage_internal::ReadMountTable(BlSysPaths::Get("/etc/mtab"), &entries)) return "";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].source == _volume_name) return entries[i].mount_point;
    }
    return "";
}

std::string BlVolumeLinux::GetMountPoint2() {
    const std::string path = GetVolumePathByName(_volume_name);
    if (!BlStorageNames::IsValidDevicePath(path)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused device name %s", path.c_str());
        return "";
    }
    std::vector<std::string> argv{BlStorageSettings::ListerPath(), "-J", path};
    const BlCommandResult result = storage_internal::RunTool(argv, true, false);
    if (!storage_internal::Completed(result) || result.output.empty()) return "";
    Json::Value root;
    std::string error;
    if (!storage_internal::ParseJson(result.output, &root, &error)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lister output for %s is no JSON: %s",
                 path.c_str(), error.c_str());
        return "";
    }
    const Json::Value* devices = storage_internal::JsonArray(root, "blockdevices");
    if (devices == nullptr || devices->size() != 1) return "";
    std::string mount_point;
    if (!storage_internal::JsonString((*devices)[0u], "mountpoint", &mount_point)) return "";
    return mount_point;
}

void BlVolumeLinux::Umount() {
    struct stat st;
    if (stat(_volume_name.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "not unmounting %s: no block device",
                 _volume_name.c_str());
        return;
    }
    UmountDevice(st.st_rdev);
}

std::string BlVolumeLinux::OwnMountPoint(dev_t device, std::set<std::string>* covered) {
    std::vector<storage_internal::MountEntry> entries;
    if (!storage_internal::ReadMountTable(BlSysPaths::Get("/etc/mtab"), &entries)) return "";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].source != _volume_name) continue;
        bool readable = false;
        if (DeviceOnTop(entries[i].mount_point, device, &readable)) return entries[i].mount_point;
        if (covered->insert(entries[i].mount_point).second) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "not unmounting %s from %s: %s", _volume_name.c_str(),
                     entries[i].mount_point.c_str(),
                     readable ? "another file system is mounted over it"
                              : "the mount table with device numbers cannot be read");
        }
    }
    return "";
}

void BlVolumeLinux::UmountDevice(dev_t device) {
    std::set<std::string> covered;
    std::string mount_point = OwnMountPoint(device, &covered);
    for (int pass = 0; !mount_point.empty() && pass < kUMOUNT_PASSES; ++pass) {
        if (pass != 0) BlFunction::BlMSleep(kUMOUNT_PAUSE_MS);
        std::vector<std::string> fuser{"fuser", "-k", mount_point};
        storage_internal::RunTool(fuser, false, false);
        std::vector<std::string> umount{"umount", mount_point};
        const BlCommandResult result = storage_internal::RunTool(umount, false, true);
        if (!storage_internal::Succeeded(result)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount %s failed: %s", mount_point.c_str(),
                     result.output.c_str());
        }
        mount_point = OwnMountPoint(device, &covered);
    }
}

std::string BlVolumeLinux::GetVolumePathByName(std::string volume_name) {
    if (volume_name.find("/dev") != std::string::npos) return volume_name;
    if (volume_name.find("dm-") != std::string::npos ||
        volume_name.find('-') == std::string::npos) {
        return "/dev/" + volume_name;
    }
    const std::string::size_type slash = volume_name.rfind('/');
    return "/dev/mapper/" +
           (slash == std::string::npos ? volume_name : volume_name.substr(slash + 1));
}

}  // namespace bl
