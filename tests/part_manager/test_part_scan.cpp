// The partition scan on real loop disks through libparted, with mount points
// from recorded lister answers and volume groups from the LVM tools under a
// configuration that sees only the test's own devices.
#include <gtest/gtest.h>
#include <json/json.h>
#include <parted/parted.h>

#include <memory>
#include <string>
#include <vector>

#include "libbasic/bl_storage_settings.h"
#include "part_fixtures.h"
#include "part_manager_access.h"

using parttest::OpenPartManager;
using parttest::Partition;
using storagetest::LoopDevice;

namespace {

// The 64-bit type makes megabytes * kMiB a 64-bit product, so an int count of megabytes does not
// overflow when it becomes a byte size.
const uint64_t kMiB = 1 << 20;

// asString() would also convert a number, so the type is checked first. A sector count written as
// 512 instead of "512", or a missing member, gives the marker and fails the comparison.
std::string Text(const Json::Value& v) { return v.isString() ? v.asString() : "<not a string>"; }

// A test makes its disks with MakeDisk, checks HasFailure, records mount points in _answers,
// optionally limits LVM with SandboxLvm, and then calls Scan. Mount points have to be recorded
// before the scan, because roles are derived from them while it runs.
class PartScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip returns from SetUp here but TearDown still runs. _lister is then still empty,
        // which is how TearDown knows that the lister path was not replaced.
        if (!parttest::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
        _lister = bl::BlStorageSettings::ListerPath();
        bl::BlStorageSettings::SetListerPath("/test/bl_lsblk");
        _answers.reset(new parttest::RecordedAnswers());
    }
    void TearDown() override {
        // The recorded answers and the LVM sandbox go first. The loop disks in _disks are
        // destroyed with the fixture object, after TearDown, so they are still attached while the
        // sandbox is taken down.
        _answers.reset();
        _lvm.reset();
        if (!_lister.empty()) bl::BlStorageSettings::SetListerPath(_lister);
    }

    // A loop disk of `megabytes` MiB partitioned by parted with `commands`
    // (none: left blank). A disk to be partitioned is attached with
    // partition scanning, which needs a table at that moment; parted then
    // replaces it.
    LoopDevice* MakeDisk(int megabytes, const std::vector<std::string>& commands) {
        // The vector holds pointers, so a LoopDevice* returned earlier stays valid when later
        // disks make the vector grow. The fixture keeps ownership and callers must not delete the
        // result.
        _disks.emplace_back(new LoopDevice(megabytes * kMiB, commands.empty() ? "" : "msdos"));
        LoopDevice* disk = _disks.back().get();
        // A function that returns a value cannot use ASSERT, so a failure is only recorded and a
        // non-null pointer still comes back. Tests therefore follow their MakeDisk calls with
        // ASSERT_FALSE(HasFailure()) before using the disks.
        EXPECT_TRUE(disk->ok());
        if (disk->ok() && !commands.empty()) {
            EXPECT_TRUE(parttest::Parted(*disk, commands));
        }
        return disk;
    }

    // The LVM tools see only these devices from now on.
    void SandboxLvm(const std::vector<std::string>& devices) { _lvm.reset(new storagetest::LvmSandbox(devices)); }

    // Scans exactly these disks; the document, parsed.
    Json::Value Scan(OpenPartManager& m, const std::vector<LoopDevice*>& disks, int expected_result = 0) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < disks.size(); ++i) paths.push_back(disks[i]->device());
        // A test that set up no sandbox gets one with no devices, so volume groups of the machine
        // running the test do not show up in vg_list.
        if (_lvm == nullptr) SandboxLvm(std::vector<std::string>());
        m.SetScanDevices(paths);
        std::string doc;
        EXPECT_EQ(expected_result, m.ScanPartitonInfo(doc));
        // An empty document becomes a null value rather than a parse error, so a scan expected to
        // fail can go through this helper too.
        return doc.empty() ? Json::Value() : parttest::ParseJson(doc);
    }

    // The lister path to restore in TearDown; empty as long as SetUp has not replaced it.
    std::string _lister;
    std::unique_ptr<parttest::RecordedAnswers> _answers;
    std::unique_ptr<storagetest::LvmSandbox> _lvm;
    std::vector<std::unique_ptr<LoopDevice> > _disks;
};

