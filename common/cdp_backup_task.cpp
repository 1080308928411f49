/*
 * Runs one volume backup on its own thread: it starts change monitoring in the kernel module,
 * copies the volumes to the data server, then drains or supervises the module's sender. StartTask
 * prepares everything and starts the thread, which waits in Run for _start_event. The copy goes
 * through _data_sender, while recorded changes travel over the module's own connection, set up by
 * StartKernelSender. Outcomes go to the control server. Other threads reach in through StopTask,
 * SetKernelNetCtlCode and OnError, by way of events, stored codes and _sender_mutex. A step
 * returns 0 for success and 1 when a stop cut it short.
 */
#include "common/cdp_backup_task.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bfclient2/fw_packet_header.h"
#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_frame.h"
#include "common/config/wardlen_config_service.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_timeouts.h"
#include "libbasic/bl_volume_linux.h"
#include "libbasic/cdp_volume_info.h"
#include "part_manager/Linux/ozm_part_manager.h"
#include "protocol/json_message/cdp/cdp_json_message.h"
#include "protocol/json_message/ozm_message_type.h"
#include "protocol/json_message/wardlen_handshake_msg.h"

namespace {

// Each data message's body length is this size plus the chunk's length, and the volume data begins
// directly behind the record, so the buffer layout in SyncTaskVolumes depends on it too.
const int kRecordHeadLen = static_cast<int>(sizeof(CdpDataRecord));
// The module's status is asked at most this often during a volume's copy.
const int64_t kKernelCheckMs = 10000;
// Progress goes to the control server at most this often.
const int64_t kReportMs = 1000;
// Supervision passes in a row in which the module refused to start its
// sender before the control server is told with a fault notice.
const int kSenderStartFailuresBeforeNotice = 3;
// While the module's sender finishes, its link to the data server may fail;
// it is restarted (records not yet acknowledged go again on the new
// connection) at most this many times before the backup ends with a
// data-link error.
const int kFinishSenderRestarts = 5;

std::string ErrorText(int code) { return OZM_ERROR_TO_STRING(code, OZM_ERROR_LANG_EN); }

// Steady clock, for measuring intervals only: a change of the system time neither delays nor
// hurries the checks and reports of the copy. The value has no relation to the epoch.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time, since the result becomes the backup's start time, which is handed to both
// servers' messages and to the module. It must not be mixed with NowMs.
int64_t RealTimeUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds of the disk-flush period; tests shorten the second.
uint32_t FlushClockSeconds() {
    // Wall-clock milliseconds divided by the configured length of a second. With a second of 1000
    // ms, 90,500 ms counts as 90; shortened to 10 ms, the same time counts as 9050, so a flush
    // period passes a hundred times sooner.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return static_cast<uint32_t>(ms / bl::BlTimeouts::DiskFlushSecondMs());
}

// One step for the whole process, shared by every backup task. It is never null, because
// SetDiskFlushStep puts the default in place of a null pointer, so FlushDisk can call it
// unchecked.
std::atomic<CCdpBackupTask::DiskFlushStep> g_disk_flush_step{&CCdpBackupTask::DefaultDiskFlush};

// The head of a type-4 frame over a record and its data, written in place in
// front of them: packet header, module and message headers, and, when
// encryption is on, the first 48 body bytes enciphered as the data link
// requires. The data behind the record is neither copied nor touched.
bool BuildRecordFrame(char* frame, const CdpDataRecord& record, int data_len) {
    // The length passed covers the record and the data, although only the head is built here; the
    // data must already lie behind the record in the buffer.
    const std::string head = CCdpMessage::ConstruckDataMessageHeader(kRecordHeadLen + data_len);
    // The record is placed at a fixed distance from the frame's start, so a head of another size
    // would leave a gap or be overwritten. It is refused before the frame is touched.
    if (head.size() != static_cast<size_t>(CDP_FRAME_HEAD_LEN)) return false;
    memcpy(frame, head.data(), head.size());
    memcpy(frame + CDP_FRAME_HEAD_LEN, &record, sizeof(record));
    // Enciphering comes last because it changes bytes already written in the frame. For the same
    // reason the head and record are written anew for each chunk, from a record that itself stays
    // plain.
    if (cdp::WardlenConfigService::Instance().IsCryptoEnabled()) {
        return fw::FwEncryptBodyHead(frame, CDP_DATA_LINK_CRYPT_MIN_BODY - 1);
    }
    return true;
}

}  // namespace

// Packs a release into one comparable number, major in the high bits: "5.10.0-8" gives 327680 +
// 2560 + 0 = 330240. Text after the third number is ignored and missing parts count as 0, so "6.1"
// gives 393472. A release that does not start with a number gives 0.
int ParseKernelVersion(const std::string& release) {
    int a = 0, b = 0, c = 0;
    if (sscanf(release.c_str(), "%d.%d.%d", &a, &b, &c) < 1) return 0;
    return (a << 16) + (b << 8) + c;
}

// Returns 0 when the system gives no name, the same value ParseKernelVersion uses for a release it
// cannot read.
int GetKernelVersion() {
    struct utsname name;
    if (uname(&name) != 0) return 0;
    return ParseKernelVersion(name.release);
}

