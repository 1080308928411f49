// The raw volume on real loop devices: bounded transfers, checked flush on
// close, mount points, and Lock (unmount and exclusive open) in a private
// mount namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_volume_linux.h"
#include "storage_fixtures.h"

namespace {

typedef std::vector<std::string> Argv;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// just the helper and the test would go on. The do-while makes it a single statement.
#define REQUIRE_ROOT()                                                        \
    do {                                                                      \
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)"; \
    } while (0)

bool Mounted(const std::string& mount_point) {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    std::string escaped;
    // The kernel writes a blank in a path as \040, so the path is put in the same form before the
    // search.
    for (char c : mount_point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    while (std::getline(in, line)) {
        // The blanks on both sides tie the match to a whole field: /mnt/a is not found in a line
        // for /mnt/ab.
        if (line.find(" " + escaped + " ") != std::string::npos) return true;
    }
    return false;
}

// The file system type on top at the mount point (the last mount there).
std::string TopFileSystem(const std::string& mount_point) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string top;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // Field 4, counted from 0, is the mount point. It is compared as the kernel prints it, so
        // the caller's path must contain nothing the kernel escapes, such as a blank.
        if (w.size() < 5 || w[4] != mount_point) continue;
        // The number of optional fields varies from line to line, so the type cannot be read at a
        // fixed place. It is the word after the lone dash. Later lines overwrite earlier ones,
        // which leaves the topmost mount.
        for (size_t i = 5; i + 1 < w.size(); ++i) {
            if (w[i] == "-") top = w[i + 1];
        }
    }
    return top;
}

// The descriptor of this process open on `path`, -1 when there is none.
int DescriptorOn(const std::string& path) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not add a terminating zero, hence the byte kept free for it. The entries
        // "." and ".." are no links, fail here and are passed over.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // The directory stream has a descriptor in this list too and is left out, since it is gone
        // once the function returns.
        if (path == target && atoi(entry->d_name) != dirfd(dir)) found = atoi(entry->d_name);
    }
    closedir(dir);
    return found;
}

TEST(VolumeTransfer, BoundsOnA4096ByteDevice) {
    REQUIRE_ROOT();
    storagetest::LoopDevice loop(4096);
    ASSERT_TRUE(loop.ok());
    bl::BlVolumeLinux volume(loop.device());
    ASSERT_TRUE(volume.Open(false));
    ASSERT_EQ(4096, volume.GetSize());

    std::vector<char> buf(8192, 'w');
    // A transfer is allowed when offset and length are not negative and their sum is at most 4096:
    // 3584 + 512 just fits, 3585 + 512 is one byte too many, and length 0 at offset 4096 is still
    // valid. The LLONG_MAX rows would overflow if the two were simply added.
    struct Case {
        bool write;
        int64_t offset;
        int64_t length;
        bool ok;
    } const cases[] = {
        {false, 0, 512, true},         {false, 3584, 512, true},   {false, 4095, 1, true},
        {false, 4096, 0, true},        {false, 3585, 512, false},  {false, 4096, 1, false},
        {false, -1, 1, false},         {false, 0, -1, false},      {false, 0, 4097, false},
        {false, LLONG_MAX, 1, false},  {false, 1, LLONG_MAX, false},
        // Cut to 32 bits, this length would be 4096 and fit.
        {false, 0, (1LL << 32) + 4096, false},
        {true, 0, 512, true},          {true, 3584, 512, true},    {true, 4095, 1, true},
        {true, 3585, 512, false},      {true, 4096, 1, false},     {true, -512, 512, false},
        {true, 0, -512, false},        {true, 0, (1LL << 32) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.write ? "write " : "read ") + std::to_string(c.offset) + " " +
                     std::to_string(c.length));
        // The volume is closed before the checksum so that data from the previous row has been
        // flushed and no descriptor is open while the device is read.
        ASSERT_TRUE(volume.Close());
        const uint64_t before = storagetest::Checksum(loop.device());
        ASSERT_TRUE(volume.Open(false));
        // The marker -7 shows whether the count was touched: a refused transfer must leave it
        // alone.
        int64_t done = -7;
        const bool ok = c.write ? volume.Write(buf.data(), c.offset, c.length, &done)
                                : volume.Read(buf.data(), c.offset, c.length, &done);
        EXPECT_EQ(c.ok, ok);
        if (c.ok) {
            EXPECT_EQ(c.length, done);
        } else {
            EXPECT_EQ(-7, done);
            ASSERT_TRUE(volume.Close());
            // A refused write must not have stored even the part that would have fitted.
            EXPECT_EQ(before, storagetest::Checksum(loop.device()));
            ASSERT_TRUE(volume.Open(false));
        }
    }
    // What was written lands at its offset.
    const char mark[] = "last";
    int64_t done = 0;
    // 4092 + 4 reaches exactly the end of the device, so this also covers the last bytes.
    ASSERT_TRUE(volume.Write(const_cast<char*>(mark), 4092, 4, &done));
    char back[4] = {0};
    ASSERT_TRUE(volume.Read(back, 4092, 4, &done));
    EXPECT_EQ(0, memcmp(mark, back, 4));
    EXPECT_TRUE(volume.Close());
}

