// Loop-device snapshots with the loop, mount and losetup commands scripted,
// the directory and copy-on-write files real (mkdir and dd run), a real loop
// device as the volume, and a netlink stand-in for the snapshot component.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cdp_kernel_interface_linux/bl_snapshot_linux.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_timeouts.h"
#include "testkit/kernel_module_stand_in.h"
#include "testkit/snapshot_stand_in.h"

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

// Scripted, except mkdir and dd, which run for real (recorded all the same).
class Runner : public bl::BlScriptedRunner {
public:
    virtual bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) {
        if (!argv.empty() && (argv[0] == "mkdir" || argv[0] == "dd")) {
            bl::BlAutoLocker lock(&_real_mutex);
            _real.push_back(argv);
            return false;
        }
        return BlScriptedRunner::Run(argv, options, result);
    }
    std::vector<Argv> Real() {
        bl::BlAutoLocker lock(&_real_mutex);
        return _real;
    }
    bool Saw(const Argv& argv) {
        for (const Argv& a : Calls()) {
            if (a == argv) return true;
        }
        for (const Argv& a : Real()) {
            if (a == argv) return true;
        }
        return false;
    }

private:
    bl::BlMutex _real_mutex;
    std::vector<Argv> _real;
};

std::string LosetupLine(int n, const std::string& file) {
    return "/dev/loop" + std::to_string(n) + ": [2049]:12 (" + file + ")\n";
}

std::string DevNumbers(const std::string& path, uint32_t* major_out, uint32_t* minor_out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *major_out = *minor_out = 0xFFFFFFFFu;
        return "";
    }
    *major_out = major(st.st_rdev);
    *minor_out = minor(st.st_rdev);
    return path;
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wl_snap_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        dir_ = root_ + "/snap/";
        bl::BlTimeouts::SetKernelReplyMs(5000);
        port_ = testkit::KernelPortOfThisRun();
        bl::SelectSnapshotChannel(bl::NewTestKernelChannel(port_));
    }

    void TearDown() override {
        runner_.reset();
        bl::SelectSnapshotChannel(nullptr);
        stand_in_.Stop();
        if (!volume_.empty()) bl::BlRunCommand({"losetup", "-d", volume_});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A real block device of `size` bytes (sparse), attached before the
    // runner takes over the commands. Attaching needs root: without it the
    // test is skipped (the caller returns on IsSkipped()).
    void MakeVolume(uint64_t size) {
        if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
        const std::string image = root_ + "/volume.img";
        {
            std::ofstream f(image);
        }
        ASSERT_EQ(0, truncate(image.c_str(), static_cast<off_t>(size)));
        const bl::BlCommandResult r = bl::BlRunCommand({"losetup", "-f", "--show", image});
        ASSERT_TRUE(r.Succeeded()) << r.output;
        volume_ = r.output.substr(0, r.output.find('\n'));
        ASSERT_FALSE(volume_.empty());
    }

    void StartRunner(const std::string& losetup_a) {
        runner_.reset(new Runner);
        runner_->AddShell("losetup -a", 0, losetup_a);
        runner_->Add({"losetup", "*", "*"}, 0, "");
        runner_->Add({"mount", "*", "*"}, 0, "");
        runner_->Add({"umount", "*"}, 0, "");
    }

    std::string root_;
    std::string dir_;
    std::string volume_;
    uint32_t port_ = 0;
    testkit::SnapshotStandIn stand_in_;
    std::unique_ptr<Runner> runner_;
};

TEST_F(SnapshotTest, RefusedBeforeAnythingRuns) {
    StartRunner("");
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr mgr;
    long long stamp = 0;
    // No usable directory: an empty or relative one would put files and
    // mount points in the daemon's working directory.
    for (const char* dir : {"", "snap/", "./snap/"}) {
        EXPECT_FALSE(mgr.SetSnapshotDir(dir)) << dir;
    }
    EXPECT_FALSE(mgr.CreateSnapshotSet({"/dev/null"}, &stamp));

    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    EXPECT_FALSE(mgr.SetSnapshotDir("relative/"));
    EXPECT_EQ(dir_, mgr.GetSnapshotDir());
    const std::vector<std::string> eleven(11, "/dev/null");
    EXPECT_FALSE(mgr.CreateSnapshotSet(eleven, &stamp));

    EXPECT_TRUE(runner_->Calls().empty());
    EXPECT_TRUE(runner_->Real().empty());
    EXPECT_TRUE(stand_in_.Requests().empty());
}

