// Stop returns within a few seconds from every state of the client, and a
// stop that races with a reconnection leaves no connection behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "test_bf_client_support.h"

using bftest::Bytes;
using bftest::Clock;
using bftest::Gate;
using bftest::RecordingHandler;

namespace {

const int kStopBoundMs = 3000;

// Everything a state needs: the peer, the client, its handler, and threads
// that the state left blocked inside the client.
// A listener whose accept queue is full and never drained: a connection
// attempt to it hangs in the handshake, as with an unreachable server.
struct StuckListener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;

    StuckListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 0) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(f);
        }
    }
    ~StuckListener() {
        for (int f : fillers) close(f);
        if (fd >= 0) close(fd);
    }
};

// Declared so that the client goes first: its destruction waits for handler
// calls, which may still be leaving the gate.
struct Scene {
    testkit::TestServer server;
    std::unique_ptr<StuckListener> stuck;
    RecordingHandler handler;
    Gate gate;
    fw::BfClient client;
    std::vector<std::thread> blocked;
    std::atomic<int> failed_sends{0};
};

struct StopCase {
    const char* name;
    bool crypto;
    // Brings the scene into the state; false when it could not.
    std::function<bool(Scene*)> enter;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << (c.crypto ? "encrypted, " : "plain, ") << c.name; }

fw::BfClientConfig Conf(Scene* s, bool crypto) { return bftest::ClientConfig(s->server.Port(), crypto); }

bool StartClient(Scene* s, fw::BfClientConfig conf) {
    if (!s->client.Init(conf)) return false;
    s->client.SetSockEventHandler(&s->handler);
    return s->client.Start();
}

// Connected on both sides: the client's connect ends with the kernel's
// handshake, maybe before the peer has accepted.
bool Connected(Scene* s, bool crypto) {
    return s->server.Start(bftest::ServerOptions(crypto)) && StartClient(s, Conf(s, crypto)) &&
           s->handler.WaitConnects(1) && s->server.WaitConnections(1, bftest::kEventWaitMs);
}

// Callers that will block in SendData on a full queue.
void BlockSenders(Scene* s, int n, size_t len) {
    for (int i = 0; i < n; ++i) {
        s->blocked.emplace_back([s, len] {
            const std::vector<uint8_t> body = Bytes(len, 1);
            while (s->client.SendData(1, body.data(), static_cast<int>(body.size()))) {
            }
            ++s->failed_sends;
        });
    }
}

std::vector<StopCase> Cases() {
    std::vector<StopCase> cases;
    // States whose way in depends on the authentication run both ways.
    for (bool crypto : {false, true}) {
        // A long heartbeat period: a heartbeat wait that ignored the stop
        // would hold it for a minute.
        cases.push_back({"connected with a long heartbeat period", crypto, [crypto](Scene* s) {
                             bl::BlTimeouts::SetHeartbeatUnitMs(1000);
                             if (!s->server.Start(bftest::ServerOptions(crypto))) return false;
                             fw::BfClientConfig conf = Conf(s, crypto);
                             conf.heartbeat_period = 60;
                             if (!StartClient(s, conf) || !s->handler.WaitConnects(1)) return false;
                             return bftest::Eventually(bftest::kEventWaitMs, [s] { return s->server.Heartbeats() >= 1; });
                         }});
        cases.push_back({"reconnecting to an absent server", crypto, [crypto](Scene* s) {
                             if (!Connected(s, crypto)) return false;
                             s->server.Stop();
                             if (!bftest::Eventually(
                                     bftest::kEventWaitMs, [s] { return s->client.GetStatus() == fw::BFCLIENT_STATUS_ERROR; })) {
                                 return false;
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(150));
                             return true;
                         }});
    }
    cases.push_back({"handler blocked in a data call", false, [](Scene* s) {
                         s->handler.data_hook = [s] { s->gate.Pass(); };
                         if (!Connected(s, false)) return false;
                         for (int i = 0; i < 3; ++i) s->server.Send(testkit::Header(), Bytes(10, 1), false);
                         return s->gate.WaitBlocked(3, bftest::kEventWaitMs);
                     }});
    cases.push_back({"handler blocked in the close call", false, [](Scene* s) {
                         s->handler.close_hook = [s] { s->gate.Pass(); };
                         if (!Connected(s, false)) return false;
                         s->server.DropConnection();
                         return s->gate.WaitBlocked(1, bftest::kEventWaitMs);
                     }});
    cases.push_back({"receive queue full behind blocked handlers", false, [](Scene* s) {
                         s->handler.data_hook = [s] { s->gate.Pass(); };
                         if (!s->server.Start(bftest::ServerOptions(false))) return false;
                         fw::BfClientConfig conf = Conf(s, false);
                         conf.read_queue_size = 2;
                         if (!StartClient(s, conf) || !s->handler.WaitConnects(1) ||
                             !s->server.WaitConnections(1, bftest::kEventWaitMs)) {
                             return false;
                         }
                         // Workers and the pool's queue fill first, then the
                         // receive queue, then the socket.
                         for (int i = 0; i < 80; ++i) s->server.Send(testkit::Header(), Bytes(100, 1), false);
                         if (!s->gate.WaitBlocked(5, bftest::kEventWaitMs)) return false;
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         return true;
                     }});
    cases.push_back({"send blocked on a peer that stopped reading", false, [](Scene* s) {
                         if (!Connected(s, false)) return false;
                         s->server.SetSilent(true);
                         BlockSenders(s, 2, 512 * 1024);
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         return true;
                     }});
    cases.push_back({"connecting to a server that never completes the handshake", false, [](Scene* s) {
                         s->stuck.reset(new StuckListener);
                         if (s->stuck->port == 0) return false;
                         if (!StartClient(s, bftest::ClientConfig(s->stuck->port, false))) return false;
                         // Time for the client thread to be inside its connect.
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                         return s->client.GetStatus() == fw::BFCLIENT_STATUS_ERROR && s->handler.Connects() == 0;
                     }});
    // Only with encryption do links wait for authentication.
    cases.push_back({"authenticating against a silent peer", true, [](Scene* s) {
                         testkit::TestServer::Options o = bftest::ServerOptions(true);
                         o.auth_fault = testkit::AuthFault::Silence;
                         if (!s->server.Start(o) || !StartClient(s, Conf(s, true))) return false;
                         if (!s->server.WaitConnections(1, bftest::kEventWaitMs)) return false;
                         // Time for the request to go out; the answer never comes.
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                         return true;
                     }});
    cases.push_back({"send queue full while the link cannot authenticate", true, [](Scene* s) {
                         testkit::TestServer::Options o = bftest::ServerOptions(true);
                         o.auth_fault = testkit::AuthFault::Silence;
                         if (!s->server.Start(o)) return false;
                         fw::BfClientConfig conf = Conf(s, true);
                         conf.write_queue_size = 2;
                         if (!StartClient(s, conf) || !s->server.WaitConnections(1, bftest::kEventWaitMs)) return false;
                         BlockSenders(s, 2, 10);
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                         return s->failed_sends.load() == 0;
                     }});
    cases.push_back({"backing off after failed authentications", true, [](Scene* s) {
                         bl::BlTimeouts::SetAuthBackoffStepMs(60000);
                         bl::BlTimeouts::SetAuthBackoffCapMs(60000);
                         testkit::TestServer::Options o = bftest::ServerOptions(true);
                         o.auth_fault = testkit::AuthFault::WrongRandEcho;
                         if (!s->server.Start(o) || !StartClient(s, Conf(s, true))) return false;
                         if (!s->server.WaitConnections(1, bftest::kEventWaitMs)) return false;
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                         return s->server.Accepted() == 1;
                     }});
    return cases;
}

