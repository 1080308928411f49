// Protection of secrets through OpenSSL's libcrypto:
// - bl::BlAES, pass-phrase mode: a secret text becomes base64 text in
//   OpenSSL's salted format ("Salted__", 8 salt bytes, AES-256-CBC with the
//   key and IV from EVP_BytesToKey over MD5, one iteration), the layout that
//   `openssl enc -aes-256-cbc -md md5 -a` reads and writes; and back.
// - bl::BlAES, raw-key mode: AES by cipher name ("aes-<bits>-<mode>") over
//   byte buffers, the IV in front of the ciphertext.
// - bl::mkpasswd: a SHA-512 crypt password hash ("$6$").
// Failures are empty results or false with a trace line; nothing throws, and
// every buffer that held key material or plaintext is wiped before release.
#ifndef LIBBASIC_BL_AES_CIPHER_H
#define LIBBASIC_BL_AES_CIPHER_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libbasic/bl_secure_string.h"

namespace bl {

// The default pass phrase of the string cipher is a secret of the
// deployment: it is read from a root-only file named by this setting, never
// compiled in or logged.
const char* const BL_PASS_PHRASE_FILE_SETTING = "PassPhraseFile";
const char* const BL_DEFAULT_PASS_PHRASE_FILE = "/etc/wardlen/passphrase";

// Reads the pass phrase (printable characters, trailing white space ignored)
// from a file as BlReadSecretFile requires it and makes it the default of
// every BlAES built afterwards. On failure returns false, keeps the previous
// default and puts a reason into *error (when given).
bool BlAesLoadPassPhraseFile(const std::string& path, std::string* error);

// Frees exactly one BIO, never the chain behind it.
struct BIO_Deleter_t {
    void operator()(BIO* bio) const { BIO_vfree(bio); }
};
typedef std::unique_ptr<BIO, BIO_Deleter_t> BIO_Ptr;

struct EVP_MD_CTX_destroy_t {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The cipher filter of pass-phrase mode for the 8 salt bytes; enc 1
// encrypts, 0 decrypts. Null on failure.
BIO_Ptr Make_BIO_aes(const secure_string& passwd, const uint8_t* salt, int enc);

// Empties the calling thread's OpenSSL error queue, one trace line per error.
void PrintOpensslError();

class BlAES {
public:
    // Starts with the deployment's default pass phrase (empty when none was
    // loaded: every pass-phrase call then fails).
    BlAES();
    virtual ~BlAES();
    BlAES(const BlAES&) = delete;
    BlAES& operator=(const BlAES&) = delete;

    // A non-empty key replaces the pass phrase or raw key; an empty one
    // changes nothing.
    void SetKey(const secure_string& key);

    // Pass-phrase mode. Encrypt gives the salted base64 text (lines of 64
    // characters joined by line feeds, no final line feed), or empty on
    // failure. Decrypt gives the plaintext, or empty when the text is no
    // salted text or was not made with this pass phrase.
    std::string Encrypt(const secure_string& data);
    secure_string Decrypt(const std::string& base64_data);

    // Raw-key mode: the key bytes are the AES key (16, 24 or 32 bytes) and
    // mode names the cipher mode ("cbc", "ecb", ...). On true Get and Len
    // give the IV (random) followed by the ciphertext, or the plaintext of
    // such a message; on false there is no result.
    bool Encrypt(const unsigned char* msg, size_t msg_len, const char* mode);
    bool Decrypt(const unsigned char* msg, size_t msg_len, const char* mode);
    unsigned char* Get() { return _result; }
    int Len() { return _len; }

private:
    void Clean_result();
    const EVP_CIPHER* Cipher(const char* mode);

    EVP_CIPHER_CTX* ctx_;
    secure_string _key;
    int _len;
    unsigned char* _result;
};

// SHA-512 crypt of the pass phrase with a salt of exactly 16 characters of
// the crypt alphabet [./0-9A-Za-z] and rounds within 1000-999999999: "$6$",
// "rounds=<n>$" when rounds is not 5000, the salt, "$" and 86 hash
// characters. On false result is untouched.
bool mkpasswd(const secure_string& passwd, const std::string& salt, std::string& result, size_t rounds);

}  // namespace bl

#endif  // LIBBASIC_BL_AES_CIPHER_H
