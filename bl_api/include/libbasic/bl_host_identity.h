// The host's addresses and disks: testing an IP address text, testing whether
// a local address and port can still be bound, and reading a disk's serial
// number. These belong to bl::BlFunction beside the process helpers.
#ifndef LIBBASIC_BL_HOST_IDENTITY_H
#define LIBBASIC_BL_HOST_IDENTITY_H

#include <string>

namespace bl {

namespace BlRegex {
// True when the POSIX extended regular expression matches somewhere in the
// content (anchors in the pattern decide whether the whole text must match);
// false when it does not, or when the pattern does not compile.
bool MatchConent(const std::string& content, const std::string& pattern);
}  // namespace BlRegex

namespace BlFunction {

// A text holding ':' is valid when the system's IPv6 parser takes it; any
// other text when it is four dotted decimal octets (0-255; a one-digit 0
// only in the last three, 000 in the first; three-digit forms may begin with
// 0, two-digit forms may not).
bool IsValidIP(const std::string& ip);

// True when a stream socket cannot be bound to the address and port ("in
// use"); false when the bind succeeded (the socket is closed again). A port
// outside 0-65535 or an address that is no IPv4 or IPv6 address text is
// refused before any socket call and reported as in use.
bool CheckPortIsInUse(const std::string& server_ip, int server_port);

// The serial number of the disk at the device path, as the disk's identify
// block gives it (20 characters cut at the first NUL, padding kept); empty
// when the device cannot be opened or has no identify block.
std::string BlGetHardDiskIDByName(const std::string& dev_name);

// The serial number of the disk that holds the system volume
// (BlSysInfo::GetSystemVolume, then BlDisk::VolumeGetDiskSerial); empty when
// it cannot be told.
std::string BlGetHardDiskID();

}  // namespace BlFunction
}  // namespace bl

#endif  // LIBBASIC_BL_HOST_IDENTITY_H
