// Mounting, unmounting and the mount-table queries, on ext4 loop devices in a
// private mount namespace (each case runs in its own process).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_fs_op.h"
#include "libbasic/bl_sys_paths.h"
#include "storage_fixtures.h"

namespace {

// The entries of the kernel's mount table at `dir`, lowest first.
std::vector<std::string> SourcesAt(const std::string& dir) {
    std::vector<std::string> sources;
    // The kernel's own table is read directly here, not through the library and not under a
    // BlSysRootScope root, so it serves as an independent check on what the code under test
    // reports.
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, point;
        // The mount point is compared as plain text. A caller must therefore pass the resolved
        // path without a trailing slash; a blank would not match either, as the kernel writes it
        // as \040.
        if (fields >> source >> point && point == dir) sources.push_back(source);
    }
    return sources;
}

// Parent directories are not created and a failed open goes unnoticed, so a test makes the
// directories first. The stream closes on return, which puts the text in place for the next call
// that reads the file.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path.c_str());
    out << text;
}

// Gives each test its own directory and an ext4 file system on a loop device of its own. The file
// system fills the whole device, so _dev is what gets mounted, without a partition number.
class FsOpMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
        // The namespace has to be entered before the first mount, or the mounts would show up in
        // the running system. A skip here still leads to TearDown, which therefore relies on _dir
        // alone and not on _loop or _dev.
        if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";
        _loop.reset(new storagetest::LoopDevice(16u << 20));
        ASSERT_TRUE(_loop->ok());
        ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + _loop->device() + " >/dev/null 2>&1"));
        _dev = _loop->device();
    }
    // What a case mounted under its directory goes first, newest first:
    // the directory is removed (and the device detached) only once nothing
    // is mounted there, otherwise the mount points stay behind in /tmp.
    void TearDown() override {
        const std::string base = _dir.path();
        // With an empty base the prefix tested below would be "/", which matches every absolute
        // mount point, and the loop would go on to detach the whole system tree.
        if (base.empty()) return;
        std::vector<std::string> points;
        std::ifstream in("/proc/self/mounts");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string source, point;
            // The slash is part of the compared prefix: for a base of /tmp/x, both /tmp/x and
            // /tmp/x/a are taken, but /tmp/xy is not.
            if (fields >> source >> point && (point == base || point.compare(0, base.size() + 1, base + "/") == 0))
                points.push_back(point);
        }
        // The table lists mounts in the order they were made, so walking it backwards removes a
        // mount inside or on top of another before the one that carries it. MNT_DETACH lets this
        // work even while something is still in use.
        for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }

    // Members are destroyed in reverse order, so the loop device goes before the directory. Both
    // go after TearDown has removed the mounts that would keep them busy.
    storagetest::TempDir _dir;
    std::unique_ptr<storagetest::LoopDevice> _loop;
    std::string _dev;
    std::string _ext4 = "ext4";
};

