// Adding and removing addresses and gateways in a namespace of the test's own,
// and the address lines of interface files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_net_config.h"
#include "libbasic/bl_sys_paths.h"
#include "../../bl_api_code/source_linux/bl_net_internal.h"
#include "event_wait.h"
#include "net_namespace.h"
#include "storage_fixtures.h"

namespace {

using nettest::kLocalMac;
using nettest::VethNamespaces;

#define ENTER_NAMESPACES(ns)                                   \
    VethNamespaces ns;                                         \
    if (!ns.ok()) GTEST_SKIP() << "namespaces: " << ns.error()

const char kScripts[] = "/etc/sysconfig/network-scripts";

void WriteFile(const std::string& path, const std::string& text) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path.c_str(), std::ios::binary);
    out << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) text += list[i] + "; ";
    return text;
}

std::string Routes() {
    std::vector<bl::GatewayInfo> routes;
    bl::GetGateway(routes);
    std::string text;
    for (size_t i = 0; i < routes.size(); ++i)
        text += routes[i].ifname + " " + routes[i].gateway + " " + routes[i].dest_sub_net + "; ";
    return text;
}

// A fixture root whose /proc files are this namespace's own, so that the
// inventory sees the namespace while interface files come from the fixture.
void CopyProcNet(const std::string& root) {
    WriteFile(root + "/proc/net/dev", ReadFile("/proc/net/dev"));
    WriteFile(root + "/proc/net/route", ReadFile("/proc/net/route"));
}

TEST(NetChange, AddIPNumbersAliasesAndAddsTheRoute) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));

    // The first alias is :0; without a default route, the gateway becomes one.
    EXPECT_TRUE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.20", "255.255.255.0", "10.31.0.2", false));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:0 10.31.0.20/24; ", Sorted(ns.Addresses()));
    EXPECT_EQ("eth0 10.31.0.2 0.0.0.0; ", Routes());

    // With :0 and :2 present the next is :3; a gateway already serving the
    // interface is not added again.
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.22/24 dev eth0 label eth0:2"));
    EXPECT_TRUE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.23", "255.255.255.0", "10.31.0.2", false));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:0 10.31.0.20/24; eth0:2 10.31.0.22/24; eth0:3 10.31.0.23/24; ",
              Sorted(ns.Addresses()));
    EXPECT_EQ("eth0 10.31.0.2 0.0.0.0; ", Routes());

    // A new gateway while a default route exists: a route to the new
    // address's subnet through it.
    EXPECT_TRUE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.24", "255.255.255.0", "10.31.0.3", false));
    EXPECT_EQ("eth0 10.31.0.2 0.0.0.0; eth0 10.31.0.3 10.31.0.0; ", Routes());

    // An alias without a number, or values that are not addresses, stop the
    // operation before anything changes.
    const std::string before = Sorted(ns.Addresses());
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.9.1/24 dev eth0 label eth0:web"));
    const std::string with_web = Sorted(ns.Addresses());
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.30", "255.255.255.0", "10.31.0.2", false));
    EXPECT_EQ(with_web, Sorted(ns.Addresses()));
    ASSERT_EQ(0, ns.IpLocal("addr del 10.31.9.1/24 dev eth0 label eth0:web"));
    const struct {
        const char* ip;
        const char* mask;
        const char* gateway;
    } refused[] = {
        {"10.31.0.300", "255.255.255.0", "10.31.0.2"},
        {"10.31.0.31", "255.255.255.0 ", "10.31.0.2"},
        {"10.31.0.31", "255.255.255.0", "-f"},
        {"-r", "255.255.255.0", "10.31.0.2"},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(bl::NetWorkMgt::AddIP(kLocalMac, r.ip, r.mask, r.gateway, false)) << r.ip << r.mask << r.gateway;
    EXPECT_EQ(before, Sorted(ns.Addresses()));
    EXPECT_FALSE(bl::NetWorkMgt::AddIP("02:31:00:00:00:ff", "10.31.0.32", "255.255.255.0", "10.31.0.2", false));
}

TEST(NetChange, AddressAndGatewayRequests) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));

    // An invalid address, or a mask that is no text or no netmask, changes
    // nothing: the address never stands with a prefix of its class.
    for (const char* mask : {"255.255.255.x", "255.0.255.0", "0.255.255.255", "255.255.255.1", ""}) {
        EXPECT_FALSE(bl::AddIPAddr("eth0:4", "10.31.0.40", mask)) << mask;
        EXPECT_EQ("eth0 10.31.0.1/24; ", Sorted(ns.Addresses())) << mask;
    }
    EXPECT_FALSE(bl::AddIPAddr("eth0:4", "10.31.0.256", "255.255.255.0"));
    EXPECT_EQ("eth0 10.31.0.1/24; ", Sorted(ns.Addresses()));
    EXPECT_TRUE(bl::AddIPAddr("eth0:4", "10.31.0.40", "255.255.255.0"));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:4 10.31.0.40/24; ", Sorted(ns.Addresses()));
    // Setting a label that has an address replaces it; the same values again
    // change nothing.
    EXPECT_TRUE(bl::AddIPAddr("eth0:4", "10.31.0.41", "255.255.0.0"));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:4 10.31.0.41/16; ", Sorted(ns.Addresses()));
    EXPECT_TRUE(bl::AddIPAddr("eth0:4", "10.31.0.41", "255.255.0.0"));
    EXPECT_TRUE(bl::AddIPAddr("eth0:4", "10.31.0.40", "255.255.255.0"));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:4 10.31.0.40/24; ", Sorted(ns.Addresses()));
    for (const char* name : {"-eth0", "eth0 ", "../eth0", "eth0;x", "", "eth0:0123456789ab"})
        EXPECT_FALSE(bl::AddIPAddr(name, "10.31.0.41", "255.255.255.0")) << name;

    // A route that exists already counts as added; removing the default
    // route twice fails the second time.
    EXPECT_TRUE(bl::AddGatewayInfo("10.31.0.2", "10.31.0.1", "255.255.255.0", false));
    EXPECT_TRUE(bl::AddGatewayInfo("10.31.0.2", "10.31.0.1", "255.255.255.0", false));
    EXPECT_EQ("eth0 10.31.0.2 0.0.0.0; ", Routes());
    EXPECT_TRUE(bl::DelGatewayInfo("10.31.0.2"));
    EXPECT_EQ("", Routes());
    EXPECT_FALSE(bl::DelGatewayInfo("10.31.0.2"));
    EXPECT_FALSE(bl::DelGatewayInfo("10.31.0"));
    EXPECT_FALSE(bl::AddGatewayInfo("10.31.0.2", "10.31.0.1", "-net", true));
}

