/*
 * Runs BlConfigFile, and BlConfigService on top of it, against real files in a temporary directory
 * made for the running test. A test writes raw text, loads it with InitConfig, reads or changes
 * the in-memory entries, and then calls UpdateConfig, which either saves the entries or reads the
 * file again. Changes made with SetKeyValue reach the disk only through a save and are lost on a
 * reload. Results on disk are checked by reading the raw bytes or by loading the path into a
 * second object, so leftover memory state cannot make a check pass.
 */
#include "libbasic/bl_config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using bl::BlConfigFile;

namespace {

// Callback for nftw: a non-zero result from remove stops the walk. remove deletes files and links
// but only empty directories, so the walk has to deliver children before their parent.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a string literal.
        char tmpl[] = "/tmp/bl_config_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // FTW_DEPTH hands over a directory after its contents, when remove can delete it. FTW_PHYS
    // keeps the walk from following symbolic links, so a link is deleted itself and its target is
    // not visited through it. The 16 limits how many directories nftw holds open at once.
    void TearDown() override { nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Binary mode keeps "\r\n" exactly as given. The stream is flushed and closed when the
    // function returns, so the caller can load the path at once. Rewriting an existing file
    // replaces its content but keeps its mode and owner.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = Path(name);
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }

    // A missing file gives the same empty string as an empty one, so tests that care about
    // existence call stat first.
    static std::string Read(const std::string& path) {
        std::ifstream in(path.c_str(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // readdir promises no order. Callers that expect more than one name must sort the result or
    // compare only its size.
    std::vector<std::string> DirEntries() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir_.c_str());
        if (d == nullptr) return names;
        while (struct dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        return names;
    }

    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
    // calling test is marked failed but keeps running. The const_cast is there because InitConfig
    // takes a char*.
    static void Load(BlConfigFile* cfg, const std::string& path) {
        ASSERT_TRUE(cfg->InitConfig(const_cast<char*>(path.c_str())));
    }

    // The preset text separates a missing key from a key with an empty value. This works because
    // GetValueAsString leaves its output alone when the key is missing, a rule that
    // TypedValuesFollowTheNumberRules checks.
    static std::string Value(const BlConfigFile& cfg, const std::string& key) {
        std::string v = "<absent>";
        cfg.GetValueAsString(key, &v);
        return v;
    }

    // Stays empty if mkdtemp fails; TearDown still runs then, but nftw finds nothing under an
    // empty path.
    std::string dir_;
};

}  // namespace

// Only the first equals sign splits a line, and blanks around both halves are dropped: "b = x = y"
// gives key "b" and value "x = y". A line without an equals sign is skipped, which is the only
// reason the long comment line vanishes; "#c=1" is an ordinary entry with key "#c". Of two lines
// with the same key, the earlier one counts, so "a" stays 1.
TEST_F(ConfigFileTest, ReadingSplitsAtFirstEqualsAndFirstKeyWins) {
    const std::string path = Write("a.conf",
                                   "a=1\n"
                                   "a=2\n"
                                   "b = x = y\n"
                                   "  =v\n"
                                   "k=\n"
                                   "# a comment without an equals sign\n"
                                   "#c=1\n"
                                   "\n"
                                   "Key\t=\t some value \r\n"
                                   "crlf=1\r\n"
                                   "last=no line feed");
    BlConfigFile cfg;
    Load(&cfg, path);
    // "key" is looked up beside "Key" to show that keys are case sensitive. The "Key" and "crlf"
    // rows show that tabs and the carriage return are trimmed too, and "last" that the final line
    // needs no line feed.
    const struct {
        const char* key;
        const char* value;
    } expected[] = {
        {"a", "1"},   {"b", "x = y"}, {"", "v"},           {"k", ""},       {"#c", "1"},
        {"Key", "some value"},        {"key", "<absent>"}, {"crlf", "1"},   {"last", "no line feed"},
        {"# a comment without an equals sign", "<absent>"},
    };
    for (const auto& e : expected) EXPECT_EQ(Value(cfg, e.key), e.value) << "key: " << e.key;
}

// The first two lines lie on either side of a 512-byte boundary, where a reader with a fixed
// buffer would split a line in two. "after" follows the huge line to prove that parsing resumes at
// the start of the next line and not somewhere inside the long value.
TEST_F(ConfigFileTest, LongLinesAreReadWholeAndSurviveARewrite) {
    const std::string v511(509, 'x');       // "a=" + 509 = 511 bytes before the line feed
    const std::string v512(510, 'y');       // 512 bytes
    const std::string v_huge(100000, 'z');  // far beyond any fixed buffer
    const std::string path = Write("long.conf", "a=" + v511 + "\nb=" + v512 + "\nc=" + v_huge + "\nafter = 1\n");

    BlConfigFile cfg;
    Load(&cfg, path);
    EXPECT_EQ(Value(cfg, "a"), v511);
    EXPECT_EQ(Value(cfg, "b"), v512);
    EXPECT_EQ(Value(cfg, "c"), v_huge);
    EXPECT_EQ(Value(cfg, "after"), "1");

    // A load that stopped early would make this rewrite erase "after".
    ASSERT_TRUE(cfg.UpdateConfig(bl::UM_WRITE));
    BlConfigFile again;
    Load(&again, path);
    EXPECT_EQ(Value(again, "c"), v_huge);
    EXPECT_EQ(Value(again, "after"), "1");
}

// A true result means that the key exists, not that its text is a number. Conversion takes the
// leading decimal digits and ignores the rest: "42abc" gives 42, "0x10" stops at the x and gives
// 0, and "abc" or an empty value gives 0. "big" does not fit an int and is held at the largest
// int, 2147483647.
TEST_F(ConfigFileTest, TypedValuesFollowTheNumberRules) {
    const std::string path = Write("n.conf",
                                   "blank42 =   42   \n"
                                   "trail=42abc\n"
                                   "word=abc\n"
                                   "hex=0x10\n"
                                   "neg=-7\n"
                                   "minus1=-1\n"
                                   "big=99999999999\n"
                                   "host=my host\n"
                                   "empty=\n");
    BlConfigFile cfg;
    Load(&cfg, path);
    const struct {
        const char* key;
        int value;
    } ints[] = {{"blank42", 42}, {"trail", 42}, {"word", 0}, {"hex", 0},
                {"neg", -7},     {"big", 2147483647}, {"empty", 0}};
    for (const auto& c : ints) {
        // None of the expected results is 12345, so a getter that returned true without storing
        // anything would be caught, even in the rows that expect 0.
        int v = 12345;
        EXPECT_TRUE(cfg.GetValueAsNum<int>(c.key, &v)) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    // A negative number read as unsigned wraps around: -1 becomes 2^32 - 1, which is 4294967295.
    unsigned int u = 0;
    EXPECT_TRUE(cfg.GetValueAsNum<unsigned int>("minus1", &u));
    EXPECT_EQ(u, 4294967295u);
    // The text that was capped for int fits into 64 bits, so here it comes back in full.
    long long ll = 0;
    EXPECT_TRUE(cfg.GetValueAsNum<long long>("big", &ll));
    EXPECT_EQ(ll, 99999999999LL);
    unsigned long ul = 0;
    EXPECT_TRUE(cfg.GetValueAsNum<unsigned long>("blank42", &ul));
    EXPECT_EQ(ul, 42UL);
    // Reading a string through the numeric getter stops at the first blank, so "my host" yields
    // "my". GetValueAsString keeps inner blanks.
    std::string word;
    EXPECT_TRUE(cfg.GetValueAsNum<std::string>("host", &word));
    EXPECT_EQ(word, "my");

    // On failure the output keeps its old value, so callers can preset a default and ignore the
    // result.
    int untouched = 77;
    EXPECT_FALSE(cfg.GetValueAsNum<int>("missing", &untouched));
    EXPECT_EQ(untouched, 77);
    // "neg" does exist; the call fails because there is nowhere to store the value.
    EXPECT_FALSE(cfg.GetValueAsNum<int>("neg", static_cast<int*>(nullptr)));
    std::string text = "kept";
    EXPECT_FALSE(cfg.GetValueAsString("missing", &text));
    EXPECT_EQ(text, "kept");
}

// Saving writes the stored entries and not the original text, so the header and the line without
// an equals sign are gone afterwards and "\r\n" becomes "\n". Keys come out in byte order,
// capitals before small letters: "A", "m", "z". Setting "m" again replaces its entry and does not
// add a second line.
TEST_F(ConfigFileTest, RewriteSortsKeysAndWritesOnlyEntries) {
    const std::string path = Write("w.conf", "# header\nm = 3\r\nignored line\n");
    BlConfigFile cfg;
    Load(&cfg, path);
    EXPECT_TRUE(cfg.SetKeyValue("z", "1"));
    EXPECT_TRUE(cfg.SetKeyValue("A", "2"));
    EXPECT_TRUE(cfg.SetKeyValue("m", "3"));
    ASSERT_TRUE(cfg.UpdateConfig(bl::UM_WRITE));
    EXPECT_EQ(Read(path), "A = 2\nm = 3\nz = 1\n");

    // Any method but UM_READ rewrites; an empty key and value round-trip.
    EXPECT_TRUE(cfg.SetKeyValue("", ""));
    ASSERT_TRUE(cfg.UpdateConfig(bl::UM_UNKOWN));
    // The empty key sorts before all others, and its line is nothing but the separator " = ".
    // Loading trims both halves back to empty strings.
    EXPECT_EQ(Read(path), " = \nA = 2\nm = 3\nz = 1\n");
    BlConfigFile back;
    Load(&back, path);
    EXPECT_EQ(Value(back, ""), "");
    EXPECT_EQ(Value(back, "A"), "2");

    // Only the file itself is left in the directory: no temporary file.
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"w.conf"});
}

