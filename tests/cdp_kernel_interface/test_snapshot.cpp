// Loop-device snapshots with the mount commands scripted, the directory and
// copy-on-write files real (mkdir and dd run), losetup real where a test says
// so (scripted otherwise), a real loop device as the volume, and a netlink
// stand-in for the snapshot component.
//
// Scratch folders and volume images carry the process id in their names (the
// storage tests' TempDir and LoopDevice), so the loop devices a killed run
// left bound, copy-on-write files included, are freed by the next run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cdp_kernel_interface_linux/bl_snapshot_linux.h"
#include "event_wait.h"
#include "cdp_kernel_interface_linux/ozm_util.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_timeouts.h"
#include "storage/stale_loop_devices.h"
#include "storage/storage_fixtures.h"
#include "testkit/kernel_module_stand_in.h"
#include "testkit/snapshot_stand_in.h"

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

// Scripted, except mkdir and dd, which run for real (recorded all the same),
// and losetup when real_losetup is set.
class Runner : public bl::BlScriptedRunner {
public:
    virtual bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) {
        // A set killed at this step (in a process of its own): as SIGKILL
        // ends it, nothing of its own clean-up runs.
        if (!argv.empty() && argv[0] == kill_at) raise(SIGKILL);
        if (!argv.empty() && (argv[0] == "mkdir" || argv[0] == "dd" || (real_losetup && argv[0] == "losetup"))) {
            {
                bl::BlAutoLocker lock(&_real_mutex);
                _real.push_back(argv);
            }
            if (argv[0] == "dd" && dd_size_limit > 0) return RunLimited(argv, result);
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

    bool real_losetup = false;
    // The program at whose start the process kills itself ("": none).
    std::string kill_at;
    // When set, dd runs with this file-size limit (as under ulimit -f) and
    // fails once it writes beyond it.
    rlim_t dd_size_limit = 0;

private:
    bool RunLimited(const Argv& argv, bl::BlCommandResult* result) {
        const pid_t child = fork();
        if (child == 0) {
            const rlimit limit = {dd_size_limit, dd_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_DFL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        result->started = child > 0 && waitpid(child, &status, 0) == child;
        result->complete = result->started;
        result->wait_status = result->started ? status : -1;
        return true;
    }

    bl::BlMutex _real_mutex;
    std::vector<Argv> _real;
};

// What the kernel says backs loop device `device` ("" when unbound).
std::string BackingOf(const std::string& device) {
    std::ifstream f("/sys/block/" + device.substr(device.rfind('/') + 1) + "/loop/backing_file");
    std::string text;
    std::getline(f, text);
    return text;
}

// The loop devices bound to files below `folder` (which ends in '/'), with
// what backs each.
std::vector<std::pair<std::string, std::string>> LoopsBackedBelow(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> loops;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 4, "loop") != 0) continue;
        const std::string backing = BackingOf("/dev/" + name);
        if (backing.compare(0, folder.size(), folder) == 0) loops.emplace_back("/dev/" + name, backing);
    }
    return loops;
}

// Safety net for a test that failed half-way: no loop device stays bound to
// a file of the test's own directory.
void DetachLoopsBackedBelow(const std::string& root) {
    if (root.empty()) return;
    for (const auto& loop : LoopsBackedBelow(root + "/")) bl::BlRunCommand({"losetup", "-d", loop.first});
}

