#include "common/cdp_recover_task.h"

#include <errno.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bfclient2/fw_packet_header.h"
#include "common/cdp_core_agent.h"
#include "common/cdp_frame.h"
#include "common/config/wardlen_config_service.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_file_system_type.h"
#include "libbasic/bl_fs_probe.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"
#include "libbasic/bl_time.h"
#include "libbasic/bl_timeouts.h"
#include "libbasic/bl_volume_linux.h"
#include "common/part_manager/Linux/ozm_part_manager.h"
#include "protocol/json_message/ozm_message_type.h"

namespace {

const char* const kEvent = "RecoveryTaskRun";
// Where an XFS volume is mounted for its log to be replayed before repair.
const char* const kXfsMountPoint = "/mnt/cdp";
// Pause between the two runs of a file-system repair.
const int64_t kRepairPauseMs = 2000;
// Polling steps of the consumer (queue empty) and of the producer (queue
// full); each side also wakes the other as soon as it has moved.
const uint32_t kConsumerPollMs = 100;
const uint32_t kProducerPollMs = 300;
// Longest wait, after the data-link finish, for the data server to close its
// side before the link is torn down.
const uint32_t kFinishDrainMs = 1000;
const int kFrameHeadLen = CDP_FRAME_HEAD_LEN;                                // 88
const int kRecordHeadLen = static_cast<int>(sizeof(CdpDataRecord));          // 296
const int kRecordDataAt = kFrameHeadLen + kRecordHeadLen;                    // 384

std::string ErrorText(int code) { return OZM_ERROR_TO_STRING(code, OZM_ERROR_LANG_EN); }

uint64_t NowMs() { return static_cast<uint64_t>(bl::BlTime::Now(bl::BlTime::REALTIME).ToMilliSeconds()); }

// The message header of a data-link frame of at least 88 bytes.
OzmMsgHeader MsgHeaderOf(const char* frame) {
    OzmMsgHeader h;
    memcpy(&h, frame + sizeof(fw::FwPacketHeader) + sizeof(OzmModuleHeader), sizeof(h));
    return h;
}

// Whether a frame is, by its shape, a volume's end record: a data message
// with a whole record head whose offset and data length are both 0.
bool IsEndRecord(const char* frame, int len) {
    if (len < kRecordDataAt || MsgHeaderOf(frame).type != OZM_MT_DATA) return false;
    CdpDataRecord r;
    memcpy(&r, frame + kFrameHeadLen, sizeof(r));
    return r.offset == 0 && r.data_len == 0;
}

// Whether a frame is a data record whose volume name is `name` (the field is
// NUL-padded and has no terminator when full; a longer name never matches).
bool RecordNames(const char* frame, int len, const std::string& name) {
    if (len < kRecordDataAt || MsgHeaderOf(frame).type != OZM_MT_DATA || name.empty()) return false;
    CdpDataRecord r;
    memcpy(&r, frame + kFrameHeadLen, sizeof(r));
    if (name.size() > sizeof(r.volume_name)) return false;
    if (memcmp(r.volume_name, name.data(), name.size()) != 0) return false;
    return name.size() == sizeof(r.volume_name) || r.volume_name[name.size()] == '\0';
}

uint64_t MonotonicMs() {
    return static_cast<uint64_t>(bl::BlTime::Now(bl::BlTime::MONOTONIC).ToMilliSeconds());
}

}  // namespace

CReciveData::CReciveData(const char* data, int len, uint64_t transfer)
    : _data(nullptr), _len(len > 0 ? len : 0), _transfer(transfer) {
    _data = new char[_len > 0 ? _len : 1];
    if (_len > 0) memcpy(_data, data, static_cast<size_t>(_len));
}

CReciveData::~CReciveData() { delete[] _data; }

CCdpRecoverTask::CCdpRecoverTask(CdpCoreAgent* core_agent)
    : CCdpTask(core_agent),
      _server_port(0),
      _recover_type(0),
      _is_rebuild(false),
      _data_sender(nullptr),
      _finishing(false),
      _cur_volume_offset(0),
      _total_receive_bytes(0),
      _pre_receive_bytes(0),
      _cur_mill_time(0),
      _pre_mill_time(0),
      _transfer_start_mill_time(0),
      _trans_state(kTransNone),
      _trans_id(0),
      _trans_seq(0),
      _volume_refused(false) {
    _task_type = OZM_TT_RECOVERY;
    _rev_queue.InitQueue(kRecvQueueCapacity, bl::BlQueue::RECV_QUEUE);
    if (core_agent != nullptr) {
        if (core_agent->GetBfClient() != nullptr) {
            _connect_time = static_cast<int>(core_agent->GetBfClient()->GetConnectTime());
        }
        _connect_generation = core_agent->GetConnGeneration();
    }
}

