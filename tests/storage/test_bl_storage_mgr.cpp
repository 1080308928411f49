// The storage manager facade: the file-system type of real loop devices
// (also against a database entry that still names the old contents), and
// what it refuses to take offline or unmount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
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
std::string ReadText(const std::string& path) {
    std::ifstream in(path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path.c_str(), std::ios::trunc) << text;
}
}  // namespace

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
// It stays -1: a caller told 0 would detach a disk it believes offline.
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

// Answers every command itself: fuser succeeds, "umount <dir>" succeeds and
// (when `effective`) drops the directory's line from the fixture mount
// table; anything else did not start. Records the calls.
class FixtureUmount : public bl::IBlCommandRunner {
public:
    FixtureUmount(const std::string& mountinfo, bool effective)
        : _mountinfo(mountinfo), _effective(effective), _previous(bl::BlSetCommandRunner(this)) {}
    ~FixtureUmount() override { bl::BlSetCommandRunner(_previous); }
    std::vector<std::vector<std::string> > calls;

    bool Run(const std::vector<std::string>& argv, const bl::BlCommandOptions&, bl::BlCommandResult* r) override {
        calls.push_back(argv);
        const bool known = argv[0] == "fuser" || (argv[0] == "umount" && argv.size() == 2);
        if (!known) {
            r->started = false;
            return true;
        }
        if (argv[0] == "umount" && _effective) {
            std::ifstream in(_mountinfo.c_str());
            std::string line, kept;
            while (std::getline(in, line)) {
                if (line.find(" " + argv[1] + " ") == std::string::npos) kept += line + "\n";
            }
            in.close();
            std::ofstream(_mountinfo.c_str(), std::ios::trunc) << kept;
        }
        r->started = true;
        r->complete = true;
        r->wait_status = 0;
        return true;
    }
    bool Ran(const std::string& program) const {
        for (const std::vector<std::string>& call : calls) {
            if (call[0] == program) return true;
        }
        return false;
    }

private:
    std::string _mountinfo;
    bool _effective;
    bl::IBlCommandRunner* _previous;
};

