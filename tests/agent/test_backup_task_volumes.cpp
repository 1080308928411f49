// Where the backup task's snapshot directory lives, read from a fixture mount
// table, and the task's boot-record placeholders.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/cdp_backup_task.h"
#include "libbasic/bl_base64.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_storage.h"
#include "libbasic/bl_sys_paths.h"
#include "storage/udev_fixture.h"

namespace {

// Checks how a snapshot directory is traced to the device it lives on, and whether that device
// shares a disk with a task's volumes. The mount table cases write etc/mtab below a temporary
// root, and BlSysRootScope makes GetSnapDev read that one instead of the machine's. GetVolumeDisk
// runs on hand-built lists, while SnapDevApartFromVolumes needs a device tree with mounts,
// finished before the scope opens. The last case needs no fixture: a task built on a null pointer
// still answers for its boot record.
class SnapDevTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wl_snapdev_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        // An ofstream creates no directories, so without etc the later writes of the mount table
        // would fail silently.
        std::filesystem::create_directories(root_ + "/etc");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
};

TEST_F(SnapDevTest, DeviceOfTheSnapshotDirectory) {
    // Root is on sdb2 and boot on sda1, so a wrong fall back to the boot device shows. The rootfs
    // line also names / but must not win over sdb2, and /datab begins with the text /data without
    // lying below it.
    const std::string base =
        "rootfs / rootfs rw 0 0\n"
        "/dev/sdb2 / ext4 rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/sda1 /boot xfs rw 0 0\n"
        "/dev/sdc1 /data ext4 rw 0 0\n"
        "/dev/sdd1 /datab ext4 rw 0 0\n"
        "/dev/mapper/vg-snap /lvsnap xfs rw 0 0\n"
        "/dev/sde1 /mnt/my\\040snap ext4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n";
    // The deepest mount point above the directory decides: /data/snap/ lies below both / and /data
    // and gives sdc1. Where that mount is device-mapper or tmpfs the answer is empty, not the
    // device of the root further up.
    const struct {
        const char* name;
        std::string mtab;
        std::string dir;
        std::string device;
    } cases[] = {
        {"mount point with the trailing slash", base, "/data/", "/dev/sdc1"},
        {"mount point as given", base, "/data", "/dev/sdc1"},
        {"device-mapper device", base, "/lvsnap/", ""},
        {"escaped blank in the mount point", base, "/mnt/my snap/", "/dev/sde1"},
        // Not a mount point itself: the file system that holds it, not the
        // boot volume on another disk.
        {"below the root", base, "/var/snap/", "/dev/sdb2"},
        {"below a mount point", base, "/data/snap/", "/dev/sdc1"},
        {"a longer name is no parent", base, "/datab/snap/", "/dev/sdd1"},
        {"below a device-mapper mount", base, "/lvsnap/x/", ""},
        {"in a memory file system", base, "/run/snap/", ""},
        {"no root in the table: the boot device", "/dev/sda1 /boot xfs rw 0 0\n", "/x/", "/dev/sda1"},
        {"the EFI boot device", "/dev/sda2 /boot/efi vfat rw 0 0\n", "/x/", "/dev/sda2"},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the table is written out
        // before GetSnapDev reads it.
        std::ofstream(root_ + "/etc/mtab") << c.mtab;
        bl::BlSysRootScope scope(root_);
        EXPECT_EQ(c.device, GetSnapDev(c.dir)) << c.name;
    }
    std::filesystem::remove(root_ + "/etc/mtab");
    bl::BlSysRootScope scope(root_);
    EXPECT_EQ("", GetSnapDev("/data/"));
}

bl::BlSanDiskInfo Disk(const std::string& name, const std::vector<std::string>& paths) {
    bl::BlSanDiskInfo disk;
    disk.disk_name = name;
    for (const std::string& path : paths) {
        bl::BlSanVolumeInfo volume;
        volume.dev_path = path;
        volume.name = path.substr(path.rfind('/') + 1);
        disk.vol_info.push_back(volume);
    }
    return disk;
}