// The rows mix root and non-root owners and groups with different modes, so a save that gave the
// file the process's own identity or a fixed mode would fail at least one of them.
TEST_F(ConfigFileTest, RewriteKeepsModeAndOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    const struct {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {{0600, 500, 500}, {0644, 0, 0}, {0640, 0, 500}, {0604, 500, 0}};
    for (const auto& c : cases) {
        // The same name is used for each row, and Write keeps the mode and owner left by the
        // previous one, so both have to be set again before loading.
        const std::string path = Write("o.conf", "a=1\n");
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        BlConfigFile cfg;
        Load(&cfg, path);
        cfg.SetKeyValue("b", "2");
        ASSERT_TRUE(cfg.UpdateConfig(bl::UM_WRITE));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask removes the file type bits from st_mode and leaves the permission, set-id and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(Read(path), "a = 1\nb = 2\n");
    }
}

TEST_F(ConfigFileTest, RewriteOfAMissingFileCreatesMode0640) {
    const std::string path = Path("new.conf");
    BlConfigFile cfg;
    // The load fails, yet the object remembers the path: UpdateConfig takes no path of its own and
    // still creates this file below.
    EXPECT_FALSE(cfg.InitConfig(const_cast<char*>(path.c_str())));
    cfg.SetKeyValue("k", "v");
    ASSERT_TRUE(cfg.UpdateConfig(bl::UM_WRITE));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Read(path), "k = v\n");
}

