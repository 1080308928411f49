// Adding and removing addresses and gateways in a namespace of the test's own,
// and the address lines of interface files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_net_config.h"
#include "libbasic/bl_sys_paths.h"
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
    storagetest::Shell("mkdir -p \"$(dirname '" + path + "')\"");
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

    // An invalid address changes nothing; a valid address with an invalid
    // mask stays set, and the call reports the failure.
    EXPECT_FALSE(bl::AddIPAddr("eth0:4", "10.31.0.256", "255.255.255.0"));
    EXPECT_EQ("eth0 10.31.0.1/24; ", Sorted(ns.Addresses()));
    EXPECT_FALSE(bl::AddIPAddr("eth0:4", "10.31.0.40", "255.255.255.x"));
    EXPECT_EQ("eth0 10.31.0.1/24; eth0:4 10.31.0.40/8; ", Sorted(ns.Addresses()));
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

    WriteFile(dir + "/ifcfg-eth0",
              "# written by the installer\nTYPE=Ethernet\nBOOTPROTO=dhcp\nHWADDR=52:54:00:12:34:56\n"
              "ONBOOT=no\nIPADDR=\"192.168.1.9\"\nDNS1=10.0.0.53\nIPADDR=192.168.1.10");
    ASSERT_EQ(0, chmod((dir + "/ifcfg-eth0").c_str(), 0640));
    const char kReplaced[] =
        "# written by the installer\nTYPE=Ethernet\nBOOTPROTO=static\nHWADDR=52:54:00:12:34:56\n"
        "ONBOOT=yes\nIPADDR=10.0.0.6\nDNS1=10.0.0.53\nDEVICE=eth0\nNM_CONTROLLED=yes\nIPV6INIT=yes\n"
        "NETMASK=255.255.0.0\nGATEWAY=10.0.0.1\n";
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
