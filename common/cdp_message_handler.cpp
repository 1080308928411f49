/*
 * Carries out what the control server sends: an acknowledgement completes a waiting future, and a
 * control message is parsed, executed and answered under its packet sequence number. A start order
 * passes through TaskStart to a backup or recovery path, which checks the order, builds a task
 * object and gives it to StartNewTask. The task manager holds the current task, and a new one
 * replaces it. The order of steps matters: check the order, drop the old task, start the new one,
 * send the reply, and only then release the task's thread with NotifyStart.
 */
#include "common/cdp_message_handler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>

#include "common/cdp_backup_task.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_frame.h"
#include "common/cdp_recover_task.h"
#include "common/cdp_task_manager.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_target_guard.h"

namespace {

std::string ErrorText(int code) { return OZM_ERROR_TO_STRING(code, OZM_ERROR_LANG_EN); }

std::string PayloadOf(const CCdpMessage* msg) { return msg != nullptr ? msg->_data : std::string(); }

}  // namespace

// A null message or an unknown type is dropped without a reply, and the result is 0 as for a
// handled one.
int CCdpMessageHandler::HandleMessage(CCdpMessage* msg) {
    if (msg == nullptr) return 0;
    switch (msg->_msg_header.type) {
        case OZM_MT_CONTROL:
            return HandleCtlMsg(msg);
        case OZM_MT_ACK:
            return HandleAckMsg(msg);
        default:
            return 0;
    }
}

// The waiter is found by the sequence inside the JSON, not by the packet's number. The whole
// payload goes along so that the waiter can read fields beyond the error code.
int CCdpMessageHandler::HandleAckMsg(CCdpMessage* msg) {
    if (msg == nullptr) return 1;
    ozm::OzmAckMsg ack;
    if (!ack.Load(msg->_data)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "dropping an acknowledgement that does not load");
        return 1;
    }
    return CFutureManager::ins()->FinishFutureTask(ack.GetSequence(), ack.GetErrorCode(), msg->_data) ? 0 : 1;
}

// The result tells whether the message was readable, not whether the order succeeded. A refused
// start still returns 0 here, and its error code travels in the reply.
int CCdpMessageHandler::HandleCtlMsg(CCdpMessage* msg) {
    const std::string body = PayloadOf(msg);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", body.c_str());
    ozm::OzmCtrlMessage header;
    if (!header.Load(body)) {
        // The control code is unknown when the body does not load, so the plain acknowledgement is
        // used, addressed by the packet's own sequence number.
        CtlAck(msg->_seq_num, OZM_ERROR_INVALID_REQ);
        return OZM_ERROR_INVALID_REQ;
    }
    int result = 0;
    unsigned long start_time = 0;
    switch (header.GetCtrlCode()) {
        // A refresh changes nothing and is simply acknowledged with 0.
        case BC_TASK_RFRESH:
            result = 0;
            break;
        case BC_TASK_START:
            result = TaskStart(msg, start_time);
            break;
        case BC_TASK_STOP:
            result = TaskStop(body);
            break;
        default:
            result = OZM_ERROR_INVALID_REQ;
            break;
    }
    if (header.GetCtrlCode() == BC_TASK_START) {
        // Failed starts get this reply form too. The start time is still 0 when the order was
        // refused before a task was started.
        TaskStartAck(msg->_seq_num, result, start_time);
        // The task's thread waits for this, so the control server has the
        // start reply before the task contacts the data server.
        CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
        // The manager is empty when a new task failed to start, since StartNewTask has removed it,
        // so null is an ordinary case here.
        if (task != nullptr) task->NotifyStart();
    } else {
        CtlAck(msg->_seq_num, result);
    }
    return 0;
}

