/*
 * Reads and writes the messages that start, stop and finish tasks, report faults and progress, and
 * acknowledge a start. A Load hands the text to its base class first, which parses it, and then
 * takes its own members from the resulting document. A Save runs the other way: own members go
 * into the document first, and the base Save comes last because it produces the text. The backup
 * and recovery starts add a further layer on the common start task. Lists are appended to while
 * loading, so a message should be loaded into a fresh object.
 */
#include "protocol/json_message/cdp/cdp_json_message.h"

#include "protocol/json_message/cdp/cdp_json_member.h"

#include <cstring>

#include "libbasic/bl_log.h"
#include "libbasic/bl_util.h"

namespace cdp {

namespace {

using json_member::ElementRefused;
using json_member::ListOrNull;
using json_member::MemberText;

// "break_point" as a new object; its offset is a decimal string.
Json::Value BreakPoint(const std::string& volume, uint64_t offset) {
    Json::Value break_point(Json::objectValue);
    break_point["volume_name"] = volume;
    // ReadBreakPoint turns this text back with the same number type, so the two must change
    // together: 4096 leaves as "4096" and returns as 4096.
    break_point["offset"] = bl::BlUtil::BlNumToString<unsigned long>(offset);
    return break_point;
}

// Reads "break_point" (required to be an object) into volume and offset.
bool ReadBreakPoint(const ozm::OzmJsonMessage& message, std::string& volume, uint64_t& offset) {
    Json::Value break_point;
    // Only the object itself is required. An empty object passes, since MemberText reads a missing
    // member as empty text, and the volume name then comes out empty.
    if (!message.GetObject("break_point", break_point)) return false;
    std::string name;
    std::string offset_text;
    if (!MemberText(break_point, "volume_name", name)) {
        TraceLog(__FILE__, __LINE__, "Load", "break_point volume_name is not a text");
        return false;
    }
    // The text rule also takes a JSON number, so an offset sent as 4096 or as "4096" ends in the
    // same text.
    if (!MemberText(break_point, "offset", offset_text)) {
        TraceLog(__FILE__, __LINE__, "Load", "break_point offset is not a text");
        return false;
    }
    // The outputs are set only after both members were read, so a refused break point leaves the
    // caller's values as they were.
    volume = name;
    offset = bl::BlUtil::BlStringToNum<unsigned long>(offset_text);
    return true;
}

}  // namespace

// ---------------------------------------------------------- CdpMsgC2AStartTask

CdpMsgC2AStartTask::CdpMsgC2AStartTask()
    : _task_type(0),
      _task_mode(0),
      _object_type(0),
      _module_type(OZM_MT_CDP),
      _bp_offset(0),
      _start_time(0),
      _storage_server_port(-1) {}

CdpMsgC2AStartTask::~CdpMsgC2AStartTask() {}

// The base Load must run before any getter, because the getters look into the document it parses.
// The four type and mode numbers and break_point are required; the other members fall back to a
// default. A false result can come after some members were already assigned, so the fields of a
// message that failed to load are not a consistent set.
bool CdpMsgC2AStartTask::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2AStartTask::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        // Clearing matters when the object already holds a value: a member missing from this text
        // must not keep the old one.
        if (!GetString("client_uuid", _client_uuid)) _client_uuid.clear();
        if (!GetNum<int>("task_type", _task_type)) return false;
        if (!GetNum<int>("task_mode", _task_mode)) return false;
        if (!GetNum<int>("object_type", _object_type)) return false;
        if (!GetNum<int>("module_type", _module_type)) return false;
        if (!ReadBreakPoint(*this, _bp_volume, _bp_offset)) return false;
        unsigned long start_time = 0;
        _start_time = GetNum<unsigned long>("start_time", start_time) ? start_time : 0;
        if (!GetString("storage_path", _storage_path)) _storage_path.clear();
        if (!GetString("storage_server_ip", _storage_server_ip)) _storage_server_ip.clear();
        // This fallback differs from the constructor's -1: a message that was neither loaded nor
        // given a port keeps -1, and Save puts that, while a loaded one without a readable port
        // gets 9002.
        if (!GetNum<int>("storage_server_port", _storage_server_port)) _storage_server_port = 9002;
        return true;
    });
}