// The main case: an msdos disk with /boot and an LVM physical volume, a gpt
// disk with a BIOS boot partition and the root file system.
TEST_F(PartScanTest, MsdosAndGptDisksWithRolesVolumeGroupAndBootSector) {
    LoopDevice* msdos = MakeDisk(32, {"mklabel", "msdos", "mkpart", "primary", "ext2", "1MiB", "9MiB", "mkpart",
                                      "primary", "9MiB", "31MiB", "set", "2", "lvm", "on"});
    LoopDevice* gpt = MakeDisk(32, {"mklabel", "gpt", "mkpart", "grub", "1MiB", "2MiB", "set", "1", "bios_grub",
                                    "on", "mkpart", "root", "2MiB", "31MiB"});
    ASSERT_FALSE(HasFailure());
    const std::string pv = Partition(*msdos, 2);
    // The sandbox has to exist before pvcreate and vgcreate, as it decides which devices those
    // tools see. The unique name keeps the group apart from others on the machine.
    SandboxLvm({pv});
    const std::string vg_name = storagetest::UniqueVgName();
    ASSERT_TRUE(parttest::Run({"pvcreate", "-y", pv}));
    ASSERT_TRUE(parttest::Run({"vgcreate", vg_name, pv}));
    // /boot and "/" are put on different disks on purpose: the disk with /boot must win as boot
    // disk, and the one with "/" must stay at is_boot 0.
    _answers->SetMountPoint(Partition(*msdos, 1), "/boot");
    _answers->SetMountPoint(Partition(*gpt, 2), "/");

    OpenPartManager m;
    const Json::Value doc = Scan(m, {msdos, gpt});
    // The group is removed straight after the scan, before the ASSERT lines below can leave the
    // test early. The checks work on the parsed document and the manager's records, so they no
    // longer need it.
    parttest::Run({"vgremove", "-f", vg_name});
    parttest::Run({"pvremove", "-f", pv});

    const std::string mbr = Text(doc["mbr"]);
    // Base64 turns each started group of 3 bytes into 4 characters: 512 bytes make 171 groups,
    // hence 684 characters. An encoder that inserted line breaks would give a longer string.
    EXPECT_EQ(684u, mbr.size());
    EXPECT_EQ(parttest::Base64(parttest::ReadStart(msdos->device(), 512)), mbr);
    // Mbr() holds the raw 512 bytes, while the document carries the same sector in Base64.
    EXPECT_EQ(parttest::ReadStart(msdos->device(), 512), m.Mbr());

    const Json::Value& disks = doc["disk_list"];
    ASSERT_EQ(2u, disks.size());
    const Json::Value& d0 = disks[0];
    EXPECT_EQ(msdos->device(), Text(d0["path"]));
    EXPECT_EQ("msdos", Text(d0["type"]));
    // 32 MiB in sectors of 512 bytes: 33554432 / 512 = 65536.
    EXPECT_EQ("65536", Text(d0["sector_count"]));
    EXPECT_EQ("512", Text(d0["logical_sector_size"]));
    EXPECT_EQ("512", Text(d0["physical_sector_size"]));
    EXPECT_EQ(1, d0["is_boot"].asInt());
    ASSERT_EQ(2u, d0["part_list"].size());
    const Json::Value& boot = d0["part_list"][0];
    EXPECT_EQ(Partition(*msdos, 1), Text(boot["path"]));
    // An msdos table stores no partition names, so the name is an empty string, still present as a
    // string. The gpt disk below does return its names.
    EXPECT_EQ("", Text(boot["name"]));
    EXPECT_EQ(0, boot["type"].asInt());
    // The partition has no boot flag; being mounted at /boot is enough for the boot role.
    EXPECT_EQ(1, boot["is_boot"].asInt());
    EXPECT_EQ(0, boot["is_lvm"].asInt());
    // sector_end is inclusive. 1 MiB is sector 2048, and the partition stops just before 9 MiB, at
    // 9 * 2048 - 1 = 18431, so the count is 18431 - 2048 + 1 = 16384, or 8 MiB.
    EXPECT_EQ("2048", Text(boot["sector_start"]));
    EXPECT_EQ("18431", Text(boot["sector_end"]));
    EXPECT_EQ("16384", Text(boot["sector_count"]));
    EXPECT_EQ("512", Text(boot["sector_size"]));
    const Json::Value& lvm = d0["part_list"][1];
    EXPECT_EQ(Partition(*msdos, 2), Text(lvm["path"]));
    EXPECT_EQ(1, lvm["is_lvm"].asInt());
    for (const char* role : {"is_boot", "is_system", "is_swap", "is_home", "is_bios_grub", "is_reserved"}) {
        EXPECT_EQ(0, lvm[role].asInt()) << role;
    }

    const Json::Value& d1 = disks[1];
    EXPECT_EQ(gpt->device(), Text(d1["path"]));
    EXPECT_EQ("gpt", Text(d1["type"]));
    // This disk holds "/" and a BIOS boot partition, yet is not the boot disk, because a partition
    // on the other disk already has the boot role.
    EXPECT_EQ(0, d1["is_boot"].asInt());
    ASSERT_EQ(2u, d1["part_list"].size());
    EXPECT_EQ("grub", Text(d1["part_list"][0]["name"]));
    EXPECT_EQ(1, d1["part_list"][0]["is_bios_grub"].asInt());
    EXPECT_EQ(0, d1["part_list"][0]["is_boot"].asInt());
    EXPECT_EQ("root", Text(d1["part_list"][1]["name"]));
    EXPECT_EQ(1, d1["part_list"][1]["is_system"].asInt());
    EXPECT_EQ(0, d1["part_list"][1]["is_boot"].asInt());

    const Json::Value& vgs = doc["vg_list"];
    ASSERT_EQ(1u, vgs.size());
    EXPECT_EQ(vg_name, Text(vgs[0]["vg_name"]));
    EXPECT_EQ(0, vgs[0]["is_sys_vg"].asInt());
    ASSERT_EQ(1u, vgs[0]["pv_list"].size());
    EXPECT_EQ(pv, Text(vgs[0]["pv_list"][0]["pv_name"]));
    // No logical volume was created in the group. An empty list appears as null, not as an empty
    // array; part_list and vg_list behave the same way in the next test.
    EXPECT_TRUE(vgs[0]["lv_list"].isNull());

    // Read back into a fresh manager, the document gives the same records.
    std::string text;
    ASSERT_TRUE(m.ObjectToDiskJson(text));
    // The disks and the volume groups are read by two separate calls from the same text, and both
    // are needed before the records can be compared.
    OpenPartManager read;
    ASSERT_TRUE(read.JsonToDiskObject(text));
    ASSERT_TRUE(read.JsonToVGObject(text));
    parttest::ExpectSameContent(m, read);
}

