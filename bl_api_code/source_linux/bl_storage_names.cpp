/*
 * Accepts or refuses LVM names and /dev paths by their text alone, without looking at the disk. A
 * path is cut at each '/' and every piece passes the same component check as a bare device name.
 */
#include "libbasic/bl_storage_names.h"

namespace bl {
namespace BlStorageNames {

namespace {

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDeviceChar(char c) {
    return IsAlnum(c) || c == '+' || c == '_' || c == '.' || c == '-' || c == ':' || c == '!' ||
           c == '@' || c == ',';
}

bool IsValidComponent(const std::string& part) {
    // A leading '-' could be read as an option where the name stands alone as an argument; 255 is
    // the Linux limit for one path component.
    if (part.empty() || part.size() > 255 || part[0] == '-') return false;
    if (part == "." || part == "..") return false;
    for (size_t i = 0; i < part.size(); ++i) {
        if (!IsDeviceChar(part[i])) return false;
    }
    return true;
}

}  // namespace

bool IsValidLvmName(const std::string& name) {
    if (name.empty() || name.size() > 127 || name[0] == '-') return false;
    if (name == "." || name == "..") return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!IsAlnum(c) && c != '+' && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

bool IsValidDevicePath(const std::string& path) {
    static const std::string kDev = "/dev/";
    if (path.size() > 4095 || path.compare(0, kDev.size(), kDev) != 0) return false;
    std::string::size_type pos = kDev.size();
    for (;;) {
        const std::string::size_type slash = path.find('/', pos);
        const std::string part =
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // An empty part fails, so "/dev/", "/dev//sda" and "/dev/sda/" are refused, while
        // "/dev/vg/lv" passes as "vg", then "lv".
        if (!IsValidComponent(part)) return false;
        if (slash == std::string::npos) return true;
        pos = slash + 1;
    }
}

bool IsValidDeviceName(const std::string& name) { return IsValidComponent(name); }

}  // namespace BlStorageNames
}  // namespace bl
