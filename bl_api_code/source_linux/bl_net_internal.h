// Helpers shared by the read and write sides of the network configuration.
#ifndef BL_API_CODE_SOURCE_LINUX_BL_NET_INTERNAL_H
#define BL_API_CODE_SOURCE_LINUX_BL_NET_INTERNAL_H

#include <cstdint>
#include <string>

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

}  // namespace netinternal
}  // namespace bl

#endif  // BL_API_CODE_SOURCE_LINUX_BL_NET_INTERNAL_H