TEST_F(PartScanTest, BlankDiskAndWholeDiskFileSystemHaveNoLabel) {
    // This disk is here for its /boot partition: without a boot or root partition the scan writes
    // no document, and there would be nothing to check for the other two.
    LoopDevice* boot = MakeDisk(8, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "7MiB"});
    LoopDevice* blank = MakeDisk(8, {});
    LoopDevice* whole = MakeDisk(8, {});
    ASSERT_FALSE(HasFailure());
    // libparted can report a file system that fills a whole disk as a table of its own, of type
    // "loop". The scan is expected to present such a disk just like the blank one, with an empty
    // type and no partitions. -F lets mkfs use a whole device.
    ASSERT_TRUE(parttest::Run({"mkfs.ext4", "-q", "-F", whole->device()}));
    _answers->SetMountPoint(Partition(*boot, 1), "/boot");

    OpenPartManager m;
    const Json::Value doc = Scan(m, {boot, blank, whole});
    const Json::Value& disks = doc["disk_list"];
    ASSERT_EQ(3u, disks.size());
    // Starts at 1 to pass over the boot disk. Both others are 8 MiB, which is 16384 sectors of 512
    // bytes.
    for (Json::ArrayIndex i = 1; i < 3; ++i) {
        SCOPED_TRACE(Text(disks[i]["path"]));
        EXPECT_EQ("", Text(disks[i]["type"]));
        EXPECT_TRUE(disks[i]["part_list"].isNull());
        EXPECT_EQ("16384", Text(disks[i]["sector_count"]));
        EXPECT_EQ(0, disks[i]["is_boot"].asInt());
    }
    EXPECT_TRUE(doc["vg_list"].isNull());
}

