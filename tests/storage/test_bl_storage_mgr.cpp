// The storage manager facade: the file-system type of real loop devices
// (also against a database entry that still names the old contents), and
// what it refuses to take offline or unmount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_fs_op.h"
#include "libbasic/bl_linux_storage_mgr.h"
#include "libbasic/bl_storage_mgr.h"
#include "libbasic/bl_sys_paths.h"
#include "storage_fixtures.h"
#include "udev_fixture.h"

namespace {

bool MountedAt(const std::string& dir) {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, point;
        if (fields >> source >> point && point == dir) return true;
    }
    return false;
}

TEST(StorageMgr, TheTypeOfAVolumeIsWhatTheDeviceHoldsNow) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
    storagetest::LoopDevice loop(320u << 20);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(0, storagetest::Shell("mkfs.xfs -q -f " + loop.device() + " >/dev/null 2>&1"));
    bl::BLStorageMgr storage;
    int type = -7;
    ASSERT_EQ(0, storage.getDevFileSystemType(loop.device(), &type));
    EXPECT_EQ(bl::FS_XFS, type);

    // The volume is rewritten as ext4 while the database still says xfs, as
    // right after a recovery wrote it and before udev caught up.
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + loop.device() + " >/dev/null 2>&1"));
    struct stat st;
    ASSERT_EQ(0, stat(loop.device().c_str(), &st));
    storagetest::UdevTree tree(storagetest::kUdevRhel7);
    const std::string name = loop.device().substr(5);
    tree.Device(name, static_cast<int>(major(st.st_rdev)), static_cast<int>(minor(st.st_rdev)),
                "E:ID_FS_TYPE=xfs\nE:ID_FS_USAGE=filesystem\n", "", (320u << 20) / 512);
    tree.Finish();
    bl::BlSysRootScope scope(tree.root());
    type = -7;
    ASSERT_EQ(0, storage.getDevFileSystemType(loop.device(), &type));
    EXPECT_EQ(bl::FS_EXT4, type);
}

TEST(StorageMgr, NoTypeForAPathThatIsNotThere) {
    bl::BlScriptedRunner nothing;
    bl::BLStorageMgr storage;
    int type = 42;
    EXPECT_NE(0, storage.getDevFileSystemType("/dev/wardlen-no-such-device", &type));
    EXPECT_EQ(42, type);
    EXPECT_TRUE(nothing.Calls().empty());
}

TEST(StorageMgr, FixedAnswersAndArgumentChecks) {
    bl::BlScriptedRunner nothing;
    bl::BLStorageMgr storage;
    EXPECT_EQ(0, storage.init());  // a second init keeps the scanner
    int sig = 0;
    std::string gpt = "kept";
    EXPECT_EQ(0, storage.getDiskSignature(3, sig, gpt));
    EXPECT_EQ(0x9527, sig);
    EXPECT_EQ("kept", gpt);
    unsigned long long size = 77;
    EXPECT_EQ(0, storage.getVolumeSize("C:", size));
    EXPECT_EQ(77u, size);
    EXPECT_TRUE(storage.monitorStorage());

    std::vector<bl::BlSanDiskInfo> disks(1);
    disks[0].disk_name = "sdq";
    EXPECT_EQ(-1, storage.ScanAllStorage(&disks, true, false));
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ("sdq", disks[0].disk_name);
    EXPECT_EQ(-1, storage.ScanAllStorage(nullptr, true, false));

    std::string empty, disk = "sdb", point = "/mnt/x";
    EXPECT_EQ(-1, storage.mountVolume(empty, disk, 2048));
    EXPECT_EQ(-1, storage.mountVolume(point, empty, 2048));
    EXPECT_TRUE(nothing.Calls().empty());
}

// Before, a serial that no disk has gave 0: "offline" though nothing was done.
TEST(StorageMgr, OfflineOfAnUnknownSerialIsAFailure) {
    storagetest::UdevTree tree(storagetest::kUdevRhel7);
    tree.Device("sdx", 8, 0, "E:ID_SERIAL=DISK_X\nE:ID_BUS=scsi\n", "", 2048000);
    tree.Finish();
    bl::BlSysRootScope scope(tree.root());
    bl::BlScriptedRunner nothing;
    bl::BLStorageMgr storage;
    EXPECT_EQ(-1, storage.offlineDisk("NO_SUCH_SERIAL", true));
    EXPECT_EQ(-1, storage.offlineDisk("", false));
    EXPECT_TRUE(nothing.Calls().empty());
}

