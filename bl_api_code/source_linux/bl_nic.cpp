#include "libbasic/bl_nic.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "bl_net_internal.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {
namespace BlNic {

namespace {

// Names read from /proc/net/dev or handed in by a caller end up in sysfs
// paths and in ifconfig's arguments: only what the kernel accepts as an
// interface name may pass (1-15 characters, no '/', no blank, not "." or
// ".."), and never something an option parser would take for an option.
bool IsInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    if (name == "." || name == ".." || name[0] == '-') return false;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u <= ' ' || u == 0x7f) return false;
    }
    return true;
}

bool IsIPv4Text(const char* text) {
    if (text == nullptr) return false;
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

enum PingTarget { kNotATarget, kIPv4Address, kIPv6Address, kHostName };

// A host name as resolvers take it: dot-separated labels of letters, digits
// and '-' (1-63 characters, no '-' at either end), 253 characters at most,
// one final dot allowed. A name whose last label is all digits is none: it
// would be a short or malformed address ("10.1.2", "1.2.3.4.5"), which ping
// reads its own way.
bool IsHostName(const std::string& name) {
    std::string text = name;
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty() || text.size() > 253) return false;
    size_t begin = 0;
    bool last_all_digits = false;
    while (begin <= text.size()) {
        size_t end = text.find('.', begin);
        if (end == std::string::npos) end = text.size();
        const std::string label = text.substr(begin, end - begin);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        last_all_digits = true;
        for (const char c : label) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
            last_all_digits = last_all_digits && digit;
        }
        begin = end + 1;
    }
    return !last_all_digits;
}

// What a ping target is. Everything it lets through is an address or a
// name: never an option (a name or label cannot begin with '-', an address
// text never does), never a blank or a shell word. A link-local IPv6 address
// may carry its zone ("fe80::1%eth0").
PingTarget ClassifyPingTarget(const std::string& target) {
    if (target.empty() || target[0] == '-') return kNotATarget;
    if (IsIPv4Text(target.c_str())) return kIPv4Address;
    const std::string::size_type percent = target.find('%');
    const std::string address = target.substr(0, percent);
    in6_addr v6;
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (percent == std::string::npos) return kIPv6Address;
        return IsInterfaceName(target.substr(percent + 1)) ? kIPv6Address : kNotATarget;
    }
    return IsHostName(target) ? kHostName : kNotATarget;
}

std::string TrimLeft(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// One interface line of /proc/net/dev: the name before the first ':' and
// the counters after it. Splitting at the colon rather than at blanks reads
// both "eth0: 1234 ..." and the 2.6.32 form "eth0:12345678 ...", where a
// receive count of eight digits or more touches the colon.
bool ParseDevLine(const std::string& line, std::string* name, uint64_t* recv, uint64_t* trans) {
    const std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) return false;
    *name = TrimLeft(line.substr(0, colon));
    std::istringstream counters(line.substr(colon + 1));
    uint64_t values[9];
    for (int i = 0; i < 9; ++i) {
        std::string word;
        if (!(counters >> word)) return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = strtoull(word.c_str(), &end, 10);
        if (errno != 0 || end == word.c_str() || *end != '\0' || word[0] == '-') return false;
        values[i] = value;
    }
    *recv = values[0];
    *trans = values[8];
    return true;
}

bool IsVirtual(const std::string& name) {
    DIR* dir = opendir(BlSysPaths::Get("/sys/devices/virtual/net/" + name + "/").c_str());
    if (dir == nullptr) return false;
    closedir(dir);
    return true;
}

}  // namespace

std::string GetMacByName(std::string& nic_name) {
    if (!IsInterfaceName(nic_name)) return "";
    std::ifstream file(BlSysPaths::Get("/sys/class/net/" + nic_name + "/address").c_str(),
                       std::ios::in | std::ios::binary);
    if (!file) return "";
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void GetIpAddrByName(std::string& nic_name, std::vector<std::string>* ip_addr) {
    if (nic_name.empty()) {
        printf("iface can't be NULL!\n");
        fflush(stdout);
        return;
    }
    if (ip_addr == nullptr) return;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        perror("getifaddrs error");
        return;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || nic_name != entry->ifa_name) continue;
        char text[INET6_ADDRSTRLEN] = {0};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) != nullptr) ip_addr->push_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            uint32_t first_word;
            memcpy(&first_word, v6->sin6_addr.s6_addr, sizeof(first_word));
            if ((ntohl(first_word) & 0xffc00000u) == 0xfe800000u) continue;
            if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) != nullptr) ip_addr->push_back(text);
        }
    }
    freeifaddrs(list);
}

