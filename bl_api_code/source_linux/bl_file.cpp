#include "libbasic/bl_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libbasic/bl_log.h"

namespace bl {
namespace BlFile {

namespace {

const char kAccessAcl[] = "system.posix_acl_access";

bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The file a path stands for: a symbolic link's final target.
int ResolveTarget(const std::string& path, std::string* target) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return errno ? errno : ENOENT;
    *target = resolved;
    free(resolved);
    return 0;
}

std::string DirectoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What every temporary file of a replacement of `target` (a link already
// resolved) is named: `temp_path`, or ".<name>" beside the file, followed by
// ".XXXXXX" (mkostemp's six letters and digits).
std::string TempPrefix(const std::string& target, const std::string& temp_path) {
    if (!temp_path.empty()) return temp_path;
    const std::string::size_type slash = target.rfind('/');
    if (slash == std::string::npos) return "." + target;
    return target.substr(0, slash + 1) + "." + target.substr(slash + 1);
}

bool IsTempSuffix(const char* text) {
    for (int i = 0; i < 6; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return text[6] == '\0';
}

// Reads one attribute value, growing the buffer when it changed meanwhile.
int ReadXattr(const std::string& path, const char* name, std::vector<char>* value) {
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) return errno;
        value->resize(static_cast<size_t>(size));
        const ssize_t got = getxattr(path.c_str(), name, size > 0 ? value->data() : nullptr, value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
    return ERANGE;
}

bool CopiedXattr(const char* name) {
    // Integrity attributes (security.ima, security.evm) describe the old
    // content and are the kernel's to write: a copied digest is wrong for the
    // new content, and with EVM in HMAC mode the kernel refuses them, so the
    // whole replacement would fail. Other attributes of the security and
    // trusted namespaces are not ours to carry over either.
    return strcmp(name, "security.selinux") == 0 || strcmp(name, kAccessAcl) == 0 ||
           strcmp(name, "system.posix_acl_default") == 0 || strncmp(name, "user.", 5) == 0;
}

// Gives the open file `to` the extended attributes of the file `from` that
// belong to it rather than to its content: its SELinux context, its access
// control lists and the user's own attributes. A new file takes its context
// and default ACL from the directory, which is not what the file it replaces
// had.
int CopyXattrs(const std::string& from, int to) {
    std::vector<char> names;
    bool listed = false;
    for (int tries = 0; tries < 8 && !listed; ++tries) {
        const ssize_t size = listxattr(from.c_str(), nullptr, 0);
        if (size < 0) return Unsupported(errno) ? 0 : errno;
        names.resize(static_cast<size_t>(size));
        const ssize_t got = listxattr(from.c_str(), size > 0 ? names.data() : nullptr, names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            listed = true;
        } else if (errno != ERANGE) {
            return Unsupported(errno) ? 0 : errno;
        }
    }
    if (!listed) return ERANGE;
    bool access_acl = false;
    for (size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const size_t length = strnlen(name, names.size() - at);
        at += length + 1;
        if (length == 0 || !CopiedXattr(name)) continue;
        std::vector<char> value;
        const int err = ReadXattr(from, name, &value);
        if (err == ENODATA) continue;  // removed meanwhile
        if (err != 0) return err;
        if (fsetxattr(to, name, value.empty() ? "" : value.data(), value.size(), 0) != 0) return errno;
        access_acl = access_acl || strcmp(name, kAccessAcl) == 0;
    }
    // An ACL the new file inherited that the old one did not have.
    if (!access_acl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && !Unsupported(errno)) return errno;
    return 0;
}

}  // namespace

BlFileEditLock::BlFileEditLock(const std::string& path, int64_t timeout_ms) : _fd(-1), _error(0) {
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The link is replaced at its target: two editors, one through the
        // link and one not, must meet at the same lock.
        _error = ResolveTarget(path, &target);
        if (_error != 0) return;
    }
    // The directory, not the file: the file is replaced by a new one on each
    // edit (a lock on the old one would lock nothing), and it may not exist
    // yet. flock is held per open description, so threads of one process
    // exclude each other as processes do.
    _fd = open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_fd < 0) {
        _error = errno;
        return;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(_fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waited =
            static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= timeout_ms) {
            errno = ETIMEDOUT;
            break;
        }
        const struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    _error = errno;
    close(_fd);
    _fd = -1;
}

BlFileEditLock::~BlFileEditLock() {
    if (_fd >= 0) close(_fd);  // releases the lock
}

bool BlFileCreate(const std::string& file_path) {
    const int fd = open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    close(fd);
    chmod(file_path.c_str(), 0640);
    return true;
}

bool BlFileIsExist(const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0;
}

bool BlFileUnlink(const std::string& file) { return unlink(file.c_str()) == 0; }

long long BlFileGetSize(const std::string& pathname) {
    struct stat st;
    if (stat(pathname.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

int BlGetFileType(const std::string& file_path) {
    struct stat st;
    if (stat(file_path.c_str(), &st) != 0) {
        const int err = errno;
        printf("failed to stat %s,err(%s)", file_path.c_str(), strerror(err));
        fflush(stdout);
        return BL_FILE_TYPE_OTHER;
    }
    if (S_ISDIR(st.st_mode)) return BL_FILE_TYPE_DIR;
    if (S_ISREG(st.st_mode)) return BL_FILE_TYPE_REGULAR;
    if (S_ISBLK(st.st_mode)) return BL_FILE_TYPE_BLOCK;
    if (S_ISCHR(st.st_mode)) return BL_FILE_TYPE_CHAR;
    if (S_ISSOCK(st.st_mode)) return BL_FILE_TYPE_SOCKET;
    return BL_FILE_TYPE_OTHER;
}

int BlFileReplace(const std::string& path, const std::string& content, mode_t new_mode,
                  const std::string& temp_path) {
    std::string target = path;
    mode_t mode = new_mode;
    uid_t uid = 0;
    gid_t gid = 0;
    bool existed = false;
    nlink_t links = 1;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            const int err = ResolveTarget(path, &target);
            if (err != 0) return err;
            if (stat(target.c_str(), &st) != 0) return errno;
        }
        if (!S_ISREG(st.st_mode)) return EINVAL;
        mode = st.st_mode & 07777;
        uid = st.st_uid;
        gid = st.st_gid;
        links = st.st_nlink;
        existed = true;
    } else if (errno != ENOENT) {
        return errno;
    }
    const std::string::size_type slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    // Always a name of this call's own, made with O_EXCL: a fixed name would
    // let two writers share one temporary file and rename a mix of both.
    std::string temp = TempPrefix(target, temp_path) + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        if (n == 0) err = EIO;
        done += static_cast<size_t>(n);
    }
    if (err == 0 && existed && fchown(fd, uid, gid) != 0) err = errno;
    if (err == 0 && existed) err = CopyXattrs(target, fd);
    // After the ACL, whose mask the group bits then set back to the old one.
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return err;
    }
    if (links > 1) {
        // Other names of the old file (some distributions keep copies of
        // interface files as hard links) still show the old content.
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "%s had %lu other hard links; they keep the old content and must be updated by hand",
                 target.c_str(), static_cast<unsigned long>(links - 1));
    }
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int BlFileRemoveLeftovers(const std::string& path, const std::string& temp_path) {
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ResolveTarget(path, &target) != 0) target = path;
    const std::string prefix = TempPrefix(target, temp_path);
    const std::string dir = DirectoryOf(prefix);
    const std::string::size_type slash = prefix.rfind('/');
    const std::string stem = (slash == std::string::npos ? prefix : prefix.substr(slash + 1)) + ".";
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* entries = fdopendir(dfd);
    if (entries == nullptr) {
        close(dfd);
        return 0;
    }
    int removed = 0;
    while (struct dirent* entry = readdir(entries)) {
        const char* name = entry->d_name;
        if (strncmp(name, stem.c_str(), stem.size()) != 0 || !IsTempSuffix(name + stem.size())) continue;
        // Only a plain file of this user: never a link, a directory or
        // another user's file that merely looks like one.
        struct stat found;
        if (fstatat(dfd, name, &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode) ||
            found.st_uid != geteuid()) {
            continue;
        }
        if (unlinkat(dfd, name, 0) == 0) {
            ++removed;
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "removed %s/%s, left by an interrupted rewrite of %s",
                     dir.c_str(), name, target.c_str());
        }
    }
    closedir(entries);
    return removed;
}

}  // namespace BlFile
}  // namespace bl
