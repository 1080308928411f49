// The file-system type of a block device, read from the device itself.
//
// Right after a volume has been overwritten, a udev database entry may still
// describe what was there before until udev has handled the change, so this
// probe asks blkid to read the superblocks on the device (blkid -p: no cache,
// no udev) and never consults the database.
#ifndef LIBBASIC_BL_FS_PROBE_H
#define LIBBASIC_BL_FS_PROBE_H

#include <string>

#include "libbasic/bl_file_system_type.h"

namespace bl {
namespace BlFsProbe {

// 0 with the BlFileSystemType number of `device` in *fs_type (FS_UNKOWN when
// the device carries no signature blkid knows); -1, *fs_type untouched, when
// the path is no device path, no block device, or blkid cannot tell (it
// could not run, the device could not be read, or two signatures compete).
int DeviceFileSystemType(const std::string& device, int* fs_type);

// The number of a blkid TYPE name ("xfs", "ext4", "swap", "LVM2_member",
// ...); FS_UNKOWN for a name without one.
int TypeOfBlkidName(const std::string& name);

}  // namespace BlFsProbe
}  // namespace bl

#endif  // LIBBASIC_BL_FS_PROBE_H