// An address the device already carries under another label is not this
// label's: the call fails and the label keeps what it had. Under the label
// itself it is what was asked for.
TEST(NetChange, AnAddressHeldByAnotherLabelIsNotSet) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.20/24 dev eth0 label eth0:0"));
    const std::string before = Sorted(ns.Addresses());

    EXPECT_FALSE(bl::AddIPAddr("eth0:0", "10.31.0.1", "255.255.255.0"));
    EXPECT_FALSE(bl::AddIPAddr("eth0:5", "10.31.0.20", "255.255.255.0"));
    EXPECT_EQ(before, Sorted(ns.Addresses()));
    EXPECT_TRUE(bl::AddIPAddr("eth0:0", "10.31.0.20", "255.255.255.0"));
    EXPECT_TRUE(bl::AddIPAddr("eth0", "10.31.0.1", "255.255.255.0"));
    EXPECT_EQ(before, Sorted(ns.Addresses()));

    // Through AddIP: no alias, and no route for an address it did not get.
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.1", "255.255.255.0", "10.31.0.2", false));
    EXPECT_EQ(before, Sorted(ns.Addresses()));
    EXPECT_EQ("", Routes());
}

// Every IPv4 address of the namespace, "label address/prefix".
std::string AllAddresses(const VethNamespaces& ns) {
    std::string out;
    (void)ns;  // the test runs inside the namespace
    storagetest::Shell("ip -4 -o addr show", &out);
    std::vector<std::string> result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line.substr(0, line.find('\\')));
        std::string word, address, last;
        bool next_is_address = false;
        while (words >> word) {
            if (next_is_address) address = word;
            next_is_address = word == "inet";
            last = word;
        }
        if (last != "lo") result.push_back(last + " " + address);
    }
    return Sorted(result);
}

// The device the namespace sends a packet for `to` through.
std::string RouteDevice(const VethNamespaces& ns, const std::string& to) {
    std::string out;
    (void)ns;
    storagetest::Shell("ip -4 route get " + to + " 2>&1", &out);
    std::istringstream words(out);
    std::string word;
    while (words >> word) {
        if (word == "dev" && (words >> word)) return word;
    }
    return "(none: " + out + ")";
}

// The metric of the default route through `gateway`; -1 when there is none.
long DefaultMetric(const std::string& gateway) {
    std::istringstream in(ReadFile("/proc/net/route"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ifname, destination, hex, flags, refcnt, use, metric, mask;
        if (!(fields >> ifname >> destination >> hex >> flags >> refcnt >> use >> metric >> mask)) continue;
        if (destination != "00000000" || mask != "00000000") continue;
        const unsigned long raw = strtoul(hex.c_str(), nullptr, 16);
        char text[32];
        snprintf(text, sizeof(text), "%lu.%lu.%lu.%lu", raw & 0xff, (raw >> 8) & 0xff, (raw >> 16) & 0xff,
                 (raw >> 24) & 0xff);
        if (gateway == text) return strtol(metric.c_str(), nullptr, 10);
    }
    return -1;
}

// A second link of the namespace, "eth1" (a veth whose peer stays here too),
// that carries the host's own default routes: the control server beyond it
// must stay reached through it whatever AddIP does on eth0.
bool AddControlLink(const VethNamespaces& ns) {
    return ns.IpLocal("link add eth1 type veth peer name eth1p") == 0 && ns.IpLocal("link set eth1 up") == 0 &&
           ns.IpLocal("link set eth1p up") == 0 && ns.IpLocal("addr add 10.32.0.1/24 dev eth1") == 0 &&
           ns.IpLocal("route add default via 10.32.0.254 dev eth1 metric 100") == 0 &&
           ns.IpLocal("route add default via 10.32.0.253 dev eth1 metric 300") == 0;
}

// A mask the kernel would refuse stops AddIP before anything changes; a route
// that cannot be added takes the new address away again.
TEST(NetChange, AddIPLeavesNothingBehindWhenAStepFails) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
    ASSERT_TRUE(AddControlLink(ns));
    const std::string addresses = AllAddresses(ns);
    const std::string routes = Routes();
    ASSERT_EQ("eth1", RouteDevice(ns, "10.200.0.5"));

    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.20", "255.0.255.0", "10.31.0.2", false));
    EXPECT_EQ(addresses, AllAddresses(ns));
    EXPECT_EQ(routes, Routes());
    EXPECT_EQ("eth1", RouteDevice(ns, "10.200.0.5"));

    // The gateway lies on no link: the route is refused.
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.20", "255.255.255.0", "10.77.0.1", false));
    EXPECT_EQ(addresses, AllAddresses(ns));
    EXPECT_EQ(routes, Routes());

    // The host's default route has the highest metric there is: no route
    // can go behind it. Refused, and the address goes again.
    ASSERT_EQ(0, ns.IpLocal("route add default via 10.32.0.252 dev eth1 metric 4294967295"));
    const std::string with_high = Routes();
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.20", "255.255.255.0", "10.31.0.2", false));
    EXPECT_EQ(addresses, AllAddresses(ns));
    EXPECT_EQ(with_high, Routes());
}

// A default route added for a new address stays behind every default route
// the host has (NetworkManager's ethernet 100 and bond 300 here): the host's
// traffic keeps leaving where it left before.
TEST(NetChange, AddedDefaultRouteStaysBehindTheHostsOwn) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
    ASSERT_TRUE(AddControlLink(ns));

    EXPECT_TRUE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.20", "255.255.255.0", "10.31.0.2", false));
    EXPECT_GT(DefaultMetric("10.31.0.2"), 300);
    EXPECT_EQ("eth1", RouteDevice(ns, "10.200.0.5"));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:0 10.31.0.20/24; eth1 10.32.0.1/24; ", AllAddresses(ns));

    // The same gateway again is not added a second time.
    const std::string routes = Routes();
    EXPECT_TRUE(bl::AddGatewayInfo("10.31.0.2", "10.31.0.20", "255.255.255.0", false));
    EXPECT_EQ(routes, Routes());
}