CCdpBackupTask::CCdpBackupTask(CdpCoreAgent* core_agent)
    : CCdpTask(core_agent),
      _enable_cdp(0),
      _server_port(0),
      _time_stamp(0),
      _kernel_net_control_code(0),
      _last_disk_flush_time(0),
      _thread_running(false),
      _finishing(false) {
    _task_type = OZM_TT_BACKUP;
    // The task remembers which control connection it was created on. A null agent or client is
    // accepted here; SendControlLinkJson then reports a control-link error instead of sending.
    if (core_agent != nullptr && core_agent->GetBfClient() != nullptr) {
        _connect_time = static_cast<int>(core_agent->GetBfClient()->GetConnectTime());
        _connect_generation = core_agent->GetConnGeneration();
    }
}

CCdpBackupTask::~CCdpBackupTask() {
    // The thread has to be joined first, since it uses _monitor_manager and _kernel_sender without
    // a lock. Each is then checked on its own: a failed StartTask drops the monitor manager but
    // leaves the sender object in place.
    StopTask();
    if (_monitor_manager) {
        _monitor_manager->StopMonitor(_task_id);
        _monitor_manager.reset();
    }
    if (_kernel_sender) {
        _kernel_sender->StopSender(1);
        _kernel_sender.reset();
    }
}

bool CCdpBackupTask::SetStatus(int status) {
    // The previous and the current status change together under the lock, so a reader holding it
    // cannot see one without the other.
    bl::BlAutoLocker lock(&_status_mutex);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Set Status from %d to %d", _task_status, status);
    _task_pre_status = _task_status;
    _task_status = status;
    return true;
}

// Returns 0 once the thread exists, but the copy begins only when _start_event is signalled. Any
// failure stops the monitor, leaves the status at Error and returns the error code; start_time is
// written only when monitoring has started.
int CCdpBackupTask::StartTask(unsigned long& start_time) {
    SetStatus(Starting);
    _monitor_manager.reset(new bl::BlMonitorMgrLinux());
    _kernel_sender.reset(new bl::BlKernelSenderLinux());
    _volume_size.clear();
    _voluem_items.clear();

    int result = 0;
    // All volumes must resolve before any is monitored; the first failure ends the loop. The items
    // and sizes are filled in step with _volume_paths, so index i means the same volume in each
    // list and is also the item's number.
    for (size_t i = 0; i < _volume_paths.size(); ++i) {
        std::string physical;
        if (!CCdpVolumeInfo::QueryPhysicalDeviceName(_volume_paths[i], physical)) {
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask",
                      ErrorText(OZM_ERROR_CDP_QUERY_VOLUME_INFO), __FILE__, __LINE__, __FUNCTION__,
                      "QueryPhysicalDeviceName failed %s", _volume_paths[i].c_str());
            result = OZM_ERROR_CDP_QUERY_VOLUME_INFO;
            break;
        }
        long long size = 0;
        if (!CCdpVolumeInfo::QueryDeviceSize(physical, size)) {
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "StartTask",
                      ErrorText(OZM_ERROR_CDP_QUERY_VOLUME_INFO), __FILE__, __LINE__, __FUNCTION__,
                      "QueryDeviceSize failed %s", _volume_paths[i].c_str());
            result = OZM_ERROR_CDP_QUERY_VOLUME_INFO;
            break;
        }
        _voluem_items.push_back(bl::VolumeItem(static_cast<int>(i), _volume_paths[i], static_cast<uint64_t>(size)));
        _volume_size.push_back(size);
    }
    if (result == 0) {
        // Ten seconds in the past, so that writes made while monitoring
        // starts are inside the copy's time.
        _time_stamp = static_cast<uint64_t>(RealTimeUs() - 10000000);
        // Monitoring begins before a single block is copied. A write that lands behind the copy's
        // current position is therefore recorded by the module and is not lost to the backup.
        if (!_monitor_manager->StartMonitor(_task_id, _voluem_items)) result = OZM_ERROR_CDP_START_MONITE;
    }
    if (result == 0) {
        start_time = _time_stamp;
        SetStatus(Backuping);
        // Set before the thread starts: a thread that ended quickly would otherwise have its own
        // false overwritten by a late true, and IsSupervising would take it for running.
        _thread_running.store(true);
        if (StartThread()) return 0;
        _thread_running.store(false);
        result = OZM_ERROR_CDP_START_MONITE;
    }
    _monitor_manager->StopMonitor(_task_id);
    _monitor_manager.reset();
    SetStatus(Error);
    return result;
}

