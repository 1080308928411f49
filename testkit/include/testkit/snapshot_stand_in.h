// A user-space stand-in for the kernel component that takes the agent's
// loop-device snapshot commands (netlink protocol 30 in production). It
// listens on a NETLINK_USERSOCK socket at a given port, decodes each request
// with its own byte offsets, records it and answers with a type-18 reply
// whose result word (offset 16) is scripted: 0 unless told otherwise.
#ifndef TESTKIT_SNAPSHOT_STAND_IN_H
#define TESTKIT_SNAPSHOT_STAND_IN_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testkit {

constexpr uint32_t kSnapOpCreate = 0;
constexpr uint32_t kSnapOpDestroy = 1;
constexpr uint32_t kSnapOpDeleteAll = 3;

struct SnapshotRequest {
  std::vector<uint8_t> raw;
  uint32_t nlmsg_len = 0;  // offset 0
  uint16_t nlmsg_type = 0; // offset 4
  uint32_t nlmsg_pid = 0;  // offset 12
  uint32_t op = 0xFFFFFFFFu;  // offset 16
  // Create body at 20 (destroy: the first two).
  uint32_t monitor_major = 0, monitor_minor = 0, cow_major = 0, cow_minor = 0;
  bool need_snap = false;  // offset 36
  int32_t answer = 0;
};

class SnapshotStandIn {
 public:
  SnapshotStandIn();
  ~SnapshotStandIn();
  SnapshotStandIn(const SnapshotStandIn&) = delete;
  SnapshotStandIn& operator=(const SnapshotStandIn&) = delete;

  bool Start(uint32_t port);
  void Stop();

  // The next request of `op` is answered with `result` (scripts are used in
  // the order added).
  void Answer(uint32_t op, int32_t result);
  // Called on the stand-in's thread with each request, before it is
  // answered: what a component does while the agent waits for its reply.
  void OnRequest(std::function<void(const SnapshotRequest&)> hook);
  std::vector<SnapshotRequest> Requests() const;

 private:
  void Serve();

  int fd_ = -1;
  uint32_t port_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<std::pair<uint32_t, int32_t>> answers_;
  std::vector<SnapshotRequest> requests_;
  std::function<void(const SnapshotRequest&)> hook_;
};

}  // namespace testkit

#endif  // TESTKIT_SNAPSHOT_STAND_IN_H