TEST_F(ConfigFileTest, SymlinkedFileIsUpdatedThroughTheLink) {
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    const std::string target = Write("real/target.conf", "a=1\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string link = Path("link.conf");
    // A relative link target is resolved from the directory that holds the link, so this points to
    // real/target.conf below dir_ whatever the working directory is.
    ASSERT_EQ(symlink("real/target.conf", link.c_str()), 0);

    BlConfigFile cfg;
    Load(&cfg, link);
    cfg.SetKeyValue("b", "2");
    ASSERT_TRUE(cfg.UpdateConfig(bl::UM_WRITE));

    // lstat describes the link itself while stat follows it. Renaming a new file over the link's
    // path would leave a regular file here and the target unchanged.
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link was replaced by a file";
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // Linux reports mode 0777 for a symbolic link, so a save that copied the mode from lstat would
    // show up here as 0777 instead of 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the link's mode leaked into the target";
    EXPECT_EQ(Read(target), "a = 1\nb = 2\n");
    // The two entries are "real" and "link.conf"; a temporary file left beside the link would make
    // it three.
    EXPECT_EQ(DirEntries().size(), 2u);
}

// Each part brings UpdateConfig to a path it cannot save to and then checks that it returns false
// and that what stood at that path is still there.
TEST_F(ConfigFileTest, FailedRewritesReportAndKeepWhatIsThere) {
    // Without a call to InitConfig there is no path to write to.
    BlConfigFile never_loaded;
    EXPECT_FALSE(never_loaded.UpdateConfig(bl::UM_WRITE));

    // No directory to write into.
    const std::string missing_dir = Path("nodir/x.conf");
    BlConfigFile cfg;
    EXPECT_FALSE(cfg.InitConfig(const_cast<char*>(missing_dir.c_str())));
    cfg.SetKeyValue("a", "1");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(cfg.UpdateConfig(bl::UM_WRITE));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The message has to carry the full path, so the log tells which file could not be written.
    EXPECT_NE(log.find("Open Config file failed: " + missing_dir), std::string::npos) << log;

    // A directory in the file's place is left alone.
    ASSERT_EQ(mkdir(Path("adir").c_str(), 0700), 0);
    const std::string adir = Path("adir");
    BlConfigFile on_dir;
    EXPECT_FALSE(on_dir.InitConfig(const_cast<char*>(adir.c_str())));
    on_dir.SetKeyValue("a", "1");
    EXPECT_FALSE(on_dir.UpdateConfig(bl::UM_WRITE));
    struct stat st;
    ASSERT_EQ(stat(adir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A dangling link is neither followed into a new file nor replaced.
    const std::string dangling = Path("dangling.conf");
    ASSERT_EQ(symlink("gone/none.conf", dangling.c_str()), 0);
    BlConfigFile on_link;
    EXPECT_FALSE(on_link.InitConfig(const_cast<char*>(dangling.c_str())));
    on_link.SetKeyValue("a", "1");
    EXPECT_FALSE(on_link.UpdateConfig(bl::UM_WRITE));
    ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Sorted because readdir gives no fixed order. The list also proves that the failed saves
    // created neither "nodir" nor "gone" and left no temporary file.
    std::vector<std::string> entries = DirEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"adir", "dangling.conf"}));
}

