#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_net_config.h"

#include "event_wait.h"

using namespace bl::BlDirectory;
using namespace bl::BlFile;

namespace {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_file_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        old_mask_ = umask(022);
    }
    void TearDown() override {
        umask(old_mask_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    mode_t ModeOf(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string dir_;
    mode_t old_mask_ = 0;
};

// Editors of one file, in this process and in forked ones, that take turns
// the way real editors do: one that has just edited steps back until another
// editor has edited too (or none is left). The edit lock is polled, not
// queued, so an editor that takes it again at once can keep a napping one
// out for as long as it has edits; on a starved machine nine editors in a
// tight loop kept one out past the lock's 30 s wait (225 edits took 39 s).
// Every editor still contends for the lock at every edit.
class TakingTurns {
public:
    explicit TakingTurns(int editors) {
        void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) abort();
        counts_ = new (shared) Counts;
        counts_->edits = 0;
        counts_->editing = editors;
    }
    ~TakingTurns() { munmap(counts_, sizeof(Counts)); }
    // After each edit (the lock released).
    void Edited() {
        const int mine = ++counts_->edits;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wardlentest::kEventWaitMs);
        while (std::chrono::steady_clock::now() < give_up) {
            if (counts_->edits != mine || counts_->editing <= 1) return;
            const struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    // When an editor has made all its edits.
    void Done() { --counts_->editing; }

private:
    struct Counts {
        std::atomic<int> edits;
        std::atomic<int> editing;
    };
    static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");
    Counts* counts_;
};

}  // namespace

TEST(BlDirectoryText, PathTexts) {
    struct Case {
        const char* in;
        const char* append;
        const char* remove;
        const char* parent;
        const char* current;
    };
    const Case cases[] = {
        {"", "", "", "", ""},
        {"a", "a/", "a", "", "a"},
        {"a\\", "a\\", "a", "", "a"},
        {"a//", "a//", "a/", "a", ""},
        {"/a/b/", "/a/b/", "/a/b", "/a", "b"},
        {"/a", "/a/", "/a", "", "a"},
        {"/", "/", "", "", ""},
        {"a\\b", "a\\b/", "a\\b", "a", "b"},
        {"x/y\\z", "x/y\\z/", "x/y\\z", "x", "y\\z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.append, BlAppendBackSlash(c.in));
        EXPECT_EQ(c.remove, BlRemoveBackSlash(c.in));
        EXPECT_EQ(c.parent, BlGetParentPath(c.in));
        EXPECT_EQ(c.current, BlGetCurrentPath(c.in));
    }
}

TEST_F(FileTest, DirCreateMakesEveryParentWithMode0750) {
    const std::string path = dir_ + "/x/y/z";
    EXPECT_TRUE(BlDirCreate(path));
    for (const std::string& p : {dir_ + "/x", dir_ + "/x/y", path}) {
        EXPECT_TRUE(BlDirIsExist(p)) << p;
        EXPECT_EQ(0750u & ~022u, ModeOf(p)) << p;
    }
    EXPECT_TRUE(BlDirCreate(path + "/"));  // again: nothing to do
    EXPECT_FALSE(BlDirCreate(""));

    std::ofstream(dir_ + "/file") << "x";
    EXPECT_FALSE(BlDirCreate(dir_ + "/file/sub"));
    EXPECT_TRUE(BlDirCreate(dir_ + "/with blank/and more"));
    EXPECT_TRUE(BlDirIsExist(dir_ + "/with blank/and more"));
}

TEST_F(FileTest, FileCreateKeepsContentAndSetsMode0640) {
    const std::string f = dir_ + "/f.txt";
    std::ofstream(f) << "content";
    chmod(f.c_str(), 0666);
    EXPECT_TRUE(BlFileCreate(f));
    EXPECT_EQ(0640u, ModeOf(f));
    EXPECT_EQ(7, BlFileGetSize(f));
    EXPECT_TRUE(BlFileCreate(dir_ + "/new"));
    EXPECT_EQ(0, BlFileGetSize(dir_ + "/new"));
    EXPECT_FALSE(BlFileCreate(dir_ + "/missing/new"));

    EXPECT_TRUE(BlFileIsExist(f));
    EXPECT_TRUE(BlFileUnlink(f));
    EXPECT_FALSE(BlFileIsExist(f));
    EXPECT_FALSE(BlFileUnlink(f));
    EXPECT_EQ(-1, BlFileGetSize(f));
}

TEST_F(FileTest, FileTypesFollowLinks) {
    const std::string link = dir_ + "/link_to_dir";
    ASSERT_EQ(0, symlink(dir_.c_str(), link.c_str()));
    const std::string dangling = dir_ + "/dangling";
    ASSERT_EQ(0, symlink((dir_ + "/nowhere").c_str(), dangling.c_str()));
    std::ofstream(dir_ + "/reg") << "x";
    ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));

    const std::string sock_path = dir_ + "/sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));

    EXPECT_EQ(BL_FILE_TYPE_DIR, BlGetFileType(link));
    EXPECT_EQ(BL_FILE_TYPE_REGULAR, BlGetFileType(dir_ + "/reg"));
    EXPECT_EQ(BL_FILE_TYPE_CHAR, BlGetFileType("/dev/null"));
    EXPECT_EQ(BL_FILE_TYPE_SOCKET, BlGetFileType(sock_path));
    EXPECT_EQ(BL_FILE_TYPE_OTHER, BlGetFileType(dir_ + "/fifo"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(BL_FILE_TYPE_OTHER, BlGetFileType(dangling));
    EXPECT_EQ("failed to stat " + dangling + ",err(No such file or directory)",
              testing::internal::GetCapturedStdout());
    EXPECT_FALSE(BlFileIsExist(dangling));
    EXPECT_TRUE(BlDirIsExist(link));
    close(fd);
}

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> EntriesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A POSIX ACL in the kernel's extended-attribute form: version 2, then
// (tag, permissions, id) entries sorted by tag and id.
std::string Acl(const std::vector<std::array<uint32_t, 3>>& entries) {
    std::string blob;
    auto put = [&blob](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return blob;
}
const uint32_t kNoId = 0xffffffffu;
// rw- for the owner, r-- for the group and for user 65534 (mask r--), --- for others: mode 0640.
const std::string kAccessAcl =
    Acl({{0x01, 6, kNoId}, {0x02, 4, 65534}, {0x04, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}});

bool GetXattr(const std::string& path, const char* name, std::string* value) {
    char buf[4096];
    const ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
    if (n < 0) return false;
    value->assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

// Writers that share one temporary name (as a fixed one like /etc/fstabtmp
// was) each get a file of their own: the file is always one writer's whole
// content, every call that reports success put its content in place, and no
// temporary file is left.
TEST_F(FileTest, ReplacesThroughOneTemporaryNameNeverMix) {
    const std::string path = dir_ + "/fstab";
    const std::string temp = dir_ + "/fstabtmp";
    const size_t kSize = 256 * 1024;
    ASSERT_EQ(0, BlFileReplace(path, std::string(kSize, 'a'), 0644, temp));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!done) {
            const std::string text = ReadAll(path);
            if (text.size() != kSize || text.find_first_not_of(text[0]) != std::string::npos) ++mixed;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            const std::string content(kSize, static_cast<char>('b' + w));
            for (int i = 0; i < 30; ++i) {
                if (BlFileReplace(path, content, 0644, temp) != 0) ++failures;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, mixed.load());
    EXPECT_EQ(std::vector<std::string>{"fstab"}, EntriesOf(dir_));
}

// Read-modify-write edits of one file by threads of this process and by
// other processes, all at once: none is lost.
TEST_F(FileTest, LockedEditsByThreadsAndProcessesLoseNothing) {
    const std::string path = dir_ + "/ifcfg-eth0";
    std::ofstream(path) << "DEVICE=eth0\n";
    const int kThreads = 3, kEdits = 25;
    TakingTurns turns(3 * kThreads);
    auto edit = [&](const std::string& who) {
        bool ok = true;
        for (int i = 0; i < kEdits; ++i) {
            {
                BlFileEditLock lock(path);
                ok = ok && lock.Locked();
                const std::string text = ReadAll(path);
                ok = ok && BlFileReplace(path, text + who + "_" + std::to_string(i) + "=1\n", 0644) == 0;
            }
            turns.Edited();
        }
        turns.Done();
        return ok;
    };
    auto run_threads = [&](const std::string& who) {
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                if (!edit(who + "T" + std::to_string(t))) ++failed;
            });
        }
        for (std::thread& t : threads) t.join();
        return failed.load() == 0;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(run_threads("P" + std::to_string(p)) ? 0 : 1);
        children.push_back(pid);
    }
    EXPECT_TRUE(run_threads("M"));
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = ReadAll(path);
    for (const std::string who : {"M", "P0", "P1"}) {
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kEdits; ++i) {
                const std::string line = "\n" + who + "T" + std::to_string(t) + "_" + std::to_string(i) + "=1\n";
                EXPECT_NE(std::string::npos, text.find(line)) << line;
            }
        }
    }
    EXPECT_EQ(std::vector<std::string>{"ifcfg-eth0"}, EntriesOf(dir_));
}