// Loop devices may be let go a moment after their detach while something
// (udev's probe) still holds them open. Once free, another process may bind
// the device at once, so what counts is that it no longer reads `file`.
bool WaitReleased(const std::string& device, const std::string& file) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wardlentest::kEventWaitMs);
    for (;;) {
        const std::string backing = BackingOf(device);
        if (backing != file && backing != file + " (deleted)") return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The name under which this process makes a copy-on-write file before it is
// bound and named after its loop device.
std::string FreshCowName(const std::string& dir) { return dir + "cow_data.new" + std::to_string(getpid()); }

const bl::BlLinuxSnapshot* LinuxSnapshot(bl::BlLinuxSnapshotMgr& mgr, const std::string& volume) {
    return dynamic_cast<const bl::BlLinuxSnapshot*>(mgr.GetSnapshot(volume));
}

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

// The file a loop device reads (device and inode), as losetup compares them.
bool LoopReads(const std::string& device, const std::string& file) {
    struct stat st;
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    const bool bound = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    if (fd >= 0) close(fd);
    return bound && stat(file.c_str(), &st) == 0 && info.lo_device == st.st_dev && info.lo_inode == st.st_ino;
}

// A pid no process has any more.
pid_t GonePid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// Waits for a forked child `bound` at most; one that outlives it is killed.
// Its exit code, or -1 when it was killed or did not end normally.
int WaitChild(pid_t child, std::chrono::seconds bound) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the second process did not end within " << bound.count() << " s";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loop devices of runs that were killed before their teardown.
        looptest::FreeStaleLoopDevices(kScratchPrefix);
        scratch_.reset(new storagetest::TempDir);
        root_ = scratch_->path();
        ASSERT_FALSE(root_.empty());
        dir_ = root_ + "/snap/";
        bl::BlTimeouts::SetKernelReplyMs(wardlentest::kEventWaitMs);
        port_ = testkit::KernelPortOfThisRun();
        bl::SelectSnapshotChannel(bl::NewTestKernelChannel(port_));
    }

    void TearDown() override {
        runner_.reset();
        DetachLoopsBackedBelow(root_);
        bl::SelectSnapshotChannel(nullptr);
        stand_in_.Stop();
        volume_dev_.reset();
        scratch_.reset();
    }

    // A real block device of `size` bytes (sparse), attached before the
    // runner takes over the commands. Attaching needs root: without it the
    // test is skipped (the caller returns on IsSkipped()).
    void MakeVolume(uint64_t size) {
        if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
        volume_dev_.reset(new storagetest::LoopDevice(size));
        ASSERT_TRUE(volume_dev_->ok());
        volume_ = volume_dev_->device();
        image_ = volume_dev_->image();
    }

    void StartRunner(const std::string& losetup_a) {
        runner_.reset(new Runner);
        runner_->AddShell("losetup -a", 0, losetup_a);
        runner_->Add({"losetup", "*", "*"}, 0, "");
        runner_->Add({"blkid", "-p", "-o", "export", "*"}, 2, "");
        runner_->Add({"mount", "-o", "ro", "*", "*"}, 0, "");
        runner_->Add({"umount", "*"}, 0, "");
    }

    // The storage tests' scratch names: "<prefix><pid>-XXXXXX".
    static constexpr const char* kScratchPrefix = "/tmp/wl_storage_";

    std::unique_ptr<storagetest::TempDir> scratch_;
    std::unique_ptr<storagetest::LoopDevice> volume_dev_;
    std::string root_;
    std::string dir_;
    std::string volume_;
    std::string image_;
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
    StartRunner(LosetupLine(0, "/a") + LosetupLine(12, "/b"));
    runner_->real_losetup = true;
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

    // The kernel chose the device; the file is named after its number.
    const bl::BlLinuxSnapshot* snap = LinuxSnapshot(mgr, volume_);
    ASSERT_NE(nullptr, snap);
    const std::string loop = snap->GetSnapName();
    ASSERT_EQ(0u, loop.rfind("/dev/loop", 0)) << loop;
    const std::string n = loop.substr(9);
    const std::string cow = dir_ + "cow_data" + n;
    EXPECT_EQ(cow, snap->GetSnapFile());
    DevNumbers(loop, &cow_major, &cow_minor);
    EXPECT_TRUE(runner_->Saw({"mkdir", "-p", dir_}));
    const std::string fresh = FreshCowName(dir_);
    EXPECT_TRUE(runner_->Saw(
        {"dd", "if=/dev/zero", "of=" + fresh, "bs=1", "count=1", "seek=10737418239", "conv=excl", "oflag=nofollow"}));
    EXPECT_EQ(size, fs::file_size(cow));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(runner_->Saw({"losetup", "--find", "--show", fresh}));
    EXPECT_EQ(cow, BackingOf(loop));
    EXPECT_TRUE(fs::is_directory(dir_ + "loop" + n));
    EXPECT_TRUE(runner_->Saw({"mount", "-o", "ro", loop, dir_ + "loop" + n}));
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
    EXPECT_TRUE(runner_->Saw({"umount", loop}));
    EXPECT_TRUE(runner_->Saw({"losetup", "-d", loop}));
    EXPECT_TRUE(WaitReleased(loop, cow));
    EXPECT_FALSE(fs::exists(cow));
    EXPECT_FALSE(fs::exists(dir_ + "loop" + n));
    r = stand_in_.Requests();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(testkit::kSnapOpDestroy, r[2].op);
    EXPECT_EQ(vol_major, r[2].monitor_major);
    EXPECT_EQ(vol_minor, r[2].monitor_minor);
    EXPECT_TRUE(runner_->Unmatched().empty());
}

// Whatever step fails, the volume's loop device and file are undone, and a
// device the agent did not bind to its own file is never detached.
TEST_F(SnapshotTest, FailedCreateUndoesItsLoopDevice) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    enum Bind { kRealBind, kBindFails, kBindClaimedOnly };
    const struct {
        const char* name;
        bool listener;
        int32_t answer;
        Bind bind;
    } cases[] = {
        {"component refuses", true, -5, kRealBind},
        {"no component listening", false, 0, kRealBind},
        {"losetup fails", true, 0, kBindFails},
        {"losetup claims a bind the kernel does not show", true, 0, kBindClaimedOnly},
    };
    for (const auto& c : cases) {
        runner_.reset();
        runner_.reset(new Runner);
        if (c.bind == kRealBind) {
            runner_->real_losetup = true;
        } else {
            runner_->Add({"losetup", "-d", "*"}, 0, "");
            // A claimed bind names a device that reads another file.
            runner_->Add({"losetup", "--find", "--show", "*"}, c.bind == kBindFails ? 1 : 0,
                         c.bind == kBindFails ? "" : volume_ + "\n");
        }
        const size_t seen = stand_in_.Requests().size();
        if (c.listener) {
            ASSERT_TRUE(stand_in_.Start(port_));
            stand_in_.Answer(testkit::kSnapOpCreate, c.answer);
        }
        bl::BlLinuxSnapshotMgr mgr;
        ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
        long long stamp = 0;
        EXPECT_FALSE(mgr.CreateSnapshotSet({volume_, root_ + "/second"}, &stamp)) << c.name;
        EXPECT_NE(0, stamp) << c.name;
        EXPECT_EQ(nullptr, mgr.GetSnapshot(volume_)) << c.name;
        EXPECT_TRUE(runner_->Saw({"losetup", "--find", "--show", FreshCowName(dir_)})) << c.name;
        std::vector<std::string> detached;
        for (const Argv& a : runner_->Calls()) {
            if (a.size() == 3 && a[0] == "losetup" && a[1] == "-d") detached.push_back(a[2]);
        }
        for (const Argv& a : runner_->Real()) {
            if (a.size() == 3 && a[0] == "losetup" && a[1] == "-d") detached.push_back(a[2]);
        }
        // Only a device bound to the agent's own file is detached.
        if (c.bind == kRealBind) {
            ASSERT_EQ(1u, detached.size()) << c.name;
            EXPECT_TRUE(WaitReleased(detached[0], dir_ + "cow_data" + detached[0].substr(9))) << c.name;
        } else {
            EXPECT_TRUE(detached.empty()) << c.name;
        }
        for (const auto& e : fs::directory_iterator(dir_)) {
            EXPECT_EQ(std::string::npos, e.path().filename().string().find("cow_data")) << c.name << e.path();
        }
        for (const Argv& a : runner_->Calls()) EXPECT_NE("mount", a[0]) << c.name;
        if (c.listener) {
            size_t creates = 0;
            const std::vector<testkit::SnapshotRequest> r = stand_in_.Requests();
            for (size_t i = seen; i < r.size(); ++i) creates += r[i].op == testkit::kSnapOpCreate;
            // Without its loop device no create is asked for; otherwise one,
            // and the second volume is not tried.
            EXPECT_EQ(c.bind == kRealBind ? 1u : 0u, creates) << c.name;
        }
        stand_in_.Stop();
        runner_.reset();
    }
}

