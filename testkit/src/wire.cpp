/*
 * Packs message headers and authentication blocks into fixed little-endian layouts, unpacks them
 * again, and runs the requesting side of the authentication exchange over a connected descriptor.
 * The encoders and decoders mirror each other offset by offset, so a layout change has to be made
 * in both. RequestAuth builds on them: it sends one frame, made of a clear header and a request
 * body that AesKey enciphers when a key is given, then reads one frame back and checks it. Only an
 * answer that passes those checks yields the packet magic.
 */
#include "testkit/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "sock_io.h"

namespace testkit {

namespace {

// Shifting byte by byte fixes the wire order whatever the host's byte order, and p needs no
// alignment: 0x01020304 is written as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

Block16 Encode4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Block16 out{};
  Put32(out.data(), a);
  Put32(out.data() + 4, b);
  Put32(out.data() + 8, c);
  Put32(out.data() + 12, d);
  return out;
}

// Returns false so that a caller can set the reason and leave in one statement; a null why drops
// the text.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeHeader(const Header& h) {
  std::vector<uint8_t> out(kHeaderLen, 0);
  // A longer uuid is cut at kUuidLen and a shorter one keeps the zero fill behind it. A
  // full-length uuid has no terminator, which is why DecodeHeader bounds its search with strnlen.
  std::memcpy(out.data(), h.uuid.data(), h.uuid.size() < kUuidLen ? h.uuid.size() : kUuidLen);
  Put64(out.data() + 40, h.seq);
  Put32(out.data() + 48, h.magic);
  // The length takes the low 28 bits and the flags the top 4, so body_len survives only from
  // -134217728 to 134217727. A body_len of -2 with flags 3 gives 0x3FFFFFFE.
  const uint32_t word = (static_cast<uint32_t>(h.body_len) & 0x0FFFFFFFu) |
                        (static_cast<uint32_t>(h.flags & 0x0F) << 28);
  Put32(out.data() + 52, word);
  return out;
}

// The caller must supply 56 readable bytes, as no length is passed to check.
Header DecodeHeader(const uint8_t* p56) {
  Header h;
  const char* text = reinterpret_cast<const char*>(p56);
  h.uuid.assign(text, strnlen(text, kUuidLen));
  h.seq = Get64(p56 + 40);
  h.magic = Get32(p56 + 48);
  const uint32_t word = Get32(p56 + 52);
  uint32_t len = word & 0x0FFFFFFFu;
  // Bit 27 is the sign of the 28-bit length, so it is copied into the upper four bits: 0x0FFFFFFE
  // becomes 0xFFFFFFFE, which is -2.
  if (len & 0x08000000u) len |= 0xF0000000u;
  h.body_len = static_cast<int32_t>(len);
  h.flags = static_cast<uint8_t>(word >> 28);
  return h;
}

Block16 EncodeAuthHeader(const AuthHeader& h) {
  return Encode4(h.auth_magic, h.rand_factor, h.crypto_type, static_cast<uint32_t>(h.data_len));
}

AuthHeader DecodeAuthHeader(const uint8_t* p16) {
  AuthHeader h;
  h.auth_magic = Get32(p16);
  h.rand_factor = Get32(p16 + 4);
  h.crypto_type = Get32(p16 + 8);
  h.data_len = static_cast<int32_t>(Get32(p16 + 12));
  return h;
}

Block16 EncodeAuthRequest(const AuthRequest& r) {
  return Encode4(r.rand_factor, r.timestamp, r.reserved1, r.reserved2);
}

AuthRequest DecodeAuthRequest(const uint8_t* p16) {
  AuthRequest r;
  r.rand_factor = Get32(p16);
  r.timestamp = Get32(p16 + 4);
  r.reserved1 = Get32(p16 + 8);
  r.reserved2 = Get32(p16 + 12);
  return r;
}

Block16 EncodeAuthResponse(const AuthResponse& r) {
  return Encode4(r.req_rand_factor, r.rand_factor, r.packet_magic, r.req_timestamp);
}

AuthResponse DecodeAuthResponse(const uint8_t* p16) {
  AuthResponse r;
  r.req_rand_factor = Get32(p16);
  r.rand_factor = Get32(p16 + 4);
  r.packet_magic = Get32(p16 + 8);
  r.req_timestamp = Get32(p16 + 12);
  return r;
}

// Text of any other length leaves the key invalid instead of throwing; Run then refuses to work
// with it.
AesKey::AesKey(const std::string& key_text) {
  if (key_text.size() == key_.size()) {
    std::memcpy(key_.data(), key_text.data(), key_.size());
    valid_ = true;
  }
}

AesKey::AesKey(const AesKey& other) : key_(other.key_), valid_(other.valid_) {}

