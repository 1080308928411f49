#include "protocol/json_message/cdp/cdp_c2d_message.h"

#include "libbasic/bl_util.h"
#include "protocol/json_message/cdp/cdp_json_member.h"

namespace cdp {

using json_member::AppendMemberTexts;
using json_member::ListOrNull;
using json_member::MemberInt32;
using json_member::MemberText;
using json_member::MemberTextList;
using json_member::MemberUInt32;

namespace {

// A top-level unsigned 64-bit number, 0 when absent.
uint64_t Unsigned64(const ozm::OzmJsonMessage& message, const char* key) {
    unsigned long value = 0;
    return message.GetNum<unsigned long>(key, value) ? value : 0;
}

// "virt_lun_list" elements: "volume_name" and "lun_path".
bool AppendVirtLuns(const Json::Value& array, std::vector<CdpVirtLunInfo>* list) {
    for (const Json::Value& element : array) {
        CdpVirtLunInfo lun;
        if (!MemberText(element, "volume_name", lun.volume_name) || !MemberText(element, "lun_path", lun.lun_path)) {
            return false;
        }
        list->push_back(lun);
    }
    return true;
}

Json::Value VirtLunList(const std::vector<CdpVirtLunInfo>& list) {
    Json::Value array(Json::arrayValue);
    for (const CdpVirtLunInfo& lun : list) {
        Json::Value element(Json::objectValue);
        element["volume_name"] = lun.volume_name;
        element["lun_path"] = lun.lun_path;
        array.append(element);
    }
    return ListOrNull(array);
}

}  // namespace

// ------------------------------------------------------------- CdpMsgC2DDumpLog

CdpMsgC2DDumpLog::CdpMsgC2DDumpLog() : _start_time(0) {}

CdpMsgC2DDumpLog::~CdpMsgC2DDumpLog() {}

bool CdpMsgC2DDumpLog::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DDumpLog::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        if (!GetString("client_uuid", _client_uuid)) _client_uuid.clear();
        _start_time = Unsigned64(*this, "start_time");
        return true;
    });
}

bool CdpMsgC2DDumpLog::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DDumpLog::Save", [&]() {
        PutString("client_uuid", _client_uuid);
        PutNum<unsigned long>("start_time", _start_time);
        return OzmCtrlMessage::Save(json_str);
    });
}

// ---------------------------------------------------------- CdpMsgC2DDumpLogAck

CdpMsgC2DDumpLogAck::CdpMsgC2DDumpLogAck()
    : _task_id(-1), _finish_time(0), _log_id(0), _parent_log_id(0), _log_size(0) {}

CdpMsgC2DDumpLogAck::~CdpMsgC2DDumpLogAck() {}

bool CdpMsgC2DDumpLogAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DDumpLogAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        if (!GetNum<int>("task_id", _task_id)) return false;
        _finish_time = Unsigned64(*this, "finish_time");
        if (!GetString("storage_path", _storage_path)) _storage_path.clear();
        if (!GetNum<unsigned int>("log_id", _log_id)) _log_id = 0;
        if (!GetNum<unsigned int>("parent_log_id", _parent_log_id)) _parent_log_id = 0;
        _log_size = Unsigned64(*this, "log_size");
        return true;
    });
}

bool CdpMsgC2DDumpLogAck::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DDumpLogAck::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        PutNum<unsigned long>("finish_time", _finish_time);
        PutString("storage_path", _storage_path);
        PutNum<unsigned int>("log_id", _log_id);
        PutNum<unsigned int>("parent_log_id", _parent_log_id);
        PutNum<unsigned long>("log_size", _log_size);
        return OzmAckMsg::Save(json_str);
    });
}

// ----------------------------------------------------------- CdpMsgC2DDeleteLog

CdpMsgC2DDeleteLog::CdpMsgC2DDeleteLog() : _start_time(0), _log_id(0) {}

CdpMsgC2DDeleteLog::~CdpMsgC2DDeleteLog() {}

