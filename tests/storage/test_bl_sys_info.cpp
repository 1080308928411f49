// System information: the OS release table from recorded lsb_release and
// uname output and RHEL 6 / RHEL 7 release files, CPU and network rates from
// /proc files that hand out two readings, memory, storage, host name and the
// host fingerprint of a namespace's interfaces.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_info.h"
#include "libbasic/bl_sys_paths.h"
#include "netns_fixture.h"
#include "storage_fixtures.h"

namespace {

// Runs the system-information calls against prepared surroundings and compares the results with
// fixed values. Input files go under a temporary root that a BlSysRootScope puts in place of the
// real one, and command output comes from a BlScriptedRunner; both must be alive while the call
// runs. For rates, a ReadingsFile feeds the call from a second thread while it reads. The
// host-name check and the later fingerprint checks use real kernel namespaces instead and are
// skipped without root.
typedef std::vector<std::string> Argv;
using storagetest::WriteFile;

// A system file made a FIFO that hands out one text per opening, in order:
// the two readings of a rate without any race on the one second between
// them. Each text is handed out only once its reader has come and the
// previous reader has gone.
class ReadingsFile {
public:
    // The path must contain a slash, since the part before it is created as the directory. mkfifo
    // fails if something already exists at the path; then ok() is false and no thread starts.
    ReadingsFile(const std::string& path, const std::vector<std::string>& texts) : _path(path), _stop(false) {
        const std::string::size_type slash = path.rfind('/');
        storagetest::Shell("mkdir -p '" + path.substr(0, slash) + "'");
        _ok = mkfifo(path.c_str(), 0600) == 0;
        // The texts are captured by value because the caller's list may be gone while the thread
        // still runs.
        if (_ok) _thread = std::thread([this, texts] { Feed(texts); });
    }
    ~ReadingsFile() {
        // Set before the FIFO is opened, so that a writer released by that opening finds the flag
        // at its next check.
        _stop = true;
        // Lets a writer still waiting for its reader go on, and end.
        const int fd = open(_path.c_str(), O_RDONLY | O_NONBLOCK);
        // The read end stays open until the thread has ended. Closed earlier, it could leave the
        // writer writing to a FIFO without a reader, and SIGPIPE would end the whole test process.
        if (_thread.joinable()) _thread.join();
        if (fd >= 0) close(fd);
    }
    bool ok() const { return _ok; }

private:
    // Runs on the object's own thread and ends after the last text. There must be as many texts as
    // the code under test makes openings: a further blocking opening would wait for a writer that
    // does not come.
    void Feed(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            if (_stop) return;
            // Blocks until a reader opens the FIFO, which is what holds a text back until it is
            // asked for.
            const int fd = open(_path.c_str(), O_WRONLY);
            if (fd < 0) return;
            // The texts are far smaller than a pipe's buffer, so the write completes without
            // waiting for the reader to take the data.
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                close(fd);
                return;
            }
            // Closing the write end gives the reader its end of file.
            close(fd);
            // Until the reader has closed, a new opening would be its.
            for (;;) {
                if (_stop) return;
                // A non-blocking open for writing fails with ENXIO exactly when nobody has the
                // FIFO open for reading. A probe that succeeds is closed at once, because holding
                // it would keep the reader from seeing end of file.
                const int probe = open(_path.c_str(), O_WRONLY | O_NONBLOCK);
                if (probe < 0 && errno == ENXIO) break;
                if (probe >= 0) close(probe);
                usleep(1000);
            }
        }
    }

    std::string _path;
    // Atomic because the destructor sets it on one thread while Feed reads it on another.
    std::atomic<bool> _stop;
    bool _ok;
    std::thread _thread;
};

// ------------------------------------------------------------ OS release

struct OsCase {
    const char* name;
    int lsb_exit;       // -1: lsb_release cannot be started at all
    const char* lsb;    // its output
    const char* redhat_release;  // null: no file
    int uname_exit;     // -1: uname cannot be started
    const char* uname;
    // Expected from GetLinuxOsType: 0 for a release or machine it has no number for, -1 when there
    // is no release text.
    int type;
    // Expected from GetOsType. It equals type except that 0 becomes 500; -1 stays -1.
    int os_type;
};

