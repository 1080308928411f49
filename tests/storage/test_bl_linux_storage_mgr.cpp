// The Linux disk scanner over fixture systems: which disks /sys/block gives,
// which partitions belong to a disk, the volume records with their sizes,
// offsets, types and mount points, multipath disks, volume groups as disks,
// lookups by name and serial, and the file-system type of one device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_linux_storage_mgr.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "storage_fixtures.h"
#include "udev_fixture.h"

namespace {

using storagetest::UdevTree;
typedef std::vector<std::string> Names;

// Sizes and start offsets are in 512-byte sectors, so sdb1 with 4000 sectors from sector 2048
// comes back as 2048000 bytes at offset 2048. The numbers are repeated as literals in the tests
// below; a change here has to be carried over to them.
void Populate(UdevTree& tree) {
    // Carries ID_SERIAL but no ID_SERIAL_SHORT, so the expected serial WDC_A can only come from
    // the long form. sdb has just the short form, and the two together cover both sources.
    tree.Device("sda", 8, 0, "E:ID_BUS=ata\nE:ID_SERIAL=WDC_A\nE:ID_PATH=pci-0000:00:1f.2-ata-1\n", "", 2048000);
    tree.Device("sda1", 8, 1, "E:ID_FS_TYPE=ext4\nE:ID_PART_ENTRY_TYPE=0x83\n", "sda", 1000, 2048, 1);
    // The iSCSI text in ID_PATH is what sets this disk apart from the local sda: the scan is
    // expected to report it as BL_ST_IP_SAN.
    tree.Device("sdb", 8, 16,
                "E:ID_BUS=scsi\nE:ID_SERIAL_SHORT=SB\nE:ID_SCSI_SERIAL=SCSIB\n"
                "E:ID_PATH=ip-10.0.0.1:3260-iscsi-iqn.2001-05.com.x:lun-0\n",
                "", 4096000);
    tree.Device("sdb1", 8, 17, "E:ID_FS_TYPE=xfs\nE:ID_PART_ENTRY_TYPE=0x83\n", "sdb", 4000, 2048, 1);
    // Entry type 0x5 marks an extended partition, which only contains logical ones such as sdb5.
    // Its two sectors hold no file system, and the volume list has to pass over it.
    tree.Device("sdb2", 8, 18, "E:ID_PART_ENTRY_TYPE=0x5\n", "sdb", 2, 6048, 2);
    tree.Device("sdb5", 8, 21, "E:ID_FS_TYPE=ext4\nE:ID_PART_ENTRY_TYPE=0x83\n", "sdb", 1000, 8192, 5);
    // sdc and sdd are two paths to one multipath disk and carry the same serial, MP1. A lookup by
    // that serial therefore has three candidates, these two and dm-1, and must settle on dm-1.
    tree.Device("sdc", 8, 32,
                "E:DM_MULTIPATH_DEVICE_PATH=1\nE:ID_FS_TYPE=mpath_member\nE:ID_BUS=scsi\nE:ID_SERIAL_SHORT=MP1\n", "",
                100000);
    tree.Device("sdd", 8, 48,
                "E:DM_MULTIPATH_DEVICE_PATH=1\nE:ID_FS_TYPE=mpath_member\nE:ID_BUS=scsi\nE:ID_SERIAL_SHORT=MP1\n", "",
                100000);
    // The DM_UUID prefix tells the device-mapper entries apart: LVM- is a logical volume and
    // part1-mpath- a partition, both absent from the disk list, while mpath- makes dm-1 a disk.
    tree.Device("dm-0", 253, 0, "E:DM_NAME=vg-root\nE:DM_UUID=LVM-xyz\n", "", 500);
    tree.Device("dm-1", 253, 1, "E:DM_NAME=mpatha\nE:DM_UUID=mpath-3600508b4000156d7\n", "", 100000);
    tree.Device("dm-2", 253, 2, "E:DM_NAME=mpatha1\nE:DM_UUID=part1-mpath-3600508b4000156d7\nE:DM_PART=1\n", "",
                90000);
    // Loop and optical devices stand in the tree to be ignored: neither form of the disk list may
    // contain them.
    tree.Device("loop0", 7, 0, "", "", 100);
    tree.Device("sr0", 11, 0, "", "", 100);
    // Past the 26th SCSI disk: a disk whose name begins with another's.
    tree.Device("sdaa", 65, 160, "E:ID_BUS=scsi\nE:ID_SERIAL_SHORT=AA\n", "", 1000);
    tree.Device("sdaa1", 65, 161, "E:ID_FS_TYPE=xfs\n", "sdaa", 900, 2048, 1);
    // dm-1 has no serial property of its own. These links to its paths are how the scan can arrive
    // at MP1 for mpatha.
    tree.Slave("dm-1", "sdc");
    tree.Slave("dm-1", "sdd");
    tree.Mount("/dev/sdb1", "/");
    // One partition mounted at two places: both must show up in accessPath, and the first one,
    // /boot/efi, also becomes mountpath and makes the volume a boot volume.
    tree.Mount("/dev/sdb5", "/boot/efi");
    tree.Mount("/dev/sdb5", "/mnt/second");
    tree.Mount("/dev/sdaa1", "/data");
    tree.Finish();
}

// Takes a copy and sorts it, so the disk list is compared by content and not by the order in which
// the scanner met the entries.
Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of vol_info on purpose: the tests compare it as it stands and then pick volumes
// by index.
Names VolumeNames(const bl::BlSanDiskInfo& disk) {
    Names names;
    for (const bl::BlSanVolumeInfo& v : disk.vol_info) names.push_back(v.name);
    return names;
}

// Compares whole names, so asking for sda does not give sdaa. The pointer leads into the caller's
// vector and dies with its elements, which is why the tests look a disk up again after clear(); a
// missing name gives null, to be checked before use.
const bl::BlSanDiskInfo* Find(const std::vector<bl::BlSanDiskInfo>& disks, const std::string& name) {
    for (const bl::BlSanDiskInfo& d : disks) {
        if (d.disk_name == name) return &d;
    }
    return nullptr;
}

// Every TEST_P of this suite runs once for each udev layout, so an expectation written here has to
// hold for both of them.
class Scanner : public ::testing::TestWithParam<storagetest::UdevLayout> {
protected:
    // Tools only answer when a test scripts them.
    bl::BlScriptedRunner runner;
};

TEST_P(Scanner, DiskList) {
    UdevTree tree(GetParam());
    Populate(tree);
    bl::BlSysRootScope scope(tree.root());
    bl::BlLinuxStorageMgr scanner;
    Names disks;
    // With true the path devices sdc and sdd are left out, as dm-1 already represents them; with
    // false they are listed beside it. dm-1 appears under its kernel name here, while the full
    // scan reports it as mpatha.
    ASSERT_EQ(0, scanner.getAllDiskBySysBlock(&disks, true));
    EXPECT_EQ(Names({"dm-1", "sda", "sdaa", "sdb"}), Sorted(disks));
    // Emptied between the calls so that the second comparison sees the names of the second call
    // alone.
    disks.clear();
    ASSERT_EQ(0, scanner.getAllDiskBySysBlock(&disks, false));
    EXPECT_EQ(Names({"dm-1", "sda", "sdaa", "sdb", "sdc", "sdd"}), Sorted(disks));
}

TEST_P(Scanner, PartitionListMatchesWholeNames) {
    UdevTree tree(GetParam());
    Populate(tree);
    // The table mixes names that share a prefix: sda1, sda11 and sdaa1 all begin with sda, and
    // loop01 begins with loop0 without being a partition of it. The uneven spacing also shows that
    // fields are split on runs of blanks.
    tree.Write("/proc/partitions",
               "major minor  #blocks  name\n\n   7 0 50 loop0\n 259 0 10 loop0p1\n 7 10 50 loop01\n"
               "   8 0 1 sda\n 8 1 1 sda1\n 8 11 1 sda11\n 65 160 1 sdaa\n 65 161 1 sdaa1\n 8 2 1 sda2\n"
               " 11 0 1 sr0\n 253 1 1 dm-1\n 253 2 1 dm-2\n");
    bl::BlSysRootScope scope(tree.root());
    bl::BlLinuxStorageMgr scanner;
    struct Row {
        const char* disk;
        Names expected;
    };
    // A disk name ending in a letter is followed directly by the partition number, one ending in a
    // digit needs a p between: sda takes sda11 but not sdaa1, and loop0 takes loop0p1 but not
    // loop01. A multipath name is translated to its dm entry first, and the bare prefix sd matches
    // nothing.
    const Row rows[] = {
        {"sda", {"sda", "sda1", "sda11", "sda2"}},
        {"sdaa", {"sdaa", "sdaa1"}},
        {"loop0", {"loop0", "loop0p1"}},
        {"mpatha", {"dm-1"}},
        {"sd", {}},
    };
    for (const Row& row : rows) {
        Names list;
        // Zero even for sd, which yields an empty list: finding no partition is not an error.
        EXPECT_EQ(0, scanner.get_partition_list(row.disk, &list));
        EXPECT_EQ(row.expected, list) << row.disk;
    }
    Names all;
    // A null disk asks for the whole table. The optical drive and the dm entries drop out, and the
    // rest keeps the order of the table, with sda2 after sdaa1, so the result is compared
    // unsorted.
    EXPECT_EQ(0, scanner.get_partition_list(nullptr, &all));
    EXPECT_EQ(Names({"loop0", "loop0p1", "loop01", "sda", "sda1", "sda11", "sdaa", "sdaa1", "sda2"}), all);
}

TEST_P(Scanner, WholeScan) {
    UdevTree tree(GetParam());
    Populate(tree);
    bl::BlSysRootScope scope(tree.root());
    bl::BlLinuxStorageMgr scanner;
    std::vector<bl::BlSanDiskInfo> disks;
    ASSERT_EQ(0, scanner.scanAllStorage(&disks, true));
    // Four disks: sda, sdaa, sdb and the multipath disk. Stopping here on a wrong count keeps the
    // lookups below from failing one by one.
    ASSERT_EQ(4u, disks.size());

    const bl::BlSanDiskInfo* sda = Find(disks, "sda");
    ASSERT_NE(nullptr, sda);
    EXPECT_EQ(Names({"sda", "sda1"}), VolumeNames(*sda));  // never sdaa or sdaa1
    // Offline although sda1 holds an ext4 file system, because nothing on this disk is mounted.
    // sdb and sdaa, each with a mounted partition, are online.
    EXPECT_EQ(bl::BL_DS_OFFLINE, sda->status);
    EXPECT_EQ(bl::BL_SB_IDE, sda->bus_type);
    EXPECT_EQ("WDC_A", sda->serial_id);
    // Filled from ID_SCSI_SERIAL alone, which sda lacks; the general serial does not stand in for
    // it.
    EXPECT_EQ("", sda->id_scsi_serail);
    EXPECT_EQ(bl::BL_ST_LOCAL, sda->drive_type);
    // Sectors turned into bytes: 2048000 * 512 = 1048576000.
    EXPECT_EQ(2048000ULL * 512, sda->total_size);
    EXPECT_EQ(bl::PT_UNKOWN, sda->ptt_type);
    EXPECT_FALSE(sda->is_boot || sda->is_multipath || sda->is_lvm);

    const bl::BlSanDiskInfo* sdb = Find(disks, "sdb");
    ASSERT_NE(nullptr, sdb);
    // Fatal on mismatch because the checks below index entries 0 to 2. The first entry is the disk
    // itself, then its partitions follow.
    ASSERT_EQ(Names({"sdb", "sdb1", "sdb5"}), VolumeNames(*sdb));  // the extended container left out
    EXPECT_EQ(bl::BL_DS_ONLINE, sdb->status);
    EXPECT_TRUE(sdb->is_boot);
    EXPECT_EQ(bl::BL_ST_IP_SAN, sdb->drive_type);
    EXPECT_EQ(bl::BL_SB_SCSI, sdb->bus_type);
    EXPECT_EQ("SB", sdb->serial_id);
    EXPECT_EQ("SCSIB", sdb->id_scsi_serail);
    const bl::BlSanVolumeInfo& whole = sdb->vol_info[0];
    EXPECT_EQ("/dev/sdb", whole.dev_path);
    // disk_offset stays in sectors while total_size is in bytes. For sdb1 that means 2048, not
    // 1048576; mixing the two units would misplace a volume.
    EXPECT_EQ(0u, whole.disk_offset);
    EXPECT_EQ(4096000ULL * 512, whole.total_size);
    EXPECT_EQ(bl::FS_UNKOWN, whole.file_system_type);
    EXPECT_TRUE(whole.mountpath.empty());
    const bl::BlSanVolumeInfo& root = sdb->vol_info[1];
    EXPECT_EQ("/dev/sdb1", root.dev_path);
    EXPECT_EQ(2048u, root.disk_offset);
    EXPECT_EQ(4000ULL * 512, root.total_size);
    EXPECT_EQ(bl::FS_XFS, root.file_system_type);
    EXPECT_EQ("/", root.mountpath);
    // The two roles are separate: a mount at / sets is_system only, and a mount at /boot/efi sets
    // is_boot only, as the efi volume below shows the other way round.
    EXPECT_EQ(1, root.is_system);
    EXPECT_EQ(0, root.is_boot);
    const bl::BlSanVolumeInfo& efi = sdb->vol_info[2];
    EXPECT_EQ(8192u, efi.disk_offset);
    EXPECT_EQ(bl::FS_EXT4, efi.file_system_type);
    EXPECT_EQ(Names({"/boot/efi", "/mnt/second"}), efi.accessPath);
    EXPECT_EQ("/boot/efi", efi.mountpath);
    EXPECT_EQ(1, efi.is_boot);
    EXPECT_EQ(0, efi.is_system);

    const bl::BlSanDiskInfo* sdaa = Find(disks, "sdaa");
    ASSERT_NE(nullptr, sdaa);
    EXPECT_EQ(Names({"sdaa", "sdaa1"}), VolumeNames(*sdaa));
    EXPECT_EQ(bl::BL_DS_ONLINE, sdaa->status);

    // The record goes by the device-mapper name, and its volume path lies under /dev/mapper, not
    // at /dev/dm-1.
    const bl::BlSanDiskInfo* mp = Find(disks, "mpatha");
    ASSERT_NE(nullptr, mp);
    EXPECT_TRUE(mp->is_multipath);
    EXPECT_EQ("MP1", mp->serial_id);
    EXPECT_EQ(100000ULL * 512, mp->total_size);
    EXPECT_EQ(bl::BL_DS_OFFLINE, mp->status);
    ASSERT_EQ(Names({"mpatha"}), VolumeNames(*mp));
    EXPECT_EQ("/dev/mapper/mpatha", mp->vol_info[0].dev_path);
    EXPECT_EQ(100000ULL * 512, mp->vol_info[0].total_size);

    // The path devices of the multipath disk, when asked for.
    disks.clear();
    ASSERT_EQ(0, scanner.scanAllStorage(&disks, false));
    // The four disks from before plus sdc and sdd. The clear() above ended the life of the earlier
    // records, so sda, sdb, sdaa and mp must not be read from here on.
    ASSERT_EQ(6u, disks.size());
    const bl::BlSanDiskInfo* sdc = Find(disks, "sdc");
    ASSERT_NE(nullptr, sdc);
    EXPECT_EQ(bl::FS_MPATH_MEMBER, sdc->file_system_type);
}

TEST_P(Scanner, FindingDisks) {
    UdevTree tree(GetParam());
    Populate(tree);
    bl::BlSysRootScope scope(tree.root());
    bl::BlLinuxStorageMgr scanner;
    struct Row {
        bool by_serial;
        const char* key;
        int rc;
        const char* path;
    };
    // Names and serials must match in full: sd and S are mere prefixes and give -1. sdc fails too,
    // since path devices are not offered, and the multipath disk is found by name or serial as
    // /dev/dm-1.
    const Row rows[] = {
        {false, "sdb", 0, "/dev/sdb"},  {false, "mpatha", 0, "/dev/dm-1"}, {false, "sdc", -1, ""},
        {false, "sd", -1, ""},          {true, "SB", 0, "/dev/sdb"},       {true, "MP1", 0, "/dev/dm-1"},
        {true, "WDC_A", 0, "/dev/sda"}, {true, "S", -1, ""},
    };
    for (const Row& row : rows) {
        std::string path = "unset";
        const int rc = row.by_serial ? scanner.getDiskPathBySerialId(row.key, path)
                                     : scanner.getDiskPathByName(row.key, path);
        EXPECT_EQ(row.rc, rc) << row.key;
        // The path counts only after success, so a failing lookup is free to leave anything in it.
        if (row.rc == 0) {
            EXPECT_EQ(row.path, path) << row.key;
        }
    }
    bl::BlSanDiskInfo disk;
    ASSERT_EQ(0, scanner.getDiskInfoBySerialId("SB", &disk));
    EXPECT_EQ("sdb", disk.disk_name);
    EXPECT_EQ(3u, disk.vol_info.size());
    EXPECT_EQ(-1, scanner.getDiskInfoBySerialId("none", &disk));

    // Nothing to mount at an offset no volume starts at.
    std::vector<std::string> points = {"/mnt/x"};
    // Counts the runs so far, as only those of _mountVolume matter. The volumes of sdb start at
    // sectors 0, 2048 and 8192, so 12345 matches none, and the call returns 0 without starting a
    // tool.
    const size_t runs = runner.Calls().size();
    EXPECT_EQ(0, scanner._mountVolume(disk, 12345, points));
    EXPECT_EQ(runs, runner.Calls().size());
}

INSTANTIATE_TEST_SUITE_P(Both, Scanner, ::testing::Values(storagetest::kUdevRhel6, storagetest::kUdevRhel7));

// A device-mapper entry without a usable name is left out; the disk's
// record is still built.
TEST(ScannerEdges, DeviceMapperEntryWithoutName) {
    UdevTree tree(storagetest::kUdevRhel7);
    // DM_NAME is present but empty, while the UUID still marks a multipath disk and, below, a
    // partition of it. dm-9 is in no record at all, which is the case that fails.
    tree.Device("dm-7", 253, 7, "E:DM_NAME=\nE:DM_UUID=mpath-7\n", "", 100);
    tree.Device("dm-8", 253, 8, "E:DM_NAME=\nE:DM_UUID=part1-mpath-7\nE:DM_PART=1\n", "", 50);
    tree.Finish();
    bl::BlScriptedRunner runner;
    bl::BlSysRootScope scope(tree.root());
    bl::BlLinuxStorageMgr scanner;
    std::vector<bl::BlSanVolumeInfo> volumes;
    EXPECT_EQ(0, scanner.getPartitonInfo("/dev/dm-7", &volumes));
    EXPECT_TRUE(volumes.empty());
    EXPECT_EQ(-1, scanner.getPartitonInfo("/dev/dm-9", &volumes));  // no name at all for the disk
}

TEST(ScannerEdges, VolumeGroupsAsDisks) {
    UdevTree tree(storagetest::kUdevRhel7);
    // Device-mapper doubles the dash inside vg-data to keep it apart from the one joining group
    // and volume, so the mount is recorded under vg--data-lv_root.
    tree.Mount("/dev/mapper/vg--data-lv_root", "/");
    tree.Finish();
    const std::string lister = "/test/bl_lsblk";
    // The lister path is a setting shared by the whole process; the old value is kept to be put
    // back at the end.
    const std::string saved = bl::BlStorageSettings::ListerPath();
    bl::BlStorageSettings::SetListerPath(lister);
    bl::BlScriptedRunner runner;
    runner.Add({"vgs", "--noheadings", "--nosuffix", "--units=b", "-o", "vg_name,vg_uuid,vg_size,vg_free"}, 0,
               "  vg-data  AAAA-1  8589934592  1073741824\n");
    runner.Add({"lvs", "--noheadings", "--nosuffix", "--units=b", "-o", "lv_uuid,lv_name,lv_size,lv_active", "vg-data"},
               0, "  U1 lv_root 4294967296 active\n  U2 home 1073741824 active\n");
    runner.Add({"pvs", "--noheadings", "--nosuffix", "--units=b", "-o", "pv_uuid,pv_name,pv_size,dev_size,vg_name"}, 0,
               "  P1 /dev/sda2 8589934592 8590000000 vg-data\n");
    // Answers for any path and reports no mount point. The / expected on lv_root must therefore
    // come from the fixture's mount table and not from the lister.
    runner.Add({lister, "-J", "*"}, 0, "{\"blockdevices\": [{\"name\": \"x\", \"mountpoint\": null}]}");
    {
        bl::BlSysRootScope scope(tree.root());
        bl::BlLinuxStorageMgr scanner;
        // Starts with one empty record, so an implementation that cleared or overwrote the vector
        // would be noticed.
        std::vector<bl::BlSanDiskInfo> disks(1);
        EXPECT_EQ(0, scanner.scanLogicVolumeInfo(disks));
        ASSERT_EQ(2u, disks.size());  // appended after what was there
        const bl::BlSanDiskInfo& vg = disks[1];
        EXPECT_EQ("vg-data", vg.disk_name);
        EXPECT_EQ("AAAA-1", vg.serial_id);
        EXPECT_EQ(8589934592ULL, vg.total_size);
        EXPECT_TRUE(vg.is_lvm);
        EXPECT_EQ(bl::BL_DS_ONLINE, vg.status);
        EXPECT_EQ(bl::BL_ST_LOCAL, vg.drive_type);
        // Physical volumes come first and lose their /dev/ prefix, then the logical volumes follow
        // in the order lvs printed them, under their device-mapper names.
        ASSERT_EQ(Names({"sda2", "vg--data-lv_root", "vg--data-home"}), VolumeNames(vg));
        EXPECT_EQ(bl::FS_LVM2, vg.vol_info[0].file_system_type);
        // A physical volume is listed for information: it is typed as LVM2 and has no device path
        // to mount.
        EXPECT_TRUE(vg.vol_info[0].dev_path.empty());
        const bl::BlSanVolumeInfo& root = vg.vol_info[1];
        EXPECT_EQ("/dev/mapper/vg--data-lv_root", root.dev_path);
        EXPECT_EQ(4294967296ULL, root.total_size);
        EXPECT_EQ(1, root.is_system);
        EXPECT_EQ(Names({"/"}), root.accessPath);
        EXPECT_EQ(bl::FS_UNKOWN, root.file_system_type);
        EXPECT_TRUE(vg.vol_info[2].accessPath.empty());
    }
    bl::BlStorageSettings::SetListerPath(saved);
}

TEST(ScannerEdges, FileSystemTypeOfOneDevice) {
    UdevTree tree(storagetest::kUdevRhel7);
    tree.Device("dm-3", 253, 3, "E:ID_FS_TYPE=xfs\n", "", 100);
    // Has a udev record but no ID_FS_TYPE in it, which sends the lookup on to blkid.
    tree.Device("dm-4", 253, 4, "E:DM_NAME=x\n", "", 100);
    tree.Device("dm-5", 253, 5, "E:ID_FS_TYPE=btrfs\n", "", 100);
    tree.Finish();
    storagetest::TempDir links;
    const std::string lv3 = links.path() + "/vg--data-lv_root";
    const std::string lv4 = links.path() + "/vg--data-lv_home";
    const std::string lv5 = links.path() + "/vg--data-lv_b";
    // The targets do not have to exist: the lookup needs the last part of the link, dm-3, to find
    // the udev record.
    ASSERT_EQ(0, symlink("../dm-3", lv3.c_str()));
    ASSERT_EQ(0, symlink("../dm-4", lv4.c_str()));
    ASSERT_EQ(0, symlink("../dm-5", lv5.c_str()));

    bl::BlSysRootScope scope(tree.root());
    bl::BlScriptedRunner runner;
    // SEC_TYPE comes before TYPE and ends in the same letters. A search for the bare text TYPE=
    // would stop at ext2; the expected ext3 needs a match on the whole key.
    runner.Add({"blkid", "-o", "export", lv4}, 0, "DEVNAME=" + lv4 + "\nSEC_TYPE=ext2\nTYPE=ext3\n");
    bl::BlLinuxStorageMgr scanner;
    struct Row {
        std::string path;
        int rc;
        int type;
        size_t runs;
    };
    const Row rows[] = {
        {lv3, 0, bl::FS_XFS, 0},                 // udev, under the target's name
        {lv5, 0, bl::FS_UNKOWN, 0},              // a type outside the table ends the chain
        {lv4, 0, bl::FS_EXT3, 1},                // blkid of the link path
        {links.path() + "/missing", -1, 77, 0},  // nothing runs
    };
    for (const Row& row : rows) {
        // Taken afresh for each row, so runs holds the tool starts of that row alone.
        const size_t before = runner.Calls().size();
        // A value no row expects from a successful call. The missing path must leave it as it is,
        // which shows that a failure does not write to the output.
        int type = 77;
        std::string path = row.path;
        EXPECT_EQ(row.rc, scanner.getDevFsType(path, &type)) << row.path;
        EXPECT_EQ(row.type, type) << row.path;
        EXPECT_EQ(row.runs, runner.Calls().size() - before) << row.path;
    }
}

// The device's own superblock decides even where the udev database still
// names what the device held before.
TEST(ScannerEdges, FileSystemTypeComesFromTheDevice) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    // 300 << 20 is 300 MiB, a size that mkfs.xfs accepts; current releases refuse much smaller
    // file systems.
    storagetest::LoopDevice loop(300 << 20);
    if (!loop.ok()) GTEST_SKIP() << "no loop device";
    ASSERT_EQ(0, storagetest::Shell("mkfs.xfs -q -f " + loop.device() + " >/dev/null 2>&1"));
    struct stat st;
    // The fixture record gets the real major and minor numbers, so that the tree describes this
    // very device and its ext4 entry truly competes with the XFS superblock.
    ASSERT_EQ(0, stat(loop.device().c_str(), &st));
    UdevTree tree(storagetest::kUdevRhel7);
    // Cuts the five characters of /dev/, turning /dev/loop3 into loop3. The size below is in
    // sectors: 300 << 11 is 614400, again 300 MiB.
    const std::string name = loop.device().substr(5);
    tree.Device(name, static_cast<int>(major(st.st_rdev)), static_cast<int>(minor(st.st_rdev)), "E:ID_FS_TYPE=ext4\n",
                "", 300 << 11);
    tree.Finish();
    bl::BlSysRootScope scope(tree.root());
    bl::BlLinuxStorageMgr scanner;
    int type = 0;
    std::string path = loop.device();
    EXPECT_EQ(0, scanner.getDevFsType(path, &type));
    EXPECT_EQ(bl::FS_XFS, type);
}