bool CdpMsgC2DDeleteLog::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DDeleteLog::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        if (!GetString("client_uuid", _client_uuid)) _client_uuid.clear();
        unsigned long start_time = 0;
        if (!GetNum<unsigned long>("start_time", start_time)) return false;
        _start_time = start_time;
        return GetNum<unsigned int>("log_id", _log_id);
    });
}

bool CdpMsgC2DDeleteLog::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DDeleteLog::Save", [&]() {
        PutString("client_uuid", _client_uuid);
        PutNum<unsigned long>("start_time", _start_time);
        PutNum<unsigned int>("log_id", _log_id);
        return OzmCtrlMessage::Save(json_str);
    });
}

// -------------------------------------------------- CdpMsgC2DRefreshBackupPoint

CdpMsgC2DRefreshBackupPoint::CdpMsgC2DRefreshBackupPoint() : _start_time(0) {}

CdpMsgC2DRefreshBackupPoint::~CdpMsgC2DRefreshBackupPoint() {}

bool CdpMsgC2DRefreshBackupPoint::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DRefreshBackupPoint::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        if (!GetString("client_uuid", _client_uuid)) _client_uuid.clear();
        _start_time = Unsigned64(*this, "start_time");
        if (!GetString("storage_path", _storage_path)) _storage_path.clear();
        return true;
    });
}

bool CdpMsgC2DRefreshBackupPoint::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DRefreshBackupPoint::Save", [&]() {
        PutString("client_uuid", _client_uuid);
        PutNum<unsigned long>("start_time", _start_time);
        PutString("storage_path", _storage_path);
        return OzmCtrlMessage::Save(json_str);
    });
}

// ----------------------------------------------- CdpMsgC2DRefreshBackupPointAck

CdpMsgC2DRefreshBackupPointAck::CdpMsgC2DRefreshBackupPointAck()
    : _task_id(-1), _finish_time(0), _acc_log_size(0), _vg_free_size(0) {}

CdpMsgC2DRefreshBackupPointAck::~CdpMsgC2DRefreshBackupPointAck() {}

bool CdpMsgC2DRefreshBackupPointAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DRefreshBackupPointAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        if (!GetNum<int>("task_id", _task_id)) return false;
        _finish_time = Unsigned64(*this, "finish_time");
        long acc_log_size = 0;
        _acc_log_size = GetNum<long>("acc_log_size", acc_log_size) ? acc_log_size : 0;
        _vg_free_size = Unsigned64(*this, "vg_free_size");
        return true;
    });
}

bool CdpMsgC2DRefreshBackupPointAck::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DRefreshBackupPointAck::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        PutNum<unsigned long>("finish_time", _finish_time);
        PutNum<long>("acc_log_size", _acc_log_size);
        PutNum<unsigned long>("vg_free_size", _vg_free_size);
        return OzmAckMsg::Save(json_str);
    });
}

// --------------------------------------------------- CdpMsgC2DDeleteBackupPoint

CdpMsgC2DDeleteBackupPoint::CdpMsgC2DDeleteBackupPoint() : _start_time(0) {}

CdpMsgC2DDeleteBackupPoint::~CdpMsgC2DDeleteBackupPoint() {}

bool CdpMsgC2DDeleteBackupPoint::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DDeleteBackupPoint::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        _start_time = Unsigned64(*this, "start_time");
        if (!GetString("client_uuid", _client_uuid)) _client_uuid.clear();
        if (!GetString("storage_path", _storage_path)) _storage_path.clear();
        Json::Value volumes;
        if (!GetArray("volumes", volumes)) return true;
        return AppendMemberTexts(volumes, "volume_name", &_vol_list, nullptr);
    });
}

bool CdpMsgC2DDeleteBackupPoint::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DDeleteBackupPoint::Save", [&]() {
        PutNum<unsigned long>("start_time", _start_time);
        PutString("client_uuid", _client_uuid);
        PutString("storage_path", _storage_path);
        PutArray("volumes", MemberTextList(_vol_list, "volume_name"));
        return OzmCtrlMessage::Save(json_str);
    });
}

// ------------------------------------------------------- CdpMsgC2DCreateVirtLun

