// Read side of the network configuration: interfaces, addresses, routes, name
// servers, and the lookups built on them.
#include "libbasic/bl_net_config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "bl_net_internal.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {

namespace netinternal {

bool IsIPv4Text(const std::string& text) {
    in_addr addr;
    return !text.empty() && text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool IsInterfaceName(const std::string& name) {
    // IFNAMSIZ counts the closing zero byte: with its value of 16, a name of 15 characters passes
    // and one of 16 does not.
    if (name.empty() || name.size() >= IFNAMSIZ || name[0] == '-' || name == "." || name == "..") return false;
    for (std::string::size_type i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // The ranges are spelled out in ASCII, so the result does not depend on the locale as
        // isalnum would. The colon has to pass because alias labels such as "eth0:1" count as
        // names here.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

uint32_t IPv4ToHost(const std::string& text) {
    in_addr addr;
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return 0xffffffffu;
    return ntohl(addr.s_addr);
}

std::string HostToIPv4(uint32_t value) {
    in_addr addr;
    addr.s_addr = htonl(value);
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == NULL) return std::string();
    return text;
}

bool IsNetmaskText(const std::string& text) {
    if (!IsIPv4Text(text)) return false;
    const uint32_t inverted = ~IPv4ToHost(text);
    // Ones then zeros: the inverted mask is all ones below some bit.
    return (inverted & (inverted + 1)) == 0;
}

int PrefixLength(const std::string& mask) {
    uint32_t bits = IPv4ToHost(mask);
    int length = 0;
    // The shift brings in zeros from the right, so even a mask of all ones ends the loop after 32
    // rounds.
    while (bits & 0x80000000u) {
        ++length;
        bits <<= 1;
    }
    return length;
}

// getifaddrs names an IPv4 entry by its label, so an alias is found as "eth0:1" and a search for
// "eth0" does not match it. The two outputs are written only on a match.
bool FindLabelAddress(const std::string& label, std::string* ip, int* prefix_length) {
    ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry != NULL && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == NULL ||
            label != entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        *ip = text;
        *prefix_length = 32;
        // An entry without a netmask counts as a single host and keeps the 32 set above. The
        // buffer is used again for the mask, which is why the address was copied into *ip first.
        if (entry->ifa_netmask) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, text, sizeof(text));
            *prefix_length = PrefixLength(text);
        }
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Results are appended to *addresses, which is not emptied first.
bool DeviceAddresses(const std::string& device, std::vector<LabelledAddress>* addresses) {
    ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* entry = list; entry != NULL; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == NULL) continue;
        const std::string label = entry->ifa_name;
        // Comparing up to and including the colon keeps other devices out: for "eth1" the label
        // "eth1:2" matches, while "eth10" differs at its fifth character.
        if (label != device && label.compare(0, device.size() + 1, device + ":") != 0) continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        LabelledAddress address;
        address.label = label;
        address.ip = text;
        address.prefix_length = 32;
        if (entry->ifa_netmask) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, text, sizeof(text));
            address.prefix_length = PrefixLength(text);
        }
        addresses->push_back(address);
    }
    freeifaddrs(list);
    return true;
}

int OpenRouteSocket() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    timeval timeout;
    timeout.tv_sec = 10;
    timeout.tv_usec = 0;
    // With this set, a recv that gets nothing for 10 s fails with EAGAIN, which Dump reports as a
    // failed dump.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// `each` gets raw messages and must check their type itself. The pointer is good only during the
// call, because the buffer is filled again. A false result can follow messages already handed
// over, so what the callback has collected is then incomplete.
bool Dump(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each) {
    const int fd = OpenRouteSocket();
    if (fd < 0) return false;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = 1;
    sockaddr_nl kernel;
    // Zeroing leaves nl_pid at 0, which addresses the kernel.
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        close(fd);
        return false;
    }
    std::vector<char> reply(65536);
    // The answer may be spread over several datagrams with several messages in each, so receiving
    // goes on until NLMSG_DONE or an error ends it.
    for (;;) {
        const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        int remaining = static_cast<int>(n);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            // Answers carry the sequence number of their request, which was set to 1 above; a
            // message with another number does not belong to this dump.
            if (header->nlmsg_seq != 1) continue;
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                // header points into reply, not into the socket, so it can still be read after the
                // close.
                return header->nlmsg_type == NLMSG_DONE;
            }
            each(header);
        }
    }
}

