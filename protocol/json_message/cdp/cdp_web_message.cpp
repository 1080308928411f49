/*
 * Converts task, acknowledgement, storage and backup-point messages between JSON text and typed
 * fields. A Load first calls the Load of its base class, which parses the text into the document
 * held by the message object; the Get calls then read from that document, so they have no meaning
 * before it. The backup and recovery orders go through CdpWebMsgCreateTask and from there to the
 * control header, so three levels read the same document. Save runs the other way: the class puts
 * its own members and leaves the base Save, which produces the text, for last. Lists are appended
 * to rather than replaced, so a Load belongs on a new message, and one that returned false should
 * be dropped because it may be partly filled.
 */
#include "protocol/json_message/cdp/cdp_web_message.h"

#include "libbasic/bl_log.h"
#include "libbasic/bl_util.h"
#include "protocol/json_message/cdp/cdp_json_member.h"

namespace cdp {

using json_member::ElementRefused;
using json_member::ListOrNull;
using json_member::MemberInt;
using json_member::MemberInt32;
using json_member::MemberText;
using json_member::ValueText;

namespace {

// The trace carries the line of this helper and not that of the caller, so the text passed in has
// to name what was missing. The fixed "%s" keeps a percent sign in that text from being read as a
// format.
void LoadFailed(const char* text) { TraceLog(__FILE__, __LINE__, "Load", "%s", text); }

// Reads the text member into `text`; a member that has no text form is
// refused with a trace line.
bool ElementText(const Json::Value& element, const char* list, Json::ArrayIndex index, const char* member,
                 std::string& text) {
    // An absent member is not a failure here: it gives empty text, so callers cannot tell it from
    // an empty string.
    if (MemberText(element, member, text)) return true;
    ElementRefused(list, index, member);
    return false;
}

}  // namespace

// ---------------------------------------------------------- CdpMsgCreateTaskAck

CdpMsgCreateTaskAck::CdpMsgCreateTaskAck() : _task_id(0) {}

CdpMsgCreateTaskAck::~CdpMsgCreateTaskAck() {}

bool CdpMsgCreateTaskAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgCreateTaskAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        // The result is ignored on purpose of the return value: an acknowledgement without
        // "task_id" still loads, unlike the orders below, which refuse a missing required member.
        GetNum<int>("task_id", _task_id);
        return true;
    });
}

bool CdpMsgCreateTaskAck::Save(std::string& json_str) {
    return Guarded("CdpMsgCreateTaskAck::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        // Has to stay the last step: a member put after this call would not be in json_str.
        return OzmAckMsg::Save(json_str);
    });
}

// ---------------------------------------------------------- CdpWebMsgCreateTask

CdpWebMsgCreateTask::CdpWebMsgCreateTask()
    : _task_type(0), _start_time(0), _strategy_id(0), _is_cdp(false), _object_type(0), _module_type(OZM_MT_CDP) {}

CdpWebMsgCreateTask::~CdpWebMsgCreateTask() {}

// Puts a backslash before each apostrophe and copies every other character as it is. For example
// O'Brien, seven characters, becomes O\'Brien with eight. The reserve covers a name without
// apostrophes; each apostrophe adds one character beyond it.
std::string CdpWebMsgCreateTask::ConvertTaskName(const std::string& name) {
    std::string converted;
    converted.reserve(name.size());
    for (char c : name) {
        if (c == '\'') converted += '\\';
        converted += c;
    }
    return converted;
}

