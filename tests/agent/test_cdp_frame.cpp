// Frames: layouts pinned by golden bytes written out by hand here, the
// encryption boundary of both links checked with OpenSSL's AES, and the
// parser's acceptance rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "bfclient2/fw_packet_header.h"
#include "common/cdp_frame.h"
#include "testkit/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the bytes of the frames CCdpMessage builds and the bodies it parses back. The expected
// bytes are put together here by shifting, lowest byte first, so they depend neither on the
// program's structs nor on the host's byte order. GoldenBodyHead gives the module and message
// headers, and GoldenFrameHead puts the packet header in front of them. The FrameTest cases set
// the crypto switch through their scratch root before they build a frame, since it decides whether
// a long body is enciphered; the FrameParse cases work on bare bodies without it.
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Like Put32 it does not grow the vector: b must already hold at + 8 bytes.
void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    // The cast to an unsigned byte is needed where char is signed: a byte from 0x80 up would
    // otherwise be sign-extended and overwrite the higher bits of v.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The 32 head bytes of a body as the agent must write them.
Bytes GoldenBodyHead(int type, int n) {
    // 24 bytes of module header and 8 of message header. Bytes not set below stay zero, and
    // comparing whole vectors demands the same of the agent's output.
    Bytes b(32, 0);
    Put32(b, 0, 1);  // module_version
    b[4] = 8;        // module_type CDP
    b[5] = 8;        // source: CDP agent
    b[6] = 0;        // destination
    Put64(b, 8, 0);  // operation_id
    // The module's length counts the message header and the payload but not the module header
    // itself: a payload of 7 gives 15, in a body of 39 bytes.
    Put32(b, 20, static_cast<uint32_t>(8 + n));
    Put32(b, 24, static_cast<uint32_t>(type));
    Put32(b, 28, static_cast<uint32_t>(n));
    return b;
}

// Returns 88 bytes: 56 of packet header (UUID, a zero 64-bit field, magic, length with flag) and
// the 32 of the body head. The payload is left to the caller to append.
Bytes GoldenFrameHead(int type, int n, const std::string& uuid, uint8_t flag) {
    Bytes b(56, 0);
    memcpy(b.data(), uuid.data(), std::min<size_t>(uuid.size(), 40));
    Put64(b, 40, 0);
    Put32(b, 48, 0xFEFCFEFCu);
    // The low 28 bits hold the body length and the top 4 the flag. For n = 100 the length is 132,
    // or 0x84; flag 2 would make the word 0x20000084.
    Put32(b, 52, (static_cast<uint32_t>(32 + n) & 0x0FFFFFFFu) | (static_cast<uint32_t>(flag) << 28));
    Bytes body = GoldenBodyHead(type, n);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class FrameTest : public ::testing::Test {
protected:
    // The key is installed with crypto off as well, so a clear frame there comes from the switch
    // and not from a missing key.
    void UseConfig(bool crypto) {
        ASSERT_TRUE(root_.InitConfig(crypto));
        agenttest::InstallTestKey();
    }
    agenttest::ScratchRoot root_;
};

TEST_F(FrameTest, ControlBodyIsHeadersThenPayload) {
    UseConfig(true);
    const std::string payload = "{\"a\":1}";
    const std::string body = CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_CONTROL, payload.data(),
                                                                          static_cast<int>(payload.size()));
    Bytes want = GoldenBodyHead(2, 7);
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(ToBytes(body), want);

    // An empty payload with a null pointer is allowed and gives the bare head.
    EXPECT_EQ(ToBytes(CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_HANDSHAKE, nullptr, 0)),
              GoldenBodyHead(1, 0));
    // Lengths that cannot be framed build nothing.
    EXPECT_TRUE(CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_CONTROL, "x", -1).empty());
    // A null pointer is refused only together with a length above zero.
    EXPECT_TRUE(CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_CONTROL, nullptr, 5).empty());
}

TEST_F(FrameTest, DataFrameCarriesUuidMagicAndLengthsInClearWithoutCrypto) {
    UseConfig(false);
    const std::string payload(100, 'p');  // well above the encryption boundary
    const std::string frame = CCdpMessage::ConstruckMessage(OZM_MT_CONTROL, payload.data(), 100);
    Bytes want = GoldenFrameHead(2, 100, agenttest::kHostUUID, 0);
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(ToBytes(frame), want);
    // A 37-character UUID leaves bytes 37 to 39 zero.
    EXPECT_EQ(frame[36], 'd');
    EXPECT_EQ(frame[37], '\0');
    EXPECT_EQ(frame[39], '\0');
}

