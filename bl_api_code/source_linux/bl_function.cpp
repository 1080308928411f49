/*
 * Runs commands, through /bin/sh or straight from an argument vector, and provides a sleep, random
 * bytes and UUID text. The public Exe functions check their arguments and hand over to TextForm,
 * LinesForm or CodeForm, which all call BlRunCommand but differ in how they return the output and
 * in what they count as success. The shell variants also print a failed start to stderr, while the
 * argument-vector variants leave that to the caller.
 */
#include "libbasic/bl_function.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "libbasic/bl_log.h"

namespace bl {
namespace BlFunction {

namespace {

// Chunks of a line buffer of this size hold at most one character less.
const size_t kLINE_BUFFER = 1024;

std::vector<std::string> ShellArgv(const std::string& line) {
    std::vector<std::string> argv;
    argv.push_back("/bin/sh");
    argv.push_back("-c");
    argv.push_back(line);
    return argv;
}

std::string UpToNul(const std::string& text) {
    const std::string::size_type nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

void PrintShellError(int err) {
    fprintf(stderr, "shell exec error.: %s\n", strerror(err));
    fflush(stderr);
}

// The output as a line reader with a 1024-byte buffer sees it: each chunk ends
// after a line feed or after 1023 characters, the one line feed is dropped and
// the chunk is taken up to its first NUL byte.
void AppendChunks(const std::string& output, std::vector<std::string>& out_put) {
    // 1500 characters without a line feed give chunks of 1023 and 477. A line of exactly 1023
    // characters plus its line feed gives the text and then an empty entry, because the line feed
    // falls into the next chunk. Empty output adds nothing.
    size_t pos = 0;
    while (pos < output.size()) {
        const size_t limit = std::min(output.size(), pos + kLINE_BUFFER - 1);
        size_t end = pos;
        bool line_feed = false;
        while (end < limit) {
            if (output[end++] == '\n') {
                line_feed = true;
                break;
            }
        }
        std::string chunk = output.substr(pos, end - pos - (line_feed ? 1 : 0));
        out_put.push_back(UpToNul(chunk));
        pos = end;
    }
}

// True means that the run completed; the exit status is not looked at, so a command that ends with
// 1 still gives true. out_put is left alone when the start fails, but is overwritten with what was
// captured when the run is incomplete.
bool TextForm(const std::vector<std::string>& argv, const BlCommandOptions& options,
              std::string* out_put, bool shell) {
    const BlCommandResult result = BlRunCommand(argv, options);
    if (!result.started) {
        if (shell) PrintShellError(result.start_error);
        return false;
    }
    *out_put = UpToNul(result.output);
    return result.complete;
}

// Stricter than TextForm: the raw wait status must be 0, which rules out a non-zero exit as well
// as death by a signal. Lines are appended to what out_put already holds, even when the result is
// false after a start.
bool LinesForm(const std::vector<std::string>& argv, const BlCommandOptions& options,
               std::vector<std::string>& out_put, bool shell) {
    const BlCommandResult result = BlRunCommand(argv, options);
    if (!result.started) {
        if (shell) PrintShellError(result.start_error);
        return false;
    }
    AppendChunks(result.output, out_put);
    return result.complete && result.wait_status == 0;
}

int CodeForm(const std::vector<std::string>& argv, const BlCommandOptions& options,
             std::vector<std::string>& out_put, bool shell) {
    const BlCommandResult result = BlRunCommand(argv, options);
    if (!result.started) {
        if (shell) PrintShellError(result.start_error);
        return -1;
    }
    AppendChunks(result.output, out_put);
    if (!result.complete) return -1;
    // Exit code 3 arrives as wait status 768 and is returned as 3. A status that is no normal exit
    // is passed on raw, so a command killed by SIGKILL gives 9.
    if (result.wait_status != -1 && WIFEXITED(result.wait_status)) {
        return WEXITSTATUS(result.wait_status);
    }
    return result.wait_status;
}

}  // namespace

bool ExeSystem(const std::string& cmd, std::string* out_put) {
    if (cmd.empty() || out_put == nullptr) return false;
    return ExeSystemCmd(cmd.c_str(), out_put);
}

bool ExeSystemCmd(const char* cmd, std::string* out_put) {
    if (cmd == nullptr || out_put == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "command or output missing");
        return false;
    }
    return TextForm(ShellArgv(cmd), BlCommandOptions(), out_put, true);
}

bool ExeCmd(const std::string& cmd, std::string* out_put) {
    if (cmd.empty() || out_put == nullptr) return false;
    // A command that mentions 2> anywhere is taken to redirect stderr itself and runs unchanged;
    // otherwise "ls /x" becomes "ls /x 2>&1". In a pipeline the appended redirection applies to
    // the last command only.
    if (cmd.find("2>") != std::string::npos) return ExeSystemCmd(cmd.c_str(), out_put);
    return ExeSystemCmd((cmd + " 2>&1").c_str(), out_put);
}

// Unlike the overload that fills a string, this one is true only for exit status 0.
bool ExeSystem(const std::string& cmd, std::vector<std::string>& out_put) {
    if (cmd.empty()) return false;
    return LinesForm(ShellArgv(cmd), BlCommandOptions(), out_put, true);
}

// -1 stands for an empty command, a failed start and an incomplete run alike.
int ExeSystem2(const std::string& cmd, std::vector<std::string>& out_put) {
    if (cmd.empty()) return -1;
    return CodeForm(ShellArgv(cmd), BlCommandOptions(), out_put, true);
}

bool ExeArgv(const std::vector<std::string>& argv, std::string* out_put,
             const BlCommandOptions& options) {
    if (argv.empty() || out_put == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "program or output missing");
        return false;
    }
    return TextForm(argv, options, out_put, false);
}

bool ExeArgv(const std::vector<std::string>& argv, std::vector<std::string>& out_put,
             const BlCommandOptions& options) {
    return LinesForm(argv, options, out_put, false);
}

int ExeArgv2(const std::vector<std::string>& argv, std::vector<std::string>& out_put,
             const BlCommandOptions& options) {
    return CodeForm(argv, options, out_put, false);
}

// 1500 becomes 1 s and 500000000 ns, since nanosleep rejects a tv_nsec of a full second or more. A
// signal ends the sleep early, as the remaining time is not slept.
void BlMSleep(int64_t million_second) {
    if (million_second <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(million_second / 1000);
    ts.tv_nsec = static_cast<long>((million_second % 1000) * 1000000);
    nanosleep(&ts, nullptr);
}

bool BlRandomBytes(void* out, size_t len) {
    uint8_t* p = static_cast<uint8_t*>(out);
    // Counts across both sources, so the device only fills what the system call left open. On
    // false the buffer may be partly filled.
    size_t done = 0;
#ifdef SYS_getrandom
    // The system call itself: the C library's wrapper needs glibc 2.25.
    while (done < len) {
        const ssize_t n = static_cast<ssize_t>(syscall(SYS_getrandom, p + done, len - done, 0));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // An interrupted call is repeated; any other error, such as ENOSYS on an old kernel, leads
        // to the device below.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
#endif
    if (done == len) return true;
    // Kernels without getrandom still have the device.
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (done < len) {
        const ssize_t n = read(fd, p + done, len - done);
        // End of file stops the loop too, otherwise a read that returns 0 would repeat forever.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == len;
}

std::string BlGenerateUUID() {
    uuid_t id;
    uuid_generate(id);
    // 36 characters of text and the terminating NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text);
}

// Dropping the 4 hyphens from the 36 characters leaves 32 lower-case hex digits.
std::string BlGenerateUUID2() {
    std::string text = BlGenerateUUID();
    std::string digits;
    digits.reserve(32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-') digits += text[i];
    }
    return digits;
}

}  // namespace BlFunction
}  // namespace bl