// Reads the part shared by backup and recovery orders. Only "task_type" and "is_cdp_enable" are
// required besides what the control header asks for; the other numbers get a fixed default when
// absent, so no earlier value survives in them.
bool CdpWebMsgCreateTask::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgCreateTask::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        std::string name;
        // The name is converted only when the text has one; without "task_name" the field keeps
        // what it held.
        if (GetString("task_name", name)) _task_name = ConvertTaskName(name);
        if (!GetNum<int>("task_type", _task_type)) {
            LoadFailed("[CdpWebMsgCreateTask] task type expected");
            return false;
        }
        unsigned long start_time = 0;
        _start_time = GetNum<unsigned long>("start_time", start_time) ? start_time : 0;
        if (!GetNum<int>("strategy_id", _strategy_id)) _strategy_id = 0;
        // The flag travels as a number here, not as the JSON boolean "is_cdp" of the agent orders.
        // Only 1 switches it on: 0, 2 or -1 are accepted by Load but all give false.
        int is_cdp = 0;
        if (!GetNum<int>("is_cdp_enable", is_cdp)) {
            LoadFailed("[CdpWebMsgCreateTask] is_cdp_enable expected");
            return false;
        }
        _is_cdp = is_cdp == 1;
        if (!GetNum<int>("object_type", _object_type)) _object_type = 0;
        // Read from "module_type_params"; Save has to use the same key, or the value would fall
        // back to OZM_MT_CDP on the next Load.
        if (!GetNum<int>("module_type_params", _module_type)) _module_type = OZM_MT_CDP;
        return true;
    });
}

bool CdpWebMsgCreateTask::Save(std::string& json_str) {
    return Guarded("CdpWebMsgCreateTask::Save", [&]() {
        PutString("task_name", _task_name);
        PutNum<int>("task_type", _task_type);
        PutNum<unsigned long>("start_time", _start_time);
        PutNum<int>("strategy_id", _strategy_id);
        PutNum<int>("object_type", _object_type);
        PutNum<int>("module_type_params", _module_type);
        // Written as 1 or 0 because Load reads a number and compares it with 1.
        PutNum<int>("is_cdp_enable", _is_cdp ? 1 : 0);
        return OzmCtrlMessage::Save(json_str);
    });
}

// ---------------------------------------------------- CdpWebMsgCreateBackupTask

CdpWebMsgCreateBackupTask::CdpWebMsgCreateBackupTask() : _reserve_type(0), _reserve_number(0), _is_dedup(false) {}

CdpWebMsgCreateBackupTask::~CdpWebMsgCreateBackupTask() {}

// Reads the common order first, then the client, the storage, the retention settings and the
// volume ids. "is_dedup" and the array "volumes" are required, and each element of the array must
// have a numeric "volume_id".
bool CdpWebMsgCreateBackupTask::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgCreateBackupTask::Load", [&]() {
        if (!CdpWebMsgCreateTask::Load(json_str)) return false;
        // Neither result is checked, so an order without these two identifiers still loads and the
        // caller has to test for empty ones.
        GetString("client_uuid", _client_uuid);
        GetString("storage_uuid", _storage_uuid);
        int is_dedup = 0;
        if (!GetNum<int>("is_dedup", is_dedup)) {
            LoadFailed("[CdpWebMsgCreateBackupTask] is_dedup expected");
            return false;
        }
        _is_dedup = is_dedup == 1;
        Json::Value reserve;
        // There are two levels of default. Without the object both fields keep their values, 0 and
        // 0 in a new message. With the object, each missing member is filled separately: an object
        // holding only "type" 2 gives type 2 and number 7, and an empty object gives
        // RESERVER_TYPE_TIME and 7.
        if (GetObject("reserve_strategy", reserve)) {
            if (!MemberInt(reserve, "type", _reserve_type)) _reserve_type = RESERVER_TYPE_TIME;
            if (!MemberInt(reserve, "number", _reserve_number)) _reserve_number = 7;
        }
        Json::Value volumes;
        if (!GetArray("volumes", volumes)) return false;
        for (const Json::Value& element : volumes) {
            int volume_id = 0;
            if (!MemberInt(element, "volume_id", volume_id)) {
                LoadFailed("[CdpWebMsgCreateBackupTask] volume_id expected");
                return false;
            }
            // Ids keep the order of the array and duplicates are kept. If the second element has
            // no "volume_id", Load returns false while the first id is already in the list.
            _vol_list.push_back(volume_id);
        }
        return true;
    });
}