AesKey& AesKey::operator=(const AesKey& other) {
  key_ = other.key_;
  valid_ = other.valid_;
  return *this;
}

// OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be.
AesKey::~AesKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool AesKey::Encrypt(uint8_t* p, size_t n) const { return Run(p, n, true); }

bool AesKey::Decrypt(uint8_t* p, size_t n) const { return Run(p, n, false); }

bool AesKey::Run(uint8_t* p, size_t n, bool encrypt) const {
  // Without padding only whole 16-byte blocks can be processed. The upper limit is the largest
  // multiple of 16 that fits the int length EVP_CipherUpdate takes.
  if (!valid_ || p == nullptr || n == 0 || n % 16 != 0 || n > 0x7FFFFFF0u) return false;
  // A context per call keeps the key usable from several threads at once.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Padding would add a 17th to 32nd byte to a 16-byte input and overrun the caller's buffer,
  // since the output overwrites the input.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out_len = 0;
  if (EVP_CipherUpdate(ctx.get(), p, &out_len, p, static_cast<int>(n)) != 1) return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), p + out_len, &tail) != 1) return false;
  return static_cast<size_t>(out_len + tail) == n;
}

// A null key selects the raw exchange. *packet_magic is written only on success, so it keeps its
// old value after a failure.
bool RequestAuth(int fd, const AesKey* key, uint32_t* packet_magic, int timeout_ms,
                 std::string* why) {
  if (fd < 0 || packet_magic == nullptr) return Fail(why, "bad arguments");
  if (key && !key->Valid()) return Fail(why, "key text is not 32 characters");

  uint32_t draws[5];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(draws), sizeof(draws)) != 1) {
    return Fail(why, "no random bytes");
  }
  AuthHeader hdr;
  hdr.rand_factor = draws[0];
  hdr.crypto_type = key ? kCryptoAes : kCryptoRaw;
  // The raw form carries a random number here, so the field is a length only when the body is
  // enciphered.
  hdr.data_len = key ? 16 : static_cast<int32_t>(draws[1]);
  AuthRequest req;
  req.rand_factor = draws[2];
  req.timestamp = static_cast<uint32_t>(std::time(nullptr));
  req.reserved1 = draws[3];
  req.reserved2 = draws[4];

  uint8_t frame[kAuthFrameLen];
  Block16 h = EncodeAuthHeader(hdr);
  Block16 b = EncodeAuthRequest(req);
  std::memcpy(frame, h.data(), 16);
  std::memcpy(frame + 16, b.data(), 16);
  // The header stays in clear, so crypto_type can be read before anything is deciphered.
  if (key && !key->Encrypt(frame + 16, 16)) return Fail(why, "cannot encipher the request");

  const auto start = std::chrono::steady_clock::now();
  io::Result r = io::WriteAll(fd, frame, sizeof(frame), timeout_ms);
  if (r != io::Result::Ok) return Fail(why, std::string("send request: ") + io::ResultText(r));
  int left = timeout_ms;
  // Sending and receiving share one time budget: with 5000 ms and a send that took 1200, 3800
  // remain for the answer. A negative timeout is passed on unchanged.
  if (timeout_ms >= 0) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start).count();
    left = spent >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent);
  }
  std::memset(frame, 0, sizeof(frame));
  r = io::ReadExact(fd, frame, sizeof(frame), left);
  if (r != io::Result::Ok) return Fail(why, std::string("receive answer: ") + io::ResultText(r));

  const AuthHeader ah = DecodeAuthHeader(frame);
  if (ah.auth_magic != kAuthMagic) return Fail(why, "answer has a wrong magic");
  // The answer must use the same mode as the request. In raw mode its data_len is not examined.
  if (key) {
    if (ah.crypto_type != kCryptoAes) return Fail(why, "enciphered request got a raw answer");
    if (ah.data_len != 16) {
      return Fail(why, "enciphered answer with data_len " + std::to_string(ah.data_len));
    }
    if (!key->Decrypt(frame + 16, 16)) return Fail(why, "cannot decipher the answer");
  } else if (ah.crypto_type == kCryptoAes) {
    return Fail(why, "raw request got an enciphered answer");
  }
  const AuthResponse resp = DecodeAuthResponse(frame + 16);
  // The echoes tie the answer to this request. They also expose a differing key, because
  // deciphering without padding succeeds on any block and merely yields other bytes.
  if (resp.req_rand_factor != req.rand_factor) return Fail(why, "rand_factor echo mismatch");
  if (resp.req_timestamp != req.timestamp) return Fail(why, "timestamp echo mismatch");
  *packet_magic = resp.packet_magic;
  return true;
}

}  // namespace testkit
