// The send queue and the sender thread, started over the command channel and
// streaming to a data server played on loopback, whose every answer each
// test scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_peer.h"
#include "khost_fixture.h"
#include "testkit/cdp_body.h"
#include "testkit/test_server.h"
#include "testkit/refusing_port.h"

namespace {

using qmtest::HostedModule;
using qmtest::NlClient;
using Clock = std::chrono::steady_clock;
using qmtest::Peer;
using qmtest::kServerMagic;

const char kUuid[] = "4f1c2a9e-0b7d-4c55-9e1a-7a3b2c1d0e9f";
// A stop that comes back "at once" at real time does so well inside the
// module's 30 s socket time-out it would otherwise wait out; a loaded
// machine may still take seconds over it.
constexpr auto kPromptStop = std::chrono::seconds(10);

class Sender : public HostedModule {
 protected:
  int SendStart(const Peer& peer, bool crypto) {
    auto body = qmtest::SendStartBody("127.0.0.1", peer.Port(), crypto, kUuid);
    return client_->Command(qmtest::kSendStart, body.data(), body.size());
  }
  // skip_cache 0 finishes (the link stays until all is sent), 1 cuts now.
  int SendStop(int skip_cache) {
    int32_t body[2] = {skip_cache, 0};
    return client_->Command(qmtest::kSendStop, body, sizeof(body));
  }
  int Status() { return client_->Command(qmtest::kStatus); }
  bool WaitStatus(int want, int timeout_ms = qmtest::kEventWaitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      if (Status() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred, int timeout_ms = qmtest::kEventWaitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  static std::string Data(char c, size_t n) { return std::string(n, c); }
  static int Queue(const char* vol, uint64_t off, const std::string& data, uint64_t ts = 0) {
    return qm_test_queue_record(vol, off, data.data(), static_cast<int>(data.size()), ts);
  }

  void SetUp() override {
    HostedModule::SetUp();
    client_.reset(new NlClient(port_));
  }

  std::unique_ptr<NlClient> client_;
};

struct StreamCase {
  const char* name;
  bool crypto;
  bool pieces;  // every socket transfer cut into 1 to 7 bytes
};

class Stream : public Sender, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Stream, QueuedRecordsGoOneByOneEachAcknowledged) {
  const bool crypto = GetParam().crypto;
  if (GetParam().pieces) khost_set_io_pieces(1, 7);
  Peer peer;
  ASSERT_TRUE(peer.Start(crypto));
  qm_test_task_begin();
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('a', 4096)));
  ASSERT_EQ(0, Queue("/dev/sdb1", 4096, Data('b', 512)));
  ASSERT_EQ(0, Queue("/dev/mapper/vg-lv", 1 << 20, Data('c', 8192), 1));
  EXPECT_EQ(2, Status());

  ASSERT_EQ(0, SendStart(peer, crypto));
  ASSERT_TRUE(peer.Greet());
  const struct { const char* vol; uint64_t off; char c; size_t n; } want[] = {
      {"sdb1", 0, 'a', 4096}, {"sdb1", 4096, 'b', 512}, {"vg-lv", 1 << 20, 'c', 8192}};
  for (uint64_t i = 0; i < 3; ++i) {
    testkit::Record r;
    std::string data;
    testkit::Packet p;
    ASSERT_TRUE(peer.NextRecord(&r, &data, &p)) << i;
    EXPECT_EQ(i + 1, r.sequence_number);
    EXPECT_EQ(want[i].vol, r.volume_name);
    EXPECT_EQ(want[i].off, r.offset);
    EXPECT_EQ(Data(want[i].c, want[i].n), data);
    EXPECT_EQ(i == 2, r.timestamp != 0);
    EXPECT_EQ(kUuid, p.header.uuid);
    EXPECT_EQ(crypto ? kServerMagic : 0u, p.header.magic);
    EXPECT_EQ(crypto ? 2 : 0, p.header.flags);
    // One record in flight: nothing more before this one is acknowledged.
    testkit::Body extra;
    EXPECT_FALSE(peer.Next(&extra, nullptr, 50));
    ASSERT_TRUE(peer.Ack(r.sequence_number));
  }
  EXPECT_TRUE(WaitStatus(1));
  EXPECT_EQ(0, qm_test_queue_records());
  EXPECT_EQ(1, khost_log_count("[cdp_sender] send task start message ok."));
}

