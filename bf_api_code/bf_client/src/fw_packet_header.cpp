/*
 * Builds packets as a single malloc block for header and body, and enciphers or deciphers the
 * first FW_CRYPT_LEN body bytes in place. The header's len_flag word keeps the flags in its top
 * four bits and the body length in the other 28, so each setter preserves the other's part. The
 * encrypted flag set on encryption tells decryption whether to act.
 */
#include "bfclient2/fw_packet_header.h"

#include <cstdlib>
#include <cstring>

#include "bl_aes_encrypt.h"

namespace fw {

int32_t FwPacketHeader::GetBodyLen() const {
    // With the flags masked off, a field of 0x0FFFFFFF has its sign bit set, is extended to
    // 0xFFFFFFFF and reads as -1.
    const uint32_t raw = len_flag & 0x0FFFFFFFu;
    // Bit 27 is the sign of the 28-bit field.
    return (raw & 0x08000000u) ? static_cast<int32_t>(raw | 0xF0000000u) : static_cast<int32_t>(raw);
}

bool FwPacketHeader::SetBodyLen(int64_t body_len) {
    if (body_len < 0 || body_len > FW_MAX_BODY_LEN) return false;
    len_flag = (len_flag & 0xF0000000u) | (static_cast<uint32_t>(body_len) & 0x0FFFFFFFu);
    return true;
}

void FwPacketHeader::SetFlag(uint8_t flag) {
    len_flag = (len_flag & 0x0FFFFFFFu) | (static_cast<uint32_t>(flag & 0x0F) << 28);
}

void FwPacketHeader::SetUUID(const std::string& text) {
    memset(uuid, 0, sizeof(uuid));
    // Longer text is cut, and text that fills the field leaves no terminating NUL.
    memcpy(uuid, text.data(), text.size() < sizeof(uuid) ? text.size() : sizeof(uuid));
}

void BfClientQueueFreeFunc(void*& element) {
    free(element);
    element = nullptr;
}

void DoClear(void*& element, void*) { BfClientQueueFreeFunc(element); }

void* FwNewPacket(const std::string& uuid, uint64_t sequence_num, const char* body, int64_t body_len) {
    if (body_len < 0 || body_len > FW_MAX_BODY_LEN || (body_len > 0 && body == nullptr)) return nullptr;
    void* packet = malloc(sizeof(FwPacketHeader) + static_cast<size_t>(body_len));
    if (packet == nullptr) return nullptr;
    FwPacketHeader* header = FwHeaderOf(packet);
    // SetBodyLen keeps the upper four bits, so they must be zeroed first.
    memset(header, 0, sizeof(*header));
    header->SetUUID(uuid);
    header->sequence_num = sequence_num;
    header->magic_num = FW_PACKET_MAGIC_NUM;
    header->SetBodyLen(body_len);
    if (body_len > 0) memcpy(FwBodyOf(packet), body, static_cast<size_t>(body_len));
    return packet;
}

bool FwEncryptBodyHead(void* packet, int threshold) {
    FwPacketHeader* header = FwHeaderOf(packet);
    // True can also mean the body was left plain; only the flag tells.
    if (header->GetBodyLen() <= threshold || header->GetBodyLen() < FW_CRYPT_LEN) return true;
    uint8_t head[FW_CRYPT_LEN];
    uint8_t* body = reinterpret_cast<uint8_t*>(FwBodyOf(packet));
    if (BlAesEncryptWithNoPadding(body, FW_CRYPT_LEN, head) != static_cast<size_t>(FW_CRYPT_LEN)) return false;
    memcpy(body, head, FW_CRYPT_LEN);
    header->AddFlag(FW_FLAG_ENCRYPTED);
    return true;
}

bool FwDecryptBodyHead(void* packet) {
    FwPacketHeader* header = FwHeaderOf(packet);
    if (!(header->GetFlag() & FW_FLAG_ENCRYPTED) || header->GetBodyLen() < FW_CRYPT_LEN) return true;
    uint8_t head[FW_CRYPT_LEN];
    uint8_t* body = reinterpret_cast<uint8_t*>(FwBodyOf(packet));
    // Output goes to a separate buffer, so a failure leaves the body unchanged.
    if (BlAesDecryptWithNoPadding(body, FW_CRYPT_LEN, head) != static_cast<size_t>(FW_CRYPT_LEN)) return false;
    memcpy(body, head, FW_CRYPT_LEN);
    return true;
}

}  // namespace fw