// Default routes of the host with metrics beyond 16 bits leave room above
// them; unreachable, prohibit and blackhole defaults carry no traffic and are
// no route to stay behind.
TEST(NetChange, AddedDefaultRouteGoesBehindHighMetricsNotBehindRejectRoutes) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
    ASSERT_TRUE(AddControlLink(ns));
    ASSERT_EQ(0, ns.IpLocal("route add default via 10.32.0.252 dev eth1 metric 40000"));
    ASSERT_EQ(0, ns.IpLocal("route add unreachable default metric 4278198272"));
    ASSERT_EQ(0, ns.IpLocal("route add prohibit default metric 4100000000"));
    ASSERT_EQ(0, ns.IpLocal("route add blackhole default metric 4000000000"));

    EXPECT_TRUE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.20", "255.255.255.0", "10.31.0.2", false));
    EXPECT_GT(DefaultMetric("10.31.0.2"), 40000);
    EXPECT_LT(DefaultMetric("10.31.0.2"), 4000000000L);
    EXPECT_EQ("eth1", RouteDevice(ns, "10.200.0.5"));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:0 10.31.0.20/24; eth1 10.32.0.1/24; ", AllAddresses(ns));

    // A subnet route beside a default one: behind the host's own route to
    // that subnet, whatever its metric.
    ASSERT_EQ(0, ns.IpLocal("route add 10.33.0.0/16 via 10.32.0.254 dev eth1 metric 50000"));
    EXPECT_TRUE(bl::AddGatewayInfo("10.31.0.3", "10.33.1.1", "255.255.0.0", true));
    EXPECT_EQ("eth1", RouteDevice(ns, "10.33.7.7"));
    EXPECT_EQ(std::string::npos, Routes().find("eth0 10.31.0.3 0.0.0.0"));
    EXPECT_NE(std::string::npos, Routes().find("eth0 10.31.0.3 10.33.0.0"));
}

// The MAC names the interface that carries the addresses: a bridge's port
// shares the bridge's MAC and is passed over; a MAC that two free interfaces
// share names neither.
TEST(NetChange, AliasNeverLandsOnAnEnslavedOrAmbiguousInterface) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal(std::string("link add br0 address ") + kLocalMac + " type bridge"));
    ASSERT_EQ(0, ns.IpLocal("link set eth0 master br0"));
    ASSERT_EQ(0, ns.IpLocal("link set br0 up"));
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev br0"));

    EXPECT_TRUE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.20", "255.255.255.0", "10.31.0.2", false));
    EXPECT_EQ("br0 10.31.0.1/24; br0:0 10.31.0.20/24; ", AllAddresses(ns));
    std::string major;
    EXPECT_TRUE(bl::GetAdapterMajorNameByMac(kLocalMac, major));
    EXPECT_EQ("br0", major);

    ASSERT_EQ(0, ns.IpLocal(std::string("link add eth1 address ") + kLocalMac + " type veth peer name eth1p"));
    const std::string addresses = AllAddresses(ns);
    const std::string routes = Routes();
    EXPECT_FALSE(bl::NetWorkMgt::AddIP(kLocalMac, "10.31.0.21", "255.255.255.0", "10.31.0.3", false));
    EXPECT_EQ(addresses, AllAddresses(ns));
    EXPECT_EQ(routes, Routes());
    EXPECT_FALSE(bl::GetAdapterMajorNameByMac(kLocalMac, major));
}

// Which ports with a master are passed over when a MAC names an interface:
// those of a bridge, a bond or a team, and an Open vSwitch bridge's ports
// but its own internal one, carry no address. A VRF slave (this kernel has
// no VRF to try it on) and the slave of any other master keep theirs.
TEST(NetChange, OnlyBridgeBondTeamPortsArePassedOver) {
    const struct {
        const char* master_kind;
        const char* own_kind;
        bool passed_over;
    } cases[] = {
        {"bridge", "veth", true},  {"bond", "", true},           {"team", "", true},
        {"openvswitch", "", true}, {"openvswitch", "openvswitch", false},
        {"vrf", "", false},        {"vrf", "veth", false},       {"", "", false},
        {"macsec", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.passed_over, bl::netinternal::IsAddresslessPort(c.master_kind, c.own_kind))
            << c.master_kind << "/" << c.own_kind;
}

// Removing one address takes exactly that address: the interface's first
// address of a subnet (whose removal the kernel by default extends to every
// other address of the subnet), a second address under the interface's own
// label, an alias; and an address is never taken for another that merely
// begins like it.
TEST(NetChange, DelIPRemovesExactlyThatAddress) {
    const struct {
        const char* ip;
        const char* remaining;
    } cases[] = {
        {"10.31.0.1", "eth0 10.31.0.12/24; eth0:0 10.31.0.10/24; eth0:1 10.31.0.100/24; "},
        {"10.31.0.12", "eth0 10.31.0.1/24; eth0:0 10.31.0.10/24; eth0:1 10.31.0.100/24; "},
        {"10.31.0.10", "eth0 10.31.0.1/24; eth0 10.31.0.12/24; eth0:1 10.31.0.100/24; "},
        {"10.31.0.100", "eth0 10.31.0.1/24; eth0 10.31.0.12/24; eth0:0 10.31.0.10/24; "},
        {"10.31.0.101", "eth0 10.31.0.1/24; eth0 10.31.0.12/24; eth0:0 10.31.0.10/24; eth0:1 10.31.0.100/24; "},
    };
    ENTER_NAMESPACES(ns);
    for (const auto& c : cases) {
        ASSERT_EQ(0, ns.IpLocal("addr flush dev eth0"));
        ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
        ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.12/24 dev eth0"));
        ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.10/24 dev eth0 label eth0:0"));
        ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.100/24 dev eth0 label eth0:1"));
        storagetest::TempDir root;
        CopyProcNet(root.path());
        bl::BlSysRootScope scope(root.path());
        bl::BlScriptedRunner runner;  // nothing may be run to do this

        EXPECT_TRUE(bl::NetWorkMgt::DelIP(kLocalMac, c.ip, "255.255.255.0", "10.31.0.2", false)) << c.ip;
        EXPECT_EQ(c.remaining, Sorted(ns.Addresses())) << c.ip;
        EXPECT_TRUE(runner.Calls().empty());
        EXPECT_EQ("0\n", ReadFile("/proc/sys/net/ipv4/conf/eth0/promote_secondaries"));
    }
}

TEST(NetChange, DelIPAddrOfAnAliasKeepsTheOthers) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.10/24 dev eth0 label eth0:0"));
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.11/24 dev eth0 label eth0:1"));
    EXPECT_TRUE(bl::DelIPAddr("eth0:0"));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:1 10.31.0.11/24; ", Sorted(ns.Addresses()));
    EXPECT_TRUE(bl::DelIPAddr("eth0"));
    EXPECT_EQ("eth0:1 10.31.0.11/24; ", Sorted(ns.Addresses()));
    EXPECT_TRUE(bl::DelIPAddr("eth0:9"));  // nothing under that label
    EXPECT_TRUE(bl::DelIPAddr("nosuch0"));
    EXPECT_EQ("eth0:1 10.31.0.11/24; ", Sorted(ns.Addresses()));
}

