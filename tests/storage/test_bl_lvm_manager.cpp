// The LVM manager: scans and changes from recorded tool output (what cannot
// run here: active LVs, mount roles, failing tools), and for real on a loop
// device under a sandboxed LVM configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "storage_fixtures.h"

namespace {

typedef std::vector<std::string> Argv;

// Need not exist on disk: the scripted runner answers by argument vector and starts no process.
const char kLISTER[] = "/test/bl_lsblk";

// The argument vectors are matched element by element, so a change to an option in the manager has
// to be made here too. The column list also fixes the order of the fields in the scripted replies.
Argv VgsScan() {
    return Argv{"vgs", "--noheadings", "--nosuffix", "--units=b", "-o",
                "vg_name,vg_uuid,vg_size,vg_free"};
}
// With active set, this is the first form the scan tries; without it, the shorter form it falls
// back to when the lv_active column is refused.
Argv LvsScan(const std::string& vg, bool active) {
    return Argv{"lvs", "--noheadings", "--nosuffix", "--units=b", "-o",
                active ? "lv_uuid,lv_name,lv_size,lv_active" : "lv_uuid,lv_name,lv_size", vg};
}
Argv PvsScan() {
    return Argv{"pvs", "--noheadings", "--nosuffix", "--units=b", "-o",
                "pv_uuid,pv_name,pv_size,dev_size,vg_name"};
}
Argv Lister(const std::string& path) { return Argv{kLISTER, "-J", path}; }
// An empty mount point becomes the JSON word null without quotes, as lsblk prints for an unmounted
// device, and not an empty string.
std::string MountJson(const std::string& mount_point) {
    return "{\"blockdevices\": [{\"name\": \"x\", \"mountpoint\": " +
           (mount_point.empty() ? std::string("null") : "\"" + mount_point + "\"") + "}]}";
}

// Holds the runner ahead of the manager, so it is there before the manager is built and goes after
// it. Replies are added by each test.
class LvmScripted : public ::testing::Test {
protected:
    void SetUp() override {
        _lister = bl::BlStorageSettings::ListerPath();
        bl::BlStorageSettings::SetListerPath(kLISTER);
    }
    // Runs after a failed assertion as well, so the changed lister path does not leak into later
    // tests.
    void TearDown() override { bl::BlStorageSettings::SetListerPath(_lister); }

