/*
 * Builds the JSON text of a history entry's extended attributes from the public fields. Saving
 * runs from the derived class inward: the backup and recovery variants put their own members into
 * the document first, then call the base Save, which adds the common source members and produces
 * the text last.
 */
#include "protocol/json_message/cdp/cdp_history_message.h"

namespace cdp {

namespace {

// Stays an empty array for an empty list, where message lists passed through ListOrNull become
// null.
Json::Value TextArray(const std::vector<std::string>& texts) {
    Json::Value array(Json::arrayValue);
    for (const std::string& text : texts) array.append(text);
    return array;
}

}  // namespace

CdpHistoryExtendAttrs::CdpHistoryExtendAttrs() {}

CdpHistoryExtendAttrs::~CdpHistoryExtendAttrs() {}

bool CdpHistoryExtendAttrs::Load(const std::string& json_str) { return LoadAnyRoot(json_str); }

bool CdpHistoryExtendAttrs::Save(std::string& json_str) {
    return Guarded("CdpHistoryExtendAttrs::Save", [&]() {
        PutString("source_ip", source_ip);
        PutString("object_type", object_type);
        PutArray("source_devices", TextArray(source_volumes));
        return OzmJsonMessage::Save(json_str);
    });
}

bool CdpBackupHistoryExtendAttr::Save(std::string& json_str) {
    return Guarded("CdpBackupHistoryExtendAttr::Save", [&]() {
        Json::Value attrs(Json::objectValue);
        attrs["is_cdp_enabled"] = is_cdp_enabled;
        PutObject("extended_attrs", attrs);
        return CdpHistoryExtendAttrs::Save(json_str);
    });
}

bool CdpRecoveryHistoryExtendAttr::Save(std::string& json_str) {
    return Guarded("CdpRecoveryHistoryExtendAttr::Save", [&]() {
        Json::Value attrs(Json::objectValue);
        attrs["target_ip"] = target_ip;
        attrs["recovery_type"] = recovery_type;
        PutObject("extended_attrs", attrs);
        // Sits at the top level beside source_devices, not inside extended_attrs with the other
        // recovery members.
        PutArray("target_devices", TextArray(target_volumes));
        return CdpHistoryExtendAttrs::Save(json_str);
    });
}

}  // namespace cdp
