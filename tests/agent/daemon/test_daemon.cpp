// The real daemon binary (its test-bed build) under a scratch root: options,
// the exit-status marker, signals, and an orderly stop against the test
// control server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "daemon_process.h"
#include "testkit/control_server.h"
#include "testkit/kernel_module_stand_in.h"
#include "testkit/wire.h"

namespace {

using agenttest::ReadFile;
using agenttest::ScratchRoot;
using agenttest::WriteFile;
using agenttest::Daemon;
using agenttest::kEventWaitMs;
using agenttest::LogText;
using agenttest::MarkerPath;
using Clock = std::chrono::steady_clock;

bool StartEncryptedServer(testkit::ControlServer* server) {
    testkit::ControlServer::Options o;
    o.link.encrypt = true;
    o.link.key_text = agenttest::kKeyText;
    return server->Start(o);
}

TEST(Daemon, HelpVersionAndArgumentErrors) {
    ScratchRoot root;
    WriteFile(MarkerPath(root), "1");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"-h"}, 0, "  -b, --daemon\t\tRun this program as daemon.\n", ""},
        {{"-v"}, 0, "v1.0", ""},
        {{"-h", "-b"}, 0, "Usage: wardlen-testbed [options]\n", ""},
        // The long names are the ones the help shows.
        {{"--daemon", "--directory", "/x/", "--file", "y.conf", "--version"}, 0, "v1.0", ""},
        {{"--run"}, 255, "", "Try 'wardlen-testbed -h or --help' for more information."},
        {{"-x"}, 255, "", "Try 'wardlen-testbed -h or --help' for more information."},
        {{"-d"}, 255, "", "Try 'wardlen-testbed -h or --help' for more information."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Daemon d(root, c.args);
        EXPECT_EQ(d.Wait(wardlentest::kDaemonWaitMs), c.status);
        EXPECT_NE(d.Out().find(c.out), std::string::npos) << d.Out();
        EXPECT_NE(d.Err().find(c.err), std::string::npos) << d.Err();
        EXPECT_EQ(ReadFile(MarkerPath(root)), "1");  // untouched
    }
}

// The test-bed build takes its netlink port from its environment (each test
// run has its own); a value that is no port ends it before it does anything.
TEST(Daemon, TestBedRefusesANetlinkPortThatIsNone) {
    ScratchRoot root;
    WriteFile(MarkerPath(root), "1");
    for (const std::string bad : {"", "0", "port", "12x", "-5", "4294967296"}) {
        SCOPED_TRACE(bad);
        Daemon d(root, {}, WARDLEN_TESTBED_PATH, "daemon", {"WARDLEN_TESTBED_NETLINK_PORT=" + bad});
        EXPECT_EQ(d.Wait(wardlentest::kDaemonWaitMs), 2);
        EXPECT_NE(d.Err().find("WARDLEN_TESTBED_NETLINK_PORT is not a netlink port: " + bad + "\n"),
                  std::string::npos)
            << d.Err();
        EXPECT_EQ(ReadFile(MarkerPath(root)), "1");  // untouched
    }
}