// Interface-file edits of the network configuration, concurrent: each
// deletes its own lines, and none comes back through another's rewrite.
TEST_F(FileTest, ConcurrentInterfaceFileEditsLoseNoDeletion) {
    const std::string path = dir_ + "/ifcfg-eth0";
    const int kWorkers = 6, kLines = 20;
    {
        std::ofstream out(path);
        out << "DEVICE=eth0\n";
        for (int i = 0; i < kWorkers * kLines; ++i) out << "<line-" << i << ">\n";
    }
    TakingTurns turns(kWorkers);
    auto remove_share = [&](int worker) {
        bool ok = true;
        for (int i = worker; i < kWorkers * kLines; i += kWorkers) {
            ok = bl::DeleteFileLineByCondition(path, "<line-" + std::to_string(i) + ">") && ok;
            turns.Edited();
        }
        turns.Done();
        return ok;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(remove_share(p) ? 0 : 1);
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int w = 2; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            if (!remove_share(w)) ++failed;
        });
    }
    for (std::thread& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ("DEVICE=eth0\n", ReadAll(path));
}

// The new file carries what the old one had besides its mode and owner:
// its SELinux context, its ACL and other extended attributes; and it gains
// no ACL from the directory's default that the old one did not have.
TEST_F(FileTest, ReplaceKeepsTheSecurityContextAndAcls) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (security attributes)";
    const std::string path = dir_ + "/ifcfg-eth0";
    std::ofstream(path) << "old\n";
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    const std::string context = std::string("system_u:object_r:net_conf_t:s0") + '\0';
    if (setxattr(path.c_str(), "security.selinux", context.data(), context.size(), 0) != 0) {
        GTEST_SKIP() << "security attributes not supported here: " << strerror(errno);
    }
    ASSERT_EQ(0, setxattr(path.c_str(), "user.origin", "installer", 9, 0)) << strerror(errno);
    if (setxattr(path.c_str(), "system.posix_acl_access", kAccessAcl.data(), kAccessAcl.size(), 0) != 0) {
        GTEST_SKIP() << "ACLs not supported here: " << strerror(errno);
    }
    const std::string plain = dir_ + "/ifcfg-eth1";
    std::ofstream(plain) << "old\n";
    ASSERT_EQ(0, chmod(plain.c_str(), 0644));
    // From now on new files of the directory inherit an ACL.
    const std::string inherited =
        Acl({{0x01, 7, kNoId}, {0x02, 4, 65534}, {0x04, 5, kNoId}, {0x10, 5, kNoId}, {0x20, 5, kNoId}});
    ASSERT_EQ(0, setxattr(dir_.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0));

    ASSERT_EQ(0, BlFileReplace(path, "new\n", 0600));
    ASSERT_EQ(0, BlFileReplace(plain, "new\n", 0600));
    EXPECT_EQ("new\n", ReadAll(path));
    std::string value;
    EXPECT_TRUE(GetXattr(path, "security.selinux", &value));
    EXPECT_EQ(context, value);
    EXPECT_TRUE(GetXattr(path, "user.origin", &value));
    EXPECT_EQ("installer", value);
    EXPECT_TRUE(GetXattr(path, "system.posix_acl_access", &value));
    EXPECT_EQ(kAccessAcl, value);
    EXPECT_EQ(0640u, ModeOf(path));
    EXPECT_EQ("new\n", ReadAll(plain));
    EXPECT_FALSE(GetXattr(plain, "system.posix_acl_access", &value));
    EXPECT_EQ(0644u, ModeOf(plain));
}

