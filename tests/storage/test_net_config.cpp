// The interface inventory: interfaces, addresses with their aliases, gateways
// and name servers, read from a namespace of the test's own (veth pair) and
// from /proc and /etc files in the layouts of both supported releases.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_net_config.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/log_environment.h"
#include "net_namespace.h"
#include "storage_fixtures.h"

namespace {

using nettest::kLocalMac;
using nettest::VethNamespaces;

#define ENTER_NAMESPACES(ns)                                   \
    VethNamespaces ns;                                         \
    if (!ns.ok()) GTEST_SKIP() << "namespaces: " << ns.error()

void WriteFile(const std::string& path, const std::string& text) {
    storagetest::Shell("mkdir -p \"$(dirname '" + path + "')\"");
    std::ofstream out(path.c_str(), std::ios::binary);
    out << text;
}

std::vector<bl::IPInfo> IPv4Only(const std::vector<bl::IPInfo>& list) {
    std::vector<bl::IPInfo> v4;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].ip.find(':') == std::string::npos) v4.push_back(list[i]);
    }
    return v4;
}

std::string Text(const std::vector<bl::IPInfo>& list) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) text += list[i].ifname + " " + list[i].ip + " " + list[i].mask + "; ";
    return text;
}

std::string Text(const std::vector<bl::GatewayInfo>& list) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i)
        text += list[i].ifname + " " + list[i].gateway + " " + list[i].dest_sub_net + "; ";
    return text;
}

const bl::BlNicInfo* Find(const std::vector<bl::BlNicInfo>& nics, const std::string& name) {
    for (size_t i = 0; i < nics.size(); ++i) {
        if (nics[i].name == name) return &nics[i];
    }
    return nullptr;
}

const char kRouteHeading[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A veth end with a primary address, a second address of the same subnet on
// alias :0, an address of another subnet on alias :1, and a default route
// through the peer.
TEST(NetInventory, NamespaceInterfaceWithAliasesAndDefaultRoute) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.10/24 dev eth0 label eth0:0"));
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.5.1/16 dev eth0 label eth0:1"));
    ASSERT_EQ(0, ns.IpLocal("route add default via 10.31.0.2"));

    std::vector<bl::BlNicInfo> nics;
    ASSERT_TRUE(bl::NetWorkMgt::ScanAllNetWorkInfo(nics));
    ASSERT_EQ(2u, nics.size());
    const bl::BlNicInfo* eth0 = Find(nics, "eth0");
    const bl::BlNicInfo* lo = Find(nics, "lo");
    ASSERT_NE(nullptr, eth0);
    ASSERT_NE(nullptr, lo);
    EXPECT_EQ(kLocalMac, eth0->macaddr);
    EXPECT_EQ("00:00:00:00:00:00", lo->macaddr);
    EXPECT_EQ("null", eth0->regname);
    EXPECT_EQ(0u, eth0->index);
    // In the kernel's order: the first address of each subnet, then the others.
    EXPECT_EQ("eth0 10.31.0.1 255.255.255.0; eth0:1 10.31.5.1 255.255.0.0; eth0:0 10.31.0.10 255.255.255.0; ",
              Text(IPv4Only(eth0->ipinfo_list)));
    EXPECT_EQ("lo 127.0.0.1 255.0.0.0; ", Text(IPv4Only(lo->ipinfo_list)));
    EXPECT_EQ("eth0 10.31.0.2 0.0.0.0; ", Text(eth0->gateway_list));
    EXPECT_TRUE(lo->gateway_list.empty());

    EXPECT_TRUE(bl::IsDefaultGateWayExist("eth0"));
    EXPECT_FALSE(bl::IsDefaultGateWayExist("lo"));

    std::string major;
    EXPECT_TRUE(bl::GetAdapterMajorNameByMac(kLocalMac, major));
    EXPECT_EQ("eth0", major);
    EXPECT_FALSE(bl::GetAdapterMajorNameByMac("02:31:00:00:00:ff", major));

    // Each address to its own label; an address the interface does not carry
    // leaves the caller's text alone.
    const struct {
        const char* ip;
        int result;
        const char* subname;
    } lookups[] = {
        {"10.31.0.1", 1, "eth0"},     {"10.31.0.10", 1, "eth0:0"},    {"10.31.5.1", 1, "eth0:1"},
        {"10.31.0.100", 0, "before"}, {"10.31.0.2", 0, "before"},
    };
    for (const auto& lookup : lookups) {
        std::string subname = "before";
        EXPECT_EQ(lookup.result, bl::GetAdapterSubNameByMacAndIp(kLocalMac, lookup.ip, subname)) << lookup.ip;
        EXPECT_EQ(lookup.subname, subname) << lookup.ip;
    }
}