TEST(FsOpChecks, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct TypeCase {
        const char* type;
        int expected;
    };
    // The type must match a known name exactly: another case, a trailing blank or a mere prefix
    // such as "ext" is refused.
    const TypeCase types[] = {{"ext4", 0}, {"xfs", 0}, {"vfat", 0}, {"nfs", 0},  {"EXT4", -1},
                              {"ext4 ", -1}, {"btrfs", -1}, {"", -1}, {"ext", -1}};
    for (const TypeCase& c : types) {
        std::string type = c.type;
        EXPECT_EQ(c.expected, bl::FsOp::verify_fstype(type)) << "[" << c.type << "]";
    }

    struct DevCase {
        const char* dev;
        int expected;
    };
    // A device is an absolute path or a server:/path source. Text with a leading dash would reach
    // mount as an option, and a line break cannot belong to a usable name.
    const DevCase devs[] = {{"/dev/sdb1", 0}, {"server:/export", 0}, {"", -1},
                            {"--bind", -1}, {"sdb1", -1}, {"/dev/sd\nb", -1}};
    for (const DevCase& c : devs) {
        std::string dev = c.dev;
        EXPECT_EQ(c.expected, bl::FsOp::verify_device(dev)) << "[" << c.dev << "]";
    }

    storagetest::TempDir dir;
    WriteFile(dir.path() + "/file", "x");
    struct PointCase {
        std::string point;
        int expected;
    };
    // There are three answers: 0 for an existing directory, 1 for well-formed text with no
    // directory behind it (missing, or a regular file), and -1 for unusable text. The 5000 slashes
    // exceed the Linux path limit of 4096.
    const PointCase points[] = {{dir.path(), 0},          {dir.path() + "/missing", 1}, {dir.path() + "/file", 1},
                                {"", -1},                 {"relative/dir", -1},         {std::string(5000, '/'), -1}};
    for (const PointCase& c : points) {
        std::string point = c.point;
        EXPECT_EQ(c.expected, bl::FsOp::verify_mountpoint(point)) << "[" << c.point.substr(0, 80) << "]";
    }

    // A remote source is only taken for nfs; the first failing check decides.
    std::string remote = "server:/export", mp = dir.path(), ext4 = "ext4", nfs = "nfs", bad = "btrfs";
    EXPECT_EQ(-1, bl::FsOp::verify_all(remote, mp, ext4));
    EXPECT_EQ(0, bl::FsOp::verify_all(remote, mp, nfs));
    std::string missing = dir.path() + "/missing", dev = "/dev/sdb1";
    // This pair fixes the order of the checks. The missing directory alone gives 1, but together
    // with a bad type the answer is -1, so the type is judged before the mount point.
    EXPECT_EQ(1, bl::FsOp::verify_all(dev, missing, ext4));
    EXPECT_EQ(-1, bl::FsOp::verify_all(dev, missing, bad));

    // No replies are scripted; the runner is here for its record of calls. An empty record at the
    // end shows that both mounts were refused before a command was started.
    bl::BlScriptedRunner nothing;
    std::string empty;
    EXPECT_EQ(-1, bl::FsOp::mountFileSystem(dev, mp, bad));
    EXPECT_EQ(-1, bl::FsOp::mountFileSystem(empty, mp, ext4));
    EXPECT_TRUE(nothing.Calls().empty());
}

TEST(FsOpChecks, DeviceNamesOfPaths) {
    storagetest::TempDir dir;
    // The target is not created, so the expected name has to come from the text of the link:
    // "../dm-3" gives "dm-3".
    ASSERT_EQ(0, symlink("../dm-3", (dir.path() + "/vg-lv").c_str()));
    WriteFile(dir.path() + "/sdb1", "");
    struct Case {
        std::string path;
        std::string name;
    };
    // A path that is no link, or does not exist at all, is no error: its last component is the
    // answer and the result is still 0.
    const Case cases[] = {{dir.path() + "/vg-lv", "dm-3"},  // one level of link
                          {dir.path() + "/sdb1", "sdb1"},
                          {dir.path() + "/gone", "gone"}};
    for (const Case& c : cases) {
        std::string path = c.path, name;
        EXPECT_EQ(0, bl::FsOp::fs_getDevByLinkDevPath(path, name)) << c.path;
        EXPECT_EQ(c.name, name) << c.path;
    }
}

