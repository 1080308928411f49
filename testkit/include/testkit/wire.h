// Wire formats of the links as the servers see them: the 56-byte packet
// header, the 32-byte authentication frame and AES under the shared key text.
//
// Written with explicit byte offsets and little-endian stores, on purpose not
// sharing a line of code with the agent, so that tests comparing the two catch
// a layout or key mistake on either side.
#ifndef TESTKIT_WIRE_H
#define TESTKIT_WIRE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

constexpr uint32_t kAuthMagic = 0xEFCFEFCFu;
constexpr uint32_t kPacketMagic = 0xFEFCFEFCu;
constexpr uint32_t kCryptoRaw = 1;
constexpr uint32_t kCryptoAes = 4;

constexpr size_t kHeaderLen = 56;
constexpr size_t kUuidLen = 40;
constexpr size_t kCryptLen = 48;  // leading body bytes covered by flag 2
constexpr size_t kAuthHeaderLen = 16;
constexpr size_t kAuthFrameLen = 32;
constexpr int32_t kMaxBodyLen = (1 << 27) - 1;  // largest 28-bit signed length

constexpr uint8_t kFlagSlaveLink = 1;
constexpr uint8_t kFlagEncrypted = 2;
constexpr uint8_t kFlagDoubleLink = 8;

// Packet header. uuid: offset 0, 40 bytes, zero-filled, cut at 40 without a
// terminator. seq: offset 40, u64. magic: offset 48, u32. Offset 52: one u32
// word, body_len in bits 0-27 (signed), flags in bits 28-31.
struct Header {
  std::string uuid;
  uint64_t seq = 0;
  uint32_t magic = kPacketMagic;
  int32_t body_len = 0;
  uint8_t flags = 0;
};

// Always 56 bytes. body_len is masked to 28 bits and flags to 4 bits, so a
// test can put any length on the wire, negative ones included.
std::vector<uint8_t> EncodeHeader(const Header& h);
// Sign-extends the 28-bit length; the uuid ends at the first zero byte.
Header DecodeHeader(const uint8_t* p56);

// Authentication frame: a 16-byte header, then a 16-byte body that is a
// request (requester to server) or a response (server to requester).
struct AuthHeader {
  uint32_t auth_magic = kAuthMagic;  // offset 0
  uint32_t rand_factor = 0;          // offset 4
  uint32_t crypto_type = kCryptoRaw; // offset 8
  int32_t data_len = 0;              // offset 12, read only for type 4
};
struct AuthRequest {
  uint32_t rand_factor = 0;  // offset 16, echoed by the server
  uint32_t timestamp = 0;    // offset 20, echoed by the server
  uint32_t reserved1 = 0;    // offset 24
  uint32_t reserved2 = 0;    // offset 28
};
struct AuthResponse {
  uint32_t req_rand_factor = 0;  // offset 16
  uint32_t rand_factor = 0;      // offset 20
  uint32_t packet_magic = 0;     // offset 24
  uint32_t req_timestamp = 0;    // offset 28
};

using Block16 = std::array<uint8_t, 16>;
Block16 EncodeAuthHeader(const AuthHeader& h);
AuthHeader DecodeAuthHeader(const uint8_t* p16);
Block16 EncodeAuthRequest(const AuthRequest& r);
AuthRequest DecodeAuthRequest(const uint8_t* p16);
Block16 EncodeAuthResponse(const AuthResponse& r);
AuthResponse DecodeAuthResponse(const uint8_t* p16);

// AES-256 in ECB use under a key text of exactly 32 characters whose
// character codes are the key bytes (the text is not hex-decoded).
class AesKey {
 public:
  explicit AesKey(const std::string& key_text);
  AesKey(const AesKey& other);
  AesKey& operator=(const AesKey& other);
  ~AesKey();  // wipes the key bytes

  // False when the text was not 32 characters long.
  bool Valid() const { return valid_; }
  // n must be a positive multiple of 16; each block is ciphered on its own.
  bool Encrypt(uint8_t* p, size_t n) const;
  bool Decrypt(uint8_t* p, size_t n) const;

 private:
  bool Run(uint8_t* p, size_t n, bool encrypt) const;

  std::array<uint8_t, 32> key_{};
  bool valid_ = false;
};

// Requester side of the authentication exchange on a connected socket, to
// test a responder. key null sends a raw request (type 1) and accepts only a
// raw answer; otherwise the body is enciphered (type 4, data_len 16) and only
// a type-4 answer with data_len 16 is accepted. Random values come from
// RAND_bytes. Sending and receiving share one time limit of timeout_ms.
// On success *packet_magic holds the server's magic; on failure it is left
// unchanged and *why, when given, says what went wrong.
bool RequestAuth(int fd, const AesKey* key, uint32_t* packet_magic, int timeout_ms,
                 std::string* why = nullptr);

}  // namespace testkit

#endif  // TESTKIT_WIRE_H