TEST_F(FrameTest, SeparatorAndDataHeadAreEightyEightBytes) {
    UseConfig(true);
    // The volume separator: type 4, empty payload, never enciphered.
    const std::string separator = CCdpMessage::ConstruckMessage(OZM_MT_DATA, nullptr, 0);
    EXPECT_EQ(ToBytes(separator), GoldenFrameHead(4, 0, agenttest::kHostUUID, 0));
    ASSERT_EQ(separator.size(), 88u);

    // Only the head is built here, yet its lengths already cover the 4392 payload bytes that are
    // to follow. The flag stays 0 with crypto on, although the announced body is far above the
    // boundary.
    const std::string head = CCdpMessage::ConstruckDataMessageHeader(296 + 4096);
    EXPECT_EQ(ToBytes(head), GoldenFrameHead(4, 296 + 4096, agenttest::kHostUUID, 0));
}

TEST_F(FrameTest, FullChunkRecordFrame) {
    UseConfig(false);
    std::string payload(sizeof(CdpDataRecord) + CDP_MAX_RECORD_DATA_LEN, '\0');
    CdpDataRecord record;
    // The record is compared byte for byte below, so padding and the rest of the name field must
    // be zero.
    memset(&record, 0, sizeof(record));
    // Eight different bytes, so a swapped byte order cannot go unnoticed.
    record.sequence_number = 0x1122334455667788ull;
    strncpy(record.volume_name, "loop3", sizeof(record.volume_name));
    record.timestamp = 1700000000000000ull;
    record.offset = 524288;
    record.task_id = 7;
    record.data_len = CDP_MAX_RECORD_DATA_LEN;
    memcpy(&payload[0], &record, sizeof(record));
    const std::string frame = CCdpMessage::ConstruckMessage(OZM_MT_DATA, payload.data(),
                                                            static_cast<int>(payload.size()));
    // 88 head bytes + 296 of record + 524288 of data = 524672; without the 56 bytes of packet
    // header the body is 524616.
    ASSERT_EQ(frame.size(), 524672u);
    EXPECT_EQ(Get32(frame, 52) & 0x0FFFFFFFu, 524616u);
    EXPECT_EQ(Get32(frame, 56 + 20), 8u + 296u + 524288u);  // module body_len
    EXPECT_EQ(Get32(frame, 84), 296u + 524288u);            // message len
    // The record's fields at their offsets, as the data server reads them.
    Bytes rec(296, 0);
    Put64(rec, 0, 0x1122334455667788ull);
    memcpy(&rec[8], "loop3", 5);
    Put64(rec, 272, 1700000000000000ull);
    Put64(rec, 280, 524288);
    Put32(rec, 288, 7);
    Put32(rec, 292, 524288);
    EXPECT_EQ(Bytes(frame.begin() + 88, frame.begin() + 88 + 296), rec);
}

// The data link enciphers bodies of 48 bytes and more; the control link
// (client framework) only bodies above 48. OpenSSL's AES checks the result.
TEST_F(FrameTest, EncryptionBoundaryOfBothLinks) {
    UseConfig(true);
    const testkit::AesKey key(agenttest::kKeyText);
    ASSERT_TRUE(key.Valid());
    // The body is 32 bytes longer than the payload: 15 gives 47, clear on both links; 16 gives 48,
    // enciphered on the data link only; 17 gives 49, enciphered on both. 200 gives a body that
    // goes on well past the enciphered part.
    struct Case {
        int payload;
        bool data_link_enciphered;
        bool control_link_enciphered;
    } cases[] = {{15, false, false}, {16, true, false}, {17, true, true}, {200, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string payload(static_cast<size_t>(c.payload), '\0');
        for (int i = 0; i < c.payload; ++i) payload[i] = static_cast<char>('a' + i % 26);
        Bytes plain_body = GoldenBodyHead(2, c.payload);
        plain_body.insert(plain_body.end(), payload.begin(), payload.end());

        const std::string frame = CCdpMessage::ConstruckMessage(OZM_MT_CONTROL, payload.data(), c.payload);
        ASSERT_EQ(frame.size(), 88u + c.payload);
        // Byte 55 is the highest of the little-endian word at 52, so its upper half is the flag.
        const uint8_t flag = static_cast<uint8_t>(static_cast<uint8_t>(frame[55]) >> 4);
        Bytes body(frame.begin() + 56, frame.end());
        if (c.data_link_enciphered) {
            EXPECT_EQ(flag, 2);
            EXPECT_NE(body, plain_body);
            // Only the first 48 bytes, three AES blocks, are enciphered. Deciphering just these in
            // place must restore the whole body, which the comparison after the branch checks, so
            // for 200 the other 184 bytes must have been sent in clear.
            EXPECT_TRUE(key.Decrypt(body.data(), 48));
        } else {
            EXPECT_EQ(flag, 0);
        }
        EXPECT_EQ(body, plain_body);

        // The control body goes through the framework's packet rule.
        const std::string control = CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_CONTROL, payload.data(),
                                                                                 c.payload);
        void* packet = fw::FwNewPacket(agenttest::kHostUUID, 0, control.data(), static_cast<int64_t>(control.size()));
        ASSERT_NE(packet, nullptr);
        // Success does not mean that the body was enciphered: the call also returns true for the
        // short bodies it leaves clear. The header's flag tells the two apart.
        ASSERT_TRUE(fw::FwEncryptBodyHead(packet));
        const uint8_t* sent = reinterpret_cast<const uint8_t*>(fw::FwBodyOf(packet));
        Bytes sent_body(sent, sent + control.size());
        EXPECT_EQ(fw::FwHeaderOf(packet)->GetFlag() == fw::FW_FLAG_ENCRYPTED, c.control_link_enciphered);
        if (c.control_link_enciphered) {
            EXPECT_TRUE(key.Decrypt(sent_body.data(), 48));
        }
        EXPECT_EQ(sent_body, plain_body);
        free(packet);
    }
}

