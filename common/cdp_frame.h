// The frames that carry every agent message: the module and message headers,
// the control-link body handed to the client framework, the data-link frame
// the agent writes itself, and the data record at the head of every data
// payload. The kernel module writes the data-link frame and the record in the
// same layout. All fields are in host byte order (little-endian on x86-64).
#ifndef WARDLEN_COMMON_CDP_FRAME_H
#define WARDLEN_COMMON_CDP_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "bfclient2/fw_packet_header.h"
#include "protocol/json_message/ozm_message_type.h"

enum OZM_COMPONENT_TYPE {
    OZM_CT_WEB = 1,
    OZM_CT_PLAT_CLIENT = 2,
    OZM_CT_PLAT_SERVER = 3,
    OZM_CT_VM_AGENT = 4,
    OZM_CT_VM_SERVER = 5,
    OZM_CT_HA_AGENT = 6,
    OZM_CT_HA_SERVER = 7,
    OZM_CT_CDP_AGENT = 8,
    OZM_CT_CDP_CONTROL_SERVER = 9,
    OZM_CT_CDP_DATA_SERVER = 10,
    OZM_CT_OS_AGENT = 11,
    OZM_CT_OS_SERVER = 12,
    OZM_CT_CONTROLSERVER = 13,
};

enum OZM_MODULE_VERSION {
    OZM_MV_UNDEFINED = 0,
    OZM_MV_0_1 = 1,
    OZM_MV_0_2 = 2,
    OZM_MV_1_0 = 10,
    OZM_MV_1_1 = 11,
    OZM_MV_2_0 = 20,
    OZM_MV_3_0 = 30,
    OZM_MV_4_0 = 40,
    OZM_MV_5_0 = 50,
    OZM_MV_5_1 = 51,
    OZM_MV_LATEST = 51,
    OZM_MV_UNKNOWN = 1000,
};

// First header of every body.
struct OzmModuleHeader {
    uint32_t module_version;  // OZM_MV_0_1
    uint8_t module_type;      // OZM_MODULE_TYPE
    uint8_t source;           // OZM_COMPONENT_TYPE
    uint8_t destination;      // OZM_COMPONENT_TYPE
    int8_t _reserved1[1];
    uint64_t operation_id;
    int32_t _reserved2;
    int32_t body_len;  // 8 + payload length: the bytes after this header
};
static_assert(sizeof(OzmModuleHeader) == 24, "the module header is 24 bytes");
static_assert(offsetof(OzmModuleHeader, operation_id) == 8, "operation_id at 8");
static_assert(offsetof(OzmModuleHeader, body_len) == 20, "body_len at 20");

// Directly after the module header.
struct OzmMsgHeader {
    int32_t type;  // OzmMessageType
    int32_t len;   // payload length
};
static_assert(sizeof(OzmMsgHeader) == 8, "the message header is 8 bytes");

// Head of every type-4 payload; exactly data_len data bytes follow it.
const int CDP_VOLUME_NAME_LEN = 256;
struct CdpDataRecord {
    uint64_t sequence_number;
    char volume_name[CDP_VOLUME_NAME_LEN];  // NUL-padded, no terminator when full
    uint64_t md5;                           // always 0
    uint64_t timestamp;                     // microseconds since the Unix epoch
    uint64_t offset;                        // byte offset of the data in the volume
    int32_t task_id;
    int32_t data_len;
};
static_assert(sizeof(CdpDataRecord) == 296, "the data record is 296 bytes");
static_assert(offsetof(CdpDataRecord, md5) == 264, "md5 at 264");
static_assert(offsetof(CdpDataRecord, timestamp) == 272, "timestamp at 272");
static_assert(offsetof(CdpDataRecord, offset) == 280, "offset at 280");
static_assert(offsetof(CdpDataRecord, task_id) == 288, "task_id at 288");
static_assert(offsetof(CdpDataRecord, data_len) == 292, "data_len at 292");

// Both headers in front of a payload: the control-link body is this plus n.
const int CDP_BODY_HEAD_LEN = static_cast<int>(sizeof(OzmModuleHeader) + sizeof(OzmMsgHeader));  // 32
// Packet header plus both headers: the data-link frame is this plus n.
const int CDP_FRAME_HEAD_LEN = static_cast<int>(sizeof(fw::FwPacketHeader)) + CDP_BODY_HEAD_LEN;  // 88
// Largest data part of one record the agent builds (512 KiB).
const int CDP_MAX_RECORD_DATA_LEN = 512 * 1024;
// Bounds of a received data-link body: a body_len of 0 or less is skipped,
// one from 32 to 1 MiB minus the packet header is accepted, anything else is
// a link error.
const int CDP_MIN_RECV_BODY_LEN = CDP_BODY_HEAD_LEN;
const int CDP_MAX_RECV_BODY_LEN = 1024 * 1024 - static_cast<int>(sizeof(fw::FwPacketHeader));  // 1,048,520
// The data link enciphers a body of this many bytes or more (the client
// framework only above 48).
const int CDP_DATA_LINK_CRYPT_MIN_BODY = fw::FW_CRYPT_LEN;

// A parsed control-link body, and the static frame builders.
class CCdpMessage {
public:
    CCdpMessage();
    ~CCdpMessage();

    // The data-link frame (88 + len bytes) for a payload of len bytes: packet
    // header with the host UUID, sequence 0, magic 0xFEFCFEFC (the sender puts
    // the link's magic in at send time); the first 48 body bytes are
    // enciphered (flag 2) when encryption is on and the body has 48 bytes or
    // more. data may be null only when len is 0. An empty string means the
    // frame could not be built (negative or oversized length, or encryption
    // on without a key schedule): nothing is ever sent in clear that should
    // have been enciphered.
    static std::string ConstruckMessage(int msg_type, const char* data, int len);
    // The control-link body (32 + len bytes); never enciphered here, the
    // client framework applies its own rule. Empty for a negative length.
    static std::string ConstruckMessageWithoutFwHeader(int msg_type, const char* data, int len);
    // The 88-byte head of a type-4 data-link frame whose len-byte payload is
    // sent separately; never enciphered. Empty for a negative length.
    static std::string ConstruckDataMessageHeader(int len);

    // Fills the object from a control-link body that the client framework has
    // already unframed and deciphered. _seq_num is always set. False for a
    // body shorter than 32 bytes or a positive message length that disagrees
    // with the body; a message length of 0 or less gives an empty payload.
    bool Parse(const char* data, int len, uint64_t seq_num);

    OzmModuleHeader _module_header;
    OzmMsgHeader _msg_header;
    uint64_t _seq_num;
    std::string _data;

private:
    CCdpMessage(const CCdpMessage&);
    CCdpMessage& operator=(const CCdpMessage&);
};

#endif  // WARDLEN_COMMON_CDP_FRAME_H