TEST_F(SnapshotTest, FreeLoopNumber) {
    std::string all;
    for (int n = 0; n <= 31; ++n) all += LosetupLine(n, "/x");
    const struct {
        const char* name;
        std::string output;
        bool start_fails;
        int expected;
    } cases[] = {
        {"none in use", "", false, 0},
        {"0 and 12 in use: 12 also matches 1", LosetupLine(0, "/a") + LosetupLine(12, "/b"), false, 2},
        {"all 32 in use", all, false, -1},
        {"losetup cannot start", "", true, 0},
    };
    for (const auto& c : cases) {
        bl::BlScriptedRunner runner;
        bl::BlScriptedRunner::Reply reply;
        reply.pattern = {"/bin/sh", "-c", "losetup -a"};
        reply.output = c.output;
        reply.start_fails = c.start_fails;
        runner.Add(reply);
        EXPECT_EQ(c.expected, bl::get_not_used_loop_device()) << c.name;
    }
}

TEST(SnapshotUnitTest, SectorConversions) {
    const struct {
        uint64_t size;
        int unit;
        uint64_t left;
    } cases[] = {
        {5000000, 3, 4}, {0, 1, 0}, {1024, 1, 1024}, {1025, 2, 1}, {1048576, 2, 1024}, {~0ull, 6, 16383},
    };
    for (const auto& c : cases) {
        uint64_t size = c.size;
        EXPECT_EQ(c.unit, bl::sector_to_other_unit(size)) << c.size;
        EXPECT_EQ(c.left, size) << c.size;
    }
}

TEST(SnapshotUnitTest, ShellLinesComeInBoundedPieces) {
    bl::BlScriptedRunner runner;
    runner.AddShell("list", 0, "a\n" + std::string(1030, 'x') + "\nlast");
    std::vector<std::string> lines = {"stale"};
    ASSERT_EQ(4, bl::DoShellExec("list", lines));
    EXPECT_EQ("a", lines[0]);
    EXPECT_EQ(std::string(1023, 'x'), lines[1]);
    EXPECT_EQ(std::string(7, 'x'), lines[2]);
    EXPECT_EQ("last", lines[3]);
    bl::BlScriptedRunner::Reply fails;
    fails.pattern = {"/bin/sh", "-c", "gone"};
    fails.start_fails = true;
    runner.Add(fails);
    EXPECT_EQ(-1, bl::DoShellExec("gone", lines));
}

