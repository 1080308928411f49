// What udev and sysfs know about one block device: its udev properties
// (file-system type, bus, serial numbers, device-mapper name and identifier,
// partition-table entry), its sysfs attributes (size, start sector, partition
// number), and values derived from them.
//
// Properties are read straight from the udev database files, whichever of
// the two layouts the system has: "/dev/.udev/db" (one file per device, found
// by its name) or "/run/udev/data/b<major>:<minor>". Both, like /proc and
// /sys, are reached through the system-path provider (bl_sys_paths.h).
// Attributes come from a BlSysAttrSource: libudev on the real system; when
// the system paths point at another root, libudev cannot follow, so the
// attribute files under that root are read instead.
//
// Values have no length limit, and a database line is always parsed whole.
// A bare device name ("sdb") always means "/dev/sdb".
#ifndef LIBBASIC_BL_UDEV_H
#define LIBBASIC_BL_UDEV_H

#include <string>

#include "libbasic/bl_storage.h"

struct udev;
struct udev_device;

namespace bl {

// The sysfs attributes of block devices. `dev_name` is a device node
// ("/dev/sdb1", links followed) or a sysfs path ("/sys/block/sdb/sdb1").
class BlSysAttrSource {
public:
    virtual ~BlSysAttrSource() {}
    // 0 with the attribute's text in `value` (as sysfs gives it, trailing line
    // feed removed); -1, `value` untouched, when there is no such device or
    // attribute.
    virtual int GetSysAttr(const std::string& dev_name, const std::string& key, std::string& value) = 0;
};

// Through libudev: the device found by the node's device number, or by its
// sysfs path.
class BlUdevSysAttrSource : public BlSysAttrSource {
public:
    BlUdevSysAttrSource();
    virtual ~BlUdevSysAttrSource();
    // False when libudev gave no context; every lookup then fails.
    bool is_init() const { return _udev != nullptr; }
    virtual int GetSysAttr(const std::string& dev_name, const std::string& key, std::string& value);

private:
    udev* _udev;
    // A new device object, or null; the caller releases it.
    udev_device* _find_device(const std::string& id);

    BlUdevSysAttrSource(const BlUdevSysAttrSource&);
    BlUdevSysAttrSource& operator=(const BlUdevSysAttrSource&);
};

// The attribute files themselves, under the system-path root: a node's
// device number names /sys/dev/block/<major>:<minor>; a node that does not
// exist is found by its name in /proc/partitions.
class BlFileSysAttrSource : public BlSysAttrSource {
public:
    virtual int GetSysAttr(const std::string& dev_name, const std::string& key, std::string& value);
};

// File-system type number of a udev or blkid type name ("xfs" gives FS_XFS);
// exact and case-sensitive, FS_UNKOWN for every other text.
BlFileSystemType fstype_str_to_number(const std::string& fs_type_str);

// True when a file name of the RHEL 6 database names the device `dev_name`:
// the name is the whole last component of the file name ("vda" does not
// match the file of "xvda").
bool match_db_file(const std::string& db_file, const std::string& dev_name);
// The position in `s` just after `prefix` when `s` begins with it, else null.
const char* startswith(const char* s, const char* prefix);

class udev_proc {
public:
    udev_proc();
    virtual ~udev_proc();

    // False when libudev gave no context: attribute lookups of the real
    // system then fail; database lookups do not need it.
    bool is_init() const;

    // Raw lookups: 0 on success, -1 otherwise; outputs are written only on
    // success.
    //
    // The udev database property `key` of a device path or a bare name; a
    // symbolic link is looked up under the name of its target
    // (/dev/mapper/vg-lv -> ../dm-3 gives dm-3).
    int get_propertie_by_key(const std::string& dev_name, const char* key, std::string& out_data);
    // The sysfs attribute `key`; `dev_name` begins with "/dev/" or "/sys/".
    int get_sysattr_by_key(const std::string& dev_name, const char* key, std::string& out_data);
    // The database property of a device path (its last component names it).
    int getDevInfoFromUdevDB(const std::string& dev, const char* key, std::string& out_data);
    // Append the path of the database file of a bare device name.
    int get_device_db_path(const std::string& dev, std::string& db_path);
    int get_device_db_path_in_rhel6(const std::string& dev, std::string& db_path);
    int get_device_db_path_in_rhel7(const std::string& dev, std::string& db_path);
    // Major and minor number of a bare device name from /proc/partitions.
    int get_dev_partition_info(const std::string& dev, int* major, int* minor);
    // One database line "E:<key>=<value>": 0 with key and value; -1 for any
    // other line. The value ends at the first line feed or carriage return.
    static int getKeyAndValueFromDB(const std::string& line, std::string& key, std::string& value);

