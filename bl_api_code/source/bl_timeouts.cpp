/*
 * Holds process-wide waits and pauses as separate atomic numbers, each with a built-in default, a
 * getter and a setter. Setters turn 0 into 1 before storing and the defaults are above zero, so a
 * getter never returns 0. Threads may read and write without a lock, but no two values change
 * together. A caller sees a new setting only when it calls the getter again, so a wait already
 * begun with an old number is not altered.
 */
#include "libbasic/bl_timeouts.h"

#include <atomic>

namespace bl {
namespace BlTimeouts {

namespace {
// The initial values are constants, so they are in place before the dynamic initializers of other
// source files run and may read them.
std::atomic<uint32_t> g_auth_seconds{15};
std::atomic<uint32_t> g_client_pause_ms{1000};
std::atomic<uint32_t> g_master_retry_ms{2000};
std::atomic<uint32_t> g_slave_retry_ms{4000};
// Step and cap are stored apart and neither setter looks at the other value, so whoever changes
// one has to keep the pair sensible. By default the cap is thirty steps, 60000 / 2000.
std::atomic<uint32_t> g_auth_backoff_step_ms{2000};
std::atomic<uint32_t> g_auth_backoff_cap_ms{60000};
std::atomic<uint32_t> g_heartbeat_unit_ms{1000};
std::atomic<uint32_t> g_queue_clear_wait_ms{100};
std::atomic<uint32_t> g_link_drain_idle_ms{5000};
std::atomic<uint32_t> g_ack_wait_ms{60000};
std::atomic<uint32_t> g_kernel_reply_ms{10000};
std::atomic<uint32_t> g_kernel_send_start_reply_ms{30000};
std::atomic<uint32_t> g_monitor_start_pause_ms{2000};
// Counted in seconds, as g_auth_seconds is, while the rest are milliseconds. Passing 30000 here
// would mean more than eight hours.
std::atomic<uint32_t> g_data_link_send_seconds{30};
std::atomic<uint32_t> g_supervision_pass_ms{5000};
std::atomic<uint32_t> g_supervision_link_down_pass_ms{3000};
std::atomic<uint32_t> g_disk_flush_second_ms{1000};
std::atomic<uint32_t> g_task_stop_grace_ms{5000};

// Lifts only zero: 0 becomes 1, 250 stays 250. There is no upper limit, so a caller that turns
// seconds into milliseconds has to widen first; 4294968 * 1000 no longer fits in 32 bits.
uint32_t AtLeastOne(uint32_t value) { return value == 0 ? 1 : value; }
}  // namespace

uint32_t AuthSeconds() { return g_auth_seconds.load(); }
// The same floor as AtLeastOne, but here it amounts to a whole second.
void SetAuthSeconds(uint32_t seconds) { g_auth_seconds.store(seconds == 0 ? 1 : seconds); }

uint32_t ClientPauseMs() { return g_client_pause_ms.load(); }
void SetClientPauseMs(uint32_t milliseconds) { g_client_pause_ms.store(AtLeastOne(milliseconds)); }
uint32_t MasterRetryMs() { return g_master_retry_ms.load(); }
void SetMasterRetryMs(uint32_t milliseconds) { g_master_retry_ms.store(AtLeastOne(milliseconds)); }
uint32_t SlaveRetryMs() { return g_slave_retry_ms.load(); }
void SetSlaveRetryMs(uint32_t milliseconds) { g_slave_retry_ms.store(AtLeastOne(milliseconds)); }
uint32_t AuthBackoffStepMs() { return g_auth_backoff_step_ms.load(); }
void SetAuthBackoffStepMs(uint32_t milliseconds) { g_auth_backoff_step_ms.store(AtLeastOne(milliseconds)); }
uint32_t AuthBackoffCapMs() { return g_auth_backoff_cap_ms.load(); }
void SetAuthBackoffCapMs(uint32_t milliseconds) { g_auth_backoff_cap_ms.store(AtLeastOne(milliseconds)); }
uint32_t HeartbeatUnitMs() { return g_heartbeat_unit_ms.load(); }
void SetHeartbeatUnitMs(uint32_t milliseconds) { g_heartbeat_unit_ms.store(AtLeastOne(milliseconds)); }
uint32_t QueueClearWaitMs() { return g_queue_clear_wait_ms.load(); }
void SetQueueClearWaitMs(uint32_t milliseconds) { g_queue_clear_wait_ms.store(AtLeastOne(milliseconds)); }
uint32_t LinkDrainIdleMs() { return g_link_drain_idle_ms.load(); }
void SetLinkDrainIdleMs(uint32_t milliseconds) { g_link_drain_idle_ms.store(AtLeastOne(milliseconds)); }
uint32_t AckWaitMs() { return g_ack_wait_ms.load(); }
void SetAckWaitMs(uint32_t milliseconds) { g_ack_wait_ms.store(AtLeastOne(milliseconds)); }

uint32_t KernelReplyMs() { return g_kernel_reply_ms.load(); }
void SetKernelReplyMs(uint32_t milliseconds) { g_kernel_reply_ms.store(AtLeastOne(milliseconds)); }
uint32_t KernelSendStartReplyMs() { return g_kernel_send_start_reply_ms.load(); }
void SetKernelSendStartReplyMs(uint32_t milliseconds) { g_kernel_send_start_reply_ms.store(AtLeastOne(milliseconds)); }
uint32_t MonitorStartPauseMs() { return g_monitor_start_pause_ms.load(); }
void SetMonitorStartPauseMs(uint32_t milliseconds) { g_monitor_start_pause_ms.store(AtLeastOne(milliseconds)); }
uint32_t DataLinkSendSeconds() { return g_data_link_send_seconds.load(); }
void SetDataLinkSendSeconds(uint32_t seconds) { g_data_link_send_seconds.store(AtLeastOne(seconds)); }
uint32_t SupervisionPassMs() { return g_supervision_pass_ms.load(); }
void SetSupervisionPassMs(uint32_t milliseconds) { g_supervision_pass_ms.store(AtLeastOne(milliseconds)); }
uint32_t SupervisionLinkDownPassMs() { return g_supervision_link_down_pass_ms.load(); }
// Independent of the ordinary pass value: SetSupervisionPassMs(10000) leaves this one at its
// default of 3000.
void SetSupervisionLinkDownPassMs(uint32_t milliseconds) {
    g_supervision_link_down_pass_ms.store(AtLeastOne(milliseconds));
}
uint32_t DiskFlushSecondMs() { return g_disk_flush_second_ms.load(); }
// Takes milliseconds although the name also says Second; the default of 1000 is one second.
void SetDiskFlushSecondMs(uint32_t milliseconds) { g_disk_flush_second_ms.store(AtLeastOne(milliseconds)); }
uint32_t TaskStopGraceMs() { return g_task_stop_grace_ms.load(); }
void SetTaskStopGraceMs(uint32_t milliseconds) { g_task_stop_grace_ms.store(AtLeastOne(milliseconds)); }

}  // namespace BlTimeouts
}  // namespace bl