const char kSample[] =
    "DEVICE=eth0\n"
    "BOOTPROTO=static\n"
    "GATEWAY=10.0.0.1\n"
    "IPADDR=10.0.0.10\n"
    "NETMASK=255.255.255.0\n"
    "IPADDR1=\"10.0.0.1\"\n"
    "NETMASK1=255.255.255.0\n"
    "IPADDR2=10.0.0.12\n"
    "PREFIX2=24\n"
    "IPADDR10=10.0.0.100\n"
    "PREFIX10=24\n"
    "DNS1=10.0.0.1\n"
    "# IPADDR3=10.0.0.1\n";

// The address is matched as the whole value of an IPADDR<n> key, and only
// that key's NETMASK<n>/PREFIX<n> go with it.
TEST(NetChange, InterfaceFileAddressLines) {
    const struct {
        const char* ip;
        const char* removed[3];
    } cases[] = {
        {"10.0.0.1", {"IPADDR1=\"10.0.0.1\"\n", "NETMASK1=255.255.255.0\n", nullptr}},
        {"10.0.0.10", {"IPADDR=10.0.0.10\n", "NETMASK=255.255.255.0\n", nullptr}},
        {"10.0.0.100", {"IPADDR10=10.0.0.100\n", "PREFIX10=24\n", nullptr}},
        {"10.0.0.12", {"IPADDR2=10.0.0.12\n", "PREFIX2=24\n", nullptr}},
        {"10.0.0.2", {nullptr}},
    };
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (the file is handed to another owner)";
    for (const auto& c : cases) {
        storagetest::TempDir dir;
        const std::string path = dir.path() + "/ifcfg-eth0";
        WriteFile(path, kSample);
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
        ASSERT_EQ(0, chown(path.c_str(), 123, 456));
        struct stat before;
        ASSERT_EQ(0, stat(path.c_str(), &before));

        EXPECT_TRUE(bl::DelFileLineByCondition(path.c_str(), c.ip)) << c.ip;
        std::string expected = kSample;
        for (const char* line : c.removed) {
            if (line == nullptr) break;
            expected.erase(expected.find(line), strlen(line));
        }
        EXPECT_EQ(expected, ReadFile(path)) << c.ip;
        struct stat after;
        ASSERT_EQ(0, stat(path.c_str(), &after));
        EXPECT_EQ(0600u, after.st_mode & 07777);
        EXPECT_EQ(123u, after.st_uid);
        EXPECT_EQ(456u, after.st_gid);
        if (c.removed[0] == nullptr) {
            EXPECT_EQ(before.st_ino, after.st_ino) << "untouched file rewritten";
        }
        EXPECT_EQ(std::vector<std::string>{"ifcfg-eth0"}, DirEntries(dir.path()));
    }
    // Patterns are not addresses.
    storagetest::TempDir dir;
    WriteFile(dir.path() + "/ifcfg-eth0", kSample);
    for (const char* pattern : {"10.0.0.", "10.0.0.*", ".*", "10.0.0.1/d;e touch x;/y", ""})
        EXPECT_FALSE(bl::DelFileLineByCondition((dir.path() + "/ifcfg-eth0").c_str(), pattern)) << pattern;
    EXPECT_EQ(kSample, ReadFile(dir.path() + "/ifcfg-eth0"));
}

// The interface file's own temporary file, left by an agent killed
// mid-write, goes with the next edit; another user's look-alike stays.
TEST(NetChange, InterfaceFileEditSweepsAKilledRewritesLeftover) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (the look-alike belongs to another user)";
    storagetest::TempDir dir;
    const std::string path = dir.path() + "/ifcfg-eth0";
    WriteFile(path, kSample);
    WriteFile(dir.path() + "/.ifcfg-eth0.0ther1", "");
    ASSERT_EQ(0, chown((dir.path() + "/.ifcfg-eth0.0ther1").c_str(), 4321, 4321));
    ASSERT_TRUE(storagetest::KilledMidReplace(path));
    ASSERT_EQ(3u, DirEntries(dir.path()).size());
    EXPECT_TRUE(bl::DelFileLineByCondition(path.c_str(), "10.0.0.1"));
    EXPECT_EQ((std::vector<std::string>{".ifcfg-eth0.0ther1", "ifcfg-eth0"}), DirEntries(dir.path()));
}

// A value is read as the shell that sources the file reads it: quotes
// removed, an unquoted '#' after a blank begins a comment, one inside a word
// or inside quotes is part of the value.
TEST(NetChange, InterfaceFileValuesReadAsTheShellReadsThem) {
    const struct {
        const char* line;
        bool removed;
    } cases[] = {
        {"IPADDR=10.0.0.10   # note\n", true},
        {"IPADDR=10.0.0.10\t#note\n", true},
        {"IPADDR=\"10.0.0.10\" # note\n", true},
        {"IPADDR='10.0.0.10' #note\n", true},
        {"IPADDR='10.0.0.10'#note\n", false},
        {"IPADDR=10.0.0.10", true},
        {"IPADDR=\"10.0.0.10 # note\"\n", false},
        {"IPADDR=10.0.0.10#note\n", false},
        {"IPADDR=10.0.0.100 # 10.0.0.10\n", false},
        {"#IPADDR=10.0.0.10\n", false},
    };
    for (const auto& c : cases) {
        storagetest::TempDir dir;
        const std::string path = dir.path() + "/ifcfg-eth0";
        const std::string text = std::string("DEVICE=eth0\n") + c.line;
        WriteFile(path, text + (text.back() == '\n' ? "" : "\n") + "NETMASK=255.255.255.0\nGATEWAY=10.0.0.1\n");
        EXPECT_TRUE(bl::DelFileLineByCondition(path.c_str(), "10.0.0.10")) << c.line;
        const std::string after = ReadFile(path);
        EXPECT_EQ(c.removed, after == "DEVICE=eth0\nGATEWAY=10.0.0.1\n") << c.line << " -> " << after;
        if (!c.removed) {
            EXPECT_NE(std::string::npos, after.find("NETMASK=")) << c.line;
        }
    }
}

