// Digests in three forms:
// - StringMD5: a self-contained MD5 of a text, lower-case hex.
// - bl::BlMd5: MD5 of a buffer, a file or a directory's files (upper-case
//   hex) and a raw SHA-256 of a buffer.
// - BlMdGenerator: any digest OpenSSL knows by name, as raw bytes.
// Nothing here throws: a file that cannot be read is an empty result.
#ifndef LIBBASIC_BL_MD5_H
#define LIBBASIC_BL_MD5_H

#include <cstddef>
#include <cstdint>
#include <string>

// MD5 after RFC 1321. getDigest may be called at any time: it finishes a copy
// of the state, so more input fed through init afterwards continues the same
// message. One object belongs to one thread.
class StringMD5 {
public:
    typedef unsigned char byte;

    explicit StringMD5(const std::string& message);

    void init(const byte* input, size_t len);
    // The 16 digest bytes of everything fed so far.
    const byte* getDigest();
    // getDigest as 32 lower-case hex characters.
    std::string toStr();

private:
    void transform(const byte block[64]);
    static void encode(const uint32_t* input, byte* output, size_t length);
    static void decode(const byte* input, uint32_t* output, size_t length);

    bool finished;
    uint32_t state[4];
    uint32_t count[2];  // message bits modulo 2^64, low word first
    byte buffer[64];
    byte digest[16];

    static const byte PADDING[64];
    static const char HEX_NUMBERS[16];
};

namespace bl {

class BlMd5 {
public:
    // 32 upper-case hex characters; empty for a negative length or a null
    // pointer with a positive length.
    static std::string GetDataMd5(const char* data, int data_len);
    // MD5 of the file's whole content, upper-case hex; empty when the file
    // cannot be opened or read.
    static std::string GetFileMd5(const std::string& file_path);
    // GetDataMd5 of the GetFileMd5 texts of the directory's files (as
    // BlDirectory::BlGetFileNameList lists them) joined in list order. An
    // empty directory, or one that cannot be listed, gives the MD5 of empty
    // input; a file that cannot be read makes the whole result empty.
    static std::string GetDirMd5(const std::string& dir_path);
    // Writes the 32 raw SHA-256 bytes and returns 0. An out_len below 32
    // writes nothing and returns 32; bad arguments (a negative length, a null
    // pointer) write nothing and return -1.
    static int GetDataSha256(const char* data, int data_len, char* out_put, int out_len);
    // StringMD5 of the text: 32 lower-case hex characters.
    static std::string GetStringMd5(const std::string& data);
};

}  // namespace bl

// A digest chosen by OpenSSL name ("md5", "sha256", ...). length() is 0 when
// there is no digest; get() is never null.
class BlMdGenerator {
public:
    BlMdGenerator(const void* buf, size_t size, const char* name);
    ~BlMdGenerator();
    BlMdGenerator(const BlMdGenerator&) = delete;
    BlMdGenerator& operator=(const BlMdGenerator&) = delete;

    bool set(const void* buf, size_t size, const char* name);
    const char* get() const { return _result; }
    size_t length() const { return _len; }

private:
    void* _ctx;  // EVP_MD_CTX
    char _result[65];
    uint32_t _len;
};

#endif  // LIBBASIC_BL_MD5_H
