// Where the backup task's snapshot directory lives, read from a fixture mount
// table, and the task's boot-record placeholders.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/cdp_backup_task.h"
#include "libbasic/bl_base64.h"
#include "libbasic/bl_sys_paths.h"

namespace {

class SnapDevTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wl_snapdev_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/etc");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
};

TEST_F(SnapDevTest, DeviceOfTheSnapshotDirectory) {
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
        std::ofstream(root_ + "/etc/mtab") << c.mtab;
        bl::BlSysRootScope scope(root_);
        EXPECT_EQ(c.device, GetSnapDev(c.dir)) << c.name;
    }
    std::filesystem::remove(root_ + "/etc/mtab");
    bl::BlSysRootScope scope(root_);
    EXPECT_EQ("", GetSnapDev("/data/"));
}

TEST(BackupTaskPlaceholders, BootRecordIsEmpty) {
    CCdpBackupTask task(nullptr);
    EXPECT_EQ("", task.GetPartitionInfoBase64());
    EXPECT_EQ("", task.GetSysteDiskName());
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_TRUE(task.GetMBRData(untouched, sizeof(untouched)));
    EXPECT_EQ('a', untouched[0]);
    const std::string mbr = task.GetMbrBase64();
    EXPECT_EQ(684u, mbr.size());
    char back[600];
    ASSERT_EQ(512, bl::BlBase64::Decode(mbr, back, sizeof(back)));
    for (int i = 0; i < 512; ++i) ASSERT_EQ(0, back[i]);
}

}  // namespace