// The marker before start, what the start reports, and the marker while the
// agent runs and after SIGTERM. No control server: the agent keeps trying.
TEST(Daemon, ExitMarkerTableAndOrderlyStop) {
    struct Case {
        const char* name;
        bool exists;
        const char* content;
        const char* report;
    } cases[] = {
        {"absent", false, "", "last exit normally"},
        {"clean", true, "0", "last exit normally"},
        {"killed", true, "1", "last exit abnormally"},
        {"five", true, "5", "last exit abnormally"},
        {"empty", true, "", "last exit abnormally"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        root.WriteAgentFiles(1, false);
        std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
        if (c.exists) WriteFile(MarkerPath(root), c.content);
        Daemon d(root, {});
        ASSERT_TRUE(agenttest::WaitFor(
            [&] { return LogText(root).find("CdpLinuxAgent start ok.") != std::string::npos || !d.Running(); }, kEventWaitMs));
        ASSERT_TRUE(d.Running()) << d.Err();
        EXPECT_EQ(ReadFile(MarkerPath(root)), "1");
        EXPECT_NE(d.Err().find(c.report), std::string::npos);
        d.Signal(SIGTERM);
        EXPECT_EQ(d.Wait(wardlentest::kDaemonWaitMs), 0);
        EXPECT_EQ(ReadFile(MarkerPath(root)), "0");
    }
}

TEST(Daemon, MissingConfigurationEndsWithAnErrorAndLeavesTheMarker) {
    ScratchRoot root;
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    Daemon d(root, {});
    EXPECT_EQ(d.Wait(wardlentest::kDaemonWaitMs), 255);
    EXPECT_NE(d.Err().find("cannot read the agent configuration file"), std::string::npos) << d.Err();
    EXPECT_NE(d.Err().find("init service error"), std::string::npos);
    EXPECT_EQ(ReadFile(MarkerPath(root)), "1");  // the next start reports an abnormal exit
}

// Against the test control server: the daemon hand-shakes, ignores SIGHUP
// and SIGPIPE, answers orders, and stops in order on SIGTERM.
TEST(Daemon, SignalsAndStopAgainstTheControlServer) {
    ScratchRoot root;
    testkit::ControlServer server;
    ASSERT_TRUE(StartEncryptedServer(&server));
    root.WriteAgentFiles(server.Port(), true);
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    Daemon d(root, {});
    testkit::AgentMessage m;
    ASSERT_TRUE(server.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs)) << d.Err();
    EXPECT_EQ(testkit::JsonScalar(m.json, "first_connection"), "true");
    d.Signal(SIGHUP);
    d.Signal(SIGPIPE);
    d.Signal(SIGALRM);
    ASSERT_TRUE(server.SendOrder(5, "{\"control_type\":\"0\",\"control_code\":\"1\"}"));
    ASSERT_TRUE(server.WaitMessage(&m, testkit::kMsgAck, kEventWaitMs));
    EXPECT_EQ(m.packet_seq, 5u);
    EXPECT_TRUE(d.Running());
    const Clock::time_point stop = Clock::now();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(wardlentest::kDaemonWaitMs), 0);
    // Not held by the 60 s acknowledgement wait or any other long one.
    EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(kEventWaitMs));
    EXPECT_EQ(ReadFile(MarkerPath(root)), "0");
    // Logging went to the scratch root, never to the machine's /var/log.
    EXPECT_TRUE(std::filesystem::is_directory(root.Path("/var/log/wardlen-testbed")));
    server.Stop();
}

// An unanswered handshake holds the core thread for the acknowledgement wait;
// the test bed shortens it, after which the next order is answered.
TEST(Daemon, UnansweredHandshakeEndsAfterTheShortenedWait) {
    ScratchRoot root;
    testkit::ControlServer server;
    testkit::ControlServer::Options o;
    o.link.encrypt = false;
    o.handshake = testkit::HandshakeReply::Ignore;
    ASSERT_TRUE(server.Start(o));
    root.WriteAgentFiles(server.Port(), false);
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    Daemon d(root, {}, WARDLEN_TESTBED_PATH, "daemon", {"WARDLEN_TESTBED_ACK_WAIT_MS=300"});
    testkit::AgentMessage m;
    ASSERT_TRUE(server.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs)) << d.Err();
    ASSERT_TRUE(server.SendOrder(9, "{\"control_type\":\"0\",\"control_code\":\"1\"}"));
    ASSERT_TRUE(server.WaitMessage(&m, testkit::kMsgAck, kEventWaitMs));
    EXPECT_EQ(m.packet_seq, 9u);
    EXPECT_NE(LogText(root).find("handshake ack: 7017"), std::string::npos);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(wardlentest::kDaemonWaitMs), 0);
    server.Stop();
}