// Under a master of kind "openvswitch", an own kind of "" gives true and "openvswitch" gives
// false. A "vrf" master gives false whatever the own kind is.
bool IsAddresslessPort(const std::string& master_kind, const std::string& own_kind) {
    if (master_kind == "bridge" || master_kind == "bond" || master_kind == "team") return true;
    return master_kind == "openvswitch" && own_kind != "openvswitch";
}

namespace {

struct LinkEntry {
    std::string name;
    std::string kind;
    // Interface index of the master; 0 stands for none, since the kernel numbers interfaces from
    // 1.
    uint32_t master = 0;
};

// The link kind ("bridge", "vrf", ...) in an IFLA_LINKINFO attribute.
std::string LinkKind(const rtattr* info) {
    // RTA_NEXT takes the size of the attribute it leaves off this count, and RTA_OK ends the walk
    // once too little remains.
    int length = static_cast<int>(RTA_PAYLOAD(info));
    for (const rtattr* attribute = static_cast<const rtattr*>(RTA_DATA(info)); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type != IFLA_INFO_KIND) continue;
        const char* text = static_cast<const char*>(RTA_DATA(attribute));
        // strnlen keeps the copy inside the payload whether or not a closing zero byte is there.
        return std::string(text, strnlen(text, RTA_PAYLOAD(attribute)));
    }
    return std::string();
}

// Every link of the calling thread's network namespace by index.
bool DumpLinks(std::map<int, LinkEntry>* links) {
    struct {
        nlmsghdr header;
        ifinfomsg body;
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.body.ifi_family = AF_UNSPEC;
    return Dump(&request.header, [links](const nlmsghdr* header) {
        // A message shorter than its fixed part would make the subtraction below wrap, so it is
        // dropped together with other message types.
        if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const ifinfomsg* link = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(header));
        int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
        LinkEntry entry;
        for (const rtattr* attribute = IFLA_RTA(link); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == IFLA_IFNAME) {
                const char* text = static_cast<const char*>(RTA_DATA(attribute));
                entry.name.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
            } else if (attribute->rta_type == IFLA_MASTER && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                // memcpy makes no demand on the alignment of the attribute data.
                memcpy(&entry.master, RTA_DATA(attribute), sizeof(entry.master));
            } else if (attribute->rta_type == IFLA_LINKINFO) {
                entry.kind = LinkKind(attribute);
            }
        }
        (*links)[link->ifi_index] = entry;
    });
}

}  // namespace

// The links are collected in full before the first is judged, because a master may be listed after
// its ports. *names is added to, not emptied.
bool AddresslessPorts(std::set<std::string>* names) {
    std::map<int, LinkEntry> links;
    if (!DumpLinks(&links)) return false;
    for (std::map<int, LinkEntry>::const_iterator it = links.begin(); it != links.end(); ++it) {
        const LinkEntry& link = it->second;
        if (link.master == 0 || link.name.empty()) continue;
        const std::map<int, LinkEntry>::const_iterator master = links.find(static_cast<int>(link.master));
        // A master that the dump did not list leaves the kind empty; IsAddresslessPort then
        // answers false and the interface is not reported as a port.
        const std::string master_kind = master == links.end() ? std::string() : master->second.kind;
        if (IsAddresslessPort(master_kind, link.kind)) names->insert(link.name);
    }
    return true;
}

}  // namespace netinternal