TEST(ScannerEdges, NameConversions) {
    bl::BlLinuxStorageMgr scanner;
    // Only the leading /dev/ is removed, so the mapper/ part remains in the name.
    EXPECT_EQ("mapper/mpatha", scanner.transDevPathToDevName("/dev/mapper/mpatha"));
    EXPECT_EQ("sdb", scanner.transDevPathToDevName("/dev/sdb"));
    EXPECT_EQ("", scanner.transDevPathToDevName("/dev/"));
    EXPECT_EQ("/dev/sdb", scanner.transDevNameToDevPath("sdb"));
    EXPECT_EQ("vg--data", scanner._ConvertLvName("vg-data"));
    // Each dash is doubled on its own: two become four.
    EXPECT_EQ("a----b", scanner._ConvertLvName("a--b"));
    // Indexed by the numeric file-system type, 0 to 13. An empty entry is a type without a name,
    // and vfat stands at both 4 and 10. Renumbering the types shifts this table.
    const char* names[] = {"", "ext2", "ext3", "ext4", "vfat", "ntfs", "nfs", "", "", "xfs", "vfat", "", "", ""};
    for (int t = 0; t < 14; ++t) EXPECT_EQ(names[t], scanner.getFsName(t)) << t;
    bl::BlSanDiskInfo disk;
    EXPECT_EQ(0, scanner.getBlockInfo(&disk));

    // A caller's volume name stays a name under /dev/mapper.
    bl::BlScriptedRunner runner;
    std::vector<std::string> points = {"/mnt/x"};
    // Joined to /dev/mapper/, this name would lead to /dev/sda1, and the -o below could be read as
    // an option by a tool. Both are refused before anything runs.
    EXPECT_EQ(-1, scanner.mountLogicVolume(points, "../sda1"));
    EXPECT_EQ(-1, scanner.mountVolume(points, std::string("-o")));
    EXPECT_TRUE(runner.Calls().empty());
}

}  // namespace