// The Ubuntu rows use this el7 line too and still get Ubuntu numbers: the distribution comes from
// the release text, and the uname line matters for the machine type.
const char kUNAME_EL7[] = "Linux db7 3.10.0-1160.el7.x86_64 #1 SMP Tue Aug 18 14:50:17 EDT 2020 x86_64 x86_64 x86_64 "
                          "GNU/Linux\n";
const char kUNAME_EL6[] = "Linux db6 2.6.32-754.35.1.el6.x86_64 #1 SMP Sat Nov 7 12:42:14 UTC 2020 x86_64 x86_64 x86_64 "
                          "GNU/Linux\n";
const char kUNAME_I686[] = "Linux old 2.6.32-754.el6.i686 #1 SMP Tue Jun 19 21:51:20 EDT 2018 i686 i686 i386 GNU/Linux\n";
const char kUNAME_ARM[] = "Linux ky 4.4.131-20200710.kylin.server-generic #kylin SMP aarch64 aarch64 aarch64 GNU/Linux\n";

// Runs both release calls on each row with a fresh root and runner, so that no file or reply
// carries over. The release file is the fallback when lsb_release cannot start, fails, or prints
// no version number.
TEST(SysInfoOs, ReleaseTable) {
    // Among the CentOS 7 rows the last digit follows the minor version: 7.2 gives 212, 7.6 gives
    // 216 and 7.9 gives 219. The minor is not simply added elsewhere, as RHEL 6.9 gives 309 but
    // 6.10 gives 300. A text naming both distributions counts as CentOS, hence 212 for the rebuild
    // row.
    const std::vector<OsCase> cases = {
        {"CentOS 7.9 from lsb_release", 0, "Description:\tCentOS Linux release 7.9.2009 (Core)\n", nullptr, 0,
         kUNAME_EL7, 219, 219},
        {"RHEL 6.10 from the release file", 127, "", "Red Hat Enterprise Linux Server release 6.10 (Santiago)\n", 0,
         kUNAME_EL6, 300, 300},
        {"CentOS 6.10", 0, "Description:\tCentOS release 6.10 (Final)\n", nullptr, 0, kUNAME_EL6, 200, 200},
        {"CentOS 5.11 on 32 bits", 0, "Description:\tCentOS release 5.11 (Final)\n", nullptr, 0, kUNAME_I686, 120,
         120},
        {"RHEL 7.4 on 32 bits", -1, "", "Red Hat Enterprise Linux Server release 7.4 (Maipo)\n", 0, kUNAME_I686, 0,
         500},
        {"RHEL 8.2", 0, "Description:\tRed Hat Enterprise Linux release 8.2 (Ootpa)\n", nullptr, 0, kUNAME_EL7, 0,
         500},
        {"RHEL 6.9, sentence dot", 0, "Description:\tRed Hat Enterprise Linux Server release 6.9 (Santiago).\n",
         nullptr, 0, kUNAME_EL6, 309, 309},
        {"Red Hat and CentOS", 0, "Description:\tCentOS Linux release 7.2.1511, a rebuild of Red Hat 7.2\n", nullptr,
         0, kUNAME_EL7, 212, 212},
        {"Ubuntu 16.04", 0, "Description:\tUbuntu 16.04.7 LTS\n", nullptr, 0, kUNAME_EL7, 253, 253},
        {"Ubuntu 14.10 on 32 bits", 0, "Description:\tUbuntu 14.10\n", nullptr, 0, kUNAME_I686, 152, 152},
        {"Ubuntu 18.04", 0, "Description:\tUbuntu 18.04.6 LTS\n", nullptr, 0, kUNAME_EL7, 0, 500},
        {"Kylin 4.0 on aarch64", 0, "Description:\tKylin 4.0.2\n", nullptr, 0, kUNAME_ARM, 400, 400},
        {"Kylin 4.0 on x86_64", 0, "Description:\tKylin 4.0.2\n", nullptr, 0, kUNAME_EL7, 0, 500},
        {"uname fails", 0, "Description:\tCentOS Linux release 7.9.2009 (Core)\n", nullptr, -1, "", 0, 500},
        {"no release text at all", 127, "", nullptr, 0, kUNAME_EL7, -1, -1},
        {"lsb_release without a number, file from RHEL 7", 0, "Description:\tn/a\n",
         "CentOS Linux release 7.6.1810 (Core) \n", 0, kUNAME_EL7, 216, 216},
    };
    for (const OsCase& c : cases) {
        SCOPED_TRACE(c.name);
        storagetest::TempDir root;
        if (c.redhat_release != nullptr) WriteFile(root.path() + "/etc/redhat-release", c.redhat_release);
        bl::BlSysRootScope scope(root.path());
        bl::BlScriptedRunner runner;
        for (const char* line : {"lsb_release -d", "uname -a"}) {
            const bool lsb = std::string(line) == "lsb_release -d";
            bl::BlScriptedRunner::Reply reply;
            reply.pattern = Argv{"/bin/sh", "-c", line};
            reply.exit_code = lsb ? c.lsb_exit : c.uname_exit;
            // A negative exit code in the table stands for a command that never starts, as opposed
            // to one that runs and fails with 127.
            reply.start_fails = reply.exit_code < 0;
            reply.output = lsb ? c.lsb : c.uname;
            runner.Add(reply);
        }
        EXPECT_EQ(c.type, bl::BlSysInfo::GetLinuxOsType());
        EXPECT_EQ(c.os_type, bl::BlSysInfo::GetOsType());
        // The two scripted commands must be enough: the release file is read without starting a
        // command.
        EXPECT_TRUE(runner.Unmatched().empty());
        // The search looks inside each argument, so sudo within a shell line is found as well.
        for (const Argv& call : runner.Calls()) {
            for (const std::string& arg : call) EXPECT_EQ(std::string::npos, arg.find("sudo")) << arg;
        }
    }
}