namespace {

// The kernel prints route addresses as eight hex digits in its own (network)
// byte order as read on a little-endian host: the pairs read last first.
bool RouteHexToDotted(const std::string& field, std::string* dotted) {
    if (field.size() < 8) return false;
    unsigned int part[4];
    for (int i = 0; i < 4; ++i) {
        const std::string pair = field.substr(static_cast<size_t>(i) * 2, 2);
        if (sscanf(pair.c_str(), "%x", &part[i]) != 1) return false;
    }
    char text[32];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(part[3]), static_cast<int>(part[2]),
             static_cast<int>(part[1]), static_cast<int>(part[0]));
    *dotted = text;
    return true;
}

// "eth0:1" gives "eth0"; a label without a colon comes back unchanged.
std::string BaseName(const std::string& label) {
    const std::string::size_type colon = label.find(':');
    return colon == std::string::npos ? label : label.substr(0, colon);
}

}  // namespace

// The socket carries no traffic; it merely gives the ioctl a descriptor to work on. macaddr is
// changed only on success.
bool GetMacAddr(std::string ifname, std::string& macaddr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "socket error! errno = %d\n", errno);
        return false;
    }
    ifreq req;
    memset(&req, 0, sizeof(req));
    // The zeroed structure and the limit of IFNAMSIZ - 1 keep the name terminated; a longer one is
    // cut.
    strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCGIFHWADDR error! errno = %d\n", errno);
        close(fd);
        return false;
    }
    // sa_data is plain char. Where that is signed, a byte such as 0xab would print as ffffffab
    // without this cast.
    const unsigned char* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    char text[32];
    // The lookups by MAC compare this text character by character, so their argument has to use
    // lower-case hex and colons as well.
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    macaddr = text;
    close(fd);
    return true;
}

// Entries are appended, and those already added stay in the list when a later interface fails.
bool GetAllNic(std::vector<BlNicInfo>& nicinfo_list) {
    std::ifstream in(BlSysPaths::Get("/proc/net/dev").c_str());
    if (!in) return false;
    std::string line;
    // The first two lines of /proc/net/dev are column headings. A file that ends within them
    // yields no interfaces but still counts as success.
    for (int heading = 0; heading < 2; ++heading) {
        if (!std::getline(in, line)) return true;
    }
    while (std::getline(in, line)) {
        // The name ends at the first ':'. Large counters follow it without a
        // blank on older kernels ("eth0:1234567890"), so nothing after it is
        // read as part of the name.
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        const std::string::size_type begin = name.find_first_not_of(" \t");
        name = begin == std::string::npos ? std::string() : name.substr(begin);
        BlNicInfo nic;
        nic.name = name;
        nic.regname = "null";
        // One interface whose MAC cannot be read, for instance because it vanished after the file
        // listed it, fails the whole call.
        if (!GetMacAddr(name, nic.macaddr)) return false;
        nicinfo_list.push_back(nic);
    }
    return true;
}

// ifname receives the label, so an IPv4 alias appears as "eth0:1"; whoever wants the device has to
// cut it, as BaseName does.
bool GetIPInfo(std::vector<IPInfo>& ipinfo_list) {
    ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "getifaddrs error! errno = %d\n", errno);
        return false;
    }
    for (ifaddrs* entry = list; entry != NULL; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL) continue;
        IPInfo info;
        info.ifname = entry->ifa_name ? entry->ifa_name : "";
        // getifaddrs also lists link-level entries, whose family is neither of the two handled
        // here; they end in the continue below.
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            char ip[INET_ADDRSTRLEN] = {0};
            char mask[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, ip, sizeof(ip));
            if (entry->ifa_netmask)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, mask,
                          sizeof(mask));
            info.ip = ip;
            info.mask = mask;
        } else if (family == AF_INET6) {
            char ip[INET6_ADDRSTRLEN] = {0};
            char mask[INET6_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, ip, sizeof(ip));
            if (entry->ifa_netmask)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_netmask)->sin6_addr, mask,
                          sizeof(mask));
            info.ip = ip;
            info.mask = mask;
        } else {
            continue;
        }
        if (info.ip.empty()) continue;
        ipinfo_list.push_back(info);
    }
    freeifaddrs(list);
    return true;
}