// /proc/net/dev as both releases print it (the older one joins large
// counters to the name's colon), and /proc/net/route with a default route, a
// directly connected route and a route of an interface that is gone.
TEST(NetInventory, ProcFixturesOfBothReleases) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 192.168.2.5/24 dev eth0"));
    const char* const dev_files[] = {
        // older kernels: "%6s:%8lu ..."
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo:    1234      10    0    0    0     0          0         0     1234      10    0    0    0     0 "
        "      0          0\n"
        "  eth0:4294967296123 9876543    0    0    0     0          0         0 12345678901 5555    0    0    0 "
        "    0       0          0\n",
        // newer kernels: "%6s: %7llu ..."
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo: 1234      10    0    0    0     0          0         0     1234      10    0    0    0     0 "
        "      0          0\n"
        "  eth0: 4294967296123 9876543    0    0    0     0          0         0 12345678901 5555    0    0    0 "
        "    0       0          0\n",
    };
    for (const char* dev : dev_files) {
        storagetest::TempDir root;
        WriteFile(root.path() + "/proc/net/dev", dev);
        // The only route with a gateway belongs to an interface that no
        // longer exists; eth0, without a route of its own, is served by it
        // because the gateway lies in eth0's subnet.
        WriteFile(root.path() + "/proc/net/route",
                  std::string(kRouteHeading) +
                      "eth9\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                      "eth9\t0010A8C0\tFE01A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
        bl::BlSysRootScope scope(root.path());

        std::vector<bl::GatewayInfo> routes;
        ASSERT_TRUE(bl::GetGateway(routes));
        EXPECT_EQ("eth9 192.168.2.1 0.0.0.0; eth9 192.168.1.254 192.168.16.0; ", Text(routes));

        std::vector<bl::BlNicInfo> nics;
        ASSERT_TRUE(bl::NetWorkMgt::ScanAllNetWorkInfo(nics));
        ASSERT_EQ(2u, nics.size());
        EXPECT_EQ("lo", nics[0].name);
        EXPECT_EQ("eth0", nics[1].name);
        EXPECT_EQ(kLocalMac, nics[1].macaddr);
        EXPECT_EQ("eth0 192.168.2.5 255.255.255.0; ", Text(IPv4Only(nics[1].ipinfo_list)));
        EXPECT_EQ("eth9 192.168.2.1 0.0.0.0; ", Text(nics[1].gateway_list));
        EXPECT_TRUE(nics[0].gateway_list.empty());
        EXPECT_FALSE(bl::IsDefaultGateWayExist("eth0"));
        EXPECT_TRUE(bl::IsDefaultGateWayExist("eth9"));
    }
}

TEST(NetInventory, ProcFixtureEdges) {
    ENTER_NAMESPACES(ns);
    storagetest::TempDir root;
    bl::BlSysRootScope scope(root.path());
    const std::string dev_heading =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";

    // Headings only: no interface, and that is no failure.
    WriteFile(root.path() + "/proc/net/dev", dev_heading);
    std::vector<bl::BlNicInfo> nics;
    EXPECT_TRUE(bl::GetAllNic(nics));
    EXPECT_TRUE(nics.empty());

    // An interface listed but gone before its hardware address is read fails
    // the listing; the ones before it stay in the caller's list.
    WriteFile(root.path() + "/proc/net/dev",
              dev_heading + "    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n  gone0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    EXPECT_FALSE(bl::GetAllNic(nics));
    ASSERT_EQ(1u, nics.size());
    EXPECT_EQ("lo", nics[0].name);

    // A missing route file fails; a heading alone gives no route.
    std::vector<bl::GatewayInfo> routes;
    EXPECT_FALSE(bl::GetGateway(routes));
    WriteFile(root.path() + "/proc/net/route", kRouteHeading);
    EXPECT_TRUE(bl::GetGateway(routes));
    EXPECT_TRUE(routes.empty());
}

std::string ReadSystemLog(const std::string& dir) {
    std::string text;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return text;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 7, "system_") != 0) continue;
        std::ifstream in((dir + "/" + name).c_str());
        std::stringstream all;
        all << in.rdbuf();
        text += all.str();
    }
    closedir(d);
    return text;
}