// Blocks until the thread has ended, then returns 0. It may be called again or without a started
// thread, as the destructor does after an earlier stop.
int CCdpBackupTask::StopTask() {
    CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, "StopTask", "", __FILE__, __LINE__, __FUNCTION__,
              "CCdpBackupTask JoinThread");
    // The stop flag is raised before the events are signalled, because the woken waits look at the
    // flag to decide whether to go on. In the other order a thread could wake, see no stop and
    // wait again.
    StopThread();
    _stop_event.Signal();
    _kernel_control.Signal();
    // A thread still waiting for the start goes on and sees the stop flag.
    _start_event.Signal();
    // The copy notices the stop at its next chunk and still tells both
    // servers; a data server that stalls it is cut off after the grace, which
    // ends a blocked send or acknowledgement wait at once.
    const uint32_t grace = bl::BlTimeouts::TaskStopGraceMs();
    // The grace is split into whole seconds and the remaining milliseconds: 2500 becomes 2 and
    // 500.
    if (!TimedJoinThread(grace / 1000, grace % 1000)) {
        {
            // The lock keeps the sender alive during Destroy: the task thread takes _data_sender
            // away under the same mutex before deleting it. A null pointer means the copy has not
            // created it yet or is already done with it.
            bl::BlAutoLocker lock(&_sender_mutex);
            if (_data_sender) _data_sender->Destroy();
        }
        JoinThread();
    }
    CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, "StopTask", "", __FILE__, __LINE__, __FUNCTION__,
              "CCdpBackupTask JoinThread return");
    return 0;
}

void CCdpBackupTask::ErrorTask(int) {
    CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, "StopTask", "", __FILE__, __LINE__, __FUNCTION__,
              "CCdpBackupTask JoinThread");
    JoinThread();
    CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, "StopTask", "", __FILE__, __LINE__, __FUNCTION__,
              "CCdpBackupTask JoinThread return");
}

void CCdpBackupTask::OnReceice(const char*, int) {}

// Keeps just the latest code reported by the data link. SyncTaskVolumes sets it back to 0 before
// the first volume.
void CCdpBackupTask::OnError(int error_code) { _datalink_status.store(error_code); }

// The status alone is not enough: a backup without continuous protection also stands at Moniting
// while the module delivers its last changes, and _finishing tells that phase apart.
bool CCdpBackupTask::IsSupervising() {
    return _thread_running.load() && !_finishing.load() && GetStatus() == Moniting;
}

// A failed sender link still counts as healthy, since monitoring goes on and the sender can be
// restarted. Initial, error, finished and unknown statuses all give false, as does a task whose
// monitor manager does not exist.
bool CCdpBackupTask::CheckKernelStatus() {
    if (!_monitor_manager) return false;
    const int status = _monitor_manager->QueryStatus();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "-------------->kernel status:%d", status);
    return status == CDP_AGENT_RUNNING || status == CDP_AGENT_NETWORK_FAILURE;
}

// Supervise acts on 1 (start real-time transfer) and 2 (stop it). There is one slot, so a newer
// code replaces one not yet taken, and a code set during the copy waits there until supervision
// begins. The store precedes the signal so that the woken thread finds it.
int CCdpBackupTask::SetKernelNetCtlCode(int code) {
    _kernel_net_control_code.store(code);
    _kernel_control.Signal();
    return 0;
}

// ------------------------------------------------------------ disk flush

void CCdpBackupTask::DefaultDiskFlush() {
    // Dirty pages are written out first because the kernel drops only clean cache pages; without
    // this step, data still waiting to be written would stay in memory.
    sync();
    const std::string path = bl::BlSysPaths::Get("/proc/sys/vm/drop_caches");
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot open %s to drop the caches", path.c_str());
        return;
    }
    // Writing 3 asks the kernel to free the page cache as well as the directory and inode caches.
    // A failure is only traced: the backup goes on with the caches as they are.
    if (write(fd, "3", 1) != 1) TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot drop the caches");
    close(fd);
}

// A null step restores the default. The change takes effect at the next flush of any task.
void CCdpBackupTask::SetDiskFlushStep(DiskFlushStep step) {
    g_disk_flush_step.store(step != nullptr ? step : &CCdpBackupTask::DefaultDiskFlush);
}

void CCdpBackupTask::FlushDisk() { g_disk_flush_step.load()(); }

// ------------------------------------------------------------ control link

int CCdpBackupTask::SendControlLinkJson(const std::string& json) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send control link messgage:%s", json.c_str());
    if (_core_agent == nullptr) return OZM_ERROR_CDP_CTLLINK_FAILED;
    const std::string body =
        CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_CONTROL, json.data(), static_cast<int>(json.size()));
    return _core_agent->SendTaskMessage(0, body.data(), static_cast<int>(body.size()));
}

// Reports the end of the copy, or of the whole backup when there is no continuous protection. Code
// 0 means success; a stopped task reports 1.
int CCdpBackupTask::ControlLinkFinishBackup(int error_code) {
    cdp::CdpMsgA2CFinishTask finish;
    finish.SetSequence(CFutureManager::ins()->GenTaskSeqnum());
    finish.SetCtrlCode(6);
    finish.SetTaskID(_task_id);
    finish.SetErrorCode(error_code);
    std::string json;
    finish.Save(json);
    return SendControlLinkJson(json);
}

int CCdpBackupTask::ControlLintRtMonitorFault(int error_code) {
    cdp::CdpMsgA2CNotifyRtMonitorFault fault;
    fault.SetSequence(CFutureManager::ins()->GenTaskSeqnum());
    fault.SetCtrlCode(9);
    fault.SetTaskID(_task_id);
    fault.SetErrorCode(error_code);
    std::string json;
    fault.Save(json);
    return SendControlLinkJson(json);
}