// The command-line front end of the control-server stand-in, as a person
// runs it with the agent: orders from a directory, replies printed.
TEST(Daemon, ControlServerFrontEndDrivesTheAgent) {
    ScratchRoot root;
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    WriteFile(root.Path("/orders/01-refresh"), "{\"control_type\":\"0\",\"control_code\":\"1\"}");
    // Port 0: the server takes a free port and says which.
    Daemon server(root, {"--port", "0", "--orders", root.Path("/orders")}, TESTKIT_SERVER_PATH, "server");
    const std::string marker = "listening on 127.0.0.1:";
    ASSERT_TRUE(agenttest::WaitFor([&] { return server.Out().find(marker) != std::string::npos; }, kEventWaitMs))
        << server.Err();
    const std::string out = server.Out();
    const int port = std::atoi(out.c_str() + out.find(marker) + marker.size());
    ASSERT_GT(port, 0);
    root.WriteAgentFiles(port, false);
    Daemon agent(root, {});
    const bool answered = agenttest::WaitFor(
        [&] { return server.Out().find("packet seq 1, type 3") != std::string::npos; }, kEventWaitMs);
    EXPECT_TRUE(answered) << server.Out();
    EXPECT_NE(server.Out().find("type 1"), std::string::npos);  // the handshake
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(wardlentest::kDaemonWaitMs), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(wardlentest::kDaemonWaitMs), 0);
}

// The data-server front end closes the kernel module's change link when told
// (SIGUSR1), so a run with the real module can show its sender coming back;
// told while no change link is open, it says so and stays up.
TEST(Daemon, DataServerFrontEndDropsTheChangeLinkOnSignal) {
    ScratchRoot root;
    Daemon server(root, {"--port", "0", "--data-port", "0", "--images", root.Dir(), "--log-changes", "1"},
                  TESTKIT_SERVER_PATH, "server");
    const std::string marker = "[data] listening on 127.0.0.1:";
    ASSERT_TRUE(agenttest::WaitFor([&] { return server.Out().find(marker) != std::string::npos; }, kEventWaitMs))
        << server.Err();
    const std::string out = server.Out();
    const int port = std::atoi(out.c_str() + out.find(marker) + marker.size());
    ASSERT_GT(port, 0);

    server.Signal(SIGUSR1);
    ASSERT_TRUE(agenttest::WaitFor([&] { return server.Out().find("[data] no change link to drop") != std::string::npos; },
                                   kEventWaitMs))
        << server.Out();

    // A change stream as the module opens one: its start message, unencrypted.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    const std::vector<uint8_t> body = testkit::EncodeBody(
        testkit::kMsgControl,
        "{\"control_code\":1,\"control_type\":0,\"kernel_link\": true,\"is_cdp\":true,\"seq_num\":\"1\","
        "\"task_id\":9,\"task_type\":1,\"task_mode\":4,\"start_time\":\"1\",\"storage_path\":\"/p\","
        "\"module_type\":8}",
        8);
    testkit::Header h;
    h.body_len = static_cast<int32_t>(body.size());
    std::vector<uint8_t> frame = testkit::EncodeHeader(h);
    frame.insert(frame.end(), body.begin(), body.end());
    ASSERT_EQ(static_cast<ssize_t>(frame.size()), send(fd, frame.data(), frame.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(agenttest::WaitFor(
        [&] { return server.Out().find("[data] change stream started on connection") != std::string::npos; }, kEventWaitMs))
        << server.Out();

    server.Signal(SIGUSR1);
    ASSERT_TRUE(agenttest::WaitFor(
        [&] { return server.Out().find("[data] change link dropped after 0 change records") != std::string::npos; },
        kEventWaitMs))
        << server.Out();
    // The link is closed: whatever the server still sent (the start's
    // acknowledgement), then the end of the stream.
    bool closed = false;
    const auto give_up = Clock::now() + std::chrono::milliseconds(kEventWaitMs);
    while (!closed && Clock::now() < give_up) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        const ssize_t r = recv(fd, buf, sizeof(buf), 0);
        closed = r <= 0;
    }
    close(fd);
    EXPECT_TRUE(closed) << "the change link stayed open";
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(wardlentest::kDaemonWaitMs), 0);
}

