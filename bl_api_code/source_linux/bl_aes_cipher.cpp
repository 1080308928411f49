/*
 * Encrypts and decrypts with OpenSSL in two forms, and hashes passwords. The string form derives
 * key and IV from a pass phrase and a random salt and runs through a BIO chain to or from base64.
 * The raw form uses the key bytes directly, carries the IV before the ciphertext and leaves its
 * output in _result. A new BlAES copies the process-wide phrase under a lock, so loading a phrase
 * file affects only objects made later. S3Decode feeds a key made from an endpoint text to the raw
 * form; mkpasswd stands apart and builds a SHA-512 crypt text.
 */
#include "libbasic/bl_aes_cipher.h"

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "libbasic/bl_base64.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_md5.h"
#include "libbasic/bl_secret_file.h"
#include "libbasic/bl_string.h"
#include "libbasic/bl_util.h"

namespace bl {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void secure_clean_memory(void* s, size_t n) {
    if (s != nullptr && n > 0) OPENSSL_cleanse(s, n);
}

namespace {

const char magic[] = "Salted__";
// Leaves out the terminating NUL, which is not part of the header; the array itself has nine
// bytes.
const int magic_len = 8;
const int kSaltLen = 8;
const size_t kMaxPassPhraseLen = 256;

std::mutex g_pass_phrase_lock;
// The object is never deleted, so a BlAES made while static objects are being destroyed still
// finds it. The reference is to shared data: hold g_pass_phrase_lock for as long as it is used.
secure_string& DefaultPassPhrase() {
    static secure_string* pass_phrase = new secure_string();  // lives until exit
    return *pass_phrase;
}

typedef std::vector<unsigned char, secure_allocator<unsigned char>> SecureBytes;

// Unlinks a BIO chain from its top down when it goes out of scope, so that
// each BIO_Ptr then frees its own BIO alone.
class ChainUnlinker {
public:
    ChainUnlinker() = default;
    ChainUnlinker(const ChainUnlinker&) = delete;
    ChainUnlinker& operator=(const ChainUnlinker&) = delete;
    ~ChainUnlinker() {
        BIO* bio = _top;
        while (bio != nullptr) bio = BIO_pop(bio);
    }
    // Must be called again whenever a BIO is pushed on top, or the links above the old top would
    // stay in place. The pointer is not owned.
    void SetTop(BIO* top) { _top = top; }

private:
    BIO* _top = nullptr;
};

// The digit order of crypt, which differs from standard base64: 0 is '.', 1 is '/' and 63 is 'z'.
// It also serves as the set of characters allowed in a salt.
const char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

// Replaces the phrase only after the file has passed every check; on failure the earlier phrase
// stays in use.
bool BlAesLoadPassPhraseFile(const std::string& path, std::string* error) {
    secure_string text;
    std::string reason;
    bool ok = BlReadSecretFile(path, kMaxPassPhraseLen, &text, &reason);
    if (ok) {
        for (char c : text) {
            // Accepts printable ASCII only. Where char is signed, bytes from 0x80 up are negative
            // and fail the first test; where it is unsigned, they fail the second. A line end left
            // in the text is refused as well.
            if (c < 0x20 || c > 0x7e) {
                reason = "phrase file " + path + " holds characters that are not printable";
                ok = false;
                break;
            }
        }
        if (ok && text.empty()) {
            reason = "phrase file " + path + " is empty";
            ok = false;
        }
    }
    if (!ok) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", reason.c_str());
        if (error != nullptr) *error = reason;
        return false;
    }
    std::lock_guard<std::mutex> lock(g_pass_phrase_lock);
    // The swap leaves the old phrase in text, which is destroyed on return, after the lock has
    // been released.
    DefaultPassPhrase().swap(text);
    return true;
}

void PrintOpensslError() {
    unsigned long err;
    // Empties the calling thread's whole error queue, so that an old entry is not reported with a
    // later failure.
    while ((err = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(err, text, sizeof(text));
        TraceLog(__FILE__, __LINE__, "PrintOpensslError", "%s", text);
    }
}

// Makes the cipher filter, encrypting for enc 1 and decrypting for 0, and returns an empty pointer
// on failure. The caller links it into a chain.
BIO_Ptr Make_BIO_aes(const secure_string& passwd, const uint8_t* salt, int enc) {
    BIO_Ptr cipher(BIO_new(BIO_f_cipher()));
    if (!cipher) {
        PrintOpensslError();
        return BIO_Ptr();
    }
    unsigned char key[64];
    unsigned char iv[16];
    // Digest and count are part of the stored format, so changing either makes existing texts
    // unreadable. AES-256-CBC needs 32 key bytes and 16 IV bytes; MD5 gives 16 at a time, so three
    // chained digests supply them, the first two for the key and the third for the IV.
    const int key_len =
        EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt, reinterpret_cast<const unsigned char*>(passwd.data()),
                       static_cast<int>(passwd.size()), 1, key, iv);
    bool ok = key_len > 0 && BIO_set_cipher(cipher.get(), EVP_aes_256_cbc(), key, iv, enc) == 1;
    // The cipher context has its own copy by now, so the local key and IV are wiped whether or not
    // the setup worked.
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    if (!ok) {
        PrintOpensslError();
        return BIO_Ptr();
    }
    return cipher;
}

// ---------------------------------------------------------------------- BlAES

BlAES::BlAES() : ctx_(EVP_CIPHER_CTX_new()), _len(0), _result(nullptr) {
    // Keeps another thread from swapping in a new phrase during the copy.
    std::lock_guard<std::mutex> lock(g_pass_phrase_lock);
    _key = DefaultPassPhrase();
}

BlAES::~BlAES() {
    Clean_result();
    EVP_CIPHER_CTX_free(ctx_);
}

void BlAES::SetKey(const secure_string& key) {
    // An empty key is ignored, so the phrase copied by the constructor or an earlier key stays in
    // force.
    if (!key.empty()) _key = key;
}

void BlAES::Clean_result() {
    if (_result != nullptr) {
        // Wipes _len bytes, so _len has to cover whatever was written. That is why the failure
        // paths set it to the full room before they call this.
        OPENSSL_cleanse(_result, static_cast<size_t>(_len));
        delete[] _result;
        _result = nullptr;
    }
    _len = 0;
}

// Returns base64 of the header, the salt and the ciphertext, or an empty string on failure. Five
// bytes of data pad to a block of 16; with the 16 in front that is 32 bytes, or 44 characters.
// Longer results contain the line feeds of the base64 filter.
std::string BlAES::Encrypt(const secure_string& data) {
    if (_key.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no phrase set for the string cipher");
        return std::string();
    }
    // BIO_write takes its length as an int.
    if (data.size() > static_cast<size_t>(INT_MAX)) return std::string();
    BIO_Ptr sink(BIO_new(BIO_s_mem()));
    BIO_Ptr b64(BIO_new(BIO_f_base64()));
    BIO_Ptr cipher;
    // Declared after the BIO pointers and so destroyed before them, while the chain it walks is
    // still alive.
    ChainUnlinker unlink;
    if (!sink || !b64) {
        PrintOpensslError();
        return std::string();
    }
    BIO_push(b64.get(), sink.get());
    unlink.SetTop(b64.get());
    uint8_t salt[kSaltLen];
    // Header and salt are written before the cipher is on the chain, so they are encoded but not
    // encrypted. The reader needs the salt to derive the key.
    if (RAND_bytes(salt, sizeof(salt)) != 1 || BIO_write(b64.get(), magic, magic_len) != magic_len ||
        BIO_write(b64.get(), salt, kSaltLen) != kSaltLen) {
        OPENSSL_cleanse(salt, sizeof(salt));
        PrintOpensslError();
        return std::string();
    }
    cipher = Make_BIO_aes(_key, salt, 1);
    OPENSSL_cleanse(salt, sizeof(salt));
    if (!cipher) return std::string();
    BIO_push(cipher.get(), b64.get());
    unlink.SetTop(cipher.get());
    const int len = static_cast<int>(data.size());
    // The flush makes the cipher emit its final padded block and base64 its last group. Empty data
    // skips the write, and the flush alone then yields one block of padding.
    if ((len > 0 && BIO_write(cipher.get(), data.data(), len) != len) || BIO_flush(cipher.get()) != 1) {
        PrintOpensslError();
        return std::string();
    }
    // The buffer belongs to sink, so its content is copied into the returned string before the
    // chain is released.
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(sink.get(), &mem);
    if (mem == nullptr || mem->length == 0) {
        PrintOpensslError();
        return std::string();
    }
    // The base64 filter ends its last line with a line feed; the text does not.
    return std::string(mem->data, mem->length - 1);
}

secure_string BlAES::Decrypt(const std::string& base64_data) {
    if (_key.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no phrase set for the string cipher");
        return secure_string();
    }
    // Refuses INT_MAX itself too, because one line feed is added before the length is cast to int.
    if (base64_data.size() >= static_cast<size_t>(INT_MAX)) return secure_string();
    // The base64 filter decodes by line and Encrypt cut off the last line feed, so it is put back.
    const std::string copy = base64_data + "\n";
    BIO_Ptr source(BIO_new_mem_buf(copy.data(), static_cast<int>(copy.size())));
    BIO_Ptr b64(BIO_new(BIO_f_base64()));
    BIO_Ptr cipher;
    ChainUnlinker unlink;
    if (!source || !b64) {
        PrintOpensslError();
        return secure_string();
    }
    BIO_push(b64.get(), source.get());
    unlink.SetTop(b64.get());
    char head[magic_len];
    uint8_t salt[kSaltLen];
    // Mirrors Encrypt: these 16 bytes are read through base64 alone, before the cipher is pushed
    // on top.
    if (BIO_read(b64.get(), head, magic_len) != magic_len || memcmp(head, magic, magic_len) != 0 ||
        BIO_read(b64.get(), salt, kSaltLen) != kSaltLen) {
        OPENSSL_cleanse(salt, sizeof(salt));
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "not a salted text");
        PrintOpensslError();
        return secure_string();
    }
    cipher = Make_BIO_aes(_key, salt, 0);
    OPENSSL_cleanse(salt, sizeof(salt));
    if (!cipher) return secure_string();
    BIO_push(cipher.get(), b64.get());
    unlink.SetTop(cipher.get());
    // The plaintext is shorter than the text; the whole stream is read, so
    // that the final block's padding check has run before anything is used.
    SecureBytes plain(base64_data.size() + 1);
    size_t total = 0;
    for (;;) {
        const int n = BIO_read(cipher.get(), plain.data() + total, static_cast<int>(plain.size() - total));
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        // A full buffer counts as an error below. Well-formed input does not fill it: 44
        // characters decode to 32 bytes, 16 of them header and salt, while the buffer has 45.
        if (total == plain.size()) break;
    }
    // A wrong pass phrase shows only in the final padding check; what was
    // deciphered before it is garbage and must not be returned.
    if (BIO_get_cipher_status(cipher.get()) != 1 || total == plain.size()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "decrypt error");
        PrintOpensslError();
        return secure_string();
    }
    // An empty plaintext is a valid outcome, though the caller receives the same empty string as
    // for a failure.
    if (total == 0) PrintOpensslError();
    return secure_string(reinterpret_cast<const char*>(plain.data()), total);
}