bool CdpMsgC2AStartTask::Save(std::string& json_str) {
    return Guarded("CdpMsgC2AStartTask::Save", [&]() {
        PutString("client_uuid", _client_uuid);
        PutNum<int>("task_type", _task_type);
        PutNum<int>("task_mode", _task_mode);
        PutNum<int>("object_type", _object_type);
        PutNum<int>("module_type", _module_type);
        // Put even when no break point was set, with an empty volume name and offset "0", because
        // Load refuses a text without the object.
        PutObject("break_point", BreakPoint(_bp_volume, _bp_offset));
        PutNum<unsigned long>("start_time", _start_time);
        PutString("storage_path", _storage_path);
        PutString("storage_server_ip", _storage_server_ip);
        PutNum<int>("storage_server_port", _storage_server_port);
        return OzmCtrlMessage::Save(json_str);
    });
}

// ---------------------------------------------------- CdpMsgC2AStartBackupTask

CdpMsgC2AStartBackupTask::CdpMsgC2AStartBackupTask() : _is_cdp(false) {}

CdpMsgC2AStartBackupTask::~CdpMsgC2AStartBackupTask() {}

// The common start members are read first, so a failure there ends the Load before the volume list
// is touched. Both is_cdp and volumes are required on top of them.
bool CdpMsgC2AStartBackupTask::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2AStartBackupTask::Load", [&]() {
        if (!CdpMsgC2AStartTask::Load(json_str)) return false;
        if (!GetBool("is_cdp", _is_cdp)) return false;
        Json::Value volumes;
        if (!GetArray("volumes", volumes)) return false;
        for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
            std::string name;
            if (!MemberText(volumes[i], "volume_name", name)) {
                ElementRefused("volumes", i, "volume_name");
                return false;
            }
            // Elements without a name are dropped, not refused: a list of one named element and
            // one empty object loads as one volume. A name that is itself an array or object still
            // fails the whole Load.
            if (!name.empty()) _volume_list.push_back(name);
        }
        return true;
    });
}

bool CdpMsgC2AStartBackupTask::Save(std::string& json_str) {
    return Guarded("CdpMsgC2AStartBackupTask::Save", [&]() {
        PutBool("is_cdp", _is_cdp);
        Json::Value volumes(Json::arrayValue);
        for (const std::string& name : _volume_list) {
            Json::Value element(Json::objectValue);
            element["volume_name"] = name;
            volumes.append(element);
        }
        // An empty list is handed on as null, so the member is still put into the document, but
        // without an array.
        PutArray("volumes", ListOrNull(volumes));
        return CdpMsgC2AStartTask::Save(json_str);
    });
}

// --------------------------------------------------- CdpMsgC2AStartRecoverTask

CdpMsgC2AStartRecoverTask::CdpMsgC2AStartRecoverTask() : _recover_type(0), _rebuild_flag(0) {}

CdpMsgC2AStartRecoverTask::~CdpMsgC2AStartRecoverTask() {}

