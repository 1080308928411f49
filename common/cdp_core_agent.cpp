/*
 * Runs the agent's control side: events from the control link enter through DispatchEvent, which
 * handles acknowledgements and heartbeats on the calling thread and passes other link events to a
 * bounded queue that one core thread empties. Starting restores at most one task from a file
 * before that thread runs, and stopping first releases blocked posters and waits, then joins the
 * thread, and only then frees the task and the queue. The posting mutex guards the event count and
 * the stop flag. The latest task outcome is also kept, with the connection generation it was sent
 * under, so that it can be repeated after a reconnection.
 */
#include "common/cdp_core_agent.h"

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>

#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "common/cdp_backup_task.h"
#include "common/cdp_event_handler.h"
#include "common/cdp_recover_task.h"
#include "common/cdp_task_manager.h"
#include "common/config/wardlen_config_service.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_info.h"
#include "libbasic/bl_target_guard.h"
#include "libbasic/bl_timeouts.h"
#include "service/ozm_sys_config.h"

// ----------------------------------------------------------------- CCdpEvent

CCdpEvent::CCdpEvent(int event_type) : _event_type(event_type), _conn_time(0), _conn_generation(0), _msg(nullptr) {}

// Only a data event carries a message. When the body cannot be parsed, or memory runs out, the
// event still exists with a null _msg, so whoever handles it has to test the pointer first. The
// event owns the message and frees it in its destructor.
CCdpEvent::CCdpEvent(int event_type, const char* data, int len, uint64_t seq_num)
    : _event_type(event_type), _conn_time(0), _conn_generation(0), _msg(nullptr) {
    if (event_type != SYS_SERVER_NET_DATA) return;
    _msg = new (std::nothrow) CCdpMessage();
    if (_msg != nullptr && !_msg->Parse(data, len, seq_num)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "dropping a malformed control-link body of %d bytes (seq %llu)",
                 len, static_cast<unsigned long long>(seq_num));
        delete _msg;
        _msg = nullptr;
    }
}

CCdpEvent::~CCdpEvent() {
    delete _msg;
    _msg = nullptr;
}

// -------------------------------------------------------------- CdpCoreAgent

namespace {

std::string WarnText(int code) { return OZM_ERROR_TO_STRING(code, OZM_ERROR_LANG_EN); }

void RestoreWarning(const std::string& path, const char* why) {
    CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "RestoreTask", WarnText(OZM_ERROR_FAILURE), __FILE__,
              __LINE__, __FUNCTION__, "ignoring the task restore file %s: %s", path.c_str(), why);
}

}  // namespace

CdpCoreAgent::CdpCoreAgent(fw::BfClient* bf_client, ICdpCommonAgent* platform_agent, const std::string& conf_dir)
    : _platform_agent(platform_agent),
      _bf_client(bf_client),
      _ctl_message_queue(nullptr),
      _queued(0),
      _stopping(false),
      _refusal_logged(false),
      _conn_generation(0),
      _handshake_seq(0),
      _handshake_generation(0),
      _outcome_seq(0),
      _outcome_generation(0) {
    const cdp::WardlenConfigService& config = cdp::WardlenConfigService::Instance();
    _snapshot_dir = config.GetSnapshotDir();
    _cdp_buffer_dir = config.GetMonitorBuffer();
    _cdp_buffer_dir_user_space = config.GetMonitorBuffer();
    _server_ip = config.GetServerIP();
    _work_dir = conf_dir + "halvern/korvane_wardlen/";
    _log_dir = OzmSysConfig().GetLogPath() + bl::BlSysInfo::GetProgramName() + "/";
    // No recovery, rebuild or boot repair may take away the file systems the
    // agent itself lives on.
    const std::string own_dirs[] = {conf_dir, _work_dir, _log_dir};
    const std::vector<std::string> protected_dirs = bl::BlTargetGuard::ProtectedDirectories();
    for (const std::string& dir : own_dirs) {
        // The list of protected directories is reached through static calls and is not tied to
        // this object, so the test keeps another agent with the same directories from adding them
        // twice.
        if (std::find(protected_dirs.begin(), protected_dirs.end(), dir) == protected_dirs.end()) {
            bl::BlTargetGuard::AddProtectedDirectory(dir);
        }
    }
    _ctl_message_queue = new (std::nothrow) bl::BlQueue();
    // A failed queue does not stop construction. The null pointer marks the state: PostEvent
    // refuses events, Run only sleeps between stop checks, and DrainQueue has nothing to do.
    if (_ctl_message_queue == nullptr ||
        !_ctl_message_queue->InitQueue(kQueueCapacity, bl::BlQueue::RECV_QUEUE)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot create the control-event queue");
        delete _ctl_message_queue;
        _ctl_message_queue = nullptr;
    }
    InitLog();
}

