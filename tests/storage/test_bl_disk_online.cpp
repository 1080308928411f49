// Disks taken offline and back online. The disks are "sd" disks of a
// fixture system (sysfs entries, /proc/partitions, the udev database) whose
// device nodes, in a private /dev, are loop devices with one ext4 partition
// each; the mounts are real, in a private mount namespace.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_storagemgt.h"
#include "libbasic/bl_sys_paths.h"
#include "storage_fixtures.h"

namespace {

typedef std::vector<std::string> Argv;

void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path.c_str()) << text;
}

dev_t Rdev(const std::string& node) {
    struct stat st;
    return stat(node.c_str(), &st) == 0 ? st.st_rdev : 0;
}

std::string DevText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// Lets mount, umount and mkdir run; replays fuser (never run for real here)
// and records every command.
class KillsReplayed : public bl::IBlCommandRunner {
public:
    KillsReplayed() : _previous(bl::BlSetCommandRunner(this)) {}
    ~KillsReplayed() override { bl::BlSetCommandRunner(_previous); }
    std::vector<Argv> calls;

    bool Run(const Argv& argv, const bl::BlCommandOptions&, bl::BlCommandResult* result) override {
        calls.push_back(argv);
        if (argv.empty() || argv[0] != "fuser") return false;
        result->started = true;
        result->complete = true;
        result->wait_status = 0;
        return true;
    }

private:
    bl::IBlCommandRunner* _previous;
};

struct FixtureDisk {
    std::string name;  // sda, sdaa
    std::string wwn;
    std::unique_ptr<storagetest::LoopDevice> loop;
    std::string mount_dir;
};

class DiskOnline : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
        disks.resize(2);
        disks[0].name = "sda";
        disks[0].wwn = "0x5000c500a0000001";
        disks[1].name = "sdaa";
        disks[1].wwn = "0x5000c500a0000002";
        for (FixtureDisk& d : disks) {
            d.loop.reset(new storagetest::LoopDevice(8 << 20, "msdos"));
            if (!d.loop->ok() || d.loop->Partition(1).empty()) GTEST_SKIP() << "no partitioned loop device";
            ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + d.loop->Partition(1) + " >/dev/null 2>&1"));
            d.mount_dir = dirs.path() + "/mnt-" + d.name;
        }
        BuildRoot();
        // The disks' nodes under their fixture names, in a /dev of this
        // namespace only.
        ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
        std::vector<std::pair<std::string, dev_t> > nodes = {{"null", makedev(1, 3)}};
        for (FixtureDisk& d : disks) {
            nodes.push_back({d.name, Rdev(d.loop->device())});
            nodes.push_back({d.name + "1", Rdev(d.loop->Partition(1))});
        }
        ASSERT_EQ(0, mount("tmpfs", "/dev", "tmpfs", 0, "size=64k"));
        dev_mounted = true;
        for (const auto& n : nodes) {
            const mode_t kind = n.first == "null" ? S_IFCHR | 0666 : S_IFBLK | 0600;
            ASSERT_EQ(0, mknod(("/dev/" + n.first).c_str(), kind, n.second)) << n.first;
        }
        scope.reset(new bl::BlSysRootScope(root));
    }
    void TearDown() override {
        scope.reset();
        for (FixtureDisk& d : disks) {
            if (!d.mount_dir.empty()) while (umount2(d.mount_dir.c_str(), MNT_DETACH) == 0) {}
        }
        if (run_mounted) umount2("/run", MNT_DETACH);
        if (dev_mounted) umount2("/dev", MNT_DETACH);
    }

    // sysfs of the fixture disks (offsets only there: the udev records carry
    // none, or a wrong one), /proc/partitions with a "vd" disk too, the udev
    // database in its older layout; the mount table, the rest of sysfs and
    // the swap list are the real ones.
    void BuildRoot() {
        root = dirs.path() + "/root";
        std::string partitions = "major minor  #blocks  name\n\n";
        for (FixtureDisk& d : disks) {
            const std::string sys = root + "/devices/" + d.name;
            WriteFile(sys + "/dev", DevText(Rdev(d.loop->device())) + "\n");
            WriteFile(sys + "/size", "16384\n");
            WriteFile(sys + "/device/state", "running\n");
            WriteFile(sys + "/" + d.name + "1/start", "2048\n");
            WriteFile(sys + "/" + d.name + "1/size", "14336\n");
            WriteFile(sys + "/" + d.name + "1/partition", "1\n");
            std::filesystem::create_directories(root + "/sys/block");
            std::filesystem::create_directory_symlink(sys, root + "/sys/block/" + d.name);
            const dev_t disk = Rdev(d.loop->device()), part = Rdev(d.loop->Partition(1));
            partitions += "   " + std::to_string(major(disk)) + "   " + std::to_string(minor(disk)) + "   8192 " +
                          d.name + "\n";
            partitions += "   " + std::to_string(major(part)) + "   " + std::to_string(minor(part)) + "   7168 " +
                          d.name + "1\n";
            WriteFile(root + "/dev/.udev/db/block:" + d.name,
                      "N:" + d.name + "\nE:ID_WWN=" + d.wwn + "\nE:ID_PATH=pci-0000:00:1f.2-ata-1\n");
            WriteFile(root + "/dev/.udev/db/block:" + d.name + "1",
                      "E:ID_FS_TYPE=ext4\nE:UDISKS_PARTITION_OFFSET=0\n");
        }
        partitions += " 252 0 8192 vda\n";
        WriteFile(root + "/proc/partitions", partitions);
        for (const char* name : {"mounts", "self", "swaps", "cmdline"}) {
            std::filesystem::create_symlink(std::string("/proc/") + name, root + "/proc/" + name);
        }
        for (const char* name : {"dev", "class", "devices"}) {
            std::filesystem::create_directory_symlink(std::string("/sys/") + name, root + "/sys/" + name);
        }
        WriteFile(root + "/etc/fstab", "UUID=0a1b2c3d / ext4 defaults 1 1\n");
    }

    void MountBoth() {
        for (FixtureDisk& d : disks) {
            std::filesystem::create_directories(d.mount_dir);
            ASSERT_EQ(0, mount(("/dev/" + d.name + "1").c_str(), d.mount_dir.c_str(), "ext4", 0, nullptr));
        }
    }

    const bl::BlSanDiskInfo* Find(const std::vector<bl::BlSanDiskInfo>& list, const std::string& name) {
        for (const bl::BlSanDiskInfo& d : list) {
            if (d.disk_name == name) return &d;
        }
        return nullptr;
    }

    std::vector<FixtureDisk> disks;
    storagetest::TempDir dirs;
    std::string root;
    std::unique_ptr<bl::BlSysRootScope> scope;
    bool dev_mounted = false;
    bool run_mounted = false;
    bl::Storagemgt mgt;
};

