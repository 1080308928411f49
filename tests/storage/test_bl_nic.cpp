// The NIC inventory: interfaces, counters, hardware addresses and addresses
// from a namespace with a veth pair, and /proc/net/dev in the RHEL 6 and
// RHEL 7 line forms from fixtures; the address checks in front of ping and
// ifconfig.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_nic.h"
#include "libbasic/bl_sys_paths.h"
#include "netns_fixture.h"
#include "storage_fixtures.h"

namespace {

typedef std::vector<std::string> Argv;
using storagetest::WriteFile;

const char kHEADINGS[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// RHEL 6 (2.6.32) prints "%6s:%8llu": a receive count of eight digits or more
// touches the colon. eth2's counters are past 2^32.
const char kRHEL6_DEV[] =
    "    lo:   11744     148    0    0    0     0          0         0    11744     148    0    0    0     0       0"
    "          0\n"
    "  eth0:4037966338 41219376    0    0    0     0          0      5431 3146029128 20613455    0    0    0     0"
    "       0          0\n"
    "  eth1:12345678   99000    0    0    0     0          0         0  5000000   45000    0    0    0     0       0"
    "          0\n"
    "  eth2:1234567890123 1000000    0    0    0     0          0         0 9876543210987  900000    0    0    0     0"
    "       0          0\n"
    "virbr0:       0       0    0    0    0     0          0         0      468       6    0    0    0     0       0"
    "          0\n";

// RHEL 7 (3.10) prints "%6s: %7llu": always a blank after the colon.
const char kRHEL7_DEV[] =
    "    lo:    2776      32    0    0    0     0          0         0     2776      32    0    0    0     0       0"
    "          0\n"
    "ens192: 98765432109  654321    0    7    0     0          0       812 12345678901  123456    0    0    0     0"
    "       0          0\n"
    "  eth9: 17 1 0 0 0 0 0 0\n"
    "not an interface line\n";

void MakeSysFiles(const std::string& root) {
    WriteFile(root + "/sys/devices/virtual/net/lo/uevent", "");
    WriteFile(root + "/sys/devices/virtual/net/virbr0/uevent", "");
    WriteFile(root + "/sys/class/net/eth0/address", "00:16:3e:0a:0b:0c\n");
    WriteFile(root + "/sys/class/net/eth1/address", "00:16:3e:0a:0b:0d\n");
    // eth2's address file is missing: it is still listed, without one.
    WriteFile(root + "/sys/class/net/ens192/address", "00:50:56:aa:bb:cc\n");
}

struct Expected {
    std::string name;
    std::string mac;
    uint64_t recv;
    uint64_t trans;
};

TEST(NicInventory, CountersOfBothLineFormsFromFixtures) {
    struct Case {
        const char* release;
        const char* dev;
        std::vector<Expected> nics;
        std::vector<std::string> names_after_first;
    };
    const std::vector<Case> cases = {
        {"RHEL 6",
         kRHEL6_DEV,
         {{"eth0", "00:16:3e:0a:0b:0c\n", 4037966338ull, 3146029128ull},
          {"eth1", "00:16:3e:0a:0b:0d\n", 12345678ull, 5000000ull},
          {"eth2", "", 1234567890123ull, 9876543210987ull}},
         {"eth0", "eth1", "eth2", "virbr0"}},
        {"RHEL 7",
         kRHEL7_DEV,
         {{"ens192", "00:50:56:aa:bb:cc\n", 98765432109ull, 12345678901ull}},
         {"ens192", "eth9"}},
    };
    for (const Case& c : cases) {
        storagetest::TempDir root;
        MakeSysFiles(root.path());
        WriteFile(root.path() + "/proc/net/dev", std::string(kHEADINGS) + c.dev);
        bl::BlSysRootScope scope(root.path());

        std::vector<bl::NicInfo> nics(1);  // appended to, never cleared
        ASSERT_TRUE(bl::BlNic::GetNicInfo(&nics)) << c.release;
        ASSERT_EQ(c.nics.size() + 1, nics.size()) << c.release;
        for (size_t i = 0; i < c.nics.size(); ++i) {
            const bl::NicInfo& nic = nics[i + 1];
            EXPECT_EQ(c.nics[i].name, nic.name) << c.release;
            EXPECT_EQ(c.nics[i].mac, nic.mac_address) << c.release;
            EXPECT_EQ(c.nics[i].recv, nic.recv_size) << c.release << " " << nic.name;
            EXPECT_EQ(c.nics[i].trans, nic.trans_size) << c.release << " " << nic.name;
        }
        EXPECT_EQ(c.nics[0].mac, bl::BlNic::GetFirstMacAddress()) << c.release;

        std::vector<std::string> names = {"stale"};
        EXPECT_TRUE(bl::BlNic::ScanLocalNics(names));
        EXPECT_EQ(c.names_after_first, names) << c.release;
    }
}

TEST(NicInventory, NothingToListOrNothingToRead) {
    storagetest::TempDir root;
    bl::BlSysRootScope scope(root.path());
    std::vector<bl::NicInfo> nics;
    EXPECT_FALSE(bl::BlNic::GetNicInfo(&nics));
    EXPECT_EQ("", bl::BlNic::GetFirstMacAddress());
    std::vector<std::string> names = {"stale"};
    EXPECT_TRUE(bl::BlNic::ScanLocalNics(names));
    EXPECT_TRUE(names.empty());

    // Only virtual interfaces: an empty list, and no first address.
    WriteFile(root.path() + "/proc/net/dev",
              std::string(kHEADINGS) +
                  "    lo:  100 1 0 0 0 0 0 0  100 1 0 0 0 0 0 0\nvirbr0: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n");
    WriteFile(root.path() + "/sys/devices/virtual/net/lo/uevent", "");
    WriteFile(root.path() + "/sys/devices/virtual/net/virbr0/uevent", "");
    EXPECT_TRUE(bl::BlNic::GetNicInfo(&nics));
    EXPECT_TRUE(nics.empty());
    EXPECT_EQ("", bl::BlNic::GetFirstMacAddress());
}

TEST(NicInventory, NamesThatAreNoInterfaceNamesReadNoFile) {
    storagetest::TempDir root;
    WriteFile(root.path() + "/etc/address", "secret\n");
    WriteFile(root.path() + "/sys/class/net/eth0/address", "00:16:3e:0a:0b:0c\n");
    bl::BlSysRootScope scope(root.path());
    for (std::string name : {"../../../etc", "", ".", "..", "a/b", "eth0 ", "sixteen-chars-xx"}) {
        EXPECT_EQ("", bl::BlNic::GetMacByName(name)) << "'" << name << "'";
    }
    std::string name = "eth0";
    EXPECT_EQ("00:16:3e:0a:0b:0c\n", bl::BlNic::GetMacByName(name));
}

// The veth end is virtual to the kernel; the fixture root lists only lo as
// virtual, so the near end counts as a network card while everything else
// (counters, address file, addresses) is the namespace's own.
TEST(NicInventory, VethPairInANamespace) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    storagetest::NetnsPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.Enter());
    // A second pair inside the namespace, with nothing but a link-local
    // address on one end.
    const std::string lonely = "wx" + std::to_string(getpid());
    ASSERT_EQ(0, storagetest::Shell("ip link add " + lonely + "a type veth peer name " + lonely + "b && ip link set " +
                                    lonely + "a up && ip addr add fe80::1234/64 dev " + lonely + "a nodad"));

