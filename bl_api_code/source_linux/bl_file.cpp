#include "libbasic/bl_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

}  // namespace BlFile
}  // namespace bl