TEST_F(DiskOnline, ScanOfflineOnlineTouchOnlyTheChosenDisk) {
    MountBoth();
    std::vector<bl::BlSanDiskInfo> scanned;
    ASSERT_EQ(0, mgt.ScanAllStroage(scanned));
    ASSERT_EQ(2u, scanned.size());  // vda is no "sd" disk
    const bl::BlSanDiskInfo* sda = Find(scanned, "sda");
    ASSERT_NE(nullptr, sda);
    EXPECT_EQ(disks[0].wwn, sda->serial_id);
    EXPECT_EQ(bl::BL_DS_ONLINE, sda->status);
    EXPECT_EQ(bl::BL_ST_LOCAL, sda->drive_type);
    EXPECT_EQ(8u << 20, sda->total_size);
    // Only sda's own partition, its offset from sysfs (the udev record says 0).
    ASSERT_EQ(1u, sda->vol_info.size());
    EXPECT_EQ("/dev/sda1", sda->vol_info[0].dev_path);
    EXPECT_EQ(2048u * 512, sda->vol_info[0].disk_offset);
    EXPECT_EQ(bl::FS_EXT4, sda->vol_info[0].file_system_type);
    EXPECT_EQ(std::vector<std::string>{disks[0].mount_dir}, sda->vol_info[0].accessPath);
    const bl::BlSanDiskInfo record = *sda;

    {
        KillsReplayed runner;
        ASSERT_EQ(0, mgt.offlineDisk(disks[0].wwn));
        // sda's mount went, with its users; sdaa's stayed.
        EXPECT_FALSE(bl::checkDevIsMount("/dev/sda1"));
        EXPECT_TRUE(bl::checkDevIsMount("/dev/sdaa1", disks[1].mount_dir));
        std::vector<Argv> kills;
        for (const Argv& argv : runner.calls) {
            if (argv[0] == "fuser") kills.push_back(argv);
        }
        EXPECT_EQ((std::vector<Argv>{{"fuser", "-k", disks[0].mount_dir}}), kills);
    }

    // A disk with nothing mounted is offline: taking it offline does nothing.
    std::vector<bl::BlSanDiskInfo> again;
    ASSERT_EQ(0, mgt.ScanAllStroage(again));
    ASSERT_NE(nullptr, Find(again, "sda"));
    EXPECT_EQ(bl::BL_DS_OFFLINE, Find(again, "sda")->status);
    {
        bl::BlScriptedRunner runner;
        EXPECT_EQ(0, mgt.offlineDisk(disks[0].wwn));
        EXPECT_TRUE(runner.Calls().empty());
    }

    // Back online: the partition at the recorded offset, at its directory.
    bl::BlSanDiskInfo unknown = record;
    unknown.vol_info[0].disk_offset = 512;
    EXPECT_EQ(0, mgt.onlineDisk(unknown));
    EXPECT_FALSE(bl::checkDevIsMount("/dev/sda1"));
    bl::BlSanDiskInfo other = record;
    other.serial_id += "\n";
    EXPECT_EQ(-1, mgt.onlineDisk(other));

    bl::BlSanDiskInfo wanted = record;
    ASSERT_EQ(0, mgt.onlineDisk(wanted));
    std::vector<std::string> dirs_now;
    ASSERT_EQ(0, bl::getMountInfo("/dev/sda1", dirs_now));
    EXPECT_EQ(std::vector<std::string>{disks[0].mount_dir}, dirs_now);
    dirs_now.clear();
    ASSERT_EQ(0, bl::getMountInfo("/dev/sdaa1", dirs_now));
    EXPECT_EQ(std::vector<std::string>{disks[1].mount_dir}, dirs_now);
}