// Assignments as the shell that sources the file reads them: after export,
// several on one line or split by ';', values continued with a backslash or
// pieced from quotes. Removing an address takes exactly its assignments (and
// its mask and prefix) and keeps every other assignment of their lines; an
// assignment the shell overrides or only passes to a command is not the
// address the shell sees.
TEST(NetChange, InterfaceFileAddressAssignmentsAsTheShellReadsThem) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"DEVICE=eth0\nexport IPADDR=10.0.0.10\nexport PREFIX=24\nGATEWAY=10.0.0.1\n", "DEVICE=eth0\nGATEWAY=10.0.0.1\n"},
        {"NAME=eth0 IPADDR=10.0.0.10\nNETMASK=255.255.255.0\n", "NAME=eth0\n"},
        {"export DEVICE=eth0 IPADDR=10.0.0.10 NETMASK=255.255.255.0\n", "export DEVICE=eth0\n"},
        {"DEVICE=eth0\nIPADDR=10.0.0.\\\n10\nPREFIX=24\n", "DEVICE=eth0\n"},
        {"IPADDR=10.0.0.10 \\\n  NETMASK=255.255.255.0 MTU=9000\nDEVICE=eth0\n", "MTU=9000\nDEVICE=eth0\n"},
        {"IPADDR=\"10.0.0.\"'10'; PREFIX=24 # static\nONBOOT=yes\n", "ONBOOT=yes\n"},
        {"IPADDR2='10.0.0.10' PREFIX2=24 HWADDR=52:54:00:12:34:56\r\nONBOOT=yes\r\n",
         "HWADDR=52:54:00:12:34:56\r\nONBOOT=yes\r\n"},
        {"IPADDR=10.0.0.10\nIPADDR=10.0.0.11\nNETMASK=255.255.255.0\n", "IPADDR=10.0.0.11\nNETMASK=255.255.255.0\n"},
        {"DEVICE=eth0\nIPADDR=10.0.0.11\nNETMASK=255.255.255.0\nIPADDR=10.0.0.10\n", "DEVICE=eth0\n"},
        {"IPADDR=10.0.0.10 true\nNETMASK=255.255.255.0\n", nullptr},
        {"IPADDR1=10.0.0.10\\\nNETMASK1=255.255.255.0\n", nullptr},
        {"IPADDR=\"10.0.0.10\n\"\nNETMASK=255.255.255.0\n", nullptr},
    };
    for (const auto& c : cases) {
        storagetest::TempDir dir;
        const std::string path = dir.path() + "/ifcfg-eth0";
        WriteFile(path, c.before);
        EXPECT_TRUE(bl::DelFileLineByCondition(path.c_str(), "10.0.0.10")) << c.before;
        EXPECT_EQ(c.after ? c.after : c.before, ReadFile(path)) << c.before;
    }
}

// How long one bash may take to check and source a small file. Only a bound
// on when to give up: on a machine loaded far beyond its cores bash's start
// alone outlasted 10 s.
constexpr int kBashWaitMs = wardlentest::kDaemonWaitMs;

// What bash sees of `names` when it sources the file: "NAME=[value]" or
// "NAME unset" lines; "" when bash finds the file's syntax wrong. A bash that
// does not finish within kBashWaitMs fails the test.
std::string SourcedValues(const std::string& path, const std::vector<std::string>& names) {
    const std::string script = path + ".sh";
    std::string text = "bash -n '" + path + "' 2>/dev/null || exit 3\n. '" + path + "' >/dev/null 2>&1\necho @@\nfor n in";
    for (const std::string& name : names) text += " " + name;
    text +=
        "; do if eval \"[ \\\"\\${$n+x}\\\" ]\"; then eval \"printf '%s=[%s]\\n' $n \\\"\\$$n\\\"\"; "
        "else echo \"$n unset\"; fi; done\n";
    WriteFile(script, text);
    // Started without a shell in between: each process started costs the
    // most here on a busy machine.
    bl::BlCommandOptions options;
    options.timeout_ms = kBashWaitMs;
    options.stderr_mode = bl::BlCommandOptions::STDERR_DISCARD;
    const bl::BlCommandResult run = bl::BlRunCommand({"env", "-i", "bash", script}, options);
    unlink(script.c_str());
    if (run.timed_out) {
        ADD_FAILURE() << "bash did not check and source " << path << " within " << kBashWaitMs / 1000
                      << " s";
        return "(bash did not finish)";
    }
    if (run.ExitCode() == 3) return "";
    const std::string::size_type at = run.output.rfind("@@\n");
    return at == std::string::npos ? "(no output)" : run.output.substr(at + 3);
}

