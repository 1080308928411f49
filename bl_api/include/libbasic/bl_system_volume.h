// The volume the running system is mounted from, as the block-device lister
// names it. One query of the system-information service.
#ifndef LIBBASIC_BL_SYSTEM_VOLUME_H
#define LIBBASIC_BL_SYSTEM_VOLUME_H

#include <string>

namespace bl {
namespace BlSysInfo {

// Runs the lister ("-JOb") and returns the "name" of the first child of a
// top-level "blockdevices" element whose "mountpoint" is "/", in listing
// order. Only children of top-level devices are looked at. Empty when no such
// child exists, the output is no JSON or the lister fails. Logs nothing.
std::string GetSystemVolume();

}  // namespace BlSysInfo
}  // namespace bl

#endif  // LIBBASIC_BL_SYSTEM_VOLUME_H
