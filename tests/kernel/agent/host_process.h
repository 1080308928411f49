// quellmod-host run as a child process for the agent-side tests: its key
// file, its standard output line by line, and its orderly end.
#ifndef TESTS_KERNEL_AGENT_HOST_PROCESS_H
#define TESTS_KERNEL_AGENT_HOST_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "khost/block_api.h"
#include "khost_fixture.h"
#include "testkit/kernel_module_stand_in.h"

namespace qmtest {

class HostProcess {
 public:
  // Starts quellmod-host (or the program given, another build of it) at
  // this test run's netlink port with the key text (32 characters; the
  // hosted tests' key by default) and the extra arguments. With err_path its
  // standard error (where --verbose echoes the module's log) goes to that
  // file instead of the test's.
  explicit HostProcess(const std::vector<std::string>& args = {}, const char* key = TestKey(),
                       const char* program = QUELLMOD_HOST_PATH, const std::string& err_path = "") {
    char key_path[] = "/tmp/quellmod-key-XXXXXX";
    int kfd = mkstemp(key_path);
    if (kfd < 0) return;
    key_path_ = key_path;
    bool ok = write(kfd, key, 32) == 32;
    close(kfd);
    chmod(key_path, 0600);
    int out[2];
    if (!ok || pipe(out) != 0) return;
    std::vector<std::string> argv_s = {program, "--key-file", key_path_, "--port",
                                       std::to_string(testkit::KernelPortOfThisRun())};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int err_fd = err_path.empty() ? -1 : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      if (err_fd >= 0) dup2(err_fd, 2);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execv(program, argv.data());
      _exit(127);
    }
    if (err_fd >= 0) close(err_fd);
    close(out[1]);
    out_ = out[0];
  }
  ~HostProcess() {
    if (pid_ > 0 && !ended_) Stop();
    if (out_ >= 0) close(out_);
    if (!key_path_.empty()) unlink(key_path_.c_str());
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool Started() const { return pid_ > 0 && out_ >= 0; }
  // The next line it printed (without the newline).
  std::string Line() {
    std::string l;
    char c;
    while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  // SIGTERM, then everything it printed until it ended; *clean is whether
  // it exited with 0.
  std::string Stop(bool* clean = nullptr) {
    kill(pid_, SIGTERM);
    std::string rest;
    char c;
    while (out_ >= 0 && read(out_, &c, 1) == 1) rest += c;
    int status = 0;
    bool ok = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ended_ = true;
    if (clean) *clean = ok;
    return rest;
  }

 private:
  std::string key_path_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
};

// The module loaded into this process at this test run's port, where the
// agent's test channel talks to it (time 100 times faster); unloading must
// leave nothing behind.
class ModuleAtTestPort : public ::testing::Test {
 protected:
  void SetUp() override {
    khost_set_time_scale(100);
    // The data server answers in real time: the module's socket time-outs
    // keep their 30 s (scaled, 0.3 s, a loaded machine outruns them).
    khost_set_peer_time_scale(1);
    khost_set_netlink_port(testkit::KernelPortOfThisRun());
    std::string params = std::string("aes_key=") + TestKey();
    ASSERT_EQ(0, khost_module_load(params.c_str()));
    ASSERT_EQ(testkit::KernelPortOfThisRun(), khost_netlink_bound_port());
  }
  void TearDown() override {
    char report[4096];
    EXPECT_EQ(0, khost_module_unload(report, sizeof(report))) << report;
  }
};

// The module at the test port with a hosted disk of the workload's own.
class ModuleWithHostedDisk : public ModuleAtTestPort {
 protected:
  ModuleWithHostedDisk(const char* path, unsigned long long sectors) : path_(path), sectors_(sectors) {}
  void SetUp() override {
    ModuleAtTestPort::SetUp();
    disk_ = khost_disk_create(path_, sectors_, nullptr);
    ASSERT_TRUE(disk_ != nullptr);
  }
  void TearDown() override {
    if (disk_) {
      EXPECT_EQ(0, khost_disk_destroy(disk_));
    }
    ModuleAtTestPort::TearDown();
  }

  // SEND_START as the agent sends it, to a data server on this machine,
  // without encryption: the link's authentication is not what the
  // workloads are about.
  static bool StartSender(uint16_t port) {
    const std::vector<uint8_t> body = SendStartBody("127.0.0.1", port, false);
    return qm_test_send_start(body.data(), static_cast<int>(body.size())) == 0;
  }

  khost_disk* disk_ = nullptr;

 private:
  const char* path_;
  unsigned long long sectors_;
};

}  // namespace qmtest

#endif  // TESTS_KERNEL_AGENT_HOST_PROCESS_H
