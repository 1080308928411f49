// The CDP messages of the control link (orders from the control server,
// reports and the start acknowledgement of the agent) and of the data link
// (start, transfer and finish messages of a task). Every class is a plain
// copyable value; Load reads peer text and never throws, Save writes the
// styled text.
//
// Members of "break_point" and of list elements are read as text: a string as
// it is, a number or boolean as its text form, a missing or null member as
// empty text. A list element that is neither an object nor null, or a member
// that is itself an array or object, cannot be read that way: Load refuses the
// whole message with a trace line rather than act on part of an order.
//
// A list with no element is written as JSON null, so a message whose Load
// requires that list does not load its own saved empty list back.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_JSON_MESSAGE_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_JSON_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/json_message/ozm_ctrl_message.h"
#include "protocol/json_message/ozm_json_message.h"
#include "protocol/json_message/ozm_message_type.h"
#include "protocol/json_message/wardlen_handshake_msg.h"

namespace cdp {

// ------------------------------------------------------------ task orders

// One volume of a recovery order: the local device to write and where the
// data server finds the volume's data.
struct CdpRecoverVolumeInfo {
    std::string target_volume;
    std::string data_source_path;
};

// A disk of the protected system and the disk that replaces it.
struct CdpRecoveryDiskPair {
    std::string source_disk_name;
    std::string target_disk_name;
};

// Common part of every start order. Load requires "task_type", "task_mode",
// "object_type", "module_type" and the object "break_point";
// "storage_server_port" falls back to 9002 (a new order holds -1).
class CdpMsgC2AStartTask : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2AStartTask();
    virtual ~CdpMsgC2AStartTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetClientUUID() const { return _client_uuid; }
    void SetClientUUID(const std::string& uuid) { _client_uuid = uuid; }
    int GetTaskType() const { return _task_type; }
    void SetTaskType(int type) { _task_type = type; }
    int GetTaskMode() const { return _task_mode; }
    void SetTaskMode(int mode) { _task_mode = mode; }
    int GetObjectType() const { return _object_type; }
    void SetObjectType(int obj_type) { _object_type = obj_type; }
    int GetModuleType() const { return _module_type; }
    void SetModuleType(int type) { _module_type = type; }
    const std::string& GetBpVolume() const { return _bp_volume; }
    void SetBpVolume(const char* volume_name) { _bp_volume = volume_name != nullptr ? volume_name : ""; }
    uint64_t GetBpOffset() const { return _bp_offset; }
    void SetBpOffset(uint64_t offset) { _bp_offset = offset; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }
    const std::string& GetStoragePath() const { return _storage_path; }
    void SetStoragePath(const std::string& storage_path) { _storage_path = storage_path; }
    const std::string GetStorageServer() const { return _storage_server_ip; }
    void SetStorageServer(const std::string& ip) { _storage_server_ip = ip; }
    int GetStorageServerPort() const { return _storage_server_port; }
    void SetStorageServerPort(int port) { _storage_server_port = port; }

protected:
    std::string _client_uuid;
    int _task_type;
    int _task_mode;
    int _object_type;
    int _module_type;
    std::string _bp_volume;
    uint64_t _bp_offset;
    uint64_t _start_time;
    std::string _storage_path;
    std::string _storage_server_ip;
    int _storage_server_port;
};

// Start of a backup: also the JSON boolean "is_cdp" and the array "volumes" of
// objects with "volume_name". Names are appended to the list in order; empty
// names are skipped.
class CdpMsgC2AStartBackupTask : public CdpMsgC2AStartTask {
public:
    CdpMsgC2AStartBackupTask();
    virtual ~CdpMsgC2AStartBackupTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::vector<std::string>& GetVolumeList() const { return _volume_list; }
    void SetVolumeList(const std::vector<std::string>& vol_list) { _volume_list = vol_list; }
    bool IsCdpEnable() const { return _is_cdp; }
    void EnableCdp() { _is_cdp = true; }

private:
    bool _is_cdp;
    std::vector<std::string> _volume_list;
};

