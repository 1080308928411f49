// The real daemon binary run as a child process under a scratch root, for the
// tests that start it: its output, its log and its exit-status marker.
#ifndef TESTS_AGENT_DAEMON_DAEMON_PROCESS_H
#define TESTS_AGENT_DAEMON_DAEMON_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "storage/storage_fixtures.h"
#include "testkit/kernel_module_stand_in.h"

namespace agenttest {

class Daemon {
public:
    // `extra_env` entries ("NAME=value") join the scratch root and this test
    // run's netlink port in the child's otherwise empty environment.
    Daemon(const ScratchRoot& root, const std::vector<std::string>& args,
           const char* program = WARDLEN_TESTBED_PATH, const std::string& name = "daemon",
           const std::vector<std::string>& extra_env = {}) {
        out_ = root.Path("/" + name + ".out");
        err_ = root.Path("/" + name + ".err");
        // Everything the child needs is built before the fork: other threads
        // of this process may hold the allocator's locks at that moment.
        const std::string env_root = "WARDLEN_TESTBED_ROOT=" + root.Dir();
        const std::string env_port = "WARDLEN_TESTBED_NETLINK_PORT=" + std::to_string(testkit::KernelPortOfThisRun());
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.push_back(const_cast<char*>(env_root.c_str()));
        // The first entry of a name counts: `extra_env` may name another port.
        for (const std::string& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(const_cast<char*>(env_port.c_str()));
        envp.push_back(nullptr);
        const int out_fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err_fd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
            execve(program, argv.data(), envp.data());
            _exit(127);
        }
        close(out_fd);
        close(err_fd);
    }
    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The exit status, or -1 when it did not end within timeout_ms.
    int Wait(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool Running() {
        int status = 0;
        return !exited_ && waitpid(pid_, &status, WNOHANG) == 0;
    }
    void Signal(int signo) { kill(pid_, signo); }
    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The environment of a test-bed daemon whose partition scan looks at
// `scan_devices` (device paths separated by ':') with the project's lister,
// plus `extra` ("NAME=value") and the LVM sandbox's configuration if any.
inline std::vector<std::string> TestbedEnvironment(const std::string& scan_devices,
                                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"WARDLEN_TESTBED_SCAN_DEVICES=" + scan_devices,
                                    "WARDLEN_TESTBED_LISTER=" + storagetest::ProjectLister(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    if (getenv("LVM_SYSTEM_DIR") != nullptr) env.push_back(std::string("LVM_SYSTEM_DIR=") + getenv("LVM_SYSTEM_DIR"));
    return env;
}

// The test-bed daemon in a private mount namespace in which `boot_partition`
// is mounted read-only on /boot: a task's partition scan then finds that
// partition's disk as the boot disk. The machine's own mounts are untouched.
inline std::unique_ptr<Daemon> StartWithBootMount(const ScratchRoot& root, const std::string& boot_partition,
                                                  const std::vector<std::string>& env) {
    return std::unique_ptr<Daemon>(new Daemon(root,
                                              {"-m", "--propagation", "private", "/bin/sh", "-c",
                                               "mount -o ro,noload \"$0\" /boot && exec \"$@\"", boot_partition,
                                               WARDLEN_TESTBED_PATH},
                                              "/usr/bin/unshare", "daemon", env));
}

// Everything the agent logged under the scratch root.
inline std::string LogText(const ScratchRoot& root) {
    std::string text;
    std::error_code ec;
    const std::string dir = root.Path("/var/log");
    if (!std::filesystem::is_directory(dir)) return text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) text += ReadFile(entry.path().string());
    }
    return text;
}

inline std::string MarkerPath(const ScratchRoot& root) {
    return root.Path("/var/opt/ozm_agent/korvane_wardlen/wardlen.exit");
}

}  // namespace agenttest

#endif  // TESTS_AGENT_DAEMON_DAEMON_PROCESS_H
