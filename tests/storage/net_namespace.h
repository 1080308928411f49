// Network namespaces for the network-configuration tests: two namespaces of
// this run joined by a veth pair, "eth0" on both sides, and the calling
// thread moved into the first one. Everything the code under test configures
// lives there; the host's own interfaces are never seen or touched.
#ifndef TESTS_STORAGE_NET_NAMESPACE_H
#define TESTS_STORAGE_NET_NAMESPACE_H

#include <string>
#include <vector>

#include "netns_fixture.h"

namespace nettest {

// The hardware addresses of the two veth ends.
extern const char kLocalMac[];  // our side, in the namespace we enter
extern const char kPeerMac[];

class VethNamespaces {
public:
    // Makes the namespaces (with no name: nothing of them outlives the
    // test, a killed one included), the pair, and enters the first. ok() is
    // false when any step failed (not root, no netns support); the reason is
    // in error().
    VethNamespaces();
    // Leaves the namespace; both go with their holders.
    ~VethNamespaces();

    bool ok() const { return _entered; }
    const std::string& error() const { return _error; }
    // Runs `ip -n <ns> <args>` (0 on success).
    int IpLocal(const std::string& args) const;
    int IpPeer(const std::string& args) const;
    // `ip -4 -o addr show dev eth0` in our namespace, one "label address/prefix" per element.
    std::vector<std::string> Addresses() const;

private:
    storagetest::HeldNetns _local;
    storagetest::HeldNetns _peer;
    int _home_fd;
    bool _entered;
    std::string _error;

    VethNamespaces(const VethNamespaces&);
    VethNamespaces& operator=(const VethNamespaces&);
};

}  // namespace nettest

#endif  // TESTS_STORAGE_NET_NAMESPACE_H