    // As the kernel sees it: every interface here is virtual.
    std::vector<bl::NicInfo> nics;
    ASSERT_TRUE(bl::BlNic::GetNicInfo(&nics));
    EXPECT_TRUE(nics.empty());

    storagetest::TempDir root;
    ASSERT_EQ(0, symlink("/proc", (root.path() + "/proc").c_str()));
    WriteFile(root.path() + "/sys/devices/virtual/net/lo/uevent", "");
    ASSERT_EQ(0, symlink("/sys/class", (root.path() + "/sys/class").c_str()));
    bl::BlSysRootScope scope(root.path());

    ASSERT_TRUE(pair.SendToFar(20, 1000));
    ASSERT_TRUE(pair.SendToNear(10, 700));
    const std::string stats = "/sys/class/net/" + pair.near() + "/statistics/";
    const uint64_t rx_before = strtoull(storagetest::ReadFile(stats + "rx_bytes").c_str(), nullptr, 10);
    const uint64_t tx_before = strtoull(storagetest::ReadFile(stats + "tx_bytes").c_str(), nullptr, 10);
    ASSERT_TRUE(bl::BlNic::GetNicInfo(&nics));
    const uint64_t rx_after = strtoull(storagetest::ReadFile(stats + "rx_bytes").c_str(), nullptr, 10);
    const uint64_t tx_after = strtoull(storagetest::ReadFile(stats + "tx_bytes").c_str(), nullptr, 10);