TEST_F(DiskOnline, TheSystemDiskIsNeverKilledOrUnmounted) {
    // The fixture system runs from sda1: the mount table says so.
    const dev_t part = Rdev("/dev/sda1");
    std::filesystem::remove(root + "/proc/mounts");
    std::filesystem::remove(root + "/proc/self");
    WriteFile(root + "/proc/mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    WriteFile(root + "/proc/self/mountinfo",
              "30 1 " + DevText(part) + " / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");

    bl::BlScriptedRunner runner;
    std::vector<bl::BlSanDiskInfo> scanned;
    ASSERT_EQ(0, mgt.ScanAllStroage(scanned));
    ASSERT_NE(nullptr, Find(scanned, "sda"));
    EXPECT_EQ(bl::BL_DS_ONLINE, Find(scanned, "sda")->status);
    EXPECT_NE(0, mgt.offlineDisk(disks[0].wwn));
    EXPECT_NE(0, bl::umountVolumeForce("/dev/sda1", "/"));
    EXPECT_NE(0, bl::umountVolumeForce("/dev/sdaa1", "/"));
    // Nothing ran: no fuser, no umount.
    EXPECT_TRUE(runner.Calls().empty());

    // Before, any name's device state was written, the system disk's too.
    const std::string state = root + "/devices/sda/device/state";
    for (const char* name : {"sda", "../devices/sda", "", "sda/../sda"}) {
        EXPECT_NE(0, bl::onlineDiskByDeviceState(name, 0)) << name;
    }
    std::ifstream in(state.c_str());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("running", line);
    EXPECT_EQ(0, bl::onlineDiskByDeviceState("sdaa", 0));
    bl::BLDevStatus status = bl::BL_DS_UNKOWN;
    ASSERT_EQ(0, bl::getDiskStateByDeviceState("sdaa", status));
    EXPECT_EQ(bl::BL_DS_OFFLINE, status);
}

// Before, an empty serial matched every disk without a WWN, and of several
// disks with one serial the first decided.
TEST_F(DiskOnline, AnEmptyOrSharedSerialTakesNothingOffline) {
    MountBoth();
    WriteFile(root + "/dev/.udev/db/block:sdaa",
              "N:sdaa\nE:ID_WWN=" + disks[0].wwn + "\nE:ID_PATH=pci-0000:00:1f.2-ata-2\n");
    KillsReplayed runner;
    EXPECT_NE(0, mgt.offlineDisk(""));
    EXPECT_NE(0, mgt.offlineDisk(disks[0].wwn));
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(bl::checkDevIsMount("/dev/sda1", disks[0].mount_dir));
    EXPECT_TRUE(bl::checkDevIsMount("/dev/sdaa1", disks[1].mount_dir));
}