// The production binary knows no scratch root: it runs in a private mount
// namespace with scratch directories bound over /etc and /var, so what it
// reads and writes there never reaches the machine's own.
TEST(Daemon, ProductionBinaryInAPrivateMountNamespace) {
    ScratchRoot root;
    // Listening at this run's test port, which the environment names as the
    // test bed's would: production reads no such setting, and its kernel
    // commands must not come.
    testkit::KernelModuleStandIn module;
    ASSERT_TRUE(module.Start());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
    env_text.push_back("WARDLEN_TESTBED_NETLINK_PORT=" + std::to_string(module.Port()));
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    testkit::ControlServer server;
    ASSERT_TRUE(StartEncryptedServer(&server));
    root.WriteAgentFiles(server.Port(), true);
    // The agent file names no key file: the default one under /etc is used.
    const std::string agent = ReadFile(root.AgentFile());
    WriteFile(root.AgentFile(), agent.substr(0, agent.find("AesKeyFile")));
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    std::error_code ec;
    std::filesystem::copy_file("/etc/ld.so.cache", root.Path("/etc/ld.so.cache"), ec);
    std::filesystem::copy_file("/etc/localtime", root.Path("/etc/localtime"), ec);

    const std::string etc_dir = root.Path("/etc");
    const std::string var_dir = root.Path("/var");
    const int err_fd = open(root.Path("/daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        char status = 'x';
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            status = 's';  // no mount namespace here: skip
        } else if (mount(etc_dir.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
                   mount(var_dir.c_str(), "/var", nullptr, MS_BIND, nullptr) != 0) {
            status = 'm';
        } else {
            status = 'o';
        }
        if (write(ready[1], &status, 1) != 1 || status != 'o') _exit(126);
        close(ready[1]);
        if (dup2(err_fd, 2) < 0) _exit(127);
        char* const argv[] = {const_cast<char*>(WARDLEN_PRODUCTION_PATH), nullptr};
        execve(WARDLEN_PRODUCTION_PATH, argv, envp.data());
        _exit(127);
    }
    close(ready[1]);
    close(err_fd);
    char status = 0;
    const bool got = read(ready[0], &status, 1) == 1;
    close(ready[0]);
    if (!got || status != 'o') {
        waitpid(pid, nullptr, 0);
        if (status == 's') GTEST_SKIP() << "no private mount namespace here";
        FAIL() << "bind mounts failed";
    }
    testkit::AgentMessage m;
    const bool handshake = server.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs);
    kill(pid, SIGTERM);
    int exit_status = 0;
    ASSERT_EQ(waitpid(pid, &exit_status, 0), pid);
    EXPECT_TRUE(handshake) << ReadFile(root.Path("/daemon.err"));
    EXPECT_EQ(testkit::JsonScalar(m.json, "client_uuid"), agenttest::kHostUUID);
    ASSERT_TRUE(WIFEXITED(exit_status));
    EXPECT_EQ(WEXITSTATUS(exit_status), 0) << ReadFile(root.Path("/daemon.err"));
    EXPECT_EQ(ReadFile(MarkerPath(root)), "0");
    EXPECT_TRUE(std::filesystem::is_directory(root.Path("/var/log/wardlen")));
    // No module here: the cache settings are not delivered, which is logged.
    EXPECT_NE(LogText(root).find("not delivered: the kernel module did not answer"), std::string::npos);
    EXPECT_EQ(0u, module.RequestCount());
    server.Stop();
}

}  // namespace
