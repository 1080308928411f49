// Storage pools: the LVM steps for real on loop devices under the sandboxed
// LVM configuration, and mounting through a scratch /etc/fstab in a private
// mount namespace. The pool's LV cannot be activated here (no
// device-mapper), so where a step needs the LV's node, the test makes that
// node for a loop device that carries the file system, in a private /dev/mapper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>
#include <future>
#include <functional>
#include <list>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_fs_op.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_storagemgt.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"
#include "storage_fixtures.h"

namespace {

typedef std::vector<std::string> Argv;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
}

bool Contains(const std::vector<Argv>& calls, const std::string& program) {
    for (const Argv& argv : calls) {
        if (!argv.empty() && argv[0] == program) return true;
    }
    return false;
}

// Replays the commands it has a reply for and lets every other one run for
// real; records all of them.
class PartlyScripted : public bl::IBlCommandRunner {
public:
    PartlyScripted() : _previous(bl::BlSetCommandRunner(this)) {}
    ~PartlyScripted() override { bl::BlSetCommandRunner(_previous); }

    void Add(const Argv& pattern, int exit_code, const std::string& output) {
        _replies.push_back(Reply{pattern, exit_code, output});
    }
    std::vector<Argv> Calls() const { return _calls; }
    // Called with each command before it is replayed or run.
    std::function<void(const Argv&)> before;

    bool Run(const Argv& argv, const bl::BlCommandOptions&, bl::BlCommandResult* result) override {
        _calls.push_back(argv);
        if (before) before(argv);
        for (const Reply& reply : _replies) {
            if (!Matches(reply.pattern, argv)) continue;
            result->started = true;
            result->complete = true;
            result->wait_status = reply.exit_code << 8;
            result->output = reply.output;
            return true;
        }
        return false;
    }

private:
    struct Reply {
        Argv pattern;
        int exit_code;
        std::string output;
    };
    static bool Matches(const Argv& pattern, const Argv& argv) {
        if (pattern.size() != argv.size()) return false;
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] != "*" && pattern[i] != argv[i]) return false;
        }
        return true;
    }
    std::vector<Reply> _replies;
    std::vector<Argv> _calls;
    bl::IBlCommandRunner* _previous;
};

std::string VgField(const std::string& vg, const std::string& field) {
    std::string out;
    storagetest::Shell("vgs --noheadings --nosuffix --units=b -o " + field + " " + vg + " 2>/dev/null", &out);
    std::istringstream words(out);
    std::string word;
    words >> word;
    return word;
}

std::string LvSize(const std::string& vg) {
    std::string out;
    storagetest::Shell("lvs --noheadings --nosuffix --units=b -o lv_size " + vg + "/lv 2>/dev/null", &out);
    std::istringstream words(out);
    std::string word;
    words >> word;
    return word;
}

class PoolLvm : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
        if (!storagetest::HaveLvmTools()) GTEST_SKIP() << "no LVM tools";
        first.reset(new storagetest::LoopDevice(16 << 20));
        second.reset(new storagetest::LoopDevice(16 << 20));
        if (!first->ok() || !second->ok()) GTEST_SKIP() << "no loop device";
        sandbox.reset(new storagetest::LvmSandbox({first->device(), second->device()}));
        vg = storagetest::UniqueVgName();
    }
    void TearDown() override {
        if (!vg.empty()) storagetest::Shell("vgremove -f " + vg + " >/dev/null 2>&1");
        if (first && first->ok()) storagetest::Shell("pvremove -ff -y " + first->device() + " >/dev/null 2>&1");
        if (second && second->ok()) storagetest::Shell("pvremove -ff -y " + second->device() + " >/dev/null 2>&1");
        sandbox.reset();
    }

    std::unique_ptr<storagetest::LoopDevice> first, second;
    std::unique_ptr<storagetest::LvmSandbox> sandbox;
    std::string vg;
    bl::Storagemgt mgt;
};

TEST_F(PoolLvm, CreateExtendDestroyOnLoopDevices) {
    // The file-system tools need the activated LV; their runs are replayed.
    PartlyScripted runner;
    runner.Add({"mkfs.ext4", "/dev/" + vg + "/lv"}, 0, "");
    runner.Add({"fsck", "-f", "-y", "/dev/" + vg + "/lv"}, 0, "");
    runner.Add({"resize2fs", "*", "*"}, 0, "");

    // Both loops are free members until the first becomes a pool.
    bl::StoragePoolGen pool;
    ASSERT_TRUE(mgt.CreatePool(vg, first->device(), pool));
    EXPECT_EQ(vg, pool.pool_name);
    EXPECT_EQ(VgField(vg, "vg_uuid"), pool.pool_id);
    EXPECT_EQ(VgField(vg, "vg_size"), LvSize(vg));
    int flag = 0;
    EXPECT_EQ(0, bl::IsAddedToVG(first->device(), flag));
    EXPECT_EQ(1, flag);

    const std::string before = VgField(vg, "vg_size");
    ASSERT_TRUE(mgt.AddDevToPool(vg, second->device()));
    // The LV spans the grown group, checked (unmounted) and grown.
    EXPECT_NE(before, VgField(vg, "vg_size"));
    EXPECT_EQ(VgField(vg, "vg_size"), LvSize(vg));
    const std::vector<Argv> calls = runner.Calls();
    EXPECT_TRUE(Contains(calls, "fsck"));
    bool grown = false;
    for (const Argv& argv : calls) {
        if (argv.size() == 3 && argv[0] == "resize2fs") {
            EXPECT_EQ("/dev/" + vg + "/lv", argv[1]);
            EXPECT_EQ(std::to_string(std::stoull(LvSize(vg)) >> 20) + "M", argv[2]);
            grown = true;
        }
    }
    EXPECT_TRUE(grown);

    // A second pool of the same name is refused, and so are names that
    // would become tool options; nothing runs for those.
    bl::StoragePoolGen other;
    EXPECT_FALSE(mgt.CreatePool(vg, second->device(), other));
    const size_t count = runner.Calls().size();
    EXPECT_FALSE(mgt.CreatePool("-ff", second->device(), other));
    EXPECT_EQ(count, runner.Calls().size());

    ASSERT_TRUE(mgt.DestroyPool(vg));
    EXPECT_EQ("", VgField(vg, "vg_uuid"));
    // vgremove refused: not reported as destroyed.
    EXPECT_FALSE(mgt.DestroyPool(vg));
}