CdpMsgC2DCreateVirtLun::CdpMsgC2DCreateVirtLun() : _start_time(0), _end_time(0), _is_cdp(false) {}

CdpMsgC2DCreateVirtLun::~CdpMsgC2DCreateVirtLun() {}

bool CdpMsgC2DCreateVirtLun::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DCreateVirtLun::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        _start_time = Unsigned64(*this, "start_time");
        _end_time = Unsigned64(*this, "end_time");
        if (!GetString("backup_client_uuid", _backup_client_uuid)) _backup_client_uuid.clear();
        if (!GetString("storage_path", _storage_path)) _storage_path.clear();
        if (!GetBool("cdp_enable", _is_cdp)) return false;
        Json::Value volumes;
        if (!GetArray("volumes", volumes)) return false;
        for (const Json::Value& element : volumes) {
            CdpVirtLunInfo volume;
            std::string size_text;
            if (!MemberText(element, "volume_name", volume.volume_name) ||
                !MemberText(element, "volume_size", size_text)) {
                return false;
            }
            volume.volume_size = bl::BlUtil::BlStringToNum<unsigned long>(size_text);
            _vol_list.push_back(volume);
        }
        return true;
    });
}

bool CdpMsgC2DCreateVirtLun::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DCreateVirtLun::Save", [&]() {
        PutNum<unsigned long>("start_time", _start_time);
        PutNum<unsigned long>("end_time", _end_time);
        PutString("backup_client_uuid", _backup_client_uuid);
        PutString("storage_path", _storage_path);
        PutBool("cdp_enable", _is_cdp);
        Json::Value volumes(Json::arrayValue);
        for (const CdpVirtLunInfo& volume : _vol_list) {
            Json::Value element(Json::objectValue);
            element["volume_name"] = volume.volume_name;
            element["volume_size"] = bl::BlUtil::BlNumToString<unsigned long>(volume.volume_size);
            volumes.append(element);
        }
        PutArray("volumes", ListOrNull(volumes));
        return OzmCtrlMessage::Save(json_str);
    });
}

// ---------------------------------------------------- CdpMsgC2DCreateVirtLunAck

CdpMsgC2DCreateVirtLunAck::CdpMsgC2DCreateVirtLunAck() : _task_id(-1) {}

CdpMsgC2DCreateVirtLunAck::~CdpMsgC2DCreateVirtLunAck() {}

bool CdpMsgC2DCreateVirtLunAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DCreateVirtLunAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        if (!GetNum<int>("task_id", _task_id)) return false;
        Json::Value luns;
        return GetArray("virt_lun_list", luns) && AppendVirtLuns(luns, &_virt_lun_list);
    });
}

bool CdpMsgC2DCreateVirtLunAck::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DCreateVirtLunAck::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        PutArray("virt_lun_list", VirtLunList(_virt_lun_list));
        return OzmAckMsg::Save(json_str);
    });
}

// ------------------------------------------------------- CdpMsgC2DDeleteVirtLun

CdpMsgC2DDeleteVirtLun::CdpMsgC2DDeleteVirtLun() {}

CdpMsgC2DDeleteVirtLun::~CdpMsgC2DDeleteVirtLun() {}

bool CdpMsgC2DDeleteVirtLun::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DDeleteVirtLun::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        Json::Value luns;
        return GetArray("virt_lun_list", luns) && AppendVirtLuns(luns, &_virt_lun_list);
    });
}

bool CdpMsgC2DDeleteVirtLun::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DDeleteVirtLun::Save", [&]() {
        PutArray("virt_lun_list", VirtLunList(_virt_lun_list));
        return OzmCtrlMessage::Save(json_str);
    });
}

// ----------------------------------------------------- CdpMsgC2DCheckVirtLunAck

CdpMsgC2DCheckVirtLunAck::CdpMsgC2DCheckVirtLunAck() : _task_id(-1), _status(0) {}

CdpMsgC2DCheckVirtLunAck::~CdpMsgC2DCheckVirtLunAck() {}

