/*
 * Validates IP addresses, tests whether a port can be taken and reads disk serial numbers.
 * IsValidIP uses inet_pton for text with a colon and a pattern for the rest, while the port check
 * uses inet_pton for both families before it tries a real socket set-up. A serial comes from the
 * drive's identify data for a named device, or through BlDisk for the system volume.
 */
#include "libbasic/bl_host_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <netinet/in.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "libbasic/bl_disk.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_network.h"
#include "libbasic/bl_system_volume.h"

namespace bl {

namespace {

const char kIPv4Pattern[] =
    "^(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])$";

// The identify block is 256 16-bit words; the serial number is words 10-19.
const size_t kIdentifyLen = 512;
// Both are in bytes: word 10 starts at byte 20, and ten words take 20 bytes.
const size_t kSerialOffset = 20;
const size_t kSerialLen = 20;

bool ParsesAs(int family, const std::string& ip) {
    // Sized for the larger family; an IPv4 address fills only 4 of its 16 bytes.
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(family, ip.c_str(), addr) == 1;
}

}  // namespace

// Finds the pattern anywhere in the content unless it is anchored with ^ and $. A pattern that
// does not compile gives false, the same as no match.
bool BlRegex::MatchConent(const std::string& content, const std::string& pattern) {
    regex_t reg;
    if (regcomp(&reg, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    const bool matched = regexec(&reg, content.c_str(), 0, nullptr, 0) == 0;
    regfree(&reg);
    return matched;
}

namespace BlFunction {

bool IsValidIP(const std::string& ip) {
    if (ip.find(':') != std::string::npos) return ParsesAs(AF_INET6, ip);
    return BlRegex::MatchConent(ip, kIPv4Pattern);
}

bool CheckPortIsInUse(const std::string& server_ip, int server_port) {
    // Only a real address and port may reach the socket layer: its set-up
    // takes other values for a unix-socket path, which it would bind (and
    // clear a stale socket file for).
    const bool v6 = ParsesAs(AF_INET6, server_ip);
    if (server_port < 0 || server_port > 65535 || (!v6 && !ParsesAs(AF_INET, server_ip))) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid address or port: %s:%d", server_ip.c_str(), server_port);
        // Bad input counts as in use, so a caller looking for a free port does not pick it.
        return true;
    }
    BlNetwork net;
    net.NetSetCommWay(1);
    const int rc = v6 ? net.NetInitV6(server_ip.c_str(), server_port) : net.NetInitV4(server_ip.c_str(), server_port);
    // Any failed set-up counts as in use, not just an address that is already taken.
    return rc != 0;
}

std::string BlGetHardDiskIDByName(const std::string& dev_name) {
    const int fd = open(dev_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string();
    unsigned char identify[kIdentifyLen];
    memset(identify, 0, sizeof(identify));
    const int rc = ioctl(fd, HDIO_GET_IDENTITY, identify);
    close(fd);
    if (rc != 0) return std::string();
    const char* serial = reinterpret_cast<const char*>(identify + kSerialOffset);
    // The field has no terminator when all 20 bytes are used, so the length is bounded here.
    // Padding blanks are kept.
    return std::string(serial, strnlen(serial, kSerialLen));
}

std::string BlGetHardDiskID() {
    const std::string sys_volume_name = BlSysInfo::GetSystemVolume();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "sys_volume_name:%s", sys_volume_name.c_str());
    return BlDisk::VolumeGetDiskSerial(sys_volume_name);
}

}  // namespace BlFunction
}  // namespace bl
