// File operations on path strings. Failures are results.
#ifndef LIBBASIC_BL_FILE_H
#define LIBBASIC_BL_FILE_H

#include <sys/types.h>

#include <cstdint>

#include <string>

namespace bl {
namespace BlFile {

// File types of BlGetFileType (of the final target of symbolic links).
enum {
    BL_FILE_TYPE_OTHER = 0,
    BL_FILE_TYPE_DIR = 1,
    BL_FILE_TYPE_REGULAR = 2,
    BL_FILE_TYPE_BLOCK = 4,
    BL_FILE_TYPE_CHAR = 5,
    BL_FILE_TYPE_SOCKET = 6,
};

// Creates the file when missing (content kept) and sets its mode to 0640.
bool BlFileCreate(const std::string& file_path);
// Follows symbolic links: a dangling link does not exist.
bool BlFileIsExist(const std::string& file);
bool BlFileUnlink(const std::string& file);
// Size in bytes, -1 when the status cannot be read.
long long BlFileGetSize(const std::string& pathname);
int BlGetFileType(const std::string& file_path);
// Replaces the file at `path` with `content` so that a reader (or a crash)
// sees the old file or the new one, never a mix: written whole to a temporary
// file in the same directory, given the old file's owner, SELinux context,
// ACLs, user.* attributes and mode (`new_mode` when there was none; integrity
// attributes are left to the kernel), flushed, renamed over it, the directory flushed. A link is replaced
// at its target; other hard links of the old file keep the old content, and
// the trace log says so. The temporary file is always a new one of this call
// (made with O_EXCL): `temp_path` (when given) or ".<name>" beside the file
// (a leading '.', so scans for the directory's own files pass it by),
// followed by ".XXXXXX". 0, or the errno of the step that failed, the old
// file untouched and the temporary file removed. A read-modify-write holds a
// BlFileEditLock around the read and this call.
int BlFileReplace(const std::string& path, const std::string& content, mode_t new_mode,
                  const std::string& temp_path = std::string());

// Removes the temporary files that BlFileReplace(path, ..., temp_path) left
// behind when its process was killed mid-write: plain files of this user
// named exactly as it names them. Only with the file's BlFileEditLock held,
// so that no other rewrite is under way. The number removed; each is logged.
int BlFileRemoveLeftovers(const std::string& path, const std::string& temp_path = std::string());

// Serialises read-modify-write edits of the files of one directory (by
// threads of this process and by other processes alike) while it lives:
// without it two editors each read the old file, and the later rename
// silently drops the other's change. Waits at most `timeout_ms` for an
// editor that holds it; Locked() tells whether it was had, error() why not.
class BlFileEditLock {
public:
    explicit BlFileEditLock(const std::string& path, int64_t timeout_ms = 30000);
    ~BlFileEditLock();
    bool Locked() const { return _fd >= 0; }
    int error() const { return _error; }

private:
    int _fd;
    int _error;

    BlFileEditLock(const BlFileEditLock&);
    BlFileEditLock& operator=(const BlFileEditLock&);
};

}  // namespace BlFile
}  // namespace bl

#endif  // LIBBASIC_BL_FILE_H