// The largest record a reader makes (256 KiB of data) goes out as it lies:
// the host, like a fragmented kernel, grants no kmalloc above 32 KiB, so a
// frame gathered into one allocation would fail and stop the stream. The
// stream goes on with the next record.
TEST_P(Stream, TheLargestRecordGoesOutWithoutACopyOfIt) {
  const bool crypto = GetParam().crypto;
  if (GetParam().pieces) khost_set_io_pieces(1, 4096);
  Peer peer;
  ASSERT_TRUE(peer.Start(crypto));
  qm_test_task_begin();
  std::string big(256 << 10, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_EQ(0, Queue("/dev/sdb1", 1 << 20, big));
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('z', 4096)));
  ASSERT_EQ(0, SendStart(peer, crypto));
  ASSERT_TRUE(peer.Greet());
  for (uint64_t i = 0; i < 2; ++i) {
    testkit::Record r;
    std::string data;
    ASSERT_TRUE(peer.NextRecord(&r, &data, nullptr)) << i;
    EXPECT_EQ(i + 1, r.sequence_number);
    EXPECT_EQ("sdb1", r.volume_name);
    EXPECT_EQ(i ? 0u : 1u << 20, r.offset);
    EXPECT_TRUE(data == (i ? Data('z', 4096) : big)) << i;
    ASSERT_TRUE(peer.Ack(r.sequence_number));
  }
  EXPECT_TRUE(WaitFor([] { return qm_test_queue_records() == 0; }));
  EXPECT_EQ(0, khost_log_count("send data record failed"));
  EXPECT_EQ(0, khost_log_count("page allocation failure"));
  EXPECT_EQ(1, Status());
}

INSTANTIATE_TEST_SUITE_P(Crypto, Stream,
                         ::testing::Values(StreamCase{"encrypted", true, false}, StreamCase{"clear", false, false},
                                           StreamCase{"encrypted_in_pieces", true, true}),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// The server takes record 2 and drops the link without acknowledging it:
// the agent sees status 2, and after its next SEND_START the same record
// goes again with the same sequence number and a renewed time stamp.
TEST_F(Sender, UnacknowledgedRecordGoesAgainWithItsSequence) {
  Peer peer;
  ASSERT_TRUE(peer.Start(true));
  qm_test_task_begin();
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('a', 1024)));
  ASSERT_EQ(0, Queue("/dev/sdb1", 1024, Data('b', 1024), 1));
  ASSERT_EQ(0, SendStart(peer, true));
  ASSERT_TRUE(peer.Greet());
  testkit::Record r;
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  ASSERT_TRUE(peer.Ack(r.sequence_number));
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  EXPECT_EQ(2u, r.sequence_number);
  const uint64_t first_stamp = r.timestamp;
  ASSERT_TRUE(peer.Server().DropConnection());

  EXPECT_TRUE(WaitStatus(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(0, SendStart(peer, true));
  ASSERT_TRUE(peer.Greet());
  std::string data;
  ASSERT_TRUE(peer.NextRecord(&r, &data));
  EXPECT_EQ(2u, r.sequence_number);
  EXPECT_EQ(1024u, r.offset);
  EXPECT_EQ(Data('b', 1024), data);
  EXPECT_GT(r.timestamp, first_stamp);
  ASSERT_TRUE(peer.Ack(2));
  EXPECT_TRUE(WaitStatus(1));
}

struct BadAck {
  const char* name;
  std::string text;  // empty: no acknowledgement at all
};

class BadAcks : public Sender, public ::testing::WithParamInterface<BadAck> {};

// A missing acknowledgement is waited out at the module's real 30 s: the same
// connection's greeting must be answered, which a loaded machine may not do
// within a scaled wait.
TEST_P(BadAcks, FailTheLinkAndKeepTheRecord) {
  Peer peer;
  ASSERT_TRUE(peer.Start(false));
  qm_test_task_begin();
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('a', 100)));
  ASSERT_EQ(0, SendStart(peer, false));
  ASSERT_TRUE(peer.Greet());
  testkit::Record r;
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  if (!GetParam().text.empty()) {
    ASSERT_TRUE(peer.AckText(GetParam().text));
  }
  EXPECT_TRUE(WaitStatus(2, 2 * qmtest::kEventWaitMs));
  EXPECT_TRUE(khost_log_wait("[cdp_sender] send data record failed.", qmtest::kEventWaitMs));

  ASSERT_EQ(0, SendStart(peer, false));
  ASSERT_TRUE(peer.Greet());
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  EXPECT_EQ(1u, r.sequence_number);
  ASSERT_TRUE(peer.Ack(1));
  EXPECT_TRUE(WaitStatus(1));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadAcks,
    ::testing::Values(BadAck{"wrong_sequence", testkit::AckJson(2, 0)}, BadAck{"error_1", testkit::AckJson(1, 1)},
                      BadAck{"error_as_number", "{\"error_code\":0,\"sequence\":\"1\"}"},
                      BadAck{"no_acknowledgement", ""}),
    [](const ::testing::TestParamInfo<BadAck>& i) { return std::string(i.param.name); });