// The body is loaded twice: here as a general start order to learn the task type, then by the
// chosen function as the full order of that type.
int CCdpMessageHandler::TaskStart(CCdpMessage* msg, unsigned long& start_time) {
    cdp::CdpMsgC2AStartTask order;
    if (!order.Load(PayloadOf(msg))) return OZM_ERROR_INVALID_REQ;
    switch (order.GetTaskType()) {
        case OZM_TT_BACKUP:
            return TaskStartBackup(msg, start_time);
        case OZM_TT_RECOVERY:
            return TaskStartRecover(msg, start_time);
        default:
            return OZM_ERROR_FAILURE;
    }
}

int CCdpMessageHandler::TaskStartBackup(CCdpMessage* msg, unsigned long& start_time) {
    start_time = 0;
    cdp::CdpMsgC2AStartBackupTask order;
    if (!order.Load(PayloadOf(msg))) return OZM_ERROR_INVALID_REQ;
    // Real-time mode builds no task. It addresses the backup that is already running, so the
    // current task is kept and start_time stays 0.
    if (order.GetTaskMode() == OZM_TM_REALTIME) return TaskStartKernelSend(order.GetTaskID(), msg->_seq_num);
    return NewBackupTask(order, start_time);
}

int CCdpMessageHandler::TaskStartRecover(CCdpMessage* msg, unsigned long& start_time) {
    start_time = 0;
    cdp::CdpMsgC2AStartRecoverTask order;
    if (!order.Load(PayloadOf(msg))) return OZM_ERROR_INVALID_REQ;
    return NewRecorverTask(order, start_time);
}

// The task is stopped before it is removed and deleted, because it has a thread of its own that
// works on the object. Removing it only takes it out of the manager; the memory is freed here.
void CCdpMessageHandler::DropCurrentTask() {
    CCdpTaskManager& tasks = CCdpTaskManager::Instance();
    CCdpTask* old = tasks.GetTask(0);
    if (old == nullptr) return;
    old->StopTask();
    tasks.RemoveTask(old->GetTaskID());
    delete old;
}

// Takes ownership of the task. On success the manager holds it until DropCurrentTask; on failure
// it is deleted here, so callers must not touch the pointer afterwards. The earlier task is not
// brought back after a failure, which is why orders are checked before this call.
int CCdpMessageHandler::StartNewTask(CCdpTask* task, unsigned long& start_time) {
    // The task held so far goes first; a new task that does not start goes
    // too, and the manager is then empty.
    DropCurrentTask();
    // What an earlier task reported is not resent once another has started.
    _core_agent->ForgetOutcome();
    CCdpTaskManager& tasks = CCdpTaskManager::Instance();
    tasks.AddTask(task);
    const int result = task->StartTask(start_time);
    if (result != 0) {
        tasks.RemoveTask(task->GetTaskID());
        delete task;
    }
    return result;
}

// Examples: "sda1" gives "/dev/sda1", and "vg0-root" gives "/dev/mapper/vg0-root". The function
// only builds text; whether the path exists is checked elsewhere.
std::string CCdpMessageHandler::VolumePathOf(const std::string& name) {
    return std::string("/dev/") + (name.find('-') != std::string::npos ? "mapper/" : "") + name;
}

bool CCdpMessageHandler::IsValidOrderVolume(const std::string& name, const std::string& device_path, dev_t* device) {
    // These are tests on the text alone, made before the file system is touched. They keep the
    // name from climbing out of the directory it is appended to.
    if (name.empty() || name[0] == '/' || name[0] == '-' || name.find("..") != std::string::npos) return false;
    if (!bl::BlStorageNames::IsValidDeviceName(name) || !bl::BlStorageNames::IsValidDevicePath(device_path)) {
        return false;
    }
    char resolved[PATH_MAX];
    // Links are followed to the real node, so a mapper name that links to "/dev/dm-0" passes,
    // while a link leading out of /dev is caught by the next check. A path that does not exist
    // fails here.
    if (realpath(device_path.c_str(), resolved) == nullptr) return false;
    // The trailing slash is part of the comparison: "/dev/sda" matches, "/device/sda" does not.
    if (std::string(resolved).compare(0, 5, "/dev/") != 0) return false;
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    // st_rdev is the number of the device the node stands for; st_dev would name the file system
    // that holds the node. The output is written only when all checks have passed.
    if (device != nullptr) *device = st.st_rdev;
    return true;
}