// Before, a multipath disk went "offline" with 0 while the file system on its
// partition mapping stayed mounted: the mapping was not among its volumes.
// Two disks that are no paths of one device but carry one serial are refused.
TEST(StorageMgr, OfflineTakesTheMultipathPartitionMappingsAndChecks) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (device nodes)";
    if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";
    storagetest::UdevTree tree(storagetest::kUdevRhel7);
    const std::string path_props = "E:ID_BUS=scsi\nE:ID_SERIAL_SHORT=LUN_7\nE:DM_MULTIPATH_DEVICE_PATH=1\n";
    tree.Device("sdb", 8, 16, path_props, "", 2048000);
    tree.Device("sdc", 8, 32, path_props, "", 2048000);
    tree.Device("dm-0", 253, 0, "E:DM_NAME=mpatha\nE:DM_UUID=mpath-3600a0b8000\n", "", 2048000);
    tree.Device("dm-1", 253, 1, "E:DM_NAME=mpatha1\nE:DM_UUID=part1-mpath-3600a0b8000\nE:DM_PART=1\n", "", 1024000);
    tree.Device("sdd", 8, 48, "E:ID_BUS=scsi\nE:ID_SERIAL_SHORT=TWICE\n", "", 2048000);
    tree.Device("sde", 8, 64, "E:ID_BUS=scsi\nE:ID_SERIAL_SHORT=TWICE\n", "", 2048000);
    tree.Slave("dm-0", "sdb");
    tree.Slave("dm-0", "sdc");
    tree.Slave("dm-1", "dm-0");
    for (const char* name : {"sdb", "sdc", "dm-0", "dm-1", "sdd", "sde"}) {
        for (const char* which : {"/holders", "/slaves"}) {
            std::filesystem::create_directories(tree.root() + "/sys/block/" + name + which);
        }
    }
    for (const char* path : {"sdb", "sdc"}) {
        ASSERT_EQ(0, symlink("../../dm-0", (tree.root() + "/sys/block/" + path + "/holders/dm-0").c_str()));
    }
    ASSERT_EQ(0, symlink("../../dm-1", (tree.root() + "/sys/block/dm-0/holders/dm-1").c_str()));
    for (const char* name : {"sdb", "sdc", "dm-0", "dm-1", "sdd", "sde"}) {
        std::filesystem::create_directories(tree.root() + "/sys/class/block");
        ASSERT_EQ(0, symlink(("../../block/" + std::string(name)).c_str(),
                             (tree.root() + "/sys/class/block/" + name).c_str()));
    }
    tree.Write("/sys/block/sdb/dev", "8:16\n");
    tree.Write("/sys/block/sdc/dev", "8:32\n");
    tree.Write("/sys/block/dm-0/dev", "253:0\n");
    tree.Write("/sys/block/dm-1/dev", "253:1\n");
    tree.Write("/sys/block/sdd/dev", "8:48\n");
    tree.Write("/sys/block/sde/dev", "8:64\n");
    tree.Mount("/dev/mapper/mpatha1", "/srv/lun7");
    tree.Write("/proc/swaps", "Filename Type Size Used Priority\n");
    tree.Write("/proc/cmdline", "ro quiet\n");
    const std::string mountinfo = tree.root() + "/proc/self/mountinfo";
    const std::string table = "40 1 253:1 / /srv/lun7 rw - ext4 /dev/mapper/mpatha1 rw\n";
    tree.Write("/proc/self/mountinfo", table);
    tree.Finish();
    // The nodes the guard resolves, in a /dev of this namespace only.
    ASSERT_EQ(0, mount("tmpfs", "/dev", "tmpfs", 0, "size=64k"));
    for (const auto& n : std::vector<std::pair<std::string, dev_t> >{{"dm-0", makedev(253, 0)},
                                                                      {"dm-1", makedev(253, 1)},
                                                                      {"sdd", makedev(8, 48)},
                                                                      {"sde", makedev(8, 64)}}) {
        ASSERT_EQ(0, mknod(("/dev/" + n.first).c_str(), S_IFBLK | 0600, n.second));
    }
    {
        bl::BlSysRootScope scope(tree.root());
        bl::BLStorageMgr storage;
        {
            FixtureUmount runner(mountinfo, true);
            EXPECT_EQ(0, storage.offlineDisk("LUN_7", true));
            EXPECT_TRUE(runner.Ran("umount"));
            EXPECT_EQ(std::string::npos, ReadText(mountinfo).find("/srv/lun7"));
        }
        {
            // The unmount reports success, yet the file system is still there.
            WriteText(mountinfo, table);
            FixtureUmount runner(mountinfo, false);
            EXPECT_EQ(-1, storage.offlineDisk("LUN_7", false));
            EXPECT_TRUE(runner.Ran("umount"));
        }
        {
            FixtureUmount runner(mountinfo, true);
            EXPECT_EQ(-1, storage.offlineDisk("TWICE", true));
            EXPECT_FALSE(runner.Ran("fuser"));
            EXPECT_FALSE(runner.Ran("umount"));
        }
        // Every mount point is checked before anything is killed or
        // unmounted. Before, a file system mounted inside the mapping's
        // directory was left behind (its directory's users killed, the
        // mapping unmounted from under it), and a place in a system tree was
        // emptied like any other.
        struct Row {
            const char* what;
            std::string table;
            int result;
        };
        const std::string media = "39 1 253:1 / /run/media/wl-user/lun7 rw - ext4 /dev/mapper/mpatha1 rw\n";
        const Row rows[] = {
            {"a file system mounted inside", table + "41 40 0:55 / /srv/lun7/inside rw - tmpfs tmpfs rw\n", -1},
            {"a second place in the system tree /run",
             "39 1 253:1 / /run/wl-daemon rw - ext4 /dev/mapper/mpatha1 rw\n" + table, -1},
            {"a second place below /run/media", media + table, 0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            WriteText(mountinfo, row.table);
            FixtureUmount runner(mountinfo, true);
            EXPECT_EQ(row.result, storage.offlineDisk("LUN_7", true));
            if (row.result == 0) {
                EXPECT_EQ(std::string::npos, ReadText(mountinfo).find("253:1"));
            } else {
                EXPECT_FALSE(runner.Ran("fuser"));
                EXPECT_FALSE(runner.Ran("umount"));
                EXPECT_EQ(row.table, ReadText(mountinfo));
            }
        }
    }
    umount2("/dev", MNT_DETACH);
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