bool GetNSInfo() {
    // The resolver's own configuration file, read the way the resolver reads
    // it: up to three "nameserver" lines; none means the local host.
    const size_t kMaxNameServers = 3;
    std::vector<std::string> servers;
    std::ifstream in(BlSysPaths::Get("/etc/resolv.conf").c_str());
    std::string line;
    while (in && std::getline(in, line) && servers.size() < kMaxNameServers) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        // A "nameserver" line without an address is skipped and does not use up one of the three
        // places.
        if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
        servers.push_back(address);
    }
    if (servers.empty()) servers.push_back("127.0.0.1");
    for (size_t i = 0; i < servers.size(); ++i) {
        // Only IPv4 servers have a dotted form to log.
        if (!netinternal::IsIPv4Text(servers[i])) continue;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Name Server:  %s\n", servers[i].c_str());
    }
    return true;
}

bool GetGateway(std::vector<GatewayInfo>& gatewayinfo_list) {
    std::ifstream in(BlSysPaths::Get("/proc/net/route").c_str());
    if (!in) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", errno);
        return false;
    }
    std::string line;
    // The first line holds the column headings; an empty file simply means no routes.
    if (!std::getline(in, line)) return true;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ifname;
        std::string destination;
        std::string gateway;
        if (!(fields >> ifname >> destination >> gateway)) continue;
        // A gateway field of zeros marks a route without a next hop, such as a directly connected
        // network, so there is no gateway to report.
        if (gateway.compare(0, 8, "00000000") == 0) continue;
        GatewayInfo info;
        info.ifname = ifname;
        if (!RouteHexToDotted(gateway, &info.gateway) || !RouteHexToDotted(destination, &info.dest_sub_net))
            continue;
        gatewayinfo_list.push_back(info);
    }
    return true;
}

bool IsDefaultGateWayExist(std::string ifname) {
    std::vector<GatewayInfo> routes;
    if (!GetGateway(routes)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get gate way info failed");
        return false;
    }
    for (size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].ifname == ifname && routes[i].dest_sub_net == "0.0.0.0") return true;
    }
    return false;
}

// majorname is written only when exactly one interface remains after the ports are taken out; in
// the other cases it keeps its old value.
bool GetAdapterMajorNameByMac(std::string macaddr, std::string& majorname) {
    std::vector<BlNicInfo> nics;
    if (!NetWorkMgt::ScanAllNetWorkInfo(nics)) return false;
    // A bridge, a bond and their ports share one MAC, and so do a VLAN and
    // its parent: the ports carry no addresses and are passed over (a VRF
    // slave has a master too, but its addresses are its own); when the MAC
    // still names more than one interface, which one is meant cannot be
    // told, and none is chosen.
    std::set<std::string> enslaved;
    if (!netinternal::AddresslessPorts(&enslaved)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot tell which interfaces are enslaved, errno = %d", errno);
        return false;
    }
    std::vector<std::string> named;
    for (size_t i = 0; i < nics.size(); ++i) {
        if (nics[i].macaddr == macaddr && enslaved.count(nics[i].name) == 0) named.push_back(nics[i].name);
    }
    if (named.empty()) return false;
    if (named.size() > 1) {
        std::string list;
        for (size_t i = 0; i < named.size(); ++i) list += (i ? ", " : "") + named[i];
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the MAC [%s] names several interfaces (%s); none is chosen",
                 macaddr.c_str(), list.c_str());
        return false;
    }
    majorname = named[0];
    return true;
}

