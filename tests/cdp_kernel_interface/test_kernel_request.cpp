// Byte layout of the netlink requests as the production classes put them on
// the wire, read back by the module's stand-in, and the reading of replies.
#include <linux/netlink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "kernel_test_util.h"

namespace {

using namespace kiftest;

static_assert(testkit::kKernelTestPort == CDP_NETLINK_TEST_PORT,
              "agent and stand-in meet at one default port");

// 36 characters, so in the 40 bytes between offsets 48 and 88 the last four must be the zeros that
// Golden fills in.
const char kUuid[] = "6f1c2a9e-3b7d-4e25-9a41-0c8d7e6f5a4b";

// `act` makes the production calls, which must end in exactly one request. The offsets in `body`
// count from the start of the datagram, so a command's own fields begin at 24; the bytes before
// that come from RequestHead.
struct GoldenCase {
    const char* name;
    uint32_t op;
    std::function<void(bl::BlMonitorMgrLinux&, bl::BlKernelSenderLinux&)> act;
    std::vector<Span> body;
};

class GoldenRequestTest : public StandInTest {};

TEST_F(GoldenRequestTest, EveryOperationSendsItsExact1040Bytes) {
    const std::vector<GoldenCase> cases = {
        {"monitor start", MONITOR_START,
         [](bl::BlMonitorMgrLinux& m, bl::BlKernelSenderLinux&) {
             // The third argument of the volume, 1 << 20, has no span, so the comparison also
             // shows that it is not sent.
             EXPECT_TRUE(m.StartMonitor(42, {bl::VolumeItem(0, "/dev/loop3", 1 << 20)}));
         },
         {{24, Le32(42)}, {28, Le32(1)}, {24 + 136, Txt("/dev/loop3")}}},
        {"status", MONISTOR_GET_STATUS,
         [](bl::BlMonitorMgrLinux& m, bl::BlKernelSenderLinux&) { EXPECT_EQ(2, m.QueryStatus()); },
         {}},
        {"send start", SEND_START,
         [](bl::BlMonitorMgrLinux&, bl::BlKernelSenderLinux& s) {
             // The setters only store their values. If one of them sent something, the count of
             // one request below would fail; StartSender alone puts them all on the wire.
             EXPECT_TRUE(s.SetServerInfo(42, "192.168.10.20", 9002));
             EXPECT_TRUE(s.SetClientInfo(reinterpret_cast<const unsigned char*>(kUuid), "host-a"));
             EXPECT_TRUE(s.SetStoragePath("/srv/cdp/store"));
             EXPECT_TRUE(s.SetModuleType(8));
             s.EnableAuth();
             EXPECT_TRUE(s.StartSender(0, 1700000000123456LL, 1));
         },
         {{24, Le32(42)},
          {28, Le32(9002)},
          {32, Txt("192.168.10.20")},
          {48, Txt(kUuid)},
          {88, Txt("/srv/cdp/store")},
          {600, Txt("host-a")},
          {856, Le64(1700000000123456ULL)},
          {864, Le32(1)},
          {868, Le32(8)},
          {872, Le32(1)}}},
        {"send stop", SEND_STOP,
         [](bl::BlMonitorMgrLinux&, bl::BlKernelSenderLinux& s) { EXPECT_TRUE(s.StopSender(1)); },
         {{24, Le32(1)}}},
        {"cache mode", UPDATE_CACHE_MODE,
         [](bl::BlMonitorMgrLinux&, bl::BlKernelSenderLinux& s) { EXPECT_TRUE(s.SetCacheMode(2)); },
         {{24, Le32(2)}}},
        {"cache size", UPDATE_CACHE_SIZE,
         [](bl::BlMonitorMgrLinux&, bl::BlKernelSenderLinux& s) { EXPECT_TRUE(s.SetCacheSize(0x123456789LL)); },
         {{24, Le64(0x123456789ULL)}}},
        {"monitor stop", MONITOR_STOP,
         [](bl::BlMonitorMgrLinux& m, bl::BlKernelSenderLinux&) { EXPECT_TRUE(m.StopMonitor(42)); },
         {{24, Le32(42)}}},
    };
    bl::BlMonitorMgrLinux monitor(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
    bl::BlKernelSenderLinux sender(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the recorded requests, so that got[0] belongs to this case, but not the monitoring
        // state that the later cases build on.
        module_.ClearRequests();
        c.act(monitor, sender);
        const std::vector<testkit::KernelRequest> got = module_.Requests();
        ASSERT_EQ(1u, got.size());
        std::vector<Span> spans = RequestHead(c.op);
        spans.insert(spans.end(), c.body.begin(), c.body.end());
        // Golden puts zeros outside the spans, so a stray byte in padding or behind a string fails
        // as surely as a wrong field.
        EXPECT_EQ(Golden(1040, spans), got[0].raw);
        EXPECT_EQ(static_cast<uint32_t>(getpid()), got[0].sender_port);
        EXPECT_TRUE(got[0].replied);
    }
}

// The stand-in must read requests as the module does, or the agent's tests
// prove nothing: raw datagrams through the production channel.
TEST_F(GoldenRequestTest, StandInReadsRequestsAsTheModuleDoes) {
    // `datagram_len` is what is really sent and `nlmsg_len` what the header claims; they differ
    // only in the last row.
    struct Case {
        const char* name;
        uint32_t datagram_len;
        uint32_t nlmsg_len;
        uint16_t type;
        uint32_t op;
        int want;  // the answer, or -1 with no reply expected when !replied
        bool replied;
    };
    // The netlink header takes bytes 0 to 15, the packet header 16 to 23, and the body starts at
    // 24. A 24-byte request is thus enough for a status query but leaves a monitor start without
    // its body.
    const Case cases[] = {
        {"unknown operation 12", 1040, 1040, 17, 12, 0, true},
        {"monitor start without its body", 24, 24, 17, MONITOR_START, -1, true},
        {"sender start with part of its body", 100, 100, 17, SEND_START, -1, true},
        {"status query of 24 bytes", 24, 24, 17, MONISTOR_GET_STATUS, 0, true},
        {"no packet header", 16, 16, 17, 0, -1, true},
        {"a reply sent to the module", 1040, 1040, 18, MONISTOR_GET_STATUS, 0, false},
        {"unknown message type", 1040, 1040, 99, MONISTOR_GET_STATUS, 0, false},
        {"length past the datagram", 40, 1040, 17, MONISTOR_GET_STATUS, 0, false},
    };
    // Used directly, because the manager and sender classes build whole requests and could not
    // send these cut or mislabelled ones.
    bl::NetlinkKernelChannel channel(NETLINK_USERSOCK, testkit::KernelPortOfThisRun());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module_.ClearRequests();
        std::vector<char> request(c.datagram_len, 0);
        memcpy(&request[0], &c.nlmsg_len, 4);
        memcpy(&request[4], &c.type, 2);
        // The 16-byte row ends where the operation would begin; copying it there would write past
        // the vector.
        if (c.datagram_len >= 20) memcpy(&request[16], &c.op, 4);
        char reply[1040];
        const int got = channel.Exchange(request.data(), c.datagram_len, reply, sizeof(reply), c.replied ? kEventWaitMs : 200);
        ASSERT_TRUE(module_.WaitRequests(1, kEventWaitMs));
        EXPECT_EQ(c.replied, module_.Requests()[0].replied);
        if (!c.replied) {
            EXPECT_EQ(-1, got);
            continue;
        }
        // A reply is 16 bytes longer than the claimed request length, cut to the buffer: 24 gives
        // 40, 100 gives 116, and 1040 gives 1056, of which 1040 arrive.
        EXPECT_EQ(static_cast<int>(16 + c.nlmsg_len < 1040 ? 16 + c.nlmsg_len : 1040), got);
        int32_t result = 0;
        ASSERT_TRUE(bl::ParseKernelReply(reply, got, &result));
        EXPECT_EQ(c.want, result);
    }
}

TEST(KernelRequestCodec, BuildRefusesCommandsThatDoNotFit) {
    char request[CDP_NETLINK_MSG_LEN];
    // One byte over the limit, so the length that must be refused still lies inside the array.
    char command[CDP_NETLINK_MAX_COMMAND_LEN + 1] = {1};
    EXPECT_TRUE(bl::BuildKernelRequest(command, CDP_NETLINK_MAX_COMMAND_LEN, 7, request));
    EXPECT_FALSE(bl::BuildKernelRequest(command, CDP_NETLINK_MAX_COMMAND_LEN + 1, 7, request));
    EXPECT_FALSE(bl::BuildKernelRequest(command, 0, 7, request));
    EXPECT_FALSE(bl::BuildKernelRequest(NULL, 8, 7, request));

    char body[CDP_NETLINK_MAX_COMMAND_LEN] = {0};
    char out[CDP_NETLINK_MAX_COMMAND_LEN];
    // The command header takes 8 bytes before the body, so 856 becomes 864. In the next call the
    // limit less 7, plus 8, is one byte too many, and the result is 0.
    EXPECT_EQ(8u + 856u, bl::BuildKernelCommand(SEND_START, body, 856, out));
    EXPECT_EQ(0u, bl::BuildKernelCommand(SEND_START, body, CDP_NETLINK_MAX_COMMAND_LEN - 7, out));
}

TEST(KernelRequestCodec, ReplyTable) {
    struct Case {
        const char* name;
        int got;             // bytes received
        uint32_t nlmsg_len;  // claimed length
        uint16_t type;
        bool ok;
    };
    // Both the received and the claimed length must reach 20, the 16-byte header plus the 4-byte
    // result. A claim above what was received is accepted, as 1056 against 1040 in the first row.
    const Case cases[] = {
        {"module reply cut to the 1040-byte buffer", 1040, 1056, 18, true},
        {"header and result word only", 20, 20, 18, true},
        {"one byte short of the result word", 19, 1056, 18, false},
        {"header only", 16, 16, 18, false},
        {"nothing", 0, 0, 0, false},
        {"claims a length without the result word", 1040, 19, 18, false},
        {"request type", 1040, 1056, 17, false},
        {"netlink error message", 1040, 1056, NLMSG_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char reply[1040];
        memset(reply, 0, sizeof(reply));
        memcpy(reply, &c.nlmsg_len, 4);
        memcpy(reply + 4, &c.type, 2);
        const int32_t word = -7;
        memcpy(reply + 16, &word, 4);
        // A refused reply must leave the caller's value untouched, so 12345 has to survive; the
        // negative word in the reply shows that the sign is kept.
        int32_t result = 12345;
        EXPECT_EQ(c.ok, bl::ParseKernelReply(reply, c.got, &result));
        EXPECT_EQ(c.ok ? -7 : 12345, result);
    }
}

// Two test runs side by side: another process's stand-in (a second ctest run,
// say) neither takes this run's port nor sees its commands, and both answer
// at once. With one port for every run the second stand-in could not bind.
TEST(TestRunPort, StandInsOfTwoProcessesEachServeTheirOwn) {
    const uint32_t mine = testkit::KernelPortOfThisRun();
    EXPECT_NE(testkit::kKernelTestPort, mine);
    EXPECT_NE(static_cast<uint32_t>(getpid()), mine);
    EXPECT_LT(mine, 0x80000000u);  // the kernel's own picks lie above

    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    const pid_t other = fork();  // before this process starts any thread
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Each side closes the ends it does not use; otherwise a read would never see the end of
        // the pipe if the other process died.
        close(ready[0]);
        close(done[1]);
        testkit::KernelModuleStandIn theirs;
        char state = theirs.Start(testkit::KernelPortOfThisRun(), 2000) ? 'r' : 'f';
        if (state == 'r') theirs.ForceStatus({3, 3, 3});
        // The state is written even after a failed start, so the parent does not block. _exit
        // leaves without running the test program's own exit steps a second time in the child.
        if (write(ready[1], &state, 1) != 1 || state != 'r') _exit(2);
        char c;
        if (read(done[0], &c, 1) != 1) _exit(3);
        _exit(theirs.RequestCount() == 0 ? 0 : 1);
    }
    close(ready[1]);
    close(done[0]);
    char state = 0;
    const bool other_ready = read(ready[0], &state, 1) == 1 && state == 'r';

    testkit::KernelModuleStandIn module;
    // Only noted here and asserted after waitpid: an ASSERT at this point would return with the
    // child still waiting on `done`.
    const bool started = module.Start(mine, 2000);
    bl::BlTimeouts::SetKernelReplyMs(kEventWaitMs);
    bl::BlMonitorMgrLinux monitor(bl::NewTestKernelChannel(mine));
    const int status = monitor.QueryStatus();
    const char go = 'q';
    EXPECT_EQ(1, write(done[1], &go, 1));
    int exit_status = -1;
    EXPECT_EQ(other, waitpid(other, &exit_status, 0));
    close(ready[0]);
    close(done[1]);

    EXPECT_TRUE(other_ready) << "the other process's stand-in did not start";
    ASSERT_TRUE(started);
    EXPECT_EQ(CDP_AGENT_INIT, status);  // this run's stand-in, not the other's 3
    EXPECT_EQ(1u, module.RequestCount());
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0)
        << "the other stand-in saw this run's command (status " << exit_status << ")";
}

}  // namespace
