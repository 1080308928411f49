/*
 * Reads and writes blocks at given offsets of one file through a single descriptor, which Open
 * obtains and Close or the destructor releases. Each transfer first moves the descriptor's file
 * position and then loops until the length is done, so seek and transfer belong together. A mutex
 * keeps them together when the file was opened with is_share set; otherwise calls on one object
 * must not overlap.
 */
#include "libbasic/bl_data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"

namespace bl {

namespace {
const HANDLE_T kNoHandle = -1;
}  // namespace

BlDataFile::BlDataFile() : _fd(kNoHandle), _total_size(0), _is_exclusive(false) {}

BlDataFile::~BlDataFile() { Close(); }

bool BlDataFile::Open(const std::string& file, bool is_read, bool is_share, bool is_direct_io) {
    if (file.empty()) return false;
    // Reopening releases the previous descriptor first, or it would leak when _fd is overwritten.
    if (_fd != kNoHandle) Close();
    _volume_name = file;

    // Runs for read-only opens too, whose flags lack O_CREAT, so opening a missing file for
    // reading yields a new file instead of an error.
    if (!BlFile::BlFileIsExist(file) && !BlFile::BlFileCreate(file)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "create file failed: volume name = %s", file.c_str());
        return false;
    }

    int flags = (is_read ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
    // O_DIRECT generally requires aligned buffers, offsets and lengths. Nothing here aligns them,
    // so that is up to the caller.
    if (is_direct_io) flags |= O_DIRECT;
    HANDLE_T fd;
    do {
        fd = open(file.c_str(), flags, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open failed: volume name = %s", file.c_str());
        return false;
    }
    _fd = fd;
    _total_size = BlFile::BlFileGetSize(file);
    // From here on this flag decides whether Read and Write take the mutex.
    _is_exclusive = is_share;
    return true;
}

// A failed Open leaves the name set, so the name alone does not show that a file is open.
bool BlDataFile::IsOpen() const { return _fd != kNoHandle && !_volume_name.empty(); }

bool BlDataFile::Close() {
    if (_fd != kNoHandle) {
        // The descriptor is released even when close reports an error; trying
        // again could close a descriptor another thread has just been given.
        close(_fd);
        // Makes a second Close do nothing, such as the one from the destructor after an explicit
        // call.
        _fd = kNoHandle;
        _volume_name.clear();
        _total_size = 0;
    }
    return true;
}

std::string BlDataFile::GetFilePath() { return _volume_name; }

int64_t BlDataFile::GetFileLength() {
    // Asks again by path each time, because writes may have extended the file since Open stored
    // its size.
    _total_size = static_cast<int64_t>(BlFile::BlFileGetSize(_volume_name));
    return _total_size;
}

bool BlDataFile::Write(const char* data, int64_t offset, int64_t length, int64_t* write_ret) {
    if (_is_exclusive) {
        BlAutoLocker lock(&_mutex);
        return _DoWrite(data, offset, length, write_ret);
    }
    return _DoWrite(data, offset, length, write_ret);
}

bool BlDataFile::Read(char* data, int64_t offset, int64_t length, int64_t* read_ret) {
    if (_is_exclusive) {
        BlAutoLocker lock(&_mutex);
        return _DoRead(data, offset, length, read_ret);
    }
    return _DoRead(data, offset, length, read_ret);
}

// Succeeds only when the full length is written. If a later step of the loop fails, real_ret stays
// 0 although earlier bytes may already be in the file. With bad parameters or a failed seek it is
// not set at all.
bool BlDataFile::_DoWrite(const char* data, int64_t offset, int64_t length, int64_t* real_ret) {
    if (data == nullptr || offset < 0 || length <= 0 || real_ret == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad param");
        return false;
    }
    if (_fd == kNoHandle || lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld",
                 static_cast<long long>(offset));
        return false;
    }
    *real_ret = 0;
    int64_t done = 0;
    while (done < length) {
        // A short write continues where it stopped: of 10000 bytes, if 4096 are taken first, the
        // next call offers the remaining 5904.
        const ssize_t n = write(_fd, data + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "write operation was interrupted");
            continue;
        }
        // A write of nothing would repeat for ever; it counts as a failure.
        const int err = n < 0 ? errno : EIO;
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "failed to write offset =%lld, read_len =%d, errno =%d, write_ret= %lld",
                 static_cast<long long>(offset), static_cast<int>(length), err, static_cast<long long>(-1));
        return false;
    }
    *real_ret = length;
    return true;
}

bool BlDataFile::_DoRead(char* data, int64_t offset, int64_t length, int64_t* real_ret) {
    if (data == nullptr || offset < 0 || length <= 0 || real_ret == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad param");
        return false;
    }
    if (_fd == kNoHandle || lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld",
                 static_cast<long long>(offset));
        return false;
    }
    *real_ret = 0;
    int64_t done = 0;
    while (done < length) {
        const ssize_t n = read(_fd, data + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += n;
            continue;
        }
        // End of file is not an error. Reading 50 bytes at offset 80 of a 100-byte file gets 20,
        // then 0, and returns true with real_ret 20. Callers must therefore check the count as
        // well as the result.
        if (n == 0) break;
        if (errno == EINTR) continue;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to read offset =%lld, read_len =%d",
                 static_cast<long long>(offset), static_cast<int>(length));
        return false;
    }
    *real_ret = done;
    return true;
}

}  // namespace bl