TEST(VolumeTransfer, OffsetsBeyondFourGibibytesAreNotCut) {
    REQUIRE_ROOT();
    storagetest::LoopDevice loop((5ULL << 30) + 8192);
    ASSERT_TRUE(loop.ok());
    const int64_t offset = (4LL << 30) + 4096;  // cut to 32 bits: 4096
    {
        // The mark goes straight into the image file, so that the read is checked without relying
        // on Write. If both cut the offset to 32 bits in the same way, a round trip through the
        // volume would hide it.
        const int fd = open(loop.image().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(8, pwrite(fd, "far-mark", 8, offset));
        close(fd);
    }
    bl::BlVolumeLinux volume(loop.device());
    ASSERT_TRUE(volume.Open(true));
    EXPECT_EQ(static_cast<int64_t>((5ULL << 30) + 8192), volume.GetSize());
    char back[8] = {0};
    int64_t done = 0;
    ASSERT_TRUE(volume.Read(back, offset, 8, &done));
    EXPECT_EQ(8, done);
    EXPECT_EQ(0, memcmp("far-mark", back, 8));
}

TEST(VolumeOpen, StatesAndFailures) {
    bl::BlVolumeLinux missing("/dev/wardlen-no-such-device");
    // Before any Open the size is 0, not an error value.
    EXPECT_EQ(0, missing.GetSize());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.Open(true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Open failed: snap_name = /dev/wardlen-no-such-device"));
    char buf[16];
    int64_t done = 0;
    // Even an empty read fails on a closed volume, though on an open one a length of 0 is
    // accepted. Close and UnLock, in contrast, succeed when there is nothing to close.
    EXPECT_FALSE(missing.Read(buf, 0, 0, &done));  // closed object
    EXPECT_TRUE(missing.Close());
    EXPECT_TRUE(missing.UnLock());

    // The skip stands here and not at the top because the checks above need no loop device and can
    // run for any user.
    REQUIRE_ROOT();
    storagetest::LoopDevice loop(8192);
    ASSERT_TRUE(loop.ok());
    bl::BlVolumeLinux volume(loop.device());
    ASSERT_TRUE(volume.Open(true));
    // Opening again closes the first descriptor: none is left behind.
    const int probe = open("/dev/null", O_RDONLY);
    close(probe);
    ASSERT_TRUE(volume.Open(true));
    // open returns the lowest free number, so two probes reveal a leak. If the device has 5, the
    // first probe gets 6; after a clean reopening the second gets 6 again, while a descriptor left
    // behind would push it to 7.
    const int probe2 = open("/dev/null", O_RDONLY);
    close(probe2);
    EXPECT_EQ(probe, probe2);
    // A volume opened with true refuses writes although the range is valid.
    EXPECT_FALSE(volume.Write(buf, 0, 16, &done));  // read-only descriptor
    EXPECT_TRUE(volume.Close());
    EXPECT_FALSE(volume.Read(buf, 0, 16, &done));
}

TEST(VolumeOpen, DescriptorZeroIsAnOpenDevice) {
    REQUIRE_ROOT();
    storagetest::LoopDevice loop(8192);
    ASSERT_TRUE(loop.ok());
    // With standard input closed, the device gets descriptor 0.
    const int saved = dup(0);
    // Keeps a copy of standard input to put back later. From the close until the dup2, results are
    // just collected in variables; an assertion that returned in between would leave the following
    // tests without descriptor 0.
    ASSERT_GE(saved, 0);
    close(0);
    bl::BlVolumeLinux volume(loop.device());
    const bool opened = volume.Open(false);
    struct stat st;
    // Confirms that the device really landed on 0, without which the rest would prove nothing
    // about that case.
    const bool on_zero = fstat(0, &st) == 0 && S_ISBLK(st.st_mode);
    char buf[512] = {'z'};
    int64_t done = 0;
    const bool wrote = volume.Write(buf, 0, 512, &done);
    const bool closed = volume.Close();
    // F_GETFD fails on a number that is not open, so -1 means that Close did not mistake 0 for "no
    // descriptor".
    const bool zero_closed = fcntl(0, F_GETFD) == -1;
    dup2(saved, 0);
    close(saved);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(on_zero);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(512, done);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(zero_closed);
}

// No program the agent starts inherits a device it holds open.
TEST(VolumeOpen, DescriptorsAreClosedOnExec) {
    REQUIRE_ROOT();
    storagetest::LoopDevice loop(8192);
    ASSERT_TRUE(loop.ok());
    const char* const ways[] = {"Open(true)", "Open(false)", "Lock()"};
    // The elements become std::string copies, so the comparisons below look at the text and not at
    // pointers.
    for (const std::string way : ways) {
        SCOPED_TRACE(way);
        bl::BlVolumeLinux volume(loop.device());
        ASSERT_TRUE(way == "Open(true)" ? volume.Open(true) : way == "Open(false)" ? volume.Open(false) : volume.Lock());
        // The volume offers no access to its descriptor here, so it is found by its path among
        // those of the process.
        const int fd = DescriptorOn(loop.device());
        ASSERT_GE(fd, 0);
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(volume.Close());
    }
}

// The size is the size of the device the descriptor holds: a link that
// names another device by the time of the lock gives that device's size.
TEST(VolumeOpen, TheSizeComesFromTheDescriptor) {
    REQUIRE_ROOT();
    storagetest::LoopDevice small(64 << 10);
    storagetest::LoopDevice large(128 << 10);
    ASSERT_TRUE(small.ok() && large.ok());
    storagetest::TempDir dir;
    const std::string link = dir.path() + "/target";
    ASSERT_EQ(0, symlink(small.device().c_str(), link.c_str()));
    bl::BlVolumeLinux volume(link);
    ASSERT_TRUE(volume.Open(true));
    EXPECT_EQ(64 << 10, volume.GetSize());
    // symlink does not replace an existing name, so the old link has to go first.
    ASSERT_EQ(0, unlink(link.c_str()));
    ASSERT_EQ(0, symlink(large.device().c_str(), link.c_str()));
    // The link already names the larger device when Lock begins, so what is checked and what is
    // opened are the same and the lock succeeds. Lock opens the path anew, and the size changes
    // from 64 KiB to 128 KiB with it.
    ASSERT_TRUE(volume.Lock());
    EXPECT_EQ(128 << 10, volume.GetSize());
    EXPECT_TRUE(volume.UnLock());
    // Locked without an Open before.
    bl::BlVolumeLinux fresh(small.device());
    ASSERT_TRUE(fresh.Lock());
    EXPECT_EQ(64 << 10, fresh.GetSize());
}

// Replaces the unmount programs: "umount" re-points the link (as a process
// racing the lock could) and empties the mount table.
class RepointOnUmount : public bl::IBlCommandRunner {
public:
    // Constructing the object installs it as the runner for the whole process. _previous is
    // declared last, so the strings are ready by the time the object is handed over.
    RepointOnUmount(const std::string& link, const std::string& target, const std::string& mtab)
        : _link(link), _target(target), _mtab(mtab), _previous(bl::BlSetCommandRunner(this)) {}
    // Puts the earlier runner back, so the object must not outlive a runner that was set after it.
    ~RepointOnUmount() { bl::BlSetCommandRunner(_previous); }
    bool Run(const std::vector<std::string>& argv, const bl::BlCommandOptions&,
             bl::BlCommandResult* result) override {
        calls.push_back(argv);
        if (!argv.empty() && argv[0] == "umount") {
            unlink(_link.c_str());
            if (symlink(_target.c_str(), _link.c_str()) != 0) return false;
            // Opening with trunc and dropping the stream at once empties the file, so the device
            // no longer appears as mounted and Lock goes on to its open.
            std::ofstream(_mtab.c_str(), std::ios::trunc);
        }
        // Every command is reported as having run and ended with status 0, though no program is
        // started.
        result->started = true;
        result->complete = true;
        result->wait_status = 0;
        return true;
    }
    std::vector<Argv> calls;

private:
    std::string _link;
    std::string _target;
    std::string _mtab;
    bl::IBlCommandRunner* _previous;
};

// A link re-pointed between the guard's check and the exclusive open (here
// while the device is unmounted) is refused, and what it names now is never
// opened.
TEST(VolumeLockRace, ALinkRepointedAfterTheCheckIsNeverOpened) {
    REQUIRE_ROOT();
    storagetest::LoopDevice checked(64 << 10);
    storagetest::LoopDevice other(64 << 10);
    ASSERT_TRUE(checked.ok() && other.ok());
    storagetest::TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct stat st;
    ASSERT_EQ(0, stat(checked.device().c_str(), &st));
    // Major and minor in the form mountinfo uses, so that the line added below refers to the
    // checked device.
    const std::string devno = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));

    const std::string link = dir.path() + "/target";
    const std::string mount_point = dir.path() + "/mnt";
    // The machine's tables, with the checked device mounted through the link.
    const std::string root = dir.path() + "/root";
    // mountinfo is copied because a line is added to it; the other tables are links to the real
    // ones.
    ASSERT_EQ(0, storagetest::Shell("mkdir -p '" + root + "/etc' '" + root + "/proc/self' && "
                                    "cat /proc/self/mountinfo > '" + root + "/proc/self/mountinfo' && "
                                    "ln -s /proc/swaps /proc/cmdline '" + root + "/proc/' && "
                                    "ln -s /sys '" + root + "/sys' && ln -s /etc/fstab '" + root + "/etc/fstab'"));
    // Device number, mount point and source agree with the mtab line written in each round. The
    // device is not really mounted; the tables alone say so, and that is enough to make Lock call
    // umount.
    std::ofstream(root + "/proc/self/mountinfo", std::ios::app)
        << "999 1 " << devno << " / " << mount_point << " rw,relatime - ext4 " << link << " rw\n";
    bl::BlSysRootScope scope(root);

    // Two kinds of target show an unwanted open in different ways: the block device by a
    // descriptor or a changed checksum, the FIFO by its watch.
    const std::string targets[] = {other.device(), fifo};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // Written anew in each round because the runner emptied it in the previous one. The
        // temporary stream closes at the end of the statement, so the line is on file before Lock
        // reads it.
        std::ofstream(root + "/etc/mtab") << link << " " << mount_point << " ext4 rw 0 0\n";
        unlink(link.c_str());
        ASSERT_EQ(0, symlink(checked.device().c_str(), link.c_str()));
        storagetest::FifoWatch watch(fifo);
        ASSERT_TRUE(watch.ok());
        const uint64_t before = storagetest::Checksum(other.device());
        RepointOnUmount runner(link, target, root + "/etc/mtab");
        // Starts as true so that the expected false has to come from Lock.
        bool locked = true;
        int other_fd = -1;
        {
            bl::BlVolumeLinux volume(link);
            locked = volume.Lock();
            // Looked up while the volume still exists; after the block its destructor could have
            // closed a descriptor that was wrongly opened.
            other_fd = DescriptorOn(other.device());
        }
        EXPECT_FALSE(locked);
        // Shows that the link was in fact switched in the middle of Lock. Without this the test
        // would also pass if Lock gave up before it unmounted anything.
        EXPECT_EQ(1, std::count(runner.calls.begin(), runner.calls.end(), (Argv{"umount", mount_point})));
        EXPECT_LT(other_fd, 0);
        EXPECT_FALSE(watch.OpenedForWriting());
        EXPECT_EQ(before, storagetest::Checksum(other.device()));
    }
}

