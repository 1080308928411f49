// The command listener, driven over the real netlink socket byte by byte:
// the command table, the reply format, hostile requests, who may command,
// and commands racing each other and the unload.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "khost_fixture.h"

namespace {

using qmtest::HostedModule;
using qmtest::NlClient;

class Listener : public HostedModule {};

TEST_F(Listener, CommandTable) {
  NlClient c(port_);
  EXPECT_EQ(0, c.Command(qmtest::kStatus));

  struct { int32_t mode; int expected; } modes[] = {{0, -1}, {1, 0}, {2, 0}, {3, -1}, {-1, -1}};
  for (const auto& m : modes) {
    int32_t body[2] = {m.mode, 0};
    EXPECT_EQ(m.expected, c.Command(qmtest::kCacheMode, body, sizeof(body))) << m.mode;
  }
  EXPECT_EQ(2, qm_test_cache_mode());  // the refused 3 and -1 changed nothing
  EXPECT_EQ(1, khost_log_count("update cache mode[1 --> 2]"));

  struct { int64_t size; int expected; } sizes[] = {
      {1048576, -1}, {1048577, 0}, {1073741823, 0}, {1073741824, -1}, {0, -1}, {-1, -1}};
  for (const auto& s : sizes) {
    EXPECT_EQ(s.expected, c.Command(qmtest::kCacheSize, &s.size, sizeof(s.size))) << s.size;
  }
  EXPECT_EQ(1073741823, qm_test_cache_capacity());
  EXPECT_EQ(1, khost_log_count("update cache size[1048577 --> 1073741823]"));
  EXPECT_EQ(6, khost_log_count("Set cache size, ret:"));

  EXPECT_EQ(0, c.Command(12));  // unknown operation: answered, nothing changes
  int32_t skip[2] = {0, 0};
  EXPECT_EQ(0, c.Command(qmtest::kSendStop, skip, sizeof(skip)));
  EXPECT_EQ(0, c.Command(qmtest::kStatus));

  // A device the host cannot open is refused with "open device failed".
  std::vector<uint8_t> ms(264, 0);
  int32_t task = 7;
  std::memcpy(&ms[0], &task, 4);
  std::strcpy(reinterpret_cast<char*>(&ms[136]), "/dev/quellmod-none");
  EXPECT_EQ(4, c.Command(qmtest::kMonitorStart, ms.data(), ms.size()));
  EXPECT_EQ(1, khost_log_count("Start monitor for task[7] dev[/dev/quellmod-none], ret:4"));

  int32_t stop_task = 7;
  EXPECT_EQ(0, c.Command(qmtest::kMonitorStop, &stop_task, sizeof(stop_task)));
  EXPECT_EQ(1, khost_log_count("Stop monitor for task[7], ret:0"));
}

TEST_F(Listener, ReplyGoesToTheRealSenderInTheAgentsFormat) {
  NlClient c(port_);
  // The request names another port: the reply still comes back here.
  ASSERT_TRUE(c.SendRaw(NlClient::Request(qmtest::kStatus, nullptr, 0, 17, c.OwnPort() + 12345)));
  std::vector<uint8_t> r = c.Receive();
  ASSERT_EQ(1056u, r.size());
  uint32_t len;
  uint16_t type, flags;
  uint32_t seq, pid;
  std::memcpy(&len, &r[0], 4);
  std::memcpy(&type, &r[4], 2);
  std::memcpy(&flags, &r[6], 2);
  std::memcpy(&seq, &r[8], 4);
  std::memcpy(&pid, &r[12], 4);
  EXPECT_EQ(1056u, len);
  EXPECT_EQ(18, type);
  EXPECT_EQ(0, flags);
  EXPECT_EQ(0u, seq);
  EXPECT_EQ(0u, pid);
  EXPECT_EQ(0, NlClient::ResultOf(r));
  for (size_t i = 20; i < r.size(); ++i) ASSERT_EQ(0, r[i]) << i;
}

TEST_F(Listener, OtherMessageTypes) {
  NlClient c(port_, 150);
  ASSERT_TRUE(c.SendRaw(NlClient::Request(qmtest::kStatus, nullptr, 0, 18)));
  EXPECT_TRUE(c.Receive().empty());
  ASSERT_TRUE(c.SendRaw(NlClient::Request(qmtest::kStatus, nullptr, 0, 99)));
  EXPECT_TRUE(c.Receive().empty());
  EXPECT_TRUE(khost_log_wait("Unknown message header received", qmtest::kEventWaitMs));
  EXPECT_EQ(1, khost_log_count("Unknown message header received"));
}

// Requests shorter than their operation's body, a path without its NUL and
// lengths that do not match the datagram: refused, never read past.
TEST_F(Listener, HostileRequests) {
  // An answer that must come is waited for as long as a loaded machine
  // takes; where none may come, a short look suffices.
  NlClient c(port_);
  NlClient quiet(port_, 150);
  auto with_len = [](std::vector<uint8_t> r, uint32_t nlmsg_len, size_t datagram) {
    std::memcpy(&r[0], &nlmsg_len, 4);
    r.resize(datagram);
    return r;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int expected;
  };
  std::vector<uint8_t> no_nul(264, 'a');
  // Not a zero byte in the whole send-start body: no text field ends.
  std::vector<uint8_t> no_end(qmtest::kRequestLen - 24, 'a');
  std::vector<Case> cases = {
      {"monitor start with an 8-byte payload", with_len(NlClient::Request(5, nullptr, 0), 24, 24), -1},
      {"send start with an 8-byte payload", with_len(NlClient::Request(8, nullptr, 0), 24, 24), -1},
      {"send start one byte short", with_len(NlClient::Request(8, nullptr, 0), 16 + 8 + 855, 16 + 8 + 855), -1},
      {"cache size with 4 body bytes", with_len(NlClient::Request(11, nullptr, 0), 28, 28), -1},
      {"header without a packet header", with_len(NlClient::Request(6, nullptr, 0), 20, 20), -1},
      {"path without a terminating NUL", NlClient::Request(5, no_nul.data(), no_nul.size()), 4},
      {"send start whose texts never end", NlClient::Request(8, no_end.data(), no_end.size()), -1},
      {"length beyond the datagram", with_len(NlClient::Request(6, nullptr, 0), 1040, 100), qmtest::kNoReply},
      {"length below a netlink header", with_len(NlClient::Request(6, nullptr, 0), 8, 24), qmtest::kNoReply},
      {"truncated netlink header", with_len(NlClient::Request(6, nullptr, 0), 1040, 10), qmtest::kNoReply},
  };
  for (const auto& k : cases) {
    NlClient& via = k.expected == qmtest::kNoReply ? quiet : c;
    ASSERT_TRUE(via.SendRaw(k.bytes)) << k.what;
    EXPECT_EQ(k.expected, NlClient::ResultOf(via.Receive())) << k.what;
  }
  EXPECT_EQ(1, khost_log_count("recv data is null"));
  EXPECT_EQ(1, khost_log_count("device path is not terminated"));
  // The module still answers.
  NlClient d(port_);
  EXPECT_EQ(0, d.Command(qmtest::kStatus));
}

TEST_F(Listener, StatusFollowsTheTask) {
  NlClient c(port_);
  EXPECT_EQ(0, c.Command(qmtest::kStatus));
  qm_test_task_begin();
  EXPECT_EQ(2, c.Command(qmtest::kStatus));  // running, but the sender has no link

  int32_t task = 3;
  EXPECT_EQ(0, c.Command(qmtest::kMonitorStop, &task, sizeof(task)));
  EXPECT_EQ(3, c.Command(qmtest::kStatus));
  EXPECT_EQ(1, khost_log_count("--------------->status error[7]"));

  // The first error wins until the next task begins.
  qm_test_set_agent_error(5);
  EXPECT_EQ(3, c.Command(qmtest::kStatus));
  EXPECT_EQ(2, khost_log_count("--------------->status error[7]"));
  EXPECT_EQ(0, khost_log_count("status error[5]"));

  qm_test_task_begin();
  EXPECT_EQ(0, qm_test_agent_error());
  EXPECT_EQ(2, c.Command(qmtest::kStatus));
}

TEST_F(Listener, OnlyAnAdministratorMayCommand) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    NlClient c(port_);
    int32_t body[2] = {2, 0};
    int r = c.Command(qmtest::kCacheMode, body, sizeof(body));
    _exit(r == -1 ? 0 : r == qmtest::kNoReply ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(1, qm_test_cache_mode());  // unchanged
  EXPECT_EQ(1, khost_log_count("refused"));
}

// Who may command is judged by the credentials the message carries (its
// socket's), not by the task that runs the receive: a privileged program
// writing into a socket an unprivileged user opened lends it nothing.
TEST_F(Listener, TheMessagesOwnCredentialsDecideNotTheReceivingContext) {
  if (!((khost_task_caps() >> 21) & 1)) GTEST_SKIP() << "needs CAP_SYS_ADMIN";
  NlClient c(port_);
  int32_t body[2] = {2, 0};
  auto req = NlClient::Request(qmtest::kCacheMode, body, sizeof(body));
  ASSERT_EQ(0, khost_netlink_deliver_from(req.data(), static_cast<int>(req.size()), c.OwnPort(), 65534, 0));
  EXPECT_EQ(-1, NlClient::ResultOf(c.Receive()));
  EXPECT_EQ(1, qm_test_cache_mode());  // unchanged
  EXPECT_EQ(1, khost_log_count("refused"));

  ASSERT_EQ(0, khost_netlink_deliver_from(req.data(), static_cast<int>(req.size()), c.OwnPort(), 0, 1ull << 21));
  EXPECT_EQ(0, NlClient::ResultOf(c.Receive()));
  EXPECT_EQ(2, qm_test_cache_mode());
}

// Two processes command at once; each command runs on its own thread in the
// module. Every request is answered and the state stays consistent.
int Hammer(unsigned int port, int which) {
  NlClient c(port);
  int unanswered = 0;
  for (int i = 0; i < 150; ++i) {
    int32_t mode[2] = {1 + (i + which) % 2, 0};
    int32_t task = which;
    int32_t skip[2] = {0, 0};
    int r1 = c.Command(qmtest::kCacheMode, mode, sizeof(mode));
    int r2 = c.Command(qmtest::kStatus);
    int r3 = i % 10 == 0 ? c.Command(qmtest::kMonitorStop, &task, sizeof(task))
                         : c.Command(qmtest::kSendStop, skip, sizeof(skip));
    if (r1 != 0 || r2 == qmtest::kNoReply || r3 != 0) ++unanswered;
  }
  return unanswered;
}

TEST_F(Listener, CommandsFromTwoProcessesRace) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(Hammer(port_, 2) == 0 ? 0 : 1);
  EXPECT_EQ(0, Hammer(port_, 1));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  NlClient c(port_);
  EXPECT_EQ(3, c.Command(qmtest::kStatus));  // the stops recorded "user cancel"
}

