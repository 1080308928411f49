// Mounting and unmounting file systems, and which directories a device is
// mounted on. Stateless free functions; two callers working on the same mount
// point at once race on the mount table, so callers serialise such calls.
//
// What is mounted where is read from the mount table "/etc/mtab" through the
// system-path provider (on current systems a link to the kernel's own table).
// `mount` and `umount` run as programs from an argument vector, never through
// a shell. Messages go to the trace log.
#ifndef LIBBASIC_BL_FS_OP_H
#define LIBBASIC_BL_FS_OP_H

#include <string>
#include <vector>

namespace bl {
namespace FsOp {

// 0: an existing directory; 1: missing, or a file of another kind; -1: empty,
// longer than PATH_MAX, not absolute, or no directory when read again.
int verify_mountpoint(std::string& mount_point);
// 0: an absolute path of at most PATH_MAX characters (for nfs also
// "host:/export"); -1 otherwise. A device text that is not a path could be
// taken by `mount` as an option or a source of another kind.
int verify_device(std::string& device);
// 0: exactly one of "ext2", "ext3", "ext4", "xfs", "nfs", "ntfs", "vfat".
int verify_fstype(std::string& fs_type);
// The first non-zero of verify_device, verify_fstype (then the device's form
// for nfs), verify_mountpoint; else 0.
int verify_all(std::string& dev, std::string& mount_point, std::string& file_type);

// What the mount point shows now (the topmost file system mounted there):
// 0 nothing; 2 `device`; 3 something else; -1 failure (empty mount point,
// unreadable table, a stale entry that could not be detached). A "/dev/" entry
// on top whose device node no longer exists is stale: it is detached lazily
// and the one below is looked at. Anything else on top (tmpfs, proc, nfs, an
// existing device) is another file system. One trailing '/' is ignored; "/"
// itself is compared as "/".
int isMounted(const std::string& device, const std::string& mount_point);

// 0 when `dev` is mounted at `mount_point` afterwards (also when it was
// already), -1 otherwise. A mount point in use by another file system, and a
// directory the target guard keeps for the system, are refused; the rest is
// done on the directory as the guard resolved it (links followed): a missing
// one is created, then "mount -t <type> -o nosuid,nodev <dev> <dir>" runs;
// the table decides.
int mountFileSystem(std::string& dev, std::string& mount_point, std::string& file_type);

// Unmounts the topmost file system at `mount_point` and nothing below it.
// `flags` as for umount2 (1 force, 2 lazy detach). 0 on success, -1 when the
// unmount fails.
int umountFileSystem(std::string& mount_point, int flags);

// 0 with `dev_path` set to the base name of the device `link_path` names
// (one level of symbolic link followed: /dev/mapper/vg-lv -> dm-3); a path
// that does not exist gives its own base name. -1 when it cannot be examined.
int fs_getDevByLinkDevPath(std::string& link_path, std::string& dev_path);

// 0 when both paths name the same block device (compared by device number,
// so /dev/mapper/vg-lv and /dev/dm-3 match and a regular file named like a
// device does not); -1 otherwise.
int checkIsDevLinkFile(const std::string& dev_path, const char* fs_name);

// 0, with every mount directory of `dev_path` appended in table order; -1
// when the mount table cannot be read.
int getMountInfo(const std::string& dev_path, std::vector<std::string>* mount_point);

}  // namespace FsOp

// Diagnostic drivers: device, mount point, type / mount point. They print
// on standard output and give 0 or -1.
int testMount(int argc, char** argv);
int testUmount(int argc, char** argv);

}  // namespace bl

#endif  // LIBBASIC_BL_FS_OP_H
