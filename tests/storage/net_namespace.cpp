/*
 * Links two held network namespaces with a veth pair and moves the calling thread into the first.
 * Set-up stops at the first failed step and leaves the reason in _error; _entered is set last, so
 * it stands for complete success. The commands run through the holders' process ids, whichever
 * namespace the caller is in.
 */
#include "net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <sstream>

#include "storage_fixtures.h"

namespace nettest {

const char kLocalMac[] = "02:31:00:00:00:0a";
const char kPeerMac[] = "02:31:00:00:00:0b";

VethNamespaces::VethNamespaces() : _home_fd(-1), _entered(false) {
    if (!storagetest::IsRoot()) {
        _error = "not root";
        return;
    }
    if (!_local.ok() || !_peer.ok()) {
        _error = "no network namespace could be made";
        return;
    }
    // The peer end is created directly in the other namespace, so both ends can be called eth0.
    // Only the peer gets an address; ours starts with none.
    if (IpLocal(std::string("link add eth0 address ") + kLocalMac + " type veth peer name eth0 address " +
                kPeerMac + " netns " + std::to_string(_peer.pid())) != 0 ||
        IpLocal("link set lo up") != 0 || IpLocal("link set eth0 up") != 0 || IpPeer("link set lo up") != 0 ||
        IpPeer("link set eth0 up") != 0 || IpPeer("addr add 10.31.0.2/24 dev eth0") != 0) {
        _error = "veth pair set-up failed";
        return;
    }
    // Taken before joining, while this path still leads to the original namespace.
    _home_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (_home_fd < 0 || !_local.Join()) {
        _error = "setns failed";
        return;
    }
    _entered = true;
}

VethNamespaces::~VethNamespaces() {
    // The thread goes home before the members are destroyed, which ends the holders.
    if (_entered) setns(_home_fd, CLONE_NEWNET);
    if (_home_fd >= 0) close(_home_fd);
}

int VethNamespaces::IpLocal(const std::string& args) const { return _local.Ip(args); }

int VethNamespaces::IpPeer(const std::string& args) const { return _peer.Ip(args); }

std::vector<std::string> VethNamespaces::Addresses() const {
    std::string out;
    storagetest::Shell("nsenter -t " + std::to_string(_local.pid()) + " -n ip -4 -o addr show dev eth0", &out);
    std::vector<std::string> result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "2: eth0    inet 10.31.0.1/24 scope global secondary eth0:0\       valid_lft ..."
        std::istringstream words(line.substr(0, line.find('\\')));
        std::string word;
        std::string address;
        std::string last;
        bool next_is_address = false;
        while (words >> word) {
            if (next_is_address) address = word;
            next_is_address = word == "inet";
            last = word;
        }
        result.push_back(last + " " + address);
    }
    return result;
}

}  // namespace nettest
