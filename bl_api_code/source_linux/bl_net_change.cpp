// Write side of the network configuration: IPv4 addresses and gateway routes
// through the kernel, and the address lines of Red Hat style interface files.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "bl_net_internal.h"
#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_net_config.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {

namespace {

const char kNetworkScriptsDir[] = "/etc/sysconfig/network-scripts/";

std::string BaseName(const std::string& label) {
    const std::string::size_type colon = label.find(':');
    return colon == std::string::npos ? label : label.substr(0, colon);
}

int PrefixLength(const std::string& mask) {
    uint32_t bits = netinternal::IPv4ToHost(mask);
    int length = 0;
    while (bits & 0x80000000u) {
        ++length;
        bits <<= 1;
    }
    return length;
}

void FillIPv4(sockaddr* target, const std::string& text) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(target);
    memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &in->sin_addr);
}

// ---- Interface files ----

// One line of a key=value file, its line end included, so that a rewrite
// gives back every line it does not change byte for byte.
struct FileLine {
    std::string text;
    std::string key;    // empty for comments, blank lines and lines without '='
    std::string value;  // without surrounding blanks and quotes
};

std::vector<FileLine> SplitLines(const std::string& content) {
    std::vector<FileLine> lines;
    std::string::size_type begin = 0;
    while (begin < content.size()) {
        std::string::size_type end = content.find('\n', begin);
        end = end == std::string::npos ? content.size() : end + 1;
        FileLine line;
        line.text = content.substr(begin, end - begin);
        std::string body = line.text;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        const std::string::size_type first = body.find_first_not_of(" \t");
        const std::string::size_type eq = body.find('=');
        if (first != std::string::npos && body[first] != '#' && eq != std::string::npos && eq > first) {
            line.key = body.substr(first, eq - first);
            while (!line.key.empty() && (line.key.back() == ' ' || line.key.back() == '\t')) line.key.pop_back();
            std::string value = body.substr(eq + 1);
            const std::string::size_type vb = value.find_first_not_of(" \t");
            const std::string::size_type ve = value.find_last_not_of(" \t");
            value = vb == std::string::npos ? std::string() : value.substr(vb, ve - vb + 1);
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
                value = value.substr(1, value.size() - 2);
            line.value = value;
        }
        lines.push_back(line);
        begin = end;
    }
    return lines;
}

// 0 and the content; ENOENT when the file does not exist; another errno when
// it cannot be read.
int ReadWholeFile(const std::string& path, std::string* content) {
    content->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            return err;
        }
        if (n == 0) break;
        content->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

std::string JoinLines(const std::vector<FileLine>& lines) {
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) content += lines[i].text;
    return content;
}

// "IPADDR", "IPADDR0", "IPADDR12": the digits after `stem` (possibly none);
// false when the key is something else ("IPADDR_X", "MYIPADDR").
bool KeySuffix(const std::string& key, const std::string& stem, std::string* suffix) {
    if (key.compare(0, stem.size(), stem) != 0 || key.size() < stem.size()) return false;
    const std::string rest = key.substr(stem.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
    }
    *suffix = rest;
    return true;
}

// ---- Kernel address deletion ----

// Sends one RTM_DELADDR for exactly this address and waits for the kernel's
// answer: 0 or the errno it gave.
int SendDelAddr(unsigned int index, const std::string& ip, int prefix_length) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    timeval timeout;
    timeout.tv_sec = 10;
    timeout.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr header;
        ifaddrmsg body;
        char attributes[64];
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_DELADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    request.body.ifa_prefixlen = static_cast<unsigned char>(prefix_length);
    request.body.ifa_index = index;
    in_addr address;
    inet_pton(AF_INET, ip.c_str(), &address);
    const unsigned short types[2] = {IFA_LOCAL, IFA_ADDRESS};
    for (int i = 0; i < 2; ++i) {
        rtattr* attribute =
            reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = types[i];
        attribute->rta_len = RTA_LENGTH(sizeof(address));
        memcpy(RTA_DATA(attribute), &address, sizeof(address));
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    }
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
        0) {
        const int err = errno;
        close(fd);
        return err;
    }
    char reply[4096];
    for (;;) {
        const ssize_t n = recv(fd, reply, sizeof(reply), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            return err;
        }
        int remaining = static_cast<int>(n);
        for (nlmsghdr* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != 1 || header->nlmsg_type != NLMSG_ERROR) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
            const nlmsgerr* answer = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
            close(fd);
            return -answer->error;
        }
    }
}