TEST(SysInfoOs, ReleaseTextAndWhatIsPrinted) {
    std::string release = "old";
    std::vector<int> versions = {1};
    // The name replaces what was in release, but the numbers are appended: the 1 already there
    // stays in front of 7, 9 and 2009.
    bl::BlSysInfo::GetOsVerion("Description:\tCentOS Linux release 7.9.2009 (Core)\n", release, versions);
    EXPECT_EQ("CentOS", release);
    EXPECT_EQ((std::vector<int>{1, 7, 9, 2009}), versions);
    versions.clear();
    // Stray dots and letters separate numbers without adding any. 99999999999 does not fit an int
    // and is dropped, while the 1 after it is kept.
    bl::BlSysInfo::GetOsVerion("release 6.10 ... v.2 (x.y) 99999999999.1", release, versions);
    EXPECT_EQ((std::vector<int>{6, 10, 2, 1}), versions);

    storagetest::TempDir root;
    WriteFile(root.path() + "/etc/redhat-release", "Red Hat Enterprise Linux Server release 6.10 (Santiago)\n");
    bl::BlSysRootScope scope(root.path());
    bl::BlScriptedRunner runner;
    // Exit code 127 with no output sends the call on to the release file.
    runner.AddShell("lsb_release -d", 127, "");
    runner.AddShell("uname -a", 0, kUNAME_EL6);
    testing::internal::CaptureStdout();
    EXPECT_EQ(300, bl::BlSysInfo::GetLinuxOsType());
    const std::string printed = testing::internal::GetCapturedStdout();
    // The text must match to the byte. The file's content is printed as if from a cat command, and
    // its own newline is followed by the one that ends the message, hence two in a row.
    EXPECT_EQ(std::string("execute cmd: lsb_release -d,the output is: \n"
                          "execute cmd: cat /etc/redhat-release ,the output is: Red Hat Enterprise Linux Server release "
                          "6.10 (Santiago)\n\n"
                          "execute cmd: uname -a,the output is: ") +
                  kUNAME_EL6 + "\n",
              printed);
}

