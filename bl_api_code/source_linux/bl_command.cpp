#include "libbasic/bl_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_thread.h"

extern char** environ;

namespace bl {

namespace {

// How long a killed child is waited for before its reaping is left to a
// background thread (a process stuck in uninterruptible I/O ignores SIGKILL
// until the I/O ends, and the caller asked for a bounded run).
const int64_t kREAP_AFTER_KILL_MS = 2000;

std::shared_mutex& RunnerMutex() {
    static std::shared_mutex mutex;
    return mutex;
}

IBlCommandRunner*& InstalledRunner() {
    static IBlCommandRunner* runner = nullptr;
    return runner;
}

// A monotonic deadline `ms` milliseconds from now.
timespec DeadlineIn(int64_t ms) {
    return BlDeadline::After(CLOCK_MONOTONIC, static_cast<uint32_t>(std::min<int64_t>(ms / 1000, UINT32_MAX)),
                             static_cast<uint32_t>(ms % 1000));
}

// The pipe ends must not be 0, 1 or 2, or setting up the child's standard
// descriptors would overwrite them (this happens when the process runs with a
// standard descriptor closed).
int AboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Waits for `pid`; without a deadline as long as it takes. True when the
// child has been collected (or cannot be waited for at all, then status -1).
bool Reap(pid_t pid, const timespec* deadline, int* status) {
    int64_t pause_ms = 1;
    for (;;) {
        const pid_t r = waitpid(pid, status, deadline == nullptr ? 0 : WNOHANG);
        if (r == pid) return true;
        if (r < 0) {
            if (errno == EINTR) continue;
            *status = -1;
            return true;
        }
        const int64_t left = BlDeadline::MillisecondsLeft(CLOCK_MONOTONIC, *deadline);
        if (left <= 0) return false;
        BlFunction::BlMSleep(std::min(pause_ms, left));
        pause_ms = std::min<int64_t>(pause_ms * 2, 20);
    }
}

void KillAndReap(pid_t pid, bool own_group, const std::string& program, int* status) {
    kill(own_group ? -pid : pid, SIGKILL);
    const timespec deadline = DeadlineIn(kREAP_AFTER_KILL_MS);
    if (Reap(pid, &deadline, status)) return;
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "%s (pid %d) did not end after SIGKILL, reaping it in the background",
             program.c_str(), static_cast<int>(pid));
    *status = -1;
    std::thread([pid]() {
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Programs found missing. A tool that is not installed is asked for again
// and again (once per disk, per scan): one line says so, not one per call,
// until it has been found once more.
std::mutex g_missing_mutex;
std::set<std::string> g_missing_programs;

void NoteMissingProgram(const std::string& program) {
    {
        std::lock_guard<std::mutex> lock(g_missing_mutex);
        if (!g_missing_programs.insert(program).second) return;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "program %s not found (not installed?): it is not run, and what it would tell stays unknown",
             program.c_str());
}

void ForgetMissingProgram(const std::string& program) {
    std::lock_guard<std::mutex> lock(g_missing_mutex);
    g_missing_programs.erase(program);
}

// The program file to execute: argv[0] itself when it holds a '/', otherwise
// the first executable of that name along PATH. Resolved before the fork,
// because the child may only make async-signal-safe calls.
int ResolveProgram(const std::string& name, std::string* path) {
    if (name.find('/') != std::string::npos) {
        *path = name;
        return 0;
    }
    const char* env_path = getenv("PATH");
    const std::string dirs = env_path != nullptr && env_path[0] != '\0' ? env_path : "/bin:/usr/bin";
    int err = ENOENT;
    std::string::size_type pos = 0;
    for (;;) {
        const std::string::size_type colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) {
                *path = candidate;
                return 0;
            }
            err = EACCES;
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return err;
}

// ---- the child between fork and exec: raw system calls only (no allocation,
// no locks, nothing a sanitizer or another thread's state could be caught in).

struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
    return syscall(nr, a, b, c, d);
}

// Closes every descriptor from 3 up except `keep`.
void CloseInherited(int keep) {
#ifdef SYS_close_range
    const bool low_ok = keep <= 3 || Sys(SYS_close_range, 3, keep - 1, 0) == 0;
    if (low_ok && Sys(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
#endif
    // Kernels without close_range: walk /proc/self/fd.
    const int dir = static_cast<int>(
        Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            const long n = Sys(SYS_getdents64, dir, reinterpret_cast<long>(buf), sizeof(buf));
            if (n <= 0) break;
            for (long off = 0; off < n;) {
                const struct linux_dirent64_view {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                }* entry = reinterpret_cast<const linux_dirent64_view*>(buf + off);
                int fd = 0;
                bool number = entry->name[0] != '\0';
                for (const char* p = entry->name; *p != '\0'; ++p) {
                    if (*p < '0' || *p > '9') {
                        number = false;
                        break;
                    }
                    fd = fd * 10 + (*p - '0');
                }
                if (number && fd > 2 && fd != keep && fd != dir) Sys(SYS_close, fd);
                off += entry->reclen;
            }
        }
        Sys(SYS_close, dir);
        return;
    }
    // No /proc either: everything up to the limit.
    struct rlimit limit;
    long max_fd = 65536;
    if (Sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
        limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1048576) {
        max_fd = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != keep) Sys(SYS_close, fd);
    }
}

int OpenDevNull(int flags) {
    return static_cast<int>(Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags));
}

// Puts `fd` on `target` (or, with fd < 0, fails the child).
bool MoveTo(int fd, int target) {
    if (fd < 0) return false;
    if (fd == target) return true;
    return Sys(SYS_dup3, fd, target, 0) == target;
}

[[noreturn]] void ChildFail(int err_fd) {
    const int err = errno;
    Sys(SYS_write, err_fd, reinterpret_cast<long>(&err), sizeof(err));
    Sys(SYS_exit_group, 127);
    for (;;) {
    }
}

[[noreturn]] void Child(const char* path, char* const* args, char* const* envp, int out_fd,
                        int err_fd, int stderr_mode, bool own_group) {
    // Every disposition back to default first: until then all signals are
    // blocked (see Spawn), so no handler of the parent runs in the child.
    KernelSigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.handler = SIG_DFL;
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(dfl.mask));
    }
    if (own_group && Sys(SYS_setpgid, 0, 0) != 0) ChildFail(err_fd);

