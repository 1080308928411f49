/*
 * Runs the directory helpers against real entries under /tmp: listing one level, walking whole
 * trees, deleting, moving, measuring sizes and looking paths up in a mount table. The DirWalk
 * fixture gives each test a fresh tree, with the log and any directories meant to lie outside that
 * tree placed beside it, so they do not show up in listings or sizes. Tests build entries through
 * the Make helpers, call the library, then check the return value against the disk or the log
 * text. The last test needs no fixture and checks how nested root scopes prefix system paths.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libbasic/bl_directory.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_time.h"
#include "log_environment.h"

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
namespace dir = bl::BlDirectory;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log makes a search in it
// fail instead of ending the test run.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces any earlier content. The stream closes on return, so the bytes can be read back at
// once, but a failed write goes unreported.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Uses lstat so that a link counts as an entry of its own: a dangling link exists here, and a link
// to a directory is judged apart from its target.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Directory entries come back in no fixed order, so both sides of a comparison are sorted. The
// argument is a copy and the caller's list keeps its order.
Strings Sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The mount table's form of a path: blank, tab, line feed and backslash as
// three-digit octal escapes.
std::string KernelEscape(const std::string& path) {
    // For example, "mnt point" becomes "mnt\040point". The backslash is escaped too, since a
    // literal one could otherwise be read as the start of an escape.
    std::string out;
    for (char c : path) {
        if (c == ' ') out += "\\040";
        else if (c == '\t') out += "\\011";
        else if (c == '\n') out += "\\012";
        else if (c == '\\') out += "\\134";
        else out += c;
    }
    return out;
}

// A scratch directory whose own path holds a blank, and the trace log
// redirected next to it so tests can read what was logged.
class DirWalk : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger is a single instance shared by the whole process, so its state carries over
        // from test to test and has to be reset here before it gets a new directory.
        bl::BlLogManager& log = bl::BlSingleton<bl::BlLogManager>::Instance();
        log.UnInit(nullptr);
        log.SetOutputLevel(bl::BL_LOG_TRACE);
        // The tests look for log lines that name paths under it, and the
        // logger drops a line holding a word that may introduce a secret:
        // the random part of the name must not spell one ("7hKEYa").
        for (;;) {
            // Declared inside the loop because mkdtemp overwrites the X characters in place; a
            // second attempt needs the template afresh.
            char tmpl[] = "/tmp/bl walk XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(tmpl));
            base_ = tmpl;
            if (!log.FilterLog(base_)) break;
            // The rejected directory is still empty at this point, so rmdir is enough to leave
            // nothing behind before the next attempt.
            ASSERT_EQ(0, rmdir(tmpl));
        }
        // The tree sits one level below base_, which leaves room beside it for the log and for the
        // "outside" directories that the link tests must find untouched.
        root_ = base_ + "/tree";
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        log_dir_ = base_ + "/log";
        log.SetLogDir(log_dir_);
    }

    void TearDown() override {
        // The logger is shut down and pointed back at the common log directory before the scratch
        // directory goes, so later tests do not log into a deleted path.
        bl::BlSingleton<bl::BlLogManager>::Instance().UnInit(nullptr);
        bl::BlSingleton<bl::BlLogManager>::Instance().SetLogDir(testenv::LogDir());
        std::error_code ec;
        // The error_code overload does not throw on a failed cleanup. remove_all deletes links
        // without following them, so the loops built by some tests do no harm.
        fs::remove_all(base_, ec);
    }

    // Joins the strings without normalising them: a trailing slash or a leading dash in rel is
    // kept as written.
    std::string P(const std::string& rel) const { return root_ + "/" + rel; }

    // Makes one level only, so parents must be created first. A failed ASSERT in this helper
    // leaves just the helper; the test itself carries on.
    void MakeDir(const std::string& rel) { ASSERT_EQ(0, mkdir(P(rel).c_str(), 0755)) << rel; }
    // The content is size times 'x', so a file can later be recognised by its length alone.
    void MakeFile(const std::string& rel, size_t size = 10) { WriteFile(P(rel), std::string(size, 'x')); }
    // The target comes first, as in symlink(2), and is stored as given: it need not exist, and a
    // relative one is resolved from the directory holding the link.
    void MakeLink(const std::string& target, const std::string& rel) {
        ASSERT_EQ(0, symlink(target.c_str(), P(rel).c_str())) << rel;
    }
    void MakeFifo(const std::string& rel) { ASSERT_EQ(0, mkfifo(P(rel).c_str(), 0600)) << rel; }

    // The file name carries the first ten characters of the current time string, so it is worked
    // out anew on each call.
    std::string Log() const {
        return ReadAll(log_dir_ + "/system_" + bl::BlTime::GetTimeString().substr(0, 10) + ".log");
    }

    std::string base_;
    // Has no trailing slash; tests append one where they need it.
    std::string root_;
    std::string log_dir_;
};

}  // namespace

// ------------------------------------------------------------ one level

TEST_F(DirWalk, SubDirsAndFilesClassifiesEveryKind) {
    // A link that resolves to a directory is expected among the directories. The dangling link,
    // the FIFO, the socket and the device are all expected among the files.
    MakeDir("sub dir");
    MakeFile("a file");
    MakeLink(P("sub dir"), "link to dir");
    MakeLink(P("missing"), "dangling");
    MakeFifo("fifo");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::string sock_path = P("sock");
    // sun_path is a small fixed array. The length must be strictly less than its size to leave
    // room for the terminating zero that strcpy adds.
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, sock_path.c_str());
    // bind creates the socket's entry in the file system. Closing the descriptor later does not
    // remove it; that is left to the fixture.
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    Strings expected_files = {"a file", "dangling", "fifo", "sock"};
    // Creating a device node usually needs root. Without that right the entry is simply not
    // expected, and the rest of the test still counts.
    if (mknod(P("blockdev").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) {
        expected_files.push_back("blockdev");
    }

    for (const std::string& path : {root_, root_ + "/"}) {
        SCOPED_TRACE(path);
        // The entry put in beforehand must survive, which shows that results are appended and the
        // list is not cleared.
        Strings dirs = {"kept"};
        Strings files;
        ASSERT_TRUE(dir::BlDirGetSubDirsAndFiles(path, &dirs, &files));
        EXPECT_EQ(Sorted({"kept", "link to dir", "sub dir"}), Sorted(dirs));
        EXPECT_EQ(Sorted(expected_files), Sorted(files));
    }
    close(sock);
}

TEST_F(DirWalk, SubDirsAndFilesFailures) {
    MakeFile("plain");
    Strings dirs, files;
    EXPECT_FALSE(dir::BlDirGetSubDirsAndFiles(P("absent"), &dirs, &files));
    // Error 2 is ENOENT. The logged path ends in a slash although the caller passed none, so the
    // search text has to include it.
    EXPECT_NE(std::string::npos, Log().find("Open director[" + P("absent") + "/] failed, err:2."));
    EXPECT_FALSE(dir::BlDirGetSubDirsAndFiles(P("plain"), &dirs, &files));
    // Either output pointer being null makes the call fail, and the list that was supplied must
    // stay empty.
    EXPECT_FALSE(dir::BlDirGetSubDirsAndFiles(root_, nullptr, &files));
    EXPECT_FALSE(dir::BlDirGetSubDirsAndFiles(root_, &dirs, nullptr));
    EXPECT_TRUE(dirs.empty());
    EXPECT_TRUE(files.empty());
}

// ------------------------------------------------------------ whole trees

TEST_F(DirWalk, FileNameListPutsEachLevelBeforeItsSubdirectories) {
    MakeFile("top 1");
    MakeFile("top 2");
    MakeDir("a");
    MakeFile("a/mid");
    MakeDir("a/b");
    MakeFile("a/b/deep");
    MakeDir("c");
    MakeFile("c/other");

    Strings list = {"kept"};
    ASSERT_TRUE(dir::BlGetFileNameList(root_, &list));
    ASSERT_EQ("kept", list[0]);
    // The earlier entry was only there to show that the list is appended to; it goes before the
    // found paths are compared.
    list.erase(list.begin());
    const std::string top = root_ + "/";
    EXPECT_EQ(Sorted({top + "top 1", top + "top 2", top + "a/mid", top + "a/b/deep", top + "c/other"}),
              Sorted(list));
    // Maps each path to its position in the list, so that the order can be checked without fixing
    // the order of entries within one directory.
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < list.size(); ++i) at[list[i]] = i;
    // The later of the two top files must still come before the earliest of the deeper ones.
    // Nothing is demanded between a/mid and c/other, which lie in different branches.
    EXPECT_LT(std::max(at[top + "top 1"], at[top + "top 2"]),
              std::min({at[top + "a/mid"], at[top + "a/b/deep"], at[top + "c/other"]}));
    EXPECT_LT(at[top + "a/mid"], at[top + "a/b/deep"]);

    Strings none;
    EXPECT_FALSE(dir::BlGetFileNameList(P("absent"), &none));
    EXPECT_NE(std::string::npos, Log().find("BlDirGetSubDirsAndFiles failed: dir_path =" + P("absent") + "/"));
    EXPECT_FALSE(dir::BlGetFileNameList(root_, nullptr));
}

TEST_F(DirWalk, FileNameListFollowsLinksButNotInCircles) {
    // This directory lies outside the tree and can be reached only through the link a/out.
    const std::string outside = base_ + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    WriteFile(outside + "/far", "x");
    MakeDir("a");
    MakeFile("a/f");
    MakeLink("..", "a/up");           // back to the top
    MakeLink(".", "a/self");          // to itself
    MakeLink(outside, "a/out");       // elsewhere: followed
    MakeLink(root_, "a/back to top"); // absolute way back

    Strings list;
    ASSERT_TRUE(dir::BlGetFileNameList(root_, &list));
    // a/f appears once although three links lead back into the tree. The file outside is listed
    // under the link's path, not under its real location.
    EXPECT_EQ(Sorted({root_ + "/a/f", root_ + "/a/out/far"}), Sorted(list));
}

// ------------------------------------------------------------ deletion

TEST_F(DirWalk, DeleteRemovesTreesAndOnlyTrees) {
    const std::string outside = base_ + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    // If deletion ever followed a link out of the tree, this file would vanish; its content is
    // read again after all cases have run.
    WriteFile(outside + "/keep me", "precious");

    // build creates the entries just before target is deleted, and ok is the expected return
    // value. The cases share one tree, so each uses names of its own.
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string target;
        bool ok;
        Strings left;  // must still exist afterwards
    } cases[] = {
        {"absent path", [] {}, P("absent"), true, {}},
        {"plain file", [&] { MakeFile("f 1"); }, P("f 1"), true, {}},
        {"nested tree with blanks and hidden files",
         [&] {
             MakeDir("t 1");
             MakeFile("t 1/.hidden");
             MakeDir("t 1/x y");
             MakeDir("t 1/x y/z");
             MakeFile("t 1/x y/z/deep file");
         },
         P("t 1"), true, {}},
        {"tree with a link to a directory outside",
         [&] {
             // Both links point outside, one at a directory and one at a file. The links have to
             // go while their targets stay.
             MakeDir("t 2");
             MakeFile("t 2/f");
             MakeLink(outside, "t 2/out");
             MakeLink(outside + "/keep me", "t 2/out file");
         },
         P("t 2"), true, {outside + "/keep me"}},
        {"tree with a dangling link",
         [&] {
             MakeDir("t 3");
             MakeLink(P("nowhere"), "t 3/dangling");
         },
         P("t 3"), true, {}},
        {"top-level link to a directory", [&] { MakeLink(outside, "top link"); }, P("top link"), true,
         {outside + "/keep me"}},
        {"top-level link named with a trailing slash", [&] { MakeLink(outside, "slash link"); },
         P("slash link") + "/", true, {outside + "/keep me"}},
        {"dangling top-level link", [&] { MakeLink(P("nowhere"), "top dangling"); }, P("top dangling"),
         true, {}},
        {"FIFO", [&] { MakeFifo("fifo"); }, P("fifo"), false, {P("fifo")}},
        {"tree with a FIFO",
         [&] {
             // The FIFO makes the call return false, yet the plain file beside it is expected to
             // be gone: one refused entry does not spare the others.
             MakeDir("t 4");
             MakeFile("t 4/f");
             MakeFifo("t 4/fifo");
         },
         P("t 4"), false, {P("t 4/fifo")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.build();
        EXPECT_EQ(c.ok, dir::BlDirDelete(c.target));
        // lstat on a link's name with a trailing slash resolves the link and would find the
        // directory outside, which must still exist. Stripping the slash makes the check look at
        // the link itself.
        std::string target = c.target;
        while (target.size() > 1 && target.back() == '/') target.pop_back();
        if (c.ok) {
            EXPECT_FALSE(Exists(target));
        }
        for (const std::string& left : c.left) EXPECT_TRUE(Exists(left)) << left;
    }
    EXPECT_EQ("precious", ReadAll(outside + "/keep me"));
    EXPECT_FALSE(Exists(P("t 4/f")));
    EXPECT_NE(std::string::npos, Log().find("unknown file type!"));
}

TEST_F(DirWalk, DeleteStaysInsideATreeThatChangesMeanwhile) {
    // Another process swaps directories of the tree for links to a directory
    // outside it while the tree is being removed. Whatever the timing, nothing
    // outside may be touched.
    const std::string outside = base_ + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    // The number of these files is the measure of damage: it is counted again after every round.
    for (int i = 0; i < 20; ++i) WriteFile(outside + "/f" + std::to_string(i), "x");

    for (int round = 0; round < 30; ++round) {
        const std::string tree = P("round " + std::to_string(round));
        ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
        for (int d = 0; d < 4; ++d) {
            const std::string sub = tree + "/d" + std::to_string(d);
            ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
            for (int i = 0; i < 20; ++i) WriteFile(sub + "/f" + std::to_string(i), "y");
        }
        // Tells the swapper thread to end. The thread captures locals by reference, so it must be
        // joined before the round's variables go out of scope.
        std::atomic<bool> stop(false);
        std::thread swapper([&]() {
            for (int d = 0; !stop.load(); d = (d + 1) % 4) {
                const std::string sub = tree + "/d" + std::to_string(d);
                // rename acts on the link itself. While the moved directory still exists, a link
                // cannot be renamed over it, so the link from an earlier pass stays in place.
                if (rename(sub.c_str(), (sub + ".moved").c_str()) == 0) {
                    symlink(outside.c_str(), sub.c_str());
                }
            }
        });
        // The return value is ignored because it depends on the timing; only the directory outside
        // is judged.
        dir::BlDirDelete(tree);
        stop = true;
        // The thread has to be finished before the leftovers are cleared, or it could add new
        // links during the cleanup.
        swapper.join();
        std::error_code ec;
        fs::remove_all(tree, ec);
        // A default-constructed iterator marks the end, so the distance is the number of entries
        // left outside.
        ASSERT_EQ(20, std::distance(fs::directory_iterator(outside), fs::directory_iterator()))
            << "round " << round;
    }
}

TEST_F(DirWalk, FileDeleteTakesFilesAndEmptyDirectories) {
    MakeFile("f");
    MakeDir("empty");
    MakeDir("full");
    MakeFile("full/x");
    EXPECT_TRUE(bl::BlFile::BlFileDelete(P("f")));
    EXPECT_TRUE(bl::BlFile::BlFileDelete(P("empty")));
    // A directory with content must be refused and its content left alone, unlike BlDirDelete,
    // which takes whole trees.
    EXPECT_FALSE(bl::BlFile::BlFileDelete(P("full")));
    EXPECT_FALSE(bl::BlFile::BlFileDelete(P("absent")));
    EXPECT_FALSE(Exists(P("f")));
    EXPECT_FALSE(Exists(P("empty")));
    EXPECT_TRUE(Exists(P("full/x")));
    EXPECT_NE(std::string::npos,
              Log().find("remove file " + P("full") + " failed with error " + std::to_string(ENOTEMPTY)));
}

// ------------------------------------------------------------ moving

TEST_F(DirWalk, MoveRenamesAndReportsFailure) {
    // Each file gets its own size because the contents are otherwise alike; the lengths read at
    // the end tell which file ended up where.
    MakeFile("src file", 3);
    MakeDir("src dir");
    MakeFile("src dir/inner", 4);
    MakeFile("old", 5);
    MakeFile("existing", 6);

    struct Case {
        const char* name;
        std::string from;
        std::string to;
        bool ok;
    } cases[] = {
        {"file with blanks", P("src file"), P("dst file"), true},
        {"directory", P("src dir"), P("dst dir"), true},
        {"over an existing file", P("old"), P("existing"), true},
        {"absent source", P("absent"), P("anything"), false},
        {"into a missing directory", P("dst file"), P("no dir/x"), false},
        {"empty source", "", P("x"), false},
        {"empty target", P("dst file"), "", false},
    };
    // The order of the cases matters: the first creates "dst file", which later cases use as the
    // source of moves that must fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, dir::BlDirMove(c.from, c.to));
    }
    // Three bytes here also show that the failed moves left their source in place.
    EXPECT_EQ(std::string(3, 'x'), ReadAll(P("dst file")));
    EXPECT_EQ(std::string(4, 'x'), ReadAll(P("dst dir/inner")));
    // Five bytes, not six: the moved file replaced the one that was already there.
    EXPECT_EQ(std::string(5, 'x'), ReadAll(P("existing")));
    EXPECT_FALSE(Exists(P("src file")));
    EXPECT_FALSE(Exists(P("old")));
    EXPECT_NE(std::string::npos, Log().find("move " + P("absent") + " to " + P("anything") + " failed"));
}

TEST_F(DirWalk, MoveTakesNamesThatLookLikeOptions) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // The names must be relative to begin with a dash, as P() would put a slash first. The working
    // directory belongs to the whole process and is restored before the results are checked.
    ASSERT_EQ(0, chdir(root_.c_str()));
    MakeFile("-v", 7);
    const bool moved = dir::BlDirMove("-v", "--target");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_TRUE(moved);
    EXPECT_EQ(std::string(7, 'x'), ReadAll(P("--target")));
    EXPECT_FALSE(Exists(P("-v")));
}

// ------------------------------------------------------------ sizes

TEST_F(DirWalk, SizesOfTreesFilesAndSparseFiles) {
    MakeFile("f1", 1000);
    MakeDir("sub");
    MakeDir("sub/deeper");
    MakeFile("sub/deeper/f3", 3000);
    // 10 MiB apparent, one 4 KiB block written in the middle.
    const std::string sparse = P("sub/deeper/sparse");
    const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length to 10 MiB without writing data. The single write at offset 5 MiB then makes
    // the file system allocate space for that part only.
    ASSERT_EQ(0, ftruncate(fd, 10 << 20));
    ASSERT_EQ(4096, pwrite(fd, std::string(4096, 's').data(), 4096, 5 << 20));
    close(fd);
    // This link makes f1 count twice, while the link back to the root below must not make the tree
    // count again.
    MakeLink(P("f1"), "link to f1");
    MakeLink(root_, "sub/loop");
    MakeFifo("fifo");

    auto allocated = [](const std::string& path) {
        struct stat st;
        stat(path.c_str(), &st);
        // st_blocks is counted in units of 512 bytes, whatever the block size of the file system
        // is.
        return static_cast<uint64_t>(st.st_blocks) * 512u;
    };
    const uint64_t alloc_all =
        2 * allocated(P("f1")) + allocated(P("sub/deeper/f3")) + allocated(sparse);
    // On a file system that filled the hole, apparent and allocated size would be nearly equal and
    // the comparison below would prove little.
    ASSERT_LT(allocated(sparse), 1u << 20);  // the file system kept it sparse

    // One level gives 1000 for f1 plus 1000 through its link. The whole tree adds 3000 and
    // 10485760, so 10490760; directories and the FIFO add nothing.
    struct Case {
        const char* name;
        uint64_t got;
        uint64_t expected;
    } cases[] = {
        {"one level", dir::BlDirGetSize(root_, false), 2000},
        {"whole tree", dir::BlDirGetSize(root_, true), 2000 + 3000 + (10u << 20)},
        {"allocated, whole tree", dir::BlDirGetStorageSize(root_), alloc_all},
        {"allocated, one level", dir::DirGetSize(root_, false, true), 2 * allocated(P("f1"))},
        {"a file", dir::BlDirGetSize(P("sub/deeper/f3"), true), 3000},
        {"a sparse file, allocated", dir::BlDirGetStorageSize(sparse), allocated(sparse)},
        {"absent", dir::BlDirGetSize(P("absent"), true), 0},
        {"FIFO", dir::BlDirGetSize(P("fifo"), true), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.got) << c.name;
}

TEST_F(DirWalk, StorageInfoOfTheFileSystem) {
    // Starting at -1 lets the checks below tell a value that was written from one left alone.
    int64_t total = -1, free_bytes = -1;
    ASSERT_TRUE(dir::BlDirGetStorageInfo(root_, &total, &free_bytes));
    EXPECT_GT(total, 0);
    EXPECT_GE(free_bytes, 0);
    EXPECT_LE(free_bytes, total);
    // Both outputs are optional; the call still succeeds with neither.
    EXPECT_TRUE(dir::BlDirGetStorageInfo(root_, nullptr, nullptr));
    int64_t untouched = 42;
    EXPECT_FALSE(dir::BlDirGetStorageInfo(P("absent"), &untouched, nullptr));
    // A failed call leaves the caller's variable as it was.
    EXPECT_EQ(42, untouched);
}

// ------------------------------------------------------------ mount test

TEST_F(DirWalk, MountTestReadsTheTableWithItsEscapes) {
    MakeDir("mnt point");
    MakeDir("tab\tdir");
    MakeDir("not listed");
    MakeLink(P("mnt point"), "link");
    const std::string fixture = base_ + "/fixture";
    // Neither the fixture directory nor proc exists yet, so this call has to create both levels.
    ASSERT_TRUE(dir::BlDirCreate(fixture + "/proc"));
    // Fields in the table are separated by blanks, so a path holding one must be escaped or it
    // would be read as two fields.
    WriteFile(fixture + "/proc/mounts",
              "rootfs / rootfs rw 0 0\n"
              "proc /proc proc rw,nosuid 0 0\n"
              "/dev/loop9 " + KernelEscape(P("mnt point")) + " ext4 rw 0 0\n"
              "tmpfs " + KernelEscape(P("tab\tdir")) + " tmpfs rw 0 0\n"
              "/dev/loop8 " + KernelEscape(P("gone")) + " xfs rw 0 0\n");

    {
        // While the scope lives, the mount table is read from the fixture. The paths under test
        // are still looked up on the real disk, which is why "gone" is not mounted despite its
        // entry.
        bl::BlSysRootScope scope(fixture);
        struct Case {
            std::string path;
            bool mounted;
        } cases[] = {
            {P("mnt point"), true},
            {P("mnt point") + "/", true},
            {P("link"), true},  // reached through a symbolic link
            {P("tab\tdir"), true},
            {P("not listed"), false},
            {P("gone"), false},  // listed, but not there
            {"", false},
            {"/", false},
        };
        for (const Case& c : cases) EXPECT_EQ(c.mounted, dir::BlDirIsMounted(c.path)) << c.path;
    }
    {
        // A table that cannot be found means not mounted, even for a directory listed a moment
        // ago.
        bl::BlSysRootScope scope(base_ + "/no table here");
        EXPECT_FALSE(dir::BlDirIsMounted(P("mnt point")));
    }
    // Back on the real system.
    EXPECT_TRUE(dir::BlDirIsMounted("/proc"));
    EXPECT_FALSE(dir::BlDirIsMounted(P("mnt point")));
}

TEST(BlSysPaths, RootPrefixesSystemPaths) {
    EXPECT_EQ("/proc/mounts", bl::BlSysPaths::Get("/proc/mounts"));
    {
        bl::BlSysRootScope outer("/tmp/fixture/");
        // The trailing slash of the root is dropped, so the joined path holds no double slash.
        EXPECT_EQ("/tmp/fixture/proc/mounts", bl::BlSysPaths::Get("/proc/mounts"));
        {
            bl::BlSysRootScope inner("/other");
            // The inner root replaces the outer one and is not appended to it.
            EXPECT_EQ("/other/etc/mtab", bl::BlSysPaths::Get("/etc/mtab"));
        }
        // Leaving the inner scope brings the outer root back, so scopes must end in the reverse
        // order of their creation.
        EXPECT_EQ("/tmp/fixture/sys/block", bl::BlSysPaths::Get("/sys/block"));
    }
    EXPECT_EQ("", bl::BlSysPaths::GetRoot());
    EXPECT_EQ("/etc/mtab", bl::BlSysPaths::Get("/etc/mtab"));
}
