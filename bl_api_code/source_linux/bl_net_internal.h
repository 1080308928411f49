// Helpers shared by the read and write sides of the network configuration.
#ifndef BL_API_CODE_SOURCE_LINUX_BL_NET_INTERNAL_H
#define BL_API_CODE_SOURCE_LINUX_BL_NET_INTERNAL_H

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace bl {
namespace netinternal {

// A dotted-quad IPv4 address, nothing else (no "1", no "0x1", no blanks).
bool IsIPv4Text(const std::string& text);
// An interface or alias name that is safe as an argument, a file name and a
// value in a file a shell reads: 1-15 characters of [A-Za-z0-9_.:-], not
// beginning with '-', not "." or "..".
bool IsInterfaceName(const std::string& name);
// The address in host byte order; all ones for text that is not IPv4.
uint32_t IPv4ToHost(const std::string& text);
std::string HostToIPv4(uint32_t value);
// A dotted-quad netmask the kernel accepts: ones, then zeros.
bool IsNetmaskText(const std::string& text);
// The number of leading one bits of a netmask.
int PrefixLength(const std::string& mask);

// The first IPv4 address that carries exactly this label ("eth0", "eth0:1")
// in the calling thread's network namespace: false when none does.
bool FindLabelAddress(const std::string& label, std::string* ip, int* prefix_length);
// One IPv4 address of a device, with the label it carries.
struct LabelledAddress {
    std::string label;
    std::string ip;
    int prefix_length;
};
// Every IPv4 address of `device` (its aliases included), in the kernel's
// order: false when they cannot be listed.
bool DeviceAddresses(const std::string& device, std::vector<LabelledAddress>* addresses);
// Adds ip/prefix_length to the device of `label` under that label, address
// and prefix in one request, so that the address never stands with another
// prefix. 0, or the errno the kernel gave (EEXIST: the device has that
// address with that prefix already).
int AddExactIPv4(const std::string& label, const std::string& ip, int prefix_length);
// Removes exactly ip/prefix_length from the device of `label`; other
// addresses of its subnet stay. True also when the device or the address is
// not there. Logs under `function`.
bool DeleteExactIPv4(const std::string& label, const std::string& ip, int prefix_length, const char* function);
// One IPv4 route that leaves through a device, as the kernel lists it.
struct DeviceRoute {
    std::string message;  // the kernel's route message (rtmsg and attributes)
    std::string key;      // what tells it apart: table, destination, tos, metric, type, next hops
    std::string text;     // for log lines: "10.0.0.0/8 via 10.1.0.254 table 254 metric 0"
};
// The routes of every table that leave through the device with index
// `index` (alone or as one of their next hops), but those the kernel keeps
// for the device's addresses itself: false when they cannot be listed.
bool DeviceRoutes(unsigned int index, std::vector<DeviceRoute>* routes);
// Adds a listed route again, as it was; a preferred source `replaced`
// becomes `replacement`. 0, or the errno the kernel gave (ENETUNREACH: the
// gateway is out of reach; EEXIST: the route is there).
int AddRouteAgain(const DeviceRoute& route, const std::string& replaced, const std::string& replacement);
// A route-netlink socket of the calling thread's network namespace whose
// receives give up after 10 s, so no kernel answer is waited for without
// end; -1 with errno set when it cannot be had.
int OpenRouteSocket();
// Sends a dump request (its type, length and body set; flags and sequence
// are set here) on a fresh route-netlink socket and hands `each` every
// message of the answer: false when the kernel cannot be asked or answers
// with an error.
bool Dump(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each);
// Whether an interface whose master is of kind `master_kind` (the kernel's
// link kind, "" when it has none) is a port that carries no address of its
// own: a bridge port, a bond slave, a team port, and a port of an Open
// vSwitch bridge other than the bridge's own internal port (kind
// "openvswitch"), which is where that bridge's address goes. A VRF slave,
// and the slave of any other master, keeps its addresses: it is not passed
// over.
bool IsAddresslessPort(const std::string& master_kind, const std::string& own_kind);
// The names of the interfaces that are such ports: they share a MAC with
// their master or carry no address. False when the kernel cannot be asked.
bool AddresslessPorts(std::set<std::string>* names);

}  // namespace netinternal
}  // namespace bl

#endif  // BL_API_CODE_SOURCE_LINUX_BL_NET_INTERNAL_H