    ASSERT_EQ(3u, nics.size());
    const bl::NicInfo& near = nics[0];
    EXPECT_EQ(pair.near(), near.name);
    EXPECT_EQ(std::string(storagetest::NetnsPair::NearMac()) + "\n", near.mac_address);
    // The alias 10.213.0.5 carries the label "<near>:1", another name.
    EXPECT_EQ((std::vector<std::string>{"10.213.0.1", "fd00:213::1"}), near.ip_addresses);
    EXPECT_GE(near.trans_size, 20u * 1000u);
    EXPECT_GE(near.recv_size, 10u * 700u);
    EXPECT_LE(tx_before, near.trans_size);
    EXPECT_GE(tx_after, near.trans_size);
    EXPECT_LE(rx_before, near.recv_size);
    EXPECT_GE(rx_after, near.recv_size);

    // Only a link-local address: none listed, though the kernel has one.
    const size_t a = nics[1].name == lonely + "a" ? 1 : 2;
    EXPECT_EQ(lonely + "a", nics[a].name);
    EXPECT_EQ(lonely + "b", nics[3 - a].name);
    EXPECT_TRUE(nics[a].ip_addresses.empty());
    bool kernel_has_v6 = false;
    ifaddrs* list = nullptr;
    ASSERT_EQ(0, getifaddrs(&list));
    for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_INET6 && lonely + "a" == e->ifa_name) {
            kernel_has_v6 = true;
        }
    }
    freeifaddrs(list);
    EXPECT_TRUE(kernel_has_v6);

    EXPECT_EQ(std::string(storagetest::NetnsPair::NearMac()) + "\n", bl::BlNic::GetFirstMacAddress());
    EXPECT_EQ("10.213.0.1", bl::BlNic::GetLocalIp(7));
}

TEST(NicInventory, LocalAddresses) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    storagetest::NetnsPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.Enter());
    ASSERT_EQ(0, storagetest::Shell("ip addr flush dev " + pair.near()));
    EXPECT_EQ("", bl::BlNic::GetLocalIp(0));  // only 127.0.0.1 is left

    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(server, 1));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(server, reinterpret_cast<sockaddr*>(&address), &length));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ("127.0.0.1", bl::BlNic::GetLocalIpFromSocket(client));
    close(client);
    close(server);
    EXPECT_EQ("", bl::BlNic::GetLocalIpFromSocket(-1));

    std::vector<std::string> ips = {"kept"};
    EXPECT_TRUE(bl::BlNic::GetHostIps("localhost", &ips));
    ASSERT_GE(ips.size(), 2u);
    EXPECT_EQ("kept", ips[0]);
    EXPECT_EQ("127.0.0.1", ips[1]);
}

// What reaches ping and ifconfig: only addresses, masks and interface names;
// an option or a shell word never becomes an argument.
TEST(NicInventory, OnlyCheckedValuesBecomeArguments) {
    bl::BlScriptedRunner runner;
    runner.Add(Argv{"ping", "-c", "3", "10.213.0.2"}, 0, "");
    runner.Add(Argv{"ping", "-c", "3", "10.213.0.3"}, 1, "");
    runner.Add(Argv{"ifconfig", "eth0:1", "10.213.0.9", "netmask", "255.255.255.0"}, 0, "");
    runner.Add(Argv{"ifconfig", "*", "*", "netmask", "*"}, 1, "");

    EXPECT_TRUE(bl::BlNic::TestConnection("10.213.0.2"));
    EXPECT_FALSE(bl::BlNic::TestConnection("10.213.0.3"));
    EXPECT_TRUE(bl::BlNic::ConfigIP("eth0:1", "10.213.0.9", "255.255.255.0"));
    EXPECT_FALSE(bl::BlNic::ConfigIP("eth0", "10.213.0.9", "255.255.255.0"));
    ASSERT_EQ(4u, runner.Calls().size());

    for (const char* target : {static_cast<const char*>(nullptr), "-f", "", "10.213.0.2 -f", "10.213.0.2;reboot",
                               "-i0.001", "10.213.0"}) {
        EXPECT_FALSE(bl::BlNic::TestConnection(target)) << (target ? target : "null");
    }
    struct Refused {
        const char* iface;
        const char* ip;
        const char* mask;
    };
    const std::vector<Refused> refused = {
        {nullptr, "10.0.0.1", "255.0.0.0"},   {"eth0", nullptr, "255.0.0.0"},
        {"eth0", "10.0.0.1", nullptr},        {"-a", "10.0.0.1", "255.0.0.0"},
        {"eth0", "down", "255.0.0.0"},        {"eth0", "10.0.0.1", "255.0.0.0 up"},
        {"eth0", "-10.0.0.1", "255.0.0.0"},   {"eth0 x", "10.0.0.1", "255.0.0.0"},
        {"../eth0", "10.0.0.1", "255.0.0.0"}, {"sixteen-chars-xx", "10.0.0.1", "255.0.0.0"},
        {"", "10.0.0.1", "255.0.0.0"},
        // Dotted text, but no netmask: the kernel would refuse it after
        // the address was set with the prefix of its class.
        {"eth0", "10.0.0.1", "255.0.255.0"},  {"eth0", "10.0.0.1", "0.255.255.255"},
    };
    for (const Refused& r : refused) {
        EXPECT_FALSE(bl::BlNic::ConfigIP(r.iface, r.ip, r.mask)) << (r.iface ? r.iface : "null");
    }
    EXPECT_EQ(4u, runner.Calls().size());
}

