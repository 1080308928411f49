// The simpler set of network-interface queries of the basic library's Linux
// layer: the non-virtual interfaces with their counters, hardware addresses
// and addresses, the local address, reachability, setting an address with the
// interface tool, and host-name resolution. Stateless free functions.
//
// /proc/net/dev and the sysfs entries are read through the system-path
// provider (bl_sys_paths.h); addresses come from the kernel (getifaddrs).
#ifndef LIBBASIC_BL_NIC_H
#define LIBBASIC_BL_NIC_H

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// One interface.
struct NicInfo {
    NicInfo() : trans_size(0), recv_size(0) {}

    std::string name;
    // The sysfs address file's text as read, line end included ("" when it
    // cannot be read).
    std::string mac_address;
    // The IPv4 addresses and the IPv6 addresses other than link-local ones,
    // as text, in the order the system lists them.
    std::vector<std::string> ip_addresses;
    uint64_t trans_size;  // bytes transmitted
    uint64_t recv_size;   // bytes received
};

namespace BlNic {

// Appends one record per interface of /proc/net/dev that is not virtual
// (no /sys/devices/virtual/net/<name>/ directory). False when /proc/net/dev
// cannot be opened. Both line forms are read: "eth0: 123 ..." and the older
// kernels' "eth0:12345678 ..." where a wide counter meets the colon.
bool GetNicInfo(std::vector<NicInfo>* nics);

// The first IPv4 address that is neither "0.0.0.0" nor "127.0.0.1"; "" when
// there is none. The index is not used.
std::string GetLocalIp(int index_of_adaptor);

// The local IPv4 address of a connected socket; "" on failure.
std::string GetLocalIpFromSocket(int socket_fd);

// mac_address of the first GetNicInfo record, unchanged; "" (and a trace
// line) when there is none.
std::string GetFirstMacAddress();

// Whether three pings to dest_ip succeed (ping exits 0). Only an IPv4 address
// text is sent to ping; anything else (null, a host name, "-f") is false
// without running anything.
bool TestConnection(const char* dest_ip);

// The interface names of /proc/net/dev after the first interface, leading
// blanks removed. Always true; an unreadable file leaves the vector empty.
bool ScanLocalNics(std::vector<std::string>& nic_name_vec);

// Sets the interface's address and mask with `ifconfig`. False for a null
// argument, an interface name the kernel could not have, an address that is
// no IPv4 address text or a mask that is no netmask (nothing is run then), or
// when ifconfig cannot be run or exits non-zero; when it failed after setting
// the address, the label gets back the address it had (or none).
bool ConfigIP(const char* iface, const char* ip, const char* netmask);

// Appends the IPv4 addresses the system resolver gives for the host name.
// False (and a trace line) when it cannot be resolved.
bool GetHostIps(const std::string& host_name, std::vector<std::string>* ip_set);

// The content of /sys/class/net/<name>/address; "" when it cannot be read or
// the name is none the kernel could give an interface.
std::string GetMacByName(std::string& nic_name);
// Appends the interface's addresses as ip_addresses describes them.
void GetIpAddrByName(std::string& nic_name, std::vector<std::string>* ip_addr);

}  // namespace BlNic
}  // namespace bl

#endif  // LIBBASIC_BL_NIC_H