// Roles come from the exact mount point and the flags; logical partitions
// follow their extended partition in label order.
TEST_F(PartScanTest, RolesAndLogicalPartitions) {
    // Logical partitions are numbered from 5 on an msdos disk, whatever the number of primaries,
    // so the four here are 5 to 8 and numbers 3 and 4 stay unused. The gaps of 1 MiB leave room
    // for the boot record in front of each logical partition.
    LoopDevice* msdos = MakeDisk(
        32, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "5MiB", "mkpart", "extended", "5MiB", "31MiB",
             "mkpart", "logical", "6MiB", "10MiB", "mkpart", "logical", "11MiB", "15MiB", "mkpart", "logical",
             "16MiB", "20MiB", "mkpart", "logical", "21MiB", "25MiB", "set", "1", "boot", "on"});
    LoopDevice* gpt = MakeDisk(16, {"mklabel", "gpt", "mkpart", "esp", "1MiB", "5MiB", "mkpart", "var", "5MiB",
                                    "10MiB", "set", "2", "lvm", "on"});
    ASSERT_FALSE(HasFailure());
    _answers->SetMountPoint(Partition(*msdos, 1), "/boot/efi");  // not a boot role on msdos
    _answers->SetMountPoint(Partition(*msdos, 5), "/home");
    _answers->SetMountPoint(Partition(*msdos, 6), "[SWAP]");
    _answers->SetMountPoint(Partition(*msdos, 7), "/");  // boot flag on another partition
    // A path below /home does not count as /home, so partition 8 must end up without any role.
    _answers->SetMountPoint(Partition(*msdos, 8), "/home/x");
    _answers->SetMountPoint(Partition(*gpt, 1), "/boot/efi");
    _answers->SetMountPoint(Partition(*gpt, 2), "/var");

    OpenPartManager m;
    const Json::Value doc = Scan(m, {msdos, gpt});
    // Must hold before the table below takes the addresses of both elements. Those pointers refer
    // into m._disk_info, so m must not be changed while they are in use.
    ASSERT_EQ(2u, m._disk_info.size());

    // One expected partition: its number, its type and a 0 or 1 for each role. The type is 0 for a
    // primary, 1 for a logical and 2 for an extended partition.
    struct Expected {
        int num, type, boot, system, home, swap, lvm;
    };
    const Expected msdos_parts[] = {
        {1, 0, 0, 0, 0, 0, 0}, {2, 2, 0, 0, 0, 0, 0}, {5, 1, 0, 0, 1, 0, 0},
        {6, 1, 0, 0, 0, 1, 0}, {7, 1, 0, 1, 0, 0, 0}, {8, 1, 0, 0, 0, 0, 0},
    };
    const Expected gpt_parts[] = {{1, 0, 1, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 1}};
    const struct {
        const OzmDiskInfo* disk;
        const LoopDevice* device;
        const Expected* parts;
        size_t count;
        // The msdos disk expects 0 although it holds "/", since /boot/efi on the gpt disk gives
        // partition 1 there the boot role and the fallback to the root disk is not used.
        int boot;
    } disks[] = {{&m._disk_info[0], msdos, msdos_parts, 6, 0}, {&m._disk_info[1], gpt, gpt_parts, 2, 1}};
    for (const auto& d : disks) {
        SCOPED_TRACE(d.disk->_path);
        EXPECT_EQ(d.boot, d.disk->_is_boot);
        // The loop below indexes _part_vec by the expected count, so a shorter list has to stop
        // the test here.
        ASSERT_EQ(d.count, d.disk->_part_vec.size());
        for (size_t i = 0; i < d.count; ++i) {
            const OzmPartInfo& p = d.disk->_part_vec[i];
            SCOPED_TRACE(p._path);
            EXPECT_EQ(d.parts[i].num, p._num);
            EXPECT_EQ(Partition(*d.device, d.parts[i].num), p._path);
            EXPECT_EQ(d.parts[i].type, p._type);
            EXPECT_EQ(d.parts[i].boot, p._is_boot);
            EXPECT_EQ(d.parts[i].system, p._is_system);
            EXPECT_EQ(d.parts[i].home, p._is_home);
            EXPECT_EQ(d.parts[i].swap, p._is_swap);
            EXPECT_EQ(d.parts[i].lvm, p._is_lvm);
        }
    }
    EXPECT_EQ(parttest::Base64(parttest::ReadStart(gpt->device(), 512)), Text(doc["mbr"]));
}

