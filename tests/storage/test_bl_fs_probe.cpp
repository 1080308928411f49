// The file-system type of a device, read from the device itself, on loop
// devices formatted for the case.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_fs_probe.h"
#include "storage_fixtures.h"

namespace {

TEST(FsProbe, TheTypeComesFromTheDevicesOwnSuperblock) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
    struct Case {
        const char* format;  // shell line run with the device appended; empty: left blank
        uint64_t bytes;
        int type;
    };
    const Case cases[] = {
        {"mkfs.xfs -q -f", 320u << 20, bl::FS_XFS},
        {"mkfs.ext4 -q -F", 16u << 20, bl::FS_EXT4},
        {"mkfs.ext3 -q -F", 16u << 20, bl::FS_EXT3},
        {"mkfs.ext2 -q -F", 16u << 20, bl::FS_EXT2},
        {"mkswap -q", 16u << 20, bl::FS_SWAP},
        {"", 16u << 20, bl::FS_UNKOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        storagetest::LoopDevice loop(c.bytes);
        ASSERT_TRUE(loop.ok());
        if (*c.format != '\0') {
            ASSERT_EQ(0, storagetest::Shell(std::string(c.format) + " " + loop.device() + " >/dev/null 2>&1"));
        }
        int type = -7;
        EXPECT_EQ(0, bl::BlFsProbe::DeviceFileSystemType(loop.device(), &type));
        EXPECT_EQ(c.type, type);
    }

    // What the device held before counts for nothing once it is overwritten:
    // an ext4 volume that now carries XFS is XFS.
    storagetest::LoopDevice loop(320u << 20);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + loop.device() + " >/dev/null 2>&1"));
    int type = -7;
    ASSERT_EQ(0, bl::BlFsProbe::DeviceFileSystemType(loop.device(), &type));
    EXPECT_EQ(bl::FS_EXT4, type);
    ASSERT_EQ(0, storagetest::Shell("mkfs.xfs -q -f " + loop.device() + " >/dev/null 2>&1"));
    ASSERT_EQ(0, bl::BlFsProbe::DeviceFileSystemType(loop.device(), &type));
    EXPECT_EQ(bl::FS_XFS, type);
}

TEST(FsProbe, NoAnswerForWhatIsNoBlockDeviceOrCannotBeTold) {
    storagetest::TempDir dir;
    ASSERT_EQ(0, storagetest::Shell("truncate -s 1M " + dir.path() + "/file"));
    {
        bl::BlScriptedRunner nothing;  // no program may run for these
        for (const std::string& path : {std::string("/dev/no_such_device"), dir.path() + "/file", std::string("/dev/null"),
                                        std::string("/dev/../dev/null"), std::string("-p"), std::string("")}) {
            SCOPED_TRACE(path);
            int type = -7;
            EXPECT_EQ(-1, bl::BlFsProbe::DeviceFileSystemType(path, &type));
            EXPECT_EQ(-7, type);
        }
        EXPECT_TRUE(nothing.Calls().empty());
    }
    if (!storagetest::IsRoot()) return;
    storagetest::LoopDevice loop(16u << 20);
    ASSERT_TRUE(loop.ok());
    struct Case {
        int exit_code;
        std::string output;
        int result;
        int type;
    };
    const Case cases[] = {
        {0, "DEVNAME=x\nUUID=1\nTYPE=LVM2_member\n", 0, bl::FS_LVM2},
        {0, "DEVNAME=x\nTYPE=btrfs\n", 0, bl::FS_UNKOWN},
        {2, "", 0, bl::FS_UNKOWN},
        {8, "", -1, -7},  // two signatures compete
        {4, "", -1, -7},  // the device could not be read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        bl::BlScriptedRunner blkid;
        blkid.Add({"blkid", "-p", "-o", "export", loop.device()}, c.exit_code, c.output);
        int type = -7;
        EXPECT_EQ(c.result, bl::BlFsProbe::DeviceFileSystemType(loop.device(), &type));
        EXPECT_EQ(c.type, type);
        EXPECT_TRUE(blkid.Unmatched().empty());
    }
}

}  // namespace