// Loop devices left by an earlier run are found through what the kernel says
// backs them; only this directory's own copy-on-write files are taken down,
// and the files a process that is gone was making when it died.
TEST_F(SnapshotTest, OldSnapshotsAreTheDirectorysOwnFilesOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "binding loop devices needs root";
    const std::string other = root_ + "/home/user/";
    fs::create_directories(dir_);
    fs::create_directories(other);
    // Binds a fresh 64 KiB file to a free loop device and gives it the name
    // `name(n)` for the device's number n; the device, or "" on failure.
    auto bind = [&](const std::function<std::string(const std::string&)>& name) {
        const std::string made = root_ + "/binding";
        std::ofstream(made) << "keep";
        if (truncate(made.c_str(), 65536) != 0) return std::string();
        const bl::BlCommandResult r = bl::BlRunCommand({"losetup", "-f", "--show", made});
        const std::string device = r.output.substr(0, r.output.find('\n'));
        if (!r.Succeeded() || device.compare(0, 9, "/dev/loop") != 0) return std::string();
        if (rename(made.c_str(), name(device.substr(9)).c_str()) != 0) return std::string();
        return device;
    };
    auto touch = [](const std::string& path) { std::ofstream(path) << "keep"; };
    const std::string gone = std::to_string(GonePid());
    const std::string own = bind([&](const std::string& n) { return dir_ + "cow_data" + n; });
    const std::string foreign = bind([&](const std::string& n) { return other + "my cow_data" + n + " (copy)"; });
    const std::string removed = bind([&](const std::string& n) { return dir_ + "cow_data" + n; });
    const std::string backup = bind([&](const std::string& n) { return dir_ + "cow_data" + n + ".bak"; });
    const std::string half_made = bind([&](const std::string&) { return dir_ + "cow_data.new" + gone; });
    for (const std::string& d : {own, foreign, removed, backup, half_made}) ASSERT_FALSE(d.empty());
    const std::string removed_file = BackingOf(removed);
    ASSERT_EQ(0, unlink(removed_file.c_str()));
    const std::string gone2 = std::to_string(GonePid());
    touch(dir_ + "cow_data999999");     // no loop device reads it: a dead set's
    touch(dir_ + "cow_data.new" + gone2);  // made, never bound, its maker gone
    touch(dir_ + "cow_data.new1");      // its maker (init) still runs
    touch(dir_ + "cow_data.newest");    // no process id

    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::delete_all_oldsnap(dir_);

    std::vector<Argv> acted = runner_->Calls();
    for (const Argv& a : runner_->Real()) acted.push_back(a);
    std::sort(acted.begin(), acted.end());
    std::vector<Argv> expected = {
        {"umount", own}, {"losetup", "-d", own}, {"umount", removed}, {"losetup", "-d", removed},
        {"losetup", "-d", half_made},
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, acted);
    EXPECT_TRUE(WaitReleased(own, dir_ + "cow_data" + own.substr(9)));
    EXPECT_TRUE(WaitReleased(removed, removed_file));
    EXPECT_TRUE(WaitReleased(half_made, dir_ + "cow_data.new" + gone));
    EXPECT_EQ(other + "my cow_data" + foreign.substr(9) + " (copy)", BackingOf(foreign));
    EXPECT_EQ(dir_ + "cow_data" + backup.substr(9) + ".bak", BackingOf(backup));
    EXPECT_FALSE(fs::exists(dir_ + "cow_data" + own.substr(9)));
    EXPECT_FALSE(fs::exists(dir_ + "cow_data.new" + gone));
    EXPECT_FALSE(fs::exists(dir_ + "cow_data.new" + gone2));
    EXPECT_FALSE(fs::exists(dir_ + "cow_data999999"));
    for (const std::string& kept : {other + "my cow_data" + foreign.substr(9) + " (copy)",
                                   dir_ + "cow_data" + backup.substr(9) + ".bak", dir_ + "cow_data.new1",
                                   dir_ + "cow_data.newest"}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    ASSERT_EQ(1u, stand_in_.Requests().size());
    EXPECT_EQ(testkit::kSnapOpDeleteAll, stand_in_.Requests()[0].op);
    EXPECT_EQ(1040u, stand_in_.Requests()[0].raw.size());
}

TEST_F(SnapshotTest, SnapshotReadsItsDevice) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    bl::BlLinuxSnapshot missing("/dev/wl-no-such-loop", "");
    EXPECT_FALSE(missing.Open());

    // A device that reads another file than the snapshot's is not opened.
    fs::create_directories(dir_);
    std::ofstream(dir_ + "cow_data0") << "another file";
    bl::BlLinuxSnapshot other(volume_, dir_ + "cow_data0");
    EXPECT_FALSE(other.Open());

    bl::BlLinuxSnapshot snap(volume_, image_);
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

// A held set is never taken down underneath its entries: each entry keeps
// naming the device that holds its own volume's snapshot.
TEST_F(SnapshotTest, SecondSetWhileOneIsHeldIsRefused) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    storagetest::LoopDevice second_volume(1 << 20);
    ASSERT_TRUE(second_volume.ok());
    struct {
        std::string device;
    } second = {second_volume.device()};
    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr mgr;
    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    long long stamp = 0;
    ASSERT_TRUE(mgr.CreateSnapshotSet({volume_}, &stamp));
    const bl::BlLinuxSnapshot* held = LinuxSnapshot(mgr, volume_);
    ASSERT_NE(nullptr, held);
    const std::string held_loop = held->GetSnapName();
    const std::string held_file = held->GetSnapFile();

    auto activity = [&]() { return runner_->Calls().size() + runner_->Real().size() + stand_in_.Requests().size(); };
    size_t before = activity();
    EXPECT_FALSE(mgr.CreateSnapshotSet({second.device, volume_}, &stamp));
    EXPECT_EQ(before, activity());
    ASSERT_EQ(held, LinuxSnapshot(mgr, volume_));
    EXPECT_EQ(held_loop, held->GetSnapName());
    EXPECT_EQ(held_file, BackingOf(held_loop));
    EXPECT_EQ(nullptr, mgr.GetSnapshot(second.device));
    ASSERT_TRUE(mgr.DeleteSnapshotSet());

    // A volume named twice would get a snapshot no entry keeps.
    before = activity();
    EXPECT_FALSE(mgr.CreateSnapshotSet({volume_, second.device, volume_}, &stamp));
    EXPECT_EQ(before, activity());

    ASSERT_TRUE(mgr.CreateSnapshotSet({second.device, volume_}, &stamp));
    const bl::BlLinuxSnapshot* a = LinuxSnapshot(mgr, volume_);
    const bl::BlLinuxSnapshot* b = LinuxSnapshot(mgr, second.device);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a->GetSnapName(), b->GetSnapName());
    EXPECT_EQ(a->GetSnapFile(), BackingOf(a->GetSnapName()));
    EXPECT_EQ(b->GetSnapFile(), BackingOf(b->GetSnapName()));
    const std::vector<testkit::SnapshotRequest> r = stand_in_.Requests();
    ASSERT_GE(r.size(), 2u);
    uint32_t major_b, minor_b;
    DevNumbers(second.device, &major_b, &minor_b);
    EXPECT_EQ(minor_b, r[r.size() - 2].monitor_minor);
    ASSERT_TRUE(mgr.DeleteSnapshotSet());
    EXPECT_TRUE(runner_->Unmatched().empty());
}