// Without a partition in the boot role, the disk holding "/" carries the boot
// sector: a BIOS server on GPT without a separate /boot, an msdos root
// without the boot flag, and a root logical volume.
TEST_F(PartScanTest, BootDiskFallsBackToTheDiskHoldingRoot) {
    // The data disk is listed first in each scan, so code that simply took the first disk as the
    // boot disk would fail these checks.
    LoopDevice* data = MakeDisk(8, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "7MiB"});
    LoopDevice* gpt = MakeDisk(8, {"mklabel", "gpt", "mkpart", "grub", "1MiB", "2MiB", "set", "1", "bios_grub",
                                   "on", "mkpart", "root", "2MiB", "7MiB"});
    LoopDevice* msdos = MakeDisk(8, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "7MiB"});
    LoopDevice* flagged = MakeDisk(8, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "7MiB", "set", "1",
                                       "boot", "on"});
    ASSERT_FALSE(HasFailure());
    _answers->SetMountPoint(Partition(*data, 1), "/data");

    struct Case {
        const char* what;
        LoopDevice* root_disk;
        // On msdos the boot flag and the mount point "/" together give a partition the boot role;
        // the flag alone does not, as partition 1 in the roles test shows. In the first two cases
        // the disk is marked but the partition is not.
        int root_partition_boot;  // the role the root partition itself gets
    } cases[] = {{"BIOS on GPT", gpt, 0}, {"msdos without boot flag", msdos, 0}, {"msdos with boot flag", flagged, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // On the gpt disk partition 1 is the BIOS boot partition, so root is number 2. The numbers
        // have no gaps here, so root - 1 is also the index in part_list.
        const int root = c.root_disk == gpt ? 2 : 1;
        _answers->SetMountPoint(Partition(*c.root_disk, root), "/");
        // Each case needs a new manager, because an object that has been scanned refuses a second
        // scan.
        OpenPartManager m;
        const Json::Value doc = Scan(m, {data, c.root_disk});
        // The mount point is cleared before the first ASSERT, so that the next case, and the
        // logical volume case after the loop, find a single "/".
        _answers->SetMountPoint(Partition(*c.root_disk, root), "");
        ASSERT_EQ(2u, doc["disk_list"].size());
        EXPECT_EQ(0, doc["disk_list"][0]["is_boot"].asInt());
        EXPECT_EQ(1, doc["disk_list"][1]["is_boot"].asInt());
        EXPECT_EQ(c.root_partition_boot, doc["disk_list"][1]["part_list"][root - 1]["is_boot"].asInt());
        EXPECT_EQ(parttest::Base64(parttest::ReadStart(c.root_disk->device(), 512)), Text(doc["mbr"]));
    }

    // A root logical volume: its group's first physical volume names the
    // disk. Active LVs need device-mapper, so the LVM tools' answers are
    // recorded.
    const std::string pv = Partition(*msdos, 1);
    const std::vector<std::string> lvs_head = {"lvs", "--noheadings", "--nosuffix", "--units=b", "-o"};
    // The fields of a recorded line follow the order of the -o list. The size 6291456 is 6 MiB,
    // the span of the partition from 1 MiB to 7 MiB, all of it used by the one volume.
    _answers->SetOutput({"vgs", "--noheadings", "--nosuffix", "--units=b", "-o", "vg_name,vg_uuid,vg_size,vg_free"},
                        "  sysvg  VGU-1  6291456  0\n");
    std::vector<std::string> lvs = lvs_head;
    lvs.push_back("lv_uuid,lv_name,lv_size,lv_active");
    lvs.push_back("sysvg");
    _answers->SetOutput(lvs, "  LVU-1 root 6291456 active\n");
    // This line links the group to a disk: sysvg lies on pv, which is partition 1 of the msdos
    // disk, and so that disk must supply the boot sector.
    _answers->SetOutput({"pvs", "--noheadings", "--nosuffix", "--units=b", "-o",
                         "pv_uuid,pv_name,pv_size,dev_size,vg_name"},
                        "  PVU-1 " + pv + " 6291456 6291456 sysvg\n");
    // Device-mapper names a volume group-volume, so this is the volume root in the group sysvg.
    _answers->SetMountPoint("/dev/mapper/sysvg-root", "/");
    OpenPartManager m;
    const Json::Value doc = Scan(m, {data, msdos});
    ASSERT_EQ(2u, doc["disk_list"].size());
    EXPECT_EQ(0, doc["disk_list"][0]["is_boot"].asInt());
    EXPECT_EQ(1, doc["disk_list"][1]["is_boot"].asInt());
    ASSERT_EQ(1u, doc["vg_list"].size());
    // The system mark goes from the volume mounted at "/" up to its group.
    EXPECT_EQ(1, doc["vg_list"][0]["is_sys_vg"].asInt());
    EXPECT_EQ(1, doc["vg_list"][0]["lv_list"][0]["is_sys"].asInt());
    EXPECT_EQ(parttest::Base64(parttest::ReadStart(msdos->device(), 512)), Text(doc["mbr"]));
}

