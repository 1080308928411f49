/*
 * Builds outgoing agent messages as byte strings and parses received control-link bodies. The
 * builders share one order: check the payload length, allocate the zero-filled string at its final
 * size, then write the headers and any payload in place. A full data-link frame is enciphered
 * last, once its bytes are final. Failure is reported as an empty string, which callers must test
 * before sending.
 */
#include "common/cdp_frame.h"

#include <cstring>

#include "common/config/wardlen_config_service.h"
#include "libbasic/bl_log.h"

namespace {

// Writes 32 bytes at body, so the caller must have allocated them. The two lengths differ on
// purpose: for a payload of 100 the module header says 108, as it counts the message header, and
// the message header says 100. Clearing the struct first keeps stray memory out of the reserved
// fields, and memcpy avoids relying on the buffer's alignment.
void FillHeaders(char* body, int msg_type, int len) {
    OzmModuleHeader module_header;
    memset(&module_header, 0, sizeof(module_header));
    module_header.module_version = OZM_MV_0_1;
    module_header.module_type = OZM_MT_CDP;
    module_header.source = OZM_CT_CDP_AGENT;
    module_header.destination = 0;
    module_header.operation_id = 0;
    module_header.body_len = len + static_cast<int32_t>(sizeof(OzmMsgHeader));
    OzmMsgHeader msg_header;
    msg_header.type = msg_type;
    msg_header.len = len;
    memcpy(body, &module_header, sizeof(module_header));
    memcpy(body + sizeof(module_header), &msg_header, sizeof(msg_header));
}

// The packet header as the agent fills it for the data link; false when the
// body length does not fit the header's field.
bool FillPacketHeader(char* frame, int body_len) {
    fw::FwPacketHeader* header = reinterpret_cast<fw::FwPacketHeader*>(frame);
    header->SetUUID(cdp::WardlenConfigService::Instance().GetHostUUID());
    header->sequence_num = 0;
    header->magic_num = fw::FW_PACKET_MAGIC_NUM;
    header->len_flag = 0;
    return header->SetBodyLen(body_len);
}

// The limit is reduced by the head length instead of adding it to len, so a huge len cannot
// overflow the int. The sums of len and a head length further down depend on this check having
// passed.
bool PayloadFits(int len) { return len >= 0 && len <= fw::FW_MAX_BODY_LEN - CDP_BODY_HEAD_LEN; }

}  // namespace

CCdpMessage::CCdpMessage() : _seq_num(0) {
    memset(&_module_header, 0, sizeof(_module_header));
    memset(&_msg_header, 0, sizeof(_msg_header));
}

CCdpMessage::~CCdpMessage() {}

std::string CCdpMessage::ConstruckMessage(int msg_type, const char* data, int len) {
    if (!PayloadFits(len) || (data == nullptr && len != 0)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refusing a frame of type %d with payload length %d",
                 msg_type, len);
        return std::string();
    }
    std::string frame(static_cast<size_t>(CDP_FRAME_HEAD_LEN + len), '\0');
    char* raw = &frame[0];
    if (!FillPacketHeader(raw, CDP_BODY_HEAD_LEN + len)) return std::string();
    FillHeaders(raw + sizeof(fw::FwPacketHeader), msg_type, len);
    if (data != nullptr && len > 0) memcpy(raw + CDP_FRAME_HEAD_LEN, data, static_cast<size_t>(len));
    // Must follow the payload copy: the 48 enciphered bytes are the 32 header bytes plus the first
    // 16 of the payload. A payload of 15 gives a body of 47, which stays clear; one of 16 reaches
    // the threshold.
    if (cdp::WardlenConfigService::Instance().IsCryptoEnabled()) {
        // The data link enciphers 48 bytes and more (the framework's rule is
        // "more than 48"), hence the threshold one below.
        if (!fw::FwEncryptBodyHead(raw, CDP_DATA_LINK_CRYPT_MIN_BODY - 1)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "cannot encipher a frame of type %d (no key schedule); not building it", msg_type);
            return std::string();
        }
    }
    return frame;
}

std::string CCdpMessage::ConstruckMessageWithoutFwHeader(int msg_type, const char* data, int len) {
    if (!PayloadFits(len) || (data == nullptr && len != 0)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refusing a body of type %d with payload length %d",
                 msg_type, len);
        return std::string();
    }
    std::string body(static_cast<size_t>(CDP_BODY_HEAD_LEN + len), '\0');
    FillHeaders(&body[0], msg_type, len);
    if (data != nullptr && len > 0) memcpy(&body[CDP_BODY_HEAD_LEN], data, static_cast<size_t>(len));
    return body;
}

std::string CCdpMessage::ConstruckDataMessageHeader(int len) {
    if (!PayloadFits(len)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "refusing a data frame head for payload length %d", len);
        return std::string();
    }
    std::string head(static_cast<size_t>(CDP_FRAME_HEAD_LEN), '\0');
    // The lengths describe a payload that is not in the returned string: for 1000 bytes the packet
    // header says 1032 and the module header 1008, yet only 88 bytes come back. The caller must
    // send exactly len bytes after them.
    if (!FillPacketHeader(&head[0], CDP_BODY_HEAD_LEN + len)) return std::string();
    FillHeaders(&head[sizeof(fw::FwPacketHeader)], OZM_MT_DATA, len);
    return head;
}

// After a false return _data is empty, but the headers may hold either their earlier values (body
// too short) or the rejected ones (length mismatch), so use them only after true.
bool CCdpMessage::Parse(const char* data, int len, uint64_t seq_num) {
    _seq_num = seq_num;
    _data.clear();
    if (data == nullptr || len < CDP_BODY_HEAD_LEN) return false;
    memcpy(&_module_header, data, sizeof(_module_header));
    memcpy(&_msg_header, data + sizeof(_module_header), sizeof(_msg_header));
    const int msg_len = _msg_header.len;
    if (msg_len > 0) {
        // Compared in 64 bits: a length near INT32_MAX must not wrap.
        if (static_cast<int64_t>(msg_len) + CDP_BODY_HEAD_LEN != static_cast<int64_t>(len)) return false;
        _data.assign(data + CDP_BODY_HEAD_LEN, static_cast<size_t>(msg_len));
    }
    return true;
}