// A loop device is detached only while it still reads the file it was bound
// to; the file itself goes in any case.
TEST_F(SnapshotTest, DetachOnlyWhatIsStillBoundToTheFile) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    StartRunner("");
    fs::create_directories(dir_);
    const struct {
        const char* name;
        std::string loop;
        std::string file;
        bool detached;
    } cases[] = {
        {"device bound to another file", volume_, dir_ + "cow_data7", false},
        {"no loop device path", "/dev/sda", dir_ + "cow_data8", false},
        {"device bound to that file", volume_, image_, true},
    };
    for (const auto& c : cases) {
        if (c.file.find("cow_data") != std::string::npos) std::ofstream(c.file) << "x";
        bl::del_loop(c.loop, c.file);
        EXPECT_EQ(c.detached, runner_->Saw({"losetup", "-d", c.loop})) << c.name;
        EXPECT_FALSE(fs::exists(c.file)) << c.name;
    }

    // A set whose device was detached behind its back: that device is neither
    // unmounted nor detached when the set goes.
    runner_.reset();
    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr mgr;
    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    long long stamp = 0;
    ASSERT_TRUE(mgr.CreateSnapshotSet({volume_}, &stamp));
    const std::string loop = LinuxSnapshot(mgr, volume_)->GetSnapName();
    ASSERT_TRUE(bl::BlRunCommand({"losetup", "-d", loop}).Succeeded());
    ASSERT_TRUE(WaitReleased(loop, LinuxSnapshot(mgr, volume_)->GetSnapFile()));
    const size_t detaches = runner_->Real().size();
    ASSERT_TRUE(mgr.DeleteSnapshotSet());
    EXPECT_FALSE(runner_->Saw({"umount", loop}));
    EXPECT_EQ(detaches, runner_->Real().size());
    EXPECT_FALSE(fs::exists(dir_ + "loop" + loop.substr(9)));
}

TEST_F(SnapshotTest, ReadOfAnUnopenedSnapshotIsRefused) {
    const std::string input = root_ + "/stdin";
    std::ofstream(input) << "bytes that are no volume's";
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    const int fd = open(input.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, dup2(fd, 0));
    close(fd);
    bl::BlLinuxSnapshot snap("/dev/wl-never-opened", "");
    std::vector<char> buf(16, 'z');
    long long got = 99;
    const bool read = snap.Read(buf.data(), 0, 16, &got);
    dup2(saved, 0);
    close(saved);
    EXPECT_FALSE(read);
    EXPECT_EQ('z', buf[0]);
}