int CCdpBackupTask::ControlLintRtTransFault() {
    cdp::CdpMsgA2CNotifyRtTransFault fault;
    fault.SetSequence(CFutureManager::ins()->GenTaskSeqnum());
    fault.SetCtrlCode(8);
    fault.SetTaskID(_task_id);
    std::string json;
    fault.Save(json);
    return SendControlLinkJson(json);
}

// Only CDP_AGENT_ERROR has an error code of its own. Every other status maps to 0, so the code in
// a fault notice tells the kind of fault and not whether there was one.
int CCdpBackupTask::ConvertKernelErrorCode(int status) {
    return status == CDP_AGENT_ERROR ? OZM_ERROR_CDP_MONITOR_FAILED : 0;
}

// The argument 0 lets the module send what it has recorded before it ends; the other stops in this
// task pass 1 and do not wait for that. The result is false when there is no sender or the request
// was not taken, so the caller can ask again.
bool CCdpBackupTask::FinishKernelSender() { return _kernel_sender && _kernel_sender->StopSender(0); }

// Sent without an acknowledgement and without looking at the result, so a slow or broken control
// link does not fail the copy through a progress message. The copy loop finds a lost link by its
// own check.
void CCdpBackupTask::ReportProcess(unsigned long offset, double speed) {
    cdp::CdpMsgA2CProgress progress;
    progress.SetCurVolume(_cur_volume_name);
    progress.SetOffset(offset);
    progress.SetTaskID(_task_id);
    progress.SetSpeed(speed);
    std::string json;
    progress.Save(json);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send control link messgage:%s", json.c_str());
    if (_core_agent == nullptr) return;
    // Progress travels as message type 5 on the control link.
    const std::string body =
        CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_HEARTBEAT, json.data(), static_cast<int>(json.size()));
    _core_agent->SendDataNoAck(0, body.data(), static_cast<int>(body.size()));
}

// ------------------------------------------------------------ data link

int CCdpBackupTask::SendDataLinkJson(int msg_type, uint64_t seq, ozm::OzmJsonMessage& message) {
    // The caller puts the same seq into the message and passes it here, so the number in the JSON
    // and the one given to SendSeqMsg must stay equal. _data_sender is used without the lock
    // because only the task thread replaces it.
    std::string json;
    message.Save(json);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data link messgage:%s", json.c_str());
    const std::string frame = CCdpMessage::ConstruckMessage(msg_type, json.data(), static_cast<int>(json.size()));
    if (frame.empty()) return OZM_ERROR_CDP_DATALINK_FAILED;
    return _data_sender->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), nullptr);
}

// This has to be the first message on a new data link; DataLinkFullBackup sends the start message
// only after it has returned 0.
int CCdpBackupTask::DataLinkHandshake() {
    const cdp::WardlenConfigService& config = cdp::WardlenConfigService::Instance();
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    cdp::WardlenHandshakeMsg handshake;
    handshake.SetSequence(seq);
    handshake.SetClientUUID(config.GetHostUUID().c_str());
    handshake.SetClientName(config.GetHostName().c_str());
    return SendDataLinkJson(OZM_MT_HANDSHAKE, seq, handshake);
}

int CCdpBackupTask::DataLinkStartBackup() {
    std::string part_info;
    // A task without a partition manager is treated as a failed scan. An empty result fails as
    // well, even if the scan returned 0, so the data server is not sent a start message without
    // partition information.
    const int scanned = _part_manager != nullptr ? _part_manager->ScanPartitonInfo(part_info) : 1;
    if (scanned != 0 || part_info.empty()) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                  ErrorText(OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED), __FILE__, __LINE__, __FUNCTION__,
                  "Extract partition table failed.");
        return OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED;
    }
    cdp::CdpMsgA2DStartTask start;
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    start.SetSequence(seq);
    start.SetCtrlCode(1);
    start.SetTaskID(_task_id);
    start.SetTaskType(OZM_TT_BACKUP);
    start.SetTaskMode(OZM_TM_FULL);
    start.SetStartTime(_time_stamp);
    start.SetStoragePath(_storage_path);
    start.SetUserUUID(_user_uuid);
    start.SetClientKernelVersion(GetKernelVersion());
    start.SetKernelLink(false);
    start.SetModuleType(_module_type);
    start.SetObjectType(_object_type);
    start.SetPartitionInfo(part_info);
    std::vector<cdp::CdpBackupVolumeInfo> volumes;
    // The names and sizes are separate lists, so the shorter one sets the limit: three names and
    // two sizes announce two volumes.
    for (size_t i = 0; i < _volume_names.size() && i < _volume_size.size(); ++i) {
        cdp::CdpBackupVolumeInfo volume;
        volume.vol_name = _volume_names[i];
        volume.vol_size = static_cast<uint64_t>(_volume_size[i]);
        volumes.push_back(volume);
    }
    start.SetVolumeList(volumes);
    return SendDataLinkJson(OZM_MT_CONTROL, seq, start);
}

int CCdpBackupTask::DataLinkFinishBackup(int error_code) {
    cdp::CdpMsgA2DFinishTask finish;
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    finish.SetSequence(seq);
    finish.SetCtrlCode(2);
    finish.SetTaskID(_task_id);
    finish.SetErrorCode(error_code);
    return SendDataLinkJson(OZM_MT_CONTROL, seq, finish);
}