// Removes exactly `ip` from the interface of `label`. When the address is the
// first of its subnet, the kernel by default takes every other address of that
// subnet with it; the interface's promote_secondaries switch is turned on for
// the deletion (and back off afterwards), so those stay and one of them takes
// the deleted address's place.
bool DeleteExactIPv4(const std::string& label, const std::string& ip, int prefix_length) {
    const std::string device = BaseName(label);
    const unsigned int index = if_nametoindex(device.c_str());
    if (index == 0) {
        TraceLog(__FILE__, __LINE__, "DelIPAddr",
                 "ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", ENODEV);
        return true;
    }
    const std::string promote = "/proc/sys/net/ipv4/conf/" + device + "/promote_secondaries";
    std::string before;
    bool switched = false;
    if (ReadWholeFile(promote, &before) == 0 && !before.empty() && before[0] == '0') {
        const int fd = open(promote.c_str(), O_WRONLY | O_CLOEXEC);
        switched = fd >= 0 && write(fd, "1\n", 2) == 2;
        if (fd >= 0) close(fd);
        if (!switched) {
            TraceLog(__FILE__, __LINE__, "DelIPAddr", "cannot keep the other addresses of [%s], errno = %d",
                     device.c_str(), errno);
            return false;
        }
    }
    const int err = SendDelAddr(index, ip, prefix_length);
    if (switched) {
        const int fd = open(promote.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "0\n", 2) != 2)
            TraceLog(__FILE__, __LINE__, "DelIPAddr", "promote_secondaries of [%s] not restored, errno = %d",
                     device.c_str(), errno);
        if (fd >= 0) close(fd);
    }
    if (err == EADDRNOTAVAIL || err == ENODEV) {
        TraceLog(__FILE__, __LINE__, "DelIPAddr",
                 "ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", err);
        return true;
    }
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, "DelIPAddr", "ioctl SIOCSIFADDR error! errno = %d\n", err);
        return false;
    }
    return true;
}

}  // namespace

bool AddIPAddr(const char* ifname, const char* IPaddr, const char* IPmask) {
    if (ifname == NULL || !netinternal::IsInterfaceName(ifname)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused interface name [%s]", ifname ? ifname : "(null)");
        return false;
    }
    if (IPaddr == NULL || !netinternal::IsIPv4Text(IPaddr)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "inet_aton error! errno = %d\n", EINVAL);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "socket error! errno = %d\n", errno);
        return false;
    }
    ifreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
    FillIPv4(&req.ifr_addr, IPaddr);
    if (ioctl(fd, SIOCSIFADDR, &req) < 0) {
        if (errno == EEXIST) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "ioctl SIOCSIFADDR Warning! errno = %d\n , the ip address is already exist", errno);
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCSIFADDR error! errno = %d\n", errno);
            close(fd);
            return false;
        }
    }
    if (IPmask == NULL || !netinternal::IsIPv4Text(IPmask)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "inet_pton error! errno = %d\n", EINVAL);
        close(fd);
        return false;
    }
    FillIPv4(&req.ifr_netmask, IPmask);
    if (ioctl(fd, SIOCSIFNETMASK, &req) < 0) {
        if (errno == EADDRNOTAVAIL) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "ioctl SIOCSIFNETMASK Warning! errno = %d\n , the ip netmask is already exist", errno);
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCSIFNETMASK error! errno = %d\n", errno);
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool DelIPAddr(const char* ifname) {
    if (ifname == NULL || !netinternal::IsInterfaceName(ifname)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused interface name [%s]", ifname ? ifname : "(null)");
        return false;
    }
    // The address that carries this label, found first so that exactly it is
    // removed: clearing a label's address through the interface request takes
    // along every other address of its subnet when it is the first one.
    ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "getifaddrs error! errno = %d\n", errno);
        return false;
    }
    std::string ip;
    std::string mask;
    for (ifaddrs* entry = list; entry != NULL; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == NULL ||
            strcmp(entry->ifa_name, ifname) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        ip = text;
        if (entry->ifa_netmask) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, text, sizeof(text));
            mask = text;
        }
        break;
    }
    freeifaddrs(list);
    if (ip.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", ENODEV);
        return true;
    }
    return DeleteExactIPv4(ifname, ip, PrefixLength(mask));
}