TEST_F(FrameTest, EncryptionWithoutKeyScheduleBuildsNothing) {
    ASSERT_TRUE(root_.InitConfig(true));
    // Crypto stays switched on but the key schedule is gone. A body of 96 bytes then gives an
    // empty result instead of a frame in clear.
    BlAesUnInit();
    const std::string payload(64, 'x');
    EXPECT_TRUE(CCdpMessage::ConstruckMessage(OZM_MT_CONTROL, payload.data(), 64).empty());
    // Below the boundary nothing needs enciphering.
    EXPECT_EQ(CCdpMessage::ConstruckMessage(OZM_MT_CONTROL, payload.data(), 15).size(), 88u + 15u);
}

TEST(FrameParse, AcceptsWellFormedBodiesAndRejectsTheRest) {
    // A positive message length must equal the body length less 32: 42 with 10 passes, 40 with 10
    // does not. Zero or a negative length is taken as an empty message, whatever bytes follow.
    // Adding 32 to 0x7FFFFFF0 would overflow an int, so that case catches a check done by such a
    // sum.
    struct Case {
        const char* name;
        int body_len;
        int32_t msg_len;
        bool ok;
        size_t payload;
    } cases[] = {
        {"bare head", 32, 0, true, 0},
        {"trailing bytes behind an empty message", 40, 0, true, 0},
        {"length disagrees", 40, 10, false, 0},
        {"exact payload", 42, 10, true, 10},
        {"too short", 31, 0, false, 0},
        {"negative message length", 40, -5, true, 0},
        {"length near the int limit", 40, 0x7FFFFFF0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = GoldenBodyHead(3, 0);
        // The buffer has at least 32 bytes even for the 31-byte case, so that the length can be
        // written at 28; Parse is told the shorter length.
        body.resize(static_cast<size_t>(std::max(c.body_len, 32)), 'z');
        Put32(body, 28, static_cast<uint32_t>(c.msg_len));
        CCdpMessage msg;
        EXPECT_EQ(msg.Parse(reinterpret_cast<const char*>(body.data()), c.body_len, 99), c.ok);
        // The sequence number is stored for refused bodies too.
        EXPECT_EQ(msg._seq_num, 99u);
        if (c.ok) {
            EXPECT_EQ(msg._msg_header.type, 3);
            EXPECT_EQ(msg._module_header.module_version, 1u);
            EXPECT_EQ(msg._data.size(), c.payload);
        }
    }
    CCdpMessage msg;
    EXPECT_FALSE(msg.Parse(nullptr, 32, 5));
    EXPECT_EQ(msg._seq_num, 5u);
}

TEST(FrameParse, RoundTripOfABuiltBody) {
    const std::string json = "{\"sequence\":\"3\",\"error_code\":\"0\"}";
    const std::string body =
        CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_ACK, json.data(), static_cast<int>(json.size()));
    CCdpMessage msg;
    ASSERT_TRUE(msg.Parse(body.data(), static_cast<int>(body.size()), 12));
    EXPECT_EQ(msg._msg_header.type, OZM_MT_ACK);
    EXPECT_EQ(msg._data, json);
    // The JSON has 33 characters, so the body is 65 bytes and the module's length 41.
    EXPECT_EQ(msg._module_header.body_len, static_cast<int32_t>(8 + json.size()));
}

}  // namespace