// A scratch system root whose /etc/fstab is the given text; the rest is the
// real system.
class FstabRoot {
public:
    explicit FstabRoot(const std::string& fstab) : path(dir.path() + "/root") {
        std::filesystem::create_directories(path + "/proc");
        for (const char* name : {"mounts", "self", "swaps", "cmdline", "partitions"}) {
            std::filesystem::create_symlink(std::string("/proc/") + name, path + "/proc/" + name);
        }
        for (const char* name : {"sys", "run", "dev"}) {
            std::filesystem::create_directory_symlink(std::string("/") + name, path + "/" + name);
        }
        WriteFile(path + "/etc/fstab", fstab);
        scope.reset(new bl::BlSysRootScope(path));
    }
    std::string Fstab() const { return ReadFile(path + "/etc/fstab"); }

private:
    storagetest::TempDir dir;

public:
    const std::string path;

private:
    std::unique_ptr<bl::BlSysRootScope> scope;
};

// Before, DestroyPool removed any group by name (vgremove -f), a user's home
// and db volumes with it, and left the pool's /etc/fstab line behind.
TEST_F(PoolLvm, DestroyOnlyAnIdlePoolAndItsFstabLine) {
    ASSERT_EQ(0, storagetest::Shell("vgcreate -y " + vg + " " + first->device() + " >/dev/null 2>&1 && "
                                    "lvcreate -Zn -Wn -L 4M -n home " + vg + " >/dev/null 2>&1 && "
                                    "lvcreate -Zn -Wn -L 4M -n db " + vg + " >/dev/null 2>&1"));
    EXPECT_FALSE(mgt.DestroyPool(vg));
    EXPECT_NE("", VgField(vg, "vg_uuid"));
    ASSERT_EQ(0, storagetest::Shell("vgremove -f " + vg + " >/dev/null 2>&1"));

    // A device carrying a file system is not taken for a pool.
    ASSERT_EQ(0, storagetest::Shell("pvremove -ff -y " + first->device() + " >/dev/null 2>&1 && mkfs.ext4 -q -F " +
                                    first->device() + " >/dev/null 2>&1"));
    bl::StoragePoolGen pool;
    EXPECT_FALSE(mgt.CreatePool(vg, first->device(), pool));
    EXPECT_EQ("", VgField(vg, "vg_uuid"));
    ASSERT_EQ(0, storagetest::Shell("wipefs -a -q " + first->device() + " >/dev/null 2>&1"));

    PartlyScripted runner;
    runner.Add({"mkfs.ext4", "/dev/" + vg + "/lv"}, 0, "");
    ASSERT_TRUE(mgt.CreatePool(vg, first->device(), pool));
    const std::string mapper = "/dev/mapper/" + bl::BlLvmManager::GetLvFullName(vg, "lv");
    const std::string kept = "UUID=0a1b2c3d / ext4 defaults 1 1\n# " + mapper + "\n";
    FstabRoot root(kept + mapper + " /srv/pool ext4 defaults,nofail 0 0\n");
    // Another editor of the fstab is kept out from the read to the write:
    // its change would otherwise be overwritten with the old text.
    int others_let_in = 0;
    runner.before = [&](const Argv& argv) {
        if (argv.empty() || argv[0] != "vgremove") return;
        bl::BlFile::BlFileEditLock other(root.path + "/etc/fstab", 0);
        if (other.Locked()) ++others_let_in;
    };
    ASSERT_TRUE(mgt.DestroyPool(vg));
    EXPECT_EQ(0, others_let_in);
    EXPECT_EQ("", VgField(vg, "vg_uuid"));
    EXPECT_EQ(kept, root.Fstab());
}

