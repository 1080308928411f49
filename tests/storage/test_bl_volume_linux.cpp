// The raw volume on real loop devices: bounded transfers, checked flush on
// close, mount points, and Lock (unmount and exclusive open) in a private
// mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_volume_linux.h"
#include "storage_fixtures.h"

namespace {

typedef std::vector<std::string> Argv;

#define REQUIRE_ROOT()                                                        \
    do {                                                                      \
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)"; \
    } while (0)

bool Mounted(const std::string& mount_point) {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    std::string escaped;
    for (char c : mount_point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    while (std::getline(in, line)) {
        if (line.find(" " + escaped + " ") != std::string::npos) return true;
    }
    return false;
}

TEST(VolumeTransfer, BoundsOnA4096ByteDevice) {
    REQUIRE_ROOT();
    storagetest::LoopDevice loop(4096);
    ASSERT_TRUE(loop.ok());
    bl::BlVolumeLinux volume(loop.device());
    ASSERT_TRUE(volume.Open(false));
    ASSERT_EQ(4096, volume.GetSize());

    std::vector<char> buf(8192, 'w');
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
        ASSERT_TRUE(volume.Close());
        const uint64_t before = storagetest::Checksum(loop.device());
        ASSERT_TRUE(volume.Open(false));
        int64_t done = -7;
        const bool ok = c.write ? volume.Write(buf.data(), c.offset, c.length, &done)
                                : volume.Read(buf.data(), c.offset, c.length, &done);
        EXPECT_EQ(c.ok, ok);
        if (c.ok) {
            EXPECT_EQ(c.length, done);
        } else {
            EXPECT_EQ(-7, done);
            ASSERT_TRUE(volume.Close());
            EXPECT_EQ(before, storagetest::Checksum(loop.device()));
            ASSERT_TRUE(volume.Open(false));
        }
    }
    // What was written lands at its offset.
    const char mark[] = "last";
    int64_t done = 0;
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
    EXPECT_EQ(0, missing.GetSize());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.Open(true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Open failed: snap_name = /dev/wardlen-no-such-device"));
    char buf[16];
    int64_t done = 0;
    EXPECT_FALSE(missing.Read(buf, 0, 0, &done));  // closed object
    EXPECT_TRUE(missing.Close());
    EXPECT_TRUE(missing.UnLock());

    REQUIRE_ROOT();
    storagetest::LoopDevice loop(8192);
    ASSERT_TRUE(loop.ok());
    bl::BlVolumeLinux volume(loop.device());
    ASSERT_TRUE(volume.Open(true));
    // Opening again closes the first descriptor: none is left behind.
    const int probe = open("/dev/null", O_RDONLY);
    close(probe);
    ASSERT_TRUE(volume.Open(true));
    const int probe2 = open("/dev/null", O_RDONLY);
    close(probe2);
    EXPECT_EQ(probe, probe2);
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
    ASSERT_GE(saved, 0);
    close(0);
    bl::BlVolumeLinux volume(loop.device());
    const bool opened = volume.Open(false);
    struct stat st;
    const bool on_zero = fstat(0, &st) == 0 && S_ISBLK(st.st_mode);
    char buf[512] = {'z'};
    int64_t done = 0;
    const bool wrote = volume.Write(buf, 0, 512, &done);
    const bool closed = volume.Close();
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
                    storagetest::LoopDevice loop(4 << 20, "", dir.path());
                    code = 11;
                    if (loop.ok()) {
                        bl::BlVolumeLinux volume(loop.device());
                        std::vector<char> data(1 << 20, 'd');
                        int64_t done = 0;
                        code = 12;
                        if (volume.Open(false) && volume.Write(data.data(), 0, 1 << 20, &done)) {
                            code = volume.Close() ? 1 : 0;
                        }
                    }
                }
                umount(dir.path().c_str());
            }
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: Close reported success; 1x: set-up failed";
}

TEST(VolumeNames, PathFromName) {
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
    std::ofstream((root.path() + "/etc/mtab").c_str())
        << "/dev/mapper/vg-root / ext4 rw 0 0\n"
        << "/dev/sdb1 /mnt/with\\040blank ext4 rw 0 0\n"
        << "/dev/sdb1 /mnt/second ext4 rw 0 0\n"
        << "/dev/sdb10 /mnt/ten ext4 rw 0 0\n";
    bl::BlSysRootScope scope(root.path());
    EXPECT_EQ("/mnt/with blank", bl::BlVolumeLinux("/dev/sdb1").GetMountPoint());
    EXPECT_EQ("/mnt/ten", bl::BlVolumeLinux("/dev/sdb10").GetMountPoint());
    EXPECT_EQ("", bl::BlVolumeLinux("/dev/dm-0").GetMountPoint());
    EXPECT_EQ("", bl::BlVolumeLinux("/dev/sdc").GetMountPoint());
    bl::BlSysRootScope missing(root.path() + "/none");
    EXPECT_EQ("", bl::BlVolumeLinux("/dev/sdb1").GetMountPoint());
}

TEST(VolumeMountPoint, FromTheListerOutput) {
    const std::string saved = bl::BlStorageSettings::ListerPath();
    bl::BlStorageSettings::SetListerPath("/test/lister");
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
        EXPECT_TRUE(runner.Unmatched().empty());
    }
    {
        // A name that would reach the lister as an option is refused.
        bl::BlScriptedRunner runner;
        EXPECT_EQ("", bl::BlVolumeLinux("--output-all/dev").GetMountPoint2());
        EXPECT_EQ("", bl::BlVolumeLinux("/dev/../etc").GetMountPoint2());
        EXPECT_TRUE(runner.Calls().empty());
    }
    bl::BlStorageSettings::SetListerPath(saved);
}

// ------------------------------------------------------------------ Lock

class VolumeLock : public ::testing::Test {
protected:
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
        for (const std::string& dir : mounted) umount2(dir.c_str(), MNT_DETACH);
        loop.reset();
    }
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
    EXPECT_TRUE(listed == a || listed == b) << listed;
    bl::BlStorageSettings::SetListerPath(saved);

    ASSERT_TRUE(volume.Open(true));
    const int64_t size = volume.GetSize();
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
    EXPECT_TRUE(volume.Write(buf, 0, 512, &done));
    EXPECT_TRUE(volume.UnLock());
    const int after = open(part.c_str(), O_RDONLY | O_EXCL);
    EXPECT_GE(after, 0);
    if (after >= 0) close(after);
}

TEST_F(VolumeLock, FailsWhileAnotherProcessHoldsTheDevice) {
    int ready[2];
    int release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(part.c_str(), O_RDONLY | O_EXCL);
        const char ok = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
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