TEST_F(PartScanTest, WithoutBootOrRootNoDocumentIsWritten) {
    LoopDevice* data = MakeDisk(8, {"mklabel", "gpt", "mkpart", "data", "1MiB", "7MiB"});
    ASSERT_FALSE(HasFailure());
    OpenPartManager m;
    SandboxLvm({});
    m.SetScanDevices({data->device()});
    // The text is set beforehand to tell a document left untouched from one that was emptied,
    // which the Scan helper could not show. Finding no boot disk is not an error: the result is 0
    // and the disk is still recorded.
    std::string doc = "kept";
    EXPECT_EQ(0, m.ScanPartitonInfo(doc));
    EXPECT_EQ("kept", doc);
    EXPECT_EQ(1u, m._disk_info.size());
}

TEST_F(PartScanTest, ScanRefusalsAndFailures) {
    LoopDevice* disk = MakeDisk(8, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "7MiB"});
    ASSERT_FALSE(HasFailure());
    _answers->SetMountPoint(Partition(*disk, 1), "/boot");

    // A second scan on the same object is refused and lists nothing twice.
    OpenPartManager m;
    Scan(m, {disk});
    ASSERT_EQ(1u, m._disk_info.size());
    std::string doc;
    EXPECT_EQ(1, m.ScanPartitonInfo(doc));
    EXPECT_EQ("", doc);
    EXPECT_EQ(1u, m._disk_info.size());

    // A device that is not there fails the scan.
    OpenPartManager gone;
    // The good disk comes first, so the failure happens after one disk could already be read, and
    // still no document may come out.
    gone.SetScanDevices({disk->device(), "/dev/loop-not-there"});
    EXPECT_EQ(1, gone.ScanPartitonInfo(doc));
    EXPECT_EQ("", doc);

    // A failing LVM scan fails the whole scan.
    _answers->SetOutput({"vgs", "--noheadings", "--nosuffix", "--units=b", "-o", "vg_name,vg_uuid,vg_size,vg_free"},
                        "  broken\n");
    OpenPartManager lvm_fails;
    Scan(lvm_fails, {disk}, 1);
}

