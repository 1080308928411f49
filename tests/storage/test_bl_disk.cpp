// Disk inventory and volume queries: device sizes of real loop devices, the
// inventory from recorded lister and udev output.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_disk.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/cdp_volume_info.h"
#include "storage_fixtures.h"

namespace {

typedef std::vector<std::string> Argv;

static_assert(std::is_abstract<bl::CCdpVolumeOperator>::value,
              "the placeholder volume leaves four operations open");

TEST(VolumeSize, OfRealDevicesAndOfWhatIsNone) {
    long long size = -1;
    EXPECT_EQ(0u, bl::BlDisk::VolumeGetTotalSize("/dev/wardlen-no-such-device"));
    EXPECT_FALSE(CCdpVolumeInfo::QueryDeviceSize("/dev/wardlen-no-such-device", size));
    EXPECT_EQ(0, size);
    EXPECT_EQ(0u, bl::BlDisk::VolumeGetTotalSize("/dev/null"));
    storagetest::TempDir dir;
    std::ofstream((dir.path() + "/file").c_str()) << std::string(4096, 'f');
    EXPECT_EQ(0u, bl::BlDisk::VolumeGetTotalSize(dir.path() + "/file"));

    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
    storagetest::LoopDevice loop(10 << 20);
    ASSERT_TRUE(loop.ok());
    EXPECT_EQ(10485760u, bl::BlDisk::VolumeGetTotalSize(loop.device()));
    EXPECT_TRUE(CCdpVolumeInfo::QueryDeviceSize(loop.device(), size));
    EXPECT_EQ(10485760, size);

    storagetest::LoopDevice empty(0);
    if (empty.ok()) {
        EXPECT_FALSE(CCdpVolumeInfo::QueryDeviceSize(empty.device(), size));
        EXPECT_EQ(0, size);
    }
}

TEST(VolumeQueries, MountPathDevices) {
    std::string device = "old";
    {
        bl::BlScriptedRunner runner;
        runner.Add(Argv{"df", "-h", "/data"}, 0,
                   "Filesystem      Size  Used Avail Use% Mounted on\n"
                   "/dev/sdb1        10G  1.0G  9.0G  10% /data\n"
                   "/dev/mapper/vg-x 5G   0     5G    0%  /data/x\n");
        EXPECT_TRUE(CCdpVolumeInfo::QueryDeviceforMountPath("/data", device));
        EXPECT_EQ("/dev/sdb1 /dev/mapper/vg-x", device);
        EXPECT_TRUE(CCdpVolumeInfo::QueryDeviceforMountPath("-x", device));
        EXPECT_EQ("", device);
        EXPECT_EQ(1u, runner.Calls().size());
    }
    // A file system that is on no device, for real.
    EXPECT_TRUE(CCdpVolumeInfo::QueryDeviceforMountPath("/proc", device));
    EXPECT_EQ("", device);

    int id = 5;
    EXPECT_TRUE(CCdpVolumeInfo::QueryDeviceId("sda", id));
    EXPECT_EQ(0, id);
    std::string physical;
    EXPECT_TRUE(CCdpVolumeInfo::QueryPhysicalDeviceName("/dev/sda1", physical));
    EXPECT_EQ("/dev/sda1", physical);
}

// ------------------------------------------------------------ inventory

const char kLISTER[] = "/test/bl_lsblk";

class Inventory : public ::testing::Test {
protected:
    void SetUp() override {
        saved = bl::BlStorageSettings::ListerPath();
        bl::BlStorageSettings::SetListerPath(kLISTER);
        storagetest::Shell("mkdir -p " + root.path() + "/sys/block/sda/sda1 " + root.path() +
                           "/sys/block/sda/sda3");
        std::ofstream((root.path() + "/sys/block/sda/sda1/start").c_str()) << "2048\n";
        std::ofstream((root.path() + "/sys/block/sda/sda3/start").c_str()) << "junk\n";
        runner.Add(Argv{kLISTER, "-p"}, 0,
                   "NAME        MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\n"
                   "/dev/sda      8:0    0  10G  0 disk\n"
                   "/dev/sdb      8:16   0  20G  0 disk\n"
                   "/dev/sdc      8:32   0  20G  0 disk\n");
        runner.Add(Argv{"udevadm", "info", "--query=all", "--name=/dev/sda"}, 0,
                   "P: /devices/x\nE: ID_ATA=1\nE: ID_ATA_SATA=1\nE: ID_SERIAL=DISK_A\n"
                   "E: ID_SERIAL_SHORT=A\n");
        runner.Add(Argv{"udevadm", "info", "--query=all", "--name=/dev/sdb"}, 0,
                   "E: ID_SCSI=1\nE: ID_ATA=1\nE: ID_SERIAL=DISK_B\n");
        runner.Add(Argv{"udevadm", "info", "--query=all", "--name=/dev/sdc"}, 1, "");
        ASSERT_EQ(0, statvfs("/", &root_fs));
    }
    void TearDown() override { bl::BlStorageSettings::SetListerPath(saved); }

