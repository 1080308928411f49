#include "netns_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "storage_fixtures.h"

namespace storagetest {

namespace {

int OpenNs(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool JoinNetns(const std::string& name) {
    const int fd = OpenNs("/run/netns/" + name);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

int UdpSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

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

NetnsPair::NetnsPair()
    : _ok(false), _entered(false), _home_net(OpenNs("/proc/self/ns/net")), _home_mnt(OpenNs("/proc/self/ns/mnt")),
      _far_socket(-1) {
    const std::string id = std::to_string(getpid());
    _near_ns = "wl" + id + "n";
    _far_ns = "wl" + id + "f";
    _near = "wv" + id + "n";
    _far = "wv" + id + "f";
    if (!IsRoot() || _home_net < 0 || _home_mnt < 0) return;
    const std::string a = "ip -n " + _near_ns + " ";
    const std::string b = "ip -n " + _far_ns + " ";
    const char* quiet = " >/dev/null 2>&1";
    const std::vector<std::string> steps = {
        "ip netns add " + _near_ns,
        "ip netns add " + _far_ns,
        "ip link add name " + _near + " address " + NearMac() + " netns " + _near_ns + " type veth peer name " +
            _far + " address " + FarMac() + " netns " + _far_ns,
        a + "link set lo up",
        a + "link set " + _near + " up",
        b + "link set lo up",
        b + "link set " + _far + " up",
        a + "addr add 10.213.0.1/24 dev " + _near,
        a + "addr add 10.213.0.5/24 dev " + _near + " label " + _near + ":1",
        a + "addr add fd00:213::1/64 dev " + _near + " nodad",
        b + "addr add 10.213.0.2/24 dev " + _far,
        a + "neigh replace 10.213.0.2 lladdr " + FarMac() + " dev " + _near,
        b + "neigh replace 10.213.0.1 lladdr " + NearMac() + " dev " + _far,
    };
    for (const std::string& step : steps) {
        if (Shell(step + quiet) != 0) return;
    }
    _ok = true;
}

NetnsPair::~NetnsPair() {
    if (_far_socket >= 0) close(_far_socket);
    if (_entered) {
        setns(_home_mnt, CLONE_NEWNS);
        setns(_home_net, CLONE_NEWNET);
    }
    // From the mount namespace the namespaces were made in: there lie their
    // /run/netns bind mounts.
    Shell("ip netns del " + _near_ns + " >/dev/null 2>&1");
    Shell("ip netns del " + _far_ns + " >/dev/null 2>&1");
    if (_home_net >= 0) close(_home_net);
    if (_home_mnt >= 0) close(_home_mnt);
}

bool NetnsPair::Enter() {
    if (!_ok || _entered) return _entered;
    // A socket stays in the namespace it was made in: the far end's sender.
    if (!JoinNetns(_far_ns)) return false;
    _far_socket = UdpSocket();
    if (!EnterPrivateMountNamespace()) {
        setns(_home_net, CLONE_NEWNET);
        return false;
    }
    _entered = true;
    if (!JoinNetns(_near_ns)) return false;
    umount2("/sys", MNT_DETACH);
    return mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

bool NetnsPair::SendToFar(int count, int size) {
    if (!_entered) return false;
    const int fd = UdpSocket();
    const bool ok = SendFrom(fd, "10.213.0.2", count, size);
    if (fd >= 0) close(fd);
    return ok;
}

bool NetnsPair::SendToNear(int count, int size) { return _entered && SendFrom(_far_socket, "10.213.0.1", count, size); }

std::string ReadFile(const std::string& path) {
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos) Shell("mkdir -p '" + path.substr(0, slash) + "'");
    std::ofstream(path.c_str(), std::ios::out | std::ios::binary | std::ios::trunc) << content;
}

}  // namespace storagetest