    // Typed getters: 0 on success, -1 otherwise.
    //
    // Sizes in bytes: the "size" attribute; /sys/block/<disk>[/<vol>]/size;
    // the block-device lister.
    int get_size(const std::string& dev_path, unsigned long long& data);
    int get_size2(const std::string& disk_name, const std::string& vol_name, unsigned long long& size);
    int get_size3(const std::string& dev_path, unsigned long long& size);
    // ID_BUS: "ata" BL_SB_IDE, "scsi" BL_SB_SCSI, "sata" BL_SB_SATA, else
    // BL_SB_UNKNOWN (stored also when the property is missing, with -1).
    int get_bus_type(const std::string& dev_path, BLStorageBusType& bus_type);
    // ID_SERIAL for an "ata" bus, else ID_SERIAL_SHORT.
    int get_serial_id(const std::string& dev_path, std::string& data);
    // ID_SCSI_SERIAL; empty for an "ata" bus.
    int get_id_scsi_serail(const std::string& dev_path, std::string& data);
    // ID_PATH: "iscsi" in it BL_ST_IP_SAN, else "fc" BL_ST_FC_SAN, else
    // BL_ST_LOCAL.
    int get_storage_type(const std::string& dev_path, BLStorageType& data);
    // UDISKS_PARTITION_SCHEME: "mbr", "gpt", else PT_UNKOWN.
    int get_partition_type(const std::string& dev_path, BlPartitionType& data);
    // Start sector of a partition (512-byte sectors): the "start" attribute;
    // /sys/block/<disk>/<vol>/start (0 for the disk itself).
    int get_ptt_offset(const std::string& dev_path, unsigned long long& offset);
    int get_ptt_offset2(const std::string& disk_name, const std::string& vol_name, unsigned long long& offset);
    // UDISKS_PARTITION_OFFSET as a number; always 0.
    int get_ptt_number(const std::string& dev_path, int* ptt_number);
    // ID_PART_ENTRY_TYPE, else UDISKS_PARTITION_TYPE, read as hexadecimal
    // (0x5 gives 5; a GPT type identifier gives its first group).
    int get_ptt_type(const std::string& dev_path, int& type);
    // File-system type from ID_FS_TYPE; from blkid; from the lister. A type
    // outside the name table gives FS_UNKOWN and success.
    int get_filesystem_type(const std::string& dev_path, BlFileSystemType& fs_type);
    int get_filesystem_type2(const std::string& dev_path, BlFileSystemType& fs_type);
    int get_filesystem_type3(const std::string& dev_path, BlFileSystemType& fs_type);
    // Returns 0 and leaves `data` as it was.
    int get_status(const std::string& dev_name, int& data);
    // Device-mapper properties: DM_NAME, DM_UUID, DM_PART (0 when it holds no
    // number), the serial inside DM_UUID (after its last '-' and one more
    // character), DM_MULTIPATH_DEVICE_PATH equal to 1.
    int dm_get_name(const std::string& dev_path, std::string& dm_name);
    int dm_get_uuid(const std::string& dev_path, std::string& dm_uuid);
    int dm_get_part_num(const std::string& dev_path, int& dm_part);
    int dm_get_serial(const std::string& dev_path, std::string& dm_serial);
    bool dm_check_multipath_member(const std::string& dev_path);
    // Bare name of the first device under /sys/block/<name>/slaves whose name
    // begins with "sd", "vd", "xvd" or "dm-".
    bool dm_get_parent_device(const std::string& dev_name, std::string& parent_dev);

    // A sysfs attribute or a udev property of a libudev device object: 0 with
    // its text in `out_data`, -1 when it has none. The object is released in
    // every case.
    static int _get_sysattr_by_key(udev_device* device, const char* key, std::string& out_data);
    static int _get_propertie_by_key(udev_device* device, const char* key, std::string& out_data);

private:
    BlUdevSysAttrSource _libudev;
    BlFileSysAttrSource _files;

    udev_proc(const udev_proc&);
    udev_proc& operator=(const udev_proc&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_UDEV_H