// IPv6 addresses and host names reach ping as they are; what could be an
// option, or is neither an address nor a name, never does.
TEST(NicInventory, PingTargetsAreAddressesOrHostNames) {
    struct Target {
        const char* text;
        const char* program;  // nullptr: refused, nothing runs
    };
    const std::vector<Target> targets = {
        {"10.213.0.2", "ping"},
        {"::1", "ping6"},
        {"fd00:213::2", "ping6"},
        {"fe80::1%eth0", "ping6"},
        {"::ffff:10.0.0.1", "ping6"},
        {"localhost", "ping"},
        {"localhost.", "ping"},
        {"db-1.example.com", "ping"},
        {"x1", "ping"},
        {"3com.example", "ping"},
        {"-f", nullptr},
        {"-6", nullptr},
        {"--help", nullptr},
        {"", nullptr},
        {"host name", nullptr},
        {"host;reboot", nullptr},
        {"$(reboot)", nullptr},
        {"-host.example", nullptr},
        {"host-.example", nullptr},
        {"host..example", nullptr},
        {".example", nullptr},
        {"host_1.example", nullptr},
        {"10.213.0", nullptr},
        {"1.2.3.4.5", nullptr},
        {"10.213.0.256", nullptr},
        {"::1 -f", nullptr},
        {"fe80::1%-f", nullptr},
        {"fe80::1%", nullptr},
        {":::1", nullptr},
        {"[::1]", nullptr},
    };
    std::string long_label(64, 'a');
    std::string long_name;
    for (int i = 0; i < 4; ++i) long_name += std::string(63, 'b') + ".";  // 256 characters
    for (const Target& t : targets) {
        bl::BlScriptedRunner runner;
        runner.Add(Argv{"*", "-c", "3", "*"}, 0, "");
        EXPECT_EQ(t.program != nullptr, bl::BlNic::TestConnection(t.text)) << t.text;
        const std::vector<Argv> calls = runner.Calls();
        if (t.program == nullptr) {
            EXPECT_TRUE(calls.empty()) << t.text;
        } else {
            ASSERT_EQ(1u, calls.size()) << t.text;
            EXPECT_EQ((Argv{t.program, "-c", "3", t.text}), calls[0]);
        }
    }
    for (const std::string& text : {long_label + ".example", long_name}) {
        bl::BlScriptedRunner runner;
        EXPECT_FALSE(bl::BlNic::TestConnection(text.c_str()));
        EXPECT_TRUE(runner.Calls().empty()) << text;
    }

    // Where ping6 cannot be started, ping takes the IPv6 address.
    bl::BlScriptedRunner runner;
    bl::BlScriptedRunner::Reply missing;
    missing.pattern = Argv{"ping6", "*", "*", "*"};
    missing.start_fails = true;
    runner.Add(missing);
    runner.Add(Argv{"ping", "-c", "3", "::1"}, 0, "");
    EXPECT_TRUE(bl::BlNic::TestConnection("::1"));
    EXPECT_EQ(2u, runner.Calls().size());
}

// The real ping, to this host's own loopback addresses and names.
TEST(NicInventory, PingReachesLoopbackByIPv6AndByName) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (ping)";
    if (storagetest::Shell("command -v ping >/dev/null") != 0) GTEST_SKIP() << "no ping";
    EXPECT_TRUE(bl::BlNic::TestConnection("127.0.0.1"));
    EXPECT_TRUE(bl::BlNic::TestConnection("localhost"));
    if (storagetest::Shell("ip -6 addr show dev lo | grep -q '::1/128'") != 0) GTEST_SKIP() << "no ::1 here";
    EXPECT_TRUE(bl::BlNic::TestConnection("::1"));
}