// Returns 1 when found, 0 when not and -1 when the scan fails. Unlike GetAdapterMajorNameByMac it
// does not pass over ports, and with several matches the last one sets subname, since the search
// goes on.
int GetAdapterSubNameByMacAndIp(std::string macaddr, std::string ip, std::string& subname) {
    std::vector<BlNicInfo> nics;
    if (!NetWorkMgt::ScanAllNetWorkInfo(nics)) return -1;
    int found = 0;
    for (size_t i = 0; i < nics.size(); ++i) {
        if (nics[i].macaddr != macaddr) continue;
        for (size_t j = 0; j < nics[i].ipinfo_list.size(); ++j) {
            if (nics[i].ipinfo_list[j].ip == ip) {
                subname = nics[i].ipinfo_list[j].ifname;
                found = 1;
            }
        }
    }
    return found;
}

bool TestConnection(const char* ip) {
    // The address becomes an argument of a root-run ping: anything but a
    // dotted IPv4 address (an option such as "-f", a host name that would
    // need a lookup) is refused.
    if (ip == NULL || !netinternal::IsIPv4Text(ip)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused address [%s]", ip ? ip : "(null)");
        return false;
    }
    std::vector<std::string> argv;
    argv.push_back("ping");
    argv.push_back("-n");  // numeric output: no name lookups of the replies
    argv.push_back("-c");
    argv.push_back("3");
    argv.push_back(ip);
    BlCommandOptions options;
    options.stderr_mode = BlCommandOptions::STDERR_DISCARD;
    options.timeout_ms = 60 * 1000;
    const BlCommandResult result = BlRunCommand(argv, options);
    if (!result.started) return false;
    std::istringstream out(result.output);
    std::string line;
    while (std::getline(out, line)) {
        if (line.find("icmp_seq") != std::string::npos && line.find("ttl") != std::string::npos &&
            line.find("time") != std::string::npos)
            return true;
    }
    return false;
}

namespace NetWorkMgt {

// Joins three separate readings, of interfaces, addresses and routes, by interface name. When a
// later one fails the list stays partly filled. Entries are appended, so an interface already in
// the list would appear twice.
bool ScanAllNetWorkInfo(std::vector<BlNicInfo>& nicinfo_list) {
    if (!GetAllNic(nicinfo_list)) return false;
    std::vector<IPInfo> addresses;
    if (!GetIPInfo(addresses)) return false;
    for (size_t i = 0; i < addresses.size(); ++i) {
        // /proc/net/dev has no entry for an alias, so the address of "eth0:1" is filed under
        // "eth0".
        const std::string base = BaseName(addresses[i].ifname);
        for (size_t n = 0; n < nicinfo_list.size(); ++n) {
            if (nicinfo_list[n].name == base) {
                nicinfo_list[n].ipinfo_list.push_back(addresses[i]);
                break;
            }
        }
    }
    std::vector<GatewayInfo> routes;
    if (!GetGateway(routes)) return false;
    for (size_t r = 0; r < routes.size(); ++r) {
        for (size_t n = 0; n < nicinfo_list.size(); ++n) {
            if (nicinfo_list[n].name == routes[r].ifname) {
                nicinfo_list[n].gateway_list.push_back(routes[r]);
                break;
            }
        }
    }
    for (size_t n = 0; n < nicinfo_list.size(); ++n) {
        BlNicInfo& nic = nicinfo_list[n];
        // An interface that no gateway route names is given the routes whose gateway lies in one
        // of its own subnets, at most one for each address.
        if (!nic.gateway_list.empty()) continue;
        const std::vector<IPInfo> own = nic.ipinfo_list;
        for (size_t a = 0; a < own.size(); ++a) {
            const uint32_t ip = netinternal::IPv4ToHost(own[a].ip);
            const uint32_t mask = netinternal::IPv4ToHost(own[a].mask);
            for (size_t r = 0; r < routes.size(); ++r) {
                if ((ip & mask) == (netinternal::IPv4ToHost(routes[r].gateway) & mask)) {
                    nic.gateway_list.push_back(routes[r]);
                    break;
                }
            }
        }
    }
    return true;
}

bool CheckIP(std::string ip) { return TestConnection(ip.c_str()); }

}  // namespace NetWorkMgt

}  // namespace bl
