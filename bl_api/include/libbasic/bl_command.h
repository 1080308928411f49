// The one place where the library starts external programs.
//
// A program is started directly from an argument vector, never through a shell
// unless the vector itself names one, so an argument reaches the program exactly
// as given, blanks, quotes, ';' and "$(...)" included. Every child starts with
// an empty signal mask and default signal dispositions (the agent blocks or
// ignores several signals, and children must not inherit that), with /dev/null
// as standard input and with no descriptor of this process beyond 0, 1 and 2.
// Its standard output is captured, at most kBL_COMMAND_OUTPUT_LIMIT bytes.
//
// Tests replace the process part with a scripted runner (BlScriptedRunner
// below) that matches argument vectors and replays recorded output.
#ifndef LIBBASIC_BL_COMMAND_H
#define LIBBASIC_BL_COMMAND_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "libbasic/bl_thread.h"

namespace bl {

// The most output a command run captures (1 MiB). Output that reaches it is not
// read to its end: the pipe is closed and the child's further writes fail.
const size_t kBL_COMMAND_OUTPUT_LIMIT = 0x100000;

struct BlCommandOptions {
    enum StderrMode {
        STDERR_INHERIT = 0,  // the child writes to this process's standard error
        STDERR_MERGE = 1,    // captured together with standard output
        STDERR_DISCARD = 2,  // sent to /dev/null
    };

    BlCommandOptions() : timeout_ms(0), stderr_mode(STDERR_INHERIT) {}

    // 0: wait as long as the command runs. Otherwise the command (its whole
    // process group) is killed once this many milliseconds have passed, reaped,
    // and the run reported as timed out.
    int64_t timeout_ms;
    int stderr_mode;
};

struct BlCommandResult {
    BlCommandResult()
        : started(false), complete(false), truncated(false), timed_out(false), read_error(false),
          wait_status(-1), start_error(0) {}

    bool started;     // the program was started
    bool complete;    // its output was read to the end (not cut, no error, no time-out)
    bool truncated;   // the output reached kBL_COMMAND_OUTPUT_LIMIT
    bool timed_out;   // killed because the time-out passed
    bool read_error;  // reading the output failed
    int wait_status;  // raw wait status; -1 when it could not be had
    int start_error;  // errno of a start that failed, else 0
    std::string output;  // the captured bytes, NUL bytes included

    // True when the program ended normally with exit code 0.
    bool Succeeded() const;
    // The exit code when the program ended normally, otherwise -1.
    int ExitCode() const;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the whole vector as
// its arguments and waits for it. An empty vector, an empty program name or an
// argument holding a NUL byte is refused (not started, and a log line).
BlCommandResult BlRunCommand(const std::vector<std::string>& argv,
                             const BlCommandOptions& options = BlCommandOptions());

// The seam: when a runner is installed, every BlRunCommand asks it first.
class IBlCommandRunner {
public:
    virtual ~IBlCommandRunner() {}
    // Returns true when it handled the command and filled `result`; false lets
    // the real program run. Called from any thread, possibly concurrently; it
    // must not install or remove runners itself.
    virtual bool Run(const std::vector<std::string>& argv, const BlCommandOptions& options,
                     BlCommandResult* result) = 0;
};

// Installs `runner` (null: none) and returns the one installed before. Waits
// until no call into the previous runner is in flight, so the caller may
// destroy it afterwards.
IBlCommandRunner* BlSetCommandRunner(IBlCommandRunner* runner);

// A runner for tests (built into libbasic_testing, which only test programs
// link): a table of argument-vector patterns with the exit code and
// output to replay. It installs itself on construction and restores the
// previous runner on destruction. Patterns are tried in the order added; an
// element "*" matches any one argument. A command that matches no pattern is
// not started: it fails (reported as a program that could not be started), is
// named on standard error and is kept in Unmatched() for the test to check.
class BlScriptedRunner : public IBlCommandRunner {
public:
    struct Reply {
        Reply() : exit_code(0), wait_status(-1), start_fails(false), times(0) {}

        std::vector<std::string> pattern;
        int exit_code;       // replayed as a normal end with this code
        int wait_status;     // when not -1, replayed as this raw status instead
        bool start_fails;    // replay a program that cannot be started
        std::string output;  // replayed standard output
        int times;           // how often this reply may be used; 0: always
    };

    BlScriptedRunner();
    virtual ~BlScriptedRunner();

    void Add(const Reply& reply);
    // Shorthands: a program vector, or a shell line as the shell-line runners
    // start it ("/bin/sh", "-c", line).
    void Add(const std::vector<std::string>& pattern, int exit_code, const std::string& output);
    void AddShell(const std::string& line, int exit_code, const std::string& output);

    // Every command seen, in order, matched or not.
    std::vector<std::vector<std::string> > Calls();
    std::vector<std::vector<std::string> > Unmatched();

    virtual bool Run(const std::vector<std::string>& argv, const BlCommandOptions& options,
                     BlCommandResult* result);

private:
    struct Entry {
        Reply reply;
        int used;
    };

    BlMutex _mutex;
    std::vector<Entry> _replies;
    std::vector<std::vector<std::string> > _calls;
    std::vector<std::vector<std::string> > _unmatched;
    IBlCommandRunner* _previous;

    BlScriptedRunner(const BlScriptedRunner&);
    BlScriptedRunner& operator=(const BlScriptedRunner&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_COMMAND_H
