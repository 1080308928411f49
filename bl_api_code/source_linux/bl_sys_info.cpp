/*
 * Collects facts about the Linux host: a distribution code, processor load, memory, disk and
 * network totals, uname texts and a digest of the network addresses. For the code, GetOsType asks
 * GetLinuxOsType, which gathers release and machine text, has GetOsVerion split the release text
 * into a name and numbers, and passes the numbers to the GetSpecificVersion function for that
 * name. Load and network speed are differences between two samples, so those calls block for about
 * a second. Nothing is kept between calls.
 */
#include "libbasic/bl_sys_info.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "libbasic/bl_disk.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_md5.h"
#include "libbasic/bl_net_config.h"
#include "libbasic/bl_nic.h"
#include "libbasic/bl_sys_paths.h"

namespace bl {
namespace BlSysInfo {

namespace {

void PrintLine(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void ReportCommand(const std::string& command, bool ok, const std::string& output, const char* ok_separator) {
    if (ok) {
        PrintLine("execute cmd: " + command + ok_separator + "the output is: " + output);
    } else {
        PrintLine("execute cmd: " + command + " failed,the output is: " + output);
    }
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    *content = text.str();
    return true;
}

// The leading decimal digits of a part; false when it has none or the number
// does not fit an int.
bool LeadingNumber(const std::string& part, int* value) {
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    if (digits == 0) return false;
    // strtol reports overflow only through errno and does not reset it on success, so a stale
    // value would reject a good number.
    errno = 0;
    const long number = strtol(part.substr(0, digits).c_str(), nullptr, 10);
    if (errno != 0 || number > INT_MAX) return false;
    *value = static_cast<int>(number);
    return true;
}

// Red Hat and CentOS: the family base plus the minor release. Minor releases
// of 10 and above exist (5.10, 5.11, 6.10) but base + minor would name
// another family's value (300 + 10 is 7.0): they give the family's base.
int WithMinor(int base, int minor) {
    if (minor < 0) return 0;
    // With base 300, minor 9 gives 309, while minor 10 falls through and gives 300.
    if (minor <= 9) return base + minor;
    return base;
}

uint64_t MemValue(const std::map<std::string, uint64_t>& values, const char* key) {
    const std::map<std::string, uint64_t>::const_iterator found = values.find(key);
    return found == values.end() ? 0 : found->second;
}

std::string ShellText(const char* line) {
    std::string output;
    BlFunction::ExeSystem(line, &output);
    return output;
}

}  // namespace

std::string GetProgramDataDir() { return "/etc/opt/"; }

std::string GetSystemName() {
    char name[1024];
    memset(name, 0, sizeof(name));
    // The zeroed last byte stays out of reach, since gethostname need not terminate a name it had
    // to cut. On failure the result is empty.
    gethostname(name, sizeof(name) - 1);
    return std::string(name);
}

int GetOsType() {
    const int type = GetLinuxOsType();
    // Only 0, the unknown answer, becomes LINUX_GENERIC; the -1 for an unreadable release file
    // passes through to the caller.
    return type == 0 ? static_cast<int>(LINUX_GENERIC) : type;
}

int GetLinuxOsType() {
    // The agent runs as root: the description is asked for directly, never
    // through sudo (which may be missing or want a terminal).
    const std::string lsb_command = "lsb_release -d";
    std::string output;
    const bool lsb_ok = BlFunction::ExeSystem(lsb_command, &output);
    ReportCommand(lsb_command, lsb_ok, output, ",");
    if (!lsb_ok) PrintLine("try another cmd");

    // A description without a dot holds no usable version, so the release file replaces it even
    // though the command worked. If that file is missing too, the answer is -1.
    if (!lsb_ok || output.find('.') == std::string::npos) {
        const std::string release_command = "cat /etc/redhat-release";
        const bool read = ReadWholeFile(BlSysPaths::Get("/etc/redhat-release"), &output);
        if (!read) output.clear();
        ReportCommand(release_command, read, output, " ,");
        if (!read) return -1;
    }

    // Kept apart from the release text: the kernel version's dots must not
    // become release numbers.
    const std::string uname_command = "uname -a";
    std::string uname_output;
    const bool uname_ok = BlFunction::ExeSystem(uname_command, &uname_output);
    ReportCommand(uname_command, uname_ok, uname_output, ",");
    // Stays 0 when uname fails, and the GetSpecificVersion functions turn 0 into the unknown
    // answer.
    int version_bit = 0;
    if (uname_ok) {
        if (uname_output.find("x86_64") != std::string::npos) {
            version_bit = 64;
        } else if (uname_output.find("aarch64") != std::string::npos) {
            version_bit = 164;
        } else if (uname_output.find("aarch32") != std::string::npos) {
            version_bit = 132;
        } else {
            version_bit = 32;
        }
    }

    std::string release;
    std::vector<int> versions;
    GetOsVerion(output, release, versions);
    if (release.empty()) {
        PrintLine("can't get the out_release_version");
        return 0;
    }
    if (release == "Ubuntu") return GetSpecificVersionUbuntu(versions, version_bit);
    if (release == "Red Hat") return GetSpecificVersionRedHat(versions, version_bit);
    if (release == "CentOS") return GetSpecificVersionCentOS(versions, version_bit);
    if (release == "Kylin") return GetSpecificVersionKylin(versions, version_bit);
    return 0;
}

// Splits the text at spaces and each word holding a dot at its dots, then appends the leading
// number of each part: "CentOS Linux release 7.9.2009 (Core)" gives 7, 9, 2009. Both outputs must
// arrive empty, because numbers are appended and the name is left alone when nothing matches.
void GetOsVerion(std::string in_os_info, std::string& out_release_version, std::vector<int>& out_version_list) {
    std::string::size_type start = 0;
    while (start <= in_os_info.size()) {
        std::string::size_type blank = in_os_info.find(' ', start);
        if (blank == std::string::npos) blank = in_os_info.size();
        const std::string word = in_os_info.substr(start, blank - start);
        if (word.find('.') != std::string::npos) {
            std::string::size_type part_start = 0;
            while (part_start <= word.size()) {
                std::string::size_type dot = word.find('.', part_start);
                if (dot == std::string::npos) dot = word.size();
                int value = 0;
                if (LeadingNumber(word.substr(part_start, dot - part_start), &value)) {
                    out_version_list.push_back(value);
                }
                part_start = dot + 1;
            }
        }
        start = blank + 1;
    }
    // These tests do not exclude each other: the last match wins, so a text naming both Red Hat
    // and CentOS ends as CentOS.
    if (in_os_info.find("Ubuntu") != std::string::npos) out_release_version = "Ubuntu";
    if (in_os_info.find("Red Hat") != std::string::npos) out_release_version = "Red Hat";
    if (in_os_info.find("CentOS") != std::string::npos) out_release_version = "CentOS";
    if (in_os_info.find("Kylin") != std::string::npos) out_release_version = "Kylin";
}

int GetSpecificVersionRedHat(std::vector<int> out_version_list, int version_bit) {
    if (out_version_list.size() < 2 || version_bit <= 32) return 0;
    int base;
    switch (out_version_list[0]) {
        case 6: base = LINUX_REDHAT_6_0_64; break;
        case 7: base = LINUX_REDHAT_7_0_64; break;
        case 5: base = LINUX_REDHAT_5_0_64; break;
        default: return 0;
    }
    return WithMinor(base, out_version_list[1]);
}

int GetSpecificVersionCentOS(std::vector<int> out_version_list, int version_bit) {
    if (out_version_list.size() < 2 || version_bit < 32) return 0;
    // Only 32 selects the 32-bit codes; 164, set for aarch64, takes the same codes as 64.
    const bool narrow = version_bit == 32;
    int base;
    switch (out_version_list[0]) {
        case 6: base = narrow ? LINUX_CENTOS_6_0_32 : LINUX_CENTOS_6_0_64; break;
        case 7: base = narrow ? LINUX_CENTOS_7_0_32 : LINUX_CENTOS_7_0_64; break;
        case 5: base = narrow ? LINUX_CENTOS_5_0_32 : LINUX_CENTOS_5_0_64; break;
        default: return 0;
    }
    return WithMinor(base, out_version_list[1]);
}

int GetSpecificVersionUbuntu(std::vector<int> out_version_list, int version_bit) {
    if (out_version_list.size() < 2 || version_bit < 32) return 0;
    const int major = out_version_list[0];
    const int minor = out_version_list[1];
    // The offset is the release's place in the run 12.04, 14.04, 14.10, 16.04, 16.10, so both
    // Ubuntu enum series must keep that order without gaps. 16.04 arrives as 16 and 4 and gets
    // offset 3.
    int offset;
    if (major == 12 && minor == 4) {
        offset = 0;
    } else if (major == 14 && minor == 4) {
        offset = 1;
    } else if (major == 14 && minor == 10) {
        offset = 2;
    } else if (major == 16 && minor == 4) {
        offset = 3;
    } else if (major == 16 && minor == 10) {
        offset = 4;
    } else {
        return 0;
    }
    return (version_bit == 32 ? LINUX_UBUNTU_12_04_32 : LINUX_UBUNTU_12_04_64) + offset;
}

int GetSpecificVersionKylin(std::vector<int> out_version_list, int version_bit) {
    if (out_version_list.size() < 2 || version_bit != 164) return 0;
    return out_version_list[0] == 4 && out_version_list[1] == 0 ? static_cast<int>(LINUX_KYLYN_4_0_164) : 0;
}

// Reads the first line of /proc/stat, the sum over all processors. True means only that the file
// could be opened. The name is appended to, so pass a fresh CpuInfo for each sample.
bool GetCpuStat(CpuInfo* cpu_stat) {
    if (cpu_stat == nullptr) return false;
    FILE* file = fopen(BlSysPaths::Get("/proc/stat").c_str(), "re");
    if (file == nullptr) return false;
    char line[256];
    memset(line, 0, sizeof(line));
    if (fgets(line, sizeof(line), file) != nullptr) {
        char name[32];
        memset(name, 0, sizeof(name));
        unsigned long long v[10] = {0};
        const int fields = sscanf(line, "%31s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", name, &v[0], &v[1],
                                  &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
        if (fields >= 1) cpu_stat->name += name;
        uint64_t* const counters[10] = {&cpu_stat->user,    &cpu_stat->nice,    &cpu_stat->system, &cpu_stat->idle,
                                        &cpu_stat->iowait,  &cpu_stat->irq,     &cpu_stat->softirq, &cpu_stat->steal,
                                        &cpu_stat->guest,   &cpu_stat->guest_nice};
        // fields counts the name too, so fields - 1 counters were parsed. A line with seven
        // numbers gives fields 8, fills user to softirq and leaves the rest as they were.
        for (int i = 0; i < 10 && i < fields - 1; ++i) *counters[i] = v[i];
    }
    fclose(file);
    return true;
}

// Returns the busy share in percent over about one second, or -1 when either sample cannot be
// taken. Time in iowait counts as busy, because only idle is subtracted.
int GetCpuRate() {
    CpuInfo first;
    if (!GetCpuStat(&first)) return -1;
    BlFunction::BlMSleep(1000);
    CpuInfo second;
    if (!GetCpuStat(&second)) return -1;

    const uint32_t total_first =
        static_cast<uint32_t>(first.user + first.nice + first.system + first.idle + first.iowait + first.irq +
                              first.softirq + first.steal + first.guest + first.guest_nice);
    const uint32_t total_second =
        static_cast<uint32_t>(second.user + second.nice + second.system + second.idle + second.iowait + second.irq +
                              second.softirq + second.steal + second.guest + second.guest_nice);
    // Subtracting in 32 bits keeps the period right when the totals wrap: 4294967290 followed by 5
    // gives 11. Equal totals must be caught before the division below.
    const uint64_t period = static_cast<uint32_t>(total_second - total_first);
    if (period == 0) return 0;
    // Idle time has been seen to step backwards on some kernels, and the
    // counters are not read atomically: a negative idle step counts as none
    // and an idle step beyond the period as all of it, so the rate stays a
    // percentage.
    const uint64_t idle = second.idle >= first.idle ? second.idle - first.idle : 0;
    if (idle >= period) return 0;
    // A period of 400 with 300 idle gives 100 * 100 / 400 = 25.
    return static_cast<int>((period - idle) * 100 / period);
}

int GetCpuNumber() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// Adds up what the interfaces received and sent in about a second. They are paired by position, so
// a changed list order makes pairs drop out.
uint64_t GetNetworkSpeed() {
    std::vector<NicInfo> first;
    BlNic::GetNicInfo(&first);
    BlFunction::BlMSleep(1000);
    std::vector<NicInfo> second;
    BlNic::GetNicInfo(&second);
    uint64_t moved = 0;
    for (size_t i = 0; i < first.size() && i < second.size(); ++i) {
        // A pair of two different interfaces (one came or went in between),
        // or counters that went down (the interface was made anew), tells
        // nothing about this second: it adds nothing rather than a number
        // that wrapped around.
        if (first[i].name != second[i].name) continue;
        const uint64_t before = first[i].recv_size + first[i].trans_size;
        const uint64_t after = second[i].recv_size + second[i].trans_size;
        if (after >= before) moved += after - before;
    }
    return moved;
}

// Returns true even when the file cannot be read; the outputs are then 0, as for a missing key.
// Either pointer may be null.
bool GetMemInfo(uint64_t* mem_total, uint64_t* mem_free) {
    std::map<std::string, uint64_t> values;
    std::ifstream file(BlSysPaths::Get("/proc/meminfo").c_str());
    std::string line;
    while (std::getline(file, line)) {
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos) continue;
        unsigned long long kib = 0;
        // The conversion skips the padding and stops before the unit: "MemTotal: 2048 kB" is
        // stored as 2048 * 1024 = 2097152 bytes.
        if (sscanf(line.c_str() + colon + 1, "%llu", &kib) != 1) continue;
        const std::string key = line.substr(0, colon);
        if (values.find(key) == values.end()) values[key] = kib * 1024;
    }
    if (mem_total != nullptr) *mem_total = MemValue(values, "MemTotal");
    // Buffers and page cache count as free because the kernel can reclaim much of them on demand:
    // 100, 20 and 30 kB give 153600 bytes.
    if (mem_free != nullptr) {
        *mem_free = MemValue(values, "MemFree") + MemValue(values, "Buffers") + MemValue(values, "Cached");
    }
    return true;
}

bool GetStorageInfo(uint64_t* total_size, uint64_t* free_size) {
    std::vector<DiskInfo> disks;
    BlDisk::GetAllDisksInfo(&disks);
    uint64_t total = 0;
    uint64_t free = 0;
    for (const DiskInfo& disk : disks) {
        total += disk.total_size;
        free += disk.free_size;
    }
    if (total_size != nullptr) *total_size = total;
    if (free_size != nullptr) *free_size = free;
    return true;
}

// Each output may be null. sysname and version are also inputs: a sysname already set is kept, and
// a version already set stays unless os-release has a quoted VERSION line.
bool GetSysInfo(std::string* machine, std::string* processor, std::string* sysname, std::string* release,
                std::string* version) {
    std::ifstream os_release(BlSysPaths::Get("/etc/os-release").c_str());
    std::string line;
    while (os_release && std::getline(os_release, line)) {
        if (line.compare(0, 9, "VERSION=\"") != 0 || version == nullptr) continue;
        // The opening quote is at position 8, so last is 8 when no closing quote follows, and the
        // version becomes empty. For VERSION="7 (Core)" last is 17 and substr(9, 8) gives 7
        // (Core).
        const std::string::size_type last = line.rfind('"');
        *version = last > 8 ? line.substr(9, last - 9) : std::string();
    }
    // The backquotes strip uname's trailing newline and echo -n adds none, so the stored text has
    // no line end.
    if (machine != nullptr) *machine = ShellText("echo -n `uname -m`");
    if (processor != nullptr) *processor = ShellText("echo -n `uname -p`");
    if (sysname != nullptr && sysname->empty()) *sysname = ShellText("echo -n `uname -o`");
    if (release != nullptr) *release = ShellText("echo -n `uname -r`");
    if (version != nullptr && version->empty()) *version = ShellText("echo -n `uname -v`");
    return true;
}

bool SetRandSytemName() { return false; }
bool SetRandSystemNamByReg() { return false; }
bool RebootComputer() { return false; }

// Joins the addresses in scan order, each followed by a semicolon, and hashes the text. Adding,
// removing or reordering interfaces therefore changes the result.
std::string GetFingerPrint() {
    std::vector<BlNicInfo> nics;
    NetWorkMgt::ScanAllNetWorkInfo(nics);
    std::string text;
    for (const BlNicInfo& nic : nics) text += nic.macaddr + ";";
    return BlMd5::GetDataMd5(text.data(), static_cast<int>(text.size()));
}

}  // namespace BlSysInfo
}  // namespace bl