// At real time (30 s receive time-out), SEND_STOP while the sender waits for
// an acknowledgement comes back at once, both forms: skip_cache 1 cuts the
// link there and then; 0 keeps it for the record in flight, which finishes
// the sender once acknowledged.
TEST_F(Sender, SendStopWhileWaitingForAnAcknowledgementReturnsPromptly) {
  for (int skip : {1, 0}) {
    SCOPED_TRACE(skip);
    khost_set_time_scale(1);
    Peer peer;
    ASSERT_TRUE(peer.Start(false));
    qm_test_task_begin();
    ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('a', 100)));
    ASSERT_EQ(0, SendStart(peer, false));
    ASSERT_TRUE(peer.Greet());
    testkit::Record r;
    ASSERT_TRUE(peer.NextRecord(&r, nullptr));
    auto t0 = Clock::now();
    EXPECT_EQ(0, SendStop(skip));
    EXPECT_LT(Clock::now() - t0, kPromptStop);
    if (skip) {
      EXPECT_EQ(2, Status());
      continue;
    }
    EXPECT_EQ(1, Status());
    ASSERT_TRUE(peer.Ack(r.sequence_number));
    EXPECT_TRUE(WaitStatus(4, qmtest::kEventWaitMs));
    khost_set_time_scale(100);
    int32_t task = 42;
    EXPECT_EQ(0, client_->Command(qmtest::kMonitorStop, &task, sizeof(task)));
  }
}

// A data server that stops reading leaves the sender blocked in its send;
// SEND_STOP still returns at once.
TEST_F(Sender, AServerThatStopsReadingDoesNotBlockStop) {
  khost_set_time_scale(1);
  Peer peer;
  ASSERT_TRUE(peer.Start(false));
  qm_test_task_begin();
  ASSERT_EQ(0, SendStart(peer, false));
  ASSERT_TRUE(peer.Greet());
  peer.Server().SetSilent(true);
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('z', 3 << 20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the send fills the socket
  for (int skip : {0, 1}) {
    auto t0 = Clock::now();
    EXPECT_EQ(0, SendStop(skip)) << skip;
    EXPECT_LT(Clock::now() - t0, kPromptStop) << skip;
  }
  peer.Server().SetSilent(false);
}

// A stop followed at once by a new task: the record the sender still held
// for the old task never reaches the new task's connection.
TEST_F(Sender, StaleRecordNeverReachesTheNextTask) {
  Peer peer;
  ASSERT_TRUE(peer.Start(false));
  qm_test_task_begin();
  ASSERT_EQ(0, Queue("/dev/old", 0, Data('o', 100)));
  ASSERT_EQ(0, SendStart(peer, false));
  ASSERT_TRUE(peer.Greet());
  testkit::Record r;
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  EXPECT_EQ("old", r.volume_name);

  int32_t task = 42;
  EXPECT_EQ(0, client_->Command(qmtest::kMonitorStop, &task, sizeof(task)));
  qm_test_task_begin();
  ASSERT_EQ(0, Queue("/dev/new", 0, Data('n', 100)));
  ASSERT_EQ(0, SendStart(peer, false));
  ASSERT_TRUE(peer.Greet());
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  EXPECT_EQ("new", r.volume_name);
  EXPECT_EQ(1u, r.sequence_number);
}

// A producer with a signal pending waits on a full queue without spinning,
// and goes on once a module error has the sender drop the queue.
TEST_F(Sender, ProducerOnAFullQueueNeitherSpinsNorHangs) {
  int64_t cap = 1048577;
  ASSERT_EQ(0, client_->Command(qmtest::kCacheSize, &cap, sizeof(cap)));
  qm_test_task_begin();
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('a', 600 * 1024)));
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('b', 600 * 1024)));
  std::atomic<int> result{99};
  long rounds = 0;
  std::thread producer([&] {
    khost_post_signal_self();
    long before = khost_sleep_count_self();
    result = Queue("/dev/sdb1", 0, Data('c', 600 * 1024));
    rounds = khost_sleep_count_self() - before;
  });
  EXPECT_TRUE(WaitFor([] { return qm_test_room_waiters() == 1; })) << "the producer never waited for room";
  EXPECT_EQ(99, result.load());
  qm_test_set_agent_error(8);
  producer.join();
  EXPECT_EQ(1, result.load());
  EXPECT_LT(rounds, 100);
  auto end = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
  while (qm_test_queue_records() != 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(0, qm_test_queue_records());
}