bool CdpWebMsgCreateBackupTask::Save(std::string& json_str) {
    return Guarded("CdpWebMsgCreateBackupTask::Save", [&]() {
        PutString("client_uuid", _client_uuid);
        PutString("storage_uuid", _storage_uuid);
        PutNum<int>("is_dedup", _is_dedup ? 1 : 0);
        // Both members are always written, so the defaults of Load do not apply to a saved text: a
        // new message saved and loaded again has type 0 and number 0, not 7.
        Json::Value reserve(Json::objectValue);
        reserve["type"] = _reserve_type;
        reserve["number"] = _reserve_number;
        PutObject("reserve_strategy", reserve);
        Json::Value volumes(Json::arrayValue);
        for (int volume_id : _vol_list) {
            Json::Value element(Json::objectValue);
            element["volume_id"] = volume_id;
            volumes.append(element);
        }
        PutArray("volumes", ListOrNull(volumes));
        return CdpWebMsgCreateTask::Save(json_str);
    });
}

// --------------------------------------------------- CdpWebMsgCreateRecoverTask

CdpWebMsgCreateRecoverTask::CdpWebMsgCreateRecoverTask()
    : _recover_type(0), _time_point(4294967295u), _rebuild_flag(0) {}

CdpWebMsgCreateRecoverTask::~CdpWebMsgCreateRecoverTask() {}

// Reads the common order, the recovery type, the time point and the volume pairs, and for a
// whole-system object also the rebuild flag and the disk pairs. Every check returns at once, so
// the fields read before a failure stay set.
bool CdpWebMsgCreateRecoverTask::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgCreateRecoverTask::Load", [&]() {
        if (!CdpWebMsgCreateTask::Load(json_str)) return false;
        // Two spellings of the key are accepted. "recovery_type" is tried first, and
        // "recover_type" is looked at only when that fails; with both present the first one
        // counts. Save writes "recovery_type" alone.
        if (!GetNum<int>("recovery_type", _recover_type) && !GetNum<int>("recover_type", _recover_type)) {
            LoadFailed("[CdpWebMsgCreateRecoverTask] recovery_type expected");
            return false;
        }
        // Both client identifiers are optional and are cleared when absent, so a missing one reads
        // as empty text instead of an earlier value.
        if (!GetString("backup_client_uuid", _backup_client_uuid)) _backup_client_uuid.clear();
        if (!GetNum<unsigned int>("time_point", _time_point)) {
            LoadFailed("[CdpWebMsgCreateRecoverTask] time_point expected");
            return false;
        }
        if (!GetString("recover_client_uuid", _recover_client_uuid)) _recover_client_uuid.clear();
        Json::Value volumes;
        if (!GetArray("volumes", volumes)) return false;
        for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
            const Json::Value& element = volumes[i];
            CdpWebRecoverVolume volume;
            // The size is read as text and converted afterwards, so it may arrive as a string or
            // as a number. The two volume ids, in contrast, are read directly as integers and are
            // required.
            std::string size_text;
            if (!MemberInt(element, "backup_volume", volume._backup_volume_id)) {
                LoadFailed("[CdpWebMsgCreateRecoverTask] backup_volume expected");
                return false;
            }
            if (!ElementText(element, "volumes", i, "backup_volume_name", volume._backup_volume) ||
                !ElementText(element, "volumes", i, "backup_volume_size", size_text)) {
                return false;
            }
            volume._backup_volume_size = bl::BlUtil::BlStringToNum<long>(size_text);
            if (!MemberInt(element, "recover_volume", volume._recover_volume_id)) {
                LoadFailed("[CdpWebMsgCreateRecoverTask] recover_volume expected");
                return false;
            }
            if (!ElementText(element, "volumes", i, "recover_volume_name", volume._recover_volume)) return false;
            // Reached only when all members of the element have been read, so the list never holds
            // a half-filled volume.
            _vol_list.push_back(volume);
        }
        // _object_type was set by the common Load above, which is why that call has to come first.
        // For any other object type the order is complete here, and the rebuild flag and disk list
        // keep their values even if the text contains them.
        if (_object_type != OZM_OBJECT_OS) return true;
        if (!GetNum<int>("rebuild_flag", _rebuild_flag)) {
            LoadFailed("rebuild_flag not found");
            return false;
        }
        Json::Value disks;
        if (!GetArray("recovery_disk_list", disks)) return false;
        for (Json::ArrayIndex i = 0; i < disks.size(); ++i) {
            CdpRecoveryDiskPair pair;
            if (!ElementText(disks[i], "recovery_disk_list", i, "source_disk_name", pair.source_disk_name) ||
                !ElementText(disks[i], "recovery_disk_list", i, "target_disk_name", pair.target_disk_name)) {
                return false;
            }
            _recovery_disk_list.push_back(pair);
        }
        return true;
    });
}