TEST(NicInventory, ConfigIPSetsTheAddressInANamespace) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    if (storagetest::Shell("command -v ifconfig >/dev/null") != 0) GTEST_SKIP() << "no ifconfig";
    storagetest::NetnsPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.Enter());
    const std::string alias = pair.near() + ":7";
    EXPECT_TRUE(bl::BlNic::ConfigIP(alias.c_str(), "10.213.7.9", "255.255.255.0"));
    std::string shown;
    ASSERT_EQ(0, storagetest::Shell("ip -4 -o addr show dev " + pair.near(), &shown));
    EXPECT_NE(std::string::npos, shown.find("10.213.7.9/24")) << shown;
    EXPECT_NE(std::string::npos, shown.find(alias)) << shown;
    EXPECT_FALSE(bl::BlNic::ConfigIP("wlnosuchif0", "10.213.8.9", "255.255.255.0"));
}

// An ifconfig that replaces the label's address (the former one removed as
// the kernel removes it) with the new one under the prefix of its class and
// then fails, as one whose mask is refused does.
bool WriteFailingIfconfig(const std::string& dir) {
    storagetest::WriteFile(dir + "/ifconfig",
                           "#!/bin/sh\n"
                           "exec >/dev/null 2>&1\n"
                           "dev=${1%%:*}\n"
                           "old=$(ip -4 -o addr show label \"$1\" | awk '{print $4}')\n"
                           "[ -n \"$old\" ] && ip addr del \"$old\" dev \"$dev\" label \"$1\"\n"
                           "ip addr add \"$2/8\" dev \"$dev\" label \"$1\"\n"
                           "exit 1\n");
    return chmod((dir + "/ifconfig").c_str(), 0755) == 0;
}

// `dir` first in PATH while it lives; PATH is restored on every path.
struct PathFirst {
    explicit PathFirst(const std::string& dir) {
        const char* old_path = getenv("PATH");
        saved = old_path ? old_path : "/usr/sbin:/usr/bin:/sbin:/bin";
        setenv("PATH", (dir + ":" + saved).c_str(), 1);
    }
    ~PathFirst() { setenv("PATH", saved.c_str(), 1); }
    std::string saved;
};

// When ifconfig fails after it set the address (here an ifconfig that sets
// the address and then fails as a refused mask would), the label gets back
// what it had: nothing, or its former address and prefix.
TEST(NicInventory, ConfigIPRestoresTheLabelWhenIfconfigFails) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    if (storagetest::Shell("command -v ifconfig >/dev/null") != 0) GTEST_SKIP() << "no ifconfig";
    storagetest::TempDir bin;
    ASSERT_TRUE(WriteFailingIfconfig(bin.path()));
    storagetest::NetnsPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.Enter());
    PathFirst path_first(bin.path());
    auto shown = [&pair]() {
        std::string out;
        storagetest::Shell("ip -4 -o addr show dev " + pair.near() + " | cut -d'\\' -f1 | awk '{print $NF, $4}' | sort", &out);
        return out;
    };
    const std::string before = shown();
    const std::string fresh = pair.near() + ":7";
    EXPECT_FALSE(bl::BlNic::ConfigIP(fresh.c_str(), "10.213.7.9", "255.255.255.0"));
    EXPECT_EQ(before, shown());
    const std::string alias = pair.near() + ":1";  // carries 10.213.0.5/24
    EXPECT_FALSE(bl::BlNic::ConfigIP(alias.c_str(), "10.213.7.9", "255.255.255.0"));
    EXPECT_EQ(before, shown());
}