// Reads in two stages: the common start members, recover_type, target_name and the volumes for
// every object type, then the rebuild flag and disk pairs for OZM_OBJECT_OS alone. A missing
// recover_type counts as 0 and a missing target_name as empty, while a missing volume list fails.
bool CdpMsgC2AStartRecoverTask::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2AStartRecoverTask::Load", [&]() {
        if (!CdpMsgC2AStartTask::Load(json_str)) return false;
        if (!GetNum<int>("recover_type", _recover_type)) _recover_type = 0;
        if (!GetString("target_name", _target_name)) _target_name.clear();
        Json::Value volumes;
        if (!GetArray("volumes", volumes)) return false;
        for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
            CdpRecoverVolumeInfo volume;
            // Unlike in the backup list, an element without a target or source path is kept, with
            // the missing text empty, so users of the list can meet empty strings.
            if (!MemberText(volumes[i], "target_volume", volume.target_volume)) {
                ElementRefused("volumes", i, "target_volume");
                return false;
            }
            if (!MemberText(volumes[i], "data_source_path", volume.data_source_path)) {
                ElementRefused("volumes", i, "data_source_path");
                return false;
            }
            _volume_list.push_back(volume);
        }
        // Relies on the base Load above having filled _object_type. For other types the Load
        // succeeds here, and the rebuild flag and disk list keep what they held, which in a fresh
        // message is 0 and an empty list.
        if (_object_type != OZM_OBJECT_OS) return true;
        if (!GetNum<int>("rebuild_flag", _rebuild_flag)) {
            TraceLog(__FILE__, __LINE__, "Load", "rebuild_flag not found");
            return false;
        }
        Json::Value disks;
        // Required for OZM_OBJECT_OS just like the rebuild flag. A pair lacking one of its names
        // is still kept, with that name empty; only a name that is an array or object is refused.
        if (!GetArray("recovery_disk_list", disks)) return false;
        for (Json::ArrayIndex i = 0; i < disks.size(); ++i) {
            CdpRecoveryDiskPair pair;
            if (!MemberText(disks[i], "source_disk_name", pair.source_disk_name)) {
                ElementRefused("recovery_disk_list", i, "source_disk_name");
                return false;
            }
            if (!MemberText(disks[i], "target_disk_name", pair.target_disk_name)) {
                ElementRefused("recovery_disk_list", i, "target_disk_name");
                return false;
            }
            _recovery_disk_list.push_back(pair);
        }
        return true;
    });
}

bool CdpMsgC2AStartRecoverTask::Save(std::string& json_str) {
    return Guarded("CdpMsgC2AStartRecoverTask::Save", [&]() {
        PutNum<int>("recover_type", _recover_type);
        PutString("target_name", _target_name);
        // Put for every object type, as is the disk list below, although Load reads the two only
        // for OZM_OBJECT_OS and ignores them otherwise.
        PutNum<int>("rebuild_flag", _rebuild_flag);
        Json::Value volumes(Json::arrayValue);
        for (const CdpRecoverVolumeInfo& volume : _volume_list) {
            Json::Value element(Json::objectValue);
            element["target_volume"] = volume.target_volume;
            element["data_source_path"] = volume.data_source_path;
            volumes.append(element);
        }
        PutArray("volumes", ListOrNull(volumes));
        Json::Value disks(Json::arrayValue);
        for (const CdpRecoveryDiskPair& pair : _recovery_disk_list) {
            Json::Value element(Json::objectValue);
            element["source_disk_name"] = pair.source_disk_name;
            element["target_disk_name"] = pair.target_disk_name;
            disks.append(element);
        }
        PutArray("recovery_disk_list", ListOrNull(disks));
        return CdpMsgC2AStartTask::Save(json_str);
    });
}

// ----------------------------------------------------------- CdpMsgC2AStopTask

CdpMsgC2AStopTask::CdpMsgC2AStopTask() {}

CdpMsgC2AStopTask::~CdpMsgC2AStopTask() {}

// The message has no members of its own, so success depends on the control header alone.
bool CdpMsgC2AStopTask::Load(const std::string& json_str) { return OzmCtrlMessage::Load(json_str); }

bool CdpMsgC2AStopTask::Save(std::string& json_str) { return OzmCtrlMessage::Save(json_str); }

// --------------------------------------------------------- CdpMsgA2CFinishTask

CdpMsgA2CFinishTask::CdpMsgA2CFinishTask() : _error_code(0) {}

CdpMsgA2CFinishTask::~CdpMsgA2CFinishTask() {}

bool CdpMsgA2CFinishTask::Load(const std::string& json_str) {
    return Guarded("CdpMsgA2CFinishTask::Load", [&]() {
        // The order of the two operands matters: GetNum reads from the document that the header's
        // Load has just parsed. A refused header leaves _error_code untouched, and a missing code
        // fails the message instead of counting as 0, which would look like the constructor's
        // value.
        return OzmCtrlMessage::Load(json_str) && GetNum<int>("error_code", _error_code);
    });
}