    void Lister(const std::string& json) { runner.Add(Argv{kLISTER, "-JOb"}, 0, json); }

    std::string saved;
    storagetest::TempDir root;
    bl::BlScriptedRunner runner;
    struct statvfs root_fs;
};

// sda: an MBR disk, size as a number, with a mounted ext4 partition (its
// sizes from the mounted file system), a swap partition, an LVM member whose
// size is text, and an LVM volume below it; sdb: a GPT disk, size as text,
// no partitions; sdc: an MBR disk holding only an NTFS partition; loop and
// rom devices are no disks.
const char kINVENTORY[] = R"({"blockdevices": [
  {"name": "sda", "type": "disk", "size": 1099511627776, "pttype": "dos", "children": [
     {"name": "sda1", "type": "part", "size": 1073741824, "fstype": "ext4",
      "parttype": "0x83", "mountpoint": "/"},
     {"name": "sda2", "type": "part", "size": 2147483648, "fstype": "swap",
      "parttype": "0x82", "mountpoint": "[SWAP]"},
     {"name": "sda3", "type": "part", "size": "536870912", "fstype": "LVM2_member",
      "parttype": "0x8e", "mountpoint": null, "children": [
        {"name": "vg-root", "type": "lvm", "size": 536870912, "mountpoint": "/srv"}]},
     {"name": "sda4", "type": "part", "size": 4096, "fstype": "ext3",
      "mountpoint": "/wardlen/not/mounted/here"}]},
  {"name": "sdb", "type": "disk", "size": "21474836480", "pttype": "gpt"},
  {"name": "sdc", "type": "disk", "size": 21474836480, "pttype": "dos", "children": [
     {"name": "sdc1", "type": "part", "size": 1048576, "fstype": "ntfs", "parttype": "0x7"}]},
  {"name": "loop0", "type": "loop", "size": 4096},
  {"name": "sr0", "type": "rom", "size": 0}
]})";

TEST_F(Inventory, DisksAndPartitionsFromTheLister) {
    Lister(kINVENTORY);
    bl::BlSysRootScope scope(root.path());
    std::vector<bl::DiskInfo> disks;
    bl::BlDisk::GetAllDisksInfo(&disks);
    ASSERT_EQ(3u, disks.size());

    const bl::DiskInfo& sda = disks[0];
    EXPECT_EQ("sda", sda.name);
    EXPECT_EQ(bl::DT_SATA, sda.disk_type);
    EXPECT_EQ("DISK_A\n", sda.disk_serial);
    EXPECT_EQ(bl::PT_MBR, sda.partition_type);
    EXPECT_EQ(1099511627776ULL, sda.total_size);
    const uint64_t root_total = static_cast<uint64_t>(root_fs.f_frsize) * root_fs.f_blocks;
    ASSERT_EQ(4u, sda.volumes_info.size());
    const bl::VolumeInfo& sda1 = sda.volumes_info[0];
    EXPECT_EQ("sda1", sda1.volume_name);
    EXPECT_EQ(3, sda1.fs_type);
    EXPECT_EQ(root_total, sda1.total_size);
    EXPECT_EQ(2048u, sda1.disk_start_offset);
    const uint64_t used = sda1.total_size - sda1.free_size;
    EXPECT_EQ(sda.total_size - used, sda.free_size);
    // Swap and unmounted partitions: their size is total and free.
    struct {
        size_t index;
        const char* name;
        int fs_type;
        uint64_t size;
    } const rest[] = {{1, "sda2", 0, 2147483648ULL},
                      {2, "sda3", 0, 536870912ULL},
                      {3, "sda4", 2, 4096}};
    for (const auto& r : rest) {
        SCOPED_TRACE(r.name);
        const bl::VolumeInfo& v = sda.volumes_info[r.index];
        EXPECT_EQ(r.name, v.volume_name);
        EXPECT_EQ(r.fs_type, v.fs_type);
        EXPECT_EQ(r.size, v.total_size);
        EXPECT_EQ(r.size, v.free_size);
        EXPECT_EQ(0u, v.disk_start_offset);
    }

    EXPECT_EQ("sdb", disks[1].name);
    EXPECT_EQ(bl::DT_SCSI, disks[1].disk_type);
    EXPECT_EQ(bl::PT_GPT, disks[1].partition_type);
    EXPECT_EQ(21474836480ULL, disks[1].total_size);
    EXPECT_EQ(disks[1].total_size, disks[1].free_size);
    EXPECT_TRUE(disks[1].volumes_info.empty());

    // Its only partition type has no "0x8" in it; the table is still MBR.
    EXPECT_EQ(bl::PT_MBR, disks[2].partition_type);
    EXPECT_EQ(bl::DT_UNKOWN, disks[2].disk_type);
    EXPECT_EQ("", disks[2].disk_serial);
}

