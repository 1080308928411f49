/*
 * Turns monitoring requests into single netlink exchanges with the kernel module: a body is packed
 * into a stack buffer by BuildKernelCommand, and netlink_io sends it and returns the module's
 * result word. Starting a task sends one command per volume, with a pause after each accepted one.
 * Those pauses share one process-wide cancel state, so a stop on another thread reaches a start in
 * progress through any instance. The buffer path must be set before a start, because it is copied
 * into each start message.
 */
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "libbasic/bl_log.h"
#include "libbasic/bl_timeouts.h"

namespace bl {

namespace {

// A text fits a field when it leaves room for the terminating NUL and holds
// no NUL of its own (which would end it early on the other side).
bool FitsField(const std::string& text, size_t field_len) {
    return text.size() < field_len && text.find('\0') == std::string::npos;
}

struct StartPauses {
    std::mutex mutex;
    std::condition_variable cond;
    bool cancelled = false;
    // Counts cancellations, so that a pause also ends on one that a reopen
    // followed before the pausing thread woke.
    uint64_t cancels = 0;
};

// Built on first use, which C++11 makes safe when several threads arrive at once.
StartPauses& Pauses() {
    static StartPauses pauses;
    return pauses;
}

bool StartsCancelled() {
    StartPauses& p = Pauses();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.cancelled;
}

// The pause after an accepted device; false when a stop cut it short.
bool PauseAfterStart(uint32_t ms) {
    StartPauses& p = Pauses();
    std::unique_lock<std::mutex> lock(p.mutex);
    // Read under the same lock that the wait releases, so no cancellation slips in between. With
    // seen = 3, a cancel makes the count 4; even if a reopen clears the flag before this thread
    // wakes, 4 != 3 still ends the pause.
    const uint64_t seen = p.cancels;
    // wait_for returns the predicate's value: true on a cancellation, false once the time has run
    // out, hence the negation. If the flag is already set it returns without waiting.
    return !p.cond.wait_for(lock, std::chrono::milliseconds(ms),
                            [&p, seen] { return p.cancelled || p.cancels != seen; });
}

void StartStopped(const std::string& path) {
    CommonLog(BL_LOG_WARN, BL_LOG_MODULE_SYSTEM, "StartMonitor", "", __FILE__, __LINE__, __FUNCTION__,
              "start monitor for device %s cut short: the agent is stopping", path.c_str());
}

}  // namespace

void BlMonitorMgrLinux::CancelStartPauses() {
    StartPauses& p = Pauses();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.cancelled = true;
    ++p.cancels;
    p.cond.notify_all();
}

void BlMonitorMgrLinux::ReopenStartPauses() {
    StartPauses& p = Pauses();
    std::lock_guard<std::mutex> lock(p.mutex);
    // The count is left alone: resetting it could hide a cancellation from a thread that is still
    // waking.
    p.cancelled = false;
}

BlMonitorMgrLinux::BlMonitorMgrLinux() : _channel(NewKernelChannel()) {}

BlMonitorMgrLinux::BlMonitorMgrLinux(const std::shared_ptr<IKernelChannel>& channel) : _channel(channel) {}

BlMonitorMgrLinux::~BlMonitorMgrLinux() {}

bool BlMonitorMgrLinux::SetBufferPath(const std::string& path, long long /*size*/) {
    if (!FitsField(path, CDP_PATH_FIELD_LEN)) {
        CommonLog(BL_LOG_ERROR, BL_LOG_MODULE_SYSTEM, "SetBufferPath", "", __FILE__, __LINE__, __FUNCTION__,
                  "buffer path of %zu characters refused: at most %d fit", path.size(), CDP_PATH_FIELD_LEN - 1);
        return false;
    }
    _buffer_path = path;
    return true;
}

bool BlMonitorMgrLinux::StartMonitor(int task_id, const std::vector<VolumeItem>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& path = items[i]._volume_name;
        if (!FitsField(path, CDP_PATH_FIELD_LEN)) {
            CommonLog(BL_LOG_ERROR, BL_LOG_MODULE_SYSTEM, "StartMonitor", "", __FILE__, __LINE__, __FUNCTION__,
                      "device path of %zu characters refused: at most %d fit", path.size(),
                      CDP_PATH_FIELD_LEN - 1);
            CommonLog(BL_LOG_ERROR, BL_LOG_MODULE_SYSTEM, "StartMonitor", "", __FILE__, __LINE__, __FUNCTION__,
                      "start monitor failed for device %s\n", path.c_str());
            return false;
        }
        // Catches a cancellation made before the first device, when no pause has run yet to notice
        // it.
        if (StartsCancelled()) {
            StartStopped(path);
            return false;
        }
        monitor_start_msg msg;
        // The copies below bring no terminating NUL; the zeroed message supplies it, since both
        // paths are shorter than their fields.
        memset(&msg, 0, sizeof(msg));
        msg.task_id = task_id;
        // Only the first volume of the call carries 1: three items send 1, 0, 0.
        msg.reserved = (i == 0) ? 1 : 0;
        memcpy(msg.buff_path, _buffer_path.data(), _buffer_path.size());
        memcpy(msg.path, path.data(), path.size());
        if (!Netlink_start_monitor(&msg)) {
            CommonLog(BL_LOG_ERROR, BL_LOG_MODULE_SYSTEM, "StartMonitor", "", __FILE__, __LINE__, __FUNCTION__,
                      "start monitor failed for device %s\n", path.c_str());
            return false;
        }
        // The pause follows the last device too, so a cancellation there returns false although
        // the module accepted every device.
        if (!PauseAfterStart(BlTimeouts::MonitorStartPauseMs())) {
            StartStopped(path);
            return false;
        }
    }
    return true;
}

bool BlMonitorMgrLinux::StopMonitor(int task_id) {
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const int32_t body = task_id;
    const uint32_t len = BuildKernelCommand(MONITOR_STOP, &body, sizeof(body), command);
    netlink_io(command, len);
    // The module's answer is dropped: true says only that the stop was attempted.
    return true;
}

bool BlMonitorMgrLinux::GetMonitorInfos(std::vector<TaskMonitorInfo>* /*infos*/) { return true; }

int BlMonitorMgrLinux::QueryStatus() {
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = BuildKernelCommand(MONISTOR_GET_STATUS, NULL, 0, command);
    return netlink_io(command, len);
}

int BlMonitorMgrLinux::netlink_io(const void* data, uint32_t len) {
    if (!_channel) return -1;
    return KernelCommand(*_channel, data, len, BlTimeouts::KernelReplyMs());
}

bool BlMonitorMgrLinux::Netlink_start_monitor(const monitor_start_msg* msg) {
    if (msg == NULL) return false;
    char command[CDP_NETLINK_MAX_COMMAND_LEN];
    const uint32_t len = BuildKernelCommand(MONITOR_START, msg, sizeof(*msg), command);
    const int ret = netlink_io(command, len);
    // Any nonzero word is a failure, including the -1 that netlink_io gives without a channel or a
    // reply.
    if (ret != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "start monitor failed: err code: %d\n", ret);
        return false;
    }
    return true;
}

}  // namespace bl