TEST_F(SnapshotTest, CreateAndDeleteSetOnA10GiBVolume) {
    const uint64_t size = 10ull << 30;
    MakeVolume(size);
    if (IsSkipped()) return;
    uint32_t vol_major, vol_minor, cow_major, cow_minor;
    DevNumbers(volume_, &vol_major, &vol_minor);
    // The copy-on-write device's numbers are read from the real node: where
    // it is missing, both sides would carry the same failure value.
    if (DevNumbers("/dev/loop2", &cow_major, &cow_minor).empty()) GTEST_SKIP() << "no /dev/loop2 on this machine";
    StartRunner(LosetupLine(0, "/a") + LosetupLine(12, "/b"));
    ASSERT_TRUE(stand_in_.Start(port_));

    bl::BlLinuxSnapshotMgr mgr;
    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    timeval before, after;
    gettimeofday(&before, nullptr);
    long long stamp = 0;
    ASSERT_TRUE(mgr.CreateSnapshotSet({volume_}, &stamp));
    gettimeofday(&after, nullptr);
    EXPECT_GE(stamp, before.tv_sec * 1000000ll + before.tv_usec - 10000000);
    EXPECT_LE(stamp, after.tv_sec * 1000000ll + after.tv_usec - 10000000);

    const std::string cow = dir_ + "cow_data2";
    EXPECT_TRUE(runner_->Saw({"mkdir", "-p", dir_}));
    EXPECT_TRUE(runner_->Saw({"dd", "if=/dev/zero", "of=" + cow, "bs=1", "count=1", "seek=10737418239"}));
    EXPECT_EQ(size, fs::file_size(cow));
    EXPECT_TRUE(runner_->Saw({"losetup", "/dev/loop2", cow}));
    EXPECT_TRUE(fs::is_directory(dir_ + "loop2"));
    EXPECT_TRUE(runner_->Saw({"mount", "/dev/loop2", dir_ + "loop2"}));
    ASSERT_NE(nullptr, mgr.GetSnapshot(volume_));
    EXPECT_EQ(nullptr, mgr.GetSnapshot("/dev/other"));

    std::vector<testkit::SnapshotRequest> r = stand_in_.Requests();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(testkit::kSnapOpDeleteAll, r[0].op);
    EXPECT_EQ(testkit::kSnapOpCreate, r[1].op);
    for (const auto& q : r) {
        EXPECT_EQ(1040u, q.raw.size());
        EXPECT_EQ(1040u, q.nlmsg_len);
        EXPECT_EQ(17, q.nlmsg_type);
    }
    EXPECT_EQ(vol_major, r[1].monitor_major);
    EXPECT_EQ(vol_minor, r[1].monitor_minor);
    EXPECT_EQ(cow_major, r[1].cow_major);
    EXPECT_EQ(cow_minor, r[1].cow_minor);
    EXPECT_TRUE(r[1].need_snap);
    for (size_t i = 37; i < r[1].raw.size(); ++i) ASSERT_EQ(0, r[1].raw[i]) << i;

    ASSERT_TRUE(mgr.DeleteSnapshotSet());
    EXPECT_EQ(nullptr, mgr.GetSnapshot(volume_));
    EXPECT_TRUE(runner_->Saw({"umount", "/dev/loop2"}));
    EXPECT_TRUE(runner_->Saw({"losetup", "-d", "/dev/loop2"}));
    EXPECT_FALSE(fs::exists(cow));
    EXPECT_FALSE(fs::exists(dir_ + "loop2"));
    r = stand_in_.Requests();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(testkit::kSnapOpDestroy, r[2].op);
    EXPECT_EQ(vol_major, r[2].monitor_major);
    EXPECT_EQ(vol_minor, r[2].monitor_minor);
    EXPECT_TRUE(runner_->Unmatched().empty());
}

TEST_F(SnapshotTest, FailedCreateUndoesItsLoopDevice) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    const struct {
        const char* name;
        bool listener;
        int32_t answer;
        std::string losetup_a;
        bool loop_prepared;
    } cases[] = {
        {"component refuses", true, -5, "", true},
        {"no component listening", false, 0, "", true},
        {"no free loop device", true, 0, "", false},
    };
    for (const auto& c : cases) {
        std::string all;
        if (!c.loop_prepared) {
            for (int n = 0; n <= 31; ++n) all += LosetupLine(n, "/x");
        }
        StartRunner(all);
        const size_t seen = stand_in_.Requests().size();
        if (c.listener) {
            ASSERT_TRUE(stand_in_.Start(port_));
            stand_in_.Answer(testkit::kSnapOpCreate, c.answer);
        }
        bl::BlLinuxSnapshotMgr mgr;
        ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
        long long stamp = 0;
        EXPECT_FALSE(mgr.CreateSnapshotSet({volume_, volume_}, &stamp)) << c.name;
        EXPECT_NE(0, stamp) << c.name;
        EXPECT_EQ(nullptr, mgr.GetSnapshot(volume_)) << c.name;
        EXPECT_EQ(c.loop_prepared, runner_->Saw({"losetup", "-d", "/dev/loop0"})) << c.name;
        EXPECT_FALSE(fs::exists(dir_ + "cow_data0")) << c.name;
        for (const Argv& a : runner_->Calls()) EXPECT_NE("mount", a[0]) << c.name;
        if (c.listener) {
            size_t creates = 0;
            const std::vector<testkit::SnapshotRequest> r = stand_in_.Requests();
            for (size_t i = seen; i < r.size(); ++i) creates += r[i].op == testkit::kSnapOpCreate;
            // Without its loop device no create is asked for; otherwise one,
            // and the second volume is not tried.
            EXPECT_EQ(c.loop_prepared ? 1u : 0u, creates) << c.name;
        }
        stand_in_.Stop();
        runner_.reset();
    }
}

