// The one check before a device is overwritten or taken out of use (locked
// for a recovery, its partition table rebuilt, its boot loader repaired, a
// physical volume written on it). It keeps every such path away from what
// the system needs, mounted now or not:
// - the name must resolve (realpath) to a block device under /dev; names
//   holding a ".." component or beginning with '-' are refused as they are;
// - the device, its partitions and every device stacked on any of them
//   (holders, recursively) must not be mounted at "/", "/boot", "/boot/efi",
//   "/usr" or "/var", nor be the file system that holds one of the protected
//   directories (the agent's configuration, work and log directories), nor
//   be, or hold, active swap (a swap partition, or a swap file on one of its
//   file systems);
// - nor be what /etc/fstab assigns to one of those mount points (noauto and
//   automount entries too), nor the root or resume device of the kernel
//   command line. Sources given as UUID=, LABEL=, PARTUUID=, PARTLABEL= or a
//   /dev/disk/by-* name are resolved through the /dev/disk/by-* links, else
//   through the udev database; one that names no device here is logged and
//   protects nothing, since nothing can be matched to it;
// - on a disk that holds any of the above: no BIOS-boot, EFI system or PReP
//   partition, no msdos partition flagged bootable, and no msdos extended
//   partition one of whose logical partitions is mounted, swap, held by
//   another device or needed as above. The type is read from the partition
//   table on the disk and from the udev database; a partition whose type
//   cannot be read from either is refused;
// - nor be the same storage through another node: a disk whose WWID (sysfs)
//   or udev ID_WWN or ID_SERIAL equals that of a disk holding any of the
//   above, or a loop device whose backing file is a block device that would
//   be refused itself.
// When the mount table, the swap list, /proc/cmdline, an existing
// /etc/fstab or a device's sysfs entry cannot be read, the device is refused.
// Devices are compared by device number, so /dev/dm-0, /dev/mapper/vg-lv and
// /dev/vg/lv are one device. The check reads the system's tables, sysfs and
// the udev database through the system-path provider, reads the partition
// table of the disks in question (read-only) and starts no program.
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

// True when a file system may be mounted at, or taken away from, the
// directory `dir`. The directory is taken as the kernel will reach it: every
// symbolic link resolved (a link to "/boot" is "/boot", /lib is /usr/lib);
// a ".." component, and a link that leads nowhere, are refused. Refused are
// "/", "/var", every directory at or under "/usr", "/boot", "/etc", "/dev",
// "/proc", "/sys" and "/run" (and "/bin", "/sbin", "/lib", "/lib64",
// "/var/run", "/var/lock" where they are directories of their own), and
// every directory at or above which a protected directory lies (a mount
// there would hide it). These are judged by the text of the resolved path
// and by identity (device and inode number of the directory and of each
// directory above it), so a bind mount of a system tree elsewhere does not
// hide one. On success the
// resolved directory is stored in *checked (when not null): the caller
// hands exactly that text to mount or umount and writes it to /etc/fstab.
// On refusal, logs the reason and stores it in *reason (when not null).
bool CheckMountPoint(const std::string& dir, std::string* reason = nullptr, std::string* checked = nullptr);

// True when the file system mounted at `dir` may be taken away (unmounted,
// its users killed). Taking a mount away covers nothing, so below
// "/run/media", where a desktop's automounter mounts removable media, it is
// admitted, unless the directory is a system directory or holds a protected
// one under another name, or the unmount would reach further through mount
// propagation (the mount that holds the directory has peers elsewhere).
// Everywhere else the rules of CheckMountPoint hold. *checked and *reason as
// there.
bool CheckUnmountPoint(const std::string& dir, std::string* reason = nullptr, std::string* checked = nullptr);

// CheckMountPoint for a mount of `source` at `dir`, which must moreover not
// be the mount point of any other file system right now (the new mount would
// hide it): only `source` itself (the same text, or the same block device)
// may already be mounted there.
bool CheckMountPointFor(const std::string& dir, const std::string& source, std::string* checked,
                        std::string* reason = nullptr);

// The rules of CheckMountPoint by what the directories are, for a directory
// already opened (O_PATH or read-only) by a caller that mounts on exactly
// that descriptor: the directory and every directory above it, reached
// through ".." as the kernel reaches them (a bind mount's parents included),
// are compared with the system's directories by device and inode number.
// `name` is for the log. On refusal, logs the reason and stores it in
// *reason (when not null).
bool CheckMountDirectory(int dir_fd, const std::string& name, std::string* reason = nullptr);

// The block devices a file-system table source names: a path (links
// followed), UUID=, LABEL=, PARTUUID= or PARTLABEL=, resolved as for the
// /etc/fstab entries of CheckTarget. Empty when it names none here.
std::set<dev_t> ResolveSource(const std::string& source);

}  // namespace BlTargetGuard
}  // namespace bl

#endif  // LIBBASIC_BL_TARGET_GUARD_H
