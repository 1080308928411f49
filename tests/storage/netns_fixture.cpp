/*
 * Keeps network namespaces alive through forked child processes and builds a veth pair between two
 * of them. A HeldNetns lasts as long as its child, and other code reaches the namespace through
 * that child's pid. NetnsPair configures both ends from outside; Enter then has to succeed before
 * either send function does anything. The caller's own namespaces are kept as open descriptors for
 * the way back.
 */
#include "netns_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "storage_fixtures.h"

namespace storagetest {

namespace {

int OpenNs(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int UdpSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Reports failure at the first datagram that is not sent in full. Success says only that the
// kernel took them, not that they arrived.
bool SendFrom(int fd, const char* to, int count, int size) {
    if (fd < 0) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    inet_pton(AF_INET, to, &address.sin_addr);
    const std::vector<char> payload(static_cast<size_t>(size), 'w');
    for (int i = 0; i < count; ++i) {
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                   sizeof(address)) != static_cast<ssize_t>(payload.size())) {
            return false;
        }
    }
    return true;
}

}  // namespace

HeldNetns::HeldNetns() : _pid(-1) {
    if (!IsRoot()) return;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls a forked child of a threaded process may make.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char made = getppid() == parent && unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (write(ready[1], &made, 1) != 1 || made != 'y') _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies silently makes the read return 0, and
    // made stays 'n'.
    close(ready[1]);
    char made = 'n';
    if (pid > 0) {
        while (read(ready[0], &made, 1) < 0 && errno == EINTR) {
        }
        if (made == 'y') {
            _pid = pid;
        } else {
            kill(pid, SIGKILL);
            // Reaps the child, so that a failed attempt leaves no zombie.
            waitpid(pid, nullptr, 0);
        }
    }
    close(ready[0]);
}

HeldNetns::~HeldNetns() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
}

int HeldNetns::Ip(const std::string& args) const {
    if (_pid <= 0) return -1;
    return Shell("nsenter -t " + std::to_string(_pid) + " -n ip " + args);
}

// Moves only the calling thread. The descriptor can be closed at once, since membership does not
// depend on it.
bool HeldNetns::Join() const {
    if (_pid <= 0) return false;
    const int fd = OpenNs("/proc/" + std::to_string(_pid) + "/ns/net");
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

NetnsPair::NetnsPair()
    : _ok(false), _entered(false), _home_net(OpenNs("/proc/self/ns/net")), _home_mnt(OpenNs("/proc/self/ns/mnt")),
      _far_socket(-1) {
    // The process id keeps the interface names of simultaneous runs apart.
    const std::string id = std::to_string(getpid());
    _near = "wv" + id + "n";
    _far = "wv" + id + "f";
    if (!IsRoot() || _home_net < 0 || _home_mnt < 0 || !_near_ns.ok() || !_far_ns.ok()) return;
    const char* quiet = " >/dev/null 2>&1";
    const HeldNetns& a = _near_ns;
    const HeldNetns& b = _far_ns;
    // The order matters: the link must exist before it can be brought up or given addresses. The
    // fixed neighbour entries let IPv4 packets flow without address resolution, and nodad makes
    // the IPv6 address usable immediately.
    const std::vector<std::pair<const HeldNetns*, std::string>> steps = {
        {&a, "link add name " + _near + " address " + NearMac() + " type veth peer name " + _far + " address " +
                 FarMac() + " netns " + std::to_string(b.pid())},
        {&a, "link set lo up"},
        {&a, "link set " + _near + " up"},
        {&b, "link set lo up"},
        {&b, "link set " + _far + " up"},
        {&a, "addr add 10.213.0.1/24 dev " + _near},
        {&a, "addr add 10.213.0.5/24 dev " + _near + " label " + _near + ":1"},
        {&a, "addr add fd00:213::1/64 dev " + _near + " nodad"},
        {&b, "addr add 10.213.0.2/24 dev " + _far},
        {&a, "neigh replace 10.213.0.2 lladdr " + std::string(FarMac()) + " dev " + _near},
        {&b, "neigh replace 10.213.0.1 lladdr " + std::string(NearMac()) + " dev " + _far},
    };
    for (const auto& step : steps) {
        if (step.first->Ip(step.second + quiet) != 0) return;
    }
    _ok = true;
}

NetnsPair::~NetnsPair() {
    if (_far_socket >= 0) close(_far_socket);
    // The saved descriptors must stay open until both returns are done.
    if (_entered) {
        setns(_home_mnt, CLONE_NEWNS);
        setns(_home_net, CLONE_NEWNET);
    }
    if (_home_net >= 0) close(_home_net);
    if (_home_mnt >= 0) close(_home_mnt);
    // The namespaces go with their holders, after the sockets made in them.
}

bool NetnsPair::Enter() {
    if (!_ok || _entered) return _entered;
    // A socket stays in the namespace it was made in: the far end's sender.
    if (!_far_ns.Join()) return false;
    // Made while the thread is in the far namespace, so SendToNear can later send from there
    // without switching.
    _far_socket = UdpSocket();
    if (!EnterPrivateMountNamespace()) {
        setns(_home_net, CLONE_NEWNET);
        return false;
    }
    // Set before the remaining steps, so the destructor leads the thread home even when one of
    // them fails.
    _entered = true;
    if (!_near_ns.Join()) return false;
    // A sysfs mount shows the network devices of the namespace it was mounted from, so it is
    // mounted anew after joining the near one.
    umount2("/sys", MNT_DETACH);
    return mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

bool NetnsPair::SendToFar(int count, int size) {
    if (!_entered) return false;
    // Created on each call, and so in the namespace the thread is in now.
    const int fd = UdpSocket();
    const bool ok = SendFrom(fd, "10.213.0.2", count, size);
    if (fd >= 0) close(fd);
    return ok;
}

bool NetnsPair::SendToNear(int count, int size) { return _entered && SendFrom(_far_socket, "10.213.0.1", count, size); }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    const std::string::size_type slash = path.rfind('/');
    // Creates missing parent directories first, because opening the stream creates only the file.
    // A path without a slash needs none.
    if (slash != std::string::npos) Shell("mkdir -p '" + path.substr(0, slash) + "'");
    std::ofstream(path.c_str(), std::ios::out | std::ios::binary | std::ios::trunc) << content;
}

}  // namespace storagetest