// Setting a label's address removes its former one, and the kernel (unless
// the device promotes secondaries) takes every other address of that subnet
// with it, the aliases' included: they come back under their labels, after
// a failed ifconfig (here one that sets the address, then fails) and after
// a successful one alike.
TEST(NicInventory, ConfigIPKeepsTheAliasesDroppedWithTheLabelsAddress) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    if (storagetest::Shell("command -v ifconfig >/dev/null") != 0) GTEST_SKIP() << "no ifconfig";
    storagetest::TempDir bin;
    ASSERT_TRUE(WriteFailingIfconfig(bin.path()));
    storagetest::NetnsPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.Enter());
    storagetest::WriteFile("/proc/sys/net/ipv4/conf/" + pair.near() + "/promote_secondaries", "0\n");
    auto shown = [&pair]() {
        std::string out;
        storagetest::Shell("ip -4 -o addr show dev " + pair.near() + " | cut -d'\\' -f1 | awk '{print $NF, $4}' | sort",
                           &out);
        return out;
    };
    const std::string alias = pair.near() + ":1 10.213.0.5/24\n";
    const std::string before = shown();
    ASSERT_NE(std::string::npos, before.find(alias)) << before;

    {
        PathFirst path_first(bin.path());
        EXPECT_FALSE(bl::BlNic::ConfigIP(pair.near().c_str(), "10.213.7.9", "255.255.255.0"));
        EXPECT_EQ(before, shown());
    }

    // The real ifconfig: the label gets its new address, the alias stays,
    // in the same subnet and in another.
    EXPECT_TRUE(bl::BlNic::ConfigIP(pair.near().c_str(), "10.213.0.9", "255.255.255.0"));
    EXPECT_EQ(pair.near() + " 10.213.0.9/24\n" + alias, shown());
    EXPECT_TRUE(bl::BlNic::ConfigIP(pair.near().c_str(), "10.214.0.9", "255.255.255.0"));
    EXPECT_EQ(pair.near() + " 10.214.0.9/24\n" + alias, shown());
}

// A host whose interface has one address and its default route through a
// gateway of that subnet: a new address for the interface keeps the routes
// through it whose gateway it still reaches (the default, one preferring the
// replaced address as its source, one of another table), and traffic still
// leaves through the gateway. Moved to another subnet, the interface keeps
// no route through a gateway it cannot reach.
TEST(NicInventory, ConfigIPKeepsTheRoutesThroughTheInterface) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    if (storagetest::Shell("command -v ifconfig >/dev/null && command -v ping >/dev/null") != 0)
        GTEST_SKIP() << "no ifconfig or ping";
    struct Case {
        const char* ip;
        std::string routes;  // what `ip -4 route show table all type unicast dev eth0` lists after it, sorted
        bool egress;
    };
    const std::vector<Case> cases = {
        {"10.31.0.7",
         "10.40.0.0/16 via 10.31.0.254 src 10.31.0.7\n10.50.0.0/16 via 10.31.0.254 table 100\n"
         "default via 10.31.0.254\n",
         true},
        {"10.33.0.7", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        storagetest::HeldNetns host, gateway;
        ASSERT_TRUE(host.ok() && gateway.ok());
        const char* quiet = " >/dev/null 2>&1";
        for (const std::string& step :
             {"link add name eth0 type veth peer name uplink netns " + std::to_string(gateway.pid()),
              std::string("link set lo up"), std::string("link set eth0 up"), std::string("addr add 10.31.0.1/24 dev eth0"),
              std::string("route add default via 10.31.0.254"),
              std::string("route add 10.40.0.0/16 via 10.31.0.254 src 10.31.0.1"),
              std::string("route add 10.50.0.0/16 via 10.31.0.254 table 100")}) {
            ASSERT_EQ(0, host.Ip(step + quiet)) << step;
        }
        for (const char* step : {"link set lo up", "link set uplink up", "addr add 10.31.0.254/24 dev uplink",
                                        "addr add 10.32.0.1/32 dev lo", "route add 10.33.0.0/24 dev uplink"}) {
            ASSERT_EQ(0, gateway.Ip(std::string(step) + quiet)) << step;
        }
        // 10.32.0.1 lies beyond the gateway: only the default route leads
        // there. One reply within the suite's event wait.
        const std::string egress = "ping -c 1 -w 30 -I eth0 10.32.0.1 >/dev/null 2>&1";
        std::string routes;
        bool done = false;
        int egress_before = -1, egress_after = -1;
        std::thread inside([&]() {
            if (!host.Join()) return;
            egress_before = storagetest::Shell(egress);
            done = bl::BlNic::ConfigIP("eth0", c.ip, "255.255.255.0");
            storagetest::Shell("ip -4 route show table all type unicast dev eth0 | grep -v 'proto kernel' | sed 's/ *$//' | sort",
                               &routes);
            if (c.egress) egress_after = storagetest::Shell(egress);
        });
        inside.join();
        EXPECT_EQ(0, egress_before);
        EXPECT_TRUE(done);
        EXPECT_EQ(c.routes, routes);
        if (c.egress) {
            EXPECT_EQ(0, egress_after);
        }
    }
}

}  // namespace