TEST(FsOpChecks, TheTableAnswersForTheTopEntryAtTheDirectory) {
    storagetest::TempDir root;
    ASSERT_EQ(0, storagetest::Shell("mkdir -p " + root.path() + "/etc"));
    // The doubled backslash puts \040 into the file, the table's escape for a blank. /stack
    // appears twice, and the later line is the upper mount.
    WriteFile(root.path() + "/etc/mtab",
              "/dev/sdz1 /data ext4 rw 0 0\n"
              "tmpfs /scratch tmpfs rw 0 0\n"
              "server:/export /nfs nfs rw 0 0\n"
              "/dev/sdz1 /stack ext4 rw 0 0\n"
              "tmpfs /stack tmpfs rw 0 0\n"
              "/dev/sdz1 /with\\040blank ext4 rw 0 0\n"
              "/dev/sdz1 /other ext4 rw 0 0\n");
    bl::BlSysRootScope scope(root.path());
    bl::BlScriptedRunner nothing;  // none of these may unmount anything
    struct Case {
        const char* device;
        const char* point;
        int expected;
    };
    // Results: 2 means the asked device is on top at the directory, 3 that something else is, 0
    // that the table has no entry there, -1 that the directory text is empty. For /stack the last
    // entry is tmpfs, so /dev/sdz1 gets 3 although it is mounted underneath. A trailing slash
    // makes no difference, and "/" gives 0 because this table has no line for it.
    const Case cases[] = {
        {"/dev/sdz1", "/data", 2},   {"/dev/sdz1", "/data/", 2},  {"/dev/sdz2", "/empty", 0},
        {"/dev/sdz2", "/scratch", 3},  // tmpfs names no device node: never stale
        {"/dev/sdz2", "/nfs", 3},    {"/dev/sdz1", "/stack", 3},  // tmpfs lies over it
        {"/dev/sdz1", "/with blank", 2}, {"/dev/sdz1", "/", 0},
        {"/dev/sdz1", "", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, bl::FsOp::isMounted(c.device, c.point)) << c.device << " at " << c.point;
    }
    std::vector<std::string> points;
    ASSERT_EQ(0, bl::FsOp::getMountInfo("/dev/sdz1", &points));
    // Unlike isMounted, this query also lists covered mounts, so /stack is included. The points
    // come in table order with the blank decoded.
    EXPECT_EQ((std::vector<std::string>{"/data", "/stack", "/with blank", "/other"}), points);
    EXPECT_TRUE(nothing.Calls().empty());

    // This inner scope takes over from the one above until the test ends. Its root has no table,
    // and an unreadable table must be reported as -1, not as 0, which would read as "nothing
    // mounted".
    bl::BlSysRootScope none(root.path() + "/absent");
    EXPECT_EQ(-1, bl::FsOp::isMounted("/dev/sdz1", "/data"));
    EXPECT_EQ(-1, bl::FsOp::getMountInfo("/dev/sdz1", &points));
}

TEST_F(FsOpMounts, MountCreatesTheDirectoryAndASecondCallRunsNothing) {
    // Neither "new" nor "new/dir" exists yet, so the mount has to create more than one level.
    std::string point = _dir.path() + "/new/dir";
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(_dev, point, _ext4));
    EXPECT_EQ((std::vector<std::string>{_dev}), SourcesAt(point));
    EXPECT_EQ(2, bl::FsOp::isMounted(_dev, point + "/"));
    {
        // The scripted runner lives in this block alone, because the mount above must really
        // happen. The second call has to see from the table that its work is already done.
        bl::BlScriptedRunner nothing;
        EXPECT_EQ(0, bl::FsOp::mountFileSystem(_dev, point, _ext4));
        EXPECT_TRUE(nothing.Calls().empty());
    }
    // A single entry proves that the repeated call did not stack a second mount on the first.
    EXPECT_EQ((std::vector<std::string>{_dev}), SourcesAt(point));

    // A regular file where the mount point should be: nothing is mounted.
    std::string file = _dir.path() + "/file";
    WriteFile(file, "x");
    // verify_mountpoint answers 1 for a regular file just as for a missing directory, but only the
    // missing directory can be put right by creating it.
    EXPECT_EQ(-1, bl::FsOp::mountFileSystem(_dev, file, _ext4));
}

TEST_F(FsOpMounts, AnotherFileSystemAtThePointIsLeftAlone) {
    // Before, a tmpfs (whose "device" is no path) counted as stale: it was
    // detached lazily and the device mounted in its place.
    const std::string point = _dir.path();
    // mount(2) is called directly, so the foreign file system is there without any help from the
    // code under test.
    ASSERT_EQ(0, mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr));
    std::string mp = point;
    EXPECT_EQ(-1, bl::FsOp::mountFileSystem(_dev, mp, _ext4));
    EXPECT_EQ((std::vector<std::string>{"tmpfs"}), SourcesAt(point));

    // Nor is anything mounted over the root directory.
    bl::BlScriptedRunner nothing;
    std::string root = "/";
    // This asks the real table, where the root file system is mounted at "/" from something other
    // than the loop device, hence 3.
    EXPECT_EQ(3, bl::FsOp::isMounted(_dev, root));
    EXPECT_EQ(-1, bl::FsOp::mountFileSystem(_dev, root, _ext4));
    EXPECT_TRUE(nothing.Calls().empty());
    umount2(point.c_str(), MNT_DETACH);
}

