#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "libbasic/bl_network.h"
#include "libbasic/bl_time.h"

using bl::BlNetwork;
using bl::BlTime;

namespace {

int64_t MonoMs() { return BlTime::Now(BlTime::MONOTONIC).ToMilliSeconds(); }

int LocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A listening BlNetwork on loopback and one connected client with its
// accepted server-side descriptor.
struct Pair {
    BlNetwork server;
    BlNetwork client;
    int accepted = -1;
    int port = 0;

    bool Open(const char* listen_ip = "127.0.0.1", const char* connect_ip = "127.0.0.1") {
        if (server.NetSetCommWay(1) != 0 || server.NetInit(listen_ip, 0) != 0 || server.NetListen() != 0)
            return false;
        port = LocalPort(server.NetGetFd());
        if (client.NetSetCommWay(1) != 0) return false;
        if (client.NetConnect(connect_ip, port) != 0) return false;
        unsigned char addr[16];
        accepted = server.NetAccept(reinterpret_cast<sockaddr*>(addr));
        return accepted > 0;
    }
    ~Pair() {
        if (accepted > 0) close(accepted);
    }
};

class UnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_net_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str())); }
    std::string dir_;
};

}  // namespace

static bool HaveIPv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

TEST(BlNetwork, ExactLengthTransfersOverIPv4AndIPv6) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        if (BlNetwork::IsIPv6(ip) && !HaveIPv6Loopback()) continue;
        Pair p;
        ASSERT_TRUE(p.Open(ip, ip));
        EXPECT_TRUE(p.client.CheckNet());
        std::vector<char> out(3 << 20);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
        std::thread sender([&] { EXPECT_EQ(0, p.client.NetSend(int(out.size()), out.data(), false)); });
        std::vector<char> in(out.size());
        EXPECT_EQ(0, BlNetwork::NetRecv(p.accepted, int(in.size()), in.data(), 5));
        sender.join();
        EXPECT_EQ(out, in);

        const char reply[] = "pong";
        ASSERT_EQ(0, BlNetwork::NetSend(p.accepted, 4, reply));
        char got[4];
        EXPECT_EQ(0, p.client.NetRecv(4, got, 5));
        EXPECT_EQ(0, memcmp(reply, got, 4));
    }
}

TEST(BlNetwork, StickyErrorCode) {
    BlNetwork fresh;
    EXPECT_EQ(BlNetwork::NET_ERR_FAIL, fresh.GetNetError());
    Pair p;
    ASSERT_TRUE(p.Open());
    EXPECT_EQ(BlNetwork::NET_ERR_OK, p.client.GetNetError());
    char b[8];
    EXPECT_EQ(-1, p.client.NetRecv(8, b, 1));
    EXPECT_EQ(BlNetwork::NET_ERR_TIMEOUT, p.client.GetNetError());
    close(p.accepted);
    p.accepted = -1;
    EXPECT_EQ(-2, p.client.NetRecv(8, b, 0));
    EXPECT_EQ(BlNetwork::NET_ERR_TIMEOUT, p.client.GetNetError());  // the first failure stays
    p.client.SetNetError(BlNetwork::NET_ERR_OK);
    p.client.SetNetError(7);  // out of range: ignored
    EXPECT_EQ(BlNetwork::NET_ERR_OK, p.client.GetNetError());
}

TEST(BlNetwork, ZeroLengthTransfers) {
    Pair p;
    ASSERT_TRUE(p.Open());
    EXPECT_EQ(0, p.client.NetSend(0, nullptr, false));
    // Receiving nothing returns at once: it neither blocks on an idle link
    // nor passes for the peer's close.
    char b;
    const int64_t start = MonoMs();
    EXPECT_EQ(0, p.client.NetRecv(0, &b, 0));
    EXPECT_EQ(0, BlNetwork::NetRecv(p.accepted, 0, &b, 0));
    EXPECT_LT(MonoMs() - start, 1000);
    EXPECT_EQ(BlNetwork::NET_ERR_OK, p.client.GetNetError());
    EXPECT_EQ(-1, p.client.NetSend(-1, &b, false));
    EXPECT_EQ(-1, p.client.NetRecv(-5, &b, 0));
}

TEST(BlNetwork, ReceiveTimeoutStaysOnTheSocket) {
    Pair p;
    ASSERT_TRUE(p.Open());
    char b[4];
    EXPECT_EQ(-1, p.client.NetRecv(4, b, 1));
    const int64_t start = MonoMs();
    EXPECT_EQ(-1, p.client.NetRecv(4, b, 0));  // still times out after about 1 s
    const int64_t waited = MonoMs() - start;
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 5000);
}

