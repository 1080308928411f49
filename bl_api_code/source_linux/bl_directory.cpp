/*
 * Splits, lists, measures, creates, deletes and moves directory trees on Linux, and answers
 * whether a path is a mount point. The listing and sizing walks follow symbolic links, so they
 * carry a chain of the directories they are currently inside and skip a link that leads back into
 * it. Deletion works the opposite way: it keeps links unfollowed and goes through open directory
 * descriptors, checking device and inode before it descends. Public functions mostly validate
 * their arguments and then hand over to recursive helpers in the unnamed namespaces. Failures are
 * reported by return value, in many cases with a log line as well.
 */
#include "libbasic/bl_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {
namespace BlDirectory {

namespace {

// Both slash kinds count as a trailing separator, so a path ending in a backslash is left as it is
// by BlAppendBackSlash and shortened by BlRemoveBackSlash.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Position of the last '/', or of the last backslash when there is no '/'.
std::string::size_type LastSeparator(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    // A backslash is a legal character in a Linux file name, so it splits the path only when no
    // '/' is present: "a/b\c" is cut after "a", "b\c" after "b".
    return slash != std::string::npos ? slash : path.rfind('\\');
}

// mkdir -p done with system calls: every missing component is created and a
// component that already is a directory is accepted.
bool MakeAllComponents(const std::string& path) {
    std::string prefix;
    std::string::size_type pos = 0;
    // For "/a/b" the first pass finds the '/' at 0 and makes nothing, the second makes "/a", the
    // third makes "/a/b" and stops. The test end > pos skips the empty components that a leading,
    // doubled or trailing slash produces.
    while (pos <= path.size()) {
        const std::string::size_type next = path.find('/', pos);
        const std::string::size_type end = next == std::string::npos ? path.size() : next;
        prefix = path.substr(0, end);
        if (end > pos && !prefix.empty()) {
            // EEXIST is accepted because another process may create the component at the same
            // moment. It is also reported when a plain file has that name, which the closing
            // BlDirIsExist turns into a failure.
            if (mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) return false;
        }
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return BlDirIsExist(path);
}

}  // namespace

// An empty path stays empty; adding a slash to it would turn "here" into the root directory.
std::string BlAppendBackSlash(const std::string& dir_path) {
    if (dir_path.empty() || IsSeparator(dir_path.back())) return dir_path;
    return dir_path + "/";
}

// Takes off one separator at most, so "a//" becomes "a/" and "/" becomes the empty string.
std::string BlRemoveBackSlash(const std::string& dir_path) {
    if (dir_path.empty() || !IsSeparator(dir_path.back())) return dir_path;
    return dir_path.substr(0, dir_path.size() - 1);
}

// A trailing separator is dropped first, so "/a/b/" and "/a/b" both give "/a". The result is empty
// for a bare name such as "a" and also for "/a", whose last separator is at position 0.
std::string BlGetParentPath(const std::string& path) {
    const std::string p = BlRemoveBackSlash(path);
    const std::string::size_type pos = LastSeparator(p);
    return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

// Counterpart of BlGetParentPath: "/a/b/" gives "b", and a name without a separator is returned
// whole.
std::string BlGetCurrentPath(const std::string& path) {
    const std::string p = BlRemoveBackSlash(path);
    const std::string::size_type pos = LastSeparator(p);
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

// stat follows links, so a link to a directory counts as one, while a dangling link or a path that
// cannot be reached gives false.
bool BlDirIsExist(const std::string& dir_path) {
    struct stat st;
    return stat(dir_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BlDirCreate(const std::string& create_path) {
    if (create_path.empty()) return false;
    const std::string path = BlAppendBackSlash(create_path);
    // The appended slash makes the last component end in '/' like the others, so one loop covers
    // them all: "/a/b/" tries the prefixes "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 keeps
    // the leading slash from yielding an empty prefix.
    for (std::string::size_type i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (BlDirIsExist(prefix)) continue;
        // A failed mkdir is not final: the directory may have appeared since the check above.
        // MakeAllComponents goes through the path again, tolerates existing components and decides
        // the result.
        if (mkdir(prefix.c_str(), 0750) != 0) return MakeAllComponents(create_path);
    }
    return true;
}

bool BlDirPathIsValid(const std::string&) { return true; }

// Gives the directory of the running executable, not the process's working directory. An
// unreadable link gives an empty string.
std::string BlDirGetCurrent() {
    char buf[1024];
    // readlink writes no terminating zero; one byte of the buffer is held back so that buf[n] is
    // still inside it.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n < 0) return std::string();
    buf[n] = '\0';
    // dirname may write into its argument, which is why it gets the local buffer and the result is
    // copied out at once.
    return std::string(dirname(buf));
}

// ------------------------------------------------------------------ walks

namespace {

// Identity of a directory, to notice a link that leads back into a directory
// the walk is already inside (which would otherwise never end).
typedef std::pair<dev_t, ino_t> DirId;
// Holds the directories from the walk's start down to the current one, not everything visited. A
// directory reached through two sibling links is therefore walked twice, while a loop is still
// cut.
typedef std::vector<DirId> DirChain;

bool InChain(const DirChain& chain, const struct stat& st) {
    for (size_t i = 0; i < chain.size(); ++i) {
        // Inode numbers are unique only within one file system, so the device has to match too.
        if (chain[i].first == st.st_dev && chain[i].second == st.st_ino) return true;
    }
    return false;
}

// Appends the files below dir_path, those of a directory before those of its subdirectories. False
// means that this directory could not be listed; a failure further down is logged and the walk
// goes on, so true does not promise a complete list.
bool ListFiles(const std::string& dir_path, std::vector<std::string>* file_list, DirChain* chain) {
    const std::string path = BlAppendBackSlash(dir_path);
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    if (!BlDirGetSubDirsAndFiles(path, &dirs, &files)) {
        TraceLog(__FILE__, __LINE__, "BlGetFileNameList", "BlDirGetSubDirsAndFiles failed: dir_path =%s",
                 path.c_str());
        return false;
    }
    struct stat st;
    const bool pushed = stat(path.c_str(), &st) == 0;
    // The push must be matched by the pop at the end, and only if it took place; otherwise the
    // caller's own entry would be removed and its loop check would miss a link back to it.
    if (pushed) chain->push_back(DirId(st.st_dev, st.st_ino));
    for (size_t i = 0; i < files.size(); ++i) file_list->push_back(path + files[i]);
    for (size_t i = 0; i < dirs.size(); ++i) {
        const std::string sub = path + dirs[i];
        // A link to a directory arrives in dirs as well, since the listing follows links. This
        // check, made before descending, is what ends the recursion on such a loop.
        if (stat(sub.c_str(), &st) == 0 && InChain(*chain, st)) {
            TraceLog(__FILE__, __LINE__, "BlGetFileNameList",
                     "skipped %s: it leads back to a directory above it", sub.c_str());
            continue;
        }
        if (!ListFiles(sub, file_list, chain)) {
            TraceLog(__FILE__, __LINE__, "BlGetFileNameList", "BlDirGetAllFiles failed: dir_path = %s",
                     sub.c_str());
        }
    }
    if (pushed) chain->pop_back();
    return true;
}

uint64_t FileBytes(const struct stat& st, bool is_allocated) {
    // st_blocks counts units of 512 bytes whatever the file system's block size. A file of 1 byte
    // that occupies 8 such units counts as 4096 when allocated space is asked for and as 1
    // otherwise.
    if (is_allocated) return static_cast<uint64_t>(st.st_blocks) * 512u;
    return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0u;
}

// Sums regular files; the space taken by directories themselves is not added, and a file with
// several hard links counts once per name. What cannot be read adds 0, so the result may be too
// low without a sign of it. A path that names a regular file gives that file's size.
uint64_t SizeOf(const std::string& dir_path, bool is_recursive, bool is_allocated, DirChain* chain) {
    struct stat st;
    if (stat(dir_path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return FileBytes(st, is_allocated);
    if (!S_ISDIR(st.st_mode)) return 0;
    if (InChain(*chain, st)) {
        TraceLog(__FILE__, __LINE__, "DirGetSize", "skipped %s: it leads back to a directory above it",
                 dir_path.c_str());
        return 0;
    }
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) return 0;
    // Pushed only after opendir has succeeded, so the early returns above leave the chain
    // balanced.
    chain->push_back(DirId(st.st_dev, st.st_ino));
    uint64_t total = 0;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string full = dir_path + "/" + name;
        struct stat child;
        // stat looks at a link's target: a linked file adds its target's size, and a dangling link
        // is passed over.
        if (stat(full.c_str(), &child) != 0) continue;
        if (S_ISDIR(child.st_mode) || entry->d_type == DT_DIR) {
            // "." and ".." must be left out before descending. Without is_recursive,
            // subdirectories are ignored and the files directly inside are still counted.
            if (name == "." || name == ".." || !is_recursive) continue;
            total += SizeOf(full, true, is_allocated, chain);
        } else if (S_ISREG(child.st_mode) || entry->d_type == DT_REG) {
            total += FileBytes(child, is_allocated);
        }
    }
    closedir(dir);
    chain->pop_back();
    return total;
}

// Tells whether two stat results describe the same directory; the deletion compares what it
// examined with what it then opened.
bool SameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the directory open on `dir_fd` (taken over and closed). Every step
// is relative to an open directory and never follows a link, so a tree that
// is changed meanwhile (a directory swapped for a link) cannot lead the walk
// anywhere outside it. A failed entry is logged and left; the caller's removal
// of the directory then fails.
void DeleteContents(int dir_fd, const std::string& path) {
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        TraceLog(__FILE__, __LINE__, "BlDirDelete", "cannot read dir %s, err:%d", path.c_str(), errno);
        // A failed fdopendir leaves the descriptor with the caller, so it is closed here. Once it
        // succeeds, the closedir at the end closes dir_fd too, and dir_fd stays usable until then.
        close(dir_fd);
        return;
    }
    // Names first, removals after: the listing is not disturbed by them.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        const std::string child = path + "/" + names[i];
        struct stat st;
        // Without AT_SYMLINK_NOFOLLOW a link to a directory would look like a directory. ENOENT
        // means someone else removed the entry first, which is the wanted outcome.
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            TraceLog(__FILE__, __LINE__, "BlDirDelete", "get directory stat error:%s", child.c_str());
            continue;
        }
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
                TraceLog(__FILE__, __LINE__, "BlDirDelete", "remove file %s failed with error %d",
                         child.c_str(), errno);
            }
        } else if (S_ISDIR(st.st_mode)) {
            const int sub_fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            // The name may have been given to another directory between fstatat and openat.
            // O_NOFOLLOW rejects a link, and the comparison rejects a different directory.
            if (sub_fd < 0 || fstat(sub_fd, &opened) != 0 || !SameObject(st, opened)) {
                if (sub_fd >= 0) close(sub_fd);
                TraceLog(__FILE__, __LINE__, "BlDirDelete", "dir %s changed or cannot be opened, err:%d",
                         child.c_str(), sub_fd < 0 ? errno : 0);
                continue;
            }
            DeleteContents(sub_fd, child);
            // Removing a directory that still has entries fails, so one entry left deep down makes
            // the removal of each directory above it fail up to the top, where BlDirDelete reports
            // it.
            if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
                TraceLog(__FILE__, __LINE__, "BlDirDelete", "remove dir %s failed with error %d",
                         child.c_str(), errno);
            }
        } else {
            // Sockets, pipes and device nodes are left in place, so the directory that holds them
            // cannot be removed.
            TraceLog(__FILE__, __LINE__, "BlDirDelete", "unknown file type!");
        }
    }
    closedir(dir);
}

// Decodes the octal escapes (\040 blank, \011 tab, \012 line feed, \134
// backslash) with which the kernel writes mount-table fields.
std::string DecodeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The first digit stops at 3 because \377 is 255, the largest value of a byte. For
            // \040 the sum is 0, 4 << 3 and 0, which is 32, a blank. A backslash not followed by
            // three such digits is copied unchanged.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
                // Skips the three digits; the loop's own increment passes the backslash.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

// Appends bare names, without dir_path, to lists that are not cleared first. After a read error
// the names found so far remain in them although the result is false.
bool BlDirGetSubDirsAndFiles(const std::string& dir_path, std::vector<std::string>* dir_names,
                             std::vector<std::string>* file_names) {
    if (dir_names == nullptr || file_names == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no list given for %s", dir_path.c_str());
        return false;
    }
    const std::string path = BlAppendBackSlash(dir_path);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open director[%s] failed, err:%d.", path.c_str(),
                 errno);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset on each pass because the stat below may set it.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // A link to a directory is listed as a directory. What is not a directory goes to
        // file_names, including dangling links, sockets and devices. d_type still identifies a
        // directory when stat fails.
        const bool is_dir = (stat((path + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
                            entry->d_type == DT_DIR;
        (is_dir ? dir_names : file_names)->push_back(name);
    }
    // A listing cut short by a read error is not a complete answer.
    const int read_errno = errno;
    closedir(dir);
    if (read_errno != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "reading dir %s failed, err:%d", path.c_str(),
                 read_errno);
        return false;
    }
    return true;
}

// Lists the whole tree, not one level. The paths begin with dir_path as given, so a relative
// argument gives relative results.
bool BlGetFileNameList(const std::string& dir_path, std::vector<std::string>* file_list) {
    if (file_list == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no list given for %s", dir_path.c_str());
        return false;
    }
    DirChain chain;
    return ListFiles(dir_path, file_list, &chain);
}

// True means that the path no longer names anything, including when it was missing from the start.
// A plain file or a link is accepted as well as a directory.
bool BlDirDelete(const std::string& directory) {
    // "link/" would make every call below resolve the link: the link itself is
    // what gets removed, never the tree it points to.
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Reached for "//" too, since the loop above reduces a run of slashes to a single one.
    if (path == "/") {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused to remove the root directory");
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // A dangling link exists and is removed like any link; only a path
        // that names nothing counts as already gone.
        if (errno == ENOENT || errno == ENOTDIR) return true;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get directory stat error:%s", path.c_str());
        return false;
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (unlink(path.c_str()) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "remove file %s failed with error %d",
                     path.c_str(), errno);
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "unknown file type!");
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "open dir %s failed, err:%d", path.c_str(), errno);
        return false;
    }
    struct stat opened;
    // The same check as in DeleteContents, for the top directory: what was opened must be what
    // lstat saw, or nothing is deleted.
    if (fstat(fd, &opened) != 0 || !SameObject(st, opened)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "dir %s changed while being removed", path.c_str());
        close(fd);
        return false;
    }
    // fd belongs to DeleteContents from here on and must not be closed again.
    DeleteContents(fd, path);
    // DeleteContents returns no result, so this call is the test of success: it fails if anything
    // was left inside.
    if (rmdir(path.c_str()) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "remove dir %s failed with error %d", path.c_str(),
                 errno);
        return false;
    }
    return true;
}

