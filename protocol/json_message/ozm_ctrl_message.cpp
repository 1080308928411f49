/*
 * Converts the two message headers between member fields and the JSON root held by the base class.
 * Load has the base parse the text and replace the root, then copies keys into fields; Save writes
 * the fields into that root, then has the base turn all of it into text. A derived message
 * therefore reads its own keys after the header's Load and puts them before its Save.
 */
#include "protocol/json_message/ozm_ctrl_message.h"

#include "libbasic/bl_log.h"

namespace ozm {

OzmCtrlMessage::OzmCtrlMessage()
    : _sequence_num(0), _ctrl_type(0), _ctrl_code(0), _task_id(-1), _is_force(0) {}

OzmCtrlMessage::~OzmCtrlMessage() {}

bool OzmCtrlMessage::Load(const std::string& json_str) {
    return Guarded("OzmCtrlMessage::Load", [&]() {
        if (!OzmJsonMessage::Load(json_str)) return false;
        unsigned long sequence = 0;
        // GetNum fills its argument by reference, so a local of exactly the instantiated type is
        // needed; a text of "-1" or less usual numbers aside, absence resets a reused message to
        // 0.
        _sequence_num = GetNum<unsigned long>("sequence", sequence) ? sequence : 0;
        // Failing here undoes nothing: root and sequence already come from the new text, while the
        // later fields keep their earlier values.
        if (!GetNum<int>("control_type", _ctrl_type)) {
            TraceLog(__FILE__, __LINE__, "Load", "control_type not found");
            return false;
        }
        if (!GetNum<int>("control_code", _ctrl_code)) {
            TraceLog(__FILE__, __LINE__, "Load", "control_code not found");
            return false;
        }
        // Only a JSON string counts, so the number 7 gives "admin", whereas an empty string is
        // kept.
        if (!GetString("user_uuid", _user_uuid)) _user_uuid = "admin";
        if (!GetNum<int>("task_id", _task_id)) _task_id = -1;
        if (!GetNum<int>("is_force", _is_force)) _is_force = 0;
        return true;
    });
}

bool OzmCtrlMessage::Save(std::string& json_str) {
    return Guarded("OzmCtrlMessage::Save", [&]() {
        PutNum<unsigned long>("sequence", _sequence_num);
        PutNum<int>("control_type", _ctrl_type);
        PutNum<int>("control_code", _ctrl_code);
        PutString("user_uuid", _user_uuid);
        PutNum<int>("task_id", _task_id);
        PutNum<int>("is_force", _is_force);
        // Must come last, since keys put after it would miss the text; loaded keys not overwritten
        // above are written out again.
        return OzmJsonMessage::Save(json_str);
    });
}

OzmAckMsg::OzmAckMsg() : _sequence_num(0), _error_code(0), _operation_id(-1) {}

OzmAckMsg::~OzmAckMsg() {}

bool OzmAckMsg::Load(const std::string& json_str) {
    return Guarded("OzmAckMsg::Load", [&]() {
        if (!OzmJsonMessage::Load(json_str)) return false;
        unsigned long sequence = 0;
        _sequence_num = GetNum<unsigned long>("sequence", sequence) ? sequence : 0;
        if (!GetNum<int>("error_code", _error_code)) {
            TraceLog(__FILE__, __LINE__, "Load", "error_code not found");
            return false;
        }
        long operation_id = 0;
        _operation_id = GetNum<long>("operation_id", operation_id) ? operation_id : 0;
        return true;
    });
}

bool OzmAckMsg::Save(std::string& json_str) {
    return Guarded("OzmAckMsg::Save", [&]() {
        PutNum<unsigned long>("sequence", _sequence_num);
        PutNum<int>("error_code", _error_code);
        PutNum<long>("operation_id", _operation_id);
        PutString("data", _data);
        return OzmJsonMessage::Save(json_str);
    });
}

}  // namespace ozm