// The snapshot is mounted read-only (XFS with nouuid, as the volume itself
// is mounted with the same UUID); a refused mount undoes that volume's
// snapshot.
TEST_F(SnapshotTest, MountedReadOnlyAndItsResultChecked) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    const struct {
        const char* name;
        std::string blkid;
        int mount_exit;
        std::string options;
    } cases[] = {
        {"xfs", "DEVNAME=x\nTYPE=xfs\n", 0, "ro,nouuid"},
        {"ext4", "TYPE=ext4\n", 0, "ro"},
        {"mount refused", "TYPE=ext4\n", 32, "ro"},
    };
    ASSERT_TRUE(stand_in_.Start(port_));
    for (const auto& c : cases) {
        // One runner at a time: each restores the one installed before it.
        runner_.reset();
        runner_.reset(new Runner);
        runner_->real_losetup = true;
        runner_->Add({"blkid", "-p", "-o", "export", volume_}, 0, c.blkid);
        runner_->Add({"mount", "-o", "*", "*", "*"}, c.mount_exit, "");
        runner_->Add({"umount", "*"}, 0, "");
        const size_t seen = stand_in_.Requests().size();
        bl::BlLinuxSnapshotMgr mgr;
        ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
        long long stamp = 0;
        const bool made = mgr.CreateSnapshotSet({volume_}, &stamp);
        EXPECT_EQ(c.mount_exit == 0, made) << c.name;
        std::string loop;
        for (const Argv& a : runner_->Calls()) {
            if (a[0] == "mount") {
                ASSERT_EQ(5u, a.size()) << c.name;
                EXPECT_EQ("-o", a[1]) << c.name;
                EXPECT_EQ(c.options, a[2]) << c.name;
                loop = a[3];
                EXPECT_EQ(dir_ + "loop" + loop.substr(9), a[4]) << c.name;
            }
        }
        ASSERT_FALSE(loop.empty()) << c.name;
        if (made) {
            ASSERT_TRUE(mgr.DeleteSnapshotSet());
        } else {
            EXPECT_EQ(nullptr, mgr.GetSnapshot(volume_)) << c.name;
            const std::vector<testkit::SnapshotRequest> r = stand_in_.Requests();
            ASSERT_EQ(seen + 3, r.size()) << c.name;
            EXPECT_EQ(testkit::kSnapOpCreate, r[seen + 1].op) << c.name;
            EXPECT_EQ(testkit::kSnapOpDestroy, r[seen + 2].op) << c.name;
            EXPECT_TRUE(runner_->Saw({"losetup", "-d", loop})) << c.name;
            EXPECT_FALSE(fs::exists(dir_ + "cow_data" + loop.substr(9))) << c.name;
            EXPECT_FALSE(fs::exists(dir_ + "loop" + loop.substr(9))) << c.name;
        }
        EXPECT_TRUE(WaitReleased(loop, dir_ + "cow_data" + loop.substr(9))) << c.name;
        EXPECT_TRUE(runner_->Unmatched().empty()) << c.name;
    }
}