// Integrity attributes belong to the old content and are the kernel's to
// write (with EVM in HMAC mode it refuses them from us): the new file gets
// the user's attributes and the ACL, never a copied IMA digest or EVM value.
TEST_F(FileTest, ReplaceLeavesIntegrityAttributesToTheKernel) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (security attributes)";
    const std::string path = dir_ + "/ifcfg-eth0";
    std::ofstream(path) << "old\n";
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    const std::string digest("\x04\x04\x01\x02\x03\x04", 6);
    if (setxattr(path.c_str(), "security.ima", digest.data(), digest.size(), 0) != 0 ||
        setxattr(path.c_str(), "security.evm", digest.data(), digest.size(), 0) != 0) {
        GTEST_SKIP() << "security attributes not supported here: " << strerror(errno);
    }
    ASSERT_EQ(0, setxattr(path.c_str(), "trusted.overlay", "y", 1, 0)) << strerror(errno);
    ASSERT_EQ(0, setxattr(path.c_str(), "user.origin", "installer", 9, 0)) << strerror(errno);
    if (setxattr(path.c_str(), "system.posix_acl_access", kAccessAcl.data(), kAccessAcl.size(), 0) != 0) {
        GTEST_SKIP() << "ACLs not supported here: " << strerror(errno);
    }

    ASSERT_EQ(0, BlFileReplace(path, "new\n", 0600));
    EXPECT_EQ("new\n", ReadAll(path));
    std::string value;
    EXPECT_TRUE(GetXattr(path, "user.origin", &value));
    EXPECT_EQ("installer", value);
    EXPECT_TRUE(GetXattr(path, "system.posix_acl_access", &value));
    EXPECT_EQ(kAccessAcl, value);
    for (const char* name : {"security.ima", "security.evm", "trusted.overlay"})
        EXPECT_FALSE(GetXattr(path, name, &value)) << name << " copied";
    EXPECT_EQ(0640u, ModeOf(path));
}