// Writes the rebuild flag and the disk list for every object type, although Load reads them only
// for OZM_OBJECT_OS. An order of another type can therefore have a null disk list and still load,
// but a null volume list makes Load fail for all types.
bool CdpWebMsgCreateRecoverTask::Save(std::string& json_str) {
    return Guarded("CdpWebMsgCreateRecoverTask::Save", [&]() {
        PutString("backup_client_uuid", _backup_client_uuid);
        PutString("recover_client_uuid", _recover_client_uuid);
        PutNum<unsigned int>("time_point", _time_point);
        PutNum<int>("recovery_type", _recover_type);
        PutNum<int>("rebuild_flag", _rebuild_flag);
        Json::Value volumes(Json::arrayValue);
        for (const CdpWebRecoverVolume& volume : _vol_list) {
            Json::Value element(Json::objectValue);
            element["backup_volume"] = volume._backup_volume_id;
            element["backup_volume_name"] = volume._backup_volume;
            // Written as a string, matching the text read in Load; the ids next to it stay JSON
            // numbers.
            element["backup_volume_size"] = bl::BlUtil::BlNumToString<long>(volume._backup_volume_size);
            element["recover_volume"] = volume._recover_volume_id;
            element["recover_volume_name"] = volume._recover_volume;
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
        return CdpWebMsgCreateTask::Save(json_str);
    });
}

// ----------------------------------------------------------- CdpWebMsgStartTask

CdpWebMsgStartTask::CdpWebMsgStartTask() : _task_mode(0) {}

CdpWebMsgStartTask::~CdpWebMsgStartTask() {}

// Only the control header can make this fail. A missing "task_mode" becomes 0 and a missing
// "user_name" becomes empty, so the caller cannot tell a missing mode from a mode of 0 that was
// sent.
bool CdpWebMsgStartTask::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgStartTask::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        if (!GetNum<int>("task_mode", _task_mode)) _task_mode = 0;
        if (!GetString("user_name", _user_name)) _user_name.clear();
        return true;
    });
}

bool CdpWebMsgStartTask::Save(std::string& json_str) {
    return Guarded("CdpWebMsgStartTask::Save", [&]() {
        PutNum<int>("task_mode", _task_mode);
        PutString("user_name", _user_name);
        return OzmCtrlMessage::Save(json_str);
    });
}

// -------------------------------------------------- CdpWebMsgQueryTaskStatusAck

CdpWebMsgQueryTaskStatusAck::CdpWebMsgQueryTaskStatusAck() : _task_id(0), _status(0), _error_time(0) {}

CdpWebMsgQueryTaskStatusAck::~CdpWebMsgQueryTaskStatusAck() {}

bool CdpWebMsgQueryTaskStatusAck::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgQueryTaskStatusAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        // -1 marks an answer without a task id. It differs from the 0 of a newly built message, so
        // the two cases can be told apart after Load.
        if (!GetNum<int>("task_id", _task_id)) _task_id = -1;
        if (!GetNum<int>("status", _status)) _status = 0;
        if (!GetNum<unsigned int>("error_time", _error_time)) _error_time = 0;
        return true;
    });
}

bool CdpWebMsgQueryTaskStatusAck::Save(std::string& json_str) {
    return Guarded("CdpWebMsgQueryTaskStatusAck::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        PutNum<int>("status", _status);
        PutNum<unsigned int>("error_time", _error_time);
        return OzmAckMsg::Save(json_str);
    });
}