// A read-only scan must not let libparted "fix" a GPT whose backup header is
// not at the end of a grown disk.
TEST_F(PartScanTest, GrownGptIsReadNotRewritten) {
    LoopDevice* disk = MakeDisk(8, {"mklabel", "gpt", "mkpart", "boot", "1MiB", "7MiB"});
    ASSERT_FALSE(HasFailure());
    // The backup header stays near the 8 MiB mark, while the disk now ends at 16 MiB. This is the
    // state in which libparted offers to move it, and accepting would write to the disk.
    ASSERT_TRUE(parttest::Resize(*disk, 16 * kMiB));
    // Taken after the resize, so that a difference later can only come from something written
    // since, not from the growth itself.
    const uint64_t before = storagetest::Checksum(disk->device());
    _answers->SetMountPoint(Partition(*disk, 1), "/boot");

    OpenPartManager m;
    const Json::Value doc = Scan(m, {disk});
    EXPECT_EQ(before, storagetest::Checksum(disk->device()));
    ASSERT_EQ(1u, doc["disk_list"].size());
    EXPECT_EQ("gpt", Text(doc["disk_list"][0]["type"]));
    // The size is that of the device, not the one recorded in the table: 16 MiB / 512 = 32768
    // sectors, where the old size would give 16384.
    EXPECT_EQ("32768", Text(doc["disk_list"][0]["sector_count"]));
    EXPECT_EQ(1u, doc["disk_list"][0]["part_list"].size());
}

TEST_F(PartScanTest, ReadOnlyDevicesAreLeftOut) {
    LoopDevice* disk = MakeDisk(8, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "7MiB"});
    ASSERT_FALSE(HasFailure());
    // The read-only flag outlives the loop device's binding: put it back
    // whatever happens.
    struct ReadOnly {
        explicit ReadOnly(const std::string& d) : device(d) { ok = parttest::Run({"blockdev", "--setro", device}); }
        ~ReadOnly() { parttest::Run({"blockdev", "--setrw", device}); }
        std::string device;
        bool ok;
    } read_only(disk->device());
    ASSERT_TRUE(read_only.ok);
    OpenPartManager m;
    m.SetScanDevices({disk->device()});
    // Leaving a device out is not a failure: the scan succeeds with an empty list. It is called
    // directly since no document is needed here.
    EXPECT_TRUE(m.ScanALLDisks());
    EXPECT_TRUE(m._disk_info.empty());
}

// Probing the machine's own disks never lists a loop device, even a labelled one.
TEST_F(PartScanTest, ProbeLeavesLoopDevicesOut) {
    MakeDisk(8, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "7MiB"});
    ASSERT_FALSE(HasFailure());
    OpenPartManager m;
    // SetScanDevices was not called, so the scan probes the machine. The result is ignored because
    // it depends on the disks found there.
    m.ScanALLDisks();
    for (size_t i = 0; i < m._disk_info.size(); ++i) {
        // find returns 0 only when the path starts with /dev/loop; a path without that text gives
        // npos, which passes.
        EXPECT_NE(0u, m._disk_info[i]._path.find("/dev/loop")) << m._disk_info[i]._path;
    }
}

