// The boot repair and the lookups over the rebuild's state: the repair runs
// the project's stand-in for the repair program on real loop disks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "define/ozm_common_error.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_storage_settings.h"
#include "part_fixtures.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

using storagetest::LoopDevice;

namespace {

// The manager with the state the rebuild leaves open to the test.
class BootPartManager : public OzmPartManagerLinux {
public:
    using OzmPartManagerLinux::_boot_disk;
    using OzmPartManagerLinux::_disk_info;
    using OzmPartManagerLinux::_sys_vol;
    using OzmPartManagerLinux::_target_volume_map;
    using OzmPartManagerLinux::_vol_group;
};

// The role flags are positional, in the order boot, system, swap, home: Part("/dev/sdb1", 2048, 0,
// 0, 0, 1) is a home partition.
OzmPartInfo Part(const std::string& path, int64_t start, int boot = 0, int system = 0, int swap = 0, int home = 0) {
    OzmPartInfo p;
    p._path = path;
    p._sector_start = start;
    p._is_boot = boot;
    p._is_system = system;
    p._is_swap = swap;
    p._is_home = home;
    return p;
}

OzmDiskInfo Disk(const std::string& path, int boot, const std::vector<OzmPartInfo>& parts) {
    OzmDiskInfo d;
    d._path = path;
    d._is_boot = boot;
    d._part_vec = parts;
    return d;
}

std::string StandIn() { return std::string(WARDLEN_SOURCE_DIR) + "/testkit/tools/fix_grub_stand_in"; }

// The repair program is the project's stand-in for the test's life; what it
// was started with lands in a file.
class FixBootTest : public ::testing::Test {
protected:
    // The program path is a static setting shared by the tests of this process, so the old value
    // is saved here and put back in TearDown.
    void SetUp() override {
        _program = bl::BlStorageSettings::FixGrubPath();
        bl::BlStorageSettings::SetFixGrubPath(StandIn());
        _log = _dir.path() + "/fix_grub.log";
        setenv("FIX_GRUB_STAND_IN_LOG", _log.c_str(), 1);
        unsetenv("FIX_GRUB_STAND_IN_EXIT");
    }
    void TearDown() override {
        bl::BlStorageSettings::SetFixGrubPath(_program);
        unsetenv("FIX_GRUB_STAND_IN_LOG");
        unsetenv("FIX_GRUB_STAND_IN_EXIT");
    }
    std::string Runs() {
        std::string text;
        storagetest::Shell("cat " + _log + " 2>/dev/null", &text);
        return text;
    }
    // The state a rebuild of source disk /dev/sda (sda1 the boot partition,
    // sda2 the system) onto `target` leaves.
    void Rebuilt(BootPartManager& m, const LoopDevice& target) {
        // A disk that is not the boot disk comes first, so code that simply took the first entry
        // would be caught.
        m._disk_info.push_back(Disk("/dev/sdc", 0, {Part("/dev/sdc1", 2048)}));
        m._disk_info.push_back(Disk("/dev/sda", 1, {Part("/dev/sda1", 2048, 1), Part("/dev/sda2", 18432, 0, 1)}));
        m._boot_disk = "/dev/sda";
        // Dropping the five characters of "/dev/" turns /dev/loop3 into loop3. The map holds bare
        // names on both sides, here sda1 to loop3p1, while _sys_vol below holds a full path.
        const std::string base = target.device().substr(5);
        m._target_volume_map["sda1"] = base + "p1";
        m._target_volume_map["sda2"] = base + "p2";
        m._sys_vol = parttest::Partition(target, 2);
    }