// Runs mv rather than rename(2), which cannot move between file systems. When new_pathname is an
// existing directory, mv puts the source inside it instead of replacing it.
bool BlDirMove(const std::string& old_pathname, const std::string& new_pathname) {
    if (old_pathname.empty() || new_pathname.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "move needs two paths");
        return false;
    }
    std::vector<std::string> argv;
    argv.push_back("/bin/mv");
    argv.push_back("-f");
    argv.push_back("--");  // a path beginning with '-' is an operand, not an option
    argv.push_back(old_pathname);
    argv.push_back(new_pathname);
    BlCommandOptions options;
    options.stderr_mode = BlCommandOptions::STDERR_MERGE;  // mv's reason goes into the log line
    const BlCommandResult result = BlRunCommand(argv, options);
    if (!result.started) return false;  // the runner has logged why
    if (!result.complete || !result.Succeeded()) {
        std::string reason = result.output;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "move %s to %s failed, status %d: %s",
                 old_pathname.c_str(), new_pathname.c_str(), result.wait_status, reason.c_str());
        return false;
    }
    return true;
}

uint64_t DirGetSize(const std::string& dir_path, bool is_recursive, bool is_allocated) {
    DirChain chain;
    return SizeOf(dir_path, is_recursive, is_allocated, &chain);
}