TEST(BlNetwork, StaticReceiveRestoresTheEarlierTimeout) {
    Pair p;
    ASSERT_TRUE(p.Open());
    timeval seven{7, 0};
    ASSERT_EQ(0, setsockopt(p.accepted, SOL_SOCKET, SO_RCVTIMEO, &seven, sizeof(seven)));
    char b[4];
    EXPECT_EQ(-1, BlNetwork::NetRecv(p.accepted, 4, b, 1));  // fails by time-out
    timeval now{};
    socklen_t len = sizeof(now);
    ASSERT_EQ(0, getsockopt(p.accepted, SOL_SOCKET, SO_RCVTIMEO, &now, &len));
    EXPECT_EQ(7, now.tv_sec);
}

TEST(BlNetwork, AckWaitCounterRefusesTheTwelfthSend) {
    Pair p;
    ASSERT_TRUE(p.Open());
    const char beat[1] = {0};
    for (int i = 0; i < 11; ++i) ASSERT_EQ(0, p.client.NetSend(1, beat, true)) << i;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, p.client.NetSend(1, beat, false));
    EXPECT_EQ(-1, p.client.NetSend(1, beat, true));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Check ACK wait counter failed.\n"));
    EXPECT_NE(std::string::npos, err.find("check ack counter failed"));
    EXPECT_EQ(BlNetwork::NET_ERR_OK, p.client.GetNetError());  // a refusal records nothing

    ASSERT_EQ(0, BlNetwork::NetSend(p.accepted, 1, beat));
    char b;
    ASSERT_EQ(0, p.client.NetRecv(1, &b, 5));
    EXPECT_EQ(0, p.client.NetSend(1, beat, true));  // a receive lets sends through again
}

TEST(BlNetwork, SendRateWindow) {
    // The first window starts when the object is made, so the clock is read
    // before that: a slow connect then cannot make the wait look short.
    const int64_t start = MonoMs();
    Pair p;
    ASSERT_TRUE(p.Open());
    p.client.SetSendLimit(1000);
    std::vector<char> data(600, 'r');
    ASSERT_EQ(0, p.client.NetSend(600, data.data(), false));
    ASSERT_EQ(0, p.client.NetSend(600, data.data(), false));
    EXPECT_LT(MonoMs() - start, 900);  // both within the first window
    ASSERT_EQ(0, p.client.NetSend(600, data.data(), false));
    const int64_t third = MonoMs() - start;
    EXPECT_GE(third, 900);  // waited for the window to end
    EXPECT_LT(third, 2000);  // but never more than one window
}

