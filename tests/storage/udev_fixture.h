// A system tree for the disk-scan tests: /proc/partitions, the udev database
// in either layout, sysfs entries of block devices and the mount table, all
// under a scratch root that the system-path provider is pointed at.
#ifndef TESTS_STORAGE_UDEV_FIXTURE_H
#define TESTS_STORAGE_UDEV_FIXTURE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage_fixtures.h"

namespace storagetest {

enum UdevLayout {
    kUdevRhel6,  // /dev/.udev/db, one file per device named after its sysfs path
    kUdevRhel7,  // /run/udev/data/b<major>:<minor>
};

class UdevTree {
public:
    explicit UdevTree(UdevLayout layout);
    const std::string& root() const { return _dir.path(); }

    // A whole disk (parent empty) or a partition of `parent`: its
    // /proc/partitions line, its database file holding `properties` (lines
    // such as "E:ID_FS_TYPE=xfs"; none when empty), and its sysfs entries
    // (size in 512-byte sectors; start and partition number for a
    // partition). Devices are listed in the order added.
    void Device(const std::string& name, int major, int minor, const std::string& properties,
                const std::string& parent = "", uint64_t sectors = 0, uint64_t start = 0, int number = 0);
    // /sys/block/<dm>/slaves/<slave>, a link as the kernel makes it.
    void Slave(const std::string& dm, const std::string& slave);
    // A sysfs attribute file of a device, written as given.
    void SysFile(const std::string& system_path, const std::string& text);
    // A line of the mount table (/etc/mtab).
    void Mount(const std::string& device, const std::string& mount_point);
    // Writes /proc/partitions and /etc/mtab; call after the last Device.
    void Finish();

    // Writes a file under the root (directories made as needed).
    void Write(const std::string& system_path, const std::string& text);

private:
    TempDir _dir;
    UdevLayout _layout;
    std::string _partitions;
    std::string _mtab;
};

}  // namespace storagetest

#endif  // TESTS_STORAGE_UDEV_FIXTURE_H