bool AddGatewayInfo(const char* gateway, const char* ip_addr, const char* net_mask,
                    bool is_default_gateway_exist) {
    if (gateway == NULL || !netinternal::IsIPv4Text(gateway) ||
        (is_default_gateway_exist && (ip_addr == NULL || net_mask == NULL || !netinternal::IsIPv4Text(ip_addr) ||
                                      !netinternal::IsIPv4Text(net_mask)))) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "inet_aton error! errno = %d\n", EINVAL);
        return false;
    }
    std::string destination = "0.0.0.0";
    std::string genmask = "0.0.0.0";
    if (is_default_gateway_exist) {
        destination = netinternal::HostToIPv4(netinternal::IPv4ToHost(ip_addr) & netinternal::IPv4ToHost(net_mask));
        genmask = net_mask;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "socket error! errno = %d\n", errno);
        return false;
    }
    rtentry route;
    memset(&route, 0, sizeof(route));
    FillIPv4(&route.rt_dst, destination);
    FillIPv4(&route.rt_gateway, gateway);
    FillIPv4(&route.rt_genmask, genmask);
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    route.rt_metric = 100;
    const int rc = ioctl(fd, SIOCADDRT, &route);
    const int err = errno;
    close(fd);
    if (rc == 0) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCADDRT error! errno = %d\n", err);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "gatewey[%s],dest net[%s]", gateway, destination.c_str());
    return err == ESRCH || err == EEXIST;
}

bool DelGatewayInfo(const char* gateway) {
    if (gateway == NULL || !netinternal::IsIPv4Text(gateway)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "inet_aton error! errno = %d\n", EINVAL);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "socket error! errno = %d\n", errno);
        return false;
    }
    rtentry route;
    memset(&route, 0, sizeof(route));
    FillIPv4(&route.rt_dst, "0.0.0.0");
    FillIPv4(&route.rt_genmask, "0.0.0.0");
    FillIPv4(&route.rt_gateway, gateway);
    route.rt_flags = RTF_GATEWAY;
    const int rc = ioctl(fd, SIOCDELRT, &route);
    const int err = errno;
    close(fd);
    if (rc != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "ioctl SIOCDELRT error! errno = %d\n", err);
        return false;
    }
    return true;
}

bool AddIPInfoToFileForRH7(const char* ifname, const char* IPaddr, const char* IPmask, const char* Gateway) {
    // Every value lands in a file that a root shell sources when the
    // interface comes up, and the name becomes part of a path.
    if (ifname == NULL || !netinternal::IsInterfaceName(ifname) || IPaddr == NULL ||
        !netinternal::IsIPv4Text(IPaddr) || IPmask == NULL || !netinternal::IsIPv4Text(IPmask) ||
        Gateway == NULL || !netinternal::IsIPv4Text(Gateway)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused values [%s] [%s] [%s] [%s]", ifname ? ifname : "(null)",
                 IPaddr ? IPaddr : "(null)", IPmask ? IPmask : "(null)", Gateway ? Gateway : "(null)");
        return false;
    }
    const std::string path = BlSysPaths::Get(std::string(kNetworkScriptsDir) + "ifcfg-" + ifname);
    BlFile::BlFileEditLock lock(path);
    if (!lock.Locked()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", lock.error());
        return false;
    }
    std::string content;
    const int read_error = ReadWholeFile(path, &content);
    if (read_error != 0 && read_error != ENOENT) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", read_error);
        return false;
    }
    const char* const keys[8] = {"DEVICE", "NM_CONTROLLED", "ONBOOT", "IPV6INIT",
                                 "IPADDR", "BOOTPROTO",     "NETMASK", "GATEWAY"};
    const std::string values[8] = {ifname, "yes", "yes", "yes", IPaddr, "static", IPmask, Gateway};
    std::vector<FileLine> lines = SplitLines(content);
    if (!lines.empty() && lines.back().text.back() != '\n') lines.back().text += '\n';
    for (int k = 0; k < 8; ++k) {
        const std::string replacement = std::string(keys[k]) + "=" + values[k] + "\n";
        bool placed = false;
        std::vector<FileLine> kept;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].key != keys[k]) {
                kept.push_back(lines[i]);
            } else if (!placed) {
                // The first line of the key takes the new value in its place;
                // later ones would override it when the file is sourced.
                FileLine line = lines[i];
                line.text = replacement;
                kept.push_back(line);
                placed = true;
            }
        }
        if (!placed) {
            FileLine line;
            line.text = replacement;
            line.key = keys[k];
            kept.push_back(line);
        }
        lines.swap(kept);
    }
    const int err = BlFile::BlFileReplace(path, JoinLines(lines), 0644);
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "errno = %d\n", err);
        return false;
    }
    return true;
}