CCdpRecoverTask::~CCdpRecoverTask() {
    // The thread is joined by StopTask; a task destroyed without it (one
    // that never started) has no thread to wait for.
    JoinThread();
    delete _data_sender;
    _data_sender = nullptr;
    FreeQueued();
    _rev_queue.DestroyQueue();
}

void CCdpRecoverTask::FreeQueued() {
    while (!_rev_queue.IsEmpty()) {
        char* item = _rev_queue.Dequeue();
        if (item == nullptr) break;
        delete reinterpret_cast<CReciveData*>(item);
    }
}

int CCdpRecoverTask::StartTask(unsigned long& start_time) {
    start_time = 0;
    SetStatus(Starting);
    if (!StartThread()) {
        // Without its thread the task would never finish: the start order is
        // answered with the error instead.
        Warn(OZM_ERROR_TASK_CREATE_FAILED, "the recovery thread of task %d could not be started", _task_id);
        SetStatus(Error);
        return OZM_ERROR_TASK_CREATE_FAILED;
    }
    return 0;
}

int CCdpRecoverTask::StopTask() {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CCdpRecoverTask JoinThread");
    StopThread();
    // A thread still waiting for the start, or for an acknowledgement (now
    // or in a later step), sees the stop at once, as does a receive thread
    // waiting for room in the queue; the data link stays up for the finish
    // message.
    _start_event.Signal();
    _stop_event.Signal();
    _space_event.Signal();
    _queued_event.Signal();
    {
        bl::BlAutoLocker lock(&_sender_mutex);
        if (_data_sender != nullptr) _data_sender->CancelWaits();
    }
    // A thread held in a connect, an authentication or a stalled send is
    // cut off after the grace: taking its link down ends the call at once.
    const uint32_t grace = bl::BlTimeouts::TaskStopGraceMs();
    if (!TimedJoinThread(grace / 1000, grace % 1000)) {
        {
            bl::BlAutoLocker lock(&_sender_mutex);
            if (_data_sender != nullptr) _data_sender->Destroy();
        }
        JoinThread();
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CCdpRecoverTask JoinThread return");
    return 0;
}

void CCdpRecoverTask::ErrorTask(int) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CCdpRecoverTask JoinThread");
    JoinThread();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CCdpRecoverTask JoinThread return");
}

void CCdpRecoverTask::Warn(int code, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, kEvent, ErrorText(code), __FILE__, __LINE__, __FUNCTION__,
              "%s", text);
}

bool CCdpRecoverTask::Run() {
    SetStatus(Recovering);
    int result;
    switch (_recover_type) {
        case OZM_RTT_NORMAL:
            result = DataLinkFullRecover();
            break;
        case OZM_RTT_ISCSI_MOUNT:
            result = DataLinkMountRecover();
            break;
        default:
            Warn(OZM_ERROR_PARAM_INVALID, "recover type %d is not served", _recover_type);
            result = OZM_ERROR_PARAM_INVALID;
            break;
    }
    ControlLinkFinishRecover(result);
    SetStatus(result == 0 ? Finish : Error);
    return true;
}

bool CCdpRecoverTask::FullSystemRebuild() const { return _object_type == OZM_OBJECT_OS && _is_rebuild; }

std::string CCdpRecoverTask::TargetPath(const std::string& target_volume) {
    std::string base = target_volume;
    if (FullSystemRebuild()) base = _part_manager != nullptr ? _part_manager->GetVolumeRecoveryTarget(target_volume) : "";
    return (target_volume.find('-') != std::string::npos ? "/dev/mapper/" : "/dev/") + base;
}