bool CdpMsgA2CFinishTask::Save(std::string& json_str) {
    return Guarded("CdpMsgA2CFinishTask::Save", [&]() {
        PutNum<int>("error_code", _error_code);
        return OzmCtrlMessage::Save(json_str);
    });
}

// ------------------------------------------------- CdpMsgA2CNotifyRtTransFault

CdpMsgA2CNotifyRtTransFault::CdpMsgA2CNotifyRtTransFault() {}

CdpMsgA2CNotifyRtTransFault::~CdpMsgA2CNotifyRtTransFault() {}

// Carries the control header and no error code, in contrast to CdpMsgA2CNotifyRtMonitorFault,
// whose Load insists on one.
bool CdpMsgA2CNotifyRtTransFault::Load(const std::string& json_str) { return OzmCtrlMessage::Load(json_str); }

bool CdpMsgA2CNotifyRtTransFault::Save(std::string& json_str) { return OzmCtrlMessage::Save(json_str); }

// ----------------------------------------------- CdpMsgA2CNotifyRtMonitorFault

CdpMsgA2CNotifyRtMonitorFault::CdpMsgA2CNotifyRtMonitorFault() : _error_code(0) {}

CdpMsgA2CNotifyRtMonitorFault::~CdpMsgA2CNotifyRtMonitorFault() {}

bool CdpMsgA2CNotifyRtMonitorFault::Load(const std::string& json_str) {
    return Guarded("CdpMsgA2CNotifyRtMonitorFault::Load", [&]() {
        // The code is required here as well, so a caller that gets true can rely on _error_code
        // coming from this text and not from the constructor.
        return OzmCtrlMessage::Load(json_str) && GetNum<int>("error_code", _error_code);
    });
}

bool CdpMsgA2CNotifyRtMonitorFault::Save(std::string& json_str) {
    return Guarded("CdpMsgA2CNotifyRtMonitorFault::Save", [&]() {
        PutNum<int>("error_code", _error_code);
        return OzmCtrlMessage::Save(json_str);
    });
}

// ----------------------------------------------------------- CdpMsgA2CProgress

CdpMsgA2CProgress::CdpMsgA2CProgress() : _task_id(-1), _speed(0.0), _offset(0) {}

CdpMsgA2CProgress::~CdpMsgA2CProgress() {}

// Starts from OzmJsonMessage and not from the control header, so no header is read or required.
// That leaves task_id as the one member that must be present; volume, speed and offset fall back
// to empty or zero, so a report without them still loads.
bool CdpMsgA2CProgress::Load(const std::string& json_str) {
    return Guarded("CdpMsgA2CProgress::Load", [&]() {
        if (!OzmJsonMessage::Load(json_str)) return false;
        if (!GetNum<int>("task_id", _task_id)) return false;
        if (!GetString("cur_volume", _cur_volume)) _cur_volume.clear();
        if (!GetNum<double>("speed", _speed)) _speed = 0.0;
        unsigned long offset = 0;
        _offset = GetNum<unsigned long>("offset", offset) ? offset : 0;
        return true;
    });
}

bool CdpMsgA2CProgress::Save(std::string& json_str) {
    return Guarded("CdpMsgA2CProgress::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        PutString("cur_volume", _cur_volume);
        PutNum<double>("speed", _speed);
        PutNum<unsigned long>("offset", _offset);
        // Matches Load by going straight to the plain JSON message; calling a header's Save here
        // would add members that Load does not ask for.
        return OzmJsonMessage::Save(json_str);
    });
}

// ---------------------------------------------------------- CdpMsgStartTaskAck

CdpMsgStartTaskAck::CdpMsgStartTaskAck() : _start_time(0) {}

CdpMsgStartTaskAck::~CdpMsgStartTaskAck() {}

bool CdpMsgStartTaskAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgStartTaskAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        unsigned long start_time = 0;
        // A missing start_time is no failure and leaves the member alone, unlike the start
        // messages, which reset theirs to 0. In a fresh object the result is the same 0, but an
        // object with an earlier time keeps it.
        if (GetNum<unsigned long>("start_time", start_time)) _start_time = start_time;
        return true;
    });
}