    bl::BlScriptedRunner runner;
    bl::BlLvmManager lvm;
    std::string _lister;
};

TEST_F(LvmScripted, FullScanReadsGroupsVolumesRolesAndPhysicalVolumes) {
    runner.Add(VgsScan(), 0,
               "  vg-data  AAAA-1  8589934592  1073741824\n"
               "  other    BBBB-2  4294967296  4294967296\n");
    // Four forms of the last column: active in either case counts as active, while a missing value
    // or any other word counts as inactive. The missing one must not make the line unreadable.
    runner.Add(LvsScan("vg-data", true), 0,
               "  U1 root 4294967296 active\n"
               "  U2 swap 1073741824 ACTIVE\n"
               "  U3 home 1073741824 \n"
               "  U4 data 1073741824 unknown\n");
    // A group without logical volumes is normal: no output with exit code 0 is an empty list, not
    // a failure.
    runner.Add(LvsScan("other", true), 0, "");
    // The lister is asked by device-mapper path, with the dash of vg-data doubled. The mount point
    // it returns decides the role: /, [SWAP] and /home each set one flag, and null sets none.
    runner.Add(Lister("/dev/mapper/vg--data-root"), 0, MountJson("/"));
    runner.Add(Lister("/dev/mapper/vg--data-swap"), 0, MountJson("[SWAP]"));
    runner.Add(Lister("/dev/mapper/vg--data-home"), 0, MountJson("/home"));
    runner.Add(Lister("/dev/mapper/vg--data-data"), 0, MountJson(""));
    // One pvs run serves all groups, and each line is assigned by its last field. P2 belongs to no
    // group and has only four fields; P4 names vg-data-x, which must not be taken for vg-data.
    runner.Add(PvsScan(), 0,
               "  P1 /dev/sda2 8589934592 8590000000 vg-data\n"
               "  P2 /dev/sdb  1000 2000\n"
               "  P3 /dev/sdc  4294967296 4294967296 other\n"
               "  P4 /dev/sdd  4294967296 4294967296 vg-data-x\n");

    ASSERT_TRUE(lvm.ScanAllVolumeGroups());
    const bl::BlVgList& vgs = lvm.GetVGList();
    ASSERT_EQ(2u, vgs.size());
    const bl::BlVG& vg = vgs[0];
    EXPECT_EQ("vg-data", vg.vg_name);
    EXPECT_EQ("AAAA-1", vg.vg_uuid);
    EXPECT_EQ(8589934592ULL, vg.vg_size);
    EXPECT_EQ(1073741824ULL, vg.vg_free_size);
    // Follows from the root volume mounted at /, and makes this the group that GetSysVG returns
    // further down.
    EXPECT_EQ(1, vg.is_sys_vg);
    ASSERT_EQ(4u, vg.lvs.size());
    struct {
        const char* name;
        bool active;
        int sys, swap, home;
    } const expected[] = {
        {"root", true, 1, 0, 0}, {"swap", true, 0, 1, 0}, {"home", false, 0, 0, 1},
        {"data", false, 0, 0, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, vg.lvs[i].lv_name);
        EXPECT_EQ("vg-data", vg.lvs[i].vg_name);
        EXPECT_EQ(expected[i].active, vg.lvs[i].is_active);
        EXPECT_EQ(expected[i].sys, vg.lvs[i].is_sys);
        EXPECT_EQ(expected[i].swap, vg.lvs[i].is_swap);
        EXPECT_EQ(expected[i].home, vg.lvs[i].is_home);
    }
    ASSERT_EQ(1u, vg.pvs.size());
    EXPECT_EQ("/dev/sda2", vg.pvs[0].pv_name);
    // dev_size is the size of the device under the physical volume, the fourth column, slightly
    // larger here than pv_size in the third.
    EXPECT_EQ(8590000000ULL, vg.pvs[0].dev_size);
    ASSERT_EQ(1u, vgs[1].pvs.size());
    EXPECT_EQ("/dev/sdc", vgs[1].pvs[0].pv_name);
    EXPECT_EQ(0, vgs[1].is_sys_vg);
    ASSERT_NE(nullptr, lvm.GetSysVG());
    EXPECT_EQ("vg-data", lvm.GetSysVG()->vg_name);
    // Shows that the scan ran no command beyond those scripted above.
    EXPECT_TRUE(runner.Unmatched().empty());
}

TEST_F(LvmScripted, ScanOutcomes) {
    // Each row scripts the exit codes of one scan and names what must be left: the return value,
    // the number of groups, and whether the volume counts as active. A failed vgs or pvs leaves no
    // group, but a bad size in the second line keeps the group already read.
    struct Case {
        const char* what;
        int vgs_exit;
        bool vgs_missing;
        const char* vgs_out;
        int lvs_active_exit;
        int lvs_plain_exit;
        int pvs_exit;
        bool result;
        size_t groups;
        bool all_active;
    } const cases[] = {
        {"no volume groups", 0, false, "", 0, 0, 0, true, 0, false},
        {"vgs fails: not the same as none", 4, false, "", 0, 0, 0, false, 0, false},
        {"no LVM tools on the host", 0, true, "", 0, 0, 0, true, 0, false},
        {"size not a number keeps the VG before", 0, false,
         "  vg0 U0 4194304 0\n  vg1 U1 abc 0\n", 0, 0, 0, false, 1, false},
        {"empty uuid", 0, false, "  vg0\n", 0, 0, 0, false, 0, false},
        {"name that is an option", 0, false, "  --select=x U0 4194304 0\n", 0, 0, 0, false, 0,
         false},
        {"active column refused, plain run read", 0, false, "  vg0 U0 4194304 0\n", 3, 0, 0,
         true, 1, true},
        {"both lvs runs fail", 0, false, "  vg0 U0 4194304 0\n", 3, 3, 0, false, 0, false},
        {"pvs fails", 0, false, "  vg0 U0 4194304 0\n", 0, 0, 5, false, 0, false},
    };
    // Each row gets its own runner and manager, so replies and groups of one row cannot reach the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bl::BlScriptedRunner local;
        bl::BlScriptedRunner::Reply vgs;
        vgs.pattern = VgsScan();
        vgs.exit_code = c.vgs_exit;
        // Tools that cannot be started mean a host without LVM: true with no groups. A vgs that
        // starts and exits with 4 is a failure, because groups may exist that it could not show.
        vgs.start_fails = c.vgs_missing;
        vgs.output = c.vgs_out;
        local.Add(vgs);
        // Both lvs forms are scripted in every row, though the plain one matters only once the
        // first is refused. It gives output only for exit code 0.
        local.Add(LvsScan("vg0", true), c.lvs_active_exit,
                  c.lvs_active_exit == 0 ? "  L0 lv0 4194304 active\n" : "");
        local.Add(LvsScan("vg0", false), c.lvs_plain_exit,
                  c.lvs_plain_exit == 0 ? "  L0 lv0 4194304\n" : "");
        local.Add(Lister("/dev/mapper/vg0-lv0"), 0, MountJson(""));
        local.Add(PvsScan(), c.pvs_exit, "");
        bl::BlLvmManager manager;
        EXPECT_EQ(c.result, manager.ScanAllVolumeGroups());
        ASSERT_EQ(c.groups, manager.GetVGList().size());
        // The plain listing has no activity column, so the volume is taken as active. This is
        // checked only in the row that reaches the fallback successfully.
        if (c.all_active) {
            ASSERT_EQ(1u, manager.GetVGList()[0].lvs.size());
            EXPECT_TRUE(manager.GetVGList()[0].lvs[0].is_active);
        }
    }
}