TEST(SysInfoOs, SystemDescription) {
    struct Case {
        const char* name;
        const char* os_release;  // null: no file (RHEL 6)
        const char* sysname_in;
        const char* version;
        const char* sysname;
    };
    // A quoted VERSION in os-release takes precedence over uname -v, and VERSION_ID does not count
    // as VERSION. The value runs from the first quote to the last, so inner quotes survive, and
    // the unquoted line is ignored.
    const std::vector<Case> cases = {
        {"RHEL 6", nullptr, "", "#1 SMP Sat Nov 7 12:42:14 UTC 2020", "GNU/Linux"},
        {"RHEL 7", "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nVERSION_ID=\"7\"\n", "mine",
         "7 (Core)", "mine"},
        {"later line wins", "VERSION=\"1\"\nVERSION=\"2 (\"x\")\"\nVERSION=unquoted\n", "", "2 (\"x\")",
         "GNU/Linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storagetest::TempDir root;
        if (c.os_release != nullptr) WriteFile(root.path() + "/etc/os-release", c.os_release);
        bl::BlSysRootScope scope(root.path());
        bl::BlScriptedRunner runner;
        // The backticks strip uname's newline and echo -n adds none, so the replies carry no line
        // end.
        runner.AddShell("echo -n `uname -m`", 0, "x86_64");
        runner.AddShell("echo -n `uname -p`", 0, "x86_64");
        runner.AddShell("echo -n `uname -o`", 0, "GNU/Linux");
        runner.AddShell("echo -n `uname -r`", 0, "2.6.32-754.35.1.el6.x86_64");
        runner.AddShell("echo -n `uname -v`", 0, "#1 SMP Sat Nov 7 12:42:14 UTC 2020");
        // The presets show which arguments are overwritten: machine, processor and release are
        // replaced, whereas sysname is filled in only when it comes in empty.
        std::string machine = "m", processor = "p", sysname = c.sysname_in, release = "r", version;
        EXPECT_TRUE(bl::BlSysInfo::GetSysInfo(&machine, &processor, &sysname, &release, &version));
        EXPECT_EQ("x86_64", machine);
        EXPECT_EQ("x86_64", processor);
        EXPECT_EQ(c.sysname, sysname);
        EXPECT_EQ("2.6.32-754.35.1.el6.x86_64", release);
        EXPECT_EQ(c.version, version);
        EXPECT_TRUE(runner.Unmatched().empty());
    }
}

// ------------------------------------------------------------ CPU, network

TEST(SysInfoRates, CpuStatOfRhel6AndRhel7Lines) {
    struct Case {
        const char* line;
        // The fourth number on the line.
        uint64_t idle;
        // The tenth number, or 0 when the line has only nine.
        uint64_t guest_nice;
    };
    // RHEL 6 has no guest_nice column.
    const std::vector<Case> cases = {
        {"cpu  8061 0 4418 2397417 1340 12 301 0 0\ncpu0 1 2 3 4 5 6 7 8 9\n", 2397417, 0},
        {"cpu  1205866 1027 428361 98071620 22316 0 3795 0 0 7\n", 98071620, 7},
    };
    for (const Case& c : cases) {
        storagetest::TempDir root;
        WriteFile(root.path() + "/proc/stat", c.line);
        bl::BlSysRootScope scope(root.path());
        bl::CpuInfo info;
        // The label read from the file is appended to the name, so a caller reusing a CpuInfo gets
        // both: x becomes xcpu.
        info.name = "x";
        ASSERT_TRUE(bl::BlSysInfo::GetCpuStat(&info));
        EXPECT_EQ("xcpu", info.name);
        EXPECT_EQ(c.idle, info.idle);
        EXPECT_EQ(c.guest_nice, info.guest_nice);
    }
    // With no /proc/stat, the reading reports false and the rate reports -1, which cannot be
    // confused with an idle machine's 0.
    storagetest::TempDir empty;
    bl::BlSysRootScope scope(empty.path());
    bl::CpuInfo info;
    EXPECT_FALSE(bl::BlSysInfo::GetCpuStat(&info));
    EXPECT_EQ(-1, bl::BlSysInfo::GetCpuRate());
}

// The rate is the non-idle share of the growth in the total, in percent. In the second row the
// total grows by 100 and idle by 40, which leaves 60.
TEST(SysInfoRates, CpuRateOverTwoReadings) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        int rate;
    };
    // Identical readings give a total growth of zero, which must yield 0 and not a division by
    // zero. In the last row the total grows by 90 while idle falls by 10, so 100 busy out of 90 is
    // capped at 100.
    const std::vector<Case> cases = {
        {"identical", "cpu  100 0 50 1000 0 0 0 0 0 0\n", "cpu  100 0 50 1000 0 0 0 0 0 0\n", 0},
        // The total passes 2^32; iowait counts as busy.
        {"busy across the 32-bit total", "cpu  4294967200 0 0 1000 0 0 0 0 0 0\n",
         "cpu  4294967250 0 0 1040 10 0 0 0 0 0\n", 60},
        // Idle stepping backwards would make the rate 111.
        {"idle steps backwards", "cpu  100 0 0 1000 0 0 0 0 0 0\n", "cpu  200 0 0 990 0 0 0 0 0 0\n", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storagetest::TempDir root;
        // Declared after root, so the feeding thread has ended before the directory is removed.
        ReadingsFile stat(root.path() + "/proc/stat", {c.first, c.second});
        ASSERT_TRUE(stat.ok());
        bl::BlSysRootScope scope(root.path());
        EXPECT_EQ(c.rate, bl::BlSysInfo::GetCpuRate());
    }
}