TEST(VolumeClose, AFailedFlushFailsTheClose) {
    REQUIRE_ROOT();
    // The device's image lies on a file system too small for it: the data
    // is accepted into the cache but cannot reach the image.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 10;
        if (storagetest::EnterPrivateMountNamespace()) {
            storagetest::TempDir dir;
            if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") == 0) {
                {
                    // A 4 MiB image on a 64 KiB file system: the device looks large enough, but
                    // the 1 MiB written below cannot be stored. The inner block ends the loop
                    // device before the unmount, which would otherwise find the file system in
                    // use.
                    storagetest::LoopDevice loop(4 << 20, "", dir.path());
                    code = 11;
                    if (loop.ok()) {
                        bl::BlVolumeLinux volume(loop.device());
                        std::vector<char> data(1 << 20, 'd');
                        int64_t done = 0;
                        code = 12;
                        if (volume.Open(false) && volume.Write(data.data(), 0, 1 << 20, &done)) {
                            // Close has to return false here, so a success becomes code 1 and a
                            // failure code 0.
                            code = volume.Close() ? 1 : 0;
                        }
                    }
                }
                umount(dir.path().c_str());
            }
        }
        // _exit leaves without running the exit handlers or flushing the output buffers inherited
        // from the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: Close reported success; 1x: set-up failed";
}

