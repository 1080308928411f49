/*
 * Runs shell lines and argument vectors through real child processes and checks what comes back:
 * output, exit or wait status, start errors, cuts at the output limit and time-outs. Two result
 * styles run through the tests: a text form that replaces one string and ignores the exit status,
 * and lines forms that append to a vector and report it. A fixture puts the calling process into a
 * daemon-like signal and descriptor state, so that a test can see what a child inherits. While a
 * scripted runner object exists, the same calls are answered from its prepared replies instead of
 * starting programs. The last tests cover sleeping, UUIDs and random bytes, and fork a child where
 * a process-wide change could not be undone.
 */
#include "libbasic/bl_function.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "libbasic/bl_command.h"

using bl::BlCommandOptions;
using bl::BlCommandResult;
using bl::BlRunCommand;
using bl::BlScriptedRunner;
using Strings = std::vector<std::string>;

namespace {

// The output limit the tests expect, 1,048,576 bytes. Reaching it already counts as cut: kMiB - 1
// bytes succeed, while exactly kMiB bytes fail although that much text is handed back.
const size_t kMiB = 0x100000;

// Measured on the steady clock, so a change of the system time during a test cannot bend the
// bounds checked with it.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A shell line that prints n copies of 'a' and nothing else.
std::string PrintBytes(size_t n) {
    // The zero bytes are turned into 'a' because the text form ends its result at the first NUL.
    // The doubled backslash leaves \000 for tr to read as an octal escape.
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\000' a";
}

// True once the process is gone or only a zombie waiting for its reaper.
bool ProcessEnded(pid_t pid) {
    // The first three fields are the pid, the command name in parentheses and the state letter.
    // Reading them as words needs a command name without blanks, which holds for the sh and sleep
    // processes looked at here. If the file is missing, the extraction fails and the process
    // counts as ended.
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat_file >> pid_field >> comm >> state)) return true;
    return state == "Z" || state == "X";
}

