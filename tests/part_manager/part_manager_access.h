// The manager with its state open to the tests, and field-by-field checks.
#ifndef TESTS_PART_MANAGER_PART_MANAGER_ACCESS_H
#define TESTS_PART_MANAGER_PART_MANAGER_ACCESS_H

#include <gtest/gtest.h>

#include <string>

#include "part_manager/Linux/ozm_part_manager_linux.h"

namespace parttest {

// The using-declarations make inherited members public, so a test can fill a manager by hand and
// compare two of them without a scan. The class adds no state of its own.
class OpenPartManager : public OzmPartManagerLinux {
public:
    using OzmPartManagerLinux::_disk_info;
    using OzmPartManagerLinux::_mbr_data;
    using OzmPartManagerLinux::_target_volume_map;
    using OzmPartManagerLinux::_vol_group;

    // The explicit length keeps zero bytes in the text; building the string from the pointer alone
    // would stop at the first one. A manager that has read nothing is expected to give a full
    // sector of zeros.
    std::string Mbr() const { return std::string(_mbr_data, sizeof(_mbr_data)); }
};

// EXPECT checks carry on after a mismatch, so one run reports all differing fields. _num is not
// compared: the document has no member for it, so it does not survive a round trip.
inline void ExpectSamePart(const OzmPartInfo& a, const OzmPartInfo& b) {
    SCOPED_TRACE("partition " + a._path);
    EXPECT_EQ(a._type, b._type);
    EXPECT_EQ(a._is_boot, b._is_boot);
    EXPECT_EQ(a._is_bios_grub, b._is_bios_grub);
    EXPECT_EQ(a._is_system, b._is_system);
    EXPECT_EQ(a._is_swap, b._is_swap);
    EXPECT_EQ(a._is_home, b._is_home);
    EXPECT_EQ(a._is_lvm, b._is_lvm);
    EXPECT_EQ(a._is_reserved, b._is_reserved);
    EXPECT_EQ(a._path, b._path);
    EXPECT_EQ(a._name, b._name);
    EXPECT_EQ(a._sector_count, b._sector_count);
    EXPECT_EQ(a._sector_start, b._sector_start);
    EXPECT_EQ(a._sector_end, b._sector_end);
    EXPECT_EQ(a._sector_size, b._sector_size);
}

inline void ExpectSameDisk(const OzmDiskInfo& a, const OzmDiskInfo& b) {
    SCOPED_TRACE("disk " + a._path);
    EXPECT_EQ(a._sector_size, b._sector_size);
    EXPECT_EQ(a._physical_sector, b._physical_sector);
    EXPECT_EQ(a._sector_count, b._sector_count);
    EXPECT_EQ(a._path, b._path);
    EXPECT_EQ(a._disk_type, b._disk_type);
    EXPECT_EQ(a._is_boot, b._is_boot);
    // ASSERT returns from this function when the sizes differ, which keeps the loop from indexing
    // past the shorter list. The caller still goes on with the next disk.
    ASSERT_EQ(a._part_vec.size(), b._part_vec.size());
    for (size_t i = 0; i < a._part_vec.size(); ++i) ExpectSamePart(a._part_vec[i], b._part_vec[i]);
}

inline void ExpectSameVG(const bl::BlVG& a, const bl::BlVG& b) {
    SCOPED_TRACE("volume group " + a.vg_name);
    EXPECT_EQ(a.vg_name, b.vg_name);
    EXPECT_EQ(a.vg_uuid, b.vg_uuid);
    EXPECT_EQ(a.vg_size, b.vg_size);
    EXPECT_EQ(a.vg_free_size, b.vg_free_size);
    EXPECT_EQ(a.is_sys_vg, b.is_sys_vg);
    ASSERT_EQ(a.pvs.size(), b.pvs.size());
    for (size_t i = 0; i < a.pvs.size(); ++i) {
        // The expected name is the group's own, not the one in a.pvs[i]: a layout filled by hand
        // may leave that field unset, while the reader copies the group name into its members. The
        // LV loop does the same.
        EXPECT_EQ(a.vg_name, b.pvs[i].vg_name);
        EXPECT_EQ(a.pvs[i].pv_name, b.pvs[i].pv_name);
        EXPECT_EQ(a.pvs[i].pv_uuid, b.pvs[i].pv_uuid);
        EXPECT_EQ(a.pvs[i].pv_size, b.pvs[i].pv_size);
    }
    ASSERT_EQ(a.lvs.size(), b.lvs.size());
    for (size_t i = 0; i < a.lvs.size(); ++i) {
        EXPECT_EQ(a.vg_name, b.lvs[i].vg_name);
        EXPECT_EQ(a.lvs[i].lv_name, b.lvs[i].lv_name);
        EXPECT_EQ(a.lvs[i].lv_uuid, b.lvs[i].lv_uuid);
        EXPECT_EQ(a.lvs[i].lv_size, b.lvs[i].lv_size);
        EXPECT_EQ(a.lvs[i].is_active, b.lvs[i].is_active);
        EXPECT_EQ(a.lvs[i].is_sys, b.lvs[i].is_sys);
        EXPECT_EQ(a.lvs[i].is_swap, b.lvs[i].is_swap);
        EXPECT_EQ(a.lvs[i].is_home, b.lvs[i].is_home);
    }
}

// The same boot sector, disks and volume groups.
inline void ExpectSameContent(const OpenPartManager& a, const OpenPartManager& b) {
    // Both buffers are compared, so a manager that wrote a document must have kept the sector it
    // read from its boot disk.
    EXPECT_EQ(a.Mbr(), b.Mbr());
    ASSERT_EQ(a._disk_info.size(), b._disk_info.size());
    // Disks are paired by index, so a changed order counts as a difference.
    for (size_t i = 0; i < a._disk_info.size(); ++i) ExpectSameDisk(a._disk_info[i], b._disk_info[i]);
    ASSERT_EQ(a._vol_group.size(), b._vol_group.size());
    for (size_t i = 0; i < a._vol_group.size(); ++i) ExpectSameVG(a._vol_group[i], b._vol_group[i]);
}

}  // namespace parttest

#endif  // TESTS_PART_MANAGER_PART_MANAGER_ACCESS_H