int CCdpRecoverTask::DataLinkFullRecover() {
    int code = OZM_ERROR_FAILURE;
    bool start_acked = false;
    bool rebuilt = false;
    _start_event.Wait();

    if (CheckStop()) {
        code = OZM_ERROR_TASK_USER_CANCEL;
    } else {
        {
            bl::BlAutoLocker lock(&_sender_mutex);
            _data_sender = new CCdpSender(_core_agent, this);
            // A stop that came before the sender existed could not cancel
            // its waits.
            if (CheckStop()) _data_sender->CancelWaits();
        }
        if (_data_sender->Init(_server_ip.c_str(), _server_port) != 0) {
            Warn(code, "_data_sender->Init error");
            code = OZM_ERROR_CDP_DATALINK_FAILED;
        } else if (!_data_sender->StartThread()) {
            Warn(code, "_data_sender->StartThread error");
            code = OZM_ERROR_CDP_DATALINK_FAILED;
        } else if ((code = DataLinkHandshake()) != 0) {
            Warn(code, "DataLinkHandshake error_code : %d", code);
        } else if ((code = DataLinkStartTask()) != 0) {
            Warn(code, "DataLinkStartTask error_code : %d", code);
        } else {
            start_acked = true;
            if (FullSystemRebuild()) {
                code = _RebuildPartitionTable();
                if (code != 0) {
                    Warn(code, "Rebuild partition table failed, err:%d", code);
                    // A refusal that came after old volume groups were
                    // removed must not read as "nothing changed".
                    const std::string changes =
                        _part_manager != nullptr ? _part_manager->RebuildChanges() : std::string();
                    if (!changes.empty()) Warn(code, "%s", changes.c_str());
                } else {
                    rebuilt = true;
                    bl::BlFunction::BlMSleep(3000);
                }
            }
        }
        // A step cut short by a stop reports the stop.
        if (code != 0 && CheckStop()) code = OZM_ERROR_TASK_USER_CANCEL;
    }

    for (size_t i = 0; code == 0 && i < _vol_list.size(); ++i) {
        if (CheckStop()) {
            code = OZM_ERROR_TASK_USER_CANCEL;
        } else if (DataLinkError()) {
            code = OZM_ERROR_CDP_DATALINK_FAILED;
        } else if (CtlLinkError()) {
            code = OZM_ERROR_CDP_CTLLINK_FAILED;
        }
        if (code != 0) break;

        const cdp::CdpRecoverVolumeInfo& entry = _vol_list[i];
        const std::string path = TargetPath(entry.target_volume);
        _cur_recover_volume = entry.target_volume;
        // A name that is no plain device path (a ".." component, a leading
        // '-', characters no device name has) is not opened at all.
        if (!bl::BlStorageNames::IsValidDevicePath(path)) {
            code = OZM_ERROR_VOL_OPEN_FAILED;
            Warn(code, "vol->Open error: %s is no device path", path.c_str());
            break;
        }
        // Nothing is opened before the target guard has seen it: Lock checks
        // the device first and takes the size from the descriptor it opens,
        // so a missing target is told apart by its name alone.
        struct stat target;
        if (stat(path.c_str(), &target) != 0) {
            code = OZM_ERROR_VOL_OPEN_FAILED;
            Warn(code, "vol->Open error: %s does not exist", path.c_str());
            break;
        }
        std::unique_ptr<bl::BlVolumeLinux> vol(new bl::BlVolumeLinux(path));
        if (!vol->Lock()) {
            code = OZM_ERROR_VOL_LOCK_FAILED;
            Warn(code, "vol->Lock error");
            break;
        }
        _volume_refused = false;
        if (_transfer_start_mill_time == 0) _transfer_start_mill_time = static_cast<uint64_t>(NowMs());
        code = StartTrans(static_cast<unsigned long>(vol->GetSize()), 0, entry.data_source_path);
        if (code != 0) {
            if (CheckStop()) code = OZM_ERROR_TASK_USER_CANCEL;
            Warn(code, "start trans failed.");
            CloseTransfer();
            vol->Close();
            break;
        }
        code = ReceiveVolume(vol.get(), code);
        // Nothing counts as restored before it is on the device.
        if (!vol->Close() && code == 0) {
            code = OZM_ERROR_FAILURE;
            Warn(OZM_ERROR_VOL_WRITE_FAILED, "flush of %s failed", path.c_str());
        }
        vol.reset();
        if (code == 0) _FixFS(path);
    }

    // A stop that came during the last volume's repair still ends the
    // recovery as a stop, without the boot repair.
    if (code == 0 && CheckStop()) code = OZM_ERROR_TASK_USER_CANCEL;
    if (code == 0 && FullSystemRebuild() && _part_manager != nullptr) {
        // The volumes are written, but a system whose boot loader could not
        // be repaired does not start: the servers are told so.
        const int boot_code = _part_manager->FixBoot();
        if (boot_code != 0) {
            Warn(boot_code, "Fix boot failed, err:%d", boot_code);
            code = OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED;
        }
    }
    // What the rebuild left active on the targets (its volume groups, its
    // swap) would keep the next attempt from taking the disks again.
    if (code != 0 && rebuilt && _part_manager != nullptr) _part_manager->UndoActivation();
    if (start_acked) DataLinkFinishTask(code);
    if (_data_sender != nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "_data_sender->Destroy");
        _finishing.store(true);
        _space_event.Signal();  // a receive thread waiting for room drops its packet now
        CCdpSender* sender = _data_sender;
        {
            bl::BlAutoLocker lock(&_sender_mutex);
            _data_sender = nullptr;
        }
        sender->Destroy();
        delete sender;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "_data_sender->Destroy finish");
    }
    // Records the receive thread queued after the end are of no use now.
    FreeQueued();
    CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, kEvent, ErrorText(code), __FILE__, __LINE__, __FUNCTION__,
              "DataLinkFullRecover error_code : %d", code);
    return code;
}

