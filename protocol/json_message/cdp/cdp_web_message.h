// The management family: requests with which a management client asks the
// control server to create, refresh, delete, start or stop a task, to report
// a task's status or details, to move a task's storage, and to refresh,
// delete or scan backup points; and the answers to them.
//
// Rules shared by the family:
// - Top-level numbers travel as decimal strings; a number or text key that is
//   missing or of an unusable type counts as absent.
// - Integer members of nested objects ("volume_id", "reserve_strategy") take
//   an integral JSON number in the signed 32-bit range or a decimal string;
//   text members take a string, or a number or boolean as its text form.
//   A member that is an array or object cannot be read as either: Load
//   refuses the message with a trace line.
// - Load appends list elements to the lists the message holds already.
// - A list with no element is written as JSON null.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_WEB_MESSAGE_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_WEB_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_json_message.h"
#include "protocol/json_message/ozm_ctrl_message.h"
#include "protocol/json_message/ozm_message_type.h"

namespace cdp {

// Retention kind of a backup task (the names are spelled so).
enum OzmReserveType {
    RESERVER_TYPE_UNKOWN = 0,
    RESERVER_TYPE_COUNT = 1,
    RESERVER_TYPE_TIME = 2,
};

// One volume of a recovery request.
struct CdpWebRecoverVolume {
    int _backup_volume_id = 0;
    std::string _backup_volume;
    int64_t _backup_volume_size = 0;
    int _recover_volume_id = 0;
    std::string _recover_volume;
};

// The answer to a create request: "task_id", kept when absent.
class CdpMsgCreateTaskAck : public ozm::OzmAckMsg {
public:
    CdpMsgCreateTaskAck();
    virtual ~CdpMsgCreateTaskAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }

private:
    int _task_id;
};

// The control header alone (Load and Save are the header's); its builder
// sets control type and code.
class CdpWebMsgRefreshTask : public ozm::OzmCtrlMessage {};

// The common part of the two create requests; never sent by itself. Load
// requires "task_type" and "is_cdp_enable" (the flag is set exactly when the
// number is 1).
class CdpWebMsgCreateTask : public ozm::OzmCtrlMessage {
public:
    CdpWebMsgCreateTask();
    virtual ~CdpWebMsgCreateTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetTaskName() const { return _task_name; }
    // Stores ConvertTaskName of the name.
    void SetTaskName(const std::string& name) { _task_name = ConvertTaskName(name); }
    // The name with one backslash put in front of every single quote; nothing
    // else changes (backslashes already there are not doubled).
    static std::string ConvertTaskName(const std::string& name);
    int GetTaskType() const { return _task_type; }
    void SetTaskType(int type) { _task_type = type; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }
    int GetStrategyID() const { return _strategy_id; }
    void SetStrategyID(int strategy_id) { _strategy_id = strategy_id; }
    bool IsCdp() const { return _is_cdp; }
    void SetCdp(bool is_cdp) { _is_cdp = is_cdp; }
    int GetObjectType() const { return _object_type; }
    void SetObjectType(int object_type) { _object_type = object_type; }
    int GetModuleType() const { return _module_type; }
    void SetModuleType(int module_type) { _module_type = module_type; }

protected:
    std::string _task_name;
    int _task_type;
    uint64_t _start_time;
    int _strategy_id;
    bool _is_cdp;
    int _object_type;
    int _module_type;
};

// Asks for a backup task. Load requires "is_dedup" and the array "volumes"
// of objects with "volume_id"; "reserve_strategy", when it is an object,
// gives the retention kind and amount (2 and 7 for members it lacks).
class CdpWebMsgCreateBackupTask : public CdpWebMsgCreateTask {
public:
    CdpWebMsgCreateBackupTask();
    virtual ~CdpWebMsgCreateBackupTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetClientUUID() const { return _client_uuid; }
    void SetClientUUID(const std::string& uuid) { _client_uuid = uuid; }
    const std::string& GetStorageUUID() const { return _storage_uuid; }
    void SetStorageUUID(std::string uuid) { _storage_uuid = uuid; }
    int GetReserveType() const { return _reserve_type; }
    void SetReserveType(int type) { _reserve_type = type; }
    int GetReserveNumer() const { return _reserve_number; }
    void SetReserveNumber(int number) { _reserve_number = number; }
    bool IsDeup() const { return _is_dedup; }
    void SetIsDedup(bool is_dedup) { _is_dedup = is_dedup; }
    const std::vector<int>& GetVolumes() const { return _vol_list; }
    void SetVolumes(const std::vector<int>& volumes) { _vol_list = volumes; }

private:
    std::string _client_uuid;
    std::string _storage_uuid;
    int _reserve_type;
    int _reserve_number;
    bool _is_dedup;
    std::vector<int> _vol_list;
};