// ------------------------------------------------- CdpWebMsgQueryTaskDetailsAck

CdpWebMsgQueryTaskDetailsAck::CdpWebMsgQueryTaskDetailsAck() : _task_id(0) {}

CdpWebMsgQueryTaskDetailsAck::~CdpWebMsgQueryTaskDetailsAck() {}

// Reads the task id, the client and the list of volumes, each with its own list of access paths.
// An answer without volumes is valid, but one unreadable element makes the whole answer fail.
bool CdpWebMsgQueryTaskDetailsAck::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgQueryTaskDetailsAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        if (!GetNum<int>("task_id", _task_id)) _task_id = -1;
        if (!GetString("client_uuid", _task_details.client_uuid)) _task_details.client_uuid.clear();
        Json::Value volumes;
        // A missing or null "task_volumes" counts as no volumes. Save writes null for an empty
        // list, so such an answer loads back; returning false here would break that.
        if (!GetArray("task_volumes", volumes)) return true;
        for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
            const Json::Value& element = volumes[i];
            CdpTaskVolumeInfo volume;
            if (!ElementText(element, "task_volumes", i, "volume_name", volume.volume_name) ||
                !ElementText(element, "task_volumes", i, "image_volume_path", volume.image_volume_path) ||
                !ElementText(element, "task_volumes", i, "disk_name", volume.disk_name)) {
                return false;
            }
            if (!MemberInt32(element, "target_volume_id", volume.target_volume_id)) {
                // Traced directly rather than through LoadFailed, which takes a finished text and
                // could not include the element index.
                TraceLog(__FILE__, __LINE__, "Load", "task_volumes element %u: target_volume_id is not a number", i);
                return false;
            }
            const Json::Value* paths = json_member::Find(element, "access_path_list");
            // The path list is optional: when it is missing, null or not an array, the volume
            // simply has no paths.
            if (paths != nullptr && paths->isArray()) {
                for (const Json::Value& path : *paths) {
                    std::string text;
                    // The entries are bare values, not objects with a named member, so the value
                    // itself is turned into text. The index reported on refusal is that of the
                    // volume, not of the path inside it.
                    if (!ValueText(path, text)) {
                        ElementRefused("task_volumes", i, "access_path_list");
                        return false;
                    }
                    volume.access_path_list.push_back(text);
                }
            }
            // Appended only after its paths have been read, so a refused path leaves this volume
            // out, while the volumes before it remain in the list.
            _task_details.task_volume_list.push_back(volume);
        }
        return true;
    });
}

bool CdpWebMsgQueryTaskDetailsAck::Save(std::string& json_str) {
    return Guarded("CdpWebMsgQueryTaskDetailsAck::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        PutString("client_uuid", _task_details.client_uuid);
        Json::Value volumes(Json::arrayValue);
        for (const CdpTaskVolumeInfo& volume : _task_details.task_volume_list) {
            Json::Value element(Json::objectValue);
            element["volume_name"] = volume.volume_name;
            element["image_volume_path"] = volume.image_volume_path;
            element["disk_name"] = volume.disk_name;
            element["target_volume_id"] = volume.target_volume_id;
            Json::Value paths(Json::arrayValue);
            for (const std::string& path : volume.access_path_list) paths.append(path);
            // A volume without paths gets null here, which Load takes as an empty path list.
            element["access_path_list"] = ListOrNull(paths);
            volumes.append(element);
        }
        PutArray("task_volumes", ListOrNull(volumes));
        return OzmAckMsg::Save(json_str);
    });
}

// ---------------------------------------------------- CdpWebNotifyStorageMotion

CdpWebNotifyStorageMotion::CdpWebNotifyStorageMotion() {}

CdpWebNotifyStorageMotion::~CdpWebNotifyStorageMotion() {}

