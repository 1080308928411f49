// Extended attributes of a task-history entry: where a backup's data came
// from, or where a recovery's data came from and went. The caller fills the
// public fields and saves; loading only parses the text into the document
// and fills no field. These documents carry no control or acknowledgement
// header, and any JSON text is taken as one: a document whose root is not an
// object reads as one without members and becomes an empty object when the
// attributes are put into it.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_HISTORY_MESSAGE_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_HISTORY_MESSAGE_H

#include <string>
#include <vector>

#include "protocol/json_message/ozm_json_message.h"

namespace cdp {

// "source_ip", "object_type" and the array "source_devices" (empty lists are
// written as empty arrays).
class CdpHistoryExtendAttrs : public ozm::OzmJsonMessage {
public:
    CdpHistoryExtendAttrs();
    virtual ~CdpHistoryExtendAttrs();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    std::string source_ip;
    std::string object_type;
    std::vector<std::string> source_volumes;
};

// Adds "extended_attrs" with the JSON boolean "is_cdp_enabled".
class CdpBackupHistoryExtendAttr : public CdpHistoryExtendAttrs {
public:
    bool Save(std::string& json_str) override;

    bool is_cdp_enabled = false;
};

// Adds "extended_attrs" with "target_ip" and "recovery_type", and the array
// "target_devices".
class CdpRecoveryHistoryExtendAttr : public CdpHistoryExtendAttrs {
public:
    bool Save(std::string& json_str) override;

    std::string target_ip;
    std::string recovery_type;
    std::vector<std::string> target_volumes;
};

}  // namespace cdp

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_HISTORY_MESSAGE_H