bool CCdpMessageHandler::IsPossibleTarget(const std::string& device_path) {
    struct stat st;
    // stat follows links, so a link is judged by what it points to.
    if (stat(device_path.c_str(), &st) == 0) return S_ISBLK(st.st_mode);
    // Only a target that is not there yet passes unseen.
    return errno == ENOENT;
}

// Works in three passes: the count, each name on its own, then the names against each other. The
// last pass needs the device numbers the second one collects, so it cannot be merged into it.
int CCdpMessageHandler::CheckOrderVolumes(int task_id, const std::vector<std::string>& names) {
    // Bounded first: every volume costs the core thread a netlink exchange
    // and a pause before the start reply can go.
    if (names.size() > kMaxOrderVolumes) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask",
                  ErrorText(OZM_ERROR_CDP_TASK_TOO_MANY_VOLUMES), __FILE__, __LINE__, __FUNCTION__,
                  "task %d: refused an order of %zu volumes, at most %zu are monitored", task_id, names.size(),
                  kMaxOrderVolumes);
        return OZM_ERROR_CDP_TASK_TOO_MANY_VOLUMES;
    }
    std::vector<dev_t> devices(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (!IsValidOrderVolume(names[i], VolumePathOf(names[i]), &devices[i])) {
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask", ErrorText(OZM_ERROR_PARAM_INVALID),
                      __FILE__, __LINE__, __FUNCTION__, "task %d: refused volume name \"%s\"", task_id,
                      names[i].c_str());
            return OZM_ERROR_PARAM_INVALID;
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // Devices are compared by number, so two names for one device are found even though their
        // texts differ. Both loops run over the full list, so each pair is tried from both sides.
        // For "sda" and "sda1" it is enough that either one's stack holds the other.
        const std::set<dev_t> stack = bl::BlTargetGuard::DeviceStack(devices[i]);
        for (size_t k = 0; k < names.size(); ++k) {
            // A volume is not compared with itself by index. The same name listed twice still has
            // two indices and is refused.
            if (k == i || stack.count(devices[k]) == 0) continue;
            const bool same = devices[k] == devices[i];
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask", ErrorText(OZM_ERROR_PARAM_INVALID),
                      __FILE__, __LINE__, __FUNCTION__, "task %d: refused volumes \"%s\" and \"%s\": %s", task_id,
                      names[i].c_str(), names[k].c_str(),
                      same ? "the same block device" : "one lies on the other");
            return OZM_ERROR_PARAM_INVALID;
        }
    }
    return 0;
}

// inet_pton returns 1 only for complete dotted IPv4 text, so "localhost" and "::1" are refused, as
// are ports 0 and 65536. The parsed address is not kept.
bool CCdpMessageHandler::IsValidOrderServer(const std::string& ip, int port) {
    struct in_addr address;
    return port >= 1 && port <= 65535 && inet_pton(AF_INET, ip.c_str(), &address) == 1;
}

bool CCdpMessageHandler::IsOrderServerAccepted(const cdp::CdpMsgC2AStartTask& order) {
    if (IsValidOrderServer(order.GetStorageServer(), order.GetStorageServerPort())) return true;
    CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask", ErrorText(OZM_ERROR_PARAM_INVALID), __FILE__,
              __LINE__, __FUNCTION__, "task %d: refused data server \"%s\" port %d", order.GetTaskID(),
              order.GetStorageServer().c_str(), order.GetStorageServerPort());
    return false;
}

