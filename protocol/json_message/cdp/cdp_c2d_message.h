// Orders of the control server to the data server, and the data server's
// answers: journal logs (dump, delete), backup points (refresh, delete),
// virtual LUNs (create, delete, check), deactivation of logical volumes and
// virtual LUNs, and iSCSI targets (create, delete).
//
// Top-level numbers travel as decimal strings. Members of list elements are
// read as text (a string as it is, a number or boolean as its text form,
// missing or null as empty), except those written as JSON numbers, which take
// a number within their type's range (a fraction cut off), a boolean as 0 or
// 1, or nothing (0). A member or element that cannot be read so makes Load
// fail. No Load or Save here writes a log line.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_C2D_MESSAGE_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_C2D_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/json_message/ozm_ctrl_message.h"

namespace cdp {

// A virtual LUN of a volume; lun_id never travels.
struct CdpVirtLunInfo {
    int lun_id = 0;
    std::string volume_name;
    uint64_t volume_size = 0;
    std::string lun_path;
};

// A logical volume of a client's backup at one time.
struct CdpInitVolKey {
    CdpInitVolKey() : backup_time(0) {}
    CdpInitVolKey(const std::string& uuid, const std::string& name, uint32_t time)
        : client_uuid(uuid), volume_name(name), backup_time(time) {}

    std::string client_uuid;
    std::string volume_name;
    uint32_t backup_time;
};

// The virtual LUN of a task's volume at one time point.
struct CdpVirtLunKey {
    CdpVirtLunKey() : task_id(-1), timepoint(0) {}
    CdpVirtLunKey(int id, uint32_t time_point, const std::string& name)
        : task_id(id), timepoint(time_point), volume_name(name) {}

    int task_id;
    uint32_t timepoint;
    std::string volume_name;
};

// Dumps a client's journal log: "client_uuid", "start_time".
class CdpMsgC2DDumpLog : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DDumpLog();
    virtual ~CdpMsgC2DDumpLog();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetClientUUID() const { return _client_uuid; }
    void SetClientUUID(const std::string& uuid) { _client_uuid = uuid; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }

private:
    std::string _client_uuid;
    uint64_t _start_time;
};

// The dumped log: Load requires "task_id".
class CdpMsgC2DDumpLogAck : public ozm::OzmAckMsg {
public:
    CdpMsgC2DDumpLogAck();
    virtual ~CdpMsgC2DDumpLogAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }
    uint64_t GetFinishTime() const { return _finish_time; }
    void SetFinishTime(uint64_t finish_time) { _finish_time = finish_time; }
    const std::string& GetStoragePath() const { return _storage_path; }
    void SetStoragePath(const std::string& path) { _storage_path = path; }
    uint32_t GetLogID() const { return _log_id; }
    void SetLogID(uint32_t log_id) { _log_id = log_id; }
    uint32_t GetParentLogID() const { return _parent_log_id; }
    void SetParentLogID(uint32_t log_id) { _parent_log_id = log_id; }
    uint64_t GetLogSize() const { return _log_size; }
    void SetLogSize(uint64_t log_size) { _log_size = log_size; }

private:
    int _task_id;
    uint64_t _finish_time;
    std::string _storage_path;
    uint32_t _log_id;
    uint32_t _parent_log_id;
    uint64_t _log_size;
};

// Deletes a journal log: Load requires "start_time", then "log_id".
class CdpMsgC2DDeleteLog : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DDeleteLog();
    virtual ~CdpMsgC2DDeleteLog();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetClientUUID() const { return _client_uuid; }
    void SetClientUUID(const std::string& uuid) { _client_uuid = uuid; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }
    uint32_t GetLogID() const { return _log_id; }
    void SetLogID(uint32_t log_id) { _log_id = log_id; }

private:
    std::string _client_uuid;
    uint64_t _start_time;
    uint32_t _log_id;
};

class CdpMsgC2DRefreshBackupPoint : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DRefreshBackupPoint();
    virtual ~CdpMsgC2DRefreshBackupPoint();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetClientUUID() const { return _client_uuid; }
    void SetClientUUID(const std::string& uuid) { _client_uuid = uuid; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }
    const std::string& GetStoragePath() const { return _storage_path; }
    void SetStoragePath(const std::string& path) { _storage_path = path; }

private:
    std::string _client_uuid;
    uint64_t _start_time;
    std::string _storage_path;
};

// Load requires "task_id".
class CdpMsgC2DRefreshBackupPointAck : public ozm::OzmAckMsg {
public:
    CdpMsgC2DRefreshBackupPointAck();
    virtual ~CdpMsgC2DRefreshBackupPointAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }
    uint64_t GetFinishTime() const { return _finish_time; }
    void SetFinishTime(uint64_t finish_time) { _finish_time = finish_time; }
    int64_t GetAccLogSize() const { return _acc_log_size; }
    void SetAccLogSize(int64_t size) { _acc_log_size = size; }
    uint64_t GetVgFreeSize() const { return _vg_free_size; }
    void SetVgFreeSize(uint64_t size) { _vg_free_size = size; }

private:
    int _task_id;
    uint64_t _finish_time;
    int64_t _acc_log_size;
    uint64_t _vg_free_size;
};