// Builds the OpenSSL name from the key length: 32 bytes and "cbc" give "aes-256-cbc". This is also
// the length check, since OpenSSL reads as many key bytes as the cipher needs; a key of 20 bytes
// asks for "aes-160-cbc", which is unknown and gives null.
const EVP_CIPHER* BlAES::Cipher(const char* mode) {
    BlString name;
    name.Format("aes-%d-%s", static_cast<int>(_key.size() * 8), mode != nullptr ? mode : "");
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.GetString());
    if (cipher == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_get_cipherbyname failed with modename %s", name.GetString());
    }
    return cipher;
}

// On success _result holds the IV followed by the ciphertext, _len bytes in all, until the next
// call replaces it. Empty input is allowed, even with a null pointer.
bool BlAES::Encrypt(const unsigned char* msg, size_t msg_len, const char* mode) {
    Clean_result();
    const EVP_CIPHER* cipher = Cipher(mode);
    if (cipher == nullptr) return false;
    if (ctx_ == nullptr || (msg == nullptr && msg_len > 0) || msg_len > static_cast<size_t>(INT_MAX / 2)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_EncryptUpdate failed");
        return false;
    }
    const int iv_len = EVP_CIPHER_iv_length(cipher);
    // The spare 32 bytes cover the padding. In CBC, 20 bytes of input become 16 of IV and 32 of
    // ciphertext, 48 in a room of 68.
    const int room = static_cast<int>(msg_len) + iv_len + 32;
    _result = new (std::nothrow) unsigned char[room];
    if (_result == nullptr) return false;
    // The IV travels in front of the ciphertext, so a fresh random one costs
    // the reader nothing.
    if (iv_len > 0 && RAND_bytes(_result, iv_len) != 1) {
        PrintOpensslError();
        // _len is still 0 here, and Clean_result would wipe nothing without this.
        _len = room;
        Clean_result();
        return false;
    }
    _len = iv_len;
    int out = 0;
    if (EVP_EncryptInit_ex(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(_key.data()),
                           iv_len > 0 ? _result : nullptr) != 1 ||
        EVP_EncryptUpdate(ctx_, _result + _len, &out, msg, static_cast<int>(msg_len)) != 1) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_EncryptUpdate failed");
        _len = room;
        Clean_result();
        return false;
    }
    _len += out;
    // Writes the last padded block directly behind what the update step produced; out is reused
    // for its size.
    if (EVP_EncryptFinal_ex(ctx_, _result + _len, &out) != 1) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_EncryptFinal_ex failed");
        _len = room;
        Clean_result();
        return false;
    }
    _len += out;
    return true;
}