// A file with other hard links (as some distributions keep interface-file
// copies) is replaced at its name; the log says the other names were left
// with the old content.
TEST_F(FileTest, ReplacingAHardLinkedFileSaysSo) {
    const std::string path = dir_ + "/ifcfg-eth0";
    const std::string copy = dir_ + "/profile-ifcfg-eth0";
    std::ofstream(path) << "old\n";
    ASSERT_EQ(0, link(path.c_str(), copy.c_str()));
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, BlFileReplace(path, "new\n", 0644));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("new\n", ReadAll(path));
    EXPECT_EQ("old\n", ReadAll(copy));
    EXPECT_NE(std::string::npos, log.find(path + " had 1 other hard links; they keep the old content")) << log;

    testing::internal::CaptureStderr();
    ASSERT_EQ(0, BlFileReplace(path, "newer\n", 0644));
    EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStderr().find("hard links"));
}

// An edit waits for the one in progress, but not for ever.
TEST_F(FileTest, AnEditLockIsWaitedForBoundedly) {
    const std::string path = dir_ + "/fstab";
    BlFileEditLock first(path);
    ASSERT_TRUE(first.Locked());
    BlFileEditLock second(path, 100);
    EXPECT_FALSE(second.Locked());
    EXPECT_EQ(ETIMEDOUT, second.error());
    BlFileEditLock elsewhere(dir_ + "/missing/fstab", 100);
    EXPECT_FALSE(elsewhere.Locked());
    EXPECT_EQ(ENOENT, elsewhere.error());
}