    storagetest::TempDir _dir;
    std::string _program;
    std::string _log;
};

TEST_F(FixBootTest, TheRepairGetsTheTargetDiskAndTheRecreatedSystemVolume) {
    std::string why;
    if (!parttest::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    LoopDevice target(32u << 20, "msdos");
    ASSERT_TRUE(target.ok());
    // Two partitions are made so that the nodes the map and _sys_vol refer to really exist on the
    // target.
    ASSERT_TRUE(parttest::Parted(target, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "9MiB", "mkpart", "primary",
                                          "9MiB", "31MiB"}));
    BootPartManager m;
    Rebuilt(m, target);
    // sda1 and sda2 map to partitions 1 and 2 of the loop device, so the disk they share is the
    // expected answer.
    EXPECT_EQ(target.device(), m.GetBootTargetDisk(nullptr));
    EXPECT_EQ(0, m.FixBoot());
    // Not the document's /dev/sda: the disk the data went to.
    EXPECT_EQ(target.device() + " " + parttest::Partition(target, 2) + "\n", Runs());

    // The program's exit status is the result.
    setenv("FIX_GRUB_STAND_IN_EXIT", "1", 1);
    EXPECT_EQ(OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED, m.FixBoot());
    unsetenv("FIX_GRUB_STAND_IN_EXIT");
    // A program that is not there.
    bl::BlStorageSettings::SetFixGrubPath(_dir.path() + "/no_such_program");
    // A program that cannot be started gives the same error code as one that exits with a failure.
    EXPECT_EQ(OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED, m.FixBoot());
}

// Each case starts from the state that FixBoot accepts in the test above and spoils it, so the
// refusal can be traced to that change.
TEST_F(FixBootTest, NothingRunsWhileTheBootDiskOrTheSystemVolumeIsUnknown) {
    std::string why;
    if (!parttest::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    LoopDevice target(32u << 20, "msdos");
    LoopDevice other(32u << 20, "msdos");
    ASSERT_TRUE(target.ok() && other.ok());
    ASSERT_TRUE(parttest::Parted(target, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "9MiB", "mkpart", "primary",
                                          "9MiB", "31MiB"}));
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, which is why the second
        // disk is passed as an argument.
        void (*spoil)(BootPartManager&, const LoopDevice& other);
    };
    const Case cases[] = {
        {"before any rebuild",
         [](BootPartManager& m, const LoopDevice&) {
             m._disk_info.clear();
             m._boot_disk.clear();
             m._target_volume_map.clear();
             m._sys_vol.clear();
         }},
        {"no system volume", [](BootPartManager& m, const LoopDevice&) { m._sys_vol.clear(); }},
        {"a system volume that is no device path",
         [](BootPartManager& m, const LoopDevice&) { m._sys_vol = "/dev/../etc/passwd"; }},
        {"the boot disk was no pair's source",
         [](BootPartManager& m, const LoopDevice&) { m._target_volume_map.clear(); }},
        {"the boot disk is not in the document", [](BootPartManager& m, const LoopDevice&) { m._boot_disk = "/dev/sdz"; }},
        {"the boot disk's partitions went to two disks",
         [](BootPartManager& m, const LoopDevice& o) { m._target_volume_map["sda2"] = o.device().substr(5) + "p1"; }},
        {"a target that is no partition",
         [](BootPartManager& m, const LoopDevice& o) {
             // Both entries name the same whole disk, such as loop4, so they agree with each
             // other; what is left to refuse is that neither names a partition.
             m._target_volume_map["sda1"] = o.device().substr(5);
             m._target_volume_map["sda2"] = o.device().substr(5);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootPartManager m;
        Rebuilt(m, target);
        c.spoil(m, other);
        bl::BlScriptedRunner nothing;  // every program it is asked for fails
        EXPECT_EQ(OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED, m.FixBoot());
        // The error code alone would also fit a repair that was started and failed. No recorded
        // call shows that FixBoot gave up before it asked for a program.
        EXPECT_TRUE(nothing.Calls().empty());
    }
    EXPECT_EQ("", Runs());
}

// Checks the lookups first on an empty manager, where they give null or "", then on a disk list
// with competing candidates for each rule.
TEST(PartLookups, AnswersFromTheDiskListAndTheRebuildState) {
    BootPartManager m;
    EXPECT_EQ(nullptr, m.GetBootDevice());
    EXPECT_EQ("", m.GetBootVolume());
    EXPECT_EQ("", m.GetVolumeRecoveryTarget("sda1"));
    EXPECT_EQ(nullptr, m.GetSysVG());

    // This disk is marked as boot disk and has boot and system partitions too, so an answer from
    // it would show that the first boot disk was taken instead of the last.
    m._disk_info.push_back(Disk("/dev/sda", 1, {Part("/dev/sda1", 2048, 1), Part("/dev/sda2", 4096, 0, 1)}));
    m._disk_info.push_back(Disk("/dev/sdb", 0, {Part("/dev/sdb1", 2048, 0, 0, 0, 1)}));
    // sdc2 and sdc3 both carry the boot flag, to show that the first holder wins. /dev/sda2
    // appears a second time with start 30000, for the search by name further down.
    m._disk_info.push_back(Disk("/dev/sdc", 1,
                                {Part("/dev/sdc1", 2048, 0, 0, 1), Part("/dev/sdc2", 8192, 1, 1),
                                 Part("/dev/sdc3", 16384, 1), Part("/dev/sda2", 30000)}));
    m._target_volume_map["sda1"] = "sdb1";
    m._target_volume_map["vg-root"] = "vg-root";

    // The last boot disk; roles only on it, each its first holder.
    ASSERT_NE(nullptr, m.GetBootDevice());
    EXPECT_EQ("/dev/sdc", m.GetBootDevice()->_path);
    EXPECT_EQ("/dev/sdc2", m.GetBootVolume());
    EXPECT_EQ("/dev/sdc2", m.GetSysVolume());
    EXPECT_EQ("/dev/sdc1", m.GetSwapVolume());
    EXPECT_EQ("", m.GetHomeVolume());  // /dev/sdb1 is not on the boot disk

    // The bare name and the /dev path must reduce to the same map key, sda1.
    for (const char* name : {"sda1", "/dev/sda1"}) {
        EXPECT_EQ("sdb1", m.GetVolumeRecoveryTarget(name));
        EXPECT_EQ("sdb1", m.GetTargetVolume(name));
    }
    EXPECT_EQ("vg-root", m.GetVolumeRecoveryTarget("/dev/mapper/vg-root"));
    EXPECT_EQ("", m.GetTargetVolume("sda2"));

    EXPECT_EQ("/dev/sdc2", m.GetPartInfoByOffset("sdc", 8192));
    // Sector 4096 is where sda2 starts on the first disk, so a match here would mean that the disk
    // name was ignored.
    EXPECT_EQ("", m.GetPartInfoByOffset("sdc", 4096));
    EXPECT_EQ("", m.GetPartInfoByOffset("sdz", 2048));
    EXPECT_EQ(8192, m.GetPartOffsetByName("sdc2"));
    EXPECT_EQ(30000, m.GetPartOffsetByName("sda2"));  // a later disk's match wins
    // A disk's own name is no partition, and it must not match as the beginning of sdc1.
    EXPECT_EQ(-1, m.GetPartOffsetByName("sdc"));
    EXPECT_EQ(-1, m.GetPartOffsetByName("nothing"));

    bl::BlVG data;
    data.vg_name = "data";
    bl::BlVG sys;
    sys.vg_name = "sys";
    sys.is_sys_vg = 1;
    m._vol_group = {data, sys, sys};
    ASSERT_NE(nullptr, m.GetSysVG());
    // Comparing addresses tells the two equal groups apart. The pointer leads into _vol_group
    // itself, so it holds only until that vector changes.
    EXPECT_EQ(&m._vol_group[1], m.GetSysVG());
}

}  // namespace
