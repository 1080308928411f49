#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bfclient2/fw_packet_header.h"
#include "bl_aes_encrypt.h"
#include "testkit/wire.h"

using fw::FwPacketHeader;

namespace {

const char kKey[] = "0123456789abcdef0123456789abcdef";

std::vector<uint8_t> Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

struct PacketDeleter {
    void operator()(void* p) const { free(p); }
};
typedef std::unique_ptr<void, PacketDeleter> Packet;

}  // namespace

// The layout written by hand from the field table: uuid text at 0, sequence
// at 40, magic at 48, the 28-bit length with the flags in the top nibble of
// byte 55.
TEST(FwPacketHeader, GoldenBytes) {
    const char body[49] = {0};
    Packet p(fw::FwNewPacket("abc", 0x0102030405060708ULL, body, 49));
    ASSERT_TRUE(p);
    fw::FwHeaderOf(p.get())->AddFlag(fw::FW_FLAG_ENCRYPTED | fw::FW_FLAG_DOUBLE_LINK);
    std::vector<uint8_t> expected(56, 0);
    expected[0] = 'a';
    expected[1] = 'b';
    expected[2] = 'c';
    const uint8_t seq[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    memcpy(&expected[40], seq, 8);
    const uint8_t magic[4] = {0xFC, 0xFE, 0xFC, 0xFE};
    memcpy(&expected[48], magic, 4);
    const uint8_t len_flag[4] = {49, 0, 0, 0xA0};
    memcpy(&expected[52], len_flag, 4);
    EXPECT_EQ(expected, Bytes(p.get(), 56));

    // The independent encoder of the test peer agrees byte for byte.
    testkit::Header h;
    h.uuid = "abc";
    h.seq = 0x0102030405060708ULL;
    h.body_len = 49;
    h.flags = 2 | 8;
    EXPECT_EQ(testkit::EncodeHeader(h), Bytes(p.get(), 56));
}

TEST(FwPacketHeader, LengthFieldAndFlags) {
    FwPacketHeader h;
    memset(&h, 0, sizeof(h));
    struct Case {
        uint32_t raw;
        int32_t len;
        uint8_t flag;
    };
    const Case cases[] = {
        {0x00000000u, 0, 0},
        {0x0000002Au, 42, 0},
        {0x07FFFFFFu, 134217727, 0},
        {0x08000000u, -134217728, 0},  // sign bit of the 28-bit field
        {0x9FFFFFFFu, -1, 9},          // slave and double-link flags
        {0x20000031u, 49, 2},
    };
    for (const Case& c : cases) {
        h.len_flag = c.raw;
        EXPECT_EQ(c.len, h.GetBodyLen()) << std::hex << c.raw;
        EXPECT_EQ(c.flag, h.GetFlag()) << std::hex << c.raw;
        EXPECT_EQ(c.len, testkit::DecodeHeader(reinterpret_cast<uint8_t*>(&h)).body_len);
    }
    h.len_flag = 0x90000000u;
    EXPECT_TRUE(h.SetBodyLen(100));
    EXPECT_EQ(0x90000064u, h.len_flag);  // flags kept
    EXPECT_FALSE(h.SetBodyLen(int64_t(1) << 27));  // refused, not masked
    EXPECT_FALSE(h.SetBodyLen(-1));
    EXPECT_EQ(100, h.GetBodyLen());
    h.SetFlag(0x1F);  // only four bits exist
    EXPECT_EQ(0xF, h.GetFlag());
    EXPECT_EQ(100, h.GetBodyLen());

    EXPECT_EQ(nullptr, fw::FwNewPacket("", 0, "x", int64_t(1) << 27));
    EXPECT_EQ(nullptr, fw::FwNewPacket("", 0, "x", -5));
}

TEST(FwPacketHeader, UuidField) {
    FwPacketHeader h;
    const std::string forty(40, 'u');
    h.SetUUID(forty);
    EXPECT_EQ(forty, std::string(h.uuid, 40));  // no terminator left
    h.SetUUID(forty + "tail");
    EXPECT_EQ(forty, std::string(h.uuid, 40));
    h.SetUUID("short");
    EXPECT_EQ(0, memcmp("short\0\0\0", h.uuid, 8));
    EXPECT_EQ(std::string(35, '\0'), std::string(h.uuid + 5, 35));
}

// Bodies longer than 48 bytes have their first 48 bytes enciphered (flag 2);
// 48 bytes or fewer travel in clear. The test peer's own AES deciphers them.
TEST(FwPacketHeader, BodyHeadEncryption) {
    ASSERT_EQ(0, BlAesSetDefaultKeyText(kKey, 32));
    BlAesDefaultInit();
    testkit::AesKey key(kKey);
    std::vector<char> body(100);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i);

    Packet clear(fw::FwNewPacket("id", 1, body.data(), 48));
    ASSERT_TRUE(fw::FwEncryptBodyHead(clear.get()));
    EXPECT_EQ(0, fw::FwHeaderOf(clear.get())->GetFlag());
    EXPECT_EQ(0, memcmp(body.data(), fw::FwBodyOf(clear.get()), 48));

    Packet sealed(fw::FwNewPacket("id", 1, body.data(), 49));
    ASSERT_TRUE(fw::FwEncryptBodyHead(sealed.get()));
    EXPECT_EQ(fw::FW_FLAG_ENCRYPTED, fw::FwHeaderOf(sealed.get())->GetFlag());
    EXPECT_NE(0, memcmp(body.data(), fw::FwBodyOf(sealed.get()), 48));
    EXPECT_EQ(body[48], fw::FwBodyOf(sealed.get())[48]);  // the 49th byte stays clear
    std::vector<uint8_t> head(fw::FwBodyOf(sealed.get()), fw::FwBodyOf(sealed.get()) + 48);
    ASSERT_TRUE(key.Decrypt(head.data(), head.size()));
    EXPECT_EQ(0, memcmp(body.data(), head.data(), 48));

    ASSERT_TRUE(fw::FwDecryptBodyHead(sealed.get()));
    EXPECT_EQ(0, memcmp(body.data(), fw::FwBodyOf(sealed.get()), 49));
    EXPECT_EQ(fw::FW_FLAG_ENCRYPTED, fw::FwHeaderOf(sealed.get())->GetFlag());  // flag left as received

    // The data link enciphers bodies of exactly 48 bytes too.
    Packet data_link(fw::FwNewPacket("id", 1, body.data(), 48));
    ASSERT_TRUE(fw::FwEncryptBodyHead(data_link.get(), 47));
    EXPECT_EQ(fw::FW_FLAG_ENCRYPTED, fw::FwHeaderOf(data_link.get())->GetFlag());
    ASSERT_TRUE(fw::FwDecryptBodyHead(data_link.get()));
    EXPECT_EQ(0, memcmp(body.data(), fw::FwBodyOf(data_link.get()), 48));

    // A flagged body too short to hold the enciphered head is left alone.
    Packet short_flagged(fw::FwNewPacket("id", 1, body.data(), 20));
    fw::FwHeaderOf(short_flagged.get())->AddFlag(fw::FW_FLAG_ENCRYPTED);
    ASSERT_TRUE(fw::FwDecryptBodyHead(short_flagged.get()));
    EXPECT_EQ(0, memcmp(body.data(), fw::FwBodyOf(short_flagged.get()), 20));
}

TEST(FwPacketHeader, QueueFreeFunctionsClearTheElement) {
    void* p = fw::FwNewPacket("", 0, nullptr, 0);
    ASSERT_NE(nullptr, p);
    fw::BfClientQueueFreeFunc(p);
    EXPECT_EQ(nullptr, p);
    // The leak check of the sanitizer build sees a packet either one kept.
    void* q = fw::FwNewPacket("", 0, "ab", 2);
    ASSERT_NE(nullptr, q);
    fw::DoClear(q, nullptr);
    EXPECT_EQ(nullptr, q);
}