// A disk whose partition holds the running system: nothing is killed and
// nothing unmounted ("fuser -k /" used to run first).
TEST(StorageMgr, TheSystemDiskIsNotTakenOffline) {
    storagetest::UdevTree tree(storagetest::kUdevRhel7);
    tree.Device("sdx", 8, 0, "E:ID_SERIAL_SHORT=DISK_X\nE:ID_BUS=scsi\n", "", 2048000);
    tree.Device("sdx1", 8, 1, "E:ID_FS_TYPE=ext4\n", "sdx", 1024000, 2048, 1);
    tree.Device("sdx2", 8, 2, "E:ID_FS_TYPE=ext4\n", "sdx", 1000000, 1026048, 2);
    tree.Mount("/dev/sdx2", "/srv/data");
    tree.Mount("/dev/sdx1", "/");
    tree.Finish();
    bl::BlSysRootScope scope(tree.root());
    bl::BlScriptedRunner runner;
    runner.Add({"fuser", "-k", "*"}, 0, "");
    runner.Add({"umount", "*"}, 0, "");
    {
        // The scanner does find the disk, with "/" among its mount points.
        bl::BlLinuxStorageMgr scanner;
        bl::BlSanDiskInfo disk;
        ASSERT_EQ(0, scanner.getDiskInfoBySerialId("DISK_X", &disk));
        bool root = false;
        for (const bl::BlSanVolumeInfo& volume : disk.vol_info) {
            for (const std::string& point : volume.accessPath) root = root || point == "/";
        }
        ASSERT_TRUE(root);
    }
    bl::BLStorageMgr storage;
    EXPECT_EQ(-1, storage.offlineDisk("DISK_X", true));
    for (const std::vector<std::string>& call : runner.Calls()) {
        EXPECT_NE("fuser", call[0]);
        EXPECT_NE("umount", call[0]);
    }

    std::vector<bl::BlSanVolumeInfo> volumes(1);
    volumes[0].dev_path = "/dev/sdx1";
    volumes[0].accessPath.push_back("/");
    EXPECT_EQ(-1, storage.umountVolume(volumes));
    for (const std::vector<std::string>& call : runner.Calls()) EXPECT_NE("umount", call[0]);
}

TEST(StorageMgr, UmountVolumeEmptiesEachMountPointOfADataVolume) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
    if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";
    storagetest::TempDir dir;
    storagetest::LoopDevice loop(16u << 20);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + loop.device() + " >/dev/null 2>&1"));
    std::string dev = loop.device(), a = dir.path() + "/a", b = dir.path() + "/b", ext4 = "ext4";
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(dev, a, ext4));
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(dev, b, ext4));

    std::vector<bl::BlSanVolumeInfo> volumes(1);
    volumes[0].dev_path = dev;
    volumes[0].accessPath = {a, b};
    bl::BLStorageMgr storage;
    EXPECT_EQ(0, storage.umountVolume(volumes));
    EXPECT_FALSE(MountedAt(a));
    EXPECT_FALSE(MountedAt(b));
    // The second time there is nothing to unmount: the first point fails.
    EXPECT_EQ(-1, storage.umountVolume(volumes));
}

// Before, a tmpfs over the volume's directory was what got unmounted, and 0
// came back with the volume still mounted.
TEST(StorageMgr, UmountVolumeLeavesWhatCoversTheVolumeAlone) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
    if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";
    storagetest::TempDir dir;
    storagetest::LoopDevice loop(16u << 20);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + loop.device() + " >/dev/null 2>&1"));
    std::string dev = loop.device(), a = dir.path() + "/a", ext4 = "ext4";
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(dev, a, ext4));
    ASSERT_EQ(0, mount("tmpfs", a.c_str(), "tmpfs", 0, "size=64k"));

    std::vector<bl::BlSanVolumeInfo> volumes(1);
    volumes[0].dev_path = dev;
    volumes[0].accessPath = {a};
    bl::BLStorageMgr storage;
    EXPECT_EQ(-1, storage.umountVolume(volumes));
    std::vector<std::string> sources;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, point;
        if (fields >> source >> point && point == a) sources.push_back(source);
    }
    EXPECT_EQ((std::vector<std::string>{dev, "tmpfs"}), sources);
    umount2(a.c_str(), MNT_DETACH);
    umount2(a.c_str(), MNT_DETACH);
}

}  // namespace