// Needs no fixture or loop device, since the rule is a static function of the type. The second
// argument says whether a caller handed the device in, and loop devices are the one kind for which
// it changes the answer.
TEST(PartScanRules, DiskKindsTheScanAccepts) {
    const struct {
        PedDeviceType type;
        bool probed;     // found by the probe of a real server
        bool handed_in;  // handed in by a caller
    } kinds[] = {
        {PED_DEVICE_SCSI, true, true},       {PED_DEVICE_IDE, true, true},      {PED_DEVICE_VIRTBLK, true, true},
        {PED_DEVICE_XVD, true, true},        {PED_DEVICE_NVME, true, true},     {PED_DEVICE_LOOP, false, true},
        {PED_DEVICE_UNKNOWN, false, false},  {PED_DEVICE_DAC960, false, false}, {PED_DEVICE_CPQARRAY, false, false},
        {PED_DEVICE_FILE, false, false},     {PED_DEVICE_ATARAID, false, false}, {PED_DEVICE_I2O, false, false},
        {PED_DEVICE_UBD, false, false},      {PED_DEVICE_DASD, false, false},   {PED_DEVICE_VIODASD, false, false},
        {PED_DEVICE_SX8, false, false},      {PED_DEVICE_DM, false, false},     {PED_DEVICE_SDMMC, false, false},
        {PED_DEVICE_AOE, false, false},      {PED_DEVICE_MD, false, false},     {PED_DEVICE_RAM, false, false},
        {PED_DEVICE_PMEM, false, false},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(k.probed, OzmPartManagerLinux::IsScannedDiskType(k.type, false)) << k.type;
        EXPECT_EQ(k.handed_in, OzmPartManagerLinux::IsScannedDiskType(k.type, true)) << k.type;
    }
}

// The answers follow an order: cancel if offered, otherwise ignore or no. For example, ignore with
// cancel gives cancel, while fix with ignore gives ignore. If none of these is on offer, as with
// fix or OK alone, the question stays unhandled.
TEST(PartScanRules, LibpartedQuestionsAreNeverAnsweredFix) {
    const struct {
        int options;
        PedExceptionOption answer;
    } questions[] = {
        {PED_EXCEPTION_FIX | PED_EXCEPTION_IGNORE, PED_EXCEPTION_IGNORE},
        {PED_EXCEPTION_FIX | PED_EXCEPTION_CANCEL, PED_EXCEPTION_CANCEL},
        {PED_EXCEPTION_FIX, PED_EXCEPTION_UNHANDLED},
        {PED_EXCEPTION_YES_NO, PED_EXCEPTION_NO},
        {PED_EXCEPTION_YES_NO_CANCEL, PED_EXCEPTION_CANCEL},
        {PED_EXCEPTION_RETRY_IGNORE_CANCEL, PED_EXCEPTION_CANCEL},
        {PED_EXCEPTION_OK, PED_EXCEPTION_UNHANDLED},
        {PED_EXCEPTION_IGNORE_CANCEL, PED_EXCEPTION_CANCEL},
    };
    for (const auto& q : questions) EXPECT_EQ(q.answer, OzmPartExceptionAnswer(q.options)) << q.options;

    // The handler is in place once a manager exists.
    OzmPartManagerLinux m;
    // Raises a question through libparted itself, which shows that the handler is installed and
    // not merely that the function answers well. The cast is needed because in C++ combining two
    // options with | gives an int.
    EXPECT_EQ(PED_EXCEPTION_IGNORE, ped_exception_throw(PED_EXCEPTION_WARNING,
                                                        static_cast<PedExceptionOption>(PED_EXCEPTION_FIX |
                                                                                        PED_EXCEPTION_IGNORE),
                                                        "test question %d", 1));
}

}  // namespace
