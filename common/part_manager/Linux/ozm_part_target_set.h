// The check of a partition-table rebuild's target disks as one set.
//
// The target guard looks at one device and keeps it away from what the
// running system needs. Rewriting a disk's table takes away every partition
// of it, so the rebuild asks more: on no target disk may anything be in use
// at all. Each disk must pass the target guard, and nothing in its stack (its
// partitions and every device stacked on them) may be mounted at any path,
// be active swap, or be held by a device (device-mapper, md, an LVM volume)
// that also lies on a device outside the target set. Like the guard, the
// check reads the mount and swap tables and sysfs through the system-path
// provider and starts no program.
#ifndef WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_TARGET_SET_H
#define WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_TARGET_SET_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace OzmPartTargetSet {

// The device numbers of the whole disks and of their partitions: what a
// rebuild of these disks replaces. False, with the reason, when a path is
// not a block device.
bool CollectTargetDevices(const std::vector<std::string>& disk_paths, std::set<dev_t>* devices,
                          std::string* reason);

// True when every disk may have its table rebuilt. On refusal the reason
// names the disk and what is in the way (and is logged).
bool CheckTargetDisks(const std::vector<std::string>& disk_paths, std::string* reason);

// The same check for one device (a partition the rebuild made) against the
// target set it belongs to.
bool CheckTargetDevice(const std::string& device, const std::set<dev_t>& target_devices, std::string* reason);

// Whether the path is a block device whose number is in the set.
bool IsInSet(const std::string& device, const std::set<dev_t>& devices);

}  // namespace OzmPartTargetSet

#endif  // WARDLEN_COMMON_PART_MANAGER_LINUX_OZM_PART_TARGET_SET_H
