// A user-space stand-in of the kernel module's netlink command listener. It
// listens on a NETLINK_USERSOCK socket (at its test run's own port), decodes every request
// with its own byte offsets (it shares no code with the agent), keeps the
// module's status the way the module does, records every request, and
// answers like the module: a type-18 reply, 16 bytes longer than the
// request, with the result word at byte 16 and zeros behind it.
//
// Module status: 0 at start; 1 when a device is added to an empty list;
// 3 after a monitor stop or an injected error (the first error wins until the
// next first device); the status query answers 2 while running with the
// sender not connected, 1 once it is.
//
// The sender's finish: SEND_STOP with skip_cache 0 while the sender is
// connected means "finish": the sender keeps its link while it sends the
// change records it holds (the status query answers 1 meanwhile, for as many
// queries as SetFinishPolls says), then hands them all over, closes its link
// and answers 4 from then on, until the next SEND_START or the next task's
// first MONITOR_START. skip_cache 1 drops the link at once (then 2). A link
// that fails while finishing (FailLinkWhileFinishing) answers 2 and keeps
// its records; SEND_START reconnects and ends the finish, which has to be
// asked again. An error answers 3 as always.
//
// It can be scripted: refuse the n-th MONITOR_START, swallow, delay or spoil
// replies, force a sequence of status answers, fail the sender start.
#ifndef TESTKIT_KERNEL_MODULE_STAND_IN_H
#define TESTKIT_KERNEL_MODULE_STAND_IN_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// The default NETLINK_USERSOCK port of the stand-in and of the module hosted
// in user space, where a test-bed agent started by hand (and the demo's, when
// it is given none) sends its commands. Must equal the agent's
// CDP_NETLINK_TEST_PORT; a test checks it.
constexpr uint32_t kKernelTestPort = 0x7FF00031u;

// The port of this test process: its stand-in or hosted module listens there
// and its agent (in this process, or a test-bed daemon or quellmod-host it
// starts, told so) sends there, so test runs side by side on one machine never
// reach each other's listener. Made from the process id (below 2^22), doubled
// so that the stand-in's second socket at port + 1 belongs to this process
// too, in a range no process id and no port the kernel picks itself reaches
// (both stay below 2^22 or at 2^31 and above), and apart from kKernelTestPort.
uint32_t KernelPortOfThisRun();

constexpr size_t kKernelRequestLen = 1040;
constexpr uint16_t kKernelRequestType = 17;
constexpr uint16_t kKernelReplyType = 18;

// Operation codes.
constexpr uint32_t kOpMonitorStart = 5;
constexpr uint32_t kOpGetStatus = 6;
constexpr uint32_t kOpMonitorStop = 7;
constexpr uint32_t kOpSendStart = 8;
constexpr uint32_t kOpSendStop = 9;
constexpr uint32_t kOpCacheMode = 10;
constexpr uint32_t kOpCacheSize = 11;

// One request as it arrived, with the fields of its operation decoded.
struct KernelRequest {
  std::vector<uint8_t> raw;  // the datagram, byte for byte
  uint32_t sender_port = 0;  // netlink port it came from
  std::chrono::steady_clock::time_point at;

  // Netlink header.
  uint32_t nlmsg_len = 0;
  uint16_t nlmsg_type = 0;
  uint16_t nlmsg_flags = 0;
  uint32_t nlmsg_seq = 0;
  uint32_t nlmsg_pid = 0;
  // packet_header; op is 0 when the datagram is too short to hold it.
  uint32_t op = 0;
  int32_t reserved = 0;
  // False when the datagram is shorter than its operation's body.
  bool complete = false;

  // MONITOR_START (task_id also MONITOR_STOP and SEND_START).
  int32_t task_id = 0;
  int32_t first_volume = 0;  // the body's reserved word
  std::string buff_path;
  std::string path;
  // SEND_START.
  int32_t server_port = 0;
  std::string server_ip;
  std::string client_uuid;
  std::string storage_path;
  std::string name;
  int64_t snap_time = 0;
  int32_t is_cdp = 0;
  int32_t module_type = 0;
  int32_t enable_crypto = 0;
  // SEND_STOP, cache mode and size.
  int32_t skip_cache = 0;
  int32_t cache_mode = 0;
  int64_t cache_size = 0;

  // What the stand-in answered (result word), and whether a reply left.
  int32_t answer = 0;
  bool replied = false;
};

enum class ReplyFault {
  None,
  Swallow,    // no reply at all
  Delay,      // the proper reply, after delay_ms
  Held,       // the proper reply, once ReleaseHeldReply() is called
  Short,      // only 12 bytes
  WrongType,  // type 17 instead of 18
  WrongPort,  // the proper reply, sent from the port next to ours
};