TEST(VolumeDiskTest, DiskWhoseVolumeHasThePath) {
    const std::vector<bl::BlSanDiskInfo> disks = {Disk("sda", {"/dev/sda", "/dev/sda1"}),
                                                  Disk("sdaa", {"/dev/sdaa", "/dev/sdaa1"}),
                                                  Disk("vg", {"/dev/mapper/vg-lv"})};
    EXPECT_EQ("sda", GetVolumeDisk(disks, "/dev/sda1"));
    EXPECT_EQ("sdaa", GetVolumeDisk(disks, "/dev/sdaa1"));
    EXPECT_EQ("vg", GetVolumeDisk(disks, "/dev/mapper/vg-lv"));
    EXPECT_EQ("", GetVolumeDisk(disks, "/dev/sda2"));
    // The whole path has to match: sda1 is the name of a listed volume, but not its path.
    EXPECT_EQ("", GetVolumeDisk(disks, "sda1"));
    EXPECT_EQ("", GetVolumeDisk({}, "/dev/sda1"));
}

// Over a fixture system: the snapshot directory on sda, the system on sdb.
TEST(SnapDevApartTest, SnapshotDiskAgainstTaskVolumes) {
    storagetest::UdevTree tree(storagetest::kUdevRhel7);
    tree.Device("sda", 8, 0, "E:ID_BUS=ata\nE:ID_SERIAL=A\n", "", 2048000);
    tree.Device("sda1", 8, 1, "E:ID_FS_TYPE=ext4\n", "sda", 1000, 2048, 1);
    tree.Device("sdb", 8, 16, "E:ID_BUS=ata\nE:ID_SERIAL=B\n", "", 4096000);
    tree.Device("sdb1", 8, 17, "E:ID_FS_TYPE=xfs\n", "sdb", 4000, 2048, 1);
    tree.Device("sdb2", 8, 18, "E:ID_FS_TYPE=ext4\n", "sdb", 4000, 8192, 2);
    tree.Mount("/dev/sda1", "/snap");
    tree.Mount("/dev/sdb1", "/");
    tree.Mount("/dev/mapper/vg-lv", "/lvsnap");
    tree.Finish();
    bl::BlScriptedRunner runner;
    runner.Add({"vgs", "*", "*", "*", "*", "*"}, 0, "");
    bl::BlSysRootScope scope(tree.root());
    // Apart means another disk, not just another partition: /var/snap/ lies on sdb1 through the
    // root mount, so volume sdb2 gives false. The device-mapper directory /lvsnap/ yields no
    // device and counts as not apart.
    const struct {
        const char* name;
        std::string dir;
        std::vector<std::string> volumes;
        bool apart;
    } cases[] = {
        {"other disk", "/snap/", {"/dev/sdb1", "/dev/sdb2"}, true},
        {"no volume", "/snap/", {}, true},
        {"a volume on the snapshot disk", "/snap/", {"/dev/sdb1", "/dev/sda1"}, false},
        {"the snapshot disk itself", "/snap/", {"/dev/sda"}, false},
        {"below the root, with a system volume", "/var/snap/", {"/dev/sdb2"}, false},
        {"below the root, with a volume elsewhere", "/var/snap/", {"/dev/sda1"}, true},
        {"device-mapper snapshot device", "/lvsnap/", {"/dev/sdb1"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.apart, SnapDevApartFromVolumes(c.dir, c.volumes)) << c.name;
    }
    CCdpBackupTask task(nullptr);
    EXPECT_FALSE(task.CheckTaskVolumesAndSnapDev({"/dev/sdb1"}));  // no core agent: no directory
}

TEST(BackupTaskPlaceholders, BootRecordIsEmpty) {
    CCdpBackupTask task(nullptr);
    EXPECT_EQ("", task.GetPartitionInfoBase64());
    EXPECT_EQ("", task.GetSysteDiskName());
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_TRUE(task.GetMBRData(untouched, sizeof(untouched)));
    EXPECT_EQ('a', untouched[0]);
    const std::string mbr = task.GetMbrBase64();
    // 512 bytes make 171 groups of three, the last one padded, and each group takes 4 characters:
    // 171 * 4 = 684.
    EXPECT_EQ(684u, mbr.size());
    char back[600];
    ASSERT_EQ(512, bl::BlBase64::Decode(mbr, back, sizeof(back)));
    for (int i = 0; i < 512; ++i) ASSERT_EQ(0, back[i]);
}

}  // namespace
