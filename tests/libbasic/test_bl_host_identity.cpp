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

#include "libbasic/bl_function.h"
#include "libbasic/bl_host_identity.h"

using namespace bl;

namespace {

// A listening loopback socket on a free port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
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
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

std::string g_volume_asked;
std::string FakeSystemVolume() { return "sda2"; }
std::string FakeDiskSerial(const std::string& volume) {
    g_volume_asked = volume;
    return volume == "sda2" ? "WD-1234  " : "";
}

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
    EXPECT_TRUE(BlRegex::MatchConent("abc123", "[0-9]+"));
    EXPECT_FALSE(BlRegex::MatchConent("abc123", "^[0-9]+$"));
    EXPECT_FALSE(BlRegex::MatchConent("abc", "(unclosed"));
}

TEST(BlHostIdentityTest, PortInUseWhileListeningAndFreeAfterwards) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const char* ip = v6 ? "::1" : "127.0.0.1";
        Listener listener(v6);
        EXPECT_TRUE(BlFunction::CheckPortIsInUse(ip, listener.port));
        listener.Close();
        EXPECT_FALSE(BlFunction::CheckPortIsInUse(ip, listener.port));
    }
}

// Only address and port texts reach the socket layer: a negative port must
// not turn the address into a unix-socket path that gets bound or removed.
TEST(BlHostIdentityTest, BadAddressOrPortIsRefusedBeforeAnySocket) {
    char dir_tmpl[] = "/tmp/bl_port_check_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_tmpl));
    const std::string path = std::string(dir_tmpl) + "/victim.sock";
    const int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(0, bind(unix_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    close(unix_fd);

    const struct {
        std::string ip;
        int port;
    } cases[] = {{path, -1}, {path, 80}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}, {"localhost", 80},
                 {"1.2.3", 80}, {"", 0}, {"a:b", 80}};
    for (const auto& c : cases) EXPECT_TRUE(BlFunction::CheckPortIsInUse(c.ip, c.port)) << c.ip << ":" << c.port;
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    unlink(path.c_str());
    rmdir(dir_tmpl);
}

TEST(BlHostIdentityTest, DiskIdentityOfLoopDeviceAndMissingPath) {
    EXPECT_EQ("", BlFunction::BlGetHardDiskIDByName("/nonexistent/disk"));
    EXPECT_EQ("", BlFunction::BlGetHardDiskIDByName("/dev/null"));
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    char img[] = "/tmp/bl_disk_id_XXXXXX";
    const int fd = mkstemp(img);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 1 << 20));
    close(fd);
    std::string loop;
    ASSERT_TRUE(BlFunction::ExeArgv({"losetup", "-f", "--show", img}, &loop));
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    unlink(img);
    if (loop.empty()) GTEST_SKIP() << "no loop device available";
    // A loop device has no identify block.
    EXPECT_EQ("", BlFunction::BlGetHardDiskIDByName(loop));
    std::string ignored;
    BlFunction::ExeArgv({"losetup", "-d", loop}, &ignored);
}

TEST(BlHostIdentityTest, SystemDiskIdentityComesFromTheStoragePlatform) {
    BlFunction::BlSetDiskIdentitySource(nullptr, nullptr);
    EXPECT_EQ("", BlFunction::BlGetHardDiskID());
    BlFunction::BlSetDiskIdentitySource(FakeSystemVolume, FakeDiskSerial);
    EXPECT_EQ("WD-1234  ", BlFunction::BlGetHardDiskID());
    EXPECT_EQ("sda2", g_volume_asked);
    BlFunction::BlSetDiskIdentitySource(nullptr, nullptr);
}