// Unload while commands keep arriving: the command path closes first, no
// command runs into the teardown, nothing is left behind.
TEST_F(Listener, UnloadWhileCommandsArrive) {
  std::atomic<bool> stop{false};
  std::thread t([&] {
    NlClient c(port_, 200);
    int32_t skip[2] = {0, 0};
    while (!stop) {
      c.Command(qmtest::kStatus);
      c.Command(qmtest::kSendStop, skip, sizeof(skip));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Unload();
  stop = true;
  t.join();
}

}  // namespace

namespace {

// Random datagrams: random lengths, types, operations and bodies (no sender
// start, which would connect somewhere). The module answers what it can and
// keeps answering.
TEST_F(Listener, HostileSweepOfRequests) {
  std::mt19937 rng(1216);
  NlClient c(port_, 30);
  const uint32_t ops[] = {0, 5, 6, 7, 9, 10, 11, 12, 0xFFFFFFFFu};
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> d(rng() % 1100);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (d.size() >= 20) {
      uint32_t op = ops[rng() % (sizeof(ops) / sizeof(ops[0]))];
      std::memcpy(&d[16], &op, 4);
      uint16_t type = rng() % 4 ? 17 : static_cast<uint16_t>(rng());
      std::memcpy(&d[4], &type, 2);
      uint32_t len = rng() % 3 ? static_cast<uint32_t>(d.size()) : static_cast<uint32_t>(rng() % 2000);
      std::memcpy(&d[0], &len, 4);
    }
    if (d.empty()) continue;
    ASSERT_TRUE(c.SendRaw(d));
    if (i % 25 == 24) {
      while (!c.Receive().empty()) {
      }
    }
  }
  NlClient d(port_);
  EXPECT_NE(qmtest::kNoReply, d.Command(qmtest::kStatus));
}

}  // namespace

namespace {

// A command still answering when the unload releases the listener: its
// answer must not go to the released listener. Each round leaves stop
// commands in flight (each takes a while) and unloads at once.
TEST(ListenerUnload, AnswersInFlightWhenTheListenerGoes) {
  khost_set_time_scale(100);
  khost_set_netlink_port(0);
  const std::string params = std::string("aes_key=") + qmtest::TestKey();
  for (int round = 0; round < 500; ++round) {
    ASSERT_EQ(0, khost_module_load(params.c_str()));
    NlClient c(khost_netlink_bound_port(), 50);
    int32_t task = round;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.SendRaw(NlClient::Request(qmtest::kMonitorStop, &task, sizeof(task))));
    }
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
    char report[4096];
    ASSERT_EQ(0, khost_module_unload(report, sizeof(report))) << report;
  }
}

}  // namespace
