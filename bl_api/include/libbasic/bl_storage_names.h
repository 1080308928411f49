// Checks of names that reach a storage tool or a device path. Names come from
// the control server, from documents and from tool output; a name that
// breaks these rules could become an option of the tool ("-ff",
// "--select=...") or a path outside /dev ("../x"), so it is refused before
// anything runs.
#ifndef LIBBASIC_BL_STORAGE_NAMES_H
#define LIBBASIC_BL_STORAGE_NAMES_H

#include <string>

namespace bl {
namespace BlStorageNames {

// A volume-group or logical-volume name as LVM accepts it: 1 to 127
// characters from A-Z a-z 0-9 + _ . -, not beginning with '-', not "." or "..".
bool IsValidLvmName(const std::string& name);

// A device path: "/dev/" followed by components of 1 to 255 characters from
// A-Z a-z 0-9 + _ . - : ! @ , none beginning with '-', none "." or "..", no
// empty component, at most 4095 characters in all.
bool IsValidDevicePath(const std::string& path);

// A bare device name such as "sdb1", "dm-3" or "vg-lv": one component of a
// device path (same characters, no '/').
bool IsValidDeviceName(const std::string& name);

}  // namespace BlStorageNames
}  // namespace bl

#endif  // LIBBASIC_BL_STORAGE_NAMES_H