// Names of the snapshot directory that a previous run (or anyone) left are
// replaced, never followed: links lead nowhere, stale bytes do not survive.
TEST_F(SnapshotTest, LeftOversInTheDirectoryAreReplacedNotFollowed) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    const std::string victim = root_ + "/victim";
    const std::string victim_dir = root_ + "/victim_dir";
    fs::create_directories(dir_);
    fs::create_directories(victim_dir);
    std::ofstream(victim) << "precious";
    const int kNames = 256;  // more loop numbers than the kernel will hand out here
    for (int n = 0; n < kNames; ++n) {
        fs::create_symlink(victim, dir_ + "cow_data" + std::to_string(n));
        fs::create_symlink(victim_dir, dir_ + "loop" + std::to_string(n));
    }
    fs::create_symlink(victim, FreshCowName(dir_));
    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr mgr;
    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    long long stamp = 0;
    ASSERT_TRUE(mgr.CreateSnapshotSet({volume_}, &stamp));
    const bl::BlLinuxSnapshot* snap = LinuxSnapshot(mgr, volume_);
    ASSERT_NE(nullptr, snap);
    const std::string n = snap->GetSnapName().substr(9);
    struct stat st;
    ASSERT_EQ(0, lstat(snap->GetSnapFile().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1 << 20, st.st_size);
    ASSERT_EQ(0, lstat((dir_ + "loop" + n).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(8u, fs::file_size(victim));
    EXPECT_TRUE(fs::is_empty(victim_dir));
    EXPECT_TRUE(runner_->Saw({"mount", "-o", "ro", snap->GetSnapName(), dir_ + "loop" + n}));
    ASSERT_TRUE(mgr.DeleteSnapshotSet());

    // Stale copy-on-write files of every name: the new one starts as zeros.
    for (int i = 0; i <= kNames; ++i) {
        const std::string name = i < kNames ? dir_ + "cow_data" + std::to_string(i) : FreshCowName(dir_);
        fs::remove(name);
        std::ofstream(name) << "stale bytes of an old snapshot";
    }
    ASSERT_TRUE(mgr.CreateSnapshotSet({volume_}, &stamp));
    snap = LinuxSnapshot(mgr, volume_);
    ASSERT_NE(nullptr, snap);
    std::ifstream cow(snap->GetSnapFile(), std::ios::binary);
    std::string head(8, 'x');
    cow.read(&head[0], 8);
    EXPECT_EQ(std::string(8, '\0'), head);
    EXPECT_EQ(static_cast<uintmax_t>(1 << 20), fs::file_size(snap->GetSnapFile()));
    ASSERT_TRUE(mgr.DeleteSnapshotSet());
    EXPECT_EQ("precious", [&]() {
        std::ifstream f(victim);
        std::string t;
        std::getline(f, t);
        return t;
    }());
}

// Writes `text` at the start of a device, through to it.
bool WriteAtStart(const std::string& device, const std::string& text) {
    const int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

// A set is its own: while one manager holds a set in the folder, a second
// manager of the same process and a second process are refused with nothing
// touched, and the first set goes on reading its own snapshot. (Without the
// lock the second process swept the first set's device and file, bound its
// own file under the same name to the same device, and the first set then
// read the second's data.)
TEST_F(SnapshotTest, SecondUserOfTheFolderIsRefused) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    storagetest::LoopDevice second(1 << 20);
    ASSERT_TRUE(second.ok());
    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr mgr;
    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    long long stamp = 0;
    ASSERT_TRUE(mgr.CreateSnapshotSet({volume_}, &stamp));
    const bl::BlLinuxSnapshot* held = LinuxSnapshot(mgr, volume_);
    ASSERT_NE(nullptr, held);
    const std::string loop = held->GetSnapName();
    const std::string file = held->GetSnapFile();
    const std::string mark = "THE FIRST SET'S SNAPSHOT";
    ASSERT_TRUE(WriteAtStart(loop, mark));

    // What touches devices or the component; mkdir of the folder is harmless.
    auto activity = [&]() {
        size_t n = runner_->Calls().size() + stand_in_.Requests().size();
        for (const Argv& a : runner_->Real()) n += a[0] != "mkdir";
        return n;
    };
    const size_t before = activity();
    {
        bl::BlLinuxSnapshotMgr other;
        ASSERT_TRUE(other.SetSnapshotDir(dir_));
        EXPECT_FALSE(other.CreateSnapshotSet({second.device()}, &stamp));
        EXPECT_EQ(nullptr, other.GetSnapshot(second.device()));
    }
    bl::delete_all_oldsnap(dir_);
    EXPECT_EQ(before, activity());

    // The second process: its own netlink stand-in, the same folder. The
    // first's stand-in is stopped meanwhile, so that this process has one
    // thread when it forks.
    stand_in_.Stop();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        testkit::SnapshotStandIn own;
        own.Start(testkit::KernelPortOfThisRun());
        bl::SelectSnapshotChannel(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
        bl::BlLinuxSnapshotMgr intruder;
        long long when = 0;
        const bool made = intruder.SetSnapshotDir(dir_) && intruder.CreateSnapshotSet({second.device()}, &when);
        if (made) {
            const bl::BlLinuxSnapshot* its = LinuxSnapshot(intruder, second.device());
            if (its != nullptr) WriteAtStart(its->GetSnapName(), "DATA OF THE SECOND PROCESS'S SNAPSHOT");
        }
        own.Stop();
        _exit(made ? 1 : 0);
    }
    EXPECT_EQ(0, WaitChild(child, std::chrono::seconds(60))) << "the second process was not refused";
    ASSERT_TRUE(stand_in_.Start(port_));

    EXPECT_EQ(file, BackingOf(loop));
    bl::BlSnapshot* snap = mgr.GetSnapshot(volume_);
    ASSERT_NE(nullptr, snap);
    ASSERT_TRUE(snap->Open());
    std::string head(mark.size(), '\0');
    long long got = 0;
    ASSERT_TRUE(snap->Read(&head[0], 0, static_cast<int>(head.size()), &got));
    EXPECT_EQ(mark, head);
    snap->Close();
    ASSERT_TRUE(mgr.DeleteSnapshotSet());
    EXPECT_TRUE(WaitReleased(loop, file));

    // Once the set is gone the folder is free for the next.
    bl::BlLinuxSnapshotMgr next;
    ASSERT_TRUE(next.SetSnapshotDir(dir_));
    ASSERT_TRUE(next.CreateSnapshotSet({second.device()}, &stamp));
    ASSERT_TRUE(next.DeleteSnapshotSet());
}

// Somebody who ignores the lock detaches the set's device, replaces its
// copy-on-write file by one of their own under the same name and binds that
// to the same device: the path still matches, the file (device and inode) is
// another. The set neither opens nor unmounts nor detaches that device, and
// leaves the other file alone.
TEST_F(SnapshotTest, DeviceReboundToAnotherFileIsNotTheSnapshots) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr mgr;
    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    long long stamp = 0;
    ASSERT_TRUE(mgr.CreateSnapshotSet({volume_}, &stamp));
    const std::string loop = LinuxSnapshot(mgr, volume_)->GetSnapName();
    const std::string file = LinuxSnapshot(mgr, volume_)->GetSnapFile();

    // The detach takes effect with the last close of the device.
    int loop_fd = open(loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(loop_fd, 0);
    ASSERT_EQ(0, ioctl(loop_fd, LOOP_CLR_FD, 0));
    close(loop_fd);
    ASSERT_TRUE(WaitReleased(loop, file));
    loop_fd = open(loop.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(loop_fd, 0);
    ASSERT_EQ(0, unlink(file.c_str()));
    const std::string theirs = "ANOTHER USER'S DATA";
    std::ofstream(file) << theirs;
    ASSERT_EQ(0, truncate(file.c_str(), 1 << 20));
    const int file_fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    // The device may still be on its way out, or (rarely) taken by another
    // process meanwhile: either way it no longer reads the set's file.
    bool rebound = false;
    for (int i = 0; i < 100 && !rebound; ++i) {
        rebound = ioctl(loop_fd, LOOP_SET_FD, file_fd) == 0;
        if (!rebound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(file_fd);
    if (rebound) {
        EXPECT_TRUE(LoopReads(loop, file));
    } else {
        std::printf("%s was taken by another process before it could be bound again\n", loop.c_str());
    }

    bl::BlSnapshot* snap = mgr.GetSnapshot(volume_);
    ASSERT_NE(nullptr, snap);
    EXPECT_FALSE(snap->Open());
    std::string head(theirs.size(), '\0');
    long long got = 0;
    EXPECT_FALSE(snap->Read(&head[0], 0, static_cast<int>(head.size()), &got));
    const size_t real_before = runner_->Real().size();
    ASSERT_TRUE(mgr.DeleteSnapshotSet());
    EXPECT_FALSE(runner_->Saw({"umount", loop}));
    EXPECT_EQ(real_before, runner_->Real().size());  // no losetup -d
    EXPECT_TRUE(fs::exists(file));
    if (rebound) {
        EXPECT_TRUE(LoopReads(loop, file));
        ioctl(loop_fd, LOOP_CLR_FD, 0);
    }
    close(loop_fd);
}

// A dd that fails half-way (here a file-size limit) leaves no copy-on-write
// file behind, and nothing bound.
TEST_F(SnapshotTest, FailedCopyOnWriteFileLeavesNothing) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    StartRunner("");
    runner_->real_losetup = true;
    runner_->dd_size_limit = 4096;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr mgr;
    ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
    long long stamp = 0;
    EXPECT_FALSE(mgr.CreateSnapshotSet({volume_}, &stamp));
    EXPECT_TRUE(runner_->Saw({"dd", "if=/dev/zero", "of=" + FreshCowName(dir_), "bs=1", "count=1", "seek=1048575",
                              "conv=excl", "oflag=nofollow"}));
    for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "left behind: " << e.path();
    for (const Argv& a : runner_->Real()) EXPECT_NE("losetup", a[0]);
    // The folder is not held by a set that failed before its first snapshot.
    bl::BlLinuxSnapshotMgr next;
    ASSERT_TRUE(next.SetSnapshotDir(dir_));
    runner_->dd_size_limit = 0;
    EXPECT_TRUE(next.CreateSnapshotSet({volume_}, &stamp));
    ASSERT_TRUE(next.DeleteSnapshotSet());
}

// A set that died after its loop device was detached (by someone else, or
// half-way through its own take-down) left its copy-on-write file at full
// size and its mount point: the next sweep takes both. What something
// really holds stays: a live snapshot's file, a file a loop device reads
// under another name, a mount point with something in it (here another
// manager's folder of that name, holding its own set).
TEST_F(SnapshotTest, SweepTakesWhatNothingHolds) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    fs::create_directories(dir_);
    auto make = [](const std::string& path, off_t size) {
        std::ofstream(path) << "keep";
        return truncate(path.c_str(), size) == 0;
    };
    const std::string dead_file = dir_ + "cow_data900001";
    const std::string dead_mount_point = dir_ + "loop900001";
    ASSERT_TRUE(make(dead_file, 8 << 20));
    fs::create_directory(dead_mount_point);

    const std::string live_file = dir_ + "cow_data900002";
    ASSERT_TRUE(make(live_file, 65536));
    bl::BlLinuxSnapshot live("/dev/wl-no-such-loop", live_file);

    const std::string image = root_ + "/bound image";
    ASSERT_TRUE(make(image, 65536));
    const bl::BlCommandResult bound = bl::BlRunCommand({"losetup", "-f", "--show", image});
    const std::string bound_loop = bound.output.substr(0, bound.output.find('\n'));
    ASSERT_TRUE(bound.Succeeded()) << bound.output;
    const std::string read_file = dir_ + "cow_data900003";
    ASSERT_EQ(0, link(image.c_str(), read_file.c_str()));

    const std::string full_mount_point = dir_ + "loop900004";
    fs::create_directory(full_mount_point);
    std::ofstream(full_mount_point + "/something") << "keep";

    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    bl::BlLinuxSnapshotMgr other;
    ASSERT_TRUE(other.SetSnapshotDir(dir_ + "loop900005/"));
    long long stamp = 0;
    ASSERT_TRUE(other.CreateSnapshotSet({volume_}, &stamp));
    const bl::BlLinuxSnapshot* others = LinuxSnapshot(other, volume_);
    ASSERT_NE(nullptr, others);

    bl::delete_all_oldsnap(dir_);

    EXPECT_FALSE(fs::exists(dead_file));
    EXPECT_FALSE(fs::exists(dead_mount_point));
    for (const std::string& kept : {live_file, read_file, full_mount_point + "/something", others->GetSnapFile()}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    EXPECT_TRUE(LoopReads(bound_loop, read_file));
    EXPECT_EQ(others->GetSnapFile(), BackingOf(others->GetSnapName()));
    ASSERT_TRUE(other.DeleteSnapshotSet());
    bl::BlRunCommand({"losetup", "-d", bound_loop});
    EXPECT_TRUE(WaitReleased(bound_loop, image));
}

// A set killed at any step of its making or its taking down leaves nothing
// that the next sweep does not take: no loop device bound to its file, no
// copy-on-write file, no mount point, also when its device was detached
// after it died.
TEST_F(SnapshotTest, KilledSetLeavesNothingOnceSwept) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    const int kNoOp = -1;
    const struct {
        const char* name;
        std::string program;  // killed as this program starts
        int op;               // killed as the component gets this request
        bool detached_after;
    } cases[] = {
        {"at the kernel's create", "", static_cast<int>(testkit::kSnapOpCreate), false},
        {"at the mount", "mount", kNoOp, false},
        {"at the mount, its device detached after", "mount", kNoOp, true},
        {"at the destroy of its take-down", "", static_cast<int>(testkit::kSnapOpDestroy), false},
        {"at the destroy, its device detached after", "", static_cast<int>(testkit::kSnapOpDestroy), true},
    };
    for (const auto& c : cases) {
        runner_.reset();
        StartRunner("");
        runner_->real_losetup = true;
        runner_->kill_at = c.program;
        // The set is made in a process of its own, with its own stand-in;
        // this one is stopped meanwhile, so that this process has one thread
        // when it forks.
        stand_in_.Stop();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            testkit::SnapshotStandIn own;
            own.OnRequest([&c](const testkit::SnapshotRequest& r) {
                if (static_cast<int>(r.op) == c.op) raise(SIGKILL);
            });
            own.Start(testkit::KernelPortOfThisRun());
            bl::SelectSnapshotChannel(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
            bl::BlLinuxSnapshotMgr mgr;
            long long when = 0;
            if (mgr.SetSnapshotDir(dir_) && mgr.CreateSnapshotSet({volume_}, &when)) mgr.DeleteSnapshotSet();
            own.Stop();
            _exit(0);
        }
        EXPECT_EQ(-1, WaitChild(child, std::chrono::seconds(60))) << c.name << ": the set was not killed";
        const std::vector<std::pair<std::string, std::string>> left = LoopsBackedBelow(dir_);
        EXPECT_EQ(1u, left.size()) << c.name;
        if (c.detached_after) {
            for (const auto& loop : left) {
                bl::BlRunCommand({"losetup", "-d", loop.first});
                EXPECT_TRUE(WaitReleased(loop.first, loop.second)) << c.name;
            }
        }

        ASSERT_TRUE(stand_in_.Start(port_));
        bl::delete_all_oldsnap(dir_);
        for (const auto& loop : left) EXPECT_TRUE(WaitReleased(loop.first, loop.second)) << c.name;
        for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << c.name << ": left behind " << e.path();
    }
}

// A component that takes the loop device away while the set is made, by
// detaching it or binding another program's file to it, does not get the
// set reported made over that file: the device is held from its bind check
// through the create and the mount, so it can be given no other file, and a
// detach asked for meanwhile fails the snapshot, which is undone.
TEST_F(SnapshotTest, LoopDeviceTakenDuringTheCreateFailsTheSnapshot) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    // The component below takes its time before it answers.
    bl::BlTimeouts::SetKernelReplyMs(30000);
    const std::string theirs_file = root_ + "/another program's file";
    const std::string theirs = "ANOTHER PROGRAM'S DATA";
    const struct {
        const char* name;
        bool rebind;
    } cases[] = {
        {"detached during the create", false},
        {"given another program's file during the create", true},
    };
    ASSERT_TRUE(stand_in_.Start(port_));
    for (const auto& c : cases) {
        runner_.reset();
        StartRunner("");
        runner_->real_losetup = true;
        std::ofstream(theirs_file) << theirs;
        ASSERT_EQ(0, truncate(theirs_file.c_str(), 1 << 20));
        std::string device;
        bool rebound = false;
        stand_in_.OnRequest([&](const testkit::SnapshotRequest& r) {
            if (r.op != testkit::kSnapOpCreate) return;
            device = "/dev/loop" + std::to_string(r.cow_minor);
            uint32_t dev_major = 0, dev_minor = 0;
            DevNumbers(device, &dev_major, &dev_minor);
            if (dev_major != r.cow_major || dev_minor != r.cow_minor) return;
            int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return;
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
            if (!c.rebind) return;
            // Bound to the other file as soon as the device is free. Held by
            // the agent it never is; the component gives up after a while
            // (a deliberate bound: the agent waits for its answer meanwhile).
            const int file_fd = open(theirs_file.c_str(), O_RDWR | O_CLOEXEC);
            for (int i = 0; i < 100 && !rebound; ++i) {
                fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
                rebound = fd >= 0 && ioctl(fd, LOOP_SET_FD, file_fd) == 0;
                if (fd >= 0) close(fd);
                if (!rebound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (file_fd >= 0) close(file_fd);
        });
        const size_t seen = stand_in_.Requests().size();
        bl::BlLinuxSnapshotMgr mgr;
        ASSERT_TRUE(mgr.SetSnapshotDir(dir_));
        long long stamp = 0;
        const bool made = mgr.CreateSnapshotSet({volume_}, &stamp);
        stand_in_.OnRequest(nullptr);
        EXPECT_FALSE(made) << c.name;
        EXPECT_EQ(nullptr, mgr.GetSnapshot(volume_)) << c.name;
        EXPECT_FALSE(rebound) << c.name << ": the device took another file while the set was made";
        ASSERT_EQ(0u, device.rfind("/dev/loop", 0)) << c.name;
        const std::string n = device.substr(9);
        if (rebound) {
            // The other program's device and file are left as they are.
            EXPECT_TRUE(LoopReads(device, theirs_file)) << c.name;
            std::ifstream in(theirs_file);
            std::string head;
            std::getline(in, head);
            EXPECT_EQ(0u, head.rfind(theirs, 0)) << c.name;
            const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ioctl(fd, LOOP_CLR_FD, 0);
            if (fd >= 0) close(fd);
        } else {
            EXPECT_TRUE(WaitReleased(device, dir_ + "cow_data" + n)) << c.name;
        }
        EXPECT_FALSE(fs::exists(dir_ + "cow_data" + n)) << c.name;
        EXPECT_FALSE(fs::exists(dir_ + "loop" + n)) << c.name;
        std::vector<uint32_t> ops;
        for (const testkit::SnapshotRequest& q : stand_in_.Requests()) ops.push_back(q.op);
        ops.erase(ops.begin(), ops.begin() + static_cast<long>(std::min(seen, ops.size())));
        const std::vector<uint32_t> expected = {testkit::kSnapOpDeleteAll, testkit::kSnapOpCreate,
                                                testkit::kSnapOpDestroy};
        EXPECT_EQ(expected, ops) << c.name;
        if (made) mgr.DeleteSnapshotSet();
        WaitReleased(device, theirs_file);
    }
}

// A set refused for its folder says what failed: a folder that cannot be
// made is not taken for one that another set holds.
TEST_F(SnapshotTest, RefusedFolderSaysWhatFailed) {
    MakeVolume(1 << 20);
    if (IsSkipped()) return;
    StartRunner("");
    runner_->real_losetup = true;
    ASSERT_TRUE(stand_in_.Start(port_));
    std::ofstream(root_ + "/a file") << "in the way";
    bl::BlLinuxSnapshotMgr holder;
    ASSERT_TRUE(holder.SetSnapshotDir(dir_));
    long long stamp = 0;
    ASSERT_TRUE(holder.CreateSnapshotSet({volume_}, &stamp));
    const struct {
        const char* name;
        std::string dir;
        const char* said;
        const char* not_said;
    } cases[] = {
        {"a file where a parent folder belongs", root_ + "/a file/snap/", "could not be made",
         "in use by another snapshot set"},
        {"the folder of another set", dir_, "in use by another snapshot set", "could not be made"},
    };
    for (const auto& c : cases) {
        bl::BlLinuxSnapshotMgr mgr;
        ASSERT_TRUE(mgr.SetSnapshotDir(c.dir));
        ::testing::internal::CaptureStderr();
        const bool made = mgr.CreateSnapshotSet({volume_}, &stamp);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(made) << c.name;
        EXPECT_NE(std::string::npos, log.find(c.said)) << c.name << "\n" << log;
        EXPECT_EQ(std::string::npos, log.find(c.not_said)) << c.name << "\n" << log;
    }
    ASSERT_TRUE(holder.DeleteSnapshotSet());
}

TEST(SnapshotUnitTest, NumbersToText) {
    EXPECT_EQ("0", OzmUtil::OzmNumToString(0u));
    EXPECT_EQ("4294967295", OzmUtil::OzmNumToString(4294967295u));
    EXPECT_EQ("-12", OzmUtil::OzmNumToString(-12));
    EXPECT_EQ("-2147483648", OzmUtil::OzmNumToString(-2147483647 - 1));
    EXPECT_EQ("18446744073709551615", OzmUtil::OzmNumToString(18446744073709551615ul));
    EXPECT_EQ("10737418239", OzmUtil::OzmNumToString(10737418239ul));
}

}  // namespace