// Asks for a recovery task. Load requires "recovery_type" (or, when that is
// absent, "recover_type"), "time_point" and the array "volumes"; with object
// type 1 also "rebuild_flag" and the array "recovery_disk_list", which no
// other object type reads.
class CdpWebMsgCreateRecoverTask : public CdpWebMsgCreateTask {
public:
    CdpWebMsgCreateRecoverTask();
    virtual ~CdpWebMsgCreateRecoverTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetRecoverType() const { return _recover_type; }
    void SetRecoverType(int type) { _recover_type = type; }
    const std::string& GetBackupClientUUID() const { return _backup_client_uuid; }
    void SetBackupClientUUID(const std::string& uuid) { _backup_client_uuid = uuid; }
    uint32_t GetTimePoint() const { return _time_point; }
    void SetTimePoint(uint32_t time_point) { _time_point = time_point; }
    const std::string& GetRecoverClientUUID() const { return _recover_client_uuid; }
    void SetRecoverClientUUID(const std::string& uuid) { _recover_client_uuid = uuid; }
    const std::vector<CdpWebRecoverVolume>& GetVolumes() const { return _vol_list; }
    void SetVolumes(const std::vector<CdpWebRecoverVolume>& volumes) { _vol_list = volumes; }
    int GetRebuild() const { return _rebuild_flag; }
    void SetRebuild(int rebuild) { _rebuild_flag = rebuild; }
    const std::vector<CdpRecoveryDiskPair>& GetRecoveryDiskList() const { return _recovery_disk_list; }
    void SetRecoveryDiskList(const std::vector<CdpRecoveryDiskPair>& disks) { _recovery_disk_list = disks; }

private:
    int _recover_type;
    std::string _backup_client_uuid;
    uint32_t _time_point;
    std::string _recover_client_uuid;
    std::vector<CdpWebRecoverVolume> _vol_list;
    int _rebuild_flag;
    std::vector<CdpRecoveryDiskPair> _recovery_disk_list;
};

// The control header alone (Load and Save are the header's).
class CdpWebMsgDeleteTask : public ozm::OzmCtrlMessage {};

// Starts a task: "task_mode" and "user_name", 0 and empty when absent.
class CdpWebMsgStartTask : public ozm::OzmCtrlMessage {
public:
    CdpWebMsgStartTask();
    virtual ~CdpWebMsgStartTask();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskMode() const { return _task_mode; }
    void SetTaskMode(int mode) { _task_mode = mode; }
    std::string& GetUserName() { return _user_name; }
    void SetUserName(const std::string& name) { _user_name = name; }

private:
    int _task_mode;
    std::string _user_name;
};

// The control header alone (Load and Save are the header's).
class CdpWebMsgStopTask : public ozm::OzmCtrlMessage {};

// --------------------------------------------------- queries and notices

// One volume of a task's details.
struct CdpTaskVolumeInfo {
    std::string volume_name;
    std::string image_volume_path;
    std::string disk_name;
    std::vector<std::string> access_path_list;
    int target_volume_id = 0;
};

struct CdpTaskDetails {
    std::string client_uuid;
    std::vector<CdpTaskVolumeInfo> task_volume_list;
};

// The control header alone (Load and Save are the header's).
class CdpWebMsgQueryTaskStatus : public ozm::OzmCtrlMessage {};

// A task's status: "task_id", "status" and "error_time", which load as -1, 0
// and 0 when absent.
class CdpWebMsgQueryTaskStatusAck : public ozm::OzmAckMsg {
public:
    CdpWebMsgQueryTaskStatusAck();
    virtual ~CdpWebMsgQueryTaskStatusAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }
    int GetTaskStatus() const { return _status; }
    void SetTaskStatus(int status) { _status = status; }
    uint32_t GetErrorTime() const { return _error_time; }
    void SetErrorTime(uint32_t error_time) { _error_time = error_time; }

private:
    int _task_id;
    int _status;
    uint32_t _error_time;
};

// The control header alone (Load and Save are the header's).
class CdpWebMsgQueryTaskDetails : public ozm::OzmCtrlMessage {};

// A task's details: "task_id" (-1 when absent), "client_uuid" and the array
// "task_volumes"; anything other than an array there means no volume.
// "target_volume_id" takes a JSON number (or nothing: 0).
class CdpWebMsgQueryTaskDetailsAck : public ozm::OzmAckMsg {
public:
    CdpWebMsgQueryTaskDetailsAck();
    virtual ~CdpWebMsgQueryTaskDetailsAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }
    const CdpTaskDetails& GetTaskDetails() const { return _task_details; }
    void SetTaskDetails(const CdpTaskDetails& details) { _task_details = details; }

private:
    int _task_id;
    CdpTaskDetails _task_details;
};

// Moves a task's storage to another client: "dest_client_uuid" and the
// array "storage_list" of objects with "serial".
class CdpWebNotifyStorageMotion : public ozm::OzmCtrlMessage {
public:
    CdpWebNotifyStorageMotion();
    virtual ~CdpWebNotifyStorageMotion();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetDestClientUUID() const { return _dest_client_uuid; }
    void SetDestClientUUID(const std::string& uuid) { _dest_client_uuid = uuid; }
    const std::vector<std::string>& GetStorageList() const { return _storage_list; }
    void SetStorageList(const std::vector<std::string>& storage_list) { _storage_list = storage_list; }

private:
    std::string _dest_client_uuid;
    std::vector<std::string> _storage_list;
};

// Refreshes one backup point: "backup_point_id", 0 when absent from a loaded
// text (-1 in a new message).
class CdpWebMsgRefreshBackupPoint : public ozm::OzmCtrlMessage {
public:
    CdpWebMsgRefreshBackupPoint();
    virtual ~CdpWebMsgRefreshBackupPoint();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetBackupPointID() const { return _backup_point_id; }

private:
    int _backup_point_id;
};

// Deletes backup points: "is_commit" and the required array
// "backup_point_list" of objects with "backup_point_id". Save writes the
// document as it stands (the loaded one, or null for a new message).
class CdpWebMsgDeleteBackupPoint : public ozm::OzmCtrlMessage {
public:
    CdpWebMsgDeleteBackupPoint();
    virtual ~CdpWebMsgDeleteBackupPoint();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::vector<int>& GetBackupPointList() const { return _backup_point_list; }
    bool GetIsCommit() const { return _is_commit; }

private:
    std::vector<int> _backup_point_list;
    bool _is_commit;
};

// The control header alone (Load and Save are the header's).
class CdpWebMsgScanBackupPoint : public ozm::OzmCtrlMessage {};

}  // namespace cdp

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_WEB_MESSAGE_H
