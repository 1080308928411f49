// The two header bases of the message catalogue: the control header carried by
// every order, report and request (frame message type 2), and the
// acknowledgement header carried by every answer (frame message type 3).
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_CTRL_MESSAGE_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_CTRL_MESSAGE_H

#include <cstdint>
#include <string>

#include "protocol/json_message/ozm_json_message.h"

namespace ozm {

// Keys "sequence", "control_type", "control_code", "user_uuid", "task_id",
// "is_force". Load requires "control_type" and "control_code"; the others
// fall back to 0, "admin", -1 and 0.
class OzmCtrlMessage : public OzmJsonMessage {
public:
    OzmCtrlMessage();
    virtual ~OzmCtrlMessage();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    uint64_t GetSequence() const { return _sequence_num; }
    void SetSequence(uint64_t sequence) { _sequence_num = sequence; }
    int GetCtrlType() const { return _ctrl_type; }
    void SetCtrlType(int type) { _ctrl_type = type; }
    int GetCtrlCode() const { return _ctrl_code; }
    void SetCtrlCode(int code) { _ctrl_code = code; }
    const std::string& GetUserUUID() const { return _user_uuid; }
    void SetUserUUID(const std::string& uuid) { _user_uuid = uuid; }
    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }
    // Only the value 1 counts as set.
    bool IsForce() const { return _is_force == 1; }
    void SetForceFlag(int force_flag) { _is_force = force_flag; }

protected:
    uint64_t _sequence_num;
    int _ctrl_type;
    int _ctrl_code;
    std::string _user_uuid;
    int _task_id;
    int _is_force;
};

// Keys "sequence", "error_code", "operation_id", "data". Load requires
// "error_code", reads "operation_id" with the fallback 0 (a new message holds
// -1) and does not read "data".
class OzmAckMsg : public OzmJsonMessage {
public:
    OzmAckMsg();
    virtual ~OzmAckMsg();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    uint64_t GetSequence() const { return _sequence_num; }
    void SetSequence(uint64_t sequence) { _sequence_num = sequence; }
    int GetErrorCode() const { return _error_code; }
    void SetErrorCode(int error_code) { _error_code = error_code; }
    int64_t GetOperationID() const { return _operation_id; }
    void SetOperationID(int64_t op_id) { _operation_id = op_id; }
    void SetData(const std::string& data) { _data = data; }

protected:
    uint64_t _sequence_num;
    int _error_code;
    int64_t _operation_id;
    std::string _data;
};

}  // namespace ozm

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_CTRL_MESSAGE_H