TEST(SysInfoRates, NetworkSpeedPairsTheSameInterfaces) {
    const std::string headings =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    // eth0 moves 2,400 bytes; eth1 was made anew (its counters went down);
    // eth2 appears in the second reading, shifting eth3 by one position.
    const std::string first = headings +
                              "  eth0:12345678 10 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
                              "  eth1:    5000 10 0 0 0 0 0 0 5000 5 0 0 0 0 0 0\n"
                              "  eth3:     100 10 0 0 0 0 0 0 100 5 0 0 0 0 0 0\n";
    // A plain unsigned difference for eth1 would wrap to a huge number, and eth2 has no earlier
    // reading to subtract.
    const std::string second = headings +
                               "  eth0:12347678 20 0 0 0 0 0 0 900 9 0 0 0 0 0 0\n"
                               "  eth1:     100 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                               "  eth2:  999999 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                               "  eth3:     900 10 0 0 0 0 0 0 900 5 0 0 0 0 0 0\n";
    storagetest::TempDir root;
    ReadingsFile dev(root.path() + "/proc/net/dev", {first, second});
    ASSERT_TRUE(dev.ok());
    // Gives the root a directory of virtual interfaces that holds lo and no eth name.
    WriteFile(root.path() + "/sys/devices/virtual/net/lo/uevent", "");
    bl::BlSysRootScope scope(root.path());
    // This is eth0 alone: 2,000 bytes received plus 400 sent. eth3 grows by 1,600 but adds
    // nothing, because it stands at another position in the second reading.
    EXPECT_EQ(2400u, bl::BlSysInfo::GetNetworkSpeed());
}

// ------------------------------------------------------------ memory, storage, names

TEST(SysInfoTotals, MemoryOfRhel6AndRhel7) {
    struct Case {
        const char* name;
        const char* meminfo;
        uint64_t total;
        uint64_t free;
    };
    // Free memory is MemFree plus Buffers plus Cached, in bytes; MemAvailable and SwapCached are
    // left out. In the third row the missing Buffers counts as 0, so 10 + 20 kB gives 30,720
    // bytes. The ull suffixes keep the products from overflowing an int.
    const std::vector<Case> cases = {
        {"RHEL 6",
         "MemTotal:        8061104 kB\nMemFree:          204344 kB\nBuffers:          334160 kB\n"
         "Cached:          6377496 kB\nSwapCached:         1220 kB\nActive:          4191168 kB\n",
         8061104ull * 1024, (204344ull + 334160ull + 6377496ull) * 1024},
        {"RHEL 7",
         "MemTotal:       16266412 kB\nMemFree:          813244 kB\nMemAvailable:   13001204 kB\n"
         "Buffers:            2108 kB\nCached:         11914360 kB\nSwapCached:        58468 kB\n",
         16266412ull * 1024, (813244ull + 2108ull + 11914360ull) * 1024},
        {"no Buffers line", "MemTotal: 1000 kB\nMemFree: 10 kB\nCached: 20 kB\n", 1024000, 30 * 1024},
        {"no file", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storagetest::TempDir root;
        if (c.meminfo != nullptr) WriteFile(root.path() + "/proc/meminfo", c.meminfo);
        bl::BlSysRootScope scope(root.path());
        // Starting from 1 shows that a missing file still writes zeros. The call returns true even
        // then, so its result does not tell the two cases apart.
        uint64_t total = 1, free = 1;
        EXPECT_TRUE(bl::BlSysInfo::GetMemInfo(&total, &free));
        EXPECT_EQ(c.total, total);
        EXPECT_EQ(c.free, free);
    }
}

TEST(SysInfoTotals, StorageSumsTheDisks) {
    const std::string lister = "/test/bl_lsblk";
    // The lister path is shared by the whole process, so it is saved here and put back at the end.
    // The checks between are EXPECTs, which do not leave the test early and skip that.
    const std::string saved = bl::BlStorageSettings::ListerPath();
    bl::BlStorageSettings::SetListerPath(lister);
    {
        bl::BlScriptedRunner runner;
        // The total is 21,474,836,480 + 10,737,418,240 = 32,212,254,720. A size counts whether it
        // is a number or a quoted string; the partition is not added on top of its disk, and the
        // rom drive is left out.
        runner.Add(Argv{lister, "-JOb"}, 0,
                   R"({"blockdevices": [
                     {"name": "sda", "type": "disk", "size": 21474836480, "pttype": "dos", "children": [
                        {"name": "sda1", "type": "part", "size": 1073741824, "fstype": "ext4"}]},
                     {"name": "sdb", "type": "disk", "size": "10737418240", "pttype": "gpt"},
                     {"name": "sr0", "type": "rom", "size": 4096}]})");
        // This listing and the udevadm query both fail, and the totals must come out complete
        // without them.
        runner.Add(Argv{lister, "-p"}, 1, "");
        runner.Add(Argv{"udevadm", "info", "--query=all", "*"}, 1, "");
        uint64_t total = 1, free = 1;
        EXPECT_TRUE(bl::BlSysInfo::GetStorageInfo(&total, &free));
        EXPECT_EQ(32212254720ull, total);
        EXPECT_EQ(32212254720ull, free);  // nothing mounted
    }
    {
        bl::BlScriptedRunner runner;
        // When the disk listing itself fails, the call still returns true and sets both values to
        // 0.
        runner.Add(Argv{lister, "-JOb"}, 1, "");
        uint64_t total = 1, free = 1;
        EXPECT_TRUE(bl::BlSysInfo::GetStorageInfo(&total, &free));
        EXPECT_EQ(0u, total);
        EXPECT_EQ(0u, free);
    }
    bl::BlStorageSettings::SetListerPath(saved);
}

