// The 56-byte header in front of every packet on the control link, the data
// link and the kernel module's link, and the in-memory packet block.
#ifndef BFCLIENT2_FW_PACKET_HEADER_H
#define BFCLIENT2_FW_PACKET_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "libbasic/bl_queue.h"

namespace fw {

const uint32_t FW_PACKET_MAGIC_NUM = 0xFEFCFEFCu;
// Leading body bytes that are enciphered when encryption is on.
const int FW_CRYPT_LEN = 48;
const int FW_UUID_LEN = 40;
// Bodies must stay below 2^27 bytes: the length field has 28 signed bits.
const int32_t FW_MAX_BODY_LEN = (1 << 27) - 1;

// Flag bits (bits 28-31 of the length word, the upper nibble of byte 55).
const uint8_t FW_FLAG_SLAVE_LINK = 1;   // sent on the slave link of a double link
const uint8_t FW_FLAG_ENCRYPTED = 2;    // the first 48 body bytes are enciphered
const uint8_t FW_FLAG_RESERVED = 4;     // written as 0, ignored on receipt
const uint8_t FW_FLAG_DOUBLE_LINK = 8;  // the sender runs a double link

// Host byte order (little-endian on every supported system), no gaps.
#pragma pack(push, 1)
struct FwPacketHeader {
    char uuid[FW_UUID_LEN];   // text, zero-filled; 40 characters leave no terminator
    uint64_t sequence_num;
    uint32_t magic_num;
    uint32_t len_flag;        // body_len in bits 0-27 (signed), flag in bits 28-31

    // Sign-extends the 28-bit field: 0x8000000 and up read as negative.
    int32_t GetBodyLen() const;
    // Refuses a negative length and one of 2^27 or more instead of masking it.
    bool SetBodyLen(int64_t body_len);
    uint8_t GetFlag() const { return static_cast<uint8_t>(len_flag >> 28); }
    void SetFlag(uint8_t flag);
    void AddFlag(uint8_t flag) { SetFlag(static_cast<uint8_t>(GetFlag() | flag)); }
    // Copies at most 40 characters, zero-filling the rest.
    void SetUUID(const std::string& text);
};
#pragma pack(pop)

static_assert(sizeof(FwPacketHeader) == 56, "the packet header is 56 bytes");
static_assert(offsetof(FwPacketHeader, sequence_num) == 40, "sequence at 40");
static_assert(offsetof(FwPacketHeader, magic_num) == 48, "magic at 48");
static_assert(offsetof(FwPacketHeader, len_flag) == 52, "length and flag at 52");

// Packet queue: each element is one malloc block of header and body; whoever
// takes an element out frees it.
typedef bl::BlCondQueue<void*> SockEventQueue;
// Free function of the packet queues: frees the block and clears the element.
void BfClientQueueFreeFunc(void*& element);
// Visit callback that empties a queue the same way (context unused).
void DoClear(void*& element, void* context);

// A new packet block: header (magic FW_PACKET_MAGIC_NUM, flag 0) and a copy of
// the body. Null when the length is out of range or memory runs out.
void* FwNewPacket(const std::string& uuid, uint64_t sequence_num, const char* body, int64_t body_len);
inline FwPacketHeader* FwHeaderOf(void* packet) { return static_cast<FwPacketHeader*>(packet); }
inline char* FwBodyOf(void* packet) { return static_cast<char*>(packet) + sizeof(FwPacketHeader); }
// Size of the block of a packet whose body holds body_len bytes.
inline int64_t FwPacketBytes(int32_t body_len) {
    return static_cast<int64_t>(sizeof(FwPacketHeader)) + (body_len > 0 ? body_len : 0);
}

// Enciphers the first 48 body bytes and sets flag 2 when the body is longer
// than `threshold` bytes (48 for the client framework). False only when the
// cipher fails; the packet is then unchanged.
bool FwEncryptBodyHead(void* packet, int threshold = FW_CRYPT_LEN);
// Deciphers the first 48 body bytes in place when flag 2 is set and the body
// holds at least 48 bytes; the flag stays. False only when the cipher fails.
bool FwDecryptBodyHead(void* packet);

}  // namespace fw

#endif  // BFCLIENT2_FW_PACKET_HEADER_H