// Start of a recovery: the array "volumes" is required; with object type 1
// (whole system) so are "rebuild_flag" and the array "recovery_disk_list",
// which are not read for any other object type.
class CdpMsgC2AStartRecoverTask : public CdpMsgC2AStartTask {
public:
    CdpMsgC2AStartRecoverTask();
    virtual ~CdpMsgC2AStartRecoverTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetRecoverType() const { return _recover_type; }
    void SetRecoverType(int type) { _recover_type = type; }
    const std::string& GetTargetName() const { return _target_name; }
    void SetTargetName(const std::string& tgt_name) { _target_name = tgt_name; }
    const std::vector<CdpRecoverVolumeInfo>& GetVolumeList() const { return _volume_list; }
    void SetVolumeList(const std::vector<CdpRecoverVolumeInfo>& vol_list) { _volume_list = vol_list; }
    int GetRebuild() const { return _rebuild_flag; }
    void SetRebuild(int is_rebuild) { _rebuild_flag = is_rebuild; }
    const std::vector<CdpRecoveryDiskPair>& GetRecoveryDiskList() const { return _recovery_disk_list; }
    void SetRecoveryDiskList(const std::vector<CdpRecoveryDiskPair>& disk_pair_list) {
        _recovery_disk_list = disk_pair_list;
    }

private:
    int _recover_type;
    std::string _target_name;
    std::vector<CdpRecoverVolumeInfo> _volume_list;
    int _rebuild_flag;
    std::vector<CdpRecoveryDiskPair> _recovery_disk_list;
};

// The stop order: the control header alone.
class CdpMsgC2AStopTask : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2AStopTask();
    virtual ~CdpMsgC2AStopTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;
};

// ------------------------------------------------- reports of the agent

// A task has finished: the control header and the required "error_code".
class CdpMsgA2CFinishTask : public ozm::OzmCtrlMessage {
public:
    CdpMsgA2CFinishTask();
    virtual ~CdpMsgA2CFinishTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetErrorCode() const { return _error_code; }
    void SetErrorCode(int error_code) { _error_code = error_code; }

private:
    int _error_code;
};

// Real-time transfer of a backup failed: the control header alone.
class CdpMsgA2CNotifyRtTransFault : public ozm::OzmCtrlMessage {
public:
    CdpMsgA2CNotifyRtTransFault();
    virtual ~CdpMsgA2CNotifyRtTransFault();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;
};

// Real-time monitoring of a backup failed: the control header and the
// required "error_code".
class CdpMsgA2CNotifyRtMonitorFault : public ozm::OzmCtrlMessage {
public:
    CdpMsgA2CNotifyRtMonitorFault();
    virtual ~CdpMsgA2CNotifyRtMonitorFault();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    void SetErrorCode(int error_code) { _error_code = error_code; }
    int GetErrorCode() const { return _error_code; }

private:
    int _error_code;
};

// Progress of the current volume (no control header): the required "task_id",
// "cur_volume", "speed" (six significant digits on the wire) and "offset".
class CdpMsgA2CProgress : public ozm::OzmJsonMessage {
public:
    CdpMsgA2CProgress();
    virtual ~CdpMsgA2CProgress();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    void SetTaskID(int task_id) { _task_id = task_id; }
    int GetTaskID() const { return _task_id; }
    const std::string& GetCurVolume() const { return _cur_volume; }
    void SetCurVolume(const std::string& vol_name) { _cur_volume = vol_name; }
    double GetSpeed() const { return _speed; }
    void SetSpeed(double speed) { _speed = speed; }
    uint64_t GetOffset() const { return _offset; }
    void SetOffset(uint64_t offset) { _offset = offset; }

private:
    int _task_id;
    std::string _cur_volume;
    double _speed;
    uint64_t _offset;
};

// The agent's answer to a start-task order: the acknowledgement header and
// "start_time", which keeps its value when absent.
class CdpMsgStartTaskAck : public ozm::OzmAckMsg {
public:
    CdpMsgStartTaskAck();
    virtual ~CdpMsgStartTaskAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }

private:
    uint64_t _start_time;
};

// ------------------------------------------------------------ data link

// One volume of a data-link start message.
struct CdpBackupVolumeInfo {
    std::string vol_name;
    uint64_t vol_size = 0;
};

