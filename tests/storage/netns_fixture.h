// Two network namespaces made for one test run and joined by a veth pair,
// and a way into the first of them: its interfaces then show in /proc/net,
// in getifaddrs and, after sysfs is mounted anew in a private mount
// namespace, in /sys/class/net. The namespaces have no name: nothing of
// them can outlive the test, however it ends.
#ifndef TESTS_STORAGE_NETNS_FIXTURE_H
#define TESTS_STORAGE_NETNS_FIXTURE_H

#include <sys/types.h>

#include <string>

namespace storagetest {

// A network namespace with no name, held by a child process of its own that
// the kernel kills when the thread that made it ends: on destruction, and
// also when CTest kills the test on its time-out, the namespace (with its
// interfaces) goes with it. A named one would stay behind in /run/netns.
class HeldNetns {
public:
    HeldNetns();
    ~HeldNetns();
    bool ok() const { return _pid > 0; }
    // The holder's process id: `ip link ... netns <pid>` moves a device in.
    pid_t pid() const { return _pid; }
    // Runs `ip <args>` inside (0 on success).
    int Ip(const std::string& args) const;
    // Moves the calling thread in.
    bool Join() const;

private:
    pid_t _pid;

    HeldNetns(const HeldNetns&);
    HeldNetns& operator=(const HeldNetns&);
};

class NetnsPair {
public:
    // Addresses of the near end (in the first namespace): 10.213.0.1/24, the
    // alias 10.213.0.5/24 labelled "<near>:1" and fd00:213::1/64; the far
    // end carries 10.213.0.2/24. Each end knows the other's hardware address
    // without asking.
    NetnsPair();
    ~NetnsPair();

    bool ok() const { return _ok; }
    // Moves the calling (main, single) thread into the first namespace, with
    // a private mount namespace whose /sys shows that namespace's devices.
    bool Enter();

    const std::string& near() const { return _near; }  // interface in the first namespace
    const std::string& far() const { return _far; }
    static const char* NearMac() { return "02:5a:00:00:00:0a"; }
    static const char* FarMac() { return "02:5a:00:00:00:0b"; }

    // Sends `count` UDP datagrams of `size` bytes from one end to the other
    // (discard port); true when every send was accepted. Only after Enter().
    bool SendToFar(int count, int size);
    bool SendToNear(int count, int size);

private:
    bool _ok;
    bool _entered;
    int _home_net;
    int _home_mnt;
    int _far_socket;
    HeldNetns _near_ns, _far_ns;
    std::string _near, _far;

    NetnsPair(const NetnsPair&);
    NetnsPair& operator=(const NetnsPair&);
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a file, creating its directory.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace storagetest

#endif  // TESTS_STORAGE_NETNS_FIXTURE_H
