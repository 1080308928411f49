// Golden byte vectors for the test peers' framing, authentication frames and
// key handling, written by hand from the documented layouts, plus the
// requester checked against a responder played by the test itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "testkit/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exactly 32 characters, the length AesKey accepts. RefusesBadKeysAndLengths derives its bad keys
// from this text by dropping or adding one character.
const char kKeyText[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// 40-byte uuid field followed by the 16 bytes at offsets 40..55.
Bytes HeaderBytes(const std::string& uuid_field, const Bytes& tail) {
  Bytes out(uuid_field.begin(), uuid_field.end());
  // Zero-pads a short uuid to the full field, so the tail starts at offset 40. A longer field
  // would be cut here, so the cases pass at most 40 characters.
  out.resize(40, 0);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// One header checked in both directions against the same bytes. decoded_uuid is kept apart from
// header.uuid because encoding drops whatever exceeds 40 characters, so an overlong uuid does not
// survive the round trip.
struct HeaderCase {
  const char* name;
  testkit::Header header;
  Bytes expected;
  std::string decoded_uuid;
};

TEST(TestkitWire, HeaderMatchesHandWrittenBytes) {
  // Fills the whole field and leaves no room for a terminator, so decoding has to stop at 40
  // characters by itself instead of running on into seq.
  const std::string uuid40 = "0123456789abcdefghij0123456789ABCDEFGHIJ";
  const HeaderCase cases[] = {
      {"short uuid, flags 2|8",
       {"abc", 0x0102030405060708ull, 0xFEFCFEFCu, 49, 2 | 8},
       HeaderBytes(std::string("abc", 3),
                   {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // seq
                    0xFC, 0xFE, 0xFC, 0xFE,                          // magic
                    0x31, 0x00, 0x00, 0xA0}),                        // 49 | 0xA << 28
       "abc"},
      {"uuid of exactly 40, slave and double link",
       {uuid40, 0, 0x5A5A1234u, 0, 1 | 8},
       HeaderBytes(uuid40, {0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0x5A, 0x5A, 0x00, 0x00, 0x00, 0x90}),
       uuid40},
      {"uuid of 45 is cut, negative length masked",
       {uuid40 + "XYZWV", 0xFFFFFFFFFFFFFFFFull, 0, -16, 0},
       HeaderBytes(uuid40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                            0xF0, 0xFF, 0xFF, 0x0F}),
       uuid40},
      {"largest length, all flags",
       {"", 1, 0xFEFCFEFCu, 134217727, 15},
       HeaderBytes("", {0x01, 0, 0, 0, 0, 0, 0, 0, 0xFC, 0xFE, 0xFC, 0xFE, 0xFF, 0xFF, 0xFF, 0xF7}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last word packs flags above a 28-bit length. For body_len -16 the pattern 0xFFFFFFF0 is
    // masked to 0x0FFFFFF0, giving F0 FF FF 0F; without the mask the sign bits would read back as
    // flags 15.
    const Bytes got = testkit::EncodeHeader(c.header);
    ASSERT_EQ(got.size(), 56u);
    EXPECT_EQ(got, c.expected);
    // Decodes the hand-written bytes and not `got`, so an error made the same way in encoder and
    // decoder cannot cancel out.
    const testkit::Header back = testkit::DecodeHeader(c.expected.data());
    EXPECT_EQ(back.uuid, c.decoded_uuid);
    EXPECT_EQ(back.seq, c.header.seq);
    EXPECT_EQ(back.magic, c.header.magic);
    EXPECT_EQ(back.body_len, c.header.body_len);
    EXPECT_EQ(back.flags, c.header.flags);
  }
}

// Bit 27 is the sign of the length and bits 28 to 31 are the flags. The word 0xF8000000 therefore
// splits into flags 15 and the 28-bit value 0x8000000, which extends to -134217728, while
// 0x9000000C gives flags 9 and length 12.
TEST(TestkitWire, LengthWordSignExtendsAndSplitsFlags) {
  struct Case {
    uint8_t word[4];  // bytes 52..55
    int32_t body_len;
    uint8_t flags;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x08}, -134217728, 0},
      {{0xFF, 0xFF, 0xFF, 0x07}, 134217727, 0},
      {{0x00, 0x00, 0x00, 0xF8}, -134217728, 15},
      {{0x0C, 0x00, 0x00, 0x90}, 12, 9},
      {{0xF0, 0xFF, 0xFF, 0x0F}, -16, 0},
      {{0x00, 0x00, 0x00, 0x20}, 0, 2},
  };
  for (const auto& c : cases) {
    Bytes raw(56, 0);
    std::memcpy(raw.data() + 52, c.word, 4);
    const testkit::Header h = testkit::DecodeHeader(raw.data());
    EXPECT_EQ(h.body_len, c.body_len) << std::hex << int(c.word[3]);
    EXPECT_EQ(h.flags, c.flags) << std::hex << int(c.word[3]);
  }
}

TEST(TestkitWire, AuthFramesMatchHandWrittenBytes) {
  // auth_magic is not assigned here, yet the expected bytes begin with CF EF CF EF: the value has
  // to be in place without the caller's help.
  testkit::AuthHeader h;
  h.rand_factor = 0x11223344u;
  h.crypto_type = 4;
  h.data_len = 16;
  const testkit::Block16 header_bytes = {0xCF, 0xEF, 0xCF, 0xEF, 0x44, 0x33, 0x22, 0x11,
                                         0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(testkit::EncodeAuthHeader(h), header_bytes);

  // This length is a full 32-bit field with no flags packed in, so -16 keeps all its sign bits (F0
  // FF FF FF), unlike the masked word of the packet header.
  h.data_len = -16;
  h.crypto_type = 1;
  const testkit::Block16 negative = {0xCF, 0xEF, 0xCF, 0xEF, 0x44, 0x33, 0x22, 0x11,
                                     0x01, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(testkit::EncodeAuthHeader(h), negative);
  const testkit::AuthHeader hb = testkit::DecodeAuthHeader(negative.data());
  EXPECT_EQ(hb.auth_magic, 0xEFCFEFCFu);
  EXPECT_EQ(hb.rand_factor, 0x11223344u);
  EXPECT_EQ(hb.crypto_type, 1u);
  EXPECT_EQ(hb.data_len, -16);

  // Every field gets a different value, so swapped fields or a wrong byte order show up as a
  // mismatch.
  testkit::AuthRequest req;
  req.rand_factor = 0xA1A2A3A4u;
  req.timestamp = 0x65000000u;
  req.reserved1 = 0x01020304u;
  req.reserved2 = 0xDEADBEEFu;
  const testkit::Block16 req_bytes = {0xA4, 0xA3, 0xA2, 0xA1, 0x00, 0x00, 0x00, 0x65,
                                      0x04, 0x03, 0x02, 0x01, 0xEF, 0xBE, 0xAD, 0xDE};
  EXPECT_EQ(testkit::EncodeAuthRequest(req), req_bytes);
  const testkit::AuthRequest rb = testkit::DecodeAuthRequest(req_bytes.data());
  EXPECT_EQ(rb.rand_factor, req.rand_factor);
  EXPECT_EQ(rb.timestamp, req.timestamp);
  EXPECT_EQ(rb.reserved1, req.reserved1);
  EXPECT_EQ(rb.reserved2, req.reserved2);

  // The echoed timestamp sits last, at offset 12, whereas the request carries its timestamp at
  // offset 4; the two layouts are not interchangeable.
  testkit::AuthResponse resp;
  resp.req_rand_factor = 0xA1A2A3A4u;
  resp.rand_factor = 0x0BADF00Du;
  resp.packet_magic = 0x5A5A1234u;
  resp.req_timestamp = 0x65000000u;
  const testkit::Block16 resp_bytes = {0xA4, 0xA3, 0xA2, 0xA1, 0x0D, 0xF0, 0xAD, 0x0B,
                                       0x34, 0x12, 0x5A, 0x5A, 0x00, 0x00, 0x00, 0x65};
  EXPECT_EQ(testkit::EncodeAuthResponse(resp), resp_bytes);
  const testkit::AuthResponse pb = testkit::DecodeAuthResponse(resp_bytes.data());
  EXPECT_EQ(pb.req_rand_factor, resp.req_rand_factor);
  EXPECT_EQ(pb.rand_factor, resp.rand_factor);
  EXPECT_EQ(pb.packet_magic, resp.packet_magic);
  EXPECT_EQ(pb.req_timestamp, resp.req_timestamp);
}

TEST(TestkitAes, KeyTextCharactersAreTheKeyBytes) {
  const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    const char* name;
    std::string key_text;
    uint8_t cipher[16];
  };
  std::string fips_key;
  // The first key byte is 0, so the text is built one character at a time: made from a C string it
  // would end up empty. It also requires AesKey to go by the string's size, not by a terminator.
  for (int i = 0; i < 32; ++i) fips_key.push_back(static_cast<char>(i));
  const Case cases[] = {
      // FIPS-197 appendix C.3: the text's bytes 00..1f are the AES-256 key.
      {"FIPS-197 AES-256", fips_key,
       {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49,
        0x60, 0x89}},
      // A hex-looking text is used as 32 ASCII bytes, not decoded.
      {"ASCII key text", kKeyText,
       {0xd7, 0xac, 0x17, 0x10, 0x3d, 0xa1, 0x42, 0xfc, 0x82, 0x70, 0x63, 0x00, 0x02, 0x47,
        0x18, 0x9b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::AesKey key(c.key_text);
    ASSERT_TRUE(key.Valid());
    // Two identical plaintext blocks, ciphered in place in one call. Chaining between blocks would
    // make the second ciphertext differ from the first.
    uint8_t buf[32];
    std::memcpy(buf, plain, 16);
    std::memcpy(buf + 16, plain, 16);
    ASSERT_TRUE(key.Encrypt(buf, 32));
    EXPECT_EQ(0, std::memcmp(buf, c.cipher, 16));
    EXPECT_EQ(0, std::memcmp(buf + 16, c.cipher, 16)) << "blocks must be ciphered on their own";
    ASSERT_TRUE(key.Decrypt(buf, 32));
    EXPECT_EQ(0, std::memcmp(buf, plain, 16));
    EXPECT_EQ(0, std::memcmp(buf + 16, plain, 16));
  }
}

TEST(TestkitAes, RefusesBadKeysAndLengths) {
  uint8_t buf[48] = {};
  const testkit::AesKey short_key(std::string(kKeyText, 31));
  const testkit::AesKey long_key(std::string(kKeyText) + "0");
  EXPECT_FALSE(short_key.Valid());
  EXPECT_FALSE(long_key.Valid());
  // Sixteen is a length a valid key accepts, so this refusal can only come from the key.
  EXPECT_FALSE(short_key.Encrypt(buf, 16));

  const testkit::AesKey key(kKeyText);
  // Covers empty input, less than one block, a partial second block, and one byte short of three
  // blocks. `buf` stays all zero and is the reference that shows a refused call wrote nothing.
  for (size_t n : {size_t(0), size_t(15), size_t(20), size_t(47)}) {
    uint8_t copy[48] = {};
    EXPECT_FALSE(key.Encrypt(copy, n)) << n;
    EXPECT_FALSE(key.Decrypt(copy, n)) << n;
    EXPECT_EQ(0, std::memcmp(copy, buf, sizeof(buf))) << "untouched for length " << n;
  }
}

// The requester against a responder written in the test, on a socket pair.
class RequestAuthByHand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_)); }
  void TearDown() override {
    // A failed ASSERT leaves the test body early with the thread still running. Joining comes
    // before the closes because the thread uses fds_[0], and destroying a joinable std::thread
    // would terminate the program.
    if (requester_.joinable()) requester_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

  // Starts RequestAuth on fds_[0]; the test plays the server on fds_[1].
  void StartRequester(const testkit::AesKey* key) {
    // The thread writes result_, magic_ and why_ without a lock, so a test may read them only
    // after join(). A null key asks for a raw exchange, a non-null one for an enciphered one.
    requester_ = std::thread([this, key] {
      result_ = testkit::RequestAuth(fds_[0], key, &magic_, 2000, &why_);
    });
  }
  // Reads exactly one 32-byte frame, a 16-byte header and a 16-byte body. It loops because a
  // stream socket may deliver fewer bytes per read; the 2000 ms limit applies to each wait, and
  // end of stream or an error gives false.
  bool ReadFrame(uint8_t* frame) {
    size_t got = 0;
    while (got < 32) {
      pollfd p = {fds_[1], POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return false;
      ssize_t r = read(fds_[1], frame + got, 32 - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static uint32_t Le32(const uint8_t* p) {
    // Bytes are promoted to int before shifting, so a top byte of 0x80 or more would overflow when
    // shifted by 24; hence the cast on p[3] alone.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  static void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  int fds_[2] = {-1, -1};
  std::thread requester_;
  bool result_ = false;
  // A marker value that shows whether RequestAuth wrote its output: a refused exchange must leave
  // it as it was.
  uint32_t magic_ = 0xAAAAAAAAu;
  std::string why_;
};

TEST_F(RequestAuthByHand, EncipheredRequestLayoutAndAcceptance) {
  const testkit::AesKey key(kKeyText);
  // Each refused case departs from the proper answer in a single field, so the refusal can be
  // pinned on that field. The deltas are added to the echoed values.
  struct Case {
    const char* name;
    uint32_t answer_type;
    int32_t data_len;
    uint32_t rand_delta;
    uint32_t ts_delta;
    bool accepted;
  };
  const Case cases[] = {
      {"proper answer", 4, 16, 0, 0, true},
      {"raw answer to an enciphered request", 1, 16, 0, 0, false},
      {"data_len 8", 4, 8, 0, 0, false},
      {"rand echo off", 4, 16, 1, 0, false},
      {"timestamp off by one second", 4, 16, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    magic_ = 0xAAAAAAAAu;
    // Taken before the requester starts, so its timestamp is normally equal to or slightly later
    // than this.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    StartRequester(&key);
    uint8_t frame[32];
    ASSERT_TRUE(ReadFrame(frame));
    EXPECT_EQ(Le32(frame), 0xEFCFEFCFu);
    EXPECT_EQ(Le32(frame + 8), 4u);
    EXPECT_EQ(Le32(frame + 12), 16u);
    // Only the body is enciphered; the header was readable above without the key.
    ASSERT_TRUE(key.Decrypt(frame + 16, 16));
    const uint32_t rand = Le32(frame + 16);
    const uint32_t ts = Le32(frame + 20);
    // Unsigned arithmetic turns this into a window from now - 2 to now + 3. A timestamp of now - 3
    // wraps to 0xFFFFFFFF and fails.
    EXPECT_LE(ts - now + 2, 5u) << "timestamp is the wall clock in seconds";

    uint8_t answer[32] = {};
    PutLe32(answer, 0xEFCFEFCFu);
    PutLe32(answer + 8, c.answer_type);
    // Only the announced length varies; 16 body bytes are sent in every case, so "data_len 8"
    // tests the header field and not a short frame.
    PutLe32(answer + 12, static_cast<uint32_t>(c.data_len));
    PutLe32(answer + 16, rand + c.rand_delta);
    PutLe32(answer + 24, 0x13572468u);
    PutLe32(answer + 28, ts + c.ts_delta);
    // Must follow the last body write, since it enciphers bytes 16 to 31 in place.
    if (c.answer_type == 4) {
      ASSERT_TRUE(key.Encrypt(answer + 16, 16));
    }
    ASSERT_EQ(32, write(fds_[1], answer, 32));
    // Makes the results readable and leaves requester_ empty for the next case; assigning to a
    // thread that is still joinable would terminate the program.
    requester_.join();
    EXPECT_EQ(result_, c.accepted) << why_;
    EXPECT_EQ(magic_, c.accepted ? 0x13572468u : 0xAAAAAAAAu);
  }
}

TEST_F(RequestAuthByHand, RawRequestAndSilentPeer) {
  StartRequester(nullptr);
  uint8_t frame[32];
  ASSERT_TRUE(ReadFrame(frame));
  EXPECT_EQ(Le32(frame + 8), 1u);
  // A raw answer to a raw request carries its echoes in clear.
  uint8_t answer[32] = {};
  PutLe32(answer, 0xEFCFEFCFu);
  PutLe32(answer + 8, 1);
  PutLe32(answer + 12, 0x7777u);  // ignored for a raw body
  // Echoes the request's random value from offset 16 to the same place; the timestamp moves from
  // offset 20 to 28.
  std::memcpy(answer + 16, frame + 16, 4);
  PutLe32(answer + 24, 0x01020304u);
  std::memcpy(answer + 28, frame + 20, 4);
  ASSERT_EQ(32, write(fds_[1], answer, 32));
  requester_.join();
  EXPECT_TRUE(result_) << why_;
  EXPECT_EQ(magic_, 0x01020304u);

  // Nobody answers: the requester gives up within its own time limit.
  const testkit::AesKey key(kKeyText);
  magic_ = 0xAAAAAAAAu;
  // Started directly because StartRequester fixes the limit at 2000, and this part needs a short
  // one.
  requester_ = std::thread([this, &key] {
    result_ = testkit::RequestAuth(fds_[0], &key, &magic_, 200, &why_);
  });
  // Receiving the request proves it was sent, so the failure below comes from the missing answer.
  // The socket stays open, so the requester sees silence and not a closed connection.
  ASSERT_TRUE(ReadFrame(frame));
  requester_.join();
  EXPECT_FALSE(result_);
  EXPECT_EQ(magic_, 0xAAAAAAAAu);
}

}  // namespace
