// The one check before a device is overwritten or taken out of use (locked
// for a recovery, its partition table rebuilt, its boot loader repaired, a
// physical volume written on it). It keeps every such path away from the
// running system:
// - the name must resolve (realpath) to a block device under /dev; names
//   holding a ".." component or beginning with '-' are refused as they are;
// - the device, its partitions and every device stacked on any of them
//   (holders, recursively) must not be mounted at "/", "/boot", "/boot/efi",
//   "/usr" or "/var", nor be the file system that holds one of the protected
//   directories (the agent's configuration, work and log directories), nor
//   be, or hold, active swap.
// Devices are compared by device number, so /dev/dm-0, /dev/mapper/vg-lv and
// /dev/vg/lv are one device. The check reads the mount and swap tables and
// sysfs through the system-path provider and starts no program.
#ifndef LIBBASIC_BL_TARGET_GUARD_H
#define LIBBASIC_BL_TARGET_GUARD_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace bl {
namespace BlTargetGuard {

// True when `device` may be overwritten. On refusal, logs the reason and
// stores it in *reason (when not null).
bool CheckTarget(const std::string& device, std::string* reason = nullptr);

// The directories whose file systems stay untouched, besides the fixed mount
// points. The agent adds its configuration, work and log directories at
// start-up. By default: "/etc" (the default configuration directory) and the
// directory of the running program (which holds its log directory).
void AddProtectedDirectory(const std::string& directory);
std::vector<std::string> ProtectedDirectories();

// The device numbers of `device`, its partitions and every device stacked on
// any of them (holders, recursively), read from sysfs. Two block devices
// share blocks exactly when one lies in the other's stack: a disk and its
// partition do, an LV and the physical volume under it do, two partitions of
// one disk do not.
std::set<dev_t> DeviceStack(dev_t device);

// CheckTarget, and on success the device number of the block device that was
// checked, for a caller that opens the device afterwards: comparing it with
// the opened descriptor (fstat) shows a name re-pointed in between. A name
// that resolves to another device during the check is refused.
bool CheckTargetDevice(const std::string& device, dev_t* checked, std::string* reason = nullptr);

}  // namespace BlTargetGuard
}  // namespace bl

#endif  // LIBBASIC_BL_TARGET_GUARD_H
