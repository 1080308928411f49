// The partition manager's disk-list and volume-group XML files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "part_manager_access.h"

namespace {

// Saves a disk list and volume groups from one manager to XML, loads them into a second manager
// and compares the two field by field. XmlDir owns the scratch directory of a test, so the files
// vanish when the test returns, even through a failed ASSERT. Loading appends to the manager's
// vectors, so comparing by index works only while the receiving vector starts out empty. The
// second test covers paths that cannot be opened and a file with missing or non-numeric leaves.
class XmlDir {
public:
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array. On failure path stays empty, which the tests assert against before building file
    // names.
    XmlDir() {
        char tmpl[] = "/tmp/part_xml_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    // Skipped when no directory was created, since there is then nothing to remove.
    ~XmlDir() {
        if (!path.empty()) (void)system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// Partition numbers 1 to 5 each set a different flag or type, so values swapped between fields
// show up. Number 1 also gets a name with characters that XML must escape. The end sector is
// inclusive: 2048 + 409600 - 1 = 411647, and /dev/sda2 starts at 411648.
OzmPartInfo Part(const std::string& path, int num, int64_t start, int64_t count) {
    OzmPartInfo p;
    p._path = path;
    p._num = num;
    p._name = num == 1 ? "EFI <system> & \"boot\"" : "";
    p._type = num == 5 ? 1 : 0;
    p._is_boot = num == 1;
    p._is_system = num == 2;
    p._is_lvm = num == 3;
    p._is_reserved = num == 4;
    p._is_bios_grub = 1;  // not carried by the file
    p._sector_start = start;
    p._sector_count = count;
    p._sector_end = start + count - 1;
    p._sector_size = 512;
    return p;
}

TEST(PartXml, DisksAndVolumeGroupsRoundTrip) {
    XmlDir dir;
    ASSERT_FALSE(dir.path.empty());
    parttest::OpenPartManager source;
    OzmDiskInfo a;
    a._path = "/dev/sda";
    a._disk_type = "gpt";
    a._sector_size = 512;
    a._physical_sector = 4096;
    a._sector_count = 8589934592LL;  // 4 TiB in sectors: beyond 32 bits
    a._is_boot = 1;
    a._part_vec = {Part("/dev/sda1", 1, 2048, 409600), Part("/dev/sda2", 2, 411648, 8589000000LL)};
    OzmDiskInfo b;
    b._path = "/dev/sdb";
    b._disk_type = "msdos";
    b._sector_size = 512;
    b._physical_sector = 512;
    b._sector_count = 2097152;
    b._part_vec = {Part("/dev/sdb3", 3, 2048, 4096), Part("/dev/sdb5", 5, 8192, 4096)};
    OzmDiskInfo bare;  // no label, no partitions
    bare._path = "/dev/sdc";
    source._disk_info = {a, b, bare};

    const std::string file = dir.path + "/disks.xml";
    ASSERT_TRUE(source.SaveDiskInfoToXml(file));
    parttest::OpenPartManager copy;
    ASSERT_TRUE(copy.DiskInfoLoadFromXml(file));
    ASSERT_EQ(3u, copy._disk_info.size());
    for (size_t i = 0; i < 3; ++i) {
        const OzmDiskInfo& want = source._disk_info[i];
        const OzmDiskInfo& got = copy._disk_info[i];
        SCOPED_TRACE(want._path);
        EXPECT_EQ(want._path, got._path);
        EXPECT_EQ(want._disk_type, got._disk_type);
        EXPECT_EQ(want._sector_size, got._sector_size);
        EXPECT_EQ(want._physical_sector, got._physical_sector);
        EXPECT_EQ(want._sector_count, got._sector_count);
        EXPECT_EQ(want._is_boot, got._is_boot);
        ASSERT_EQ(want._part_vec.size(), got._part_vec.size());
        for (size_t j = 0; j < want._part_vec.size(); ++j) {
            OzmPartInfo expected = want._part_vec[j];
            // Part sets this field to 1, so the loaded 0 shows that it was not restored.
            expected._is_bios_grub = 0;
            parttest::ExpectSamePart(expected, got._part_vec[j]);
            EXPECT_EQ(expected._num, got._part_vec[j]._num);
        }
    }
    // Loading again appends.
    ASSERT_TRUE(copy.DiskInfoLoadFromXml(file));
    EXPECT_EQ(6u, copy._disk_info.size());

    bl::BlVG vg;
    vg.vg_name = "vg_data";
    vg.vg_uuid = "U-1";
    // The ull suffix matters: shifting a 32-bit int by 40 would be undefined. The value also
    // exceeds 32 bits, so a narrowing step on the way would be noticed.
    vg.vg_size = 1ull << 40;
    vg.is_sys_vg = 1;
    bl::BlPV pv;
    pv.pv_name = "/dev/sdb3";
    pv.pv_uuid = "P-1";
    pv.pv_size = 1ull << 39;
    vg.pvs.push_back(pv);
    bl::BlVG empty;  // no PVs, no LVs: empty list elements
    empty.vg_name = "vg_empty";
    source._vol_group = {vg, empty};
    const std::string vg_file = dir.path + "/vg.xml";
    ASSERT_TRUE(source.SaveVgInfoToXml(vg_file));
    ASSERT_TRUE(copy.VgInfoLoadFromXml(vg_file));
    ASSERT_EQ(2u, copy._vol_group.size());
    EXPECT_EQ(1ull << 40, copy._vol_group[0].vg_size);
    EXPECT_EQ(1, copy._vol_group[0].is_sys_vg);
    ASSERT_EQ(1u, copy._vol_group[0].pvs.size());
    // The source PV never had its vg_name set; after loading it carries the name of the group that
    // contains it.
    EXPECT_EQ("vg_data", copy._vol_group[0].pvs[0].vg_name);
    EXPECT_EQ(1ull << 39, copy._vol_group[0].pvs[0].pv_size);
    EXPECT_TRUE(copy._vol_group[1].pvs.empty());
    EXPECT_TRUE(copy._vol_group[1].lvs.empty());
}

TEST(PartXml, UnwritableAndUnreadableFilesGiveFalse) {
    XmlDir dir;
    ASSERT_FALSE(dir.path.empty());
    parttest::OpenPartManager manager;
    // One default disk is already in the list, so the sparse file loaded below must land at index
    // 1.
    manager._disk_info.resize(1);
    // The parent directory does not exist, so opening the file fails whatever rights the test runs
    // with.
    EXPECT_FALSE(manager.SaveDiskInfoToXml(dir.path + "/missing/disks.xml"));
    EXPECT_FALSE(manager.SaveVgInfoToXml(dir.path + "/missing/vg.xml"));
    EXPECT_FALSE(manager.DiskInfoLoadFromXml(dir.path + "/missing.xml"));
    EXPECT_FALSE(manager.VgInfoLoadFromXml(dir.path + "/missing.xml"));

    // A file whose leaves are missing or hold no number: empty text and 0.
    const std::string sparse = dir.path + "/sparse.xml";
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before it is loaded.
    std::ofstream(sparse.c_str()) << "<disk_list><disk_info><sector_count>many</sector_count>"
                                     "<partition_list><partition_info><path>/dev/sdq1</path>"
                                     "</partition_info></partition_list></disk_info></disk_list>";
    ASSERT_TRUE(manager.DiskInfoLoadFromXml(sparse));
    // One disk from the resize plus one from the sparse file: the failed loads above added
    // nothing.
    ASSERT_EQ(2u, manager._disk_info.size());
    EXPECT_EQ(0, manager._disk_info[1]._sector_count);
    EXPECT_EQ("", manager._disk_info[1]._path);
    ASSERT_EQ(1u, manager._disk_info[1]._part_vec.size());
    EXPECT_EQ("/dev/sdq1", manager._disk_info[1]._part_vec[0]._path);
}

}  // namespace