TEST_F(LvmScripted, ChangesRunTheExpectedVectorsAndReportTheToolStatus) {
    bl::BlScriptedRunner::Reply before;
    before.pattern = Argv{"lvs", "--noheadings", "-o", "lv_name", "vg0"};
    before.output = "  other\n";
    // Good for one call: the first listing shows the name is free, and once it is used up the
    // reply added below, with lv0 in it, answers the check after creation. Without the limit lv0
    // would never appear.
    before.times = 1;
    runner.Add(before);
    // The size goes to the tool in bytes with a b suffix, 1073741824b for 1 GiB, which leaves no
    // room for another unit. -Zn skips zeroing the start of the new volume.
    runner.Add(Argv{"lvcreate", "-Zn", "-n", "lv0", "-L1073741824b", "vg0"}, 0, "");
    runner.Add(Argv{"lvs", "--noheadings", "-o", "lv_name", "vg0"}, 0, "  other\n  lv0\n");
    EXPECT_TRUE(lvm.CreateLV("lv0", 1073741824ULL, "vg0"));

    runner.Add(Argv{"lvremove", "-f", "/dev/vg0/lv0"}, 0, "");
    EXPECT_TRUE(lvm.RemoveLV("lv0", "vg0"));
    // Exit code 5 has to come back as false; the call is not judged by having run.
    runner.Add(Argv{"lvchange", "-an", "/dev/vg0/lv0"}, 5, "");
    EXPECT_FALSE(lvm.DeactivateLV("lv0", "vg0"));
    // RemoveVG reads the physical volumes first to check their devices. With none listed for vg0
    // there is nothing to object to, so vgremove runs and its exit code decides.
    runner.Add(PvsScan(), 0, "");
    runner.Add(Argv{"vgremove", "-f", "vg0"}, 5, "  Volume group \"vg0\" not found\n");
    EXPECT_FALSE(lvm.RemoveVG("vg0"));
    runner.Add(Argv{"vgchange", "-ay", "vg0"}, 0, "");
    EXPECT_TRUE(lvm.ActivateVG("vg0"));
    EXPECT_TRUE(runner.Unmatched().empty());
}

