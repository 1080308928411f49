#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libbasic/bl_sys_info.h"

namespace bl {
namespace BlSysInfo {

std::string GetProgramName() {
    // The process's own link, not a system file of the machine: it is read
    // directly, never under a fixture root.
    char link_path[64];
    snprintf(link_path, sizeof(link_path), "/proc/%d/exe", static_cast<int>(getpid()));
    char target[256];
    memset(target, 0, sizeof(target));
    const ssize_t length = readlink(link_path, target, sizeof(target));
    if (length < 0 || length > 255) {
        printf("Current System Not Surport Proc.\n");
        fflush(stdout);
        return "";
    }
    const std::string full(target, static_cast<size_t>(length));
    const std::string::size_type slash = full.rfind('/');
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    if (name.empty()) {
        printf("Get task fail.\n");
        fflush(stdout);
        return "";
    }
    return name;
}

}  // namespace BlSysInfo
}  // namespace bl