// Polls every 10 ms up to the shared event limit. The state is looked at before the clock, so a
// process that has already ended gives true without any wait.
bool WaitUntilEnded(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wardlentest::kEventWaitMs);
    while (!ProcessEnded(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(10000);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------ shell-line forms

TEST(BlFunctionExeSystem, TextFormResultsAndOutput) {
    // A false ok does not mean an empty result: the cases at and over the limit still expect the
    // first kMiB bytes in the output string.
    struct Case {
        const char* name;
        std::string cmd;
        bool ok;
        std::string output;
    } cases[] = {
        // The exit status of the text form is not looked at.
        {"failing command keeps output", "printf 'abc\\n'; exit 1", true, "abc\n"},
        {"output cut at NUL", "printf 'ab\\000cd'", true, "ab"},
        {"no output", "true", true, ""},
        {"one byte under the limit", PrintBytes(kMiB - 1), true, std::string(kMiB - 1, 'a')},
        {"exactly the limit", PrintBytes(kMiB), false, std::string(kMiB, 'a')},
        {"over the limit", PrintBytes(kMiB + 5000), false, std::string(kMiB, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Old content shows that the text form replaces the string: the command without output
        // must leave it empty, not "stale".
        std::string out = "stale";
        EXPECT_EQ(c.ok, bl::BlFunction::ExeSystem(c.cmd, &out));
        EXPECT_EQ(c.output.size(), out.size());
        // Compared as a plain bool, so a mismatch in the megabyte cases does not print both
        // strings into the log.
        EXPECT_TRUE(c.output == out);
    }
}

// A refused call leaves its output argument alone, unlike a run cut at the limit, which fills it.
// ExeSystem2 has no bool to return and says -1 instead.
TEST(BlFunctionExeSystem, RefusesEmptyCommandOrMissingOutput) {
    std::string out = "unchanged";
    EXPECT_FALSE(bl::BlFunction::ExeSystem("", &out));
    EXPECT_FALSE(bl::BlFunction::ExeCmd("", &out));
    EXPECT_EQ("unchanged", out);
    // The cast makes this a string pointer and so picks the text form.
    EXPECT_FALSE(bl::BlFunction::ExeSystem("true", static_cast<std::string*>(nullptr)));
    EXPECT_FALSE(bl::BlFunction::ExeSystemCmd(nullptr, &out));
    EXPECT_FALSE(bl::BlFunction::ExeSystemCmd("true", nullptr));
    Strings lines;
    EXPECT_FALSE(bl::BlFunction::ExeSystem("", lines));
    EXPECT_EQ(-1, bl::BlFunction::ExeSystem2("", lines));
    EXPECT_TRUE(lines.empty());
}

TEST(BlFunctionExeSystem, EndlessOutputEndsAtTheLimit) {
    // The child keeps writing; once the limit is reached its writes must fail
    // so that it ends instead of blocking on a pipe nobody reads.
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_FALSE(bl::BlFunction::ExeSystem("yes", &out));
    EXPECT_EQ(kMiB, out.size());
    EXPECT_EQ("y\ny\n", out.substr(0, 4));
    Strings lines;
    EXPECT_EQ(-1, bl::BlFunction::ExeSystem2("yes", lines));
    // Each "y" and its line feed take two bytes, so the limit of 1,048,576 bytes gives 524,288
    // lines. They are kept although the cut makes the call return -1.
    EXPECT_EQ(kMiB / 2, lines.size());
    // Ended rather than blocked: a bound far above a loaded sanitizer run.
    EXPECT_LT(SecondsSince(start), 60.0);
}

// Each command runs through both lines forms: ExeSystem is true only for exit status 0 in these
// cases, while ExeSystem2 hands the exit code itself back.
TEST(BlFunctionExeSystem, LinesFormsSplitAndReportStatus) {
    // Longer than one chunk of 1023 characters, so a single line comes back as several elements:
    // 1023 + 1023 + 454 = 2500. A caller cannot take one element for one line when lines may be
    // that long.
    const std::string long_line(2500, 'x');
    struct Case {
        const char* name;
        std::string cmd;
        bool ok;    // ExeSystem, lines form
        int code;   // ExeSystem2
        Strings lines;
    } cases[] = {
        {"two lines", "printf 'one\\ntwo\\n'", true, 0, {"one", "two"}},
        {"exit code 2", "printf 'one\\ntwo\\n'; exit 2", false, 2, {"one", "two"}},
        {"empty line and last line without feed", "printf 'a\\n\\nb'", true, 0, {"a", "", "b"}},
        {"long line in chunks", "printf '%s\\n' " + long_line, true, 0,
         {std::string(1023, 'x'), std::string(1023, 'x'), std::string(454, 'x')}},
        {"NUL ends the element", "printf 'ab\\000cd\\nef\\n'", true, 0, {"ab", "ef"}},
        {"no output", "exit 0", true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lines form appends, so an element that is already there must survive in front of the
        // new ones. A caller that reuses a vector has to clear it first.
        Strings lines = {"kept"};
        EXPECT_EQ(c.ok, bl::BlFunction::ExeSystem(c.cmd, lines));
        Strings expected = {"kept"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(expected, lines);

        Strings lines2;
        EXPECT_EQ(c.code, bl::BlFunction::ExeSystem2(c.cmd, lines2));
        EXPECT_EQ(c.lines, lines2);
    }
}

TEST(BlFunctionExeSystem, KilledCommandGivesRawWaitStatus) {
    Strings lines;
    // $$ is the shell's own pid, so the shell kills itself after its echo has been written. There
    // is no exit code then, and the value returned must be one that WIFSIGNALED and WTERMSIG can
    // read. The line printed before the kill is still delivered.
    const int status = bl::BlFunction::ExeSystem2("echo before; kill -KILL $$", lines);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    EXPECT_EQ(Strings{"before"}, lines);
    EXPECT_FALSE(bl::BlFunction::ExeSystem("kill -KILL $$", lines));
}

TEST(BlFunctionExeSystem, ExeCmdCapturesStandardErrorUnlessRedirected) {
    std::string out;
    // This text holds ">&2" but not "2>", so ExeCmd adds the capture of standard error. It has to
    // cover the whole list of commands, since the error text comes from the second one.
    EXPECT_TRUE(bl::BlFunction::ExeCmd("echo out; sh -c 'echo err >&2'", &out));
    EXPECT_EQ("out\nerr\n", out);
    // Already holding "2>": run as it stands, so the second command's error
    // text stays out of the capture.
    EXPECT_TRUE(bl::BlFunction::ExeCmd("echo out 2>/dev/null; sh -c 'echo err >&2'", &out));
    EXPECT_EQ("out\n", out);
    // The plain form never captures standard error.
    EXPECT_TRUE(bl::BlFunction::ExeSystem("sh -c 'echo err >&2' 2>/dev/null; echo out", &out));
    EXPECT_EQ("out\n", out);
}

// ------------------------------------------------------------ argument vectors

TEST(BlFunctionExeArgv, ArgumentsReachTheProgramLiterally) {
    // Values a shell would split, expand or run, plus an option-like word, a line feed and an
    // empty string. With no shell in between, each must arrive as exactly one unchanged argument.
    const Strings values = {"a;b $(id)", "x y", "'quoted' \"too\"", "*", "$HOME", "`id`", "-n",
                            "line\nfeed", ""};
    // printf repeats its format for each further argument, so every value comes out on a line of
    // its own. The backslash and n are passed as two characters and turned into a line feed by
    // printf.
    Strings argv = {"printf", "%s\\n"};
    argv.insert(argv.end(), values.begin(), values.end());

    Strings lines;
    ASSERT_TRUE(bl::BlFunction::ExeArgv(argv, lines));
    Strings expected;
    for (const std::string& v : values) {
        // The lines form splits at line feeds, so this one value comes back as two elements: nine
        // values give ten lines. The empty value still gives an element, an empty one.
        if (v == "line\nfeed") {
            expected.push_back("line");
            expected.push_back("feed");
        } else {
            expected.push_back(v);
        }
    }
    EXPECT_EQ(expected, lines);

    std::string text;
    ASSERT_TRUE(bl::BlFunction::ExeArgv(Strings{"printf", "%s", "a;b $(id)"}, &text));
    EXPECT_EQ("a;b $(id)", text);
}

TEST(BlFunctionExeArgv, FormsReportStatusAndStartFailures) {
    Strings lines;
    // The same exit status 3 is seen in three ways: ExeArgv2 returns 3, the lines form of ExeArgv
    // returns false, and the text form returns true with the output.
    EXPECT_EQ(3, bl::BlFunction::ExeArgv2({"/bin/sh", "-c", "echo x; exit 3"}, lines));
    EXPECT_EQ(Strings{"x"}, lines);
    EXPECT_FALSE(bl::BlFunction::ExeArgv({"/bin/sh", "-c", "exit 3"}, lines));
    std::string text;
    EXPECT_TRUE(bl::BlFunction::ExeArgv({"/bin/sh", "-c", "echo x; exit 3"}, &text));
    EXPECT_EQ("x\n", text);

    // Commands that never start. Malformed vectors give EINVAL and programs that cannot be found
    // give ENOENT. The NUL case builds its string with a length of 3, because a plain literal
    // would end at the NUL and be a valid argument.
    struct Case {
        const char* name;
        Strings argv;
        int start_error;
    } refused[] = {
        {"no program", {}, EINVAL},
        {"empty program", {""}, EINVAL},
        {"NUL inside an argument", {"printf", std::string("a\0b", 3)}, EINVAL},
        {"program not found", {"/nonexistent/program", "x"}, ENOENT},
        {"name not in PATH", {"no-such-program-anywhere"}, ENOENT},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const BlCommandResult r = BlRunCommand(c.argv);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(c.start_error, r.start_error);
        EXPECT_EQ(-1, r.ExitCode());
        Strings out;
        // The convenience forms fold every start failure into -1 or false. Only the result of
        // BlRunCommand tells the causes apart, through start_error.
        EXPECT_EQ(-1, bl::BlFunction::ExeArgv2(c.argv, out));
        EXPECT_FALSE(bl::BlFunction::ExeArgv(c.argv, out));
        EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(bl::BlFunction::ExeArgv({"true"}, static_cast<std::string*>(nullptr)));
}

TEST(BlFunctionExeArgv, StderrModes) {
    const Strings argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
    BlCommandOptions merge;
    merge.stderr_mode = BlCommandOptions::STDERR_MERGE;
    // The shell writes the two words one after the other into the same stream, so the merged order
    // is fixed and can be compared exactly.
    EXPECT_EQ("out\nerr\n", BlRunCommand(argv, merge).output);
    BlCommandOptions discard;
    discard.stderr_mode = BlCommandOptions::STDERR_DISCARD;
    EXPECT_EQ("out\n", BlRunCommand(argv, discard).output);
}

// A daemon that closed its standard input and output without reopening them
// still gets the child's merged standard error, and a program that cannot be
// executed is reported as not started, not as started with stray output.
TEST(BlFunctionExeArgv, StandardDescriptorsClosedInTheCaller) {
    char path[] = "/tmp/bl_not_a_program_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(4, write(file, "junk", 4));
    close(file);
    ASSERT_EQ(0, chmod(path, 0755));  // executable, but no format exec knows

    // Written out before the fork, so that the child does not start with a copy of text still
    // waiting in the stdio buffers.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With 0 and 1 free, the next descriptors opened in this process get these low numbers.
        // The descriptors made for a run may therefore be the very ones its child has to set up as
        // standard input and output.
        close(0);
        close(1);
        // A failed expectation in the forked child would not reach the parent's test result, so
        // the outcome travels as bits of the exit status: 1 for lost standard error, 2 for a wrong
        // start report, 3 for both.
        int failures = 0;
        BlCommandOptions merge;
        merge.stderr_mode = BlCommandOptions::STDERR_MERGE;
        const BlCommandResult merged = BlRunCommand({"/bin/sh", "-c", "echo out; echo err >&2"}, merge);
        if (merged.output != "out\nerr\n") failures |= 1;
        const BlCommandResult bad = BlRunCommand({path});
        if (bad.started || bad.start_error != ENOEXEC || !bad.output.empty()) failures |= 2;
        // Leaves without exit handlers or the rest of the test program, which belong to the
        // parent.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // Removed before the remaining checks, so a failure there does not leave the file behind.
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status) & 1) << "merged standard error lost";
    EXPECT_EQ(0, WEXITSTATUS(status) & 2) << "a program that could not start was reported as started";
}

// ------------------------------------------------------------ the child's start

namespace {

// Holds what SetUp changed, because the later tests run in the same process. The blocked mask
// belongs to the calling thread, while the ignored signals and the extra descriptor belong to the
// whole process. Blocked and ignored signals both survive an exec unless something resets them.
class ChildStart : public ::testing::Test {
protected:
    // The agent blocks these before any thread starts and ignores SIGPIPE and
    // SIGHUP; a child must inherit none of it. A descriptor opened without
    // close-on-exec must not reach it either.
    void SetUp() override {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGTERM, SIGPIPE, SIGHUP, SIGALRM}) sigaddset(&set, sig);
        ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, &old_mask_));
        struct sigaction ign;
        memset(&ign, 0, sizeof(ign));
        ign.sa_handler = SIG_IGN;
        ASSERT_EQ(0, sigaction(SIGPIPE, &ign, &old_pipe_));
        ASSERT_EQ(0, sigaction(SIGHUP, &ign, &old_hup_));
        const int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
        ASSERT_GE(fd, 0);
        // Moved to a fixed, high number that a probe can ask for by name. dup2 gives a copy
        // without close-on-exec, so this descriptor would stay open across an exec if nothing
        // closed it.
        ASSERT_EQ(kStrayFd, dup2(fd, kStrayFd));
        close(fd);
    }
    void TearDown() override {
        close(kStrayFd);
        sigaction(SIGPIPE, &old_pipe_, nullptr);
        sigaction(SIGHUP, &old_hup_, nullptr);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }

    // The test that starts readlink directly spells this number out in its /proc path, so the two
    // have to change together.
    static constexpr int kStrayFd = 57;
    sigset_t old_mask_;
    struct sigaction old_pipe_;
    struct sigaction old_hup_;
};

}  // namespace

TEST_F(ChildStart, CleanSignalsDescriptorsAndStandardInput) {
    // Each /proc/self is the grep, readlink or ls process itself. The listing is joined into one
    // line with a blank after each number and no final line feed.
    const std::string probe =
        "grep -E '^Sig(Blk|Ign):' /proc/self/status;"
        " readlink /proc/self/fd/0;"
        " ls /proc/self/fd | sort -n | tr '\\n' ' '";
    // Descriptor 3 is the directory that ls has opened for its own listing, so "0 1 2 3 " means
    // that nothing else was passed on; a leaked stray descriptor would add 57.
    const Strings expected = {"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000",
                              "/dev/null", "0 1 2 3 "};
    // Both ways in: the shell line and the argument vector. In the probe, the
    // grep, readlink and ls processes show what the shell handed down.
    Strings shell_lines;
    EXPECT_TRUE(bl::BlFunction::ExeSystem(probe, shell_lines));
    EXPECT_EQ(expected, shell_lines);

    Strings argv_lines;
    EXPECT_TRUE(bl::BlFunction::ExeArgv({"/bin/sh", "-c", probe}, argv_lines));
    EXPECT_EQ(expected, argv_lines);

    // A program started directly, without any shell in between.
    Strings direct;
    // readlink exits with 1 and prints nothing when the link does not exist, which here means that
    // descriptor 57 is not open in the program.
    EXPECT_EQ(1, bl::BlFunction::ExeArgv2({"readlink", "/proc/self/fd/57"}, direct));
    EXPECT_TRUE(direct.empty());
}

TEST_F(ChildStart, SigpipeEndsAChildWhoseOutputWasCut) {
    // With SIGPIPE ignored in the child, this loop would spin forever after
    // the cut; with the default disposition it dies on its next write.
    BlCommandOptions options;
    // Only keeps a failing test from hanging. timed_out must stay false below, since otherwise the
    // time-out and not SIGPIPE would have ended the loop.
    options.timeout_ms = 20000;
    const BlCommandResult r =
        BlRunCommand({"/bin/sh", "-c", "while :; do echo yyyyyyyyyyyyyyyy; done"}, options);
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(WIFSIGNALED(r.wait_status));
    EXPECT_EQ(SIGPIPE, WTERMSIG(r.wait_status));
}

// ------------------------------------------------------------ time-outs

TEST(BlFunctionTimeout, KillsTheCommandAndWhatItStarted) {
    // Each script prints the shell's pid and then that of its background sleep. In the first, both
    // hold the pipe open, so the time runs out during reading. In the second, the sleep writes to
    // /dev/null and the shell closes its own output, so the reader meets the end of output and the
    // limit has to hold while waiting for the exit.
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        // still writing to the pipe when the time is up
        {"while reading", "echo $$; sleep 300 & echo $!; wait"},
        // output closed early, still running when the time is up
        {"while waiting", "echo $$; sleep 300 >/dev/null & echo $!; exec >&-; wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlCommandOptions options;
        // Long enough for a loaded machine to start the shell and let it
        // print both process ids before the cut (1.5 s was not).
        options.timeout_ms = 10000;
        const auto start = std::chrono::steady_clock::now();
        const BlCommandResult r = BlRunCommand({"/bin/sh", "-c", c.script}, options);
        // Cut at the time-out, far before the 300 s of the sleep.
        EXPECT_LT(SecondsSince(start), 10.0 + wardlentest::kEventWaitMs / 1000.0);
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.timed_out);
        EXPECT_FALSE(r.complete);
        ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.wait_status;
        EXPECT_EQ(SIGKILL, WTERMSIG(r.wait_status));

        int shell_pid = 0, sleep_pid = 0;
        ASSERT_EQ(2, sscanf(r.output.c_str(), "%d %d", &shell_pid, &sleep_pid)) << r.output;
        // Reaped: not even a zombie of ours is left.
        EXPECT_EQ(-1, waitpid(shell_pid, nullptr, WNOHANG));
        EXPECT_EQ(ECHILD, errno);
        EXPECT_TRUE(ProcessEnded(shell_pid));
        // The sleep was the shell's child, not ours, so after the kill another process has to reap
        // it. That can take a moment, hence the wait here and the immediate check for the shell,
        // which the run itself has reaped.
        EXPECT_TRUE(WaitUntilEnded(sleep_pid));
    }
}