// Removing a VG or an active LV goes through the target guard: a PV that
// does not resolve to a block device, or an LV node that is not one, stops
// the removal before the tool runs.
TEST_F(LvmScripted, RemovalsPassTheGuardFirst) {
    runner.Add(PvsScan(), 0,
               "  P1 /dev/loop-wl-missing 4194304 4194304 vg0\n  P2 /dev/loop-wl-other 4194304 4194304 vg1\n");
    // Scripted to succeed, so a false result can only come from the guard. P1 is the one that
    // counts; P2 belongs to vg1.
    runner.Add(Argv{"vgremove", "-f", "vg0"}, 0, "");
    EXPECT_FALSE(lvm.RemoveVG("vg0"));

    // Making a directory under /dev takes root; without it this half is left out and the first
    // still counts.
    if (storagetest::IsRoot()) {
        const std::string vg = storagetest::UniqueVgName();
        const std::string dir = "/dev/" + vg;
        // Puts a link to /dev/null where the volume's node would be: it exists, but is a character
        // device and not a block device.
        ASSERT_EQ(0, storagetest::Shell("mkdir " + dir + " && ln -s /dev/null " + dir + "/lv0"));
        runner.Add(Argv{"lvremove", "-f", dir + "/lv0"}, 0, "");
        EXPECT_FALSE(lvm.RemoveLV("lv0", vg.c_str()));
        storagetest::Shell("rm -rf " + dir);
    }
    // The return values alone do not show whether a tool ran before the refusal, so the recorded
    // calls are checked as well.
    for (const Argv& call : runner.Calls()) {
        EXPECT_NE("vgremove", call[0]);
        EXPECT_NE("lvremove", call[0]);
    }
}

TEST_F(LvmScripted, CreateLvRefusesAnExistingNameAndAFailedRun) {
    // The name is taken: nothing is created, whatever LVExist would say after.
    runner.Add(Argv{"lvs", "--noheadings", "-o", "lv_name", "vg0"}, 0, "  lv0\n");
    EXPECT_FALSE(lvm.CreateLV("lv0", 4194304, "vg0"));
    for (const Argv& call : runner.Calls()) EXPECT_NE("lvcreate", call[0]);

    // The name is free this time, and the exit code 5 of lvcreate alone makes the call fail.
    bl::BlScriptedRunner local;
    local.Add(Argv{"lvs", "--noheadings", "-o", "lv_name", "vg0"}, 0, "");
    local.Add(Argv{"lvcreate", "-Zn", "-n", "big", "-L4194304b", "vg0"}, 5, "");
    EXPECT_FALSE(lvm.CreateLV("big", 4194304, "vg0"));
}

TEST_F(LvmScripted, OutsideNamesAreRefusedBeforeAnyTool) {
    // One character beyond the 127 that LVM allows in a name.
    const std::string long_name(128, 'a');
    const char* const bad[] = {"", "-ff", "--select=vg_name=~.", "a;touch X", "a b", "..", ".",
                               "a/b", "$(id)", long_name.c_str()};
    // Each bad name is passed in every position that takes one, next to valid arguments, so that
    // the name is the only ground for refusal.
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(lvm.VGExist(name));
        EXPECT_FALSE(lvm.RemoveVG(name));
        EXPECT_FALSE(lvm.CreateVG(name, std::vector<std::string>{"/dev/loop0"}));
        EXPECT_FALSE(lvm.CreateLV(name, 4194304, "vg0"));
        EXPECT_FALSE(lvm.CreateLV("lv0", 4194304, name));
        EXPECT_FALSE(lvm.RemoveLV("lv0", name));
        EXPECT_FALSE(lvm.ActivateVG(name));
        EXPECT_FALSE(lvm.CreateSnapshot("lv0", "vg0", name, 4194304));
        bl::BlVG vg;
        EXPECT_FALSE(lvm.ScanVolumeGroupByName(vg, name));
    }
    // Covers relative paths, paths outside /dev, a climb out of it through .., a doubled slash, an
    // embedded space and a last part that looks like an option.
    const char* const bad_devices[] = {"", "sdb1", "/dev/../etc/passwd", "/dev/-ff", "/tmp/x",
                                       "/dev/sdb 1", "/dev//sdb"};
    for (const char* device : bad_devices) {
        SCOPED_TRACE(device);
        // This query returns a string, so a refusal shows as an empty one, the same as for a
        // device in no group.
        EXPECT_EQ("", lvm.GetVGByDevice(device));
        EXPECT_FALSE(lvm.CreateVG("vg0", std::vector<std::string>{device}));
        EXPECT_FALSE(lvm.AddPV("vg0", device));
        EXPECT_FALSE(lvm.RemovePV("vg0", device));
    }
    // A valid group name with no devices is refused too.
    EXPECT_FALSE(lvm.CreateVG("vg0", std::vector<std::string>()));
    // Covers the whole test: not even a read-only query was started for any of these names.
    EXPECT_TRUE(runner.Calls().empty());
}