// Before, any holder the disks shared made them paths of one device: a
// whole-disk md RAID1 or an LV over two whole-disk PVs let a serial carried
// by two different disks take both offline. Only a multipath map does.
TEST_F(DiskOnline, OnlyAMultipathMapMakesPathsOfOneDevice) {
    MountBoth();
    WriteFile(root + "/dev/.udev/db/block:sdaa",
              "N:sdaa\nE:ID_WWN=" + disks[0].wwn + "\nE:ID_PATH=pci-0000:00:1f.2-ata-2\n");
    struct Case {
        std::string holder;
        std::string uuid;  // empty: no dm/uuid (not a device-mapper device)
    };
    const Case refused[] = {
        {"md0", ""},
        {"dm-3", "LVM-Xk2fT0aQe1n5cU3PzKf0rNq9yBv1Wm8LhS4dJ6tGg7oEi2cRp5uYw9aZs3D"},
        {"dm-4", "CRYPT-LUKS2-0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a-data"},
        {"dm-5", "part1-mpath-3600a0b80001234"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.holder);
        for (const FixtureDisk& d : disks) {
            WriteFile(root + "/devices/" + d.name + "/holders/" + c.holder, "");
        }
        if (!c.uuid.empty()) WriteFile(root + "/sys/block/" + c.holder + "/dm/uuid", c.uuid + "\n");
        KillsReplayed runner;
        EXPECT_NE(0, mgt.offlineDisk(disks[0].wwn));
        EXPECT_TRUE(runner.calls.empty());
        EXPECT_TRUE(bl::checkDevIsMount("/dev/sda1", disks[0].mount_dir));
        EXPECT_TRUE(bl::checkDevIsMount("/dev/sdaa1", disks[1].mount_dir));
        for (const FixtureDisk& d : disks) {
            std::filesystem::remove(root + "/devices/" + d.name + "/holders/" + c.holder);
        }
    }
    // A multipath map over both: the two are one device and go together.
    for (const FixtureDisk& d : disks) WriteFile(root + "/devices/" + d.name + "/holders/dm-0", "");
    WriteFile(root + "/sys/block/dm-0/dm/uuid", "mpath-3600a0b80001234\n");
    KillsReplayed runner;
    EXPECT_EQ(0, mgt.offlineDisk(disks[0].wwn));
    EXPECT_FALSE(bl::checkDevIsMount("/dev/sda1"));
    EXPECT_FALSE(bl::checkDevIsMount("/dev/sdaa1"));
}

TEST_F(DiskOnline, OnlyWhatWasMountedIsUnmounted) {
    MountBoth();
    // Something else mounted on top of sda1's directory: sda1 is covered,
    // and `umount dir` would take the other one.
    ASSERT_EQ(0, mount("tmpfs", disks[0].mount_dir.c_str(), "tmpfs", 0, "size=64k"));
    KillsReplayed runner;
    EXPECT_NE(0, bl::umountVolumeForce("/dev/sda1", disks[0].mount_dir));
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(bl::checkDevIsMount("tmpfs", disks[0].mount_dir));
    EXPECT_TRUE(bl::checkDevIsMount("/dev/sda1", disks[0].mount_dir));
    // A device not mounted at the directory: nothing to do, nothing run.
    EXPECT_EQ(0, bl::umountVolume("/dev/sdaa1", disks[0].mount_dir));
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(bl::checkDevIsMount("/dev/sdaa1", disks[1].mount_dir));
}

TEST(DiskTexts, TypesAndUdevValues) {
    EXPECT_EQ(bl::FS_EXT4, bl::getFileSystemType("ext4dev"));
    EXPECT_EQ(bl::FS_FAT32, bl::getFileSystemType("fat32"));
    EXPECT_EQ(bl::FS_UNKOWN, bl::getFileSystemType("xfs"));
    EXPECT_EQ(bl::PT_MBR, bl::getPartitionType("mbr"));
    EXPECT_EQ(bl::PT_UNKOWN, bl::getPartitionType("gpt "));

    storagetest::TempDir dir;
    WriteFile(dir.path() + "/proc/partitions", "major minor  #blocks  name\n\n   8   16  100 sdb\n   8   17  90 sdb1\n");
    WriteFile(dir.path() + "/run/udev/data/b8:16",
              "S:disk/by-path/pci-0000:00:1f.2-iscsi-iqn.x-lun-0\nE:ID_WWN=0x1\nE:ID_WWN=0x2\n"
              "E:ID_SERIAL=S-1\n");
    WriteFile(dir.path() + "/run/udev/data/b8:17", "E:UDISKS_PARTITION_OFFSET=0x10\nE:ID_FS_TYPE=ext3\n");
    bl::BlSysRootScope scope(dir.path());
    std::string wwn, serial;
    EXPECT_EQ(0, bl::getDiskWWNByUdev("sdb", wwn));
    EXPECT_EQ("0x2", wwn);  // the last line, without its line end
    EXPECT_EQ(0, bl::getDiskSerialIdByUdev("sdb", serial));
    EXPECT_EQ("S-1", serial);
    bl::BLStorageType type = bl::BL_ST_UNKOWN;
    EXPECT_EQ(0, bl::getDiskDriveType("sdb", type));
    EXPECT_EQ(bl::BL_ST_IP_SAN, type);
    bl::BlSanVolumeInfo volume;
    EXPECT_EQ(0, bl::getPartitionInfo("sdb1", volume));
    EXPECT_EQ(16u, volume.disk_offset);  // no sysfs entry: the udev offset, base 16
    EXPECT_EQ(bl::FS_EXT3, volume.file_system_type);
    EXPECT_NE(0, bl::getDiskWWNByUdev("sdc", wwn));
}

}  // namespace