CdpCoreAgent::~CdpCoreAgent() {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CdpCoreAgent JoinThread");
    // The thread has to be joined before anything below is freed, since it may be inside a handler
    // that uses the task or the queue. The stop flag set here also keeps PostEvent from adding
    // events while the queue is drained.
    BeginStop();
    JoinThread();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CdpCoreAgent JoinThread return");

    CCdpTaskManager& tasks = CCdpTaskManager::Instance();
    CCdpTask* task = tasks.GetTask(0);
    if (task != nullptr) {
        task->StopTask();
        // The task leaves the manager before it is deleted, so the manager never hands out a freed
        // pointer.
        tasks.RemoveTask(task->GetTaskID());
        delete task;
    }
    DrainQueue();
    if (_ctl_message_queue != nullptr) {
        _ctl_message_queue->DestroyQueue();
        delete _ctl_message_queue;
        _ctl_message_queue = nullptr;
    }
    // Nothing of this agent waits or starts monitoring any more; the next
    // user of the futures and the monitor waits in full again.
    CFutureManager::ins()->Reopen();
    bl::BlMonitorMgrLinux::ReopenStartPauses();
}

void CdpCoreAgent::InitLog() { cdp::InitLogService(_log_dir); }

int CdpCoreAgent::StartCoreAgent() {
    {
        bl::BlAutoLocker lock(&_post_mutex);
        _stopping = false;
    }
    // Acknowledgement waits and starts of monitoring of an earlier stop were
    // cut short; this run waits in full again.
    CFutureManager::ins()->Reopen();
    bl::BlMonitorMgrLinux::ReopenStartPauses();
    // Done before the thread starts, so the first event the core thread handles already finds the
    // restored task.
    RestoreTask();
    if (!StartThread()) TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot start the core thread");
    return 0;
}

// Rebuilds a task from the first entry of the restore file; further entries are not read. A file
// that cannot be opened or an empty array means there is nothing to restore and is passed over
// silently, while malformed content is logged and startup goes on without a task.
void CdpCoreAgent::RestoreTask() {
    const std::string path = GetRestoreFilePath();
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in.is_open()) return;
    std::stringstream text;
    text << in.rdbuf();

    Json::Value root;
    std::string errors;
    bool parsed = false;
    // The JSON reader reports ordinary syntax errors by its result but can throw, for example on
    // nesting that is too deep. Both end as "not parsed", so a damaged file cannot bring down the
    // start.
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string content = text.str();
        parsed = reader->parse(content.data(), content.data() + content.size(), &root, &errors);
    } catch (...) {
        parsed = false;
    }
    if (!parsed) {
        RestoreWarning(path, "not JSON");
        return;
    }
    if (!root.isArray()) {
        RestoreWarning(path, "the root is not an array");
        return;
    }
    if (root.empty()) return;
    const Json::Value& entry = root[0u];
    if (!entry.isObject() || !entry["task_id"].isInt() || !entry["task_type"].isInt()) {
        RestoreWarning(path, "the first entry lacks an integer task_id or task_type");
        return;
    }
    const int task_id = entry["task_id"].asInt();
    const int task_type = entry["task_type"].asInt();
    CCdpTask* task = nullptr;
    if (task_type == OZM_TT_BACKUP) {
        const Json::Value& enable = entry["is_cdp_enable"];
        const Json::Value& volumes = entry["bkup_task_volumes"];
        if (!enable.isInt() || !volumes.isArray()) {
            RestoreWarning(path, "a backup entry needs an integer is_cdp_enable and an array bkup_task_volumes");
            return;
        }
        // All names are checked before the task is created, so a bad entry leaves no half-filled
        // task to free and asString below is called on strings only.
        for (Json::Value::ArrayIndex i = 0; i < volumes.size(); ++i) {
            if (!volumes[i].isString()) {
                RestoreWarning(path, "bkup_task_volumes holds something other than a name");
                return;
            }
        }
        CCdpBackupTask* backup = new (std::nothrow) CCdpBackupTask(this);
        if (backup == nullptr) return;
        backup->SetTaskID(task_id);
        backup->_enable_cdp = enable.asInt();
        for (Json::Value::ArrayIndex i = 0; i < volumes.size(); ++i) {
            backup->_volume_names.push_back(volumes[i].asString());
        }
        task = backup;
    } else if (task_type == OZM_TT_RECOVERY) {
        task = new (std::nothrow) CCdpRecoverTask(this);
        if (task == nullptr) return;
        task->SetTaskID(task_id);
    } else {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "task restore file %s: task type %d is not restored",
                 path.c_str(), task_type);
        return;
    }
    // Restored, not started: a later handshake or real-time order finds it.
    CCdpTaskManager::Instance().AddTask(task);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "restored task %d of type %d", task_id, task_type);
}