// The writers of physical volumes ask the target guard first: a device the
// running system stands on (a fixture mount table puts this loop device at
// "/") gets no pvcreate, vgcreate, vgextend, vgreduce or pvremove.
TEST_F(LvmScripted, WritersLeaveTheRunningSystemAlone) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
    storagetest::LoopDevice loop(64 << 10);
    if (!loop.ok()) GTEST_SKIP() << "no loop device";
    const std::string dev = loop.device();
    struct stat st;
    // The mount entry must carry the real major and minor numbers, since they tie the loop device
    // to the / line written below.
    ASSERT_EQ(0, stat(dev.c_str(), &st));
    storagetest::TempDir root;
    std::filesystem::create_directories(root.path() + "/proc/self");
    std::ofstream(root.path() + "/proc/self/mountinfo")
        << "30 1 " << major(st.st_rdev) << ":" << minor(st.st_rdev) << " / / rw - ext4 " << dev << " rw\n";
    std::ofstream(root.path() + "/proc/swaps") << "Filename\tType\tSize\tUsed\tPriority\n";
    std::ofstream(root.path() + "/proc/cmdline") << "ro quiet\n";
    // Only the /proc files are made up. The link leads to the real /sys, where the kernel
    // describes the loop device.
    std::filesystem::create_directory_symlink("/sys", root.path() + "/sys");
    bl::BlSysRootScope scope(root.path());
    // No VG of that name exists, so only the guard stands in the way.
    runner.Add(Argv{"vgs", "--noheadings", "--nosuffix", "--units=b", "-o", "vg_size", "vg0"}, 5, "");
    EXPECT_FALSE(lvm.CreateVG("vg0", std::vector<std::string>{dev}));
    EXPECT_FALSE(lvm.AddPV("vg0", dev.c_str()));
    EXPECT_FALSE(lvm.RemovePV("vg0", dev.c_str()));
    // Queries with vgs are allowed, any writing tool is not. On failure the last argument of the
    // offending call is printed.
    for (const Argv& call : runner.Calls()) EXPECT_EQ("vgs", call[0]) << call.back();
}