// Announces a task on the data link. Load requires "task_type", "task_mode",
// "module_type" and the JSON booleans "is_cdp" and "kernel_link". A start text
// from the kernel module's own link ("kernel_link" true) carries no object
// type, break point or volume list, and none is looked for; otherwise
// "object_type" and the object "break_point" are required and "volumes" is
// read when it is an array.
class CdpMsgA2DStartTask : public ozm::OzmCtrlMessage {
public:
    CdpMsgA2DStartTask();
    virtual ~CdpMsgA2DStartTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskType() const { return _task_type; }
    void SetTaskType(int type) { _task_type = type; }
    int GetTaskMode() const { return _task_mode; }
    void SetTaskMode(int mode) { _task_mode = mode; }
    bool IsCdpEnable() const { return _is_cdp; }
    void EnableCdp() { _is_cdp = true; }
    int GetModuleType() const { return _module_type; }
    void SetModuleType(int type) { _module_type = type; }
    bool IsKernelLink() const { return _kernel_link; }
    void SetKernelLink(bool flag) { _kernel_link = flag; }
    int GetObjectType() const { return _object_type; }
    void SetObjectType(int type) { _object_type = type; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }
    const std::vector<CdpBackupVolumeInfo>& GetVolumeList() const { return _vol_list; }
    void SetVolumeList(const std::vector<CdpBackupVolumeInfo>& vol_list) { _vol_list = vol_list; }
    const std::string& GetBpVolume() const { return _bp_volume; }
    void SetBpVolume(const char* volume_name) { _bp_volume = volume_name != nullptr ? volume_name : ""; }
    uint64_t GetBpOffset() const { return _bp_offset; }
    void SetBpOffset(uint64_t offset) { _bp_offset = offset; }
    int GetClientKernelVersion() const { return _client_kernel_version; }
    void SetClientKernelVersion(int version_code) { _client_kernel_version = version_code; }
    const std::string& GetStoragePath() const { return _storage_path; }
    void SetStoragePath(const std::string& storage_path) { _storage_path = storage_path; }
    const std::string& GetPartitionInfo() const { return _partition_info; }
    void SetPartitionInfo(const std::string& part_info) { _partition_info = part_info; }

private:
    int _task_type;
    int _task_mode;
    bool _is_cdp;
    int _module_type;
    bool _kernel_link;
    int _object_type;
    uint64_t _start_time;
    std::vector<CdpBackupVolumeInfo> _vol_list;
    std::string _bp_volume;
    uint64_t _bp_offset;
    int _client_kernel_version;
    std::string _storage_path;
    std::string _partition_info;
};

// The data server's answer to the start message; for a recovery it carries
// the partition-scan document as one JSON string, written only when present.
class CdpMsgA2DStartTaskAck : public ozm::OzmAckMsg {
public:
    CdpMsgA2DStartTaskAck();
    virtual ~CdpMsgA2DStartTaskAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetPartitionInfo() const { return _partition_info; }
    void SetPartitionInfo(const std::string& partition_info) { _partition_info = partition_info; }

private:
    std::string _partition_info;
};

// Ends a task on the data link: the control header and the required
// "error_code".
class CdpMsgA2DFinishTask : public ozm::OzmCtrlMessage {
public:
    CdpMsgA2DFinishTask();
    virtual ~CdpMsgA2DFinishTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetErrorCode() const { return _error_code; }
    void SetErrorCode(int error_code) { _error_code = error_code; }

private:
    int _error_code;
};

// Asks the data server to send one volume of a recovery.
class CdpMsgA2DStartTrans : public ozm::OzmCtrlMessage {
public:
    CdpMsgA2DStartTrans();
    virtual ~CdpMsgA2DStartTrans();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetVolumePath() const { return _volume_path; }
    void SetVolumePath(const std::string& path) { _volume_path = path; }
    uint64_t GetOffset() const { return _offset; }
    void SetOffset(uint64_t offset) { _offset = offset; }
    uint64_t GetLocalVolumeSize() const { return _local_vol_size; }
    void SetLocalVolumeSize(uint64_t size) { _local_vol_size = size; }

private:
    std::string _volume_path;
    uint64_t _offset;
    uint64_t _local_vol_size;
};

}  // namespace cdp

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_JSON_MESSAGE_H