namespace {

void UnmountAll(const std::string& dir) {
    while (umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {}
}

std::vector<Argv> Kills(const std::vector<Argv>& calls) {
    std::vector<Argv> kills;
    for (const Argv& argv : calls) {
        if (argv[0] == "fuser") kills.push_back(argv);
    }
    return kills;
}

}  // namespace

// sda1 at a second place, then at its data directory, so that the data
// directory is taken away first. Before, each mount was checked only as its
// turn came: the data directory's users were killed and it was unmounted,
// then the second place was refused (/run/media among them, though taking a
// mount away from there takes nothing from the system), or its unmount
// failed under a mount inside it: the disk was left half offline.
TEST_F(DiskOnline, EveryMountPointIsCheckedBeforeAnythingIsKilledOrUnmounted) {
    // A /run of this namespace only, for the places below it.
    ASSERT_EQ(0, mount("tmpfs", "/run", "tmpfs", 0, "size=64k"));
    run_mounted = true;
    const std::string data = disks[0].mount_dir;
    const std::string inside = data + "/inside";
    struct Case {
        const char* what;
        std::string second;  // empty: none
        bool mount_inside;   // another file system inside the data directory
        int result;
    };
    const Case cases[] = {
        {"removable media below /run/media", "/run/media/wl-user/stick", false, 0},
        {"a directory of the system tree /run", "/run/wl-daemon/state", false, -1},
        {"another file system inside the data directory", "", true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.second.empty()) {
            std::filesystem::create_directories(c.second);
            ASSERT_EQ(0, mount("/dev/sda1", c.second.c_str(), "ext4", 0, nullptr));
        }
        std::filesystem::create_directories(data);
        ASSERT_EQ(0, mount("/dev/sda1", data.c_str(), "ext4", 0, nullptr));
        if (c.mount_inside) {
            std::filesystem::create_directories(inside);
            ASSERT_EQ(0, mount("tmpfs", inside.c_str(), "tmpfs", 0, "size=64k"));
        }
        {
            KillsReplayed runner;
            EXPECT_EQ(c.result, mgt.offlineDisk(disks[0].wwn));
            if (c.result == 0) {
                EXPECT_FALSE(bl::checkDevIsMount("/dev/sda1"));
                EXPECT_EQ((std::vector<Argv>{{"fuser", "-k", data}, {"fuser", "-k", c.second}}), Kills(runner.calls));
            } else {
                // Refused before anything ran: every mount is still there.
                EXPECT_EQ(std::vector<Argv>(), runner.calls);
                EXPECT_TRUE(bl::checkDevIsMount("/dev/sda1", data));
                if (!c.second.empty()) {
                    EXPECT_TRUE(bl::checkDevIsMount("/dev/sda1", c.second));
                }
                if (c.mount_inside) {
                    EXPECT_TRUE(bl::checkDevIsMount("tmpfs", inside));
                }
            }
        }
        UnmountAll(inside);
        UnmountAll(data);
        if (!c.second.empty()) UnmountAll(c.second);
    }

    // Forced off removable media alone: allowed as well.
    const std::string stick = "/run/media/wl-user/stick";
    ASSERT_EQ(0, mount("/dev/sda1", stick.c_str(), "ext4", 0, nullptr));
    KillsReplayed runner;
    EXPECT_EQ(0, bl::umountVolumeForce("/dev/sda1", stick));
    EXPECT_FALSE(bl::checkDevIsMount("/dev/sda1", stick));
    EXPECT_EQ((std::vector<Argv>{{"fuser", "-k", stick}}), Kills(runner.calls));
}
