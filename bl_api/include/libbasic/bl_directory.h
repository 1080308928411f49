// Path-text operations and directories. The path-text operations treat both
// '/' and the backslash as separators; the rest works on Linux paths.
#ifndef LIBBASIC_BL_DIRECTORY_H
#define LIBBASIC_BL_DIRECTORY_H

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

namespace BlFile {
// Removes a file or an empty directory; logs the failure.
bool BlFileDelete(const std::string& file_path);
}  // namespace BlFile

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

// Walks. Lists are appended to, never cleared, and must be given.

// One level of a directory, bare names in listing order ("." and ".." left
// out). What the status (links followed) or the entry itself calls a directory
// goes to dir_names, every other entry to file_names.
bool BlDirGetSubDirsAndFiles(const std::string& dir_path, std::vector<std::string>* dir_names,
                             std::vector<std::string>* file_names);
// Every file below the directory as a full path, a directory's own files
// before those of its sub-directories. Links to directories are followed, but
// never back into a directory the walk is already inside. False only when the
// top directory cannot be listed; a sub-directory that cannot is logged and
// skipped.
bool BlGetFileNameList(const std::string& dir_path, std::vector<std::string>* file_list);
// Removes a file, a symbolic link (never what it points to) or a directory
// with everything in it. A path that does not exist is a success. The walk
// stays inside the tree it was given even when the tree changes meanwhile.
// Refuses "/". Device nodes, FIFOs and sockets are not removed ("unknown file
// type!"), so a directory holding one is left in place and the call fails.
bool BlDirDelete(const std::string& directory);
// Moves or renames with /bin/mv -f, started without a shell; true only when
// the move succeeded.
bool BlDirMove(const std::string& old_pathname, const std::string& new_pathname);
// Bytes of the regular files under a path (or of the path itself when it is a
// file): apparent sizes, or allocated 512-byte blocks with is_allocated. Links
// are followed, except back into a directory the walk is already inside.
uint64_t DirGetSize(const std::string& dir_path, bool is_recursive, bool is_allocated);
uint64_t BlDirGetSize(const std::string& dir_path, bool is_recursive);
uint64_t BlDirGetStorageSize(const std::string& dir_path);
// Size and free space (superuser reserve included) of the file system holding
// the path; null pointers are skipped.
bool BlDirGetStorageInfo(const std::string& dir_path, int64_t* total_size, int64_t* free_size);
// True when the canonical form of the path is a mount point listed in the
// mount table. The root "/" gives false.
bool BlDirIsMounted(const std::string& path);

}  // namespace BlDirectory
}  // namespace bl

#endif  // LIBBASIC_BL_DIRECTORY_H