// Only a group shaped as a pool, and not in use, is removed.
TEST(PoolSteps, DestroyRefusesWhatIsNoIdlePool) {
    struct Case {
        const char* what;
        int lvs_exit;
        std::string lvs_output;
    };
    const std::vector<Case> cases = {
        {"a user's volumes", 0, "  home -wi-a-----\n  db   -wi-a-----\n"},
        {"one LV of another name", 0, "  data -wi-a-----\n"},
        {"the pool's LV open", 0, "  lv -wi-ao----\n"},
        {"lvs fails", 5, ""},
        {"no LV", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bl::BlScriptedRunner runner;
        runner.Add({"lvs", "--noheadings", "-o", "lv_name,lv_attr", "pool"}, c.lvs_exit, c.lvs_output);
        bl::Storagemgt mgt;
        EXPECT_FALSE(mgt.DestroyPool("pool"));
        EXPECT_FALSE(Contains(runner.Calls(), "vgremove"));
        EXPECT_TRUE(runner.Unmatched().empty());
    }
}

TEST(PoolSteps, GrowingReportsWhatTheToolsReport) {
    struct Case {
        const char* what;
        int lvs_exit;
        std::string lvs_output;
        int resize_exit;
        int expected;
        bool resized;
    };
    const std::vector<Case> cases = {
        {"one LV", 0, "  /dev/pool/lv 33554432\n", 0, 0, true},
        {"resize2fs fails", 0, "  /dev/pool/lv 33554432\n", 1, -1, true},
        {"lvs fails", 5, "", 0, -1, false},
        {"no LV in the group", 0, "", 0, -1, false},
        {"two LVs: left alone", 0, "  /dev/pool/lv 33554432\n  /dev/pool/x 1048576\n", 0, 0, false},
        {"size of 0", 0, "  /dev/pool/lv 0\n", 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bl::BlScriptedRunner runner;
        runner.Add({"lvs", "--noheadings", "--nosuffix", "--units=b", "-o", "lv_path,lv_size", "pool"}, c.lvs_exit,
                   c.lvs_output);
        runner.Add({"resize2fs", "/dev/pool/lv", "32M"}, c.resize_exit, "");
        EXPECT_EQ(c.expected, bl::FSRS("pool"));
        EXPECT_EQ(c.resized, Contains(runner.Calls(), "resize2fs"));
        EXPECT_TRUE(runner.Unmatched().empty());
    }
}

// A private mount namespace with a scratch system root: /etc holds the
// scratch fstab, /proc, /sys and /run are the real ones. /dev is a tmpfs of
// the namespace (the host's /dev may have no /dev/mapper, and is never
// written): it holds /dev/null, the loop devices' nodes and the pool's LV
// node (/dev/mapper/<pool>-lv), which points at a loop device carrying ext4.
class PoolMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
        fs.reset(new storagetest::LoopDevice(24 << 20));
        member.reset(new storagetest::LoopDevice(8 << 20));
        other.reset(new storagetest::LoopDevice(8 << 20));
        if (!fs->ok() || !member->ok() || !other->ok()) GTEST_SKIP() << "no loop device";
        ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + fs->device() + " >/dev/null 2>&1"));
        ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + other->device() + " >/dev/null 2>&1"));
        sandbox.reset(new storagetest::LvmSandbox({}));
        std::vector<std::pair<std::string, dev_t> > nodes;
        for (const std::string& loop : {fs->device(), member->device(), other->device()}) {
            struct stat st;
            ASSERT_EQ(0, stat(loop.c_str(), &st));
            nodes.push_back({loop, st.st_rdev});
        }
        ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
        ASSERT_EQ(0, mount("tmpfs", "/dev", "tmpfs", 0, "size=64k"));
        dev_mounted = true;
        ASSERT_EQ(0, mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)));
        ASSERT_EQ(0, mkdir("/dev/mapper", 0755));
        for (const auto& n : nodes) ASSERT_EQ(0, mknod(n.first.c_str(), S_IFBLK | 0600, n.second));
        // A '-' in the pool name is doubled in the device-mapper name.
        node = "/dev/mapper/" + bl::BlLvmManager::GetLvFullName(pool, "lv");
        ASSERT_EQ(0, mknod(node.c_str(), S_IFBLK | 0600, nodes[0].second));

        root = dirs.path() + "/root";
        std::filesystem::create_directories(root + "/proc");
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directory_symlink("/sys", root + "/sys");
        std::filesystem::create_directory_symlink("/run", root + "/run");
        for (const char* name : {"mounts", "self", "swaps", "cmdline"}) {
            std::filesystem::create_symlink(std::string("/proc/") + name, root + "/proc/" + name);
        }
        dir = dirs.path() + "/data";
        std::filesystem::create_directories(dir);
        fstab_path = root + "/etc/fstab";
        // Lines the old substring match took as well: a longer mount point
        // ending in the directory, a comment naming it; a long option line,
        // tabs, and an old entry of this pool at the directory itself.
        fstab = "# " + dir + " is where the pool goes\n"
                "UUID=0a1b2c3d / ext4 defaults 1 1\n"
                "/dev/sdb1\t/srv" + dir + "\text4\tdefaults\t0 0\n"
                "/dev/sdc1 " + dir + "-old ext4 " + std::string(300, 'o') + " 0 0\n";
        stale = "/dev/" + pool + "/lv " + dir + "/ ext4 defaults 0 0\n";
        WriteFile(fstab_path, fstab + stale);
        scope.reset(new bl::BlSysRootScope(root));
    }
    void TearDown() override {
        scope.reset();
        // Never through a link: one of the tests links to "/".
        for (const std::string& d : {dir, dirs.path() + "/a b\nUUID=x /boot"}) {
            if (!d.empty()) while (umount2(d.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {}
        }
        if (dev_mounted) umount2("/dev", MNT_DETACH);
        sandbox.reset();
    }

    std::string Entry() const {
        return node + std::string(12, ' ') + dir + std::string(11, ' ') + "ext4" + std::string(4, ' ') +
               "rw,relatime,user_xattr,barrier=1,data=ordered,nofail 0" + std::string(7, ' ') + "0\n";
    }

    const std::string pool = "wl-pool";
    std::unique_ptr<storagetest::LoopDevice> fs, member, other;
    std::unique_ptr<storagetest::LvmSandbox> sandbox;
    storagetest::TempDir dirs;
    std::unique_ptr<bl::BlSysRootScope> scope;
    bool dev_mounted = false;
    std::string node, root, dir, fstab_path, fstab, stale;
    bl::Storagemgt mgt;
};

TEST_F(PoolMount, MountGrowOnlineAndUnmountThroughTheFstab) {
    ASSERT_TRUE(mgt.PoolMount(pool, dir));
    // A retry neither stacks a second mount nor a second entry.
    ASSERT_TRUE(mgt.PoolMount(pool, dir));
    std::vector<std::string> dirs_now;
    ASSERT_EQ(0, bl::getMountInfo(node, dirs_now));
    EXPECT_EQ(std::vector<std::string>{dir}, dirs_now);
    EXPECT_TRUE(bl::checkDevIsMount(node, dir));
    // The stale entry of the directory is replaced, everything else kept.
    EXPECT_EQ(fstab + Entry(), ReadFile(fstab_path));
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/fstabtmp"));

    bl::StoragePoolGen info;
    ASSERT_TRUE(mgt.GetStoragePoolInfo(dir, info));
    struct statfs st;
    ASSERT_EQ(0, statfs(dir.c_str(), &st));
    EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_bsize, info.totalsize);
    EXPECT_EQ(static_cast<uint64_t>(st.f_bavail) * st.f_bsize, info.availablesize);

    // A new member: the group's LV grows and so does the mounted file
    // system, online, without fsck (which refuses a mounted ext4). Both the
    // LV and the online resize are replayed: there is no device-mapper here,
    // and this container may not resize a mounted ext4 (no CAP_SYS_RESOURCE).
    {
        bl::BlScriptedRunner runner;
        runner.Add({"blkid", "-p", "-o", "export", member->device()}, 2, "");
        runner.Add({"pvs", "--noheadings", "-o", "vg_name", member->device()}, 0, "");
        runner.Add({"pvcreate", member->device()}, 0, "");
        runner.Add({"vgextend", pool, member->device()}, 0, "");
        runner.Add({"vgs", "*", "*", "*", "*", "vg_uuid,vg_size,vg_free", pool}, 0, "  U-1 41943040 0\n");
        runner.Add({"lvresize", "-L", "40M", "/dev/" + pool + "/lv"}, 0, "");
        runner.Add({"lvs", "*", "*", "*", "*", "lv_path,lv_size", pool}, 0, "  " + node + " 41943040\n");
        runner.Add({"resize2fs", node, "40M"}, 0, "");
        runner.Add({"fsck", "*", "*", "*"}, 8, "");
        ASSERT_TRUE(mgt.AddDevToPool(pool, member->device()));
        EXPECT_FALSE(Contains(runner.Calls(), "fsck"));
        EXPECT_TRUE(Contains(runner.Calls(), "resize2fs"));
        EXPECT_TRUE(runner.Unmatched().empty());
    }

    ASSERT_TRUE(mgt.PoolUnMount(dir + "/"));
    EXPECT_FALSE(bl::checkDevIsMount(node, dir));
    EXPECT_EQ(fstab, ReadFile(fstab_path));

    // Nothing mounted there any more: nothing is unmounted, fstab untouched.
    EXPECT_FALSE(mgt.PoolUnMount(dir));
    EXPECT_EQ(fstab, ReadFile(fstab_path));
}

