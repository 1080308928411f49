// The target guard: every refusal happens before anything runs or is
// written. The system's tables come from a fixture tree (mount and swap
// tables, sysfs); the device itself is a real loop device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"
#include "libbasic/bl_volume_linux.h"
#include "storage_fixtures.h"

namespace {

void Write(const std::string& path, const std::string& text) {
    storagetest::Shell("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
    std::ofstream(path.c_str()) << text;
}

std::string MountLine(const std::string& dev, const std::string& mount_point,
                      const std::string& source) {
    return "30 1 " + dev + " / " + mount_point + " rw,relatime shared:1 - ext4 " + source +
           " rw\n";
}

class TargetGuard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
        loop.reset(new storagetest::LoopDevice(64 << 10));
        if (!loop->ok()) GTEST_SKIP() << "no loop device";
        struct stat st;
        ASSERT_EQ(0, stat(loop->device().c_str(), &st));
        dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        // Something on the device, so that a write would show.
        ASSERT_EQ(0, storagetest::Shell("printf data-on-disk > " + loop->device()));
    }

    // A fixture system whose mount table, swaps and sysfs are these texts.
    std::string Fixture(const std::string& mountinfo, const std::string& swaps = "",
                        bool with_mountinfo = true) {
        const std::string root = dirs.path() + "/root" + std::to_string(++fixtures);
        if (with_mountinfo) {
            Write(root + "/proc/self/mountinfo",
                  MountLine("0:21", "/proc", "proc") + mountinfo);
        }
        Write(root + "/proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n" + swaps);
        return root;
    }

    std::unique_ptr<storagetest::LoopDevice> loop;
    std::string dev;
    storagetest::TempDir dirs;
    int fixtures = 0;
};

TEST_F(TargetGuard, RefusesTheRunningSystemBeforeAnythingRuns) {
    const std::string d = loop->device();
    bl::BlTargetGuard::AddProtectedDirectory("/srv/wardlen-agent/log");
    struct Case {
        const char* what;
        std::string mountinfo;
        std::string swaps;
        bool with_mountinfo;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"mounted at /", MountLine(dev, "/", d), "", true, "system mount /"},
        {"mounted at /boot", MountLine(dev, "/boot", d), "", true, "system mount /boot"},
        {"mounted at /boot/efi", MountLine(dev, "/boot/efi", d), "", true, "system mount /boot/efi"},
        {"mounted at /usr", MountLine(dev, "/usr", d), "", true, "system mount /usr"},
        {"mounted at /var", MountLine(dev, "/var", d), "", true, "system mount /var"},
        {"found by its source name", MountLine("0:99", "/var", d), "", true, "system mount /var"},
        {"partition mounted at /", MountLine("259:77", "/", "/dev/sdz1"), "", true, "system mount /"},
        {"holder mounted at /", MountLine("253:77", "/", "/dev/mapper/vg-root"), "", true, "system mount /"},
        {"holder of a partition at /usr", MountLine("253:78", "/usr", "/dev/dm-78"), "", true, "system mount /usr"},
        {"holds the agent's log directory", MountLine(dev, "/srv", d), "", true, "file system of /srv/wardlen-agent/log"},
        {"active swap", "", d + "\tpartition\t60\t0\t-2\n", true, "active swap"},
        {"mount table unreadable", "", "", false, "mount table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = Fixture(c.mountinfo, c.swaps, c.with_mountinfo);
        // The device's partition (259:77) with its holder (253:78), and a
        // holder of the device itself (253:77).
        const std::string sys_dev = root + "/sys/dev/block/" + dev;
        Write(sys_dev + "/loopXp1/partition", "1\n");
        Write(sys_dev + "/loopXp1/dev", "259:77\n");
        Write(root + "/sys/dev/block/259:77/holders/dm-78", "");
        Write(root + "/sys/class/block/dm-78/dev", "253:78\n");
        Write(sys_dev + "/holders/dm-77", "");
        Write(root + "/sys/class/block/dm-77/dev", "253:77\n");

        bl::BlSysRootScope scope(root);
        const uint64_t before = storagetest::Checksum(d);
        bl::BlScriptedRunner runner;
        std::string reason;
        EXPECT_FALSE(bl::BlTargetGuard::CheckTarget(d, &reason));
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        // Locked as a recovery locks it: without an open before.
        bl::BlVolumeLinux volume(d);
        EXPECT_FALSE(volume.Lock());
        EXPECT_TRUE(runner.Calls().empty());
        EXPECT_EQ(before, storagetest::Checksum(d));
    }
}

TEST_F(TargetGuard, AdmitsADeviceTheSystemDoesNotUse) {
    // Mounted elsewhere, the same numbers on another device, a swap file.
    const std::string root =
        Fixture(MountLine("8:1", "/", "/dev/sda1") + MountLine(dev, "/mnt/restore", loop->device()),
                "/swapfile\tfile\t60\t0\t-2\n");
    bl::BlSysRootScope scope(root);
    EXPECT_TRUE(bl::BlTargetGuard::CheckTarget(loop->device()));
    // A link to the device resolves to it.
    const std::string link = dirs.path() + "/link";
    ASSERT_EQ(0, symlink(loop->device().c_str(), link.c_str()));
    EXPECT_TRUE(bl::BlTargetGuard::CheckTarget(link));
}

TEST_F(TargetGuard, RefusesNamesThatAreNoBlockDevice) {
    const std::string root = Fixture("");
    bl::BlSysRootScope scope(root);
    const std::string to_file = dirs.path() + "/to-file";
    ASSERT_EQ(0, symlink("/etc/passwd", to_file.c_str()));
    const std::string regular = dirs.path() + "/image";
    Write(regular, "not a device");
    const std::string names[] = {"",
                                 "-" + loop->device(),
                                 "/dev/../dev/" + loop->device().substr(5),
                                 "../" + loop->device(),
                                 "/dev/wardlen-no-such-device",
                                 "/dev/null",
                                 "/etc/passwd",
                                 to_file,
                                 regular};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        bl::BlScriptedRunner runner;
        EXPECT_FALSE(bl::BlTargetGuard::CheckTarget(name));
        bl::BlVolumeLinux volume(name);
        EXPECT_FALSE(volume.Lock());
        EXPECT_TRUE(runner.Calls().empty());
    }
}

}  // namespace