class StopTest : public ::testing::TestWithParam<StopCase> {
protected:
    void TearDown() override { bftest::ClientEnvironment::SetFastTimeouts(); }
};

TEST_P(StopTest, StopReturnsPromptlyAndLeavesNothingConnected) {
    Scene scene;
    testing::internal::CaptureStderr();
    const bool entered = GetParam().enter(&scene);
    if (!entered) {
        scene.gate.Open();
        scene.client.Stop();
    }
    ASSERT_TRUE(entered) << "the state was not reached";

    bftest::StopWithin(&scene.client, kStopBoundMs);
    EXPECT_EQ(-1, scene.client.GetSockFD());
    EXPECT_EQ(fw::BFCLIENT_STATUS_ERROR, scene.client.GetStatus());
    // Callers that were blocked in SendData are released with false, and a
    // send after the stop is refused at once.
    const int blocked = static_cast<int>(scene.blocked.size());
    if (!bftest::Eventually(bftest::kEventWaitMs, [&] { return scene.failed_sends.load() == blocked; })) {
        std::fprintf(stdout, "callers blocked in SendData were not released by Stop\n");
        std::fflush(nullptr);
        std::abort();  // their threads cannot be joined
    }
    for (std::thread& t : scene.blocked) t.join();
    EXPECT_FALSE(scene.client.SendData(1, "late", 4));
    // Handlers still running are let go; destroying the client waits for them.
    scene.gate.Open();
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(States, StopTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             std::string name = std::string(info.param.crypto ? "CryptoOn_" : "CryptoOff_") +
                                                info.param.name;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Client-side TCP sockets to `server_port` that were never shut: established,
// or closed by the peer but not by us (from the kernel's socket tables).
int LiveClientSockets(uint16_t server_port) {
    int live = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = remote.rfind(':');
            if (colon == std::string::npos) continue;
            const unsigned long port = std::stoul(remote.substr(colon + 1), nullptr, 16);
            if (port == server_port && (state == "01" || state == "08")) ++live;
        }
    }
    return live;
}

// Stop racing with connection attempts, authentication and peer drops, many
// times over: every stop is prompt and no connection is made after it.
TEST(StopRaceTest, StopAgainstReconnectionManyTimes) {
    std::mt19937 random(12345);
    for (bool crypto : {false, true}) {
        testkit::TestServer server;
        ASSERT_TRUE(server.Start(bftest::ServerOptions(crypto)));
        std::atomic<bool> dropping{true};
        std::thread dropper([&] {
            while (dropping) {
                server.DropConnection();
                std::this_thread::sleep_for(std::chrono::milliseconds(7));
            }
        });
        testing::internal::CaptureStderr();
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(round);
            RecordingHandler handler;
            {
                fw::BfClient client;
                ASSERT_TRUE(client.Init(bftest::ClientConfig(server.Port(), crypto)));
                client.SetSockEventHandler(&handler);
                ASSERT_TRUE(client.Start());
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
                bftest::StopWithin(&client, kStopBoundMs);
                EXPECT_EQ(-1, client.GetSockFD());
                EXPECT_EQ(0, LiveClientSockets(server.Port())) << "a connection outlived Stop";
            }
        }
        testing::internal::GetCapturedStderr();
        dropping = false;
        dropper.join();
        server.Stop();
    }
}

}  // namespace
