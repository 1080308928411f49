#include "libbasic/bl_directory.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bl {
namespace BlDirectory {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Position of the last '/', or of the last backslash when there is no '/'.
std::string::size_type LastSeparator(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash != std::string::npos ? slash : path.rfind('\\');
}

// mkdir -p done with system calls: every missing component is created and a
// component that already is a directory is accepted.
bool MakeAllComponents(const std::string& path) {
    std::string prefix;
    std::string::size_type pos = 0;
    while (pos <= path.size()) {
        const std::string::size_type next = path.find('/', pos);
        const std::string::size_type end = next == std::string::npos ? path.size() : next;
        prefix = path.substr(0, end);
        if (end > pos && !prefix.empty()) {
            if (mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) return false;
        }
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return BlDirIsExist(path);
}

}  // namespace

std::string BlAppendBackSlash(const std::string& dir_path) {
    if (dir_path.empty() || IsSeparator(dir_path.back())) return dir_path;
    return dir_path + "/";
}

std::string BlRemoveBackSlash(const std::string& dir_path) {
    if (dir_path.empty() || !IsSeparator(dir_path.back())) return dir_path;
    return dir_path.substr(0, dir_path.size() - 1);
}

std::string BlGetParentPath(const std::string& path) {
    const std::string p = BlRemoveBackSlash(path);
    const std::string::size_type pos = LastSeparator(p);
    return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

std::string BlGetCurrentPath(const std::string& path) {
    const std::string p = BlRemoveBackSlash(path);
    const std::string::size_type pos = LastSeparator(p);
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

bool BlDirIsExist(const std::string& dir_path) {
    struct stat st;
    return stat(dir_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BlDirCreate(const std::string& create_path) {
    if (create_path.empty()) return false;
    const std::string path = BlAppendBackSlash(create_path);
    for (std::string::size_type i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (BlDirIsExist(prefix)) continue;
        if (mkdir(prefix.c_str(), 0750) != 0) return MakeAllComponents(create_path);
    }
    return true;
}

bool BlDirPathIsValid(const std::string&) { return true; }

std::string BlDirGetCurrent() {
    char buf[1024];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n < 0) return std::string();
    buf[n] = '\0';
    return std::string(dirname(buf));
}

}  // namespace BlDirectory
}  // namespace bl