TEST_F(Inventory, SurprisingListerOutputGivesNoDisks) {
    const char* const outputs[] = {
        "",
        "not json",
        "[]",
        "{\"blockdevices\": {}}",
        "{\"blockdevices\": [1, \"x\", null, []]}",
        "{\"blockdevices\": [{\"type\": \"disk\"}]}",
        "{\"blockdevices\": [{\"type\": \"disk\", \"name\": 7}]}",
        "{\"blockdevices\": [{\"type\": \"disk\", \"name\": \"../x\"}]}",
        "{\"blockdevices\": [{\"type\": [\"disk\"], \"name\": \"sda\"}]}",
        "{\"blockdevices\": []} trailing",
    };
    for (const char* output : outputs) {
        SCOPED_TRACE(output);
        bl::BlScriptedRunner local;
        local.Add(Argv{kLISTER, "-JOb"}, 0, output);
        std::vector<bl::DiskInfo> disks;
        bl::BlDisk::GetAllDisksInfo(&disks);
        EXPECT_TRUE(disks.empty());
    }
    // Odd members inside a disk are read as nothing, not as a crash.
    bl::BlScriptedRunner local;
    local.Add(Argv{kLISTER, "-JOb"}, 0,
              R"({"blockdevices": [{"type": "disk", "name": "sdb", "size": -5, "pttype": 3,
                 "children": [{"type": "part", "name": "sdb1", "size": "12abc",
                               "fstype": {}, "mountpoint": 9}, "x", {"type": "part"}]}]})");
    local.Add(Argv{kLISTER, "-p"}, 0, "");
    std::vector<bl::DiskInfo> disks;
    bl::BlDisk::GetAllDisksInfo(&disks);
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(0u, disks[0].total_size);
    EXPECT_EQ(bl::PT_UNKOWN, disks[0].partition_type);
    ASSERT_EQ(1u, disks[0].volumes_info.size());
    EXPECT_EQ(0u, disks[0].volumes_info[0].total_size);
    EXPECT_EQ(0, disks[0].volumes_info[0].fs_type);
}