// Apparent size, the sum of file lengths, in contrast to BlDirGetStorageSize, which counts
// allocated blocks and always descends.
uint64_t BlDirGetSize(const std::string& dir_path, bool is_recursive) {
    return DirGetSize(dir_path, is_recursive, false);
}

uint64_t BlDirGetStorageSize(const std::string& dir_path) { return DirGetSize(dir_path, true, true); }

// Either pointer may be null when that figure is not wanted. On failure both targets keep their
// old values.
bool BlDirGetStorageInfo(const std::string& dir_path, int64_t* total_size, int64_t* free_size) {
    struct statfs fs;
    if (statfs(dir_path.c_str(), &fs) != 0) {
        fputs("statfs failed!/n", stderr);
        fflush(stderr);
        return false;
    }
    const int64_t block = static_cast<int64_t>(fs.f_bsize);
    if (total_size != nullptr) *total_size = static_cast<int64_t>(fs.f_blocks) * block;
    // f_bfree includes blocks reserved for the superuser, so an ordinary user may be able to write
    // less than this.
    if (free_size != nullptr) *free_size = static_cast<int64_t>(fs.f_bfree) * block;
    return true;
}

bool BlDirIsMounted(const std::string& path) {
    if (path.empty()) return false;
    std::string canonical;
    // The mount table holds resolved absolute paths, so links and relative parts must be gone
    // before comparing. If the path cannot be resolved, canonical stays empty and matches no
    // entry.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        canonical = resolved;
        free(resolved);
    }
    canonical = BlRemoveBackSlash(canonical);

    const std::string table = BlSysPaths::Get("/proc/mounts");
    std::ifstream in(table.c_str());
    if (!in) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot open %s", table.c_str());
        return false;
    }
    std::string line;
    bool listed = false;
    while (!listed && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string mount_dir;
        if (!(fields >> device >> mount_dir)) continue;
        // A mount point "/mnt/my disk" stands in the table as "/mnt/my\040disk"; the escape keeps
        // the blank from splitting the field, and it is decoded after the split.
        listed = DecodeMountField(mount_dir) == canonical;
    }
    if (!listed) return false;
    struct stat st;
    return !canonical.empty() && stat(canonical.c_str(), &st) == 0;
}

}  // namespace BlDirectory

namespace BlFile {

// Unlike BlDirDelete, a missing file is a failure here. remove also takes away an empty directory.
bool BlFileDelete(const std::string& file_path) {
    if (remove(file_path.c_str()) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "remove file %s failed with error %d",
                 file_path.c_str(), errno);
        return false;
    }
    return true;
}

}  // namespace BlFile
}  // namespace bl