bool CdpMsgC2DCheckVirtLunAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DCheckVirtLunAck::Load", [&]() {
        return OzmAckMsg::Load(json_str) && GetNum<int>("task_id", _task_id) && GetNum<int>("status", _status);
    });
}

bool CdpMsgC2DCheckVirtLunAck::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DCheckVirtLunAck::Save", [&]() {
        PutNum<int>("task_id", _task_id);
        PutNum<int>("status", _status);
        return OzmAckMsg::Save(json_str);
    });
}

// ------------------------------------------------------- CdpMsgC2DDeactivateLvs

CdpMsgC2DDeactivateLvs::CdpMsgC2DDeactivateLvs() {}

CdpMsgC2DDeactivateLvs::~CdpMsgC2DDeactivateLvs() {}

bool CdpMsgC2DDeactivateLvs::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DDeactivateLvs::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        Json::Value lvs;
        if (GetArray("lv_list", lvs)) {
            for (const Json::Value& element : lvs) {
                CdpInitVolKey key;
                if (!MemberText(element, "client_uuid", key.client_uuid) ||
                    !MemberUInt32(element, "backup_time", key.backup_time) ||
                    !MemberText(element, "volume_name", key.volume_name)) {
                    return false;
                }
                _vol_list.push_back(key);
            }
        }
        Json::Value luns;
        if (GetArray("lun_list", luns)) {
            for (const Json::Value& element : luns) {
                CdpVirtLunKey key;
                if (!MemberInt32(element, "task_id", key.task_id) ||
                    !MemberUInt32(element, "time_point", key.timepoint) ||
                    !MemberText(element, "volume_name", key.volume_name)) {
                    return false;
                }
                _lun_list.push_back(key);
            }
        }
        return true;
    });
}

bool CdpMsgC2DDeactivateLvs::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DDeactivateLvs::Save", [&]() {
        Json::Value lvs(Json::arrayValue);
        for (const CdpInitVolKey& key : _vol_list) {
            Json::Value element(Json::objectValue);
            element["client_uuid"] = key.client_uuid;
            element["backup_time"] = static_cast<Json::UInt>(key.backup_time);
            element["volume_name"] = key.volume_name;
            lvs.append(element);
        }
        PutArray("lv_list", ListOrNull(lvs));
        Json::Value luns(Json::arrayValue);
        for (const CdpVirtLunKey& key : _lun_list) {
            Json::Value element(Json::objectValue);
            element["task_id"] = key.task_id;
            element["time_point"] = static_cast<Json::UInt>(key.timepoint);
            element["volume_name"] = key.volume_name;
            luns.append(element);
        }
        PutArray("lun_list", ListOrNull(luns));
        return OzmCtrlMessage::Save(json_str);
    });
}

// --------------------------------------------------- CdpMsgC2DCreateiSCSITarget

CdpMsgC2DCreateiSCSITarget::CdpMsgC2DCreateiSCSITarget() {}

CdpMsgC2DCreateiSCSITarget::~CdpMsgC2DCreateiSCSITarget() {}

bool CdpMsgC2DCreateiSCSITarget::Load(const std::string& json_str) {
    return Guarded("CdpMsgC2DCreateiSCSITarget::Load", [&]() {
        if (!OzmCtrlMessage::Load(json_str)) return false;
        Json::Value ips;
        if (!GetArray("ip_list", ips) || !AppendMemberTexts(ips, "ip", &_initiator_ip_list, nullptr)) return false;
        Json::Value devs;
        return GetArray("dev_list", devs) && AppendMemberTexts(devs, "dev_path", &_dev_list, nullptr);
    });
}

bool CdpMsgC2DCreateiSCSITarget::Save(std::string& json_str) {
    return Guarded("CdpMsgC2DCreateiSCSITarget::Save", [&]() {
        PutArray("ip_list", MemberTextList(_initiator_ip_list, "ip"));
        PutArray("dev_list", MemberTextList(_dev_list, "dev_path"));
        return OzmCtrlMessage::Save(json_str);
    });
}

}  // namespace cdp