TEST(VolumeNames, PathFromName) {
    // Among these names, one without a slash goes to /dev/mapper when it contains a dash, except
    // for dm-3, a kernel name. Names that contain a slash just get the missing /dev/ in front.
    struct {
        const char* name;
        const char* path;
    } const cases[] = {{"sdb1", "/dev/sdb1"},
                       {"dm-3", "/dev/dm-3"},
                       {"centos-root", "/dev/mapper/centos-root"},
                       {"/dev/sda", "/dev/sda"},
                       {"mapper/vg-lv", "/dev/mapper/vg-lv"},
                       {"/dev/mapper/vg--data-lv", "/dev/mapper/vg--data-lv"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.path, bl::BlVolumeLinux::GetVolumePathByName(c.name)) << c.name;
    }
}

TEST(VolumeMountPoint, FromTheMountTable) {
    storagetest::TempDir root;
    ASSERT_EQ(0, mkdir((root.path() + "/etc").c_str(), 0755));
    // sdb1 is listed twice and the first line wins, with \040 turned back into a blank. sdb10 is
    // there to catch a comparison by prefix.
    std::ofstream((root.path() + "/etc/mtab").c_str())
        << "/dev/mapper/vg-root / ext4 rw 0 0\n"
        << "/dev/sdb1 /mnt/with\\040blank ext4 rw 0 0\n"
        << "/dev/sdb1 /mnt/second ext4 rw 0 0\n"
        << "/dev/sdb10 /mnt/ten ext4 rw 0 0\n";
    bl::BlSysRootScope scope(root.path());
    EXPECT_EQ("/mnt/with blank", bl::BlVolumeLinux("/dev/sdb1").GetMountPoint());
    EXPECT_EQ("/mnt/ten", bl::BlVolumeLinux("/dev/sdb10").GetMountPoint());
    // The table knows the volume as /dev/mapper/vg-root, and nothing under this root connects that
    // name with dm-0.
    EXPECT_EQ("", bl::BlVolumeLinux("/dev/dm-0").GetMountPoint());
    EXPECT_EQ("", bl::BlVolumeLinux("/dev/sdc").GetMountPoint());
    // The inner scope points to a directory that does not exist, so a missing table gives an empty
    // answer as well.
    bl::BlSysRootScope missing(root.path() + "/none");
    EXPECT_EQ("", bl::BlVolumeLinux("/dev/sdb1").GetMountPoint());
}