int CCdpMessageHandler::NewBackupTask(const cdp::CdpMsgC2AStartBackupTask& order, unsigned long& start_time) {
    // What the order names is checked before anything changes: a refused
    // order leaves the task already held as it is.
    const std::vector<std::string>& names = order.GetVolumeList();
    const int volumes_checked = CheckOrderVolumes(order.GetTaskID(), names);
    if (volumes_checked != 0) return volumes_checked;
    if (!IsOrderServerAccepted(order)) return OZM_ERROR_PARAM_INVALID;
    // The non-throwing form makes the null check below meaningful, and a failed allocation leaves
    // the current task running because nothing has been dropped yet.
    CCdpBackupTask* task = new (std::nothrow) CCdpBackupTask(_core_agent);
    if (task == nullptr) return OZM_ERROR_FAILURE;
    task->_task_id = order.GetTaskID();
    task->_server_ip = order.GetStorageServer();
    task->_server_port = order.GetStorageServerPort();
    task->_enable_cdp = order.IsCdpEnable() ? 1 : 0;
    task->_bp_volume = order.GetBpVolume();
    task->_bp_offset = order.GetBpOffset();
    task->_storage_path = order.GetStoragePath();
    task->_user_uuid = order.GetUserUUID();
    task->_module_type = order.GetModuleType();
    task->_object_type = order.GetObjectType();
    // Names and paths are filled in step, so the same index in both lists means the same volume.
    for (size_t i = 0; i < names.size(); ++i) {
        task->_volume_names.push_back(names[i]);
        task->_volume_paths.push_back(VolumePathOf(names[i]));
    }
    // The task is filled in completely before this call, because StartNewTask starts it at once
    // and may delete it.
    return StartNewTask(task, start_time);
}

int CCdpMessageHandler::NewRecorverTask(cdp::CdpMsgC2AStartRecoverTask order, unsigned long& start_time) {
    start_time = 0;
    // The data server's address and the target names come from outside:
    // a recovery that would connect nowhere sensible or write a device that
    // is not named plainly is refused before anything starts.
    // A target need not exist yet (a rebuild makes it; one that does not
    // open fails the task with its own code), but one that exists must be a
    // block device: a character device (a watchdog, a terminal), a file or
    // a directory is never handed to the task.
    if (order.GetRecoverType() == OZM_RTT_NORMAL) {
        const std::vector<cdp::CdpRecoverVolumeInfo>& volumes = order.GetVolumeList();
        for (size_t i = 0; i < volumes.size(); ++i) {
            const std::string& name = volumes[i].target_volume;
            // IsValidOrderVolume cannot be used here, because it resolves the path and so fails
            // for a target that is still to be made. The name and path are checked as text, and
            // IsPossibleTarget looks at the device only if it exists.
            if (name.empty() || name[0] == '-' || !bl::BlStorageNames::IsValidDeviceName(name) ||
                !bl::BlStorageNames::IsValidDevicePath(VolumePathOf(name)) ||
                !IsPossibleTarget(VolumePathOf(name))) {
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask", ErrorText(OZM_ERROR_PARAM_INVALID),
                          __FILE__, __LINE__, __FUNCTION__, "task %d: refused target volume name \"%s\"",
                          order.GetTaskID(), name.c_str());
                return OZM_ERROR_PARAM_INVALID;
            }
        }
        if (!IsOrderServerAccepted(order)) return OZM_ERROR_PARAM_INVALID;
    }
    CCdpRecoverTask* task = new (std::nothrow) CCdpRecoverTask(_core_agent);
    if (task == nullptr) return OZM_ERROR_FAILURE;
    task->_task_id = order.GetTaskID();
    task->_server_ip = order.GetStorageServer();
    task->_server_port = order.GetStorageServerPort();
    task->_vol_list = order.GetVolumeList();
    task->_bp_volume = order.GetBpVolume();
    task->_bp_offset = order.GetBpOffset();
    task->_recover_type = order.GetRecoverType();
    task->_target_name = order.GetTargetName();
    task->_object_type = order.GetObjectType();
    task->_storage_path = order.GetStoragePath();
    // Only the value 1 turns a rebuild on; 0, 2 or another number leaves it off.
    task->_is_rebuild = order.GetRebuild() == 1;
    task->_recovery_disk_list = order.GetRecoveryDiskList();
    return StartNewTask(task, start_time);
}