TEST_F(LvmScripted, QueriesOfOneVolumeOrDevice) {
    runner.Add(Argv{"pvs", "--noheadings", "-o", "vg_name", "/dev/sdb1"}, 0, "  vg0\n");
    // A device outside any group prints only blanks, which have to be trimmed to an empty name.
    // The failing run below gives the same result.
    runner.Add(Argv{"pvs", "--noheadings", "-o", "vg_name", "/dev/sdb2"}, 0, "    \n");
    runner.Add(Argv{"pvs", "--noheadings", "-o", "vg_name", "/dev/sdb3"}, 5, "");
    EXPECT_EQ("vg0", lvm.GetVGByDevice("/dev/sdb1"));
    EXPECT_EQ("", lvm.GetVGByDevice("/dev/sdb2"));
    EXPECT_EQ("", lvm.GetVGByDevice("/dev/sdb3"));

    runner.Add(LvsScan("vg0", true), 0, "  U1 root 4096 active\n  U2 tmp 8192 \n");
    bl::BlLV lv;
    // Set beforehand to show that the record is reset: tmp is not a system volume, so a leftover 1
    // would be wrong.
    lv.is_sys = 1;
    ASSERT_TRUE(lvm.GetLVDetail("tmp", "vg0", lv));
    EXPECT_EQ("U2", lv.lv_uuid);
    EXPECT_EQ(8192u, lv.lv_size);
    EXPECT_FALSE(lv.is_active);
    EXPECT_EQ(0, lv.is_sys);
    EXPECT_FALSE(lvm.GetLVDetail("none", "vg0", lv));

    // The second line has no group field. It must still be accepted, with vg_name left empty and
    // dev_size read from the fourth field.
    runner.Add(PvsScan(), 0, "  P1 /dev/sdb1 4096 8192 vg0\n  P2 /dev/sdc 1 2\n");
    bl::BlPV pv;
    ASSERT_TRUE(lvm.GetPVDetail("/dev/sdc", pv));
    EXPECT_EQ("P2", pv.pv_uuid);
    EXPECT_EQ("", pv.vg_name);
    EXPECT_EQ(2u, pv.dev_size);
    EXPECT_FALSE(lvm.GetPVDetail("/dev/sdz", pv));
}

// Dashes are doubled within each part and a single one joins them. For a--b and -, that gives
// a----b, then -, then --, so a----b---. Underscores stay as they are.
TEST(LvmNames, DeviceMapperNames) {
    struct {
        const char* vg;
        const char* lv;
        const char* full;
    } const cases[] = {{"vg-data", "lv-root", "vg--data-lv--root"},
                       {"vg-data", "lv_root", "vg--data-lv_root"},
                       {"abc", "def", "abc-def"},
                       {"a--b", "-", "a----b---"}};
    for (const auto& c : cases) EXPECT_EQ(c.full, bl::BlLvmManager::GetLvFullName(c.vg, c.lv));
}

// ---------------------------------------------------------------- real tools

class LvmReal : public ::testing::Test {
protected:
    // A skip here still leads to TearDown, with loop or sandbox possibly unset. The loop device
    // comes first because the sandbox is built from its path.
    void SetUp() override {
        if (!storagetest::IsRoot() || !storagetest::HaveLvmTools()) {
            GTEST_SKIP() << "needs root and the LVM tools";
        }
        loop.reset(new storagetest::LoopDevice(16 << 20));
        if (!loop->ok()) GTEST_SKIP() << "no loop device";
        sandbox.reset(new storagetest::LvmSandbox(std::vector<std::string>{loop->device()}));
    }
    void TearDown() override {
        // Cleans up with the sandbox still in place, so the tools work under its configuration,
        // then drops the sandbox before the device. Exit codes are ignored: the group may be gone
        // already, or never have been made.
        if (loop && loop->ok() && sandbox) {
            storagetest::Shell("vgremove -f " + vg + " >/dev/null 2>&1");
            storagetest::Shell("pvremove -ff -y " + loop->device() + " >/dev/null 2>&1");
        }
        sandbox.reset();
        loop.reset();
    }

    std::unique_ptr<storagetest::LoopDevice> loop;
    std::unique_ptr<storagetest::LvmSandbox> sandbox;
    // A fresh name for each test object, so it does not collide with a group on the host or one
    // left by another run.
    const std::string vg = storagetest::UniqueVgName();
};