// A save writes one "key = value" line per entry, so text that would change this structure is
// refused. A line feed in a value would come back as a second entry, here "ServerIP". Key "x=y"
// with value "1" would be written as "x=y = 1" and read back as key "x" with value "y = 1".
TEST_F(ConfigFileTest, EntriesThatCannotRoundTripAreRefused) {
    const std::string path = Write("inj.conf", "a=1\n");
    BlConfigFile cfg;
    Load(&cfg, path);
    const struct {
        const char* key;
        const char* value;
    } refused[] = {{"a", "1\nServerIP=10.6.6.6"}, {"x=y", "1"}, {"line\nbreak", "1"}};
    for (const auto& r : refused) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(cfg.SetKeyValue(r.key, r.value)) << r.key;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("config entry refused"), std::string::npos) << log;
        // The refusal is logged without the value, so configuration content does not end up in the
        // log.
        EXPECT_EQ(log.find("10.6.6.6"), std::string::npos) << log;
    }
    // A refused call leaves the earlier value of the key in place.
    EXPECT_EQ(Value(cfg, "a"), "1");

    // Blanks around a value set in memory are trimmed on reading, as from a file.
    EXPECT_TRUE(cfg.SetKeyValue("spaced", "  v w \t"));
    EXPECT_EQ(Value(cfg, "spaced"), "v w");
    ASSERT_TRUE(cfg.UpdateConfig(bl::UM_WRITE));
    BlConfigFile back;
    Load(&back, path);
    // Looks for the key that the refused value would have introduced, had its second line reached
    // the file.
    EXPECT_EQ(Value(back, "ServerIP"), "<absent>");
    EXPECT_EQ(Value(back, "spaced"), "v w");
}