int CCdpRecoverTask::ReceiveVolume(bl::BlVolumeLinux* vol, int code) {
    const uint64_t transfer = CurrentTransfer();
    // A data server that stops sending (or a link that died without a word)
    // ends the volume after this long without a packet.
    const uint32_t idle_seconds = cdp::WardlenConfigService::Instance().GetRecoverIdleTimeout();
    const uint64_t idle_ms = static_cast<uint64_t>(idle_seconds) * 1000;
    uint64_t last_packet_ms = MonotonicMs();
    for (;;) {
        if (CheckStop()) return OZM_ERROR_TASK_USER_CANCEL;
        if (DataLinkError()) return OZM_ERROR_CDP_DATALINK_FAILED;
        if (CtlLinkError()) return OZM_ERROR_CDP_CTLLINK_FAILED;
        if (_rev_queue.IsEmpty()) {
            if (MonotonicMs() - last_packet_ms >= idle_ms) {
                Warn(OZM_ERROR_CDP_DATALINK_FAILED, "no data from the data server for %u s while writing %s",
                     idle_seconds, _cur_recover_volume.c_str());
                return OZM_ERROR_CDP_DATALINK_FAILED;
            }
            _queued_event.TimedWait(kConsumerPollMs);
            continue;
        }
        char* item = _rev_queue.Dequeue();
        if (item == nullptr) return code;
        _space_event.Signal();
        last_packet_ms = MonotonicMs();
        CReciveData* packet = reinterpret_cast<CReciveData*>(item);
        if (packet->_transfer != transfer) {
            // Cannot come from the receive thread's rules; kept as the last
            // guard before anything is written.
            delete packet;
            Warn(OZM_ERROR_CDP_DATALINK_FAILED, "a packet of another volume transfer was queued");
            return OZM_ERROR_CDP_DATALINK_FAILED;
        }
        const uint64_t written_before = _total_receive_bytes;
        const int rt = HandleMessage(packet->_data, packet->_len, vol);
        delete packet;

        if (_cur_mill_time - _pre_mill_time > 1000) {
            const uint64_t since = _pre_mill_time != 0 ? _pre_mill_time : _transfer_start_mill_time;
            const uint64_t elapsed = _cur_mill_time > since ? _cur_mill_time - since : 1;
            const double speed = static_cast<double>(_total_receive_bytes - _pre_receive_bytes) /
                                 static_cast<double>(elapsed) * 1000.0;
            _pre_mill_time = _cur_mill_time;
            _pre_receive_bytes = _total_receive_bytes;
            ReportProgress(speed);
        }

        switch (rt) {
            case 1:
                // Written data goes on its way to the device at once, so the
                // flush at the end of the volume has little left to do.
                vol->StartWriteback(static_cast<int64_t>(_cur_volume_offset),
                                    static_cast<int64_t>(_total_receive_bytes - written_before));
                break;
            case -2:
                if (code == 0) Warn(OZM_ERROR_FAILURE, "OZM_ERROR_FAILURE");
                code = OZM_ERROR_FAILURE;
                break;
            case -1:
                Warn(OZM_ERROR_CDP_DATALINK_FAILED, "OZM_ERROR_CDP_DATALINK_FAILED");
                return OZM_ERROR_CDP_DATALINK_FAILED;
            case 0:
                if (_rev_queue.IsEmpty()) return code;
                Warn(OZM_ERROR_CDP_DATALINK_FAILED, "OZM_ERROR_CDP_DATALINK_FAILED");
                return OZM_ERROR_CDP_DATALINK_FAILED;
            default:
                return code;
        }
    }
}

