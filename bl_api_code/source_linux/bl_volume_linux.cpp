#include "libbasic/bl_volume_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bl_storage_internal.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"
#include "libbasic/bl_disk.h"

namespace bl {

namespace {

// Passes of Umount over a device that stays mounted, and the pause between
// them: mounts stacked on one point come off one per pass.
const int kUMOUNT_PASSES = 8;
const int64_t kUMOUNT_PAUSE_MS = 50;

// One system call moves at most this much; a longer transfer loops.
const int64_t kMAX_CHUNK = 1LL << 30;

}  // namespace

BlVolumeLinux::BlVolumeLinux(const std::string& volume_name)
    : BlVolume(volume_name), _fd(-1), _total_size(0), _volume_name(volume_name),
      _is_writable(false) {}

BlVolumeLinux::~BlVolumeLinux() { BlVolumeLinux::Close(); }

bool BlVolumeLinux::Open(bool is_readonly) {
    if (_fd >= 0) Close();
    const int fd = open(_volume_name.c_str(), is_readonly ? O_RDONLY : O_RDWR, 0640);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open failed: snap_name = %s",
                 _volume_name.c_str());
        return false;
    }
    _fd = fd;
    _is_writable = !is_readonly;
    _total_size = static_cast<int64_t>(BlDisk::VolumeGetTotalSize(_volume_name));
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
    if (!BlTargetGuard::CheckTarget(_volume_name, &reason)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Lock failed: volume name = %s",
                 _volume_name.c_str());
        return false;
    }
    if (_fd >= 0) Close();
    Umount();
    const int fd = open(_volume_name.c_str(), O_RDWR | O_EXCL, 0640);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Lock failed: volume name = %s",
                 _volume_name.c_str());
        return false;
    }
    _fd = fd;
    _is_writable = true;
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
    std::string mount_point = GetMountPoint();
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
        mount_point = GetMountPoint();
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