TEST(BlNetwork, TimeoutSetters) {
    BlNetwork n;
    EXPECT_FALSE(n.SetRecvTimeout(0));
    EXPECT_FALSE(n.SetRecvTimeout(-1));
    EXPECT_FALSE(n.SetRecvTimeout(2147484));  // its milliseconds overflow 32 bits

    Pair p;
    EXPECT_FALSE(p.client.SetSendTimeout(30));  // no socket yet
    ASSERT_TRUE(p.Open());
    EXPECT_TRUE(p.client.SetRecvTimeout(3));
    ASSERT_EQ(0, p.client.NetSend(1, "x", false));
    timeval tv{};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(0, getsockopt(p.client.NetGetFd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
    EXPECT_EQ(30, tv.tv_sec);  // applied again by the send
    ASSERT_EQ(0, getsockopt(p.client.NetGetFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
    EXPECT_EQ(3, tv.tv_sec);
}

TEST(BlNetwork, AddressForms) {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
    BlNetwork v6;
    ASSERT_EQ(0, v6.NetSetCommWay(1));
    EXPECT_EQ(0, v6.NetInit("[::1]", 0));  // brackets are taken off for the bind
    EXPECT_EQ(0, v6.NetListen());
    const int port = LocalPort(v6.NetGetFd());

    BlNetwork bracketed;
    bracketed.NetSetCommWay(1);
    ASSERT_EQ(0, bracketed.NetInit("::", 0));
    EXPECT_EQ(-1, bracketed.NetConnect("[::1]", port));  // but not for the connect

    BlNetwork v4;
    v4.NetSetCommWay(1);
    ASSERT_EQ(0, v4.NetInit("0.0.0.0", 0));
    EXPECT_EQ(-1, v4.NetConnect("::1", port));

    BlNetwork bad;
    EXPECT_EQ(-1, bad.NetSetCommWay(3));
    bad.NetSetCommWay(1);
    EXPECT_EQ(-1, bad.NetInit("999.1.1.1", 0));
    EXPECT_EQ(-1, bad.NetGetFd());

    BlNetwork unix_way;
    unix_way.NetSetCommWay(2);
    EXPECT_EQ(0, unix_way.NetInitV4("127.0.0.1", 0));
    EXPECT_EQ(-1, unix_way.NetGetFd());  // no socket made
    EXPECT_EQ(0, unix_way.NetInitV6("::1", 0));
    EXPECT_EQ(-1, unix_way.NetGetFd());
    EXPECT_TRUE(BlNetwork::IsIPv6("fe80::1"));
    EXPECT_FALSE(BlNetwork::IsIPv6("10.0.0.1"));
}

TEST(BlNetwork, ShutdownAndDescriptorZero) {
    Pair p;
    ASSERT_TRUE(p.Open());
    const int fd = p.client.NetGetFd();
    EXPECT_EQ(0, p.client.NetShutdown());
    EXPECT_FALSE(p.client.CheckNet());
    EXPECT_EQ(fd, p.client.NetGetOldFd());
    EXPECT_EQ(-1, p.client.NetGetFd());
    EXPECT_EQ(-1, p.client.NetShutdown());
    BlNetwork n;
    EXPECT_EQ(-1, n.NetInit(0));
    EXPECT_EQ(-1, BlNetwork::NetShutdown(0));
}

// Another thread shuts the link down while the receive thread is blocked: the
// receive ends promptly, and the number stays closed-off until it has let go.
TEST(BlNetwork, ShutdownFromAnotherThreadEndsABlockedReceive) {
    for (int round = 0; round < 20; ++round) {
        Pair p;
        ASSERT_TRUE(p.Open());
        std::atomic<int> rc{1};
        std::thread receiver([&] {
            char b[16];
            rc = p.client.NetRecv(16, b, 0);
        });
        usleep(round % 2 ? 0 : 20000);
        const int64_t start = MonoMs();
        EXPECT_EQ(0, p.client.NetShutdown());
        receiver.join();
        EXPECT_LT(MonoMs() - start, 2000);
        EXPECT_NE(0, rc.load());
        EXPECT_FALSE(p.client.CheckNet());
    }
}

namespace bl {
// Holds the object's descriptor the way a send or receive in progress does.
struct BlNetworkTestAccess {
    static int Acquire(BlNetwork& n) { return n.AcquireFd(); }
    static void Release(BlNetwork& n) { n.ReleaseFd(); }
};
}  // namespace bl

// The descriptor of a shut-down link stays open, so its number cannot be
// handed to another file, until the call that used it has let go.
TEST(BlNetwork, ShutdownDefersTheCloseUntilTheLastUserLetsGo) {
    Pair p;
    ASSERT_TRUE(p.Open());
    const int fd = bl::BlNetworkTestAccess::Acquire(p.client);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(0, p.client.NetShutdown());
    EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still ours
    char b;
    EXPECT_EQ(0, recv(fd, &b, 1, 0));  // but already shut down
    bl::BlNetworkTestAccess::Release(p.client);
    errno = 0;
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);
}

// A set-up over a socket that was never shut down closes the old one.
TEST(BlNetwork, SetupOverAnOpenSocketClosesIt) {
    BlNetwork n;
    ASSERT_EQ(0, n.NetSetCommWay(1));
    ASSERT_EQ(0, n.NetInit("127.0.0.1", 0));
    const int first = n.NetGetFd();
    ASSERT_EQ(0, n.NetInit("127.0.0.1", 0));
    ASSERT_NE(first, n.NetGetFd());  // the new socket exists before the old one goes
    errno = 0;
    EXPECT_EQ(-1, fcntl(first, F_GETFD));
    EXPECT_EQ(EBADF, errno);
}

// A set-up over a connected socket that a receive still blocks on ends that
// receive at once, as a shutdown would.
TEST(BlNetwork, SetupOverABusySocketWakesItsReader) {
    Pair p;
    ASSERT_TRUE(p.Open());
    std::atomic<int> rc{1};
    std::atomic<bool> started{false};
    std::thread receiver([&] {
        started = true;
        char b[16];
        rc = p.client.NetRecv(16, b, 0);
    });
    while (!started.load()) usleep(1000);
    usleep(20000);
    const int64_t start = MonoMs();
    ASSERT_EQ(0, p.client.NetInit("127.0.0.1", 0));
    // Without the wake the receive would wait for the peer for ever; the
    // peer is closed after a while so that the test ends either way.
    std::atomic<bool> returned{false};
    std::thread rescue([&] {
        for (int i = 0; i < 300 && !returned.load(); ++i) usleep(10000);
        shutdown(p.accepted, SHUT_RDWR);
    });
    receiver.join();
    returned = true;
    EXPECT_LT(MonoMs() - start, 2000);
    EXPECT_NE(0, rc.load());
    rescue.join();
}

// A signal that interrupts a connect does not turn a connection that then
// completes into a failure.
TEST(BlNetwork, ConnectInterruptedBySignalStillConnects) {
    // A listener with a full accept queue: the handshake waits (the SYN is
    // retried after a second) until the queue is drained.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof(a);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(listener, 0));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(f);
    }
    usleep(50000);

    struct sigaction act{};
    struct sigaction old{};
    act.sa_handler = [](int) {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no SA_RESTART: the connect returns EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &act, &old));

    BlNetwork n;
    ASSERT_EQ(0, n.NetSetCommWay(1));
    std::atomic<int> rc{1};
    std::atomic<bool> started{false};
    std::thread connector([&] {
        started = true;
        rc = n.NetConnect("127.0.0.1", ntohs(a.sin_port));
    });
    while (!started.load()) usleep(1000);
    usleep(100000);
    pthread_kill(connector.native_handle(), SIGUSR1);
    // The fillers give up and the queue is drained from now on: the
    // connector's retried SYN is taken.
    for (int f : fillers) close(f);
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    const int64_t start = MonoMs();
    while (rc.load() == 1 && MonoMs() - start < 10000) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            close(c);
        } else {
            usleep(5000);
        }
    }
    if (rc.load() == 1) close(listener);  // the next SYN is refused: the connect ends
    connector.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(0, rc.load());
    EXPECT_TRUE(n.CheckNet());
    close(listener);
}