// A directory the user can write in, swapped again and again with a link to
// a system directory (the scratch root's /usr/lib): the pool lands on the
// directory that was checked, which its fstab line names, or nowhere.
TEST_F(PoolMount, ASwappedNameNeverCoversASystemDirectory) {
    const std::string system_dir = root + "/usr/lib";
    std::filesystem::create_directories(system_dir);
    const std::string name = dirs.path() + "/alice-x";
    const std::string spare = dirs.path() + "/alice-spare";
    ASSERT_EQ(0, mkdir(name.c_str(), 0755));
    ASSERT_EQ(0, symlink(system_dir.c_str(), spare.c_str()));
    struct stat lv;
    ASSERT_EQ(0, stat(node.c_str(), &lv));
    const std::string lv_dev = std::to_string(major(lv.st_rdev)) + ":" + std::to_string(minor(lv.st_rdev));
    auto points = [&] {
        std::vector<std::string> at;
        std::ifstream in("/proc/self/mountinfo");
        std::string id, parent, dev, fs_root, point, rest;
        while (in >> id >> parent >> dev >> fs_root >> point) {
            std::getline(in, rest);
            if (dev == lv_dev) at.push_back(point);
        }
        return at;
    };
    std::atomic<bool> stop(false);
    std::thread swapper([&] {
        while (!stop.load()) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
    });
    int mounted = 0, covered = 0, elsewhere = 0;
    for (int i = 0; i < 200; ++i) {
        const bool ok = mgt.PoolMount(pool, name);
        const std::vector<std::string> at = points();
        covered += static_cast<int>(std::count(at.begin(), at.end(), system_dir));
        if (ok) {
            ++mounted;
            // The swapper may still move the mounted directory itself to the
            // spare name afterwards (measured: the mount moves with it); that
            // is the checked directory, renamed.
            const bool listed = ReadFile(fstab_path).find(" " + name + " ") != std::string::npos;
            if (at.size() != 1 || (at[0] != name && at[0] != spare) || !listed) {
                ++elsewhere;
                ADD_FAILURE() << "mounted at " << (at.empty() ? std::string("nothing") : at[0]) << " of "
                              << at.size() << ", listed in fstab: " << listed;
            }
        }
        for (int round = 0; round < 8 && !points().empty(); ++round) {
            for (const std::string& p : points()) umount2(p.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
        WriteFile(fstab_path, fstab + stale);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(0, covered);
    EXPECT_EQ(0, elsewhere);
    EXPECT_LT(0, mounted);
}

TEST_F(PoolMount, RefusesWhatWouldBreakTheFstabOrTheSystem) {
    // A directory with a line end or blanks is one escaped field.
    const std::string odd = dirs.path() + "/a b\nUUID=x /boot";
    std::filesystem::create_directories(odd);
    ASSERT_TRUE(mgt.PoolMount(pool, odd));
    const std::string text = ReadFile(fstab_path);
    EXPECT_NE(std::string::npos, text.find(dirs.path() + "/a\\040b\\012UUID=x\\040/boot "));
    EXPECT_EQ(std::string::npos, text.find("\nUUID=x"));
    ASSERT_TRUE(mgt.PoolUnMount(odd));
    EXPECT_EQ(fstab + stale, ReadFile(fstab_path));

    // Relative directories and option-like pool names are refused before
    // anything is mounted; the system's own mounts are never unmounted.
    EXPECT_FALSE(mgt.PoolMount(pool, "data"));
    EXPECT_FALSE(mgt.PoolMount("-o", dir));
    EXPECT_FALSE(bl::checkDevIsMount(node, dir));
    EXPECT_FALSE(mgt.PoolUnMount("/"));
    EXPECT_FALSE(mgt.PoolUnMount("/proc"));
    EXPECT_EQ(fstab + stale, ReadFile(fstab_path));
}

// Before, PoolMount mounted the pool over "/" (or /boot) and put its line in
// place of the root's; an entry of another device at the directory was
// dropped for the pool's.
TEST_F(PoolMount, NeverOverASystemDirectoryNorInPlaceOfAnotherEntry) {
    const std::string link = dirs.path() + "/link";
    ASSERT_EQ(0, symlink("/", link.c_str()));
    const std::string original = fstab + stale;
    for (const std::string& target : {std::string("/"), std::string("/boot"), std::string("/usr/"),
                                      std::string("/var"), std::string("/etc"), link}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(mgt.PoolMount(pool, target));
        EXPECT_FALSE(bl::checkDevIsMount(node));
        EXPECT_EQ(original, ReadFile(fstab_path));
    }

    const std::string foreign = original + "/dev/sdz9 " + dir + " xfs defaults 0 2\n";
    WriteFile(fstab_path, foreign);
    EXPECT_FALSE(mgt.PoolMount(pool, dir));
    EXPECT_FALSE(bl::checkDevIsMount(node));
    EXPECT_EQ(foreign, ReadFile(fstab_path));
}

// Before, unmounting a pool from below /run/media was refused like mounting
// one there, though taking a mount away covers nothing. An unmount that
// would propagate to another place stays refused.
TEST_F(PoolMount, UnmountsFromRemovableMediaButNeverFurther) {
    // This namespace's own /run.
    ASSERT_EQ(0, mount("tmpfs", "/run", "tmpfs", 0, "size=64k"));
    const std::string shared = dirs.path() + "/shared";
    const std::string media = "/run/media/wl-user/pool";
    const std::string peer = "/run/media/wl-user/peer";
    struct Cleanup {
        std::vector<std::string> dirs;
        ~Cleanup() {
            for (const std::string& d : dirs) {
                while (umount2(d.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {}
            }
        }
    } cleanup{{peer + "/pool", shared + "/pool", peer, shared, media, "/run"}};

    std::filesystem::create_directories(media);
    ASSERT_EQ(0, mount(node.c_str(), media.c_str(), "ext4", 0, nullptr));
    WriteFile(fstab_path, fstab + node + " " + media + " ext4 defaults,nofail 0 0\n");
    EXPECT_TRUE(mgt.PoolUnMount(media));
    EXPECT_FALSE(bl::checkDevIsMount(node, media));
    EXPECT_EQ(fstab, ReadFile(fstab_path));
    // Covering the directory there is still refused.
    EXPECT_FALSE(mgt.PoolMount(pool, media));
    EXPECT_FALSE(bl::checkDevIsMount(node, media));
    EXPECT_EQ(fstab, ReadFile(fstab_path));

    // The directory's mount shares its mounts with another (a bind of a
    // shared mount): the pool shows in both places, and an unmount below
    // /run/media would take it from the other one too.
    std::filesystem::create_directories(shared);
    ASSERT_EQ(0, mount("tmpfs", shared.c_str(), "tmpfs", 0, "size=64k"));
    ASSERT_EQ(0, mount(nullptr, shared.c_str(), nullptr, MS_SHARED, nullptr));
    std::filesystem::create_directories(peer);
    ASSERT_EQ(0, mount(shared.c_str(), peer.c_str(), nullptr, MS_BIND, nullptr));
    std::filesystem::create_directories(peer + "/pool");
    ASSERT_EQ(0, mount(node.c_str(), (peer + "/pool").c_str(), "ext4", 0, nullptr));
    ASSERT_TRUE(bl::checkDevIsMount(node, shared + "/pool"));
    const std::string entry = node + " " + peer + "/pool ext4 defaults,nofail 0 0\n";
    WriteFile(fstab_path, fstab + entry);
    EXPECT_FALSE(mgt.PoolUnMount(peer + "/pool"));
    EXPECT_TRUE(bl::checkDevIsMount(node, peer + "/pool"));
    EXPECT_TRUE(bl::checkDevIsMount(node, shared + "/pool"));
    EXPECT_EQ(fstab + entry, ReadFile(fstab_path));
}

// Before, PoolUnMount unmounted whatever data mount lay at the directory and
// deleted every entry of the directory.
TEST_F(PoolMount, UnmountsOnlyThePoolsOwnVolumeAndEntry) {
    // Another device's file system, with its own entry: not a pool's.
    const std::string theirs = other->device() + " " + dir + " ext4 defaults 0 2\n";
    WriteFile(fstab_path, fstab + theirs);
    ASSERT_EQ(0, mount(other->device().c_str(), dir.c_str(), "ext4", 0, nullptr));
    EXPECT_FALSE(mgt.PoolUnMount(dir));
    EXPECT_TRUE(bl::checkDevIsMount(other->device(), dir));
    EXPECT_EQ(fstab + theirs, ReadFile(fstab_path));
    ASSERT_EQ(0, umount2(dir.c_str(), 0));

    // The pool, with a tmpfs over it: the top mount is not the pool's.
    WriteFile(fstab_path, fstab);
    ASSERT_TRUE(mgt.PoolMount(pool, dir));
    ASSERT_EQ(0, mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"));
    EXPECT_FALSE(mgt.PoolUnMount(dir));
    EXPECT_TRUE(bl::checkDevIsMount("tmpfs", dir));
    EXPECT_TRUE(bl::checkDevIsMount(node, dir));
    EXPECT_EQ(fstab + Entry(), ReadFile(fstab_path));
    ASSERT_EQ(0, umount2(dir.c_str(), 0));

    // Unmounted through a symbolic link to its directory; an entry of
    // another device at the directory stays.
    WriteFile(fstab_path, fstab + Entry() + theirs);
    const std::string link = dirs.path() + "/link";
    ASSERT_EQ(0, symlink(dir.c_str(), link.c_str()));
    EXPECT_TRUE(mgt.PoolUnMount(link));
    EXPECT_FALSE(bl::checkDevIsMount(node, dir));
    EXPECT_EQ(fstab + theirs, ReadFile(fstab_path));
}

// Before, the guard took ".." out of the text and resolved links after,
// while mount resolved each component in turn: through a link, a checked
// directory led somewhere else (the pool went over /usr through
// "/var/run/../usr"). And a directory where another file system is mounted
// was mounted over, hiding it. Each of the three mounters hands mount, and
// the pool its fstab line, exactly the directory that was checked.
TEST_F(PoolMount, EveryMounterMountsWhereItChecked) {
    const std::string agent = dirs.path() + "/agent";
    ASSERT_TRUE(std::filesystem::create_directories(agent));
    bl::BlTargetGuard::AddProtectedDirectory(agent);
    ASSERT_TRUE(std::filesystem::create_directories(dirs.path() + "/deep/er"));
    ASSERT_EQ(0, symlink((dirs.path() + "/deep/er").c_str(), (dirs.path() + "/down").c_str()));
    const std::string busy = dirs.path() + "/busy";
    ASSERT_TRUE(std::filesystem::create_directories(busy));
    ASSERT_EQ(0, mount(other->device().c_str(), busy.c_str(), "ext4", 0, nullptr));
    // FsOp reads the mount table kept by mount(8).
    std::filesystem::create_symlink("/proc/self/mounts", root + "/etc/mtab");

    const std::function<bool(const std::string&)> mounters[] = {
        [&](const std::string& at) { return mgt.PoolMount(pool, at); },
        [&](const std::string& at) { return bl::mountVolume(node, at) == 0; },
        [&](const std::string& at) {
            std::string dev = node, point = at, type = "ext4";
            return bl::FsOp::mountFileSystem(dev, point, type) == 0;
        },
    };
    for (size_t m = 0; m < 3; ++m) {
        SCOPED_TRACE("mounter " + std::to_string(m));
        const std::string before = ReadFile(fstab_path);
        // The kernel reads this as <dirs>/deep/er/../../agent = <dirs>/agent.
        for (const std::string& at : {dirs.path() + "/down/../../agent", busy}) {
            SCOPED_TRACE(at);
            EXPECT_FALSE(mounters[m](at));
            EXPECT_FALSE(bl::checkDevIsMount(node));
            EXPECT_EQ(before, ReadFile(fstab_path));
        }
        EXPECT_TRUE(bl::checkDevIsMount(other->device(), busy));
        // Through a link: mounted at the link's target.
        const std::string link = dirs.path() + "/link" + std::to_string(m);
        ASSERT_EQ(0, symlink(dir.c_str(), link.c_str()));
        ASSERT_TRUE(mounters[m](link));
        std::vector<std::string> at;
        ASSERT_EQ(0, bl::getMountInfo(node, at));
        EXPECT_EQ(std::vector<std::string>{dir}, at);
        ASSERT_EQ(0, umount2(dir.c_str(), 0));
    }
    // The pool's line names the directory, not the link.
    EXPECT_EQ(fstab + Entry(), ReadFile(fstab_path));
    umount2(busy.c_str(), MNT_DETACH);
}

// A write limit just past the file's size: the append of the old in-place
// edit would stop mid-line; the file must come out whole.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &_old);
        _handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = _old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &_old);
        signal(SIGXFSZ, _handler);
    }

private:
    struct rlimit _old;
    sighandler_t _handler;
};

TEST_F(PoolMount, FstabSurvivesAFailedWriteIntact) {
    const std::string original = fstab + stale;
    {
        FileSizeLimit limit(original.size() + 40);
        EXPECT_FALSE(mgt.PoolMount(pool, dir));
    }
    EXPECT_EQ(original, ReadFile(fstab_path));
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/fstabtmp"));
    // The mount itself stays, as it was made before the edit.
    EXPECT_TRUE(bl::checkDevIsMount(node, dir));

    WriteFile(fstab_path, original + Entry());
    {
        FileSizeLimit limit(fstab.size() / 2);
        EXPECT_FALSE(mgt.PoolUnMount(dir));
    }
    EXPECT_EQ(original + Entry(), ReadFile(fstab_path));
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/fstabtmp"));
}

// Another editor of the fstab is kept out from the read to the write, or
// one of the two changes is lost. PoolMount runs LVM tools in between: the
// other editor tries the lock then. PoolUnMount runs nothing there: the
// other editor holds the lock through a read-modify-write of its own while
// the unmount waits for it.
TEST_F(PoolMount, FstabEditsHoldTheEditLock) {
    {
        PartlyScripted runner;
        int others_let_in = 0;
        runner.before = [&](const Argv&) {
            bl::BlFile::BlFileEditLock other(fstab_path, 0);
            if (other.Locked()) ++others_let_in;
        };
        ASSERT_TRUE(mgt.PoolMount(pool, dir));
        EXPECT_FALSE(runner.Calls().empty());
        EXPECT_EQ(0, others_let_in);
    }
    ASSERT_EQ(fstab + Entry(), ReadFile(fstab_path));

    const std::string theirs = other->device() + " /srv/other ext4 defaults 0 2\n";
    std::unique_ptr<bl::BlFile::BlFileEditLock> held(new bl::BlFile::BlFileEditLock(fstab_path));
    ASSERT_TRUE(held->Locked());
    const std::string read_by_other = ReadFile(fstab_path);
    std::promise<bool> unmounted;
    std::future<bool> done = unmounted.get_future();
    std::thread unmount([&] { unmounted.set_value(mgt.PoolUnMount(dir)); });
    // The unmount itself comes before the lock; the edit must wait for it.
    for (int i = 0; i < 1000 && bl::checkDevIsMount(node, dir); ++i) usleep(10 * 1000);
    EXPECT_FALSE(bl::checkDevIsMount(node, dir));
    EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(300)));
    WriteFile(fstab_path, read_by_other + theirs);
    held.reset();
    EXPECT_TRUE(done.get());
    unmount.join();
    EXPECT_EQ(fstab + theirs, ReadFile(fstab_path));
}

// Before, the temporary file of an agent killed mid-write stayed in /etc
// for good. The next edit removes it under the edit lock, and nothing else
// that merely looks like one.
TEST_F(PoolMount, AKilledRewritesLeftoverIsSwept) {
    const std::string etc = root + "/etc";
    const std::vector<std::string> kept = {"fstabtmp.keep", "fstabtmp.Ab12Cd.bak", "fstabtmp.Lnk123",
                                           "fstabtmp.Dir123", "fstabtmp.0ther1", "fstab"};
    WriteFile(etc + "/fstabtmp.keep", "");
    WriteFile(etc + "/fstabtmp.Ab12Cd.bak", "");
    ASSERT_EQ(0, symlink("fstab", (etc + "/fstabtmp.Lnk123").c_str()));
    ASSERT_EQ(0, mkdir((etc + "/fstabtmp.Dir123").c_str(), 0755));
    WriteFile(etc + "/fstabtmp.0ther1", "");
    ASSERT_EQ(0, chown((etc + "/fstabtmp.0ther1").c_str(), 4321, 4321));
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(etc)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    const std::function<bool()> edits[] = {
        [&] { return mgt.PoolMount(pool, dir); },
        [&] { return mgt.PoolUnMount(dir); },
    };
    for (const auto& edit : edits) {
        ASSERT_TRUE(storagetest::KilledMidReplace(fstab_path, etc + "/fstabtmp"));
        ASSERT_EQ(expected.size() + 1, names().size());
        ASSERT_TRUE(edit());
        EXPECT_EQ(expected, names());
    }
}

// Which devices are offered for a pool: a table of loop devices listed in a
// fixture /proc/partitions, with udev records in the newer layout.
TEST(PoolScan, OffersOnlyFreeDevicesOfUsableSize) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
    if (!storagetest::HaveLvmTools()) GTEST_SKIP() << "no LVM tools";
    struct Case {
        const char* what;
        uint64_t bytes;
        std::string label;
        std::string udev;
        bool offered;
        std::string sn;
        bl::BLStorageType type;
        std::unique_ptr<storagetest::LoopDevice> loop;
        std::string path;  // the device examined: the loop, or its partition
    };
    std::vector<Case> cases;
    cases.push_back({"4095 sectors", 4095 * 512, "", "E:ID_SERIAL=SMALL\n", false, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"4096 sectors, FC", 4096 * 512, "", "S:disk/by-path/pci-0000:05:00.0-fc-0x500-lun-0\nE:ID_SERIAL=EXACT\n",
                     true, "EXACT", bl::BL_ST_FC_SAN, {}, ""});
    cases.push_back({"labelled disk", 8 << 20, "msdos", "E:ID_SERIAL=DISK\n", false, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"its free partition", 0, "", "E:ID_SERIAL=DISK\n", true, "DISK+2048", bl::BL_ST_LOCAL, {}, ""});
    cases.push_back({"only the second MBR entry used", 4 << 20, "", "", false, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"a PV of a VG", 4 << 20, "", "", false, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"mounted", 4 << 20, "", "", false, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"no udev record", 4 << 20, "", "", true, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"unmounted ext4", 4 << 20, "", "", false, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"swap signature", 4 << 20, "", "", false, "", bl::BL_ST_UNKOWN, {}, ""});
    cases.push_back({"named in the fstab, noauto", 4 << 20, "", "", false, "", bl::BL_ST_UNKOWN, {}, ""});
    // A probe that fails tells nothing about the device: not free.
    cases.push_back({"competing signatures (blkid exits 8)", 4 << 20, "", "", false, "", bl::BL_ST_UNKOWN, {}, ""});
    for (Case& c : cases) {
        if (c.bytes == 0) continue;
        c.loop.reset(new storagetest::LoopDevice(c.bytes, c.label));
        if (!c.loop->ok()) GTEST_SKIP() << "no loop device";
        c.path = c.loop->device();
    }
    cases[3].path = cases[2].loop->Partition(1);
    ASSERT_FALSE(cases[3].path.empty());
    ASSERT_EQ(0, storagetest::Shell("printf '\\000\\010\\000\\000' | dd of=" + cases[4].path +
                                    " bs=1 seek=474 conv=notrunc 2>/dev/null"));
    storagetest::LvmSandbox sandbox({cases[5].path});
    const std::string vg = storagetest::UniqueVgName();
    ASSERT_EQ(0, storagetest::Shell("vgcreate -y " + vg + " " + cases[5].path + " >/dev/null 2>&1"));
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + cases[6].path + " >/dev/null 2>&1"));
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + cases[8].path + " >/dev/null 2>&1"));
    ASSERT_EQ(0, storagetest::Shell("mkswap " + cases[9].path + " >/dev/null 2>&1"));
    ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
    storagetest::TempDir dirs;
    ASSERT_EQ(0, mount(cases[6].path.c_str(), dirs.path().c_str(), "ext4", 0, nullptr));

    // Beside the mount, not on it; a folder of its own, so that an early
    // return removes it and a killed run's copy is swept like every other.
    storagetest::TempDir root_dir;
    ASSERT_FALSE(root_dir.path().empty());
    const std::string root = root_dir.path();
    std::string partitions = "major minor  #blocks  name\n\n";
    for (Case& c : cases) {
        struct stat st;
        ASSERT_EQ(0, stat(c.path.c_str(), &st));
        const std::string numbers = std::to_string(major(st.st_rdev)) + " " + std::to_string(minor(st.st_rdev));
        partitions += " " + numbers + " 1 " + c.path.substr(5) + "\n";
        if (!c.udev.empty()) {
            WriteFile(root + "/run/udev/data/b" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)),
                      c.udev);
        }
    }
    WriteFile(root + "/proc/partitions", partitions);
    WriteFile(root + "/etc/fstab", "UUID=0a1b2c3d / ext4 defaults 1 1\n" + cases[10].path + " /srv/spare ext4 noauto 0 0\n");
    std::filesystem::create_symlink("/proc/self", root + "/proc/self");
    std::filesystem::create_symlink("/proc/swaps", root + "/proc/swaps");
    std::filesystem::create_symlink("/proc/cmdline", root + "/proc/cmdline");
    std::filesystem::create_symlink("/proc/self/mounts", root + "/proc/mounts");
    std::filesystem::create_directory_symlink("/sys", root + "/sys");

    std::list<bl::StorageDevGen> offered;
    {
        PartlyScripted runner;
        runner.Add({"blkid", "-p", "-o", "export", cases[11].path}, 8, "");
        bl::BlSysRootScope scope(root);
        bl::Storagemgt mgt;
        EXPECT_TRUE(mgt.ScanAllAvailStorages(offered));
        std::list<bl::StorageDevGen> full(1);
        EXPECT_FALSE(mgt.ScanAllAvailStorages(full));
        EXPECT_EQ(1u, full.size());
    }
    umount2(dirs.path().c_str(), MNT_DETACH);
    storagetest::Shell("vgremove -f " + vg + " >/dev/null 2>&1; pvremove -ff -y " + cases[5].path + " >/dev/null 2>&1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bl::StorageDevGen* found = nullptr;
        for (const bl::StorageDevGen& d : offered) {
            if (d.devpath == c.path) found = &d;
        }
        EXPECT_EQ(c.offered, found != nullptr);
        if (!found || !c.offered) continue;
        EXPECT_EQ(c.sn, found->SN);
        EXPECT_EQ(c.type, found->devtype);
    }
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(4096u * 512, offered.front().devsize);
}

}  // namespace