TEST_F(Inventory, LookupsBySerialAndVolumeName) {
    bl::BlScriptedRunner::Reply reply;
    reply.pattern = Argv{kLISTER, "-JOb"};
    reply.output = kINVENTORY;
    runner.Add(reply);
    bl::BlSysRootScope scope(root.path());

    bl::DiskInfo info;
    ASSERT_TRUE(bl::BlDisk::DiskGetInfo("DISK_B\n", &info));
    EXPECT_EQ("sdb", info.name);
    EXPECT_EQ(bl::PT_GPT, info.partition_type);
    EXPECT_FALSE(bl::BlDisk::DiskGetInfo("NONE\n", &info));
    // sdc has no serial; the empty one names no disk.
    EXPECT_FALSE(bl::BlDisk::DiskGetInfo("", &info));

    std::vector<bl::VolumeInfo> volumes;
    ASSERT_TRUE(bl::BlDisk::DiskGetVolumesInfo("DISK_A\n", &volumes));
    EXPECT_EQ(4u, volumes.size());

    bl::VolumeInfo volume;
    ASSERT_TRUE(bl::BlDisk::VolumeGetInfo("sda2", &volume));
    EXPECT_EQ(2147483648ULL, volume.total_size);
    EXPECT_FALSE(bl::BlDisk::VolumeGetInfo("vg-root", &volume));

    EXPECT_EQ("DISK_A\n", bl::BlDisk::VolumeGetDiskSerial("sda3"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ("", bl::BlDisk::VolumeGetDiskSerial("sdz9"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("VolumeGetDiskSerial failed"));
    EXPECT_NE(std::string::npos, log.find("Disk count: 3"));
}

TEST_F(Inventory, DiskTypeFromUdevProperties) {
    struct {
        const char* properties;
        int type;
    } const cases[] = {{"E: ID_SCSI=1\nE: ID_ATA_SATA=1\n", bl::DT_SCSI},
                       {"E: ID_ATA=1\nE: ID_ATA_SATA=1\n", bl::DT_SATA},
                       {"E: ID_ATA=1\n", bl::DT_IDE},
                       {"E: ID_BUS=usb\n", bl::DT_UNKOWN}};
    for (const auto& c : cases) {
        bl::BlScriptedRunner local;
        local.Add(Argv{"udevadm", "info", "--query=all", "--name=/dev/vdx"}, 0, c.properties);
        std::string path = "/dev/vdx";
        int type = -1;
        bl::BlDisk::GetDiskType(path, &type);
        EXPECT_EQ(c.type, type) << c.properties;
    }
    bl::BlScriptedRunner none;
    std::string bad = "--name=/dev/sda";
    int type = -1;
    bl::BlDisk::GetDiskType(bad, &type);
    EXPECT_EQ(bl::DT_UNKOWN, type);
    EXPECT_TRUE(none.Calls().empty());
}

}  // namespace

namespace {

// The project's lister on this machine's real devices: whatever lsblk
// prints, every disk it lists is in the inventory with its size.
TEST(InventoryReal, TheProjectListerOnThisMachine) {
    std::string count_text;
    if (storagetest::Shell("lsblk -dn -o TYPE 2>/dev/null | grep -c '^disk'", &count_text) < 0) {
        GTEST_SKIP() << "no lsblk";
    }
    const std::string saved = bl::BlStorageSettings::ListerPath();
    bl::BlStorageSettings::SetListerPath(storagetest::ProjectLister());
    std::vector<bl::DiskInfo> disks;
    bl::BlDisk::GetAllDisksInfo(&disks);
    bl::BlStorageSettings::SetListerPath(saved);
    EXPECT_EQ(static_cast<size_t>(std::stoul(count_text)), disks.size());
    for (const bl::DiskInfo& disk : disks) {
        EXPECT_FALSE(disk.name.empty());
        std::string size;
        storagetest::Shell("lsblk -dbn -o SIZE /dev/" + disk.name, &size);
        EXPECT_EQ(std::stoull(size), disk.total_size) << disk.name;
    }
}

// A machine without udevadm: the disk type stays unknown, and the log says
// so once, not once per disk asked about.
TEST(DiskType, AMissingUdevadmIsOneLogLineAndNoType) {
    storagetest::TempDir empty;
    const char* old_path = getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ASSERT_EQ(0, setenv("PATH", empty.path().c_str(), 1));
    testing::internal::CaptureStderr();
    int types[3] = {-7, -7, -7};
    for (int& type : types) {
        std::string path = "/dev/sda";
        bl::BlDisk::GetDiskType(path, &type);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    if (old_path != nullptr) setenv("PATH", saved.c_str(), 1); else unsetenv("PATH");
    for (int type : types) EXPECT_EQ(bl::DT_UNKOWN, type);
    size_t lines = 0;
    for (size_t at = log.find("udevadm"); at != std::string::npos; at = log.find("udevadm", at + 1)) ++lines;
    EXPECT_EQ(1u, lines) << log;
    EXPECT_NE(std::string::npos, log.find("not found")) << log;
}

}  // namespace