    if (!MoveTo(out_fd, 1)) ChildFail(err_fd);
    if (stderr_mode == BlCommandOptions::STDERR_MERGE) {
        if (!MoveTo(out_fd, 2)) ChildFail(err_fd);
    } else if (stderr_mode == BlCommandOptions::STDERR_DISCARD) {
        const int null_fd = OpenDevNull(O_WRONLY);
        if (!MoveTo(null_fd, 2)) ChildFail(err_fd);
        if (null_fd > 2) Sys(SYS_close, null_fd);
    }
    const int in_fd = OpenDevNull(O_RDONLY);
    if (!MoveTo(in_fd, 0)) ChildFail(err_fd);
    if (in_fd > 2) Sys(SYS_close, in_fd);
    CloseInherited(err_fd);

    uint64_t empty = 0;
    Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, sizeof(empty));
    Sys(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(args),
        reinterpret_cast<long>(envp));
    ChildFail(err_fd);
}

// Starts the child with its standard output (and, when asked, its standard
// error) on `out_fd` (at least 3). Returns 0 or the error number.
int Spawn(const std::vector<std::string>& argv, const BlCommandOptions& options, int out_fd,
          bool own_group, pid_t* pid) {
    std::string path;
    int err = ResolveProgram(argv[0], &path);
    if (err != 0) return err;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (size_t i = 0; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);

    // Tells the parent why exec failed; closed by a successful exec. Kept
    // above 2 like the output pipe, or the child's own standard descriptors
    // would overwrite it.
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
    err_pipe[0] = AboveStdio(err_pipe[0]);
    err_pipe[1] = AboveStdio(err_pipe[1]);
    if (err_pipe[0] < 0 || err_pipe[1] < 0) {
        const int moved_errno = errno;
        if (err_pipe[0] >= 0) close(err_pipe[0]);
        if (err_pipe[1] >= 0) close(err_pipe[1]);
        return moved_errno;
    }

    // All signals blocked across the fork: the child must not run a handler
    // of this process before it has reset them.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = fork();
    if (child == 0) {
        Child(path.c_str(), args.data(), environ, out_fd, err_pipe[1], options.stderr_mode,
              own_group);
    }
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(err_pipe[1]);
    if (child < 0) {
        close(err_pipe[0]);
        return fork_errno;
    }
    // Also from this side, so that a kill of the group cannot come before
    // the child has made it.
    if (own_group) setpgid(child, child);

    int child_errno = 0;
    ssize_t n;
    do {
        n = read(err_pipe[0], &child_errno, sizeof(child_errno));
    } while (n < 0 && errno == EINTR);
    close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof(child_errno))) {
        int ignored = 0;
        while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        return child_errno != 0 ? child_errno : ECHILD;
    }
    *pid = child;
    return 0;
}