bool CdpMsgStartTaskAck::Save(std::string& json_str) {
    return Guarded("CdpMsgStartTaskAck::Save", [&]() {
        PutNum<unsigned long>("start_time", _start_time);
        return OzmAckMsg::Save(json_str);
    });
}

// ---------------------------------------------------------- CdpMsgA2DStartTask

CdpMsgA2DStartTask::CdpMsgA2DStartTask()
    : _task_type(0),
      _task_mode(0),
      _is_cdp(false),
      _module_type(0),
      _kernel_link(false),
      _object_type(0),
      _start_time(0),
      _bp_offset(0),
      _client_kernel_version(0) {}

CdpMsgA2DStartTask::~CdpMsgA2DStartTask() {}

// The type, mode, is_cdp, module_type and kernel_link members are required in every case. What
// else is required depends on kernel_link, so that flag has to be read before the block that tests
// it. The members after the block are optional and fall back to 0 or empty.
bool CdpMsgA2DStartTask::Load(const std::string& json_str) {
    return Guarded("CdpMsgA2DStartTask::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        if (!GetNum<int>("task_type", _task_type)) return false;
        if (!GetNum<int>("task_mode", _task_mode)) return false;
        if (!GetBool("is_cdp", _is_cdp)) return false;
        if (!GetNum<int>("module_type", _module_type)) return false;
        if (!GetBool("kernel_link", _kernel_link)) return false;
        // With kernel_link set, object_type, break_point and volumes are not even looked at, so a
        // text without them loads and one with them has them ignored. The matching fields then
        // keep their earlier values, which in a fresh message are zero or empty.
        if (!_kernel_link) {
            if (!GetNum<int>("object_type", _object_type)) return false;
            if (!ReadBreakPoint(*this, _bp_volume, _bp_offset)) return false;
            Json::Value volumes;
            // A missing list is accepted here, whereas the backup start task refuses one. Once the
            // array is there, though, each element must be readable, and the first bad one fails
            // the Load with the volumes before it already appended.
            if (GetArray("volumes", volumes)) {
                for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
                    CdpBackupVolumeInfo volume;
                    std::string size_text;
                    if (!MemberText(volumes[i], "vol_name", volume.vol_name)) {
                        ElementRefused("volumes", i, "vol_name");
                        return false;
                    }
                    if (!MemberText(volumes[i], "vol_size", size_text)) {
                        ElementRefused("volumes", i, "vol_size");
                        return false;
                    }
                    // The size passes through text, so 1048576 and "1048576" both give 1048576. An
                    // element without vol_size is not refused; its empty text goes into the same
                    // conversion.
                    volume.vol_size = bl::BlUtil::BlStringToNum<unsigned long>(size_text);
                    _vol_list.push_back(volume);
                }
            }
        }
        unsigned long start_time = 0;
        _start_time = GetNum<unsigned long>("start_time", start_time) ? start_time : 0;
        if (!GetNum<int>("client_kernel_version", _client_kernel_version)) _client_kernel_version = 0;
        if (!GetString("storage_path", _storage_path)) _storage_path.clear();
        if (!GetString("partition_info", _partition_info)) _partition_info.clear();
        return true;
    });
}

// Puts the same members whatever kernel_link says, including the object type, break point and
// volumes that Load skips when the flag is set. The reader's choice therefore rests on the flag,
// not on which members are present.
bool CdpMsgA2DStartTask::Save(std::string& json_str) {
    return Guarded("CdpMsgA2DStartTask::Save", [&]() {
        PutNum<int>("task_type", _task_type);
        PutNum<int>("task_mode", _task_mode);
        PutNum<int>("module_type", _module_type);
        PutNum<int>("object_type", _object_type);
        PutNum<unsigned long>("start_time", _start_time);
        PutBool("is_cdp", _is_cdp);
        PutBool("kernel_link", _kernel_link);
        PutObject("break_point", BreakPoint(_bp_volume, _bp_offset));
        PutNum<int>("client_kernel_version", _client_kernel_version);
        PutString("storage_path", _storage_path);
        PutString("partition_info", _partition_info);
        Json::Value volumes(Json::arrayValue);
        for (const CdpBackupVolumeInfo& volume : _vol_list) {
            Json::Value element(Json::objectValue);
            // The keys are vol_name and vol_size here, not volume_name as in the backup start
            // task, so the element code of the two messages cannot be shared as it is.
            element["vol_name"] = volume.vol_name;
            element["vol_size"] = bl::BlUtil::BlNumToString<unsigned long>(volume.vol_size);
            volumes.append(element);
        }
        PutArray("volumes", ListOrNull(volumes));
        return OzmCtrlMessage::Save(json_str);
    });
}