std::string GetFrontStrByCondition(std::string source_str, std::string delete_condition) {
    const std::string::size_type at = source_str.find(delete_condition);
    return at == std::string::npos ? source_str : source_str.substr(0, at);
}

bool DeleteFileLineByCondition(std::string file_path, std::string condition) {
    condition = GetFrontStrByCondition(GetFrontStrByCondition(condition, "\n"), "\r");
    if (condition.empty()) {
        // An empty text is in every line: the whole file would go.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused an empty condition for %s", file_path.c_str());
        return false;
    }
    BlFile::BlFileEditLock lock(file_path);
    if (!lock.Locked()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lock %s failed, errno = %d", file_path.c_str(), lock.error());
        return false;
    }
    std::string content;
    const int read_error = ReadWholeFile(file_path, &content);
    if (read_error != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "read %s failed, errno = %d", file_path.c_str(), read_error);
        return false;
    }
    const std::vector<FileLine> lines = SplitLines(content);
    std::vector<FileLine> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find(condition) == std::string::npos) kept.push_back(lines[i]);
    }
    if (kept.size() == lines.size()) return true;
    const int err = BlFile::BlFileReplace(file_path, JoinLines(kept), 0644);
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "rewrite %s failed, errno = %d", file_path.c_str(), err);
        return false;
    }
    return true;
}

bool DelFileLineByCondition(const char* ifname, const char* str_condition) {
    if (ifname == NULL || str_condition == NULL || !netinternal::IsIPv4Text(str_condition)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused address [%s]", str_condition ? str_condition : "(null)");
        return false;
    }
    const std::string path = ifname;
    const std::string ip = str_condition;
    BlFile::BlFileEditLock lock(path);
    if (!lock.Locked()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lock %s failed, errno = %d", path.c_str(), lock.error());
        return false;
    }
    std::string content;
    const int read_error = ReadWholeFile(path, &content);
    if (read_error != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "read %s failed, errno = %d", path.c_str(), read_error);
        return false;
    }
    // The address is compared with each IPADDR<n> value as a whole: not a
    // pattern, not a prefix (10.0.0.1 is not 10.0.0.12), and never with other
    // keys that may hold the same address (GATEWAY, DNS1).
    const std::vector<FileLine> lines = SplitLines(content);
    std::set<std::string> suffixes;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string suffix;
        if (KeySuffix(lines[i].key, "IPADDR", &suffix) && lines[i].value == ip) suffixes.insert(suffix);
    }
    if (suffixes.empty()) return true;
    std::vector<FileLine> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string suffix;
        const bool address = KeySuffix(lines[i].key, "IPADDR", &suffix) && lines[i].value == ip;
        const bool mask = (KeySuffix(lines[i].key, "NETMASK", &suffix) || KeySuffix(lines[i].key, "PREFIX", &suffix)) &&
                          suffixes.count(suffix) != 0;
        if (!address && !mask) kept.push_back(lines[i]);
    }
    const int err = BlFile::BlFileReplace(path, JoinLines(kept), 0644);
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "delete [%s] line failed", ip.c_str());
        return false;
    }
    return true;
}

bool DeleteNicIpaddrRecord(std::string config_dir, std::string ip_addr) {
    std::vector<std::string> files;
    if (!BlDirectory::BlGetFileNameList(config_dir, &files)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get file nam list failed");
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i];
        const std::string::size_type slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.find("ifcfg-") == std::string::npos || name[0] == '.') continue;
        if (!DelFileLineByCondition(path.c_str(), ip_addr.c_str())) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "delete record ip (%s) failed", ip_addr.c_str());
            return false;
        }
    }
    return true;
}