int CCdpRecoverTask::HandleMessage(const char* msg_data, int len, bl::BlVolume* vol) {
    if (msg_data == nullptr || len < kFrameHeadLen) return -1;
    const OzmMsgHeader msg = MsgHeaderOf(msg_data);
    if (msg.type != OZM_MT_DATA) return -1;
    if (len < kRecordDataAt) return -1;
    CdpDataRecord record;
    memcpy(&record, msg_data + kFrameHeadLen, sizeof(record));
    // Every length in 64 bits: the record's data length, the message length
    // and the frame length must agree exactly.
    const int64_t data_len = record.data_len;
    if (data_len < 0 || data_len > kMaxRecordDataLen) return -1;
    if (static_cast<int64_t>(msg.len) != kRecordHeadLen + data_len) return -1;
    if (static_cast<int64_t>(len) != kFrameHeadLen + static_cast<int64_t>(msg.len)) return -1;
    if (record.offset == 0 && data_len == 0) return 0;
    if (record.task_id != _task_id) {
        _volume_refused = true;
        return -2;
    }

    const int64_t size = vol != nullptr ? vol->GetSize() : 0;
    const uint64_t usize = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (record.offset > usize || static_cast<uint64_t>(data_len) > usize - record.offset) {
        if (!_volume_refused) {
            Warn(OZM_ERROR_FAILURE, "record at offset %llu with %lld bytes lies outside the target of %lld bytes",
                 static_cast<unsigned long long>(record.offset), static_cast<long long>(data_len),
                 static_cast<long long>(size));
        }
        _volume_refused = true;
        return -2;
    }
    // After the first refused or failed record of a volume, the rest of it is
    // only drained.
    if (_volume_refused) return -2;

    int64_t written = 0;
    if (!vol->Write(const_cast<char*>(msg_data) + kRecordDataAt, static_cast<int64_t>(record.offset), data_len,
                    &written) ||
        written != data_len) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "ReoveryTaskRun", ErrorText(OZM_ERROR_VOL_WRITE_FAILED),
                  __FILE__, __LINE__, __FUNCTION__, "write data failed!");
        _volume_refused = true;
        return -2;
    }
    _cur_volume_offset = record.offset;
    _total_receive_bytes += static_cast<uint64_t>(data_len);
    _cur_mill_time = NowMs();
    return 1;
}

void CCdpRecoverTask::OnReceice(const char* data, int len) {
    if (data == nullptr || len <= 0 || _finishing.load()) return;
    // Once the stream broke the rules nothing later in it is taken: a
    // packet behind a stray one cannot be told apart from its volume's.
    if (DataLinkError()) return;
    const uint64_t transfer = TransferOf(data, len);
    if (transfer == 0) {
        CommonLog(bl::BL_LOG_ERROR, bl::BL_LOG_MODULE_SYSTEM, kEvent, ErrorText(OZM_ERROR_CDP_DATALINK_FAILED),
                  __FILE__, __LINE__, __FUNCTION__, "a record arrived that belongs to no open volume transfer");
        int expected = 0;
        _datalink_status.compare_exchange_strong(expected, OZM_ERROR_CDP_DATALINK_FAILED);
        return;
    }

    CReciveData* copy = new CReciveData(data, len, transfer);
    while (_rev_queue.IsFull()) {
        // The link is being torn down (the task's finish, or its stop): the
        // packet would never be written.
        if (_finishing.load() || CheckStop()) {
            delete copy;
            return;
        }
        _space_event.TimedWait(kProducerPollMs);
    }
    if (!_rev_queue.Enqueue(reinterpret_cast<char*>(copy))) {
        delete copy;
        return;
    }
    _queued_event.Signal();
}

void CCdpRecoverTask::OnError(int error_code) { _datalink_status.store(error_code); }

void CCdpRecoverTask::OnAcknowledge(uint64_t sequence, int error_code) {
    bl::BlAutoLocker lock(&_trans_mutex);
    if (_trans_state == kTransRequested && sequence == _trans_seq && error_code == 0) _trans_state = kTransAcked;
}

uint64_t CCdpRecoverTask::OpenTransfer(uint64_t seq, const std::string& path) {
    bl::BlAutoLocker lock(&_trans_mutex);
    if (_trans_id != 0) _prev_trans_path = _trans_path;
    ++_trans_id;
    _trans_seq = seq;
    _trans_path = path;
    _trans_state = kTransRequested;
    return _trans_id;
}