TEST(VolumeMountPoint, FromTheListerOutput) {
    // The lister path is a setting of the whole process and is put back at the end.
    const std::string saved = bl::BlStorageSettings::ListerPath();
    bl::BlStorageSettings::SetListerPath("/test/lister");
    // Output is accepted only as one JSON object with a single device whose mountpoint is a
    // string. Two devices give no answer because neither can be preferred, and a child's mount
    // point does not count for its parent.
    struct Case {
        const char* what;
        int exit_code;
        const char* output;
        const char* mount_point;
    } const cases[] = {
        {"mounted", 0, "{\"blockdevices\":[{\"name\":\"sdb1\",\"mountpoint\":\"/data\"}]}", "/data"},
        {"not mounted", 0, "{\"blockdevices\":[{\"name\":\"sdb1\",\"mountpoint\":null}]}", ""},
        {"no member", 0, "{\"blockdevices\":[{\"name\":\"sdb1\"}]}", ""},
        {"two devices", 0,
         "{\"blockdevices\":[{\"mountpoint\":\"/a\"},{\"mountpoint\":\"/b\"}]}", ""},
        {"children ignored", 0,
         "{\"blockdevices\":[{\"mountpoint\":null,\"children\":[{\"mountpoint\":\"/c\"}]}]}", ""},
        {"not JSON", 0, "NAME MOUNTPOINT\nsdb1 /data\n", ""},
        {"trailing text", 0, "{\"blockdevices\":[{\"mountpoint\":\"/a\"}]} x", ""},
        {"array root", 0, "[1,2]", ""},
        {"devices not an array", 0, "{\"blockdevices\":{\"mountpoint\":\"/a\"}}", ""},
        {"element not an object", 0, "{\"blockdevices\":[\"/a\"]}", ""},
        {"mountpoint a number", 0, "{\"blockdevices\":[{\"mountpoint\":7}]}", ""},
        {"mountpoint an array", 0, "{\"blockdevices\":[{\"mountpoint\":[\"/a\"]}]}", ""},
        {"empty output", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bl::BlScriptedRunner runner;
        runner.Add(Argv{"/test/lister", "-J", "/dev/sdb1"}, c.exit_code, c.output);
        EXPECT_EQ(c.mount_point, bl::BlVolumeLinux("sdb1").GetMountPoint2());
        // Many rows expect an empty result, which a command that was never answered would give
        // too. This check makes sure the scripted output was really used.
        EXPECT_TRUE(runner.Unmatched().empty());
    }
    {
        // A name that would reach the lister as an option is refused.
        bl::BlScriptedRunner runner;
        // The first name starts with a dash, the second climbs out of /dev with "..". Both must be
        // turned down before any command is run.
        EXPECT_EQ("", bl::BlVolumeLinux("--output-all/dev").GetMountPoint2());
        EXPECT_EQ("", bl::BlVolumeLinux("/dev/../etc").GetMountPoint2());
        EXPECT_TRUE(runner.Calls().empty());
    }
    bl::BlStorageSettings::SetListerPath(saved);
}

// ------------------------------------------------------------------ Lock

class VolumeLock : public ::testing::Test {
protected:
    // A skip or failed assertion in SetUp keeps the test body from running, but TearDown still
    // follows. That is why the mounted list and the loop pointer must be usable when nothing was
    // set up.
    void SetUp() override {
        REQUIRE_ROOT();
        if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace";
        loop.reset(new storagetest::LoopDevice(16 << 20, "msdos"));
        if (!loop->ok()) GTEST_SKIP() << "no loop device";
        part = loop->Partition(1);
        ASSERT_FALSE(part.empty());
        ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + part + " >/dev/null 2>&1"));
    }
    void TearDown() override {
        // Paths that Lock has already unmounted fail here and the result is ignored. The mounts
        // have to go before the loop device they rest on, and before dirs removes its directory.
        for (const std::string& dir : mounted) umount2(dir.c_str(), MNT_DETACH);
        loop.reset();
    }
    // Mounts the partition once more and returns the directory, or an empty string on failure.
    // Successful mounts are noted for TearDown.
    std::string MountAt(const std::string& dir) {
        mkdir(dir.c_str(), 0755);
        if (mount(part.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) return "";
        mounted.push_back(dir);
        return dir;
    }

    std::unique_ptr<storagetest::LoopDevice> loop;
    std::string part;
    storagetest::TempDir dirs;
    std::vector<std::string> mounted;
};