// Expects the layout the raw Encrypt produces, with the IV first, and leaves the plaintext in
// _result.
bool BlAES::Decrypt(const unsigned char* msg, size_t msg_len, const char* mode) {
    if (_key.empty()) return false;
    Clean_result();
    const EVP_CIPHER* cipher = Cipher(mode);
    if (cipher == nullptr) return false;
    const int iv_len = EVP_CIPHER_iv_length(cipher);
    const int block = EVP_CIPHER_block_size(cipher);
    // The message has to hold at least the whole IV, or the subtraction below would go negative.
    if (ctx_ == nullptr || msg == nullptr || msg_len < static_cast<size_t>(iv_len) ||
        msg_len > static_cast<size_t>(INT_MAX / 2)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "decrypt error");
        return false;
    }
    const int cipher_len = static_cast<int>(msg_len) - iv_len;
    // The update step may write up to one block more than it is given.
    const int room = cipher_len + block;
    _result = new (std::nothrow) unsigned char[room];
    if (_result == nullptr) return false;
    int out = 0;
    int final_out = 0;
    if (EVP_DecryptInit_ex(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(_key.data()),
                           iv_len > 0 ? msg : nullptr) != 1 ||
        EVP_DecryptUpdate(ctx_, _result, &out, msg + iv_len, cipher_len) != 1 ||
        EVP_DecryptFinal_ex(ctx_, _result + out, &final_out) != 1) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "decrypt error");
        // A wrong key usually shows only in the final step, after the update step has already
        // written to _result, so the whole room is wiped.
        _len = room;
        Clean_result();
        return false;
    }
    _len = out + final_out;
    return true;
}

