/*
 * Drives the process-wide log manager through its logging calls and compares the daily files, and
 * what is echoed to standard error, with the expected text. The LogTest fixture calls UnInit and
 * sets a new directory before each test, so log objects from an earlier test do not carry over.
 * The tests follow a line through the level and sensitive-word filters, formatting and cutting,
 * and the choice of file by module. Later ones cover failed opens and writes, a change of date,
 * concurrent writers and process exit. Tests that alter process-wide state such as the time zone
 * or resource limits restore it themselves.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
// GCC 12 reports std::regex internals as maybe-uninitialized when built with
// the sanitizers; the warning is about the library, not this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_time.h"
#include "log_environment.h"

using bl::BlLogManager;

namespace {

BlLogManager& Mgr() { return bl::BlSingleton<BlLogManager>::Instance(); }

// Binary mode keeps the carriage returns that some formats contain. A file that cannot be opened
// reads as an empty string, so tests that must prove a file is absent ask BlFileIsExist instead.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first ten characters of the time string are the date used in log file names. It is worked
// out on each call, so it follows a change of TZ.
std::string Today() {
    const std::string now = bl::BlTime::GetTimeString();
    return now.substr(0, 10);
}

// Every test logs into a fresh directory with fresh log objects; the manager
// itself is process-wide.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_log_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Drops the log objects of the previous test first, so that the next line creates new ones
        // under the new directory.
        Mgr().UnInit(nullptr);
        Mgr().SetLogDir(dir_);
        Mgr().SetOutputLevel(bl::BL_LOG_TRACE);
    }
    void TearDown() override {
        // The manager has to let go of the directory before it is deleted, and must point
        // elsewhere before another test logs.
        Mgr().UnInit(nullptr);
        Mgr().SetLogDir(testenv::LogDir());  // later tests still get their lines echoed
        Mgr().SetOutputLevel(bl::BL_LOG_TRACE);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string SystemFile() { return dir_ + "/system_" + Today() + ".log"; }
    std::string dir_;
};

}  // namespace

TEST_F(LogTest, TraceLineFormatAndDailyFile) {
    // The echo is captured as well, because it has to equal the file's content byte for byte.
    testing::internal::CaptureStderr();
    TraceLog("src/agent/core_thread.cpp", 42, "Dispatch", "event %d queued", 1000);
    const std::string echoed = testing::internal::GetCapturedStderr();

    const std::string path = SystemFile();
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    const std::string text = ReadAll(path);
    // The trace format ends in its own carriage return and newline, and the writer then adds one
    // more newline, hence the doubled ending.
    const std::regex line(R"(^\d\d:\d\d:\d\d\|\(\d+\)core_thread:42\|Dispatch\|event 1000 queued\r\n\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(text, echoed);
}

TEST_F(LogTest, CommonAccessAndLogTraceFormats) {
    // Only the last text is a format. Were the error text expanded, the "% f" in "100% full" would
    // be read as a floating-point conversion with no argument behind it.
    CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "Backup%s", "Disk 100% full", "a/b/task.cc", 7,
              "Step", "code=%d", 7003);
    AccessLog(bl::BL_LOG_INFO, "10.0.0.1", "root", "login", "ok", "n=%d", 1);
    LogTrace(bl::BL_LOG_ERROR, 0, "x/mod.cpp", 9, "Fn", "v=%s", "z");
    const std::string sys = ReadAll(SystemFile());
    std::istringstream lines(sys);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // '%' in event and error texts is copied, never expanded.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(^\d\d:\d\d:\d\d\|warn\|\(\d+\)task:7\|Step:Backup%s\|Disk 100% full\|code=7003$)")))
        << first;
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(^\d\d:\d\d:\d\d\|info\|10\.0\.0\.1\|root\|login\|ok\|n=1$)")))
        << second;
    // An access line is written twice: to the system file, where it is the second line, and to the
    // access file, which holds nothing else.
    EXPECT_EQ(second + "\n", ReadAll(dir_ + "/access_" + Today() + ".log"));
    // Module 0 has a file of its own, with another layout: the level as a number, no separator
    // bars, and the message on a second, indented line.
    const std::string mod = ReadAll(dir_ + "/wardlen_" + Today() + ".log");
    EXPECT_TRUE(std::regex_match(mod, std::regex("^L=4:\\d\\d:\\d\\d:\\d\\d  mod\\[9\\]  Fn:\r\n\tv=z\n$"))) << mod;
}

TEST_F(LogTest, LevelFilterCreatesNoFileForDroppedLines) {
    Mgr().SetOutputLevel(bl::BL_LOG_WARN);
    TraceLog(__FILE__, __LINE__, "F", "trace line");
    // Levels 0 to 2 lie below the warning level. Module -2 is the system log, so a line that
    // slipped through would create the file checked next.
    for (int level = 0; level <= 2; ++level) CommonLog(level, -2, "e", "d", __FILE__, __LINE__, "F", "low");
    EXPECT_FALSE(bl::BlFile::BlFileIsExist(SystemFile()));
    CommonLog(bl::BL_LOG_WARN, -2, "e", "d", __FILE__, __LINE__, "F", "kept");
    const std::string text = ReadAll(SystemFile());
    EXPECT_NE(std::string::npos, text.find("kept"));
    EXPECT_EQ(std::string::npos, text.find("low"));
}

// The words are matched without regard to case, and in the function name too: GetKeyList loses a
// harmless message because of its name.
TEST_F(LogTest, SensitiveWordsAreDroppedUnlessLevelIsSec) {
    struct Case {
        const char* function;
        const char* message;
        bool dropped;
    };
    const Case cases[] = {
        {"F", "Password=1", true},  {"F", "API_KEY x", true},   {"F", "Token", true},
        {"F", "pWd", true},         {"GetKeyList", "harmless", true},
        {"F", "harmless", false},   {"F", "passage", true},  // any substring counts
    };
    for (const Case& c : cases) {
        // UnInit comes before the unlink so that the next line opens a new file; a logger still
        // holding the deleted one would write where ReadAll cannot see it. Each row is thus judged
        // on its own line alone.
        Mgr().UnInit(nullptr);
        bl::BlFile::BlFileUnlink(SystemFile());
        TraceLog("f.cpp", 1, c.function, "%s", c.message);
        const std::string text = ReadAll(SystemFile());
        EXPECT_EQ(c.dropped, text.find(c.message) == std::string::npos) << c.function << " " << c.message;
    }
    // At this level the word filter is off for trace and common lines alike, and lines of the
    // lowest level still pass.
    Mgr().SetOutputLevel(bl::BL_LOG_SEC);
    TraceLog("f.cpp", 1, "GetKeyList", "Password=1");
    CommonLog(bl::BL_LOG_TRACE, -2, "e", "d", "f.cpp", 1, "F", "token trace");
    const std::string text = ReadAll(SystemFile());
    EXPECT_NE(std::string::npos, text.find("Password=1"));
    EXPECT_NE(std::string::npos, text.find("token trace"));
}

TEST_F(LogTest, UnknownModuleGoesToStandardError) {
    testing::internal::CaptureStderr();
    CommonLog(bl::BL_LOG_ERROR, 7, "e", "d", "f.cpp", 1, "F", "lost");
    const std::string err = testing::internal::GetCapturedStderr();
    // The notice has to come first, at offset 0, with the line itself after it. No file named
    // after the module number appears, and a direct WriteLog reports failure.
    EXPECT_EQ(0u, err.find("using std out: module_id = 7\n"));
    EXPECT_NE(std::string::npos, err.find("lost\n"));
    EXPECT_FALSE(bl::BlFile::BlFileIsExist(dir_ + "/7_" + Today() + ".log"));
    EXPECT_FALSE(Mgr().WriteLog(bl::BL_LOG_ERROR, 7, "x"));

    // A secret never reaches standard error by way of an unknown module.
    testing::internal::CaptureStderr();
    // The word filter has to act before the fallback: not even the notice about the module is
    // printed.
    CommonLog(bl::BL_LOG_ERROR, 7, "e", "d", "f.cpp", 1, "F", "password=hunter2");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(LogTest, LongLinesAreCutTo10239Characters) {
    // The limit covers the whole line, prefix included. The cut also removes the trace line's own
    // ending, so only the writer's newline is left and two calls give exactly two lines; an uncut
    // trace line would add an empty one.
    const std::string big(20000, 'x');
    TraceLog("f.cpp", 1, "F", "%s", big.c_str());
    CommonLog(bl::BL_LOG_INFO, -2, "e", "d", "f.cpp", 1, "F", "%s", big.c_str());
    std::istringstream lines(ReadAll(SystemFile()));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(10239u, line.size());
        EXPECT_EQ('x', line.back());  // cut: no carriage return of its own
        ++n;
    }
    EXPECT_EQ(2, n);
}

TEST(LogFields, LevelNamesAndTimeOfDay) {
    EXPECT_EQ("trace", GetLogLevelStr(0));
    EXPECT_EQ("error", GetLogLevelStr(4));
    EXPECT_EQ("sec", GetLogLevelStr(-5073811));
    // 5 is just above the error level; a number without a name gives "none".
    EXPECT_EQ("none", GetLogLevelStr(5));
    EXPECT_TRUE(std::regex_match(GetNowTime(), std::regex(R"(^\d\d:\d\d:\d\d$)")));
}

TEST_F(LogTest, FileStemInTheLine) {
    // The stem is what follows the last slash or backslash, up to the last dot: src/a.b.cpp gives
    // a.b. A name without a dot is kept whole, and a trailing slash is ignored, so dir/ gives dir.
    TraceLog("src/a.b.cpp", 1, "F", "one");
    TraceLog("Makefile", 2, "F", "two");
    TraceLog("dir/", 3, "F", "three");
    TraceLog("..\\w\\x.h", 4, "F", "four");
    const std::string text = ReadAll(SystemFile());
    EXPECT_NE(std::string::npos, text.find(")a.b:1|F|one"));
    EXPECT_NE(std::string::npos, text.find(")Makefile:2|F|two"));
    EXPECT_NE(std::string::npos, text.find(")dir:3|F|three"));
    EXPECT_NE(std::string::npos, text.find(")x:4|F|four"));
}

TEST_F(LogTest, UnwritableDirectoryReportsAndRecovers) {
    // A regular file in the path stops the directory from being made even for root, whom
    // permission bits would not hold back.
    const std::string blocker = dir_ + "/blocker";
    std::ofstream(blocker) << "a file where the directory should be";
    Mgr().SetLogDir(blocker + "/logs");
    // Both streams are captured because the complaint goes to standard output, while standard
    // error has to stay empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TraceLog("f.cpp", 1, "F", "first");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("BlFileLogger: can not open " + blocker + "/logs/system_" + Today() + ".log\n", out);
    EXPECT_EQ("", err);  // a lost line is not echoed either

    // Once the directory can be made, the next line gets through.
    bl::BlFile::BlFileUnlink(blocker);
    ASSERT_TRUE(bl::BlDirectory::BlDirCreate(blocker + "/logs"));
    TraceLog("f.cpp", 1, "F", "second");
    const std::string text = ReadAll(blocker + "/logs/system_" + Today() + ".log");
    EXPECT_NE(std::string::npos, text.find("second"));
    // The line lost earlier is gone for good: it is not kept and written later.
    EXPECT_EQ(std::string::npos, text.find("first"));
}

// A write that fails once (here: the file-size limit) must not leave the log
// stuck; the next line is written again.
TEST_F(LogTest, RecoversAfterAFailedWrite) {
    TraceLog("f.cpp", 1, "F", "before");
    const long long size = bl::BlFile::BlFileGetSize(SystemFile());
    ASSERT_GT(size, 0);
    struct sigaction ign {}, old {};
    // By default SIGXFSZ kills the process. With the signal ignored, a write past the limit fails
    // with an error that the logger can report.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Leaves room for eight more bytes, far too few for the 4000 characters below. Only the soft
    // limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = static_cast<rlim_t>(size + 8);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const std::string big(4000, 'y');
    EXPECT_FALSE(Mgr().WriteLog(bl::BL_LOG_ERROR, -2, big));
    // Lifted at once, since the limit applies to every file this process writes, not just the log.
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_TRUE(Mgr().WriteLog(bl::BL_LOG_ERROR, -2, "after"));
    // Some bytes of the failed line may have reached the file, so the text is searched for the
    // good lines and not compared as a whole.
    const std::string text = ReadAll(SystemFile());
    EXPECT_NE(std::string::npos, text.find("before"));
    EXPECT_NE(std::string::npos, text.find("after\n"));
}

// The file follows the local date, not only the day of the month.
TEST_F(LogTest, NewLocalDateOpensANewFile) {
    const char* old_tz = getenv("TZ");
    // A copy is needed, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    // POSIX reverses the sign: UTC+12 is twelve hours behind UTC and UTC-14 fourteen hours ahead.
    // At 12:00 UTC the first gives 00:00 today and the second 02:00 tomorrow; as the gap exceeds a
    // day, the dates differ at any hour.
    setenv("TZ", "UTC+12", 1);
    tzset();
    const std::string day1 = Today();
    TraceLog("f.cpp", 1, "F", "west");
    setenv("TZ", "UTC-14", 1);  // 26 hours later in local time: another date
    tzset();
    const std::string day2 = Today();
    TraceLog("f.cpp", 1, "F", "east");
    // Restored before the checks, because a failing ASSERT returns at once and would leave later
    // tests in the wrong zone.
    if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    ASSERT_NE(day1, day2);
    EXPECT_NE(std::string::npos, ReadAll(dir_ + "/system_" + day1 + ".log").find("west"));
    const std::string second = ReadAll(dir_ + "/system_" + day2 + ".log");
    EXPECT_NE(std::string::npos, second.find("east"));
    EXPECT_EQ(std::string::npos, second.find("west"));
}

// Many threads log at once: every line arrives whole, none interleaves.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    Mgr().SetOutputLevel(bl::BL_LOG_INFO);  // keeps the echo off the test output
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                CommonLog(bl::BL_LOG_INFO, -2, "e", "d", "f.cpp", 1, "F", "thread %d line %d end", t, i);
        });
    }
    testing::internal::CaptureStderr();
    for (auto& th : threads) th.join();
    testing::internal::GetCapturedStderr();
    std::istringstream lines(ReadAll(SystemFile()));
    std::string line;
    int n = 0;
    // A line broken up by another would fail this pattern or upset the count below, which is 8
    // threads times 200 lines.
    const std::regex whole(R"(^.*\|F:e\|d\|thread \d line \d+ end$)");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++n;
    }
    EXPECT_EQ(1600, n);
}

// Threads that are never stopped may log while the process exits; every
// lookup they make must still find live memory (the sanitizer build catches
// a read of freed memory here), and a log object that UnInit took away stays
// usable for a writer that still holds it.
TEST_F(LogTest, LoggingDuringExitAndAfterUnInit) {
    bl::BlLog* held = Mgr().GetLogObject(bl::BL_LOG_MODULE_SYSTEM);
    // SetUp has just called UnInit, so the system log object may not exist yet and is added by
    // hand.
    if (held == nullptr) {
        ASSERT_TRUE(Mgr().AddLogObject(bl::BL_LOG_MODULE_SYSTEM));
        held = Mgr().GetLogObject(bl::BL_LOG_MODULE_SYSTEM);
    }
    ASSERT_NE(nullptr, held);
    Mgr().UnInit(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(held->Write("after UnInit"));
    testing::internal::GetCapturedStderr();

    Mgr().SetOutputLevel(bl::BL_LOG_INFO);
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and print it a second time in exit.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        // Odd threads log to module 77, which is unknown and falls back to standard error; this
        // keeps that flood out of the test output.
        if (devnull >= 0) dup2(devnull, 2);
        for (int t = 0; t < 4; ++t) {
            // Even threads take the path to the system file and odd ones the unknown-module path,
            // so both lookups are under way during exit. The loops never end, and detaching means
            // nothing waits for them.
            std::thread([t] {
                for (int i = 0;; ++i) {
                    CommonLog(bl::BL_LOG_INFO, t % 2 == 0 ? -2 : 77, "e", "d", "f.cpp", 1, "F", "line %d", i);
                }
            }).detach();
        }
        // Gives the threads time to get going before the process starts to shut down.
        usleep(20 * 1000);
        exit(0);  // static destructors run while the threads go on logging
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A crash in the child shows up as a signal, and a sanitizer report normally as a nonzero
    // status; either fails the test here in the parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