TEST_F(VolumeLock, UnmountsEveryMountPointAndOpensExclusively) {
    const std::string a = MountAt(dirs.path() + "/first");
    const std::string b = MountAt(dirs.path() + "/with blank");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(Mounted(b));

    const std::string saved = bl::BlStorageSettings::ListerPath();
    bl::BlStorageSettings::SetListerPath(storagetest::ProjectLister());
    bl::BlVolumeLinux volume(part);
    EXPECT_EQ(a, volume.GetMountPoint());
    const std::string listed = volume.GetMountPoint2();
    // The lister may name either mount, while the mount table gives the one made first.
    EXPECT_TRUE(listed == a || listed == b) << listed;
    bl::BlStorageSettings::SetListerPath(saved);

    ASSERT_TRUE(volume.Open(true));
    const int64_t size = volume.GetSize();
    // 16 MiB less the 1 MiB in front of the partition.
    EXPECT_EQ(15 << 20, size);
    ASSERT_TRUE(volume.Lock());
    EXPECT_FALSE(Mounted(a));
    EXPECT_FALSE(Mounted(b));
    EXPECT_EQ(size, volume.GetSize());
    // Held exclusively: nobody else can claim the device now.
    const int other = open(part.c_str(), O_RDONLY | O_EXCL);
    EXPECT_LT(other, 0);
    if (other >= 0) close(other);
    char buf[512] = {'L'};
    int64_t done = 0;
    // The volume was opened read-only above; after Lock it accepts writes, because Lock opened the
    // device again.
    EXPECT_TRUE(volume.Write(buf, 0, 512, &done));
    EXPECT_TRUE(volume.UnLock());
    const int after = open(part.c_str(), O_RDONLY | O_EXCL);
    EXPECT_GE(after, 0);
    if (after >= 0) close(after);
}