// The order is loaded only to confirm that it is readable. The result is 0 even when no task was
// held, so a repeated stop succeeds.
int CCdpMessageHandler::TaskStop(const std::string& body) {
    cdp::CdpMsgC2AStopTask order;
    if (!order.Load(body)) return OZM_ERROR_INVALID_REQ;
    // The current task is stopped whatever id the order names.
    DropCurrentTask();
    return 0;
}

// Asks the running backup to begin its transfer instead of starting a task. The checks go from
// existence to type and id, then to supervision, then to the kernel side, since each relies on the
// one before.
int CCdpMessageHandler::TaskStartKernelSend(int task_id, uint64_t) {
    CCdpTask* task = CCdpTaskManager::Instance().GetTask(task_id);
    if (task == nullptr) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask", ErrorText(OZM_ERROR_CDP_TASK_NOT_EXIST),
                  __FILE__, __LINE__, __FUNCTION__, "TaskStartKernelSend task = NULL");
        return OZM_ERROR_CDP_TASK_NOT_EXIST;
    }
    // GetTask is also used with 0 to fetch whatever task is held, so the id is compared again
    // here. The type test is what makes the static_cast below valid.
    if (task->GetTaskType() != OZM_TT_BACKUP || task->GetTaskID() != task_id) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask", ErrorText(OZM_ERROR_CDP_TASK_NOT_EXIST),
                  __FILE__, __LINE__, __FUNCTION__, "TaskStartKernelSend error");
        return OZM_ERROR_CDP_TASK_NOT_EXIST;
    }
    CCdpBackupTask* backup = static_cast<CCdpBackupTask*>(task);
    // A task restored at start, or one whose thread has ended, has no kernel
    // interface and no supervision loop to hand the request to.
    if (!backup->IsSupervising()) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask", ErrorText(OZM_ERROR_CDP_MONITOR_FAILED),
                  __FILE__, __LINE__, __FUNCTION__, "TaskStartKernelSend: task %d is not supervising", task_id);
        return OZM_ERROR_CDP_MONITOR_FAILED;
    }
    if (!backup->CheckKernelStatus()) return OZM_ERROR_CDP_MONITOR_FAILED;
    // Only leaves a request for the task's supervision loop, so the 0 returned means the request
    // was handed over, not that the transfer has begun.
    backup->SetKernelNetCtlCode(1);
    return 0;
}

// Ignores the id and works on the task currently held. The type must be tested before the cast,
// since a recovery task may be the one held. Having no backup to stop is not an error.
int CCdpMessageHandler::TaskStopKernelSend(int) {
    CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
    if (task != nullptr && task->GetTaskType() == OZM_TT_BACKUP) {
        static_cast<CCdpBackupTask*>(task)->SetKernelNetCtlCode(2);
    }
    return 0;
}

// The sequence number given here goes on the packet and is separate from the one inside the JSON,
// which the caller sets or leaves alone. The result is that of the send.
int CCdpMessageHandler::SendReply(uint64_t seq, ozm::OzmAckMsg& reply) {
    std::string json;
    reply.Save(json);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send control link messgage:%s", json.c_str());
    const std::string body =
        CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_ACK, json.data(), static_cast<int>(json.size()));
    return _core_agent->SendDataNoAck(seq, body.data(), static_cast<int>(body.size()));
}

int CCdpMessageHandler::TaskStartAck(uint64_t seq, int error_code, uint64_t start_time) {
    // The start reply leaves its JSON "sequence" at 0.
    cdp::CdpMsgStartTaskAck reply;
    reply.SetErrorCode(error_code);
    reply.SetStartTime(start_time);
    return SendReply(seq, reply);
}

// Puts the sequence number in both places, the JSON and the packet, unlike the start reply, which
// has it on the packet only.
int CCdpMessageHandler::CtlAck(uint64_t seq, int error_code) {
    ozm::OzmAckMsg reply;
    reply.SetSequence(seq);
    reply.SetErrorCode(error_code);
    return SendReply(seq, reply);
}