// Files whose assignments hang on shell syntax the editor does not follow
// (commands joined by && or ||, if/then/fi, { }, pipes, expansions): an edit
// either agrees with what bash reads or is refused and leaves the file as it
// was. Such syntax beside none of the keys an edit touches, or inside quotes
// or a comment, does not stand in the way.
TEST(NetChange, InterfaceFileSyntaxBeyondAssignmentsIsRefusedOrFollowed) {
    if (storagetest::Shell("command -v bash >/dev/null") != 0) GTEST_SKIP() << "no bash";
    const struct {
        const char* text;
        bool refuse_delete;
        bool refuse_static;
    } cases[] = {
        {"true && IPADDR=10.0.0.10\nNETMASK=255.255.255.0\n", true, true},
        {"false || IPADDR=10.0.0.10\nPREFIX=24\n", true, true},
        {"IPADDR=10.0.0.10 && MTU=9000\n", true, true},
        {"if true; then IPADDR=10.0.0.10; fi\nMTU=1500\n", true, true},
        {"if [ -z \"$X\" ]\nthen\n  IPADDR=10.0.0.10\n  PREFIX=24\nfi\n", true, true},
        {"if false; then :; else IPADDR=10.0.0.10; fi\n", true, true},
        {"{ IPADDR=10.0.0.10; PREFIX=24; }\nMTU=1500\n", true, true},
        {"MTU=9000 && true\nIPADDR=10.0.0.10\nNETMASK=255.255.255.0\n", true, true},
        {"IPADDR=10.0.0.10 | true\n", true, true},
        {"ADDR=10.0.0.10\nIPADDR=$ADDR\n", true, true},
        {"IPADDR=\"${ADDR:-10.0.0.10}\"\n", true, true},
        {"IPADDR=`echo 10.0.0.10`\n", true, true},
        {"IPADDR=$(echo 10.0.0.10)\n", true, true},
        {"if true; then MTU=9000; fi\nDEVICE=eth0\n", false, true},
        {"IPADDR=\"10.0.0.10\" # a && b || c; if { $x\nNETMASK=255.255.255.0\n", false, false},
        {"IPADDR='10.0.0.10' MTU='1 && 2 | $x `y`'\n", false, false},
        {"IPADDR=10.0.0.10 MTU=\"\\$x\"\n", false, false},
        {"echo if then fi { } >/dev/null\nIPADDR=10.0.0.10\n", true, true},
        {"echo if then fi\nIPADDR=10.0.0.10\nPREFIX=24\n", false, false},
    };
    const std::vector<std::string> names = {"IPADDR", "NETMASK", "PREFIX", "MTU"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        storagetest::TempDir dir;
        const std::string path = dir.path() + "/ifcfg-eth0";
        WriteFile(path, c.text);
        const std::string before = SourcedValues(path, names);
        ASSERT_FALSE(before.empty()) << "bash refuses the case itself";
        const bool bash_sees_address = before.find("IPADDR=[10.0.0.10]") != std::string::npos;

        EXPECT_EQ(!c.refuse_delete, bl::DelFileLineByCondition(path.c_str(), "10.0.0.10"));
        if (c.refuse_delete) {
            EXPECT_EQ(c.text, ReadFile(path));
        } else {
            std::string expected;
            std::istringstream lines(before);
            std::string line;
            while (std::getline(lines, line)) {
                const std::string name = line.substr(0, line.find_first_of("= "));
                expected += (bash_sees_address && name != "MTU" ? name + " unset" : line) + "\n";
            }
            EXPECT_EQ(expected, SourcedValues(path, names)) << ReadFile(path);
        }

        storagetest::TempDir root;
        const std::string file = root.path() + kScripts + "/ifcfg-eth0";
        WriteFile(file, c.text);
        {
            bl::BlSysRootScope scope(root.path());
            EXPECT_EQ(!c.refuse_static, bl::AddIPInfoToFileForRH7("eth0", "10.0.0.6", "255.255.0.0", "10.0.0.1"));
        }
        if (c.refuse_static) {
            EXPECT_EQ(c.text, ReadFile(file));
        } else {
            std::string expected;
            std::istringstream lines(before);
            std::string line;
            while (std::getline(lines, line)) {
                const std::string name = line.substr(0, line.find_first_of("= "));
                if (name == "IPADDR") line = "IPADDR=[10.0.0.6]";
                if (name == "NETMASK") line = "NETMASK=[255.255.0.0]";
                if (name == "PREFIX") line = "PREFIX unset";
                expected += line + "\n";
            }
            EXPECT_EQ(expected, SourcedValues(file, names)) << ReadFile(file);
        }
    }
}

// Files pieced together at random from the shell forms that interface files
// use, edited, then sourced by bash itself: the address is gone where bash
// looked for it, its mask and prefix with it when bash saw it, and every
// other assignment bash saw is still there with its value.
TEST(NetChange, InterfaceFileEditsAgreeWithBash) {
    if (storagetest::Shell("command -v bash >/dev/null") != 0) GTEST_SKIP() << "no bash";
    const char* const keys[] = {"IPADDR", "IPADDR1", "NETMASK", "NETMASK1", "PREFIX", "PREFIX1", "MTU", "NAME"};
    const char* const values[] = {"10.0.0.10", "'10.0.0.10'", "\"10.0.0.\"10", "10.0.0.\\\n10", "10.0.0.1",
                                  "24",        "\"a b\"",      "10.0.0.10#x",  "x\\ y",        ""};
    const char* const separators[] = {" ", " ", "; ", " \\\n  ", "\t"};
    const std::vector<std::string> names(std::begin(keys), std::end(keys));
    unsigned int seed = 47;
    const auto pick = [&seed](size_t n) { return static_cast<size_t>(rand_r(&seed)) % n; };
    int compared = 0;
    for (int round = 0; round < 60; ++round) {
        std::string text;
        for (size_t line = 0, lines = 2 + pick(5); line < lines; ++line) {
            if (pick(4) == 0) text += "export ";
            for (size_t item = 0, items = 1 + pick(3); item < items; ++item) {
                if (item) text += separators[pick(sizeof(separators) / sizeof(separators[0]))];
                text += std::string(keys[pick(sizeof(keys) / sizeof(keys[0]))]) + "=" +
                        values[pick(sizeof(values) / sizeof(values[0]))];
            }
            if (pick(6) == 0) text += " true";
            if (pick(5) == 0) text += " # note";
            text += pick(8) ? "\n" : "\r\n";
        }
        storagetest::TempDir dir;
        const std::string path = dir.path() + "/ifcfg-eth0";
        WriteFile(path, text);
        const std::string before = SourcedValues(path, names);
        if (before.empty()) continue;  // bash refuses it too
        ++compared;
        ASSERT_TRUE(bl::DelFileLineByCondition(path.c_str(), "10.0.0.10")) << text;
        const std::string after = SourcedValues(path, names);
        ASSERT_FALSE(after.empty()) << "rewrite broke the syntax of:\n" << text << "\n-> " << ReadFile(path);
        const bool primary = before.find("IPADDR=[10.0.0.10]") != std::string::npos;
        const bool first = before.find("IPADDR1=[10.0.0.10]") != std::string::npos;
        std::string expected;
        std::istringstream lines(before);
        std::string line;
        while (std::getline(lines, line)) {
            const std::string name = line.substr(0, line.find_first_of("= "));
            const bool gone = (name == "IPADDR" || name == "NETMASK" || name == "PREFIX")      ? primary
                              : (name == "IPADDR1" || name == "NETMASK1" || name == "PREFIX1") ? first
                                                                                               : false;
            expected += (gone ? name + " unset" : line) + "\n";
        }
        EXPECT_EQ(expected, after) << text << "\n-> " << ReadFile(path);

        // A static configuration over the same file: bash sees its values,
        // no prefix and no indexed address beside them, and every other
        // assignment as it was.
        storagetest::TempDir root;
        const std::string scripts = root.path() + kScripts;
        WriteFile(scripts + "/ifcfg-eth0", text);
        {
            bl::BlSysRootScope scope(root.path());
            ASSERT_TRUE(bl::AddIPInfoToFileForRH7("eth0", "10.0.0.6", "255.255.0.0", "10.0.0.1")) << text;
        }
        const std::string configured = SourcedValues(scripts + "/ifcfg-eth0", names);
        std::string wanted;
        std::istringstream seen(before);
        while (std::getline(seen, line)) {
            const std::string name = line.substr(0, line.find_first_of("= "));
            if (name == "IPADDR") line = "IPADDR=[10.0.0.6]";
            if (name == "NETMASK") line = "NETMASK=[255.255.0.0]";
            if (name == "IPADDR1" || name == "NETMASK1" || name == "PREFIX" || name == "PREFIX1") line = name + " unset";
            wanted += line + "\n";
        }
        EXPECT_EQ(wanted, configured) << text << "\n-> " << ReadFile(scripts + "/ifcfg-eth0");
    }
    EXPECT_GT(compared, 25);
}