// "volumes" (objects with "volume_name") is read only when it is an array.
class CdpMsgC2DDeleteBackupPoint : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DDeleteBackupPoint();
    virtual ~CdpMsgC2DDeleteBackupPoint();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetClientUUID() const { return _client_uuid; }
    void SetClientUUID(const std::string& uuid) { _client_uuid = uuid; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }
    const std::string& GetStoragePath() const { return _storage_path; }
    void SetStoragePath(const std::string& path) { _storage_path = path; }
    const std::vector<std::string>& GetVolumes() const { return _vol_list; }
    void SetVolumes(const std::vector<std::string>& volumes) { _vol_list = volumes; }

private:
    std::string _client_uuid;
    uint64_t _start_time;
    std::string _storage_path;
    std::vector<std::string> _vol_list;
};

// Load requires the JSON boolean "cdp_enable" and the array "volumes" of
// objects with "volume_name" and "volume_size" (a decimal string).
class CdpMsgC2DCreateVirtLun : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DCreateVirtLun();
    virtual ~CdpMsgC2DCreateVirtLun();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::string& GetBackupClientUUID() const { return _backup_client_uuid; }
    void SetBackupClientUUID(const std::string& uuid) { _backup_client_uuid = uuid; }
    uint64_t GetStartTime() const { return _start_time; }
    void SetStartTime(uint64_t start_time) { _start_time = start_time; }
    uint64_t GetEndTime() const { return _end_time; }
    void SetEndTime(uint64_t end_time) { _end_time = end_time; }
    bool IsCdp() const { return _is_cdp; }
    void SetCdpFlag(bool is_cdp) { _is_cdp = is_cdp; }
    std::string& GetStoragePath() { return _storage_path; }
    void SetStoragePath(const std::string& path) { _storage_path = path; }
    const std::vector<CdpVirtLunInfo>& GetVolumes() const { return _vol_list; }
    void SetVolumes(const std::vector<CdpVirtLunInfo>& volumes) { _vol_list = volumes; }

private:
    std::string _backup_client_uuid;
    uint64_t _start_time;
    uint64_t _end_time;
    bool _is_cdp;
    std::string _storage_path;
    std::vector<CdpVirtLunInfo> _vol_list;
};

// Load requires "task_id" and the array "virt_lun_list" of objects with
// "volume_name" and "lun_path".
class CdpMsgC2DCreateVirtLunAck : public ozm::OzmAckMsg {
public:
    CdpMsgC2DCreateVirtLunAck();
    virtual ~CdpMsgC2DCreateVirtLunAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }
    const std::vector<CdpVirtLunInfo>& GetVirtLunList() const { return _virt_lun_list; }
    void SetVirtLunList(const std::vector<CdpVirtLunInfo>& list) { _virt_lun_list = list; }

private:
    int _task_id;
    std::vector<CdpVirtLunInfo> _virt_lun_list;
};

// Load requires the array "virt_lun_list" as in CdpMsgC2DCreateVirtLunAck.
class CdpMsgC2DDeleteVirtLun : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DDeleteVirtLun();
    virtual ~CdpMsgC2DDeleteVirtLun();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::vector<CdpVirtLunInfo>& GetVirtLunList() const { return _virt_lun_list; }
    void SetVirtLunList(const std::vector<CdpVirtLunInfo>& list) { _virt_lun_list = list; }

private:
    std::vector<CdpVirtLunInfo> _virt_lun_list;
};

// The control header alone (Load and Save are the header's).
class CdpMsgC2DCheckVirtLun : public ozm::OzmCtrlMessage {};

// Load requires "task_id" and "status".
class CdpMsgC2DCheckVirtLunAck : public ozm::OzmAckMsg {
public:
    CdpMsgC2DCheckVirtLunAck();
    virtual ~CdpMsgC2DCheckVirtLunAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }
    int GetStatus() const { return _status; }
    void SetStatus(int status) { _status = status; }

private:
    int _task_id;
    int _status;
};

// "lv_list" (client_uuid, JSON number backup_time, volume_name) and
// "lun_list" (JSON numbers task_id and time_point, volume_name) are read
// only when they are arrays.
class CdpMsgC2DDeactivateLvs : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DDeactivateLvs();
    virtual ~CdpMsgC2DDeactivateLvs();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    std::vector<CdpInitVolKey>& GetLvList() { return _vol_list; }
    void SetLvList(const std::vector<CdpInitVolKey>& list) { _vol_list = list; }
    std::vector<CdpVirtLunKey>& GetVirtLunList() { return _lun_list; }
    void SetVirtLunList(const std::vector<CdpVirtLunKey>& list) { _lun_list = list; }

private:
    std::vector<CdpInitVolKey> _vol_list;
    std::vector<CdpVirtLunKey> _lun_list;
};

// Load requires the arrays "ip_list" (objects with "ip") and "dev_list"
// (objects with "dev_path").
class CdpMsgC2DCreateiSCSITarget : public ozm::OzmCtrlMessage {
public:
    CdpMsgC2DCreateiSCSITarget();
    virtual ~CdpMsgC2DCreateiSCSITarget();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    const std::vector<std::string>& GetInitiatorIPList() const { return _initiator_ip_list; }
    void SetInitiatorIPList(const std::vector<std::string>& list) { _initiator_ip_list = list; }
    const std::vector<std::string>& GetDevList() const { return _dev_list; }
    void SetDevList(const std::vector<std::string>& list) { _dev_list = list; }

private:
    std::vector<std::string> _initiator_ip_list;
    std::vector<std::string> _dev_list;
};

// The control header alone (Load and Save are the header's).
class CdpMsgC2DDeleteiSCSITarget : public ozm::OzmCtrlMessage {};

}  // namespace cdp

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_C2D_MESSAGE_H