// ------------------------------------------------------------------- S3Decode

secure_string BlUtil::S3Decode(const std::string& secret_key, const std::string& ip, int port,
                               const std::string& bucket) {
    // The text has to match, byte for byte, the one the secret was encrypted under. Port 9000
    // gives "host:9000/bucket", while port 0 drops the port and its colon.
    BlString endpoint;
    if (port != 0) {
        endpoint.Format("%s:%d/%s", ip.c_str(), port, bucket.c_str());
    } else {
        endpoint.Format("%s/%s", ip.c_str(), bucket.c_str());
    }
    BlMdGenerator gen(endpoint.GetString(), endpoint.GetLength(), "sha256");
    if (gen.length() == 0) {
        TraceLog(__FILE__, __LINE__, "S3Decode", "gen get failed");
        return secure_string();
    }
    // The first call, with no buffer, asks for the size; the second must then produce exactly that
    // many bytes.
    const int size = BlBase64::Decode(secret_key, nullptr, 0);
    if (size <= 0) return secure_string();
    std::vector<char> decoded(static_cast<size_t>(size));
    if (BlBase64::Decode(secret_key, decoded.data(), size) != size) return secure_string();
    BlAES aes;
    // Replaces the default phrase the constructor copied.
    aes.SetKey(secure_string(gen.get(), gen.length()));
    if (!aes.Decrypt(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size(), "cbc")) {
        return secure_string();
    }
    // Copies the plaintext out before aes is destroyed and wipes its own buffer.
    return secure_string(reinterpret_cast<const char*>(aes.Get()), static_cast<size_t>(aes.Len()));
}

