#include "libbasic/bl_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bl {
namespace BlFile {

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
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char* resolved = realpath(path.c_str(), nullptr);
            if (resolved == nullptr || stat(resolved, &st) != 0) {
                const int err = errno;
                free(resolved);
                return err ? err : ENOENT;
            }
            target = resolved;
            free(resolved);
        }
        if (!S_ISREG(st.st_mode)) return EINVAL;
        mode = st.st_mode & 07777;
        uid = st.st_uid;
        gid = st.st_gid;
        existed = true;
    } else if (errno != ENOENT) {
        return errno;
    }
    const std::string::size_type slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string temp = temp_path;
    int fd = -1;
    if (temp.empty()) {
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
        fd = mkostemp(&temp[0], O_CLOEXEC);
    } else {
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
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
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (err == 0 && existed && fchown(fd, uid, gid) != 0) err = errno;
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return err;
    }
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

}  // namespace BlFile
}  // namespace bl