// A producer waiting for room on a full queue sleeps uninterruptibly; it is
// woken when room is made: its wait ends by that wake, not at the end of its
// 2 s wait slice (the clock runs at real speed here; a slow machine may let
// one slice pass before the room comes, the last one is still woken).
TEST_F(Sender, AProducerWaitingForRoomGoesOnAsSoonAsThereIsRoom) {
  for (bool by_sender : {false, true}) {
    SCOPED_TRACE(by_sender ? "the sender takes a record" : "the cache grows");
    int64_t cap = 1048577;
    ASSERT_EQ(0, client_->Command(qmtest::kCacheSize, &cap, sizeof(cap)));
    khost_set_time_scale(1);
    qm_test_task_begin();
    ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('a', 600 * 1024)));
    ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('b', 600 * 1024)));
    std::atomic<bool> queued{false};
    std::atomic<int> timed_out{-1};
    std::thread producer([&] {
      EXPECT_EQ(1, Queue("/dev/sdb1", 0, Data('c', 600 * 1024)));
      timed_out = khost_last_sleep_timed_out_self();
      queued = true;
    });
    EXPECT_TRUE(WaitFor([] { return qm_test_room_waiters() == 1; })) << "the producer never waited for room";
    EXPECT_FALSE(queued.load());
    Peer peer;
    if (by_sender) {
      ASSERT_TRUE(peer.Start(false));
      ASSERT_EQ(0, SendStart(peer, false));
      ASSERT_TRUE(peer.Greet());
    } else {
      int64_t more = 4 << 20;
      ASSERT_EQ(0, client_->Command(qmtest::kCacheSize, &more, sizeof(more)));
    }
    producer.join();
    EXPECT_TRUE(queued.load());
    EXPECT_EQ(0, timed_out.load()) << "the producer slept on after room was made";
    khost_set_time_scale(100);
    qm_test_set_agent_error(8);   // the sender drops the queue at its next pass,
    EXPECT_EQ(0, SendStop(1));    // which the stop starts at once
    auto drop = Clock::now() + std::chrono::milliseconds(qmtest::kEventWaitMs);
    while (qm_test_queue_records() != 0 && Clock::now() < drop)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(0, qm_test_queue_records());
  }
}

TEST_F(Sender, StartFailures) {
  // Nothing listens on the port.
  const testkit::RefusingPort nobody;
  ASSERT_NE(0, nobody.Port());
  const uint16_t port = nobody.Port();
  auto body = qmtest::SendStartBody("127.0.0.1", port, false, kUuid);
  EXPECT_EQ(-1, client_->Command(qmtest::kSendStart, body.data(), body.size()));
  EXPECT_EQ(1, khost_log_count(("connect to server[127.0.0.1:" + std::to_string(port) + "] failed").c_str()));

  // Not an address.
  body = qmtest::SendStartBody("127.0.0.300", 80, false, kUuid);
  EXPECT_EQ(-1, client_->Command(qmtest::kSendStart, body.data(), body.size()));

  // The server refuses the authentication.
  Peer peer;
  ASSERT_TRUE(peer.Start(true));
  peer.Server().SetAuthFault(testkit::AuthFault::WrongRandEcho);
  EXPECT_EQ(-1, SendStart(peer, true));
  EXPECT_EQ(1, khost_log_count("authenticate failed"));
  EXPECT_EQ(0, qm_test_conn_flag());
}