// Sends the complete settings each time, so it serves the first start and every restart alike. The
// start time is the copy's own, unchanged on a restart, which ties the module's records to the
// same backup.
bool CCdpBackupTask::StartKernelSender() {
    if (!_kernel_sender) return false;
    const cdp::WardlenConfigService& config = cdp::WardlenConfigService::Instance();
    // A value the module's fields cannot hold is refused rather than cut, and
    // the sender is then not started.
    bool ok = _kernel_sender->SetServerInfo(_task_id, _server_ip, _server_port);
    // The setter stands before "&& ok" here and below, so it runs even when an earlier value was
    // refused; turned round, one refusal would skip the rest.
    ok = _kernel_sender->SetClientInfo(reinterpret_cast<const unsigned char*>(config.GetHostUUID().c_str()),
                                       config.GetHostName().c_str()) &&
         ok;
    ok = _kernel_sender->SetStoragePath(_storage_path) && ok;
    ok = _kernel_sender->SetModuleType(_module_type) && ok;
    if (config.IsCryptoEnabled()) _kernel_sender->EnableAuth();
    if (!ok) return false;
    return _kernel_sender->StartSender(0, static_cast<long long>(_time_stamp), _enable_cdp);
}

// Opens the data link, introduces the agent, announces the task, starts the module's sender and
// copies the volumes, in that order. A failure before the task is announced returns at once; from
// then on the data server is also sent a finish message carrying the outcome.
int CCdpBackupTask::DataLinkFullBackup() {
    {
        bl::BlAutoLocker lock(&_sender_mutex);
        _data_sender.reset(new CCdpSender(_core_agent, this));
    }
    // The sender goes on every way out, joined before the task can go.
    struct SenderScope {
        CCdpBackupTask* task;
        ~SenderScope() {
            std::unique_ptr<CCdpSender> sender;
            {
                // The pointer is taken under the lock but the sender is deleted after it is
                // released, so the join in its destructor does not keep StopTask waiting for
                // _sender_mutex.
                bl::BlAutoLocker lock(&task->_sender_mutex);
                sender.swap(task->_data_sender);
            }
            sender.reset();
        }
    } scope = {this};

    // A stop that came before the sender existed could not end its waits.
    if (CheckStop()) return 1;
    if (_data_sender->Init(_server_ip.c_str(), _server_port) != 0) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(OZM_ERROR_CDP_DATALINK_FAILED),
                  __FILE__, __LINE__, __FUNCTION__, "DataLink init error, ip:%s, port:%d", _server_ip.c_str(),
                  _server_port);
        return OZM_ERROR_CDP_DATALINK_FAILED;
    }
    if (!_data_sender->StartThread()) return OZM_ERROR_CDP_DATALINK_FAILED;

    int code = DataLinkHandshake();
    if (code != 0) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(code), __FILE__, __LINE__,
                  __FUNCTION__, "DataLink handshake error");
        return code;
    }
    code = DataLinkStartBackup();
    if (code != 0) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(code), __FILE__, __LINE__,
                  __FUNCTION__, "DataLink start task error");
        return code;
    }
    // The module's sender starts before the copy, so changes can flow on its own connection while
    // the volumes are read. SyncTaskVolumes relies on this when it watches the module's status.
    if (!StartKernelSender()) {
        code = OZM_ERROR_CDP_MONITOR_FAILED;
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(code), __FILE__, __LINE__,
                  __FUNCTION__, "Start kernel sender failed");
    } else {
        code = SyncTaskVolumes();
        if (code != 0) {
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(code), __FILE__, __LINE__,
                      __FUNCTION__, "Sync volumes error");
        }
    }
    // The records of the copy are not acknowledged one by one: only the
    // finish's acknowledgement tells that the data server took the whole
    // copy (it may refuse it, or the link may have dropped after the last
    // records left the socket buffer). A failure of the copy itself stays
    // the outcome.
    const int finished = DataLinkFinishBackup(code);
    // The finish result counts only after a good copy. If the copy failed with a read error and
    // the finish then failed too, the read error is what the control server gets.
    if (code == 0 && finished != 0) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(finished), __FILE__, __LINE__,
                  __FUNCTION__, "DataLink finish task error: %d", finished);
        code = finished;
    }
    return code;
}

// Returns a volume the caller owns and must close and delete, or null when it cannot be opened.
bl::BlVolume* CCdpBackupTask::OpenVolume(const std::string& path) {
    bl::BlVolumeLinux* volume = new bl::BlVolumeLinux(path);
    if (!volume->Open(true)) {
        delete volume;
        return nullptr;
    }
    return volume;
}