// Sends the log to a folder of the test's own while it lives, then back to
// the program's. A log file already open stays in the folder it was opened
// in (any earlier test's line opens it), so the open ones are closed both
// ways: the next line opens its file in the folder now set.
class OwnLogFolder {
public:
    explicit OwnLogFolder(const std::string& dir) { Switch(dir); }
    ~OwnLogFolder() { Switch(testenv::LogDir()); }
    OwnLogFolder(const OwnLogFolder&) = delete;
    OwnLogFolder& operator=(const OwnLogFolder&) = delete;

private:
    static void Switch(const std::string& dir) {
        bl::BlLogManager& logs = bl::BlSingleton<bl::BlLogManager>::Instance();
        logs.UnInit(nullptr);
        logs.SetLogDir(dir);
    }
};

// The name servers of a resolver file, as the resolver takes them: the first
// three "nameserver" lines; IPv6 servers have no dotted form to log.
TEST(NetInventory, NameServersFromResolverFile) {
    storagetest::TempDir root;
    storagetest::TempDir logs;
    WriteFile(root.path() + "/etc/resolv.conf",
              "# nameserver 10.9.9.9\nsearch example.test\nnameserver 10.31.1.1\nnameserver fe80::1\n"
              "nameserver\t10.31.1.2\nnameserver 10.31.1.3\n");
    std::string log;
    {
        OwnLogFolder own_log(logs.path());
        bl::BlSysRootScope scope(root.path());
        EXPECT_TRUE(bl::GetNSInfo());
        log = ReadSystemLog(logs.path());
    }
    EXPECT_NE(std::string::npos, log.find("Name Server:  10.31.1.1\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Name Server:  10.31.1.2\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("10.31.1.3")) << log;
    EXPECT_EQ(std::string::npos, log.find("10.9.9.9")) << log;
    EXPECT_EQ(std::string::npos, log.find("fe80")) << log;
}

TEST(NetInventory, PingThePeerNamespace) {
    ENTER_NAMESPACES(ns);
    ASSERT_EQ(0, ns.IpLocal("addr add 10.31.0.1/24 dev eth0"));
    EXPECT_TRUE(bl::TestConnection("10.31.0.2"));
    EXPECT_TRUE(bl::NetWorkMgt::CheckIP("10.31.0.2"));
}

// The address becomes an argument of ping run as root: only a dotted IPv4
// address gets that far, and ping itself is run directly (no sudo, no shell),
// with numeric output so that no name is looked up.
TEST(NetInventory, PingArgumentsAndAnswers) {
    bl::BlScriptedRunner runner;
    const char* const refused[] = {"-f", "10.31.0.2 -f", "localhost", "", "10.31.0.2\n", "1", "0x0a1f0002",
                                   "::1"};
    for (const char* ip : refused) EXPECT_FALSE(bl::TestConnection(ip)) << ip;
    EXPECT_FALSE(bl::TestConnection(nullptr));
    EXPECT_TRUE(runner.Calls().empty());

    const struct {
        const char* output;
        bool answered;
    } replies[] = {
        {"PING 10.31.0.9 (10.31.0.9) 56(84) bytes of data.\n"
         "64 bytes from 10.31.0.9: icmp_seq=2 ttl=64 time=0.041 ms\n",
         true},
        {"PING 10.31.0.9 (10.31.0.9) 56(84) bytes of data.\n"
         "From 10.31.0.1 icmp_seq=1 Destination Host Unreachable\n"
         "3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 2030ms\n",
         false},
        {"", false},
    };
    for (const auto& reply : replies) {
        bl::BlScriptedRunner scripted;
        scripted.Add({"ping", "-n", "-c", "3", "10.31.0.9"}, 1, reply.output);
        EXPECT_EQ(reply.answered, bl::TestConnection("10.31.0.9")) << reply.output;
        EXPECT_EQ(1u, scripted.Calls().size());
        EXPECT_TRUE(scripted.Unmatched().empty());
    }
}

}  // namespace
