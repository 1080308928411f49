/*
 * Computes MD5 and SHA-256 digests in three separate ways. StringMD5 carries out MD5 by itself:
 * its constructor feeds in the message, init cuts input into 64-byte blocks for transform, and
 * getDigest pads, reads the result and puts the running state back. BlMd5 uses Crypto++ for memory
 * and files and logs its exceptions as failures; a directory's digest is the MD5 of its files'
 * joined digests, and GetStringMd5 goes through StringMD5 instead. BlMdGenerator runs a digest
 * that OpenSSL finds by name and marks failure with a length of zero.
 */
#include "libbasic/bl_md5.h"

// Has to stand before the include of md5.h, which otherwise warns during the build that MD5 is a
// weak algorithm.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <vector>

#include "libbasic/bl_directory.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_util.h"

// ------------------------------------------------------------------ StringMD5

const StringMD5::byte StringMD5::PADDING[64] = {0x80};
const char StringMD5::HEX_NUMBERS[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

namespace {

// n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the amounts in
// kShift run from 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// F takes y's bit where x has a 1 and z's bit where it has a 0; G chooses between x and y in the
// same way, with z as the selector.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step shift amounts of the four rounds.
const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

// The state words get MD5's fixed starting values. State, count and buffer must be set before
// init, which builds on them.
StringMD5::StringMD5(const std::string& message) : finished(false) {
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
    count[0] = count[1] = 0;
    memset(buffer, 0, sizeof(buffer));
    memset(digest, 0, sizeof(digest));
    init(reinterpret_cast<const byte*>(message.data()), message.size());
}

// Adds input to the message; getDigest feeds the padding through it too. buffer holds the bytes
// that do not yet fill a block, and count the length in bits as a 64-bit number, low word first.
void StringMD5::init(const byte* input, size_t len) {
    finished = false;
    if (len == 0) return;
    // The buffer's fill level, from bits to bytes modulo 64. After 70 bytes count[0] is 560, 560
    // >> 3 is 70, and 70 & 0x3f is 6.
    size_t index = (count[0] >> 3) & 0x3f;
    const uint64_t bits = static_cast<uint64_t>(len) << 3;
    const uint32_t low = static_cast<uint32_t>(bits);
    count[0] += low;
    // An unsigned sum that overflows wraps and is then smaller than what was added; that is the
    // carry into the high word.
    if (count[0] < low) ++count[1];
    count[1] += static_cast<uint32_t>(bits >> 32);
    const size_t part_len = 64 - index;
    size_t i = 0;
    // With 6 bytes pending and 130 new ones, part_len is 58: those fill the buffer, the loop takes
    // input[58] to input[121] as one block, and the last 8 bytes are kept for later.
    if (len >= part_len) {
        memcpy(&buffer[index], input, part_len);
        transform(buffer);
        for (i = part_len; i + 63 < len; i += 64) transform(&input[i]);
        index = 0;
    }
    // If no block was filled, i is 0 and index still points behind the pending bytes, so the input
    // is appended to them.
    memcpy(&buffer[index], &input[i], len - i);
}

// Mixes one block into state. The steps work on copies that are added to the old state at the end,
// so each block builds on those before it.
void StringMD5::transform(const byte block[64]) {
    // The additive constants are the integer parts of 2^32 * |sin(i + 1)|.
    static const uint32_t kT[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    uint32_t x[16];
    decode(block, x, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
            case 0: f = F(b, c, d); k = i; break;
            // Each round uses all 16 words once, in an order of its own. Here i = 16 gives 81 % 16
            // = 1 and i = 17 gives 86 % 16 = 6.
            case 1: f = G(b, c, d); k = (5 * i + 1) % 16; break;
            case 2: f = H(b, c, d); k = (3 * i + 5) % 16; break;
            default: f = I(b, c, d); k = (7 * i) % 16; break;
        }
        // Worked out before the registers move on, because it needs the old a and b.
        const uint32_t next = b + RotateLeft(a + f + x[k] + kT[i], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    memset(x, 0, sizeof(x));
}

// Writes the least significant byte first on any machine: 0x67452301 becomes 01 23 45 67. length
// counts bytes and must be a multiple of 4.
void StringMD5::encode(const uint32_t* input, byte* output, size_t length) {
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<byte>(input[i] & 0xff);
        output[j + 1] = static_cast<byte>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<byte>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<byte>((input[i] >> 24) & 0xff);
    }
}

void StringMD5::decode(const byte* input, uint32_t* output, size_t length) {
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

// The returned pointer leads into this object, so it is valid only as long as the object, and a
// later digest overwrites the bytes.
const StringMD5::byte* StringMD5::getDigest() {
    if (finished) return digest;
    finished = true;
    // The padding may run into a second block and overwrite the pending
    // input, so the buffer is kept along with state and count: more input
    // after this call continues the message unharmed.
    uint32_t old_state[4];
    uint32_t old_count[2];
    byte old_buffer[64];
    memcpy(old_state, state, sizeof(state));
    memcpy(old_count, count, sizeof(count));
    memcpy(old_buffer, buffer, sizeof(buffer));
    byte bits[8];
    // The length is taken before the padding, since init counts the padding bytes as well.
    encode(count, bits, 8);
    const size_t index = (count[0] >> 3) & 0x3f;
    // Pads to 56 modulo 64, so that the 8 length bytes end a block. With 3 bytes pending that is
    // 53; with 60 there is no room left, so 60 more lead to 56 in the next block. The result runs
    // from 1 to 64, which PADDING just covers.
    const size_t pad_len = index < 56 ? 56 - index : 120 - index;
    init(PADDING, pad_len);
    init(bits, 8);
    // The digest must be read from state before the old values are put back.
    encode(state, digest, 16);
    memcpy(state, old_state, sizeof(state));
    memcpy(count, old_count, sizeof(count));
    memcpy(buffer, old_buffer, sizeof(buffer));
    // init cleared the flag; the digest above is current.
    finished = true;
    return digest;
}

std::string StringMD5::toStr() {
    const byte* d = getDigest();
    std::string text;
    text.reserve(32);
    for (int i = 0; i < 16; ++i) {
        text += HEX_NUMBERS[d[i] >> 4];
        text += HEX_NUMBERS[d[i] & 0x0f];
    }
    return text;
}

// ---------------------------------------------------------------- bl::BlMd5

namespace bl {

std::string BlMd5::GetDataMd5(const char* data, int data_len) {
    if (data_len < 0 || (data == nullptr && data_len > 0)) return std::string();
    try {
        CryptoPP::Weak1::MD5 md5;
        unsigned char digest[32] = {0};
        // Without data Update is skipped, and Final gives the digest of the empty message.
        if (data_len > 0) md5.Update(reinterpret_cast<const CryptoPP::byte*>(data), static_cast<size_t>(data_len));
        md5.Final(digest);
        return BlUtil::BlHexToString(digest, CryptoPP::Weak1::MD5::DIGESTSIZE, true);
    } catch (const std::exception& e) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "md5 failed: %s", e.what());
    }
    return std::string();
}

std::string BlMd5::GetFileMd5(const std::string& file_path) {
    // Only regular files: opening a FIFO would wait for a writer for ever.
    struct stat st;
    if (stat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "md5 of file failed: %s is no readable regular file",
                 file_path.c_str());
        return std::string();
    }
    try {
        // The filter below only refers to md5, so md5 has to outlive the source. The filters made
        // with new belong to the object they are attached to and are freed with the source.
        CryptoPP::Weak1::MD5 md5;
        CryptoPP::byte hex[32];
        // The sink takes exactly the 32 hex characters; nothing more can come.
        CryptoPP::FileSource source(
            file_path.c_str(), true,
            new CryptoPP::HashFilter(md5, new CryptoPP::HexEncoder(new CryptoPP::ArraySink(hex, sizeof(hex)), true)),
            true);
        // The source pumps the whole file while it is constructed, so hex is full here. The
        // encoder is set to uppercase, whereas StringMD5 gives lowercase digits.
        return std::string(reinterpret_cast<const char*>(hex), sizeof(hex));
    } catch (const std::exception& e) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "md5 of file failed: %s", e.what());
    }
    return std::string();
}