// ------------------------------------------------------- CdpMsgA2DStartTaskAck

CdpMsgA2DStartTaskAck::CdpMsgA2DStartTaskAck() {}

CdpMsgA2DStartTaskAck::~CdpMsgA2DStartTaskAck() {}

bool CdpMsgA2DStartTaskAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgA2DStartTaskAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        // Takes an acknowledgement without partition_info as one with an empty text, which is what
        // Save relies on when it leaves the member out.
        if (!GetString("partition_info", _partition_info)) _partition_info.clear();
        return true;
    });
}

bool CdpMsgA2DStartTaskAck::Save(std::string& json_str) {
    return Guarded("CdpMsgA2DStartTaskAck::Save", [&]() {
        // An empty text is not put into the document at all. Load gives the same empty result for
        // a missing member, so nothing is lost between the two sides.
        if (!_partition_info.empty()) PutString("partition_info", _partition_info);
        return OzmAckMsg::Save(json_str);
    });
}

// --------------------------------------------------------- CdpMsgA2DFinishTask

CdpMsgA2DFinishTask::CdpMsgA2DFinishTask() : _error_code(0) {}

CdpMsgA2DFinishTask::~CdpMsgA2DFinishTask() {}

bool CdpMsgA2DFinishTask::Load(const std::string& json_str) {
    return Guarded("CdpMsgA2DFinishTask::Load", [&]() {
        // True needs both a readable header and an error code; the && stops at a refused header,
        // before the code is looked up and with _error_code unchanged.
        return OzmCtrlMessage::Load(json_str) && GetNum<int>("error_code", _error_code);
    });
}

bool CdpMsgA2DFinishTask::Save(std::string& json_str) {
    return Guarded("CdpMsgA2DFinishTask::Save", [&]() {
        PutNum<int>("error_code", _error_code);
        return OzmCtrlMessage::Save(json_str);
    });
}

// --------------------------------------------------------- CdpMsgA2DStartTrans

CdpMsgA2DStartTrans::CdpMsgA2DStartTrans() : _offset(0), _local_vol_size(0) {}

CdpMsgA2DStartTrans::~CdpMsgA2DStartTrans() {}

// Only the control header can make this Load fail by its absence. The path and both numbers are
// optional, so true does not prove that a volume was named; a caller that needs the path has to
// test it for being empty.
bool CdpMsgA2DStartTrans::Load(const std::string& json_str) {
    return Guarded("CdpMsgA2DStartTrans::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        if (!GetString("volume_path", _volume_path)) _volume_path.clear();
        unsigned long number = 0;
        // Both numbers go through one local. The conditional picks 0 whenever the read fails, so a
        // missing offset resets the field instead of leaving an earlier value in it.
        _offset = GetNum<unsigned long>("offset", number) ? number : 0;
        number = 0;
        _local_vol_size = GetNum<unsigned long>("local_vol_size", number) ? number : 0;
        return true;
    });
}

bool CdpMsgA2DStartTrans::Save(std::string& json_str) {
    return Guarded("CdpMsgA2DStartTrans::Save", [&]() {
        PutString("volume_path", _volume_path);
        PutNum<unsigned long>("offset", _offset);
        PutNum<unsigned long>("local_vol_size", _local_vol_size);
        return OzmCtrlMessage::Save(json_str);
    });
}

}  // namespace cdp