bool CdpWebNotifyStorageMotion::Load(const std::string& json_str) {
    return Guarded("CdpWebNotifyStorageMotion::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        if (!GetString("dest_client_uuid", _dest_client_uuid)) _dest_client_uuid.clear();
        Json::Value storages;
        // The list is optional, so a notice without it succeeds and leaves _storage_list as it
        // was.
        if (!GetArray("storage_list", storages)) return true;
        Json::ArrayIndex bad = 0;
        // Takes the "serial" text of each element into the list. On failure `bad` holds the index
        // of the element that could not be read, and it is used only for the trace line that
        // follows.
        if (json_member::AppendMemberTexts(storages, "serial", &_storage_list, &bad)) return true;
        ElementRefused("storage_list", bad, "serial");
        return false;
    });
}

bool CdpWebNotifyStorageMotion::Save(std::string& json_str) {
    return Guarded("CdpWebNotifyStorageMotion::Save", [&]() {
        PutString("dest_client_uuid", _dest_client_uuid);
        // Builds the same shape that Load takes apart, so the member name "serial" has to be the
        // same in both places.
        PutArray("storage_list", json_member::MemberTextList(_storage_list, "serial"));
        return OzmCtrlMessage::Save(json_str);
    });
}

// -------------------------------------------------- CdpWebMsgRefreshBackupPoint

CdpWebMsgRefreshBackupPoint::CdpWebMsgRefreshBackupPoint() : _backup_point_id(-1) {}

CdpWebMsgRefreshBackupPoint::~CdpWebMsgRefreshBackupPoint() {}

bool CdpWebMsgRefreshBackupPoint::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgRefreshBackupPoint::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        // A loaded message without an id has 0, while one that was never loaded has -1 from the
        // constructor.
        if (!GetNum<int>("backup_point_id", _backup_point_id)) _backup_point_id = 0;
        return true;
    });
}

bool CdpWebMsgRefreshBackupPoint::Save(std::string& json_str) {
    return Guarded("CdpWebMsgRefreshBackupPoint::Save", [&]() {
        PutNum<int>("backup_point_id", _backup_point_id);
        return OzmCtrlMessage::Save(json_str);
    });
}

// --------------------------------------------------- CdpWebMsgDeleteBackupPoint

CdpWebMsgDeleteBackupPoint::CdpWebMsgDeleteBackupPoint() : _is_commit(false) {}

CdpWebMsgDeleteBackupPoint::~CdpWebMsgDeleteBackupPoint() {}

// Reads the commit flag and the ids of the backup points to delete. The array "backup_point_list"
// is required, so an order that names no list is refused instead of being taken as an empty one.
bool CdpWebMsgDeleteBackupPoint::Load(const std::string& json_str) {
    return Guarded("CdpWebMsgDeleteBackupPoint::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        int is_commit = 0;
        // Both conditions must hold, so a missing flag or any number other than 1 gives false, and
        // an earlier true does not survive.
        _is_commit = GetNum<int>("is_commit", is_commit) && is_commit == 1;
        Json::Value points;
        if (!GetArray("backup_point_list", points)) return false;
        for (Json::ArrayIndex i = 0; i < points.size(); ++i) {
            const Json::Value* id = json_member::Find(points[i], "backup_point_id");
            // An id may come as a number or as text: 12 is taken here, while "12" goes through
            // ElementText and BlStringToNum below. isInt also checks the range, so asInt is called
            // only on a value that fits an int.
            if (id != nullptr && id->isInt()) {
                _backup_point_list.push_back(id->asInt());
                continue;
            }
            std::string text;
            // An id that is an array or object has no text form and refuses the whole order,
            // though ids read before it are already in the list.
            if (!ElementText(points[i], "backup_point_list", i, "backup_point_id", text)) return false;
            _backup_point_list.push_back(bl::BlUtil::BlStringToNum<int>(text));
        }
        return true;
    });
}

// The document goes back as it came: neither its own keys nor the header are
// put again.
bool CdpWebMsgDeleteBackupPoint::Save(std::string& json_str) { return OzmJsonMessage::Save(json_str); }

}  // namespace cdp