uint64_t CCdpRecoverTask::CurrentTransfer() {
    bl::BlAutoLocker lock(&_trans_mutex);
    return _trans_id;
}

void CCdpRecoverTask::CloseTransfer() {
    bl::BlAutoLocker lock(&_trans_mutex);
    _trans_state = kTransNone;
}

uint64_t CCdpRecoverTask::TransferOf(const char* data, int len) {
    bl::BlAutoLocker lock(&_trans_mutex);
    bool belongs = false;
    if (_trans_state == kTransAcked) {
        belongs = true;
    } else if (_trans_state == kTransRequested) {
        // Before the acknowledgement only a record that names this volume,
        // and no volume asked for before it, can be told from a late one of
        // the volume before.
        belongs = _trans_path != _prev_trans_path && RecordNames(data, len, _trans_path);
    }
    if (!belongs) return 0;
    if (IsEndRecord(data, len)) _trans_state = kTransEnded;
    return _trans_id;
}

int CCdpRecoverTask::_RebuildPartitionTable() {
    if (_part_manager == nullptr) {
        Warn(OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED, "no partition manager to rebuild the target disks");
        return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
    }
    std::vector<OzmDiskTarget> targets;
    for (size_t i = 0; i < _recovery_disk_list.size(); ++i) {
        OzmDiskTarget t;
        t.source_disk_name = _recovery_disk_list[i].source_disk_name;
        t.target_disk_name = _recovery_disk_list[i].target_disk_name;
        targets.push_back(t);
    }
    return _part_manager->RestorePartitonInfo(_partition_table_str, targets);
}

bool CCdpRecoverTask::_FixFS(const std::string& dev_path) {
    // Only the device's own superblocks tell what was just written: a udev
    // entry may still describe what the volume held before, and a repair
    // run for that would work on another file system. Without an answer
    // from the device there is no repair.
    int fs_type = bl::FS_UNKOWN;
    if (bl::BlFsProbe::DeviceFileSystemType(dev_path, &fs_type) != 0) {
        Warn(OZM_ERROR_FAILURE, "get fs type failed, dev:%s", dev_path.c_str());
        return false;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Get fs type[%d], dev:%s", fs_type, dev_path.c_str());
    if (fs_type != bl::FS_XFS) return true;
    std::string refusal;
    if (!bl::BlTargetGuard::CheckTarget(dev_path, &refusal)) {
        Warn(OZM_ERROR_FAILURE, "no xfs repair for %s: %s", dev_path.c_str(), refusal.c_str());
        return false;
    }
    return _FixXFS(dev_path);
}

bool CCdpRecoverTask::RunRepairCommand(const std::vector<std::string>& argv, int64_t timeout_ms, int* exit_code,
                                       std::string* output, int worst_success) {
    bl::BlCommandOptions options;
    options.stderr_mode = bl::BlCommandOptions::STDERR_MERGE;
    options.timeout_ms = timeout_ms;
    const bl::BlCommandResult r = bl::BlRunCommand(argv, options);
    if (exit_code != nullptr) *exit_code = r.ExitCode();
    if (output != nullptr) *output = r.output;
    if (r.ExitCode() >= 0 && r.ExitCode() <= worst_success) return true;
    if (r.timed_out) {
        std::string line;
        for (size_t i = 0; i < argv.size(); ++i) line += (i == 0 ? "" : " ") + argv[i];
        Warn(OZM_ERROR_FAILURE, "%s timed out after %lld ms", line.c_str(), static_cast<long long>(timeout_ms));
        return false;
    }
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) line += (i == 0 ? "" : " ") + argv[i];
    // The end of a tool's output says why it failed.
    const size_t keep = 700;
    const std::string tail = r.output.size() > keep ? "..." + r.output.substr(r.output.size() - keep) : r.output;
    Warn(OZM_ERROR_FAILURE, "%s failed (exit %d, start error %d): %s", line.c_str(), r.ExitCode(), r.start_error,
         tail.c_str());
    return false;
}