// A mount point with another file system over it (a network share, a
// tmpfs) is not the device's to clear: nobody working there is killed and
// nothing there is unmounted, while the device's uncovered mount points
// still come off. The device stays mounted, so the lock fails.
TEST_F(VolumeLock, LeavesAMountPointWithAnotherFileSystemOverItAlone) {
    const std::string covered = MountAt(dirs.path() + "/covered");
    const std::string uncovered = MountAt(dirs.path() + "/uncovered");
    ASSERT_FALSE(covered.empty());
    ASSERT_FALSE(uncovered.empty());
    ASSERT_EQ(0, mount("tmpfs", covered.c_str(), "tmpfs", 0, "size=64k"));
    // The directory is now in the list twice, once for each layer, since one umount2 call removes
    // one mount.
    mounted.push_back(covered);
    ASSERT_EQ("tmpfs", TopFileSystem(covered));
    // Someone working in the file system on top: "fuser -k" on the mount
    // point would kill it.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t worker = fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        close(ready[0]);
        const char ok = chdir(covered.c_str()) == 0 ? 'y' : 'n';
        // The byte is sent after chdir, so the parent does not start the lock before the worker is
        // inside the upper file system.
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        for (;;) pause();
    }
    // With this copy closed, the read below returns 0 instead of hanging if the worker ends early.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    ASSERT_EQ('y', ok);

    bl::BlVolumeLinux volume(part);
    EXPECT_FALSE(volume.Lock());
    EXPECT_EQ("tmpfs", TopFileSystem(covered));
    EXPECT_FALSE(Mounted(uncovered));
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still running.
    EXPECT_EQ(0, waitpid(worker, &status, WNOHANG)) << "the worker on top was killed";
    // The worker waits for ever by itself, so it has to be killed and collected here.
    kill(worker, SIGKILL);
    waitpid(worker, &status, 0);
}

TEST_F(VolumeLock, FailsWhileAnotherProcessHoldsTheDevice) {
    // Two pipes keep the processes in step: ready tells the parent that the claim is held, release
    // tells the child to let go.
    int ready[2];
    int release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        // The child must close its own copy of the write end, or its read would never see the end
        // of the pipe and it would not exit.
        close(release[1]);
        const int fd = open(part.c_str(), O_RDONLY | O_EXCL);
        const char ok = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
        // Blocks until the parent closes release[1]; the claim lasts as long as the process does.
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ('y', ok);

    bl::BlVolumeLinux volume(part);
    // A plain open succeeds beside the other process's claim. It is the exclusive open in Lock
    // that fails.
    ASSERT_TRUE(volume.Open(true));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(volume.Lock());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Lock failed: volume name = " + part)) << log;

    close(release[1]);
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace
