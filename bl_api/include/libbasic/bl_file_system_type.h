// File-system type numbers, shared by the storage services and the recovery
// task.
#ifndef LIBBASIC_BL_FILE_SYSTEM_TYPE_H
#define LIBBASIC_BL_FILE_SYSTEM_TYPE_H

namespace bl {

enum BlFileSystemType {
    FS_UNKOWN = 0,  // none, or not recognised
    FS_EXT2 = 1,
    FS_EXT3 = 2,
    FS_EXT4 = 3,
    FS_FAT32 = 4,
    FS_NTFS = 5,
    FS_NFS = 6,
    FS_CIFS = 7,
    FS_LVM2 = 8,  // LVM2 physical volume
    FS_XFS = 9,
    FS_VFAT = 10,
    FS_SWAP = 11,
    FS_GFS = 12,
    FS_GFS2 = 13,
    FS_FAT = 14,
    FS_REFS = 15,
    FS_MPATH_MEMBER = 16,
};

}  // namespace bl

#endif  // LIBBASIC_BL_FILE_SYSTEM_TYPE_H