// A static configuration written into a file of that kind replaces each key
// where the shell reads it and keeps every assignment it does not set.
TEST(NetChange, InterfaceFileStaticConfigurationAssignmentByAssignment) {
    const std::string kRest = "NM_CONTROLLED=no\nONBOOT=no\nIPV6INIT=no\nBOOTPROTO=dhcp\n";
    const std::string kRestAfter = "NM_CONTROLLED=yes\nONBOOT=yes\nIPV6INIT=yes\nBOOTPROTO=static\n";
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"DEVICE=eth1 HWADDR=52:54:00:12:34:56\nexport IPADDR=192.168.1.9\nexport PREFIX=24\n"
         "NETMASK=255.255.255.0\nGATEWAY=192.168.1.1 MTU=9000\n",
         "DEVICE=eth0 HWADDR=52:54:00:12:34:56\nexport IPADDR=10.0.0.6\nNETMASK=255.255.0.0\n"
         "GATEWAY=10.0.0.1 MTU=9000\n"},
        {"NAME=eth0 DEVICE=eth0 IPADDR=192.168.1.9 PREFIX=24\nNETMASK=255.255.255.0; GATEWAY=192.168.1.1 # router\n",
         "NAME=eth0 DEVICE=eth0 IPADDR=10.0.0.6\nNETMASK=255.255.0.0; GATEWAY=10.0.0.1 # router\n"},
        {"DEVICE=eth0\nIPADDR=192.168.\\\n1.9 NETMASK=255.255.255.0 \\\n  GATEWAY=192.168.1.1 USERCTL=no\n",
         "DEVICE=eth0\nIPADDR=10.0.0.6 NETMASK=255.255.0.0 GATEWAY=10.0.0.1 USERCTL=no\n"},
        {"DEVICE=\"eth0\"\nIPADDR='192.168.1.9'\nNETMASK=\"255.255.255.0\"\nGATEWAY=192.168.1.1\n"
         "IPADDR=192.168.1.10 DNS1=192.168.1.53\nexport IPADDR1=192.168.2.9 ZONE=public\n",
         "DEVICE=eth0\nIPADDR=10.0.0.6\nNETMASK=255.255.0.0\nGATEWAY=10.0.0.1\nDNS1=192.168.1.53\n"
         "export ZONE=public\n"},
    };
    for (const auto& c : cases) {
        storagetest::TempDir root;
        const std::string path = root.path() + kScripts + "/ifcfg-eth0";
        WriteFile(path, c.before + kRest);
        bl::BlSysRootScope scope(root.path());
        EXPECT_TRUE(bl::AddIPInfoToFileForRH7("eth0", "10.0.0.6", "255.255.0.0", "10.0.0.1")) << c.before;
        EXPECT_EQ(c.after + kRestAfter, ReadFile(path)) << c.before;
    }
}

// Every interface file of the directory; files without the address are no
// failure and stay as they are, other files are not looked at.
TEST(NetChange, AddressRecordOfEveryInterfaceFile) {
    storagetest::TempDir root;
    const std::string dir = root.path() + kScripts;
    WriteFile(dir + "/ifcfg-eth0", "DEVICE=eth0\nIPADDR=10.0.0.5\nNETMASK=255.255.255.0\n");
    WriteFile(dir + "/ifcfg-eth1", "DEVICE=eth1\nIPADDR0=10.0.0.1\nPREFIX0=24\nIPADDR1=10.0.0.7\n");
    WriteFile(dir + "/ifcfg-lo", "DEVICE=lo\nIPADDR=127.0.0.1\n");
    WriteFile(dir + "/route-eth1", "ADDRESS0=10.0.0.1\n");
    bl::BlSysRootScope scope(root.path());

    EXPECT_TRUE(bl::DelIPInfoFromFileForRH7("eth1", "10.0.0.1"));
    EXPECT_EQ("DEVICE=eth0\nIPADDR=10.0.0.5\nNETMASK=255.255.255.0\n", ReadFile(dir + "/ifcfg-eth0"));
    EXPECT_EQ("DEVICE=eth1\nIPADDR1=10.0.0.7\n", ReadFile(dir + "/ifcfg-eth1"));
    EXPECT_EQ("DEVICE=lo\nIPADDR=127.0.0.1\n", ReadFile(dir + "/ifcfg-lo"));
    EXPECT_EQ("ADDRESS0=10.0.0.1\n", ReadFile(dir + "/route-eth1"));
    // An address no file holds.
    EXPECT_TRUE(bl::DeleteNicIpaddrRecord(dir, "10.0.0.99"));
    EXPECT_EQ("DEVICE=eth1\nIPADDR1=10.0.0.7\n", ReadFile(dir + "/ifcfg-eth1"));

    // A host without the directory: nothing to do.
    storagetest::TempDir empty;
    bl::BlSysRootScope none(empty.path());
    EXPECT_TRUE(bl::DelIPInfoFromFileForRH7("eth0", "10.0.0.5"));
    EXPECT_TRUE(DirEntries(empty.path()).empty());
}