TEST_F(ConfigFileTest, ReloadDropsUnsavedValuesAndFailedLoadEmptiesTheStore) {
    const std::string path = Write("r.conf", "a=1\n");
    BlConfigFile cfg;
    Load(&cfg, path);
    cfg.SetKeyValue("b", "2");
    EXPECT_TRUE(cfg.UpdateConfig(bl::UM_READ));
    EXPECT_EQ(Value(cfg, "b"), "<absent>");
    EXPECT_EQ(Value(cfg, "a"), "1");

    ASSERT_EQ(unlink(path.c_str()), 0);
    // A failed reload does not fall back on the old entries: the store is empty afterwards, so "a"
    // is gone although it was loaded before.
    EXPECT_FALSE(cfg.UpdateConfig(bl::UM_READ));
    EXPECT_EQ(Value(cfg, "a"), "<absent>");

    // A path that opens but cannot be read as a file fails the same way.
    EXPECT_FALSE(cfg.InitConfig(const_cast<char*>(dir_.c_str())));
    EXPECT_EQ(Value(cfg, "a"), "<absent>");
    EXPECT_TRUE(cfg.UnInitConfig(nullptr));
}

// A null path stands for conf/config.xml relative to the working directory. Despite its extension
// the file holds the same "key = value" lines as the others.
TEST_F(ConfigFileTest, NullPathReadsConfDirectoryBelowWorkingDirectory) {
    ASSERT_EQ(mkdir(Path("conf").c_str(), 0700), 0);
    Write("conf/config.xml", "where = default\n");
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    BlConfigFile cfg;
    // The working directory belongs to the whole process, so the result is kept in a variable and
    // checked only after the old directory is restored. Otherwise a failure here could affect
    // later tests.
    const bool loaded = cfg.InitConfig(nullptr);
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(Value(cfg, "where"), "default");
}

// Three readers make 300 lookups each while one thread reloads 100 times. A reload that emptied
// the store and refilled it in view of the readers would show up as an absent key.
TEST_F(ConfigFileTest, ReadersAndReloadsMayOverlap) {
    const std::string path = Write("c.conf", "a=1\nb=2\n");
    BlConfigFile cfg;
    Load(&cfg, path);
    // A reader never sees the file half read: the key is there, with its
    // value, before, during and after every reload.
    std::atomic<int> absent(0);
    std::atomic<int> wrong(0);
    std::atomic<int> failed_reloads(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                int v = 0;
                if (!cfg.GetValueAsNum<int>("a", &v)) {
                    ++absent;
                } else if (v != 1) {
                    ++wrong;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            if (!cfg.UpdateConfig(bl::UM_READ)) ++failed_reloads;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(absent.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed_reloads.load(), 0);
    EXPECT_EQ(Value(cfg, "b"), "2");
}

namespace {
// Reuses the directory helpers while giving the service tests a suite name of their own.
class ConfigServiceTest : public ConfigFileTest {};
}  // namespace

TEST_F(ConfigServiceTest, LoadsAndForwardsToItsFile) {
    const std::string path = Write("client.conf", "ServerPort = 9000\nServerIP=10.0.0.1\n");
    // The singleton outlives this test, so whatever it has loaded stays until UnInit at the end.
    bl::BlConfigService& service = bl::BlSingleton<bl::BlConfigService>::Instance();
    const std::string missing = Path("none.conf");
    // A failed Init must not block a later one: the same object loads the real file on the next
    // line.
    EXPECT_FALSE(service.Init(const_cast<char*>(missing.c_str())));
    ASSERT_TRUE(service.Init(const_cast<char*>(path.c_str())));
    int port = 0;
    EXPECT_TRUE(service.GetValueAsNum<int>("ServerPort", &port));
    EXPECT_EQ(port, 9000);
    unsigned long uport = 0;
    EXPECT_TRUE(service.GetValueAsNum<unsigned long>("ServerPort", &uport));
    EXPECT_EQ(uport, 9000UL);
    std::string ip;
    EXPECT_TRUE(service.GetValueAsNum<std::string>("ServerIP", &ip));
    EXPECT_EQ(ip, "10.0.0.1");
    EXPECT_TRUE(service.SetKeyValue("ServerIP", "10.0.0.2"));
    EXPECT_TRUE(service.UpdateConfig(bl::UM_WRITE));
    EXPECT_EQ(Read(path), "ServerIP = 10.0.0.2\nServerPort = 9000\n");
    EXPECT_TRUE(service.UnInit(nullptr));
}
