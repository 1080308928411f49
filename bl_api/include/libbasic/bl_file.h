// File operations on path strings. Failures are results; nothing here logs.
#ifndef LIBBASIC_BL_FILE_H
#define LIBBASIC_BL_FILE_H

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

}  // namespace BlFile
}  // namespace bl

#endif  // LIBBASIC_BL_FILE_H
