// Mounts land on the directory that was checked and nowhere else: a name
// swapped for a link between the check and the mount, and two mounters at
// one directory at once. Real ext4 loop devices in a private mount
// namespace; the system tree the swap points into is a scratch root's, which
// the system paths point at.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libbasic/bl_fs_op.h"
#include "libbasic/bl_storagemgt.h"
#include "libbasic/bl_sys_paths.h"
#include "storage_fixtures.h"

namespace {

// Where the device is mounted now, from the kernel's table.
std::vector<std::string> MountPointsOf(const std::string& device) {
    std::vector<std::string> points;
    struct stat st;
    if (stat(device.c_str(), &st) != 0) return points;
    const std::string want = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::ifstream in("/proc/self/mountinfo");
    std::string id, parent, dev, root, point;
    std::string rest;
    while (in >> id >> parent >> dev >> root >> point) {
        std::getline(in, rest);
        if (dev == want) points.push_back(point);
    }
    return points;
}

// Takes every mount of the device away, never through a link.
void DetachAll(const std::string& device) {
    for (int round = 0; round < 16; ++round) {
        const std::vector<std::string> points = MountPointsOf(device);
        if (points.empty()) return;
        for (const std::string& p : points) umount2(p.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

typedef std::function<int(const std::string& device, const std::string& dir)> Mounter;

struct Way {
    const char* name;
    Mounter mount;
};

std::vector<Way> Ways() {
    return {
        {"mountVolume", [](const std::string& device, const std::string& dir) { return bl::mountVolume(device, dir); }},
        {"mountFileSystem",
         [](const std::string& device, const std::string& dir) {
             std::string dev = device, point = dir, type = "ext4";
             return bl::FsOp::mountFileSystem(dev, point, type);
         }},
    };
}

class MountChecked : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
        for (int i = 0; i < 2; ++i) {
            loops.emplace_back(new storagetest::LoopDevice(8 << 20));
            if (!loops.back()->ok()) GTEST_SKIP() << "no loop device";
            ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + loops.back()->device() + " >/dev/null 2>&1"));
        }
        ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
        // The scratch system: its /usr/lib is the system directory a swap
        // points at; its tables are the kernel's own.
        root = scratch.path() + "/root";
        std::filesystem::create_directories(root + "/usr/lib");
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directory_symlink("/proc", root + "/proc");
        std::filesystem::create_symlink("/proc/self/mounts", root + "/etc/mtab");
        scope.reset(new bl::BlSysRootScope(root));
        data = scratch.path() + "/home-alice";
        std::filesystem::create_directories(data);
    }
    void TearDown() override {
        for (const auto& l : loops) {
            if (l->ok()) DetachAll(l->device());
        }
        scope.reset();
    }

    std::vector<std::unique_ptr<storagetest::LoopDevice> > loops;
    storagetest::TempDir scratch;
    std::string root, data;
    std::unique_ptr<bl::BlSysRootScope> scope;
};

// A directory the user can write in is swapped, again and again, with a link
// to a system directory. Whenever the mount happens, it is on the directory
// that was checked, never on the system directory.
TEST_F(MountChecked, ASwappedNameNeverCoversASystemDirectory) {
    const std::string device = loops[0]->device();
    const std::string system_dir = root + "/usr/lib";
    const std::string name = data + "/x";
    const std::string spare = data + "/spare";
    ASSERT_EQ(0, mkdir(name.c_str(), 0755));
    ASSERT_EQ(0, symlink(system_dir.c_str(), spare.c_str()));
    for (const Way& way : Ways()) {
        SCOPED_TRACE(way.name);
        std::atomic<bool> stop(false);
        std::thread swapper([&] {
            while (!stop.load()) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
        });
        int mounted = 0, covered = 0, elsewhere = 0;
        for (int i = 0; i < 200; ++i) {
            const int rc = way.mount(device, name);
            const std::vector<std::string> points = MountPointsOf(device);
            for (const std::string& p : points) {
                if (p == system_dir) ++covered;
            }
            if (rc == 0) {
                ++mounted;
                // The swapper may still move the mounted directory itself to
                // the spare name afterwards (measured: the mount moves with
                // it); that is the checked directory, renamed.
                if (points.size() != 1 || (points[0] != name && points[0] != spare)) ++elsewhere;
            }
            DetachAll(device);
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(0, covered);
        EXPECT_EQ(0, elsewhere);
        EXPECT_LT(0, mounted);  // the swap leaves the directory in place often enough
        // Back to the directory at its name for the next way.
        struct stat st;
        if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            ASSERT_EQ(0, renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE));
        }
    }
}

// Two devices at one new directory at once: one is mounted there, the
// other refused, never stacked.
TEST_F(MountChecked, OneMounterPerDirectory) {
    for (const Way& way : Ways()) {
        SCOPED_TRACE(way.name);
        int both = 0, none = 0, stacked = 0;
        for (int i = 0; i < 30; ++i) {
            const std::string dir = data + "/" + way.name + std::to_string(i);
            std::atomic<int> ready(0);
            int rc[2] = {-1, -1};
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; ++t) {
                threads.emplace_back([&, t] {
                    ++ready;
                    while (ready.load() < 2) {
                    }
                    rc[t] = way.mount(loops[t]->device(), dir);
                });
            }
            for (std::thread& t : threads) t.join();
            if (rc[0] == 0 && rc[1] == 0) ++both;
            if (rc[0] != 0 && rc[1] != 0) ++none;
            const size_t at = MountPointsOf(loops[0]->device()).size() + MountPointsOf(loops[1]->device()).size();
            if (at > 1) ++stacked;
            // The one reported mounted is the one there.
            for (int t = 0; t < 2; ++t) {
                EXPECT_EQ(rc[t] == 0 ? std::vector<std::string>{dir} : std::vector<std::string>{},
                          MountPointsOf(loops[t]->device()))
                    << dir;
            }
            DetachAll(loops[0]->device());
            DetachAll(loops[1]->device());
        }
        EXPECT_EQ(0, both);
        EXPECT_EQ(0, none);
        EXPECT_EQ(0, stacked);
    }
}

}  // namespace