// The stop flag is set before the signal, so the woken Run sees it. Without the signal an idle
// core thread would notice the stop only when its kCoreWakeMs wait ran out.
void CdpCoreAgent::StopThread() {
    bl::BlThread::StopThread();
    _queue_event.Signal();
}

void CdpCoreAgent::BeginStop() {
    {
        bl::BlAutoLocker lock(&_post_mutex);
        _stopping = true;
        _space_cond.Broadcast();
    }
    // A handshake the core thread waits for, the task's own waits, and the
    // pauses of a start of monitoring (2 s per volume, on the core thread)
    // end now instead of after their full time.
    CFutureManager::ins()->CancelAll();
    bl::BlMonitorMgrLinux::CancelStartPauses();
    StopThread();
}

bool CdpCoreAgent::Run() {
    CCdpEventHandler handler(this);
    while (!CheckStop()) {
        if (_ctl_message_queue == nullptr) {
            _queue_event.TimedWait(kCoreWakeMs);
            continue;
        }
        // The count is read again after the wait because the wait may end by timeout or by a
        // signal for an event already taken. Dequeue is thus reached only with something counted.
        if (QueuedEvents() == 0) _queue_event.TimedWait(kCoreWakeMs);
        if (CheckStop() || QueuedEvents() == 0) continue;
        // The only consumer: with an element counted, Dequeue cannot block.
        CCdpEvent* evt = reinterpret_cast<CCdpEvent*>(_ctl_message_queue->Dequeue());
        {
            // The count drops only after the element has left the queue. In the other order a
            // poster could see room while the slot was still taken, and Enqueue would then block
            // with _post_mutex held.
            bl::BlAutoLocker lock(&_post_mutex);
            if (evt != nullptr) --_queued;
            _space_cond.Broadcast();
        }
        if (evt == nullptr) continue;
        handler.HandleEvent(evt);
        delete evt;
    }
    return true;
}

uint32_t CdpCoreAgent::QueuedEvents() {
    bl::BlAutoLocker lock(&_post_mutex);
    return _queued;
}

// Waits while the queue is full, until the core thread makes room or a stop begins. On
// OZM_ERROR_CDP_OP_PENDING the event belongs to the core thread, which may already have deleted
// it, so the caller must not touch it again. On failure it is not freed here and stays with the
// caller.
int CdpCoreAgent::PostEvent(CCdpEvent* evt) {
    if (evt == nullptr || _ctl_message_queue == nullptr) return OZM_ERROR_FAILURE;
    bool queued = false;
    {
        bl::BlAutoLocker lock(&_post_mutex);
        while (_queued >= kQueueCapacity && !_stopping) _space_cond.Wait(_post_mutex);
        // With room counted under this lock and one consumer, Enqueue never
        // blocks here.
        if (!_stopping && _ctl_message_queue->Enqueue(reinterpret_cast<char*>(evt))) {
            ++_queued;
            queued = true;
        }
    }
    if (!queued) {
        // The exchange lets only the first refusal through to the log, even when several threads
        // are refused at once during a stop.
        if (!_refusal_logged.exchange(true)) {
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "PostEvent", WarnText(OZM_ERROR_FAILURE), __FILE__,
                      __LINE__, __FUNCTION__, "event %d refused: the core agent is stopping", evt->_event_type);
        }
        return OZM_ERROR_FAILURE;
    }
    _queue_event.Signal();
    return OZM_ERROR_CDP_OP_PENDING;
}

int CdpCoreAgent::DispatchEvent(CCdpEvent* evt) {
    if (evt == nullptr) return 0;
    switch (evt->_event_type) {
        case SYS_SERVER_NET_DATA:
            // Acknowledgements never wait in the queue: the core thread itself
            // may be waiting for one.
            if (evt->_msg != nullptr &&
                (evt->_msg->_msg_header.type == OZM_MT_ACK || evt->_msg->_msg_header.type == OZM_MT_HEARTBEAT)) {
                CCdpEventHandler handler(this);
                return handler.HandleEvent(evt);
            }
            return PostEvent(evt);
        case SYS_SERVER_NET_ERROR:
        case SYS_SERVER_NET_CLOSE: {
            // The wake comes before the posting because the core thread may be blocked in that
            // very handshake and could not take the event from the queue. The generations must
            // match, so a late close of connection 3 does not end a handshake on connection 4. The
            // lock is released before PostEvent, which can block.
            bl::BlAutoLocker lock(&_handshake_mutex);
            if (_handshake_seq != 0 && _handshake_generation == evt->_conn_generation) {
                CFutureManager::ins()->WakeFutureTask(_handshake_seq);
            }
        }
            return PostEvent(evt);
        case SYS_SERVER_NET_CONNECT:
            return PostEvent(evt);
        default:
            return 0;
    }
}

