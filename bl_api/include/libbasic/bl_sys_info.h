// System information queries of the basic library's Linux layer: a namespace
// of stateless functions. Files under /proc and /etc are read through the
// system-path provider (bl_sys_paths.h); the fixed command lines run through
// BlFunction::ExeSystem.
#ifndef LIBBASIC_BL_SYS_INFO_H
#define LIBBASIC_BL_SYS_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "libbasic/bl_system_volume.h"

namespace bl {

// Operating-system types. The Red Hat and CentOS values are bases to which
// the minor release (1-9) is added: CentOS 7.9 on x86-64 is 219.
enum OzmOsType {
    OTHER_OS = 0,
    WINXP_X32,
    WINXP_X64,
    WIN_SERVER_03_X32,
    WIN_SERVER_03_X64,
    WIN_SERVER_03_X32_R2,
    WIN_SERVER_03_X64_R2,
    WIN7_X32,
    WIN7_X64,
    WIN_SERVER_08_X32,
    WIN_SERVER_08_X64,
    WIN_SERVER_08_X32_R2,
    WIN_SERVER_08_X64_R2,
    WIN8_X32,
    WIN8_X64,
    WIN8_1_X32,
    WIN8_1_X64,
    WIN_SERVER_12_X32,
    WIN_SERVER_12_X64,
    WIN_SERVER_12_X32_R2,
    WIN_SERVER_12_X64_R2,
    WIN10_X32,
    WIN10_X64,
    WIN_SERVER_16_X32,
    WIN_SERVER_16_X64,
    WIN_2000,
    WIN_VISTIA_X32,
    WIN_VISITA_X64,

    LINUX_CENTOS_6_0_32 = 100,
    LINUX_CENTOS_7_0_32 = 110,
    LINUX_CENTOS_5_0_32 = 120,
    LINUX_UBUNTU_12_04_32 = 150,
    LINUX_UBUNTU_14_04_32 = 151,
    LINUX_UBUNTU_14_10_32 = 152,
    LINUX_UBUNTU_16_04_32 = 153,
    LINUX_UBUNTU_16_10_32 = 154,
    LINUX_CENTOS_6_0_64 = 200,
    LINUX_CENTOS_7_0_64 = 210,
    LINUX_CENTOS_5_0_64 = 220,
    LINUX_UBUNTU_12_04_64 = 250,
    LINUX_UBUNTU_14_04_64 = 251,
    LINUX_UBUNTU_14_10_64 = 252,
    LINUX_UBUNTU_16_04_64 = 253,
    LINUX_UBUNTU_16_10_64 = 254,
    LINUX_REDHAT_6_0_64 = 300,
    LINUX_REDHAT_7_0_64 = 310,
    LINUX_REDHAT_5_0_64 = 320,
    LINUX_REDHAT_5_0_32 = 330,
    LINUX_REDHAT_6_0_32 = 340,
    LINUX_REDHAT_7_0_32 = 350,
    LINUX_KYLYN_4_0_164 = 400,
    LINUX_KYLYN_4_0_64 = 410,
    LINUX_GENERIC = 500,
};

// One line of /proc/stat, in clock ticks.
struct CpuInfo {
    CpuInfo()
        : user(0), nice(0), system(0), idle(0), iowait(0), irq(0), softirq(0), steal(0), guest(0),
          guest_nice(0) {}

    std::string name;  // the line's first word; a reading appends to it
    uint64_t user;
    uint64_t nice;
    uint64_t system;
    uint64_t idle;
    uint64_t iowait;
    uint64_t irq;
    uint64_t softirq;
    uint64_t steal;
    uint64_t guest;
    uint64_t guest_nice;
};

namespace BlSysInfo {

// The file name of the running program's executable (the text after the last
// '/' of the /proc/<pid>/exe link), or "" when it cannot be determined; the
// reason then goes to standard output as one line.
std::string GetProgramName();

// "/etc/opt/".
std::string GetProgramDataDir();
// The host name (at most 1023 characters).
std::string GetSystemName();

// GetLinuxOsType with 0 (not recognised) replaced by LINUX_GENERIC; -1 passes
// through.
int GetOsType();
// The OzmOsType of this host from the release description (lsb_release -d,
// else /etc/redhat-release) and the processor width (uname -a); 0 when the
// release is not recognised, -1 when no release text can be read. Each step
// is reported on standard output.
int GetLinuxOsType();
// The release family ("Ubuntu", "Red Hat", "CentOS", "Kylin"; a later one in
// that order wins when the text names several) and, appended, the numbers of
// every dotted word of the text (words split at blanks, parts at '.'; a part
// is read by its leading digits and skipped when it has none).
void GetOsVerion(std::string in_os_info, std::string& out_release_version, std::vector<int>& out_version_list);
// The OzmOsType of a version list (major, minor, ...) and a processor width
// (32, 64, 132 for aarch32, 164 for aarch64); 0 when not recognised. A Red Hat
// or CentOS minor release of 10 or more gives the family's base value.
int GetSpecificVersionRedHat(std::vector<int> out_version_list, int version_bit);
int GetSpecificVersionCentOS(std::vector<int> out_version_list, int version_bit);
int GetSpecificVersionUbuntu(std::vector<int> out_version_list, int version_bit);
int GetSpecificVersionKylin(std::vector<int> out_version_list, int version_bit);

// The first line of /proc/stat; false when it cannot be opened.
bool GetCpuStat(CpuInfo* cpu_stat);
// The busy percentage (0-100) over one second; -1 when /proc/stat cannot be
// read. Blocks the caller for that second.
int GetCpuRate();
// The number of online processors.
int GetCpuNumber();
// Bytes moved over the interfaces of BlNic::GetNicInfo in one second. Blocks
// the caller for that second.
uint64_t GetNetworkSpeed();

// From /proc/meminfo, in bytes: the total, and free plus buffers plus page
// cache. Always true; a value that cannot be read counts as 0.
bool GetMemInfo(uint64_t* mem_total, uint64_t* mem_free);
// The sums of the disk inventory's sizes (BlDisk::GetAllDisksInfo). Always
// true.
bool GetStorageInfo(uint64_t* total_size, uint64_t* free_size);
// The release version from /etc/os-release ("VERSION=" with quotes) and the
// uname texts; `sysname` is filled only when empty on entry, `version` from
// uname -v only when os-release gave none. Always true.
bool GetSysInfo(std::string* machine, std::string* processor, std::string* sysname, std::string* release,
                std::string* version);

// Not available on Linux: do nothing and return false.
bool SetRandSytemName();
bool SetRandSystemNamByReg();
bool RebootComputer();

// The host fingerprint: MD5 (32 upper-case hex characters) over every
// interface's hardware address of the network inventory, each followed by
// ';', in inventory order. It changes whenever an interface appears or goes
// (a veth at a container start, a bridge), and the addresses it is built
// from can be seen by anyone on the network segment: it tells hosts apart, it
// proves nothing.
std::string GetFingerPrint();

}  // namespace BlSysInfo
}  // namespace bl

#endif  // LIBBASIC_BL_SYS_INFO_H