// Sends every volume from first to last block as data records. Between chunks it looks for a stop,
// a failed data or control link and, less often, a failed module, so no more than one chunk goes
// out after such an event is seen.
int CCdpBackupTask::SyncTaskVolumes() {
    _datalink_status.store(0);
    // One buffer for the whole copy: frame head, record, data. Each chunk is
    // read straight behind the record and sent from there.
    std::vector<char> buffer(static_cast<size_t>(CDP_FRAME_HEAD_LEN + kRecordHeadLen + CDP_MAX_RECORD_DATA_LEN));
    char* const frame = buffer.data();
    char* const data = frame + CDP_FRAME_HEAD_LEN + kRecordHeadLen;
    CdpDataRecord record;
    // The record is sent as raw bytes, so every byte is cleared once, including any the code below
    // does not fill in.
    memset(&record, 0, sizeof(record));
    record.task_id = _task_id;
    // All records of the copy carry the backup's start time rather than the time of reading, which
    // places the image before changes recorded later.
    record.timestamp = _time_stamp;
    // The volumes are read as devices, so data that file systems still hold in memory has to be
    // written out first to be part of the image.
    FlushDisk();

    int64_t last_check_ms = 0;
    bool checked_once = false;
    int64_t last_report_ms = 0;
    uint64_t total = 0;
    uint64_t total_at_report = 0;
    for (size_t i = 0; i < _volume_paths.size(); ++i) {
        if (CheckStop()) return 1;
        if (DataLinkError()) return OZM_ERROR_CDP_DATALINK_FAILED;
        if (CtlLinkError()) return OZM_ERROR_CDP_CTLLINK_FAILED;
        if (!CheckKernelStatus()) return OZM_ERROR_CDP_MONITOR_FAILED;

        long long size = 0;
        if (!CCdpVolumeInfo::QueryDeviceSize(_volume_paths[i], size)) {
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                      ErrorText(OZM_ERROR_CDP_QUERY_VOLUME_INFO), __FILE__, __LINE__, __FUNCTION__,
                      "QueryDeviceSize %s failed!", _volume_paths[i].c_str());
            return OZM_ERROR_CDP_QUERY_VOLUME_INFO;
        }
        const std::string name = i < _volume_names.size() ? _volume_names[i] : std::string();
        // The record is reused for all volumes, so the old name has to go: "/dev/sdb" copied over
        // "/dev/sda10" would otherwise read "/dev/sdb10". The copy is cut at the field's size.
        memset(record.volume_name, 0, sizeof(record.volume_name));
        memcpy(record.volume_name, name.data(), std::min(name.size(), sizeof(record.volume_name)));
        _cur_volume_name = name;

        std::unique_ptr<bl::BlVolume> volume(OpenVolume(_volume_paths[i]));
        if (!volume) return OZM_ERROR_CDP_SNAPSHOT_OPEN;
        // Declared after the owning pointer and therefore destroyed before it: the volume is
        // closed first and deleted second on every way out of this iteration.
        struct CloseScope {
            bl::BlVolume* volume;
            ~CloseScope() { volume->Close(); }
        } close_scope = {volume.get()};

        int64_t offset = 0;
        while (offset < size) {
            const int64_t now = NowMs();
            if (CheckStop()) return 1;
            if (DataLinkError()) return OZM_ERROR_CDP_DATALINK_FAILED;
            if (CtlLinkError()) return OZM_ERROR_CDP_CTLLINK_FAILED;
            // The flag forces a check at the very first chunk, when last_check_ms holds no real
            // time. Afterwards, with a check at 5000 ms, the next one comes at the first chunk
            // past 15000 ms. The timer runs on from one volume to the next.
            if (!checked_once || now - last_check_ms > kKernelCheckMs) {
                checked_once = true;
                last_check_ms = now;
                if (!CheckKernelStatus()) return OZM_ERROR_CDP_MONITOR_FAILED;
            }
            // The last chunk is cut to what remains: a volume of two and a half times the limit
            // gives two full chunks and one of half the limit.
            const int64_t want = std::min<int64_t>(CDP_MAX_RECORD_DATA_LEN, size - offset);
            int64_t got = 0;
            // A short read is accepted and the next chunk continues where it ended. A count above
            // the request is refused, because it would be used as a length beyond the data area of
            // the buffer.
            if (!volume->Read(data, offset, want, &got) || got < 0 || got > want) {
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(81), __FILE__, __LINE__,
                          __FUNCTION__, "snapshot->Read failed data offset : %lld, read_size : %lld",
                          static_cast<long long>(offset), static_cast<long long>(want));
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                          ErrorText(OZM_ERROR_CDP_SNAPSHOT_READ), __FILE__, __LINE__, __FUNCTION__,
                          "snapshot read error");
                return OZM_ERROR_CDP_SNAPSHOT_READ;
            }
            if (got == 0) {
                // The volume ended before its size: the data server would
                // hold a short image, so the copy fails.
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                          ErrorText(OZM_ERROR_CDP_SNAPSHOT_READ), __FILE__, __LINE__, __FUNCTION__,
                          "snapshot read returned no data at offset %lld of %lld", static_cast<long long>(offset),
                          static_cast<long long>(size));
                return OZM_ERROR_CDP_SNAPSHOT_READ;
            }
            // The length comes from what was read, not from what was asked for, and must agree
            // with the frame length below; otherwise stale bytes of an earlier chunk would be sent
            // as volume data.
            record.data_len = static_cast<int32_t>(got);
            record.md5 = 0;
            record.offset = static_cast<uint64_t>(offset);
            record.sequence_number = CFutureManager::ins()->GenTaskSeqnum();
            const int frame_len = CDP_FRAME_HEAD_LEN + kRecordHeadLen + static_cast<int>(got);
            if (!BuildRecordFrame(frame, record, static_cast<int>(got)) ||
                _data_sender->SendData(frame, frame_len) != 0) {
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                          ErrorText(OZM_ERROR_CDP_DATALINK_FAILED), __FILE__, __LINE__, __FUNCTION__,
                          "_data_sender->SendData error");
                return OZM_ERROR_CDP_DATALINK_FAILED;
            }
            total += static_cast<uint64_t>(got);
            const int64_t after = NowMs();
            // The first report has no interval to measure and gives speed 0. Later ones divide the
            // bytes since the last report by the time: 8,000,000 bytes in 2000 ms give 4,000,000
            // per second. The bytes are counted over all volumes, while the offset is the start of
            // this chunk in the current one.
            if (last_report_ms == 0 || after - last_report_ms > kReportMs) {
                const int64_t elapsed = after - last_report_ms;
                const double speed =
                    last_report_ms == 0 || elapsed <= 0
                        ? 0.0
                        : static_cast<double>(total - total_at_report) / static_cast<double>(elapsed) * 1000.0;
                ReportProcess(static_cast<unsigned long>(offset), speed);
                last_report_ms = after;
                total_at_report = total;
            }
            offset += got;
        }
        // An empty data message marks the change from one volume to the next. None follows the
        // last volume, so three volumes send two of them.
        if (i + 1 < _volume_paths.size()) {
            const std::string separator = CCdpMessage::ConstruckMessage(OZM_MT_DATA, nullptr, 0);
            if (separator.empty() ||
                _data_sender->SendData(separator.data(), static_cast<int>(separator.size())) != 0) {
                return OZM_ERROR_CDP_DATALINK_FAILED;
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ thread body

bool CCdpBackupTask::WaitForStop(uint32_t ms) {
    // The flag decides, not the event: the wait may end by timeout or by a signal, and both lead
    // to the second check. Looking first avoids a full wait when the stop came earlier.
    if (CheckStop()) return true;
    _stop_event.TimedWait(ms);
    return CheckStop();
}

// The sender is stopped before monitoring, without waiting for recorded changes. The objects stay
// in place, since the destructor releases them once the thread is gone.
void CCdpBackupTask::StopKernelWork() {
    if (_kernel_sender) _kernel_sender->StopSender(1);
    if (_monitor_manager) _monitor_manager->StopMonitor(_task_id);
}

// Each way out stops the kernel work and clears _thread_running last. The module type picks the
// second half: without continuous protection the recorded changes are drained and the task ends,
// with it the task stays in Supervise.
bool CCdpBackupTask::Run() {
    _start_event.Wait();
    if (CheckStop()) {
        // Stopped before the start reply went out: nothing was begun.
        StopKernelWork();
        _thread_running.store(false);
        return true;
    }
    int code = DataLinkFullBackup();
    if (code == 0 && _module_type != OZM_MT_CDP) {
        // Without continuous protection the backup is the copy plus the
        // changes the module recorded while it ran: it is finished only once
        // the module has delivered them, and that is the outcome reported.
        SetStatus(Moniting);
        _finishing.store(true);
        code = FinishModuleSender();
        // The outcome is held back until the control link is up, since it is reported only once. A
        // stop ends this wait too, and the report is then tried regardless.
        WaitForControlLink();
        ControlLinkFinishBackup(code);
        SetStatus(code == 0 ? Finish : Error);
        StopKernelWork();
        _thread_running.store(false);
        return true;
    }
    ControlLinkFinishBackup(code);
    if (code != 0) {
        // A lost control link gets a status of its own, apart from the other failures. A stop
        // during the copy returns 1 and ends here as Error.
        SetStatus(code == OZM_ERROR_CDP_CTLLINK_FAILED ? RetryError : Error);
        StopKernelWork();
        _thread_running.store(false);
        return true;
    }
    SetStatus(Moniting);
    Supervise();
    StopKernelWork();
    _thread_running.store(false);
    return true;
}

// Returns when the link is back or the task is stopped, so the caller cannot take the return as
// proof of a working link.
void CCdpBackupTask::WaitForControlLink() {
    while (CtlLinkError()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "waiting control link recover");
        if (WaitForStop(bl::BlTimeouts::SupervisionLinkDownPassMs())) return;
    }
}

int CCdpBackupTask::FinishModuleSender() {
    // The module keeps its link until everything recorded has been sent,
    // then reports 4. A request the module did not take is asked again.
    bool asked = FinishKernelSender();
    int restarts = 0;
    for (;;) {
        if (CheckStop()) return 1;
        const int status = _monitor_manager->QueryStatus();
        CommonLog(bl::BL_LOG_DEBUG, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", "", __FILE__, __LINE__, __FUNCTION__,
                  "_monitor_manager->QueryStatus %d", status);
        if (status == CDP_AGENT_FINISH) return 0;
        if (status == CDP_AGENT_RUNNING) {
            if (!asked) asked = FinishKernelSender();
        } else if (status == CDP_AGENT_NETWORK_FAILURE) {
            // Its link to the data server failed: a new connection carries
            // what was not acknowledged, and the finish is asked again once
            // the sender runs.
            if (restarts >= kFinishSenderRestarts) {
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                          ErrorText(OZM_ERROR_CDP_DATALINK_FAILED), __FILE__, __LINE__, __FUNCTION__,
                          "kernel sender link failed %d times while finishing", restarts + 1);
                return OZM_ERROR_CDP_DATALINK_FAILED;
            }
            ++restarts;
            asked = false;
            // A refused start is not final. The next pass asks for the status again and, if the
            // link is still down, uses up another of the permitted restarts.
            if (!StartKernelSender()) {
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(OZM_ERROR_CDP_START_MONITE),
                          __FILE__, __LINE__, __FUNCTION__, "_kernel_sender->StartSender error");
            }
        } else {
            // An error (3), a module that lost its state (0) or one that no
            // longer answers: the recorded changes did not all arrive.
            CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", ErrorText(OZM_ERROR_CDP_MONITOR_FAILED),
                      __FILE__, __LINE__, __FUNCTION__, "kernel sender did not finish, kernel status:%d", status);
            return OZM_ERROR_CDP_MONITOR_FAILED;
        }
        if (WaitForStop(bl::BlTimeouts::SupervisionPassMs())) return 1;
    }
}

