// The host's network configuration: what its interfaces, addresses, gateways
// and name servers are (read side), and adding or removing IPv4 addresses,
// gateway routes and the address lines of Red Hat style interface files
// (write side).
//
// Files under /proc and /etc are read and written through the system-path
// provider (bl_sys_paths.h). Kernel requests (interface and route ioctls,
// getifaddrs, rtnetlink) act on the calling thread's network namespace.
// Every value that comes from outside (interface names, addresses, masks,
// gateways) is checked before it reaches the kernel, a file or a program:
// IPv4 addresses must be dotted quads, interface names 1-15 characters of
// [A-Za-z0-9_.:-] not beginning with '-'. Failures are logged with TraceLog
// under the function's name and reported by the result.
//
// The functions keep no state between calls; callers serialise changes to one
// interface.
#ifndef LIBBASIC_BL_NET_CONFIG_H
#define LIBBASIC_BL_NET_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// One address of an interface.
struct IPInfo {
    std::string ifname;  // as the kernel labels the address, aliases with their colon ("eth0:1")
    std::string ip;      // IPv4 dotted or IPv6 text
    std::string mask;    // the netmask in the same form
};

// One route that has a gateway.
struct GatewayInfo {
    std::string ifname;        // the route's interface
    std::string gateway;       // dotted IPv4
    std::string dest_sub_net;  // the route's destination, dotted IPv4; "0.0.0.0" for the default route
};

// One interface.
struct BlNicInfo {
    BlNicInfo() : index(0) {}

    std::string name;     // as /proc/net/dev lists it
    std::string macaddr;  // "%02x:%02x:%02x:%02x:%02x:%02x", lower case
    uint64_t index;       // not filled here; 0
    std::string regname;  // "null"
    std::vector<IPInfo> ipinfo_list;        // its addresses, aliases included
    std::vector<GatewayInfo> gateway_list;  // the gateways that serve it
};

// ---- Read side. All append to the caller's vectors and never clear them. ----

// The hardware address of one interface (SIOCGIFHWADDR).
bool GetMacAddr(std::string ifname, std::string& macaddr);
// One record per interface of /proc/net/dev, with name, macaddr and regname.
// Fails as a whole when one interface's hardware address cannot be read; the
// records appended before it stay.
bool GetAllNic(std::vector<BlNicInfo>& nicinfo_list);
// One record per IPv4 or IPv6 address of the host (getifaddrs).
bool GetIPInfo(std::vector<IPInfo>& ipinfo_list);
// Logs the configured name servers, one "Name Server:  <address>" line each.
bool GetNSInfo();
// One record per route of /proc/net/route that has a gateway.
bool GetGateway(std::vector<GatewayInfo>& gatewayinfo_list);
// Whether a default route leaves through `ifname`.
bool IsDefaultGateWayExist(std::string ifname);
// The name of the interface with that hardware address. Ports that carry no
// address of their own (of a bridge, a bond, a team, an Open vSwitch bridge
// but for its internal port) are passed over, a VRF slave is not; when the
// address still names several interfaces (a VLAN and its parent), none is
// chosen and the result is false.
bool GetAdapterMajorNameByMac(std::string macaddr, std::string& majorname);
// The (alias) name that carries `ip` on the interface with that hardware
// address: 1 found (the last match wins), 0 not found (`subname` untouched),
// -1 when the inventory fails.
int GetAdapterSubNameByMacAndIp(std::string macaddr, std::string ip, std::string& subname);
// Whether the IPv4 address `ip` answers pings (three, numeric, no shell).
// Anything but a dotted IPv4 address is refused without running anything.
bool TestConnection(const char* ip);

// ---- Write side. ----