namespace {

void Debug(const char* function, int line, const std::string& text) {
    CommonLog(bl::BL_LOG_DEBUG, bl::BL_LOG_MODULE_SYSTEM, kEvent, ErrorText(0), __FILE__, line, function, "%s",
              text.c_str());
}

// mkdir -p of an absolute path.
bool MakeDirectories(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool CCdpRecoverTask::_FixXFS(const std::string& dev_path) {
    Debug(__FUNCTION__, __LINE__, "fix xfs for dev[" + dev_path + "]");
    // Mounting replays the log, which xfs_repair would otherwise refuse (or
    // throw away). The file system came from the data server: nothing on it
    // may run or act as a device.
    // Mount and unmount are quick or hung; a repair may work through the
    // whole file system.
    const int64_t quick = bl::BlStorageSettings::ChangeTimeoutMs();
    const int64_t whole = bl::BlStorageSettings::RepairTimeoutMs();
    const std::string mount_point = bl::BlSysPaths::Get(kXfsMountPoint);
    if (!MakeDirectories(mount_point)) {
        Warn(OZM_ERROR_FAILURE, "mkdir %s failed: %s", mount_point.c_str(), strerror(errno));
    } else if (RunRepairCommand({"mount", "-t", "xfs", "-o", "nosuid,nodev,noexec", dev_path, mount_point}, quick,
                                nullptr, nullptr)) {
        // Only our own mount is taken away again.
        if (!RunRepairCommand({"umount", mount_point}, quick, nullptr, nullptr)) {
            Warn(OZM_ERROR_FAILURE, "%s stays mounted at %s; no xfs repair", dev_path.c_str(), mount_point.c_str());
            return false;
        }
    }
    // A stop is not held up by repairs still to come.
    if (CheckStop()) return false;
    const std::vector<std::string> repair = {"xfs_repair", dev_path};
    RunRepairCommand(repair, whole, nullptr, nullptr);
    if (_stop_event.TimedWait(static_cast<uint32_t>(kRepairPauseMs)) || CheckStop()) return false;
    int exit_code = -1;
    std::string output;
    const bool ok = RunRepairCommand(repair, whole, &exit_code, &output);
    Debug(__FUNCTION__, __LINE__, "fix xfs for dev[" + dev_path + "] done");
    return ok;
}

bool CCdpRecoverTask::_FixExtFS(const std::string& dev_path) {
    Debug(__FUNCTION__, __LINE__, "fix extfs for dev[" + dev_path + "]");
    sync();
    // e2fsck: 1 and 2 mean errors were corrected; 4 and above that some
    // were left.
    const int kE2fsckCorrected = 3;
    const std::vector<std::string> check = {"e2fsck", "-fy", dev_path};
    const int64_t whole = bl::BlStorageSettings::RepairTimeoutMs();
    std::string output;
    RunRepairCommand(check, whole, nullptr, &output, kE2fsckCorrected);
    if (_stop_event.TimedWait(static_cast<uint32_t>(kRepairPauseMs)) || CheckStop()) return false;
    const bool ok = RunRepairCommand(check, whole, nullptr, &output, kE2fsckCorrected);
    Debug(__FUNCTION__, __LINE__, "fix extfs for dev[" + dev_path + "] done, result:" + output);
    return ok;
}

namespace {

// The JSON text of a message.
template <typename Msg>
std::string JsonText(Msg& msg) {
    std::string json;
    msg.Save(json);
    return json;
}

}  // namespace

int CCdpRecoverTask::DataLinkHandshake() {
    if (_data_sender == nullptr) return OZM_ERROR_CDP_DATALINK_FAILED;
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    cdp::WardlenHandshakeMsg msg;
    msg.SetSequence(seq);
    msg.SetClientUUID(cdp::WardlenConfigService::Instance().GetHostUUID().c_str());
    msg.SetClientName(cdp::WardlenConfigService::Instance().GetHostName().c_str());
    const std::string json = JsonText(msg);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data link messgage\n%s", json.c_str());
    const int rc = SendOnDataLink(OZM_MT_HANDSHAKE, json, seq, nullptr);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "error_code: %d", rc);
    return rc;
}

int CCdpRecoverTask::DataLinkStartTask() {
    if (_data_sender == nullptr) return OZM_ERROR_CDP_DATALINK_FAILED;
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    cdp::CdpMsgA2DStartTask msg;
    msg.SetTaskID(_task_id);
    msg.SetTaskType(OZM_TT_RECOVERY);
    msg.SetCtrlCode(CB_TASK_START);
    msg.SetSequence(seq);
    msg.SetStoragePath(_storage_path);
    msg.SetObjectType(_object_type);
    const std::string json = JsonText(msg);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data link messgage\n%s", json.c_str());
    cdp::CdpMsgA2DStartTaskAck ack;
    const int rc = SendOnDataLink(OZM_MT_CONTROL, json, seq, &ack);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "error_code: %d", rc);
    _partition_table_str = ack.GetPartitionInfo();
    return rc;
}