void CdpCoreAgent::SetPendingHandshake(uint64_t seq, uint64_t generation) {
    bl::BlAutoLocker lock(&_handshake_mutex);
    _handshake_seq = seq;
    _handshake_generation = generation;
}

void CdpCoreAgent::ClearPendingHandshake() {
    bl::BlAutoLocker lock(&_handshake_mutex);
    // Sequence 0 means that no handshake is pending, so the generation can keep its old value.
    _handshake_seq = 0;
}

void CdpCoreAgent::DrainQueue() {
    if (_ctl_message_queue == nullptr) return;
    for (;;) {
        {
            // Here the count may drop before Dequeue: the core thread is joined and posts are
            // refused by now, so nobody can act on the difference.
            bl::BlAutoLocker lock(&_post_mutex);
            if (_queued == 0) return;
            --_queued;
        }
        delete reinterpret_cast<CCdpEvent*>(_ctl_message_queue->Dequeue());
    }
}

bool CdpCoreAgent::SendData(uint64_t seq, const char* data, int len) {
    return _bf_client != nullptr && _bf_client->SendData(seq, data, len);
}

int CdpCoreAgent::SendDataNoAck(uint64_t seq, const char* data, int len) {
    return SendData(seq, data, len) ? 0 : OZM_ERROR_CDP_CTLLINK_FAILED;
}

int CdpCoreAgent::SendDataSyncAck(uint64_t seq, const char* data, int len) {
    // The future is registered before the data goes out, so an acknowledgement that arrives at
    // once finds its waiter. The wait must not run on the thread that delivers acknowledgements
    // through DispatchEvent, which could then not deliver this one.
    CFutureTask future(seq);
    if (!SendData(0, data, len)) return OZM_ERROR_CDP_CTLLINK_FAILED;
    CCdpProtAck* ack = future.get(bl::BlTimeouts::AckWaitMs());
    return ack == nullptr ? OZM_ERROR_CDP_WAITACK_TIMEOUT : ack->_status;
}

// Only a control message is kept as an outcome, and a newer one replaces the older. Other
// messages, including those that do not parse, are just sent. The copy stays even when the send is
// refused, so a later reconnection can still deliver it.
int CdpCoreAgent::SendTaskMessage(uint64_t seq, const char* data, int len) {
    CCdpMessage parsed;
    if (parsed.Parse(data, len, seq) && parsed._msg_header.type == OZM_MT_CONTROL) {
        // Kept before it is queued: a reconnection may follow at once.
        bl::BlAutoLocker lock(&_outcome_mutex);
        _outcome_body.assign(data, static_cast<size_t>(len));
        _outcome_seq = seq;
        _outcome_generation = _conn_generation.load();
    }
    return SendDataNoAck(seq, data, len);
}

bool CdpCoreAgent::ResendLostOutcome(uint64_t generation) {
    std::string body;
    uint64_t seq = 0;
    {
        bl::BlAutoLocker lock(&_outcome_mutex);
        // Queued on this connection: the reconnection's clearing came before
        // it, so it went out (or is going out) on the link just accepted.
        if (_outcome_body.empty() || _outcome_generation >= generation) return false;
        // Swapping the body out under the lock keeps a second call from sending the same outcome,
        // and lets the send run without holding up SendTaskMessage.
        body.swap(_outcome_body);
        seq = _outcome_seq;
    }
    // The same bytes, so the JSON "sequence" and "task_id" let the control
    // server recognise a copy of what it already has.
    const int rc = SendDataNoAck(seq, body.data(), static_cast<int>(body.size()));
    CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, "ResendOutcome", WarnText(rc), __FILE__, __LINE__,
              __FUNCTION__, "the last task outcome was queued before the control link reconnected: sent again (%d)",
              rc);
    if (rc != 0) {
        // Refused: kept for the next accepted handshake, unless a newer
        // outcome took its place meanwhile.
        bl::BlAutoLocker lock(&_outcome_mutex);
        // Taking the body out did not change the stored generation, so an outcome put back here
        // still counts as older than the next connection.
        if (_outcome_body.empty()) {
            _outcome_body.swap(body);
            _outcome_seq = seq;
        }
        return false;
    }
    return true;
}

void CdpCoreAgent::ForgetOutcome() {
    bl::BlAutoLocker lock(&_outcome_mutex);
    // An empty body is the mark for "no outcome kept" that ResendLostOutcome tests, so the
    // sequence and generation need no reset.
    _outcome_body.clear();
}