bool DelIPInfoFromFileForRH7(const char* ifname, const char* ip_addr) {
    (void)ifname;
    const std::string dir = BlSysPaths::Get(kNetworkScriptsDir);
    if (!BlDirectory::BlDirIsExist(dir)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dir %s is not exist , so return ", dir.c_str());
        return true;
    }
    return DeleteNicIpaddrRecord(dir, ip_addr ? ip_addr : "");
}

int DelIpAdressByReSetReg(const std::string& ip_addr, const std::string& net_mask, const std::string& gate_way,
                          bool is_dhcp) {
    (void)ip_addr;
    (void)net_mask;
    (void)gate_way;
    (void)is_dhcp;
    return 0;
}

namespace NetWorkMgt {

bool AddIP(std::string mac, std::string ip, std::string mask, std::string gateway, bool is_update_conf) {
    (void)is_update_conf;
    if (!netinternal::IsIPv4Text(ip) || !netinternal::IsIPv4Text(mask) || !netinternal::IsIPv4Text(gateway)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused values [%s] [%s] [%s]", ip.c_str(), mask.c_str(),
                 gateway.c_str());
        return false;
    }
    std::string major;
    if (!GetAdapterMajorNameByMac(mac, major)) return false;
    std::vector<BlNicInfo> nics;
    if (!ScanAllNetWorkInfo(nics)) return false;
    bool any_alias = false;
    unsigned long largest = 0;
    for (size_t n = 0; n < nics.size(); ++n) {
        if (nics[n].name != major) continue;
        for (size_t a = 0; a < nics[n].ipinfo_list.size(); ++a) {
            const std::string& label = nics[n].ipinfo_list[a].ifname;
            const std::string::size_type colon = label.find(':');
            if (colon == std::string::npos) continue;
            const std::string number = label.substr(colon + 1);
            // Only a plain decimal number is an alias number ("eth0:web",
            // "eth0:-1", "eth0:2x" are not).
            if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "alias [%s] has no number", label.c_str());
                return false;
            }
            const unsigned long value = strtoul(number.c_str(), NULL, 10);
            if (!any_alias || value > largest) largest = value;
            any_alias = true;
        }
        break;
    }
    char alias[64];
    snprintf(alias, sizeof(alias), "%s:%lu", major.c_str(), any_alias ? largest + 1 : 0UL);
    if (!AddIPAddr(alias, ip.c_str(), mask.c_str())) return false;
    for (size_t n = 0; n < nics.size(); ++n) {
        if (nics[n].macaddr != mac) continue;
        for (size_t g = 0; g < nics[n].gateway_list.size(); ++g) {
            if (nics[n].gateway_list[g].gateway == gateway) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "the gateway[%s] in nic[%s] is exist", gateway.c_str(),
                         major.c_str());
                return true;
            }
        }
        break;
    }
    AddGatewayInfo(gateway.c_str(), ip.c_str(), mask.c_str(), IsDefaultGateWayExist(major));
    return true;
}

bool DelIP(std::string mac, std::string ip, std::string mask, std::string gateway, bool is_update_conf) {
    (void)mask;
    (void)gateway;
    (void)is_update_conf;
    if (!netinternal::IsIPv4Text(ip)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused address [%s]", ip.c_str());
        return false;
    }
    std::vector<BlNicInfo> nics;
    if (!ScanAllNetWorkInfo(nics)) return false;
    std::string subname;
    std::string found_mask;
    for (size_t n = 0; n < nics.size(); ++n) {
        if (nics[n].macaddr != mac) continue;
        for (size_t a = 0; a < nics[n].ipinfo_list.size(); ++a) {
            if (nics[n].ipinfo_list[a].ip == ip) {
                subname = nics[n].ipinfo_list[a].ifname;
                found_mask = nics[n].ipinfo_list[a].mask;
            }
        }
    }
    if (!subname.empty() && !DeleteExactIPv4(subname, ip, PrefixLength(found_mask))) return false;
    return DelIPInfoFromFileForRH7(subname.c_str(), ip.c_str());
}

bool DelAllIPs() { return false; }

}  // namespace NetWorkMgt

}  // namespace bl