TEST_F(UnixSocketTest, UnixSocketLink) {
    const std::string path = dir_ + "/srv sock";
    BlNetwork server;
    ASSERT_EQ(0, server.NetSetCommWay(2));
    ASSERT_EQ(0, server.NetInit(path, -1));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    ASSERT_EQ(0, server.NetListen());

    BlNetwork client;
    client.NetSetCommWay(2);
    ASSERT_EQ(0, client.NetInit(dir_ + "/client.sock", -1));
    ASSERT_EQ(0, client.NetConnect2(path));
    EXPECT_EQ(BlNetwork::NET_ERR_FAIL, client.GetNetError());  // a unix connect resets nothing
    const int accepted = server.NetAccept2();
    ASSERT_GT(accepted, 0);
    ASSERT_EQ(0, client.NetSend(5, "hello", false));
    char b[5];
    ASSERT_EQ(0, BlNetwork::NetRecv(accepted, 5, b, 5));
    EXPECT_EQ(0, memcmp("hello", b, 5));
    close(accepted);

    // Re-binding replaces a stale socket file.
    BlNetwork again;
    again.NetSetCommWay(2);
    EXPECT_EQ(0, again.NetInit(path, -1));
}

TEST_F(UnixSocketTest, UnixBindNeverRemovesOtherFiles) {
    const std::string path = dir_ + "/precious";
    std::ofstream(path) << "keep me";
    BlNetwork n;
    n.NetSetCommWay(2);
    EXPECT_EQ(-1, n.NetInit(path, -1));
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("keep me", text);

    const std::string too_long = dir_ + "/" + std::string(200, 'x');
    EXPECT_EQ(-1, n.NetInit(too_long, -1));
    EXPECT_EQ(-1, n.NetConnect2(too_long));
    EXPECT_EQ(-1, n.NetInit(std::string(), -1));
}

TEST_F(UnixSocketTest, UnixAcceptRefusesAnOldClientSocket) {
    const std::string path = dir_ + "/srv.sock";
    BlNetwork server;
    server.NetSetCommWay(2);
    ASSERT_EQ(0, server.NetInit(path, -1));
    ASSERT_EQ(0, server.NetListen());
    BlNetwork client;
    client.NetSetCommWay(2);
    const std::string client_path = dir_ + "/old.sock";
    ASSERT_EQ(0, client.NetInit(client_path, -1));
    timespec old_times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, client_path.c_str(), old_times, 0));
    // The status-change time cannot be set back, so age only shows in atime
    // and mtime; either one is enough to refuse.
    ASSERT_EQ(0, client.NetConnect2(path));
    EXPECT_EQ(-1, server.NetAccept2());
}
