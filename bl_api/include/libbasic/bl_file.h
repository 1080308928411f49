// File operations on path strings. Failures are results; nothing here logs.
#ifndef LIBBASIC_BL_FILE_H
#define LIBBASIC_BL_FILE_H

#include <sys/types.h>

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
// file in the same directory, flushed, given the old file's mode and owner
// (`new_mode` when there was none), renamed over it, the directory flushed. A
// link is replaced at its target. The temporary file is `temp_path` when
// given, else a unique ".<name>.XXXXXX" beside the file (a leading '.', so
// scans for the directory's own files pass it by). 0, or the errno of the
// step that failed, the old file untouched and the temporary file removed.
int BlFileReplace(const std::string& path, const std::string& content, mode_t new_mode,
                  const std::string& temp_path = std::string());

}  // namespace BlFile
}  // namespace bl

#endif  // LIBBASIC_BL_FILE_H