// Before, an entry whose node had gone (as after lvrename) counted as stale
// although its file system was live: it was detached and another device
// mounted in its place.
TEST_F(FsOpMounts, AVanishedNodeWhoseDeviceLivesOnIsInUse) {
    struct stat st;
    ASSERT_EQ(0, stat(_dev.c_str(), &st));
    // The process id keeps test processes that run at the same time from clashing over the node's
    // name.
    const std::string node = "/dev/wlfsop-stale-" + std::to_string(getpid());
    if (mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) GTEST_SKIP() << "cannot make a node under /dev";
    std::string point = _dir.path();
    // The mount result is kept and checked only after the unlink; an assertion in between would
    // leave the node behind in /dev. The mount itself survives, since the kernel holds the device
    // and not its name.
    const int mounted = mount(node.c_str(), point.c_str(), "ext4", 0, nullptr);
    unlink(node.c_str());
    ASSERT_EQ(0, mounted);
    ASSERT_EQ((std::vector<std::string>{node}), SourcesAt(point));

    storagetest::LoopDevice second(16u << 20);
    ASSERT_TRUE(second.ok());
    // The second device gets a valid file system of its own, so that the refusal below is due to
    // the occupied directory and not to a device that could not be mounted anyway.
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + second.device() + " >/dev/null 2>&1"));
    std::string dev2 = second.device();
    EXPECT_EQ(3, bl::FsOp::isMounted(dev2, point));
    EXPECT_EQ(-1, bl::FsOp::mountFileSystem(dev2, point, _ext4));
    EXPECT_EQ((std::vector<std::string>{node}), SourcesAt(point));
    umount2(point.c_str(), MNT_DETACH);
}

// Only an entry whose device is gone as well is detached.
TEST(FsOpChecks, StaleOnlyWhenTheDeviceNumberIsGoneToo) {
    storagetest::TempDir root;
    // Of the two device numbers used below, 8:33 gets a sysfs entry and 259:40000 does not. That
    // is the difference between a device that lives on and one that is gone.
    ASSERT_EQ(0, storagetest::Shell("mkdir -p " + root.path() + "/etc " + root.path() + "/proc/self " +
                                    root.path() + "/sys/dev/block/8:33"));
    WriteFile(root.path() + "/etc/mtab",
              "/dev/wl-gone-a /stale ext4 rw 0 0\n/dev/wl-gone-b /renamed ext4 rw 0 0\n");
    // The third field is the device number. It ties /stale to 259:40000 and /renamed to 8:33,
    // while neither device node named in the table exists.
    WriteFile(root.path() + "/proc/self/mountinfo",
              "30 1 259:40000 / /stale rw - ext4 /dev/wl-gone-a rw\n"
              "31 1 8:33 / /renamed rw - ext4 /dev/wl-gone-b rw\n");
    bl::BlSysRootScope scope(root.path());
    bl::BlScriptedRunner runner;
    runner.Add({"umount", "-l", "/stale"}, 0, "");
    // The live entry is asked about first, while the record is still empty, so the first command
    // recorded later can only belong to /stale.
    EXPECT_EQ(3, bl::FsOp::isMounted("/dev/sdz1", "/renamed"));
    EXPECT_TRUE(runner.Calls().empty());
    // The result is left unchecked: the scripted umount does not change the table file, which
    // still lists /stale afterwards. What counts is the command that was run.
    bl::FsOp::isMounted("/dev/sdz1", "/stale");
    ASSERT_FALSE(runner.Calls().empty());
    EXPECT_EQ((std::vector<std::string>{"umount", "-l", "/stale"}), runner.Calls()[0]);
}