class KernelModuleStandIn {
 public:
  KernelModuleStandIn();
  ~KernelModuleStandIn();  // stops
  KernelModuleStandIn(const KernelModuleStandIn&) = delete;
  KernelModuleStandIn& operator=(const KernelModuleStandIn&) = delete;

  // Binds the port (and port + 1) and serves on its own thread. Another
  // stand-in may still hold the port for a while (one that has not quite
  // stopped): the bind is retried for up to bind_wait_ms. False with a line
  // on standard error on failure.
  bool Start(uint32_t port = KernelPortOfThisRun(), int bind_wait_ms = 10000);
  // Returns promptly also while a reply is being delayed.
  void Stop();

  // Scripts. Each reply fault is used once, by the next request of `op`
  // (0: of any operation), in the order added.
  void AddReplyFault(ReplyFault fault, uint32_t op = 0, int delay_ms = 0);
  // Lets a Held reply go (also one whose request has not come yet).
  void ReleaseHeldReply();
  // The nth MONITOR_START from now on (1: the next) is answered with `code`
  // (3 or 4 as the module does) and adds no device.
  void RefuseMonitorStart(int nth, int32_t code);
  // The next status queries answer these values in order, then the model.
  void ForceStatus(const std::vector<int32_t>& answers);
  // Whether a SEND_START connects (answer 0) or fails (answer -1).
  void SetSenderConnects(bool connects);
  // Records a module error as the write path or a reader would.
  void InjectError(int32_t code);
  // Change records the module holds (recorded, not yet delivered to the
  // data server); a finish delivers them before it answers 4.
  void HoldChanges(int count);
  // Status queries answered 1 while a finish drains, before it completes
  // (default 0: the first query after the request sees 4).
  void SetFinishPolls(int polls);
  // The next `times` finishes lose their link at their first status query.
  void FailLinkWhileFinishing(int times);

  std::vector<KernelRequest> Requests() const;
  std::vector<KernelRequest> RequestsOf(uint32_t op) const;
  size_t RequestCount() const;
  // Waits until at least n requests have been handled (answered or not).
  bool WaitRequests(size_t n, int timeout_ms) const;
  // As WaitRequests, and until the reply of the last one handled has left
  // (a delayed one too), so that it already waits at the requester's socket.
  bool WaitSettled(size_t n, int timeout_ms) const;
  void ClearRequests();

  // Module state.
  int32_t Status() const;  // what a status query would answer now
  int32_t ErrorCode() const;
  std::vector<std::string> Devices() const;
  bool SenderConnected() const;
  int HeldChanges() const;
  int DeliveredChanges() const;
  bool Finishing() const;
  bool Finished() const;
  int32_t CacheMode() const;
  int64_t CacheSize() const;
  uint32_t Port() const { return port_; }

 private:
  struct Fault {
    ReplyFault fault;
    uint32_t op;
    int delay_ms;
  };

  void Serve();
  void Handle(const uint8_t* data, size_t len, uint32_t from);
  int32_t Execute(KernelRequest& r);  // under mu_
  int32_t StatusAnswer();             // under mu_; advances a finish
  void SetError(int32_t code);        // under mu_
  void Reply(const KernelRequest& r, ReplyFault fault);
  bool SleepUnlessStopped(int ms);

  int fd_ = -1;
  int wrong_fd_ = -1;  // bound to port_ + 1, for WrongPort replies
  int wake_fd_ = -1;
  uint32_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<KernelRequest> requests_;
  bool handling_ = false;  // a datagram is being handled (its reply not yet sent)
  std::deque<Fault> faults_;
  bool held_released_ = false;
  std::deque<int32_t> forced_status_;
  int monitor_starts_ = 0;
  std::vector<std::pair<int, int32_t>> refusals_;  // (ordinal, code)
  bool sender_connects_ = true;

  int32_t status_ = 0;
  int32_t err_code_ = 0;
  std::vector<std::string> devices_;
  bool sender_connected_ = false;
  bool finishing_ = false;
  bool finished_ = false;
  int finish_polls_ = 0;
  int finish_polls_left_ = 0;
  int link_failures_while_finishing_ = 0;
  int held_changes_ = 0;
  int delivered_changes_ = 0;
  int32_t cache_mode_ = 1;
  int64_t cache_size_ = 80 * 1024 * 1024;
};

}  // namespace testkit

#endif  // TESTKIT_KERNEL_MODULE_STAND_IN_H