// Sets the address and netmask of an interface or alias (replacing the
// label's former address). The mask must be a netmask (ones, then zeros);
// the address is added with its prefix in one request, so a refusal leaves
// the interface as it was. An address the interface has already with that
// prefix is success; one the device holds under another label is failure.
bool AddIPAddr(const char* ifname, const char* IPaddr, const char* IPmask);
// Removes the IPv4 address of an interface or alias: exactly that address;
// addresses of the same subnet on other labels stay.
bool DelIPAddr(const char* ifname);
// Adds a route through `gateway`: a route to ip_addr/net_mask when
// `is_default_gateway_exist`, else a default route. Its metric lies above
// every route of the main table to the same destination that carries
// traffic (99 at least; unreachable, prohibit and blackhole routes do not
// count), so the routes the host uses stay first; false when no such metric
// is left (one at 4294967295). An existing route through that gateway counts
// as success.
bool AddGatewayInfo(const char* gateway, const char* ip_addr, const char* net_mask,
                    bool is_default_gateway_exist);
// Removes the default route through `gateway`.
bool DelGatewayInfo(const char* gateway);
// Writes a static-address configuration into the interface's file under
// /etc/sysconfig/network-scripts/: the keys DEVICE, NM_CONTROLLED, ONBOOT,
// IPV6INIT, IPADDR, BOOTPROTO, NETMASK and GATEWAY replace their earlier
// lines (keys the file lacks are added at its end). PREFIX, PREFIX<n>,
// IPADDR<n> and NETMASK<n> lines go, since they would override or add to the
// new address at the next start; other lines are kept. The file is replaced
// as a whole, never left half written.
bool AddIPInfoToFileForRH7(const char* ifname, const char* IPaddr, const char* IPmask,
                           const char* Gateway);
// The text of `source_str` before the first occurrence of
// `delete_condition`; all of it when absent.
std::string GetFrontStrByCondition(std::string source_str, std::string delete_condition);
// Deletes the lines of a file that contain `condition` (cut at its first line
// feed, then at its first carriage return) as literal text. The file is
// replaced as a whole; when nothing matches it is left untouched.
bool DeleteFileLineByCondition(std::string file_path, std::string condition);
// In the interface file at path `ifname`: deletes each IPADDR<n> line whose
// value is exactly the address `str_condition`, with the NETMASK<n> and
// PREFIX<n> lines of the same <n>. Values are read as the shell that sources
// the file reads them: quotes removed, and an unquoted blank ends the value
// (so a trailing "# comment" is not part of it). A file without that address is left
// untouched, and that is success.
bool DelFileLineByCondition(const char* ifname, const char* str_condition);
// DelFileLineByCondition for every "ifcfg-" file below `config_dir`.
bool DeleteNicIpaddrRecord(std::string config_dir, std::string ip_addr);
// DeleteNicIpaddrRecord on /etc/sysconfig/network-scripts/ (true when that
// directory does not exist); `ifname` is not used.
bool DelIPInfoFromFileForRH7(const char* ifname, const char* ip_addr);
// Does nothing and returns 0.
int DelIpAdressByReSetReg(const std::string& ip_addr, const std::string& net_mask,
                          const std::string& gate_way, bool is_dhcp);

namespace NetWorkMgt {

// The full inventory: interfaces with their addresses and gateways.
bool ScanAllNetWorkInfo(std::vector<BlNicInfo>& nicinfo_list);
// TestConnection(ip).
bool CheckIP(std::string ip);
// Adds ip/mask as the next alias (":<largest + 1>", ":0" for the first) of the
// interface whose hardware address is `mac` (GetAdapterMajorNameByMac), and a
// route through `gateway` unless the interface already has one through it.
// When the route cannot be added, the address this call added is removed
// again and the result is false. `is_update_conf` is not used.
bool AddIP(std::string mac, std::string ip, std::string mask, std::string gateway, bool is_update_conf);
// Removes exactly the address `ip` from the interface whose hardware address
// is `mac` (the primary and other aliases stay), then its lines from the
// interface files. When no interface carries the address, only the files are
// cleaned, and that is success. `mask`, `gateway` and `is_update_conf` are
// not used.
bool DelIP(std::string mac, std::string ip, std::string mask, std::string gateway, bool is_update_conf);
// Does nothing and returns false.
bool DelAllIPs();

}  // namespace NetWorkMgt

}  // namespace bl

#endif  // LIBBASIC_BL_NET_CONFIG_H