// Before, the mount point was compared as text: through a symbolic link a
// mount that succeeded was reported failed, and a retry stacked a second one.
TEST_F(FsOpMounts, AMountPointThroughASymbolicLinkIsTheSameDirectory) {
    std::string real = _dir.path() + "/real";
    ASSERT_EQ(0, mkdir(real.c_str(), 0755));
    std::string link = _dir.path() + "/link";
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(_dev, link, _ext4));
    EXPECT_EQ(0, bl::FsOp::mountFileSystem(_dev, link, _ext4));
    // The kernel records the resolved path, so the entry has to be looked up under the real
    // directory and not under the link.
    EXPECT_EQ((std::vector<std::string>{_dev}), SourcesAt(real));
    EXPECT_EQ(2, bl::FsOp::isMounted(_dev, link));
    // Data volumes carry no device nodes or set-user-id programs for us.
    std::ifstream in("/proc/self/mounts");
    std::string line, options;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, point, type;
        if (fields >> source >> point >> type >> options && point == real) break;
        // Clearing after each line that does not match leaves the options empty if the mount is
        // never found, so both checks below fail instead of passing on another mount's options.
        options.clear();
    }
    EXPECT_NE(std::string::npos, options.find("nosuid")) << options;
    EXPECT_NE(std::string::npos, options.find("nodev")) << options;
    umount2(real.c_str(), MNT_DETACH);
}

TEST_F(FsOpMounts, UnmountTakesOnlyTheTopOfAStack) {
    // Before, the unmount request was followed by the umount program, which
    // took the ext4 below the tmpfs as well.
    std::string point = _dir.path();
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(_dev, point, _ext4));
    ASSERT_EQ(0, mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr));
    // The stack is confirmed first: ext4 below, tmpfs on top. Each unmount that follows must
    // shorten this list by exactly one.
    ASSERT_EQ((std::vector<std::string>{_dev, "tmpfs"}), SourcesAt(point));

    EXPECT_EQ(0, bl::FsOp::umountFileSystem(point, 0));
    EXPECT_EQ((std::vector<std::string>{_dev}), SourcesAt(point));
    EXPECT_EQ(2, bl::FsOp::isMounted(_dev, point));
    EXPECT_EQ(0, bl::FsOp::umountFileSystem(point, 0));
    EXPECT_TRUE(SourcesAt(point).empty());

    // Nothing left there: the unmount fails, and the driver says so.
    EXPECT_EQ(-1, bl::FsOp::umountFileSystem(point, 0));
    // The driver gets the mount point as its first argument, with no program name in front.
    // &point[0] supplies the writable char* it takes, valid as long as point is not changed.
    char* args[] = {&point[0]};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, bl::testUmount(1, args));
    EXPECT_EQ("failed to mount", testing::internal::GetCapturedStdout());
    // Reading the captured text also ends the capture, so it has to be started again for the
    // second call. An argument count of 0 is refused even though args holds an entry.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, bl::testUmount(0, args));
    EXPECT_EQ("invalid input", testing::internal::GetCapturedStdout());
}

TEST_F(FsOpMounts, ALinkToTheDeviceIsTheSameDeviceAFileOfTheSameNameIsNot) {
    std::string point = _dir.path() + "/a";
    std::string second = _dir.path() + "/b";
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(_dev, point, _ext4));
    ASSERT_EQ(0, bl::FsOp::mountFileSystem(_dev, second, _ext4));

    storagetest::TempDir names;
    const std::string link = names.path() + "/vg-lv";
    ASSERT_EQ(0, symlink(_dev.c_str(), link.c_str()));
    // This takes the device's last component with its slash: /dev/loop5 gives "/loop5", and so a
    // regular file named loop5 in the other directory. A comparison by name alone would confuse
    // the two.
    const std::string lookalike = names.path() + _dev.substr(_dev.rfind('/'));
    WriteFile(lookalike, "");

    EXPECT_EQ(2, bl::FsOp::isMounted(link, point));
    EXPECT_EQ(3, bl::FsOp::isMounted(lookalike, point));
    EXPECT_EQ(0, bl::FsOp::checkIsDevLinkFile(link, _dev.c_str()));
    EXPECT_EQ(-1, bl::FsOp::checkIsDevLinkFile(lookalike, _dev.c_str()));

    std::vector<std::string> points;
    ASSERT_EQ(0, bl::FsOp::getMountInfo(link, &points));
    EXPECT_EQ((std::vector<std::string>{point, second}), points);
    // Emptied first, so that the two points found through the link cannot be mistaken for an
    // answer about the lookalike.
    points.clear();
    ASSERT_EQ(0, bl::FsOp::getMountInfo(lookalike, &points));
    EXPECT_TRUE(points.empty());

    EXPECT_EQ(0, bl::FsOp::umountFileSystem(second, 0));
    EXPECT_EQ(0, bl::FsOp::umountFileSystem(point, 0));
}

}  // namespace