// Only contents and their order count, not file names: the same contents listed in another order
// give another digest.
std::string BlMd5::GetDirMd5(const std::string& dir_path) {
    std::vector<std::string> files;
    BlDirectory::BlGetFileNameList(dir_path, &files);
    std::string joined;
    for (const std::string& file : files) {
        const std::string md5 = GetFileMd5(file);
        // A digest that leaves a file out would pass for the directory's.
        if (md5.empty()) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "md5 of directory failed: %s", file.c_str());
            return std::string();
        }
        joined += md5;
    }
    return GetDataMd5(joined.data(), static_cast<int>(joined.size()));
}

int BlMd5::GetDataSha256(const char* data, int data_len, char* out_put, int out_len) {
    const int digest_size = CryptoPP::SHA256::DIGESTSIZE;
    if (data_len < 0 || (data == nullptr && data_len > 0)) return -1;
    // Tested before out_put, so a null buffer with out_len 0 asks for the size needed, 32. A
    // positive result means that nothing was written.
    if (out_len < digest_size) return digest_size;
    if (out_put == nullptr) return -1;
    try {
        CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(out_put),
                                           reinterpret_cast<const CryptoPP::byte*>(data),
                                           static_cast<size_t>(data_len));
        return 0;
    } catch (const std::exception& e) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "sha256 failed: %s", e.what());
    }
    return -1;
}

std::string BlMd5::GetStringMd5(const std::string& data) { return StringMD5(data).toStr(); }

}  // namespace bl

// ------------------------------------------------------------- BlMdGenerator

BlMdGenerator::BlMdGenerator(const void* buf, size_t size, const char* name) : _ctx(EVP_MD_CTX_new()), _len(0) {
    memset(_result, 0, sizeof(_result));
    set(buf, size, name);
}

// A digest may serve as a key (the object-storage secret's is one).
BlMdGenerator::~BlMdGenerator() {
    // A plain memset of an object about to end may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(_result, sizeof(_result));
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_ctx));
}

bool BlMdGenerator::set(const void* buf, size_t size, const char* name) {
    // The length stays 0 until the whole run has succeeded, so a failed call leaves no earlier
    // length standing.
    _len = 0;
    if (buf == nullptr || size == 0 || name == nullptr || _ctx == nullptr) return false;
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (md == nullptr) return false;
    EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(_ctx);
    unsigned int len = 0;
    // EVP_DigestInit_ex starts the context afresh, so set can be called again with other data or
    // another digest.
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, buf, size) != 1 ||
        EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(_result), &len) != 1) {
        _len = 0;
        return false;
    }
    _len = len;
    return true;
}