// A static configuration replaces the keys it sets, wherever they stand, and
// keeps every other line; a second call leaves one configuration, not two.
TEST(NetChange, InterfaceFileStaticConfiguration) {
    storagetest::TempDir root;
    const std::string dir = root.path() + kScripts;
    storagetest::Shell("mkdir -p '" + dir + "'");
    bl::BlSysRootScope scope(root.path());

    EXPECT_TRUE(bl::AddIPInfoToFileForRH7("eth1", "10.0.0.5", "255.255.255.0", "10.0.0.1"));
    const char kFresh[] =
        "DEVICE=eth1\nNM_CONTROLLED=yes\nONBOOT=yes\nIPV6INIT=yes\nIPADDR=10.0.0.5\nBOOTPROTO=static\n"
        "NETMASK=255.255.255.0\nGATEWAY=10.0.0.1\n";
    EXPECT_EQ(kFresh, ReadFile(dir + "/ifcfg-eth1"));

    // An installer's prefix and indexed addresses would win over the new
    // NETMASK or bring the old address back at the next start: they go.
    WriteFile(dir + "/ifcfg-eth0",
              "# written by the installer\nTYPE=Ethernet\nBOOTPROTO=dhcp\nHWADDR=52:54:00:12:34:56\n"
              "ONBOOT=no\nIPADDR=\"192.168.1.9\"\nPREFIX=24\nIPADDR0=192.168.1.9\nPREFIX0=24\n"
              "NETMASK0=255.255.255.0\nIPADDR1=192.168.2.9 # second\nPREFIX1=\"24\"\nDNS1=10.0.0.53\n"
              "PREFIXES=keep\nIPADDR=192.168.1.10");
    ASSERT_EQ(0, chmod((dir + "/ifcfg-eth0").c_str(), 0640));
    const char kReplaced[] =
        "# written by the installer\nTYPE=Ethernet\nBOOTPROTO=static\nHWADDR=52:54:00:12:34:56\n"
        "ONBOOT=yes\nIPADDR=10.0.0.6\nDNS1=10.0.0.53\nPREFIXES=keep\nDEVICE=eth0\nNM_CONTROLLED=yes\n"
        "IPV6INIT=yes\nNETMASK=255.255.0.0\nGATEWAY=10.0.0.1\n";
    EXPECT_TRUE(bl::AddIPInfoToFileForRH7("eth0", "10.0.0.6", "255.255.0.0", "10.0.0.1"));
    EXPECT_EQ(kReplaced, ReadFile(dir + "/ifcfg-eth0"));
    EXPECT_TRUE(bl::AddIPInfoToFileForRH7("eth0", "10.0.0.6", "255.255.0.0", "10.0.0.1"));
    EXPECT_EQ(kReplaced, ReadFile(dir + "/ifcfg-eth0"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/ifcfg-eth0").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    // Values for a file that a root shell sources, and a name that becomes a
    // path: refused, and no file appears anywhere.
    const struct {
        const char* ifname;
        const char* ip;
        const char* mask;
        const char* gateway;
    } refused[] = {
        {"../../x", "10.0.0.5", "255.255.255.0", "10.0.0.1"},
        {"eth2;reboot", "10.0.0.5", "255.255.255.0", "10.0.0.1"},
        {"-eth2", "10.0.0.5", "255.255.255.0", "10.0.0.1"},
        {"", "10.0.0.5", "255.255.255.0", "10.0.0.1"},
        {"eth2", "10.0.0.5\nX=1", "255.255.255.0", "10.0.0.1"},
        {"eth2", "$(reboot)", "255.255.255.0", "10.0.0.1"},
        {"eth2", "10.0.0.5", "255.255.255.0`x`", "10.0.0.1"},
        {"eth2", "10.0.0.5", "255.0.255.0", "10.0.0.1"},
        {"eth2", "10.0.0.5", "255.255.255.0", ""},
        {nullptr, "10.0.0.5", "255.255.255.0", "10.0.0.1"},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(bl::AddIPInfoToFileForRH7(r.ifname, r.ip, r.mask, r.gateway)) << (r.ifname ? r.ifname : "null");
    EXPECT_EQ((std::vector<std::string>{"ifcfg-eth0", "ifcfg-eth1"}), DirEntries(dir));
    EXPECT_EQ(std::vector<std::string>{"etc"}, DirEntries(root.path()));
}

// Line deletion by text: literal, cut at the first line end, never empty.
TEST(NetChange, DeleteLinesContainingText) {
    storagetest::TempDir dir;
    const std::string path = dir.path() + "/f";
    const char kText[] = "a.c\nabc\nxa.cx\nkeep\n";
    const struct {
        const char* condition;
        bool result;
        const char* after;
    } cases[] = {
        {"a.c", true, "abc\nkeep\n"},
        {"a.c\nkeep", true, "abc\nkeep\n"},
        {"a.c\rkeep", true, "abc\nkeep\n"},
        {"zzz", true, kText},
        {"", false, kText},
        {"\nkeep", false, kText},
    };
    for (const auto& c : cases) {
        WriteFile(path, kText);
        EXPECT_EQ(c.result, bl::DeleteFileLineByCondition(path, c.condition)) << c.condition;
        EXPECT_EQ(c.after, ReadFile(path)) << c.condition;
    }
    EXPECT_FALSE(bl::DeleteFileLineByCondition(dir.path() + "/missing", "a"));
    EXPECT_EQ("abc", bl::GetFrontStrByCondition("abc\ndef", "\n"));
    EXPECT_EQ("abc", bl::GetFrontStrByCondition("abc", "\n"));
}

}  // namespace