int CCdpRecoverTask::StartTrans(unsigned long volume_size, unsigned long /*offset*/, std::string path) {
    if (_data_sender == nullptr) return OZM_ERROR_CDP_DATALINK_FAILED;
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    cdp::CdpMsgA2DStartTrans msg;
    msg.SetSequence(seq);
    msg.SetOffset(0);
    msg.SetTaskID(_task_id);
    msg.SetVolumePath(path);
    msg.SetLocalVolumeSize(volume_size);
    msg.SetCtrlCode(CB_TASK_START_TRANS);
    const std::string json = JsonText(msg);
    // Opened before the request goes out: the acknowledgement, or records
    // the data server sends ahead of it, may be read before the send returns.
    OpenTransfer(seq, path);
    const int rc = SendOnDataLink(OZM_MT_CONTROL, json, seq, nullptr);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data link messgage:%s\nerr:%d", json.c_str(), rc);
    return rc;
}

int CCdpRecoverTask::DataLinkFinishTask(int error_code) {
    if (_data_sender == nullptr) return OZM_ERROR_CDP_DATALINK_FAILED;
    cdp::CdpMsgA2DFinishTask msg;
    msg.SetSequence(CFutureManager::ins()->GenTaskSeqnum());
    msg.SetCtrlCode(CB_TASK_FINISH);
    msg.SetTaskID(_task_id);
    msg.SetErrorCode(error_code);
    const std::string json = JsonText(msg);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data link messgage\n%s", json.c_str());
    const std::string frame = CCdpMessage::ConstruckMessage(OZM_MT_CONTROL, json.data(), static_cast<int>(json.size()));
    int rc = frame.empty() ? OZM_ERROR_CDP_DATALINK_FAILED
                           : _data_sender->SendData(frame.data(), static_cast<int>(frame.size()));
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "error_code: %d", rc);
    if (rc == 0) {
        // The finish must reach the data server: this side's stream ends
        // after it and the link is torn down only once the server has closed
        // too (or after a short wait), so no reset can overtake it.
        _finishing.store(true);  // whatever still comes is dropped
        _space_event.Signal();
        _data_sender->ShutdownSend(kFinishDrainMs);
    }
    return rc;
}

int CCdpRecoverTask::ReportProgress(double speed) {
    if (_core_agent == nullptr) return OZM_ERROR_CDP_CTLLINK_FAILED;
    cdp::CdpMsgA2CProgress msg;
    msg.SetTaskID(_task_id);
    msg.SetCurVolume(_cur_recover_volume);
    msg.SetSpeed(speed);
    msg.SetOffset(_cur_volume_offset);
    return SendOnControlLink(OZM_MT_HEARTBEAT, JsonText(msg));
}

int CCdpRecoverTask::ControlLinkFinishRecover(int error_code) {
    if (_core_agent == nullptr) return OZM_ERROR_CDP_CTLLINK_FAILED;
    cdp::CdpMsgA2CFinishTask msg;
    msg.SetSequence(CFutureManager::ins()->GenTaskSeqnum());
    msg.SetCtrlCode(CB_TASK_RECOVER_FINISH);
    msg.SetTaskID(_task_id);
    msg.SetErrorCode(error_code);
    return SendOnControlLink(OZM_MT_CONTROL, JsonText(msg));
}

int CCdpRecoverTask::SendOnControlLink(int msg_type, const std::string& json) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send control link messgage:%s", json.c_str());
    const std::string body =
        CCdpMessage::ConstruckMessageWithoutFwHeader(msg_type, json.data(), static_cast<int>(json.size()));
    return _core_agent->SendTaskMessage(0, body.data(), static_cast<int>(body.size()));
}

int CCdpRecoverTask::SendOnDataLink(int msg_type, const std::string& json, uint64_t seq, ozm::OzmAckMsg* ack) {
    const std::string frame = CCdpMessage::ConstruckMessage(msg_type, json.data(), static_cast<int>(json.size()));
    if (frame.empty()) return OZM_ERROR_CDP_DATALINK_FAILED;
    return _data_sender->SendSeqMsg(seq, frame.data(), static_cast<int>(frame.size()), ack);
}