void CCdpBackupTask::Supervise() {
    // realtime_started says that the control server wants real-time transfer; net_work_retry says
    // that the sender still has to be started for it. A start is tried only when both are set.
    bool realtime_started = false;
    bool net_work_retry = false;
    int failed_starts = 0;
    while (!CheckStop()) {
        if (CtlLinkError()) {
            // While a retry is pending the sender is not running, so only one that was started is
            // stopped. A request that arrives while the link is down is not taken in this branch
            // and is met after the link returns.
            if (realtime_started && !net_work_retry) _kernel_sender->StopSender(1);
            // Real-time transfer stays off after the link returns until the
            // control server asks for it again.
            realtime_started = false;
            net_work_retry = false;
            failed_starts = 0;
            const int status = _monitor_manager->QueryStatus();
            CommonLog(bl::BL_LOG_DEBUG, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", "", __FILE__, __LINE__, __FUNCTION__,
                      "_monitor_manager->QueryStatus %d", status);
            if (status != CDP_AGENT_RUNNING && status != CDP_AGENT_NETWORK_FAILURE) {
                ControlLintRtMonitorFault(ConvertKernelErrorCode(status));
                break;
            }
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "waiting control link recover");
            WaitForStop(bl::BlTimeouts::SupervisionLinkDownPassMs());
            continue;
        }

        // Reading and clearing happen in one step, so a request that comes in right after is kept
        // for the next pass and each request is acted on once.
        const int request = _kernel_net_control_code.exchange(0);
        if (request == 1) {
            realtime_started = true;
            net_work_retry = true;
        } else if (request == 2) {
            _kernel_sender->StopSender(1);
            realtime_started = false;
            failed_starts = 0;
        }
        if (realtime_started && net_work_retry) {
            if (StartKernelSender()) {
                net_work_retry = false;
                failed_starts = 0;
            } else {
                CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                          ErrorText(OZM_ERROR_CDP_START_MONITE), __FILE__, __LINE__, __FUNCTION__,
                          "_kernel_sender->StartSender error");
                // Retried every pass, but a sender that keeps refusing means
                // no change leaves the machine: the control server is told
                // once per run of refusals.
                if (++failed_starts == kSenderStartFailuresBeforeNotice) {
                    CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "TaskRun",
                              ErrorText(OZM_ERROR_CDP_MONITOR_FAILED), __FILE__, __LINE__, __FUNCTION__,
                              "kernel sender refused to start in %d passes in a row", failed_starts);
                    ControlLintRtMonitorFault(OZM_ERROR_CDP_MONITOR_FAILED);
                }
            }
        }
        const int status = _monitor_manager->QueryStatus();
        CommonLog(bl::BL_LOG_DEBUG, bl::BL_LOG_MODULE_SYSTEM, "TaskRun", "", __FILE__, __LINE__, __FUNCTION__,
                  "_monitor_manager->QueryStatus %d", status);
        // The broken sender is stopped now and started again in the next pass, provided real-time
        // transfer is still wanted. Monitoring is left running meanwhile.
        if (status == CDP_AGENT_NETWORK_FAILURE) {
            net_work_retry = true;
            _kernel_sender->StopSender(1);
        } else if (status == CDP_AGENT_FINISH) {
            ControlLinkFinishBackup(0);
            break;
        } else if (status != CDP_AGENT_RUNNING) {
            ControlLintRtMonitorFault(ConvertKernelErrorCode(status));
            break;
        }
        // Waits on the control event rather than _stop_event, so that a start or stop request is
        // handled at once and not after a full pass. StopTask signals this event as well.
        _kernel_control.TimedWait(bl::BlTimeouts::SupervisionPassMs());
        if (CheckStop()) break;
        const uint32_t now = FlushClockSeconds();
        // The last flush time starts at 0, so the first pass to get here flushes. After that, with
        // a period of 30 and a flush at 1000, the next comes at 1031. Passes with the control link
        // down do not reach this point.
        if (_last_disk_flush_time + cdp::WardlenConfigService::Instance().GetDiskFlushPeriod() < now) {
            FlushDisk();
            _last_disk_flush_time = now;
        }
    }
}