void RunProcess(const std::vector<std::string>& argv, const BlCommandOptions& options,
                BlCommandResult* result) {
    const std::string& program = argv[0];
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result->start_error = errno;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "pipe for %s failed, err:%d", program.c_str(),
                 errno);
        return;
    }
    const int read_fd = AboveStdio(fds[0]);
    const int write_fd = AboveStdio(fds[1]);
    if (read_fd < 0 || write_fd < 0) {
        result->start_error = errno;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "pipe for %s failed, err:%d", program.c_str(),
                 errno);
        if (read_fd >= 0) close(read_fd);
        if (write_fd >= 0) close(write_fd);
        return;
    }

    // With a time-out the child leads its own process group, so that the
    // programs it started itself die with it instead of holding the pipe.
    const bool own_group = options.timeout_ms > 0;
    const bool timed = options.timeout_ms > 0;
    const timespec deadline = DeadlineIn(timed ? options.timeout_ms : 0);
    pid_t pid = -1;
    const int err = Spawn(argv, options, write_fd, own_group, &pid);
    close(write_fd);
    if (err != 0) {
        close(read_fd);
        result->start_error = err;
        if (err == ENOENT) {
            NoteMissingProgram(program);
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot start %s, err:%d", program.c_str(), err);
        }
        return;
    }
    ForgetMissingProgram(program);
    result->started = true;

    bool at_end = false;
    char buf[65536];
    for (;;) {
        if (result->output.size() >= kBL_COMMAND_OUTPUT_LIMIT) {
            result->truncated = true;
            break;
        }
        int wait_ms = -1;
        if (timed) {
            const int64_t left = BlDeadline::MillisecondsLeft(CLOCK_MONOTONIC, deadline);
            if (left <= 0) {
                result->timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        pollfd pfd;
        pfd.fd = read_fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            result->read_error = true;
            break;
        }
        if (ready == 0) continue;
        const size_t want =
            std::min(sizeof(buf), kBL_COMMAND_OUTPUT_LIMIT - result->output.size());
        const ssize_t n = read(read_fd, buf, want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            result->read_error = true;
            break;
        }
        if (n == 0) {
            at_end = true;
            break;
        }
        result->output.append(buf, static_cast<size_t>(n));
    }
    // Closing the read end makes further writes of a child whose output was
    // cut fail at once, so it cannot block on a full pipe.
    close(read_fd);

    int status = -1;
    if (result->timed_out) {
        KillAndReap(pid, own_group, program, &status);
    } else if (!Reap(pid, timed ? &deadline : nullptr, &status)) {
        result->timed_out = true;
        KillAndReap(pid, own_group, program, &status);
    }
    if (result->timed_out) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s timed out after %lld ms and was killed",
                 program.c_str(), static_cast<long long>(options.timeout_ms));
    }
    result->wait_status = status;
    result->complete = at_end && !result->truncated && !result->timed_out && !result->read_error;
}

}  // namespace

bool BlCommandResult::Succeeded() const { return ExitCode() == 0; }

int BlCommandResult::ExitCode() const {
    if (!started || wait_status == -1 || !WIFEXITED(wait_status)) return -1;
    return WEXITSTATUS(wait_status);
}

BlCommandResult BlRunCommand(const std::vector<std::string>& argv, const BlCommandOptions& options) {
    BlCommandResult result;
    if (argv.empty() || argv[0].empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused a command without a program");
        result.start_error = EINVAL;
        return result;
    }
    for (size_t i = 0; i < argv.size(); ++i) {
        // The program would see the argument cut at the NUL byte, which is a
        // different argument from the one the caller built.
        if (argv[i].find('\0') != std::string::npos) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "refused %s: argument %zu holds a NUL byte", argv[0].c_str(), i);
            result.start_error = EINVAL;
            return result;
        }
    }

    bool handled = false;
    {
        std::shared_lock<std::shared_mutex> lock(RunnerMutex());
        IBlCommandRunner* runner = InstalledRunner();
        if (runner != nullptr) handled = runner->Run(argv, options, &result);
    }
    if (!handled) {
        result = BlCommandResult();
        RunProcess(argv, options, &result);
        return result;
    }

    // A replayed run follows the same limits as a real one.
    if (!result.started) {
        result.complete = false;
        result.output.clear();
    } else if (result.output.size() >= kBL_COMMAND_OUTPUT_LIMIT) {
        result.output.resize(kBL_COMMAND_OUTPUT_LIMIT);
        result.truncated = true;
        result.complete = false;
    }
    return result;
}

IBlCommandRunner* BlSetCommandRunner(IBlCommandRunner* runner) {
    std::unique_lock<std::shared_mutex> lock(RunnerMutex());
    IBlCommandRunner* previous = InstalledRunner();
    InstalledRunner() = runner;
    return previous;
}

}  // namespace bl
