// The waits of the system that tests need to shorten, named in one place.
// Production code reads them; only tests change them.
#ifndef LIBBASIC_BL_TIMEOUTS_H
#define LIBBASIC_BL_TIMEOUTS_H

#include <cstdint>

namespace bl {
namespace BlTimeouts {

// Seconds to wait for the peer's 32-byte authentication frame (default 15).
uint32_t AuthSeconds();
void SetAuthSeconds(uint32_t seconds);

// Waits of the long-connection client, in milliseconds. A value of 0 is
// stored as 1 so that no wait becomes a busy loop.
// Pause of the client thread after a lost connection, a failed reconnection
// and while the last close event is being handled (default 1000).
uint32_t ClientPauseMs();
void SetClientPauseMs(uint32_t milliseconds);
// Least time between a link's failure and its next connection attempt:
// master link (default 2000) and slave link (default 4000).
uint32_t MasterRetryMs();
void SetMasterRetryMs(uint32_t milliseconds);
uint32_t SlaveRetryMs();
void SetSlaveRetryMs(uint32_t milliseconds);
// Back-off after consecutive failed authentications: the step that each
// failure adds (default 2000) and the longest back-off (default 60000).
uint32_t AuthBackoffStepMs();
void SetAuthBackoffStepMs(uint32_t milliseconds);
uint32_t AuthBackoffCapMs();
void SetAuthBackoffCapMs(uint32_t milliseconds);
// Length of one second of the heartbeat period (default 1000); tests shorten
// it to run many heartbeats quickly.
uint32_t HeartbeatUnitMs();
void SetHeartbeatUnitMs(uint32_t milliseconds);
// Wait for a late packet on each empty queue when the queues are cleared
// after a (re)connection (default 100).
uint32_t QueueClearWaitMs();
void SetQueueClearWaitMs(uint32_t milliseconds);
// After a failed send a link goes on reading what the peer sent until the
// end of the stream; a peer that sends nothing for this long (default 5000)
// while neither closing is cut off.
uint32_t LinkDrainIdleMs();
void SetLinkDrainIdleMs(uint32_t milliseconds);
// Longest wait for a peer's acknowledgement of one request, on the control
// link and on the data link (default 60000).
uint32_t AckWaitMs();
void SetAckWaitMs(uint32_t milliseconds);

// Netlink commands to the kernel module: the wait for the module's reply
// (default 10000) and, for the sender start, which connects to the data
// server first (default 30000); the pause after each device whose monitoring
// the module accepted (default 2000).
uint32_t KernelReplyMs();
void SetKernelReplyMs(uint32_t milliseconds);
uint32_t KernelSendStartReplyMs();
void SetKernelSendStartReplyMs(uint32_t milliseconds);
uint32_t MonitorStartPauseMs();
void SetMonitorStartPauseMs(uint32_t milliseconds);
// Send time-out of a task's data link in seconds (default 30); it also bounds
// the connect.
uint32_t DataLinkSendSeconds();
void SetDataLinkSendSeconds(uint32_t seconds);
// Backup supervision: one pass while the control link is up (default 5000)
// and while it is down (default 3000), and the length of one second of the
// periodic disk-flush period (default 1000), which tests shorten.
uint32_t SupervisionPassMs();
void SetSupervisionPassMs(uint32_t milliseconds);
uint32_t SupervisionLinkDownPassMs();
void SetSupervisionLinkDownPassMs(uint32_t milliseconds);
uint32_t DiskFlushSecondMs();
void SetDiskFlushSecondMs(uint32_t milliseconds);
// How long a stopped task's thread may take to finish on its own (its last
// messages included) before its data link is cut (default 5000).
uint32_t TaskStopGraceMs();
void SetTaskStopGraceMs(uint32_t milliseconds);

}  // namespace BlTimeouts
}  // namespace bl

#endif  // LIBBASIC_BL_TIMEOUTS_H