// ------------------------------------------------------------------- mkpasswd

namespace {

const size_t rounds_default = 5000;
const size_t rounds_min = 1000;
const size_t rounds_max = 999999999;
const size_t kSaltChars = 16;
const int kSha512Len = 64;

typedef std::unique_ptr<EVP_MD_CTX, EVP_MD_CTX_destroy_t> MdCtx;

// Wipes a digest-sized buffer on every way out.
struct Digest {
    unsigned char bytes[kSha512Len];
    Digest() { memset(bytes, 0, sizeof(bytes)); }
    ~Digest() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

bool Begin(EVP_MD_CTX* ctx) { return EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1; }
// An empty piece succeeds without a call to OpenSSL, so its pointer does not matter.
bool Add(EVP_MD_CTX* ctx, const void* p, size_t n) { return n == 0 || EVP_DigestUpdate(ctx, p, n) == 1; }
// Ends the running digest; Begin has to come before the next Add.
bool End(EVP_MD_CTX* ctx, Digest* d) { return EVP_DigestFinal_ex(ctx, d->bytes, nullptr) == 1; }

// `len` bytes made of `source` repeated (the P and S sequences).
bool Repeat(const Digest& source, size_t len, SecureBytes* out) {
    try {
        out->resize(len);
    } catch (const std::bad_alloc&) {
        TraceLog(__FILE__, __LINE__, "mkpasswd", "create byte[%llu] failed", static_cast<unsigned long long>(len));
        return false;
    }
    // For a length of 70 this copies 64 bytes and then 6.
    for (size_t i = 0; i < len; i += kSha512Len) {
        memcpy(out->data() + i, source.bytes, len - i < kSha512Len ? len - i : kSha512Len);
    }
    return true;
}

// Packs three bytes into 24 bits and writes n characters, lowest six bits first. A single byte
// needs two: 65 gives 1 and then 1, "//".
void Append24(std::string* out, unsigned b2, unsigned b1, unsigned b0, int n) {
    unsigned w = (b2 << 16) | (b1 << 8) | b0;
    while (n-- > 0) {
        *out += kCryptAlphabet[w & 0x3f];
        w >>= 6;
    }
}

}  // namespace

// Computes the SHA-512 crypt text of a password. result is changed only on success. The order of
// pieces fed to each digest is fixed by the scheme, and another order would give hashes no other
// implementation accepts.
bool mkpasswd(const secure_string& passwd, const std::string& salt, std::string& result, size_t rounds) {
    if (salt.size() != kSaltChars) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid salt size: %llu", static_cast<unsigned long long>(salt.size()));
        return false;
    }
    // A salt is written into the hash text as it stands; only the crypt
    // alphabet keeps that text parseable ('$' would end the salt field).
    if (salt.find_first_not_of(kCryptAlphabet) != std::string::npos) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid salt: characters outside [./0-9A-Za-z]");
        return false;
    }
    if (rounds < rounds_min || rounds > rounds_max) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid parament: rounds = %llu", static_cast<unsigned long long>(rounds));
        return false;
    }
    if (passwd.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid parament: passwd is empty");
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "create EVP_MD_CTX failed");
        PrintOpensslError();
        return false;
    }
    EVP_MD_CTX* c = ctx.get();
    const char* p = passwd.data();
    const size_t plen = passwd.size();
    const char* s = salt.data();
    const size_t slen = salt.size();

    Digest b;  // digest B: P, S, P
    Digest a;  // digest A, then the running result of the rounds
    Digest dp;
    Digest ds;
    bool ok = Begin(c) && Add(c, p, plen) && Add(c, s, slen) && Add(c, p, plen) && End(c, &b);
    ok = ok && Begin(c) && Add(c, p, plen) && Add(c, s, slen);
    // Feeds as many bytes of B as the password has, in pieces of up to 64.
    for (size_t n = plen; ok && n > 0; n -= n > kSha512Len ? kSha512Len : n) {
        ok = Add(c, b.bytes, n > kSha512Len ? kSha512Len : n);
    }
    // Walks the bits of the password length from the lowest up, adding B for a 1 and the password
    // for a 0. Length 5 is 101 in binary: B, password, B.
    for (size_t n = plen; ok && n > 0; n >>= 1) {
        ok = (n & 1) != 0 ? Add(c, b.bytes, kSha512Len) : Add(c, p, plen);
    }
    ok = ok && End(c, &a);
    ok = ok && Begin(c);
    for (size_t i = 0; ok && i < plen; ++i) ok = Add(c, p, plen);
    ok = ok && End(c, &dp);
    ok = ok && Begin(c);
    // The salt is added 16 to 271 times, depending on the first byte of A, so A must be finished
    // and not yet overwritten by the rounds.
    for (size_t i = 0; ok && i < 16u + a.bytes[0]; ++i) ok = Add(c, s, slen);
    ok = ok && End(c, &ds);
    SecureBytes pseq;
    SecureBytes sseq;
    if (!ok) {
        PrintOpensslError();
        return false;
    }
    if (!Repeat(dp, plen, &pseq) || !Repeat(ds, slen, &sseq)) return false;
    // Even rounds start with the running result and end with P, odd ones the reverse. Round 0
    // hashes A, P; round 1 hashes P, S, P, A; round 3 leaves out S and hashes P, P, A. End
    // overwrites a only after it has been fed in.
    for (size_t r = 0; ok && r < rounds; ++r) {
        ok = Begin(c);
        ok = ok && ((r & 1) != 0 ? Add(c, pseq.data(), plen) : Add(c, a.bytes, kSha512Len));
        if (ok && r % 3 != 0) ok = Add(c, sseq.data(), slen);
        if (ok && r % 7 != 0) ok = Add(c, pseq.data(), plen);
        ok = ok && ((r & 1) != 0 ? Add(c, a.bytes, kSha512Len) : Add(c, pseq.data(), plen));
        ok = ok && End(c, &a);
    }
    if (!ok) {
        PrintOpensslError();
        return false;
    }
    std::string text = "$6$";
    // The default count is left out of the text; 10000 gives "$6$rounds=10000$".
    if (rounds != rounds_default) text += "rounds=" + std::to_string(rounds) + "$";
    text += salt + "$";
    // Bytes k, k + 21 and k + 42 make four characters, the three turned by k.
    for (int k = 0; k < 21; ++k) {
        const unsigned x = a.bytes[k], y = a.bytes[k + 21], z = a.bytes[k + 42];
        // The first argument is the high byte. k = 0 takes bytes 0, 21, 42; k = 1 takes 22, 43, 1;
        // k = 2 takes 44, 2, 23.
        switch (k % 3) {
            case 0: Append24(&text, x, y, z, 4); break;
            case 1: Append24(&text, y, z, x, 4); break;
            default: Append24(&text, z, x, y, 4); break;
        }
    }
    // The 21 groups use 63 bytes, so byte 63 is left for two characters: 21 * 4 + 2 = 86 in all.
    Append24(&text, 0, 0, a.bytes[63], 2);
    result.swap(text);
    return true;
}

}  // namespace bl