// Loop devices left by an earlier run are found through what the kernel says
// backs them; only this directory's own copy-on-write files are taken down.
TEST_F(SnapshotTest, OldSnapshotsAreTheDirectorysOwnFilesOnly) {
    const std::string sys = root_ + "/sys";
    const std::string other = root_ + "/home/user/";
    fs::create_directories(dir_);
    fs::create_directories(other);
    auto bind = [&](int n, const std::string& backing) {
        const std::string d = sys + "/sys/block/loop" + std::to_string(n) + "/loop";
        fs::create_directories(d);
        std::ofstream(d + "/backing_file") << backing << "\n";
    };
    auto touch = [](const std::string& path) { std::ofstream(path) << "keep"; };
    touch(dir_ + "cow_data3");
    touch(other + "my cow_data4 (copy)");
    touch(dir_ + "cow_data6.bak");
    touch(dir_ + "cow_data9");  // not bound to any loop device
    bind(3, dir_ + "cow_data3");
    bind(4, other + "my cow_data4 (copy)");
    bind(5, dir_ + "cow_data5 (deleted)");
    bind(6, dir_ + "cow_data6.bak");
    bind(7, root_ + "/snap/../snap/cow_data7");
    fs::create_directories(sys + "/sys/block/loop8");  // not bound
    fs::create_directories(sys + "/sys/block/sda");

    StartRunner(LosetupLine(3, dir_ + "cow_data3") + LosetupLine(4, other + "my cow_data4 (copy)"));
    ASSERT_TRUE(stand_in_.Start(port_));
    {
        bl::BlSysRootScope scope(sys);
        bl::delete_all_oldsnap(dir_);
    }
    const std::vector<Argv> expected = {
        {"umount", "/dev/loop3"}, {"losetup", "-d", "/dev/loop3"},
        {"umount", "/dev/loop5"}, {"losetup", "-d", "/dev/loop5"},
    };
    EXPECT_EQ(expected, runner_->Calls());
    EXPECT_FALSE(fs::exists(dir_ + "cow_data3"));
    EXPECT_TRUE(fs::exists(other + "my cow_data4 (copy)"));
    EXPECT_TRUE(fs::exists(dir_ + "cow_data6.bak"));
    EXPECT_TRUE(fs::exists(dir_ + "cow_data9"));
    ASSERT_EQ(1u, stand_in_.Requests().size());
    EXPECT_EQ(testkit::kSnapOpDeleteAll, stand_in_.Requests()[0].op);
    EXPECT_EQ(1040u, stand_in_.Requests()[0].raw.size());
}

TEST_F(SnapshotTest, SnapshotReadsItsDevice) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    bl::BlLinuxSnapshot missing("/dev/wl-no-such-loop", "");
    EXPECT_FALSE(missing.Open());

    bl::BlLinuxSnapshot snap(volume_, "");
    ASSERT_TRUE(snap.Open());
    std::vector<char> buf(4096, 'z');
    long long got = -1;
    ASSERT_TRUE(snap.Read(buf.data(), 4096, 4096, &got));
    EXPECT_EQ(4096, got);
    EXPECT_EQ(0, buf[0]);
    ASSERT_TRUE(snap.Read(buf.data(), (1 << 20) - 512, 4096, &got));
    EXPECT_EQ(512, got);
    ASSERT_TRUE(snap.Read(buf.data(), 1 << 20, 4096, &got));
    EXPECT_EQ(0, got);
    EXPECT_FALSE(snap.Read(buf.data(), -1, 4096, &got));
    int written = -1;
    EXPECT_FALSE(snap.Write(buf.data(), 0, 512, &written));
    snap.Close();
}

}  // namespace