TEST_F(LvmReal, CreateScanQueryAndRemoveAVolumeGroup) {
    bl::BlLvmManager lvm;
    const std::vector<std::string> devices{loop->device()};
    ASSERT_TRUE(lvm.CreateVG(vg.c_str(), devices));

    std::string printed;
    // Asks the tool directly for the two sizes, to be compared with what the manager parsed.
    ASSERT_EQ(0, storagetest::Shell("vgs --noheadings --nosuffix --units=b -o vg_size,vg_free " +
                                        vg + " 2>/dev/null",
                                    &printed));
    ASSERT_TRUE(lvm.ScanAllVolumeGroups());
    ASSERT_EQ(1u, lvm.GetVGList().size());
    const bl::BlVG& scanned = lvm.GetVGList()[0];
    EXPECT_EQ(vg, scanned.vg_name);
    // Rebuilds the printed line from the parsed numbers, including the two blanks with which vgs
    // indents, so a lost digit or swapped column shows up.
    EXPECT_EQ(printed, "  " + std::to_string(scanned.vg_size) + " " +
                           std::to_string(scanned.vg_free_size) + "\n");
    ASSERT_EQ(1u, scanned.pvs.size());
    EXPECT_EQ(loop->device(), scanned.pvs[0].pv_name);
    // The full 16 MiB of the loop device, 16777216 bytes, without deduction for LVM's own
    // metadata.
    EXPECT_EQ(16u << 20, scanned.pvs[0].dev_size);

    // The name is taken now: a second creation must fail, not succeed on the
    // existing group.
    EXPECT_FALSE(lvm.CreateVG(vg.c_str(), devices));
    EXPECT_EQ(vg, lvm.GetVGByDevice(loop->device()));

    // 64 MiB cannot fit in a group on a 16 MiB device. The lookup after it confirms that the
    // refusal left no volume behind.
    EXPECT_FALSE(lvm.CreateLV("toolarge", 64ULL << 20, vg.c_str()));
    EXPECT_FALSE(lvm.LVExist("toolarge", vg.c_str()));
    // 4 MiB is exactly one extent at LVM's default extent size, so nothing is rounded up and the
    // size read back below is the same 4194304 bytes.
    EXPECT_TRUE(lvm.CreateLV("small", 4ULL << 20, vg.c_str()));
    bl::BlVG detail;
    ASSERT_TRUE(lvm.ScanVolumeGroupByName(detail, vg.c_str()));
    ASSERT_EQ(1u, detail.lvs.size());
    EXPECT_EQ(4u << 20, detail.lvs[0].lv_size);

    // The group still contains the volume small, so this also covers removing a group that is not
    // empty.
    EXPECT_TRUE(lvm.RemoveVG(vg.c_str()));
    EXPECT_FALSE(lvm.VGExist(vg.c_str()));
    EXPECT_EQ("", lvm.GetVGByDevice(loop->device()));
    // A second removal finds no group and must say so instead of reporting success.
    EXPECT_FALSE(lvm.RemoveVG(vg.c_str()));
}

TEST_F(LvmReal, OldFileSystemSignatureNeitherHangsNorPrompts) {
    // Leaves a valid ext4 signature on the device, the thing that makes the LVM tools ask before
    // overwriting.
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + loop->device() + " >/dev/null 2>&1"));
    bl::BlLvmManager lvm;
    // A tool waiting at a question is only ended by the product's own limit
    // on a change, so a call that took that long waited; anything shorter is
    // a busy machine's slowness (the LVM tools alone took 56 s beside load),
    // which is not what this case judges.
    const auto change_limit = std::chrono::milliseconds(bl::BlStorageSettings::ChangeTimeoutMs());
    // The steady clock does not jump when the system time is set, so the measured span is real
    // elapsed time.
    auto start = std::chrono::steady_clock::now();
    // Without -y the question is answered "no" at once (standard input at end
    // of file): the run fails, it does not wait.
    EXPECT_FALSE(lvm.AddPV("nosuchvg", loop->device().c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, change_limit);
    // CreateVG is what a recovery runs on the partitions it made: -y wipes
    // the stale signature (a run cut at the limit would fail it).
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lvm.CreateVG(vg.c_str(), std::vector<std::string>{loop->device()}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, change_limit);
}

TEST_F(LvmReal, UnreadableConfigurationFailsTheScan) {
    // Laid over the fixture's sandbox for this test only. It goes out of scope before TearDown,
    // whose cleanup then no longer meets the broken configuration.
    storagetest::LvmSandbox broken(std::vector<std::string>(), true);
    bl::BlLvmManager lvm;
    // Must be false and not an empty success: with a configuration that cannot be read, nothing is
    // known about the groups on the host.
    EXPECT_FALSE(lvm.ScanAllVolumeGroups());
    EXPECT_TRUE(lvm.GetVGList().empty());
}

}  // namespace