TEST(BlFunctionTimeout, QuickCommandIsNotDisturbed) {
    BlCommandOptions options;
    // Just an upper bound: a command that ends by itself is reported as complete, with no trace of
    // the time-out in the result.
    options.timeout_ms = 10000;
    const BlCommandResult r = BlRunCommand({"printf", "done"}, options);
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.Succeeded());
    EXPECT_EQ("done", r.output);
}

// ------------------------------------------------------------ threads

TEST(BlFunctionThreads, ConcurrentRunsKeepTheirOwnOutput) {
    const int kThreads = 6;
    const int kRuns = 4;
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong]() {
            for (int i = 0; i < kRuns; ++i) {
                // Unique for each thread and run, such as "2-3" for the last run of thread 2. The
                // exit code is the run number, so output or a status that strays from one thread
                // to another shows up as a mismatch.
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                std::string out;
                Strings lines;
                if (!bl::BlFunction::ExeArgv({"printf", "%s", tag}, &out) || out != tag) ++wrong;
                if (bl::BlFunction::ExeSystem2("echo " + tag + "; exit " + std::to_string(i), lines) != i ||
                    lines != Strings{tag}) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

// ------------------------------------------------------------ scripted runner

TEST(BlScriptedRunner, ReplaysThroughEveryForm) {
    // From here to the end of its scope this object answers the commands. A "*" in a pattern
    // accepts whatever argument stands there: "-o" matches the vgs reply and "/mnt/x y" the fuser
    // one.
    BlScriptedRunner script;
    script.Add({"vgs", "--noheadings", "*"}, 0, "  vg0 x\n  vg1 y\n");
    script.Add({"lvs", "vg0"}, 5, "partial\n");
    // Six characters, a NUL and four more make 11 bytes, so the replayed text is cut at the NUL
    // just as real output is: the caller sees "3.10.0".
    script.AddShell("uname -r", 0, std::string("3.10.0\0junk", 11));
    BlScriptedRunner::Reply killed;
    killed.pattern = {"fuser", "-k", "*"};
    // A raw wait status, in which a bare signal number means death by that signal. ExeArgv2 hands
    // it back as it does for a command that was really killed.
    killed.wait_status = SIGKILL;
    script.Add(killed);

    Strings lines;
    EXPECT_TRUE(bl::BlFunction::ExeArgv({"vgs", "--noheadings", "-o"}, lines));
    EXPECT_EQ((Strings{"  vg0 x", "  vg1 y"}), lines);

    lines.clear();
    EXPECT_FALSE(bl::BlFunction::ExeArgv({"lvs", "vg0"}, lines));
    EXPECT_EQ(5, bl::BlFunction::ExeArgv2({"lvs", "vg0"}, lines));
    std::string text;
    EXPECT_TRUE(bl::BlFunction::ExeArgv({"lvs", "vg0"}, &text));  // status not looked at
    EXPECT_EQ("partial\n", text);

    EXPECT_TRUE(bl::BlFunction::ExeSystem("uname -r", &text));
    EXPECT_EQ("3.10.0", text);

    Strings none;
    EXPECT_EQ(SIGKILL, bl::BlFunction::ExeArgv2({"fuser", "-k", "/mnt/x y"}, none));

    EXPECT_TRUE(script.Unmatched().empty());
    // One vgs call, three of lvs, uname and fuser. Index 4 is therefore the shell line, recorded
    // as the /bin/sh vector it stands for.
    ASSERT_EQ(6u, script.Calls().size());
    EXPECT_EQ((Strings{"/bin/sh", "-c", "uname -r"}), script.Calls()[4]);
}

TEST(BlScriptedRunner, UnmatchedCommandFailsAndStartsNothing) {
    char dir_template[] = "/tmp/bl_script_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string marker = std::string(dir_template) + "/marker";
    {
        BlScriptedRunner script;
        // Differs from the commands below only in its argument, so a pattern has to match beyond
        // the program name.
        script.Add({"touch", "other"}, 0, "");
        std::string out;
        EXPECT_FALSE(bl::BlFunction::ExeArgv({"touch", marker}, &out));
        EXPECT_FALSE(bl::BlFunction::ExeSystem("touch '" + marker + "'", &out));
        // Both forms fail and both commands are recorded here, which lets a test find calls it did
        // not prepare for.
        EXPECT_EQ(2u, script.Unmatched().size());
        EXPECT_NE(0, access(marker.c_str(), F_OK));
    }
    // Once the script is gone, commands run for real again.
    std::string out;
    EXPECT_TRUE(bl::BlFunction::ExeArgv({"touch", marker}, &out));
    EXPECT_EQ(0, access(marker.c_str(), F_OK));
    unlink(marker.c_str());
    rmdir(dir_template);
}

TEST(BlScriptedRunner, LimitedRepliesAndStartFailures) {
    BlScriptedRunner script;
    // A command polled until its answer changes: first two answers, then the
    // last one for good.
    BlScriptedRunner::Reply busy;
    busy.pattern = {"cat", "/etc/mtab"};
    busy.output = "/dev/sdb1 /mnt ext4 rw 0 0\n";
    // Replies are tried in the order added, and this one is used up after two matches. The third
    // and fourth calls fall through to the next reply, which has no limit, so the line counts are
    // 1, 1, 0, 0.
    busy.times = 2;
    script.Add(busy);
    script.Add({"cat", "/etc/mtab"}, 0, "");
    BlScriptedRunner::Reply missing;
    missing.pattern = {"iscsiadm", "*", "*"};
    // Plays a program that cannot be started: the result says not started with ENOENT, yet the
    // command counts as matched.
    missing.start_fails = true;
    script.Add(missing);

    std::vector<size_t> sizes;
    for (int i = 0; i < 4; ++i) {
        Strings lines;
        EXPECT_TRUE(bl::BlFunction::ExeArgv({"cat", "/etc/mtab"}, lines));
        sizes.push_back(lines.size());
    }
    EXPECT_EQ((std::vector<size_t>{1, 1, 0, 0}), sizes);

    const BlCommandResult r = BlRunCommand({"iscsiadm", "-m", "session"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(ENOENT, r.start_error);
    EXPECT_TRUE(script.Unmatched().empty());
}

TEST(BlScriptedRunner, ReplayedOutputObeysTheLimit) {
    BlScriptedRunner script;
    // Ten bytes over the limit: the replay is cut to kMiB and the call fails, as with a real
    // command. The second reply stays one byte below and comes through whole.
    script.AddShell("big", 0, std::string(kMiB + 10, 'b'));
    script.AddShell("fits", 0, std::string(kMiB - 1, 'f'));
    std::string out;
    EXPECT_FALSE(bl::BlFunction::ExeSystem("big", &out));
    EXPECT_EQ(kMiB, out.size());
    EXPECT_TRUE(bl::BlFunction::ExeSystem("fits", &out));
    EXPECT_EQ(kMiB - 1, out.size());
}

TEST(BlScriptedRunner, SharedByManyThreads) {
    BlScriptedRunner script;
    script.Add({"echo", "*"}, 0, "same\n");
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The script was created in the main thread but must answer these threads too. Eight
        // threads with 50 calls each have to leave 400 recorded calls, so a lost record would show
        // in the count.
        threads.emplace_back([t, &wrong]() {
            for (int i = 0; i < 50; ++i) {
                Strings lines;
                if (!bl::BlFunction::ExeArgv({"echo", std::to_string(t)}, lines) ||
                    lines != Strings{"same"}) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(400u, script.Calls().size());
}

// ------------------------------------------------------------ sleep and UUIDs

TEST(BlFunctionSleep, NonPositiveReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t ms : {int64_t(0), int64_t(-1), int64_t(-5000000000LL)}) bl::BlFunction::BlMSleep(ms);
    EXPECT_LT(SecondsSince(start), 1.0);
    // The start time was taken before the calls that return at once, so only a lower bound can be
    // checked here. One millisecond is left as a margin for the 30.
    bl::BlFunction::BlMSleep(30);
    EXPECT_GE(SecondsSince(start), 0.029);
}

namespace {
// Has to exist although it does nothing: the default action of SIGUSR1 would end the process, and
// an ignored signal would not interrupt the sleep.
void NoOpHandler(int) {}
}  // namespace

TEST(BlFunctionSleep, LongSleepDoesNotOverflow) {
    // 2,147,484 ms is the first value whose microseconds no longer fit in 32
    // bits; such a sleep must really sleep. A signal ends it for the test.
    struct sigaction act, old;
    memset(&act, 0, sizeof(act));
    act.sa_handler = NoOpHandler;  // no SA_RESTART: the sleep returns early
    ASSERT_EQ(0, sigaction(SIGUSR1, &act, &old));

    // 2,147,484 ms are 2,147,484,000 microseconds, just above the signed 32-bit maximum of
    // 2,147,483,647. The second value does not fit in 32 bits even as milliseconds.
    for (int64_t ms : {int64_t(2147484), int64_t(5000000000LL)}) {
        SCOPED_TRACE(ms);
        std::atomic<bool> started(false);
        std::atomic<bool> done(false);
        std::thread sleeper([&started, &done, ms]() {
            started = true;
            bl::BlFunction::BlMSleep(ms);
            done = true;
        });
        // A sleeper that has not begun would pass the check below unseen.
        while (!started.load()) usleep(1000);
        // Time enough for a wrongly shortened sleep to return and set done, which the next check
        // would then catch.
        usleep(200000);
        EXPECT_FALSE(done.load());
        // Repeated until the sleep has ended: a signal that comes before the
        // sleeper is inside its sleep is lost, and a loaded machine may hold
        // the sleeper back that long.
        for (int i = 0; i < 3000 && !done.load(); ++i) {
            // Sent to this one thread, since a signal for the whole process could be taken by
            // another and leave the sleep running. The handle stays valid until the join, even if
            // the thread has just finished.
            pthread_kill(sleeper.native_handle(), SIGUSR1);
            usleep(10000);
        }
        sleeper.join();
        EXPECT_TRUE(done.load());
    }
    // Restored only after both sleepers are joined, because a late SIGUSR1 under the default
    // action would end the test program.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(BlFunctionUuid, FormAndUniqueness) {
    // Takes both forms, but a text with dashes never equals one without, so duplicates are found
    // within each form.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string uuid = bl::BlFunction::BlGenerateUUID();
        ASSERT_EQ(36u, uuid.size()) << uuid;
        for (size_t p = 0; p < uuid.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                ASSERT_EQ('-', uuid[p]) << uuid;
            } else {
                ASSERT_TRUE(isxdigit(static_cast<unsigned char>(uuid[p])) && !isupper(uuid[p])) << uuid;
            }
        }
        // Position 14 is the version digit, 4 for a random UUID. Position 19 carries the variant,
        // whose top two bits are 10, which leaves 8, 9, a or b.
        EXPECT_EQ('4', uuid[14]) << uuid;
        EXPECT_NE(std::string::npos, std::string("89ab").find(uuid[19])) << uuid;
        EXPECT_TRUE(seen.insert(uuid).second);

        const std::string compact = bl::BlFunction::BlGenerateUUID2();
        ASSERT_EQ(32u, compact.size());
        EXPECT_EQ(std::string::npos, compact.find_first_not_of("0123456789abcdef")) << compact;
        EXPECT_TRUE(seen.insert(compact).second);
    }
}

// Random bytes where the kernel has no getrandom (RHEL 6's 2.6.32): a child
// whose getrandom answers ENOSYS still gets them, from /dev/urandom, at once.
TEST(BlRandomBytes, FallsBackToTheDeviceWithoutGetrandom) {
    // A seccomp filter cannot be taken off again, so it is installed in a child that ends with it,
    // and the result comes back as the exit code.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the system call number. If it is getrandom, the next instruction answers ENOSYS;
        // otherwise the jump skips that one and the call is allowed, so opening and reading the
        // device still works.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        // Without privileges, the kernel accepts a filter only after no_new_privs has been set, so
        // the order of the two calls matters.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(3);
        unsigned char probe[4];
        // Proves that the filter works by making the raw call. Without this check the test could
        // pass through getrandom and say nothing about the fallback.
        if (syscall(SYS_getrandom, probe, sizeof(probe), 0) != -1 || errno != ENOSYS) _exit(4);
        unsigned char a[32] = {0}, b[32] = {0};
        if (!bl::BlFunction::BlRandomBytes(a, sizeof(a)) || !bl::BlFunction::BlRandomBytes(b, sizeof(b))) _exit(5);
        // Two buffers left at zero, or filled with the same bytes twice, compare equal and give
        // exit code 6.
        _exit(std::memcmp(a, b, sizeof(a)) != 0 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "3: no seccomp filter, 4: getrandom still answers, 5: no bytes, 6: same bytes";
}

TEST(BlRandomBytes, FillsTheWholeBuffer) {
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(bl::BlFunction::BlRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(bl::BlFunction::BlRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Asking for no bytes is a success, so callers need no special case for an empty buffer.
    EXPECT_TRUE(bl::BlFunction::BlRandomBytes(a.data(), 0));
}
