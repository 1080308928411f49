#include "storage_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "libbasic/bl_file.h"
#include "stale_loop_devices.h"

namespace storagetest {

bool IsRoot() { return geteuid() == 0; }

int Shell(const std::string& line, std::string* out) {
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
    const int status = pclose(pipe);
    if (out != nullptr) *out = text;
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {
// Scratch names carry the process id, so what a killed test left behind is
// known as its own (see FreeStaleLoopDevices).
const char* const kScratchPrefix = "/tmp/wl_storage_";
}  // namespace

TempDir::TempDir() {
    looptest::RemoveStaleScratchDirs(kScratchPrefix);
    std::string tmpl = looptest::OwnPrefix(kScratchPrefix) + "XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) _path = tmpl;
}

TempDir::~TempDir() {
    if (!_path.empty()) Shell("rm -rf '" + _path + "'");
}

LoopDevice::LoopDevice(uint64_t bytes, const std::string& partition_table,
                       const std::string& image_dir) {
    // A test killed on its time-out never reached its teardown: its devices
    // are freed here, by the next test that makes one.
    looptest::FreeStaleLoopDevices(kScratchPrefix, "/disk.img");
    const std::string dir = image_dir.empty() ? _dir.path() : image_dir;
    if (dir.empty()) return;
    _image = dir + "/disk.img";
    if (Shell("truncate -s " + std::to_string(bytes) + " '" + _image + "'") != 0) return;
    const bool partitions = !partition_table.empty();
    if (partitions && Shell("parted -s '" + _image + "' mklabel " + partition_table +
                            " mkpart primary 1MiB 100% >/dev/null 2>&1") != 0) {
        return;
    }
    std::string out;
    if (Shell(std::string("losetup -f --show ") + (partitions ? "-P " : "") + "'" + _image +
                  "' 2>/dev/null",
              &out) != 0) {
        return;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.compare(0, 9, "/dev/loop") != 0) return;
    _device = out;
    // The kernel keeps partitions that were added to a loop device without
    // its own scan (partx, libparted) across a detach, at their old offsets:
    // a device handed out again can carry an earlier user's partitions.
    Shell("partx -d " + _device + " >/dev/null 2>&1");
    // Where the kernel's own scan of the new device finds nothing (as in
    // some containers), the partitions are added explicitly.
    if (partitions) Shell("partx -a " + _device + " >/dev/null 2>&1");
}

std::string LoopDevice::Partition(int n) const {
    const std::string node = _device + "p" + std::to_string(n);
    for (int i = 0; i < 100; ++i) {
        if (access(node.c_str(), F_OK) == 0) return node;
        usleep(10000);
    }
    return "";
}

LoopDevice::~LoopDevice() {
    if (!_device.empty()) {
        // Partitions that a test or the code under test added go first: a
        // detach leaves them behind for the device's next user.
        Shell("partx -d " + _device + " >/dev/null 2>&1");
        // Only our own device, by its name; retried while the kernel still
        // holds it (an exclusive open closing, a mount going away).
        for (int i = 0; i < 50; ++i) {
            if (Shell("losetup -d " + _device + " 2>/dev/null") == 0) break;
            usleep(20000);
        }
    }
    if (!_image.empty()) unlink(_image.c_str());
}

LvmSandbox::LvmSandbox(const std::vector<std::string>& devices, bool broken) {
    const char* previous = getenv("LVM_SYSTEM_DIR");
    _had_previous = previous != nullptr;
    if (_had_previous) _previous = previous;
    std::ofstream conf((_dir.path() + "/lvm.conf").c_str());
    if (broken) {
        conf << "devices {\n  global_filter = [ \"a|x|\"\n";
    } else {
        conf << "devices {\n  global_filter = [ ";
        for (size_t i = 0; i < devices.size(); ++i) conf << "\"a|^" << devices[i] << "$|\", ";
        conf << "\"r|.*|\" ]\n"
             << "  obtain_device_list_from_udev = 0\n  use_devicesfile = 0\n}\n"
             << "global {\n  activation = 0\n  locking_dir = \"" << _dir.path() << "\"\n}\n"
             << "activation {\n  udev_sync = 0\n  udev_rules = 0\n  monitoring = 0\n}\n"
             << "backup {\n  backup = 0\n  archive = 0\n}\n";
    }
    conf.close();
    setenv("LVM_SYSTEM_DIR", _dir.path().c_str(), 1);
}

LvmSandbox::~LvmSandbox() {
    if (_had_previous) {
        setenv("LVM_SYSTEM_DIR", _previous.c_str(), 1);
    } else {
        unsetenv("LVM_SYSTEM_DIR");
    }
}

bool HaveLvmTools() { return Shell("command -v vgs >/dev/null 2>&1") == 0; }

bool KilledMidReplace(const std::string& path, const std::string& temp_path) {
    const std::string text(1 << 20, 'x');
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const struct rlimit no_core = {0, 0};
        const struct rlimit small = {4096, 4096};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(SIGXFSZ, SIG_DFL);
        setrlimit(RLIMIT_FSIZE, &small);
        bl::BlFile::BlFileReplace(path, text, 0644, temp_path);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

bool EnterPrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

uint64_t Checksum(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            hash ^= static_cast<unsigned char>(buf[i]);
            hash *= 1099511628211ULL;
        }
    }
    close(fd);
    return hash;
}

FifoWatch::FifoWatch(const std::string& path) : _fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}

FifoWatch::~FifoWatch() {
    if (_fd >= 0) close(_fd);
}

bool FifoWatch::OpenedForWriting() const {
    pollfd p = {_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

std::string UniqueVgName() {
    static int counter = 0;
    return "wltest" + std::to_string(getpid()) + "x" + std::to_string(++counter);
}

std::string ProjectLister() { return std::string(WARDLEN_SOURCE_DIR) + "/scripts/bl_lsblk"; }

}  // namespace storagetest