TEST_F(Sender, WithoutAKeyAnEncryptedLinkIsRefused) {
  Unload();
  khost_log_clear();
  ASSERT_EQ(0, khost_module_load(nullptr));
  loaded_ = true;
  NlClient c(khost_netlink_bound_port());
  Peer peer;
  ASSERT_TRUE(peer.Start(true));
  auto body = qmtest::SendStartBody("127.0.0.1", peer.Port(), true, kUuid);
  EXPECT_EQ(-1, c.Command(qmtest::kSendStart, body.data(), body.size()));
  EXPECT_EQ(1, khost_log_count("no AES key was given at load; encrypted link refused"));
  EXPECT_EQ(0, peer.Server().Accepted());
}

}  // namespace

namespace {

// Unload with the link up, a record in flight and more queued: every thread
// ends and nothing stays allocated (the fixture checks).
TEST_F(Sender, UnloadWithALiveLinkAndQueuedRecords) {
  Peer peer;
  ASSERT_TRUE(peer.Start(true));
  qm_test_task_begin();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, Queue("/dev/sdb1", static_cast<uint64_t>(i) * 4096, Data('q', 4096)));
  ASSERT_EQ(0, SendStart(peer, true));
  ASSERT_TRUE(peer.Greet());
  testkit::Record r;
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  client_.reset();
  Unload();
}

// SEND_START connects and authenticates in the context of the process that
// sent it. A signal pending there (a SIGTERM to the agent, say) is that
// process's own: the interrupted exchange fails and the signal stays.
TEST_F(Sender, ASignalPendingOnTheCallerSurvivesSendStart) {
  // Accepts (in the kernel's queue) and never answers the authentication.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(l, 4));
  ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr*>(&a), &len));
  auto body = qmtest::SendStartBody("127.0.0.1", ntohs(a.sin_port), true, kUuid);

  khost_post_signal_self();
  EXPECT_EQ(-1, qm_test_send_start(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(1, khost_signal_pending());
  khost_flush_signals();
  EXPECT_EQ(0, qm_test_conn_flag());
  close(l);
}

// A server that never completes the TCP handshake: the connect is bounded by
// the send time-out set before it, so SEND_START fails instead of hanging.
TEST_F(Sender, ConnectToAServerThatNeverAnswersIsBounded) {
  khost_set_peer_time_scale(0);
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(l, 0));
  ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr*>(&a), &len));
  // Fill the accept queue; later connection attempts get no answer.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto body = qmtest::SendStartBody("127.0.0.1", ntohs(a.sin_port), false, kUuid);
  auto t0 = Clock::now();
  EXPECT_EQ(-1, client_->Command(qmtest::kSendStart, body.data(), body.size()));
  // Bounded by the scaled time-out, not the minutes of an unanswered connect.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(qmtest::kEventWaitMs));
  for (int f : fillers) close(f);
  close(l);
}

}  // namespace

namespace {

// A new SEND_START while the link is up: the new connection is greeted
// before any record goes on it.
TEST_F(Sender, EveryNewConnectionIsGreeted) {
  Peer peer;
  ASSERT_TRUE(peer.Start(false));
  qm_test_task_begin();
  ASSERT_EQ(0, SendStart(peer, false));
  ASSERT_TRUE(peer.Greet());
  EXPECT_TRUE(WaitStatus(1));
  ASSERT_EQ(0, SendStart(peer, false));
  ASSERT_TRUE(peer.Greet());
  ASSERT_EQ(0, Queue("/dev/sdb1", 0, Data('a', 64)));
  testkit::Record r;
  ASSERT_TRUE(peer.NextRecord(&r, nullptr));
  EXPECT_EQ(1u, r.sequence_number);
  ASSERT_TRUE(peer.Ack(1));
  EXPECT_EQ(2, peer.Server().Accepted());
}

// Unload while SEND_STARTs keep arriving: none of them installs a link
// after the sender was stopped (the fixture finds no socket left).
TEST_F(Sender, UnloadWhileSendStartsArrive) {
  Peer peer;
  ASSERT_TRUE(peer.Start(false));
  qm_test_task_begin();
  std::atomic<bool> stop{false};
  const unsigned int port = port_;
  std::thread t([&] {
    NlClient c(port, 200);
    auto body = qmtest::SendStartBody("127.0.0.1", peer.Port(), false, kUuid);
    while (!stop) c.Command(qmtest::kSendStart, body.data(), body.size());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  client_.reset();
  Unload();
  stop = true;
  t.join();
}

}  // namespace
