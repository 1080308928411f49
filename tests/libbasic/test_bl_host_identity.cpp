/*
 * Checks the host-facing helpers against known answers: address syntax, regex search, port
 * probing, disk identity and the choice of system volume. The port tests open real sockets on the
 * loopback address or in a temporary directory, and the loop-device part runs as root only. The
 * remaining disk tests touch no hardware: SystemDiskTest points the lister setting at a made-up
 * path, and a BlScriptedRunner answers the commands with canned text. A reply has to be registered
 * before the lookup that consumes it, and its pattern has to start with that same path.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libbasic/bl_command.h"
#include "libbasic/bl_disk.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_host_identity.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_system_volume.h"

using namespace bl;

namespace {

// A listening loopback socket on a free port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Zeroing leaves the port at 0, which asks the kernel to pick a free one; getsockname
        // below reads the choice back into the same buffer.
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&ss), len));
        EXPECT_EQ(0, listen(fd, 1));
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len));
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() { Close(); }
    // Resetting fd makes a second call harmless: after an explicit Close the destructor finds -1
    // and does not close a descriptor number that may since belong to someone else. The port field
    // keeps its value.
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

}  // namespace

TEST(BlHostIdentityTest, IsValidIP) {
    const struct {
        const char* ip;
        bool valid;
    } cases[] = {
        {"192.168.1.1", true}, {"10.0.0.0", true},  {"000.1.2.3", true}, {"1.010.001.0", true},
        {"255.255.255.255", true}, {"0.1.2.3", false}, {"256.1.1.1", false}, {"1.2.3", false},
        {"1.02.3.4", false}, {"01.1.1.1", false}, {"1.2.3.4 ", false}, {"", false}, {"a.b.c.d", false},
        {"::1", true}, {"fe80::1", true}, {"::ffff:10.0.0.1", true},
        // A colon alone does not make an IPv6 address.
        {"a:b", false}, {":", false}, {"1:2:3:4:5:6:7:8:9", false}, {"[::1]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, BlFunction::IsValidIP(c.ip)) << c.ip;
}

TEST(BlHostIdentityTest, MatchConent) {
    // The pattern is searched for anywhere in the text, so a caller who wants the whole text to
    // match has to add ^ and $.
    EXPECT_TRUE(BlRegex::MatchConent("abc123", "[0-9]+"));
    EXPECT_FALSE(BlRegex::MatchConent("abc123", "^[0-9]+$"));
    // A malformed pattern has to come back as no match, not as an exception.
    EXPECT_FALSE(BlRegex::MatchConent("abc", "(unclosed"));
}

TEST(BlHostIdentityTest, PortInUseWhileListeningAndFreeAfterwards) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const char* ip = v6 ? "::1" : "127.0.0.1";
        Listener listener(v6);
        EXPECT_TRUE(BlFunction::CheckPortIsInUse(ip, listener.port));
        // Close leaves listener.port alone, so the second check asks about the very port that was
        // busy a moment ago.
        listener.Close();
        EXPECT_FALSE(BlFunction::CheckPortIsInUse(ip, listener.port));
    }
}

// Only address and port texts reach the socket layer: a negative port must
// not turn the address into a unix-socket path that gets bound or removed.
TEST(BlHostIdentityTest, BadAddressOrPortIsRefusedBeforeAnySocket) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_tmpl[] = "/tmp/bl_port_check_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_tmpl));
    const std::string path = std::string(dir_tmpl) + "/victim.sock";
    // Binding creates the socket file and closing the descriptor does not remove it, so a genuine
    // socket file stays behind for the checks below to look for.
    const int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(0, bind(unix_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    close(unix_fd);

    // Refused input is reported as in use, so a caller never takes a bad address or port for a
    // free one. 65536 is one past the largest port, and localhost is refused because it is a name,
    // not an address.
    const struct {
        std::string ip;
        int port;
    } cases[] = {{path, -1}, {path, 80}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}, {"localhost", 80},
                 {"1.2.3", 80}, {"", 0}, {"a:b", 80}};
    for (const auto& c : cases) EXPECT_TRUE(BlFunction::CheckPortIsInUse(c.ip, c.port)) << c.ip << ":" << c.port;
    // The entry must still exist and still be a socket, which shows that it was neither removed
    // nor replaced by another kind of file.
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    unlink(path.c_str());
    rmdir(dir_tmpl);
}

TEST(BlHostIdentityTest, DiskIdentityOfLoopDeviceAndMissingPath) {
    // An empty string is the answer for no identity, both for a path that does not exist and for a
    // device that exists but is no disk.
    EXPECT_EQ("", BlFunction::BlGetHardDiskIDByName("/nonexistent/disk"));
    EXPECT_EQ("", BlFunction::BlGetHardDiskIDByName("/dev/null"));
    // The skip leaves the test here, so the two checks above still run for ordinary users.
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    char img[] = "/tmp/bl_disk_id_XXXXXX";
    const int fd = mkstemp(img);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 1 MiB, giving the loop device some size without writing data.
    ASSERT_EQ(0, ftruncate(fd, 1 << 20));
    close(fd);
    std::string loop;
    ASSERT_TRUE(BlFunction::ExeArgv({"losetup", "-f", "--show", img}, &loop));
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    // The attached loop device keeps the image open, so its name can go now and no early return
    // further down leaves the file behind.
    unlink(img);
    if (loop.empty()) GTEST_SKIP() << "no loop device available";
    // A loop device has no identify block.
    EXPECT_EQ("", BlFunction::BlGetHardDiskIDByName(loop));
    std::string ignored;
    BlFunction::ExeArgv({"losetup", "-d", loop}, &ignored);
}

// The system volume and its disk come from the block-device lister's listing
// (replayed here) and the disk's udev serial.
class SystemDiskTest : public ::testing::Test {
protected:
    // The lister path is a static setting shared by the whole process, so the old value is read
    // before it is replaced and put back in TearDown.
    void SetUp() override {
        saved_ = BlStorageSettings::ListerPath();
        BlStorageSettings::SetListerPath(kLister);
    }
    void TearDown() override { BlStorageSettings::SetListerPath(saved_); }

    // Used both as the setting and as the first word of the scripted patterns; the two have to
    // agree for a reply to be found.
    static constexpr const char* kLister = "/test/bl_lsblk";
    BlScriptedRunner runner_;

private:
    std::string saved_;
};

TEST_F(SystemDiskTest, SystemVolumeFromTheListing) {
    // An empty volume means that no root was found. The odd-shapes row mixes bare numbers, an
    // object in place of the children array, and a root entry without a name; none of these may
    // yield a volume or break the parsing.
    const struct {
        const char* name;
        int exit_code;
        const char* listing;
        const char* volume;
    } rows[] = {
        {"root on a partition", 0,
         R"({"blockdevices":[{"name":"sda","type":"disk","children":[{"name":"sda1","type":"part","mountpoint":"/boot"}]},
             {"name":"sdb","type":"disk","children":[{"name":"sdb1","type":"part","mountpoint":null},
             {"name":"sdb2","type":"part","mountpoint":"/"}]}]})",
         "sdb2"},
        // Only the children of top-level devices are looked at.
        {"root on a logical volume", 0,
         R"({"blockdevices":[{"name":"sda","children":[{"name":"sda2","children":[{"name":"vg-root","mountpoint":"/"}]}]}]})",
         ""},
        {"root on a whole disk", 0, R"({"blockdevices":[{"name":"sda","mountpoint":"/"}]})", ""},
        {"no JSON", 0, "lsblk: failed", ""},
        {"lister cannot start", -1, "", ""},
        {"odd shapes", 0, R"({"blockdevices":[5,{"children":{"name":"x"}},{"children":[7,{"mountpoint":"/"}]}]})", ""},
    };
    for (const auto& row : rows) {
        // A new runner for each row holds that row's reply and no other. Only the sign of
        // exit_code matters here: -1 turns into a start failure.
        BlScriptedRunner runner;
        BlScriptedRunner::Reply reply;
        reply.pattern = {kLister, "-JOb"};
        reply.start_fails = row.exit_code < 0;
        reply.output = row.listing;
        runner.Add(reply);
        EXPECT_EQ(row.volume, BlSysInfo::GetSystemVolume()) << row.name;
    }
}

TEST_F(SystemDiskTest, DiskIdentityOfTheSystemVolume) {
    // Both disks have the same size, so size cannot tell them apart. The identity has to follow
    // the root mount to sda2, from there to its parent sda, and so to DISK_A.
    runner_.Add({kLister, "-JOb"}, 0,
                R"({"blockdevices":[{"name":"sda","type":"disk","size":10737418240,"children":[
                    {"name":"sda1","type":"part","size":1048576,"mountpoint":"/boot"},
                    {"name":"sda2","type":"part","size":1048576,"mountpoint":"/"}]},
                    {"name":"sdb","type":"disk","size":10737418240}]})");
    runner_.Add({kLister, "-p"}, 0,
                "NAME        MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\n"
                "/dev/sda      8:0    0  10G  0 disk\n"
                "/dev/sdb      8:16   0  10G  0 disk\n");
    runner_.Add({"udevadm", "info", "--query=all", "--name=/dev/sda"}, 0, "E: ID_SERIAL=DISK_A\n");
    runner_.Add({"udevadm", "info", "--query=all", "--name=/dev/sdb"}, 0, "E: ID_SERIAL=DISK_B\n");
    // The expected value comes from the volume lookup itself; the search for DISK_A keeps the
    // comparison below from passing on two empty strings.
    const std::string expected = BlDisk::VolumeGetDiskSerial("sda2");
    EXPECT_NE(std::string::npos, expected.find("DISK_A"));
    EXPECT_EQ(expected, BlFunction::BlGetHardDiskID());
    EXPECT_TRUE(runner_.Unmatched().empty());
}
