// Path-text operations and directories. The path-text operations treat both
// '/' and the backslash as separators; the rest works on Linux paths.
#ifndef LIBBASIC_BL_DIRECTORY_H
#define LIBBASIC_BL_DIRECTORY_H

#include <string>

namespace bl {
namespace BlDirectory {

// Path text, no file-system access.
std::string BlAppendBackSlash(const std::string& dir_path);
// Removes one trailing '/' or backslash.
std::string BlRemoveBackSlash(const std::string& dir_path);
std::string BlGetParentPath(const std::string& path);
// The last component of the path (not the working directory).
std::string BlGetCurrentPath(const std::string& path);

// File system.
bool BlDirIsExist(const std::string& dir_path);
// Creates the directory and every missing parent, mode 0750.
bool BlDirCreate(const std::string& create_path);
bool BlDirPathIsValid(const std::string& dir_path);
// Directory of the running executable, without a trailing '/'; "" if unknown.
std::string BlDirGetCurrent();

}  // namespace BlDirectory
}  // namespace bl

#endif  // LIBBASIC_BL_DIRECTORY_H