TEST(SysInfoTotals, HostNameAndFixedAnswers) {
    EXPECT_EQ("/etc/opt/", bl::BlSysInfo::GetProgramDataDir());
    EXPECT_GE(bl::BlSysInfo::GetCpuNumber(), 1);
    EXPECT_FALSE(bl::BlSysInfo::SetRandSytemName());
    EXPECT_FALSE(bl::BlSysInfo::SetRandSystemNamByReg());
    EXPECT_FALSE(bl::BlSysInfo::RebootComputer());
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (a host-name namespace)";
    // Must come before sethostname: in its own UTS namespace the process can take a new name
    // without renaming the host.
    ASSERT_EQ(0, unshare(CLONE_NEWUTS));
    // A name of 63 characters must come back whole, with nothing cut off.
    const std::string name(63, 'h');
    ASSERT_EQ(0, sethostname(name.c_str(), name.size()));
    EXPECT_EQ(name, bl::BlSysInfo::GetSystemName());
}

// ------------------------------------------------------------ fingerprint

TEST(SysInfoFingerprint, OverTheInventorysHardwareAddresses) {
    {
        // No interface at all: the digest of empty input.
        storagetest::TempDir root;
        // Headings without an interface line give the digest nothing to work on, and the result is
        // still a full digest in upper-case hex, not an empty string.
        WriteFile(root.path() + "/proc/net/dev",
                  "Inter-|   Receive\n face |bytes    packets errs drop fifo frame compressed multicast\n");
        bl::BlSysRootScope scope(root.path());
        EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", bl::BlSysInfo::GetFingerPrint());
    }
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    storagetest::NetnsPair pair;
    ASSERT_TRUE(pair.ok());
    // From here on the root scope above has ended, so the calls see the interfaces of the
    // namespace just entered.
    ASSERT_TRUE(pair.Enter());
    // lo and the veth end, in /proc/net/dev's order: MD5 of
    // "00:00:00:00:00:00;02:5a:00:00:00:0a;".
    EXPECT_EQ("7E41FF4801E49B6AE0FDF6FA5E9C1410", bl::BlSysInfo::GetFingerPrint());
    // Deleting one end of a veth pair removes the other too. Only lo is left in this namespace, so
    // the fingerprint must change with the set of interfaces.
    ASSERT_EQ(0, storagetest::Shell("ip link del " + pair.near()));
    EXPECT_EQ("9DF5820AFBFDA964C975F0ADFB84C152", bl::BlSysInfo::GetFingerPrint());
}

}  // namespace