bool GetNicInfo(std::vector<NicInfo>* nics) {
    if (nics == nullptr) return false;
    std::ifstream file(BlSysPaths::Get("/proc/net/dev").c_str());
    if (!file) return false;
    std::string line;
    for (int heading = 0; heading < 2 && std::getline(file, line); ++heading) {
    }
    while (std::getline(file, line)) {
        NicInfo nic;
        if (!ParseDevLine(line, &nic.name, &nic.recv_size, &nic.trans_size)) continue;
        if (!IsInterfaceName(nic.name) || IsVirtual(nic.name)) continue;
        nic.mac_address = GetMacByName(nic.name);
        GetIpAddrByName(nic.name, &nic.ip_addresses);
        nics->push_back(nic);
    }
    return true;
}

std::string GetLocalIp(int index_of_adaptor) {
    (void)index_of_adaptor;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string result;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {0};
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) continue;
        if (strcmp(text, "0.0.0.0") == 0 || strcmp(text, "127.0.0.1") == 0) continue;
        result = text;
        break;
    }
    freeifaddrs(list);
    return result;
}

std::string GetLocalIpFromSocket(int socket_fd) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    socklen_t length = sizeof(address);
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
    if (address.sin_family != AF_INET) return "";
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return "";
    return text;
}

std::string GetFirstMacAddress() {
    std::vector<NicInfo> nics;
    if (!GetNicInfo(&nics)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "GetNicInfo failed");
        return "";
    }
    if (nics.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "GetNicInfo:No Mac found");
        return "";
    }
    return nics.front().mac_address;
}

bool TestConnection(const char* dest_ip) {
    if (dest_ip == nullptr) return false;
    const PingTarget kind = ClassifyPingTarget(dest_ip);
    if (kind == kNotATarget) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused target [%s]: no address or host name", dest_ip);
        return false;
    }
    BlCommandOptions options;
    options.stderr_mode = BlCommandOptions::STDERR_DISCARD;
    // Three pings end within seconds; the bound only guards against a ping
    // (or a name lookup) that never returns.
    options.timeout_ms = 60000;
    if (kind == kIPv6Address) {
        // The ping of RHEL 6 and 7 knows only IPv4 and leaves IPv6 to ping6;
        // where ping6 is gone, ping serves both.
        const BlCommandResult v6 = BlRunCommand({"ping6", "-c", "3", dest_ip}, options);
        if (v6.started) return v6.Succeeded();
    }
    return BlRunCommand({"ping", "-c", "3", dest_ip}, options).Succeeded();
}

bool ScanLocalNics(std::vector<std::string>& nic_name_vec) {
    nic_name_vec.clear();
    std::ifstream file(BlSysPaths::Get("/proc/net/dev").c_str());
    if (!file) return true;
    std::string line;
    // The two headings and the first interface, the loopback interface.
    for (int skipped = 0; skipped < 3 && std::getline(file, line); ++skipped) {
    }
    while (std::getline(file, line)) {
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos) continue;
        nic_name_vec.push_back(TrimLeft(line.substr(0, colon)));
    }
    return true;
}

namespace {

// Adds back the addresses of `before` (but the label's own former one,
// `replaced`) that the device no longer has.
void RestoreDroppedAddresses(const char* iface, const std::string& replaced,
                             const std::vector<netinternal::LabelledAddress>& before) {
    const std::string label = iface;
    const std::string device = label.substr(0, label.find(':'));
    std::vector<netinternal::LabelledAddress> now;
    if (!netinternal::DeviceAddresses(device, &now)) return;
    for (size_t b = 0; b < before.size(); ++b) {
        const netinternal::LabelledAddress& address = before[b];
        if (address.label == label && address.ip == replaced) continue;
        bool present = false;
        for (size_t n = 0; n < now.size() && !present; ++n)
            present = now[n].ip == address.ip && now[n].prefix_length == address.prefix_length;
        if (present) continue;
        const int err = netinternal::AddExactIPv4(address.label, address.ip, address.prefix_length);
        if (err != 0 && err != EEXIST) {
            TraceLog(__FILE__, __LINE__, "ConfigIP", "[%s/%d] of [%s] dropped with [%s]'s address, not restored, errno = %d",
                     address.ip.c_str(), address.prefix_length, address.label.c_str(), iface, err);
        } else {
            TraceLog(__FILE__, __LINE__, "ConfigIP", "[%s/%d] of [%s] dropped with [%s]'s address: restored",
                     address.ip.c_str(), address.prefix_length, address.label.c_str(), iface);
        }
    }
}

// Adds back the routes through the device that were listed in `before`
// and are gone now. Setting the address of the device's only label leaves it
// for a moment without any address, and the kernel then drops every route
// through it, the default route included, also when the new address lies in
// the gateway's subnet. Routes whose gateway is out of reach of the
// addresses the device has now stay gone; the kernel tells which.
void RestoreDroppedRoutes(const char* iface, unsigned int index, const std::vector<netinternal::DeviceRoute>& before,
                          const std::string& replaced, const std::string& replacement) {
    std::vector<netinternal::DeviceRoute> now;
    if (!netinternal::DeviceRoutes(index, &now)) {
        TraceLog(__FILE__, __LINE__, "ConfigIP", "routes through [%s] cannot be listed: none restored, errno = %d",
                 iface, errno);
        return;
    }
    std::set<std::string> present;
    for (size_t n = 0; n < now.size(); ++n) present.insert(now[n].key);
    for (size_t b = 0; b < before.size(); ++b) {
        if (present.count(before[b].key) != 0) continue;
        const int err = netinternal::AddRouteAgain(before[b], replaced, replacement);
        if (err == 0 || err == EEXIST) {
            TraceLog(__FILE__, __LINE__, "ConfigIP", "route [%s] dropped with [%s]'s address: restored",
                     before[b].text.c_str(), iface);
        } else {
            TraceLog(__FILE__, __LINE__, "ConfigIP", "route [%s] dropped with [%s]'s address, not restored, errno = %d",
                     before[b].text.c_str(), iface, err);
        }
    }
}

}  // namespace

bool ConfigIP(const char* iface, const char* ip, const char* netmask) {
    if (iface == nullptr || ip == nullptr || netmask == nullptr) return false;
    // A mask the kernel refuses is refused here, before ifconfig has set the
    // address with the prefix of its class.
    if (!IsInterfaceName(iface) || !IsIPv4Text(ip) || !netinternal::IsNetmaskText(netmask)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused: interface, address or mask is not valid");
        return false;
    }
    std::string before_ip;
    int before_prefix = 0;
    const bool had = netinternal::FindLabelAddress(iface, &before_ip, &before_prefix);
    const std::string::size_type colon = std::string(iface).find(':');
    const std::string device = std::string(iface).substr(0, colon);
    std::vector<netinternal::LabelledAddress> before;
    netinternal::DeviceAddresses(device, &before);
    const unsigned int index = if_nametoindex(device.c_str());
    std::vector<netinternal::DeviceRoute> routes;
    const bool have_routes = index != 0 && netinternal::DeviceRoutes(index, &routes);
    BlCommandOptions options;
    options.stderr_mode = BlCommandOptions::STDERR_DISCARD;
    options.timeout_ms = 60000;
    const bool done = BlRunCommand({"ifconfig", iface, ip, "netmask", netmask}, options).Succeeded();
    if (!done) {
        // ifconfig sets the address and the mask one after the other: when
        // it failed after the first, the label carries the new address with
        // another prefix. That goes, and the label gets back what it had.
        std::string now_ip;
        int now_prefix = 0;
        if (netinternal::FindLabelAddress(iface, &now_ip, &now_prefix) && now_ip == ip &&
            !(had && before_ip == now_ip && before_prefix == now_prefix)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "ifconfig failed after setting [%s] on [%s]: undone", ip,
                     iface);
            netinternal::DeleteExactIPv4(iface, now_ip, now_prefix, __FUNCTION__);
        }
        if (had) {
            const int err = netinternal::AddExactIPv4(iface, before_ip, before_prefix);
            if (err != 0 && err != EEXIST)
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "[%s/%d] not restored on [%s], errno = %d",
                         before_ip.c_str(), before_prefix, iface, err);
        }
    }
    // Replacing the label's address removes the old one the way the kernel
    // removes a subnet's first address: unless the device promotes
    // secondaries, every other address of that subnet, the aliases', goes
    // with it. They come back, in their order and under their labels,
    // whether ifconfig succeeded or not.
    RestoreDroppedAddresses(iface, done && had ? before_ip : std::string(), before);
    if (have_routes && !routes.empty())
        RestoreDroppedRoutes(iface, index, routes, done && had ? before_ip : std::string(), ip);
    return done;
}

bool GetHostIps(const std::string& host_name, std::vector<std::string>* ip_set) {
    if (ip_set == nullptr) return false;
    // The reentrant form: the answer lands in our own buffer, not in the
    // resolver's static one that other threads share.
    hostent entry;
    hostent* answer = nullptr;
    std::vector<char> buffer(8192);
    int error = 0;
    int rc;
    while ((rc = gethostbyname_r(host_name.c_str(), &entry, buffer.data(), buffer.size(), &answer, &error)) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || answer == nullptr || answer->h_addrtype != AF_INET) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "gethostbyname failed:host_name = %s", host_name.c_str());
        return false;
    }
    for (char** item = answer->h_addr_list; item != nullptr && *item != nullptr; ++item) {
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, *item, text, sizeof(text)) != nullptr) ip_set->push_back(text);
    }
    return true;
}

}  // namespace BlNic
}  // namespace bl
