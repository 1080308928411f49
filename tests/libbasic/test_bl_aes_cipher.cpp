/*
 * Exercises the pass-phrase cipher and its raw-key mode, the decoder for stored S3 secrets, the
 * SHA-512 crypt hasher, the wiping string and the secret-file reader. Where it can, it compares
 * them with an independent implementation: the openssl command, OpenSSL's EVP calls or the
 * system's crypt_r. The cipher fixture loads a default pass phrase from a file before each of its
 * tests, and a BlAES object on which SetKey was not called works with that default. The remaining
 * suites need no default and are plain tests. Files live in scratch directories that go away with
 * the object that made them.
 */
#include <gtest/gtest.h>

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libbasic/bl_aes_cipher.h"
#include "libbasic/bl_base64.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_secret_file.h"
#include "libbasic/bl_util.h"

using bl::BlAES;
using bl::secure_string;

namespace {

const char kPassPhrase[] = "correct-passphrase";

// A private directory with root-only files in it.
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/bl_cipher_XXXXXX";
        // mkdtemp replaces the X's in the array, so the path is copied only after it has
        // succeeded. On failure path_ stays empty, and remove_all on an empty path removes
        // nothing.
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        // The overload with an error code reports file-system errors there instead of throwing,
        // which a destructor must not do.
        std::filesystem::remove_all(path_, ec);
    }
    std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
        const std::string file = path_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, so the content is flushed
        // and the file closed before anyone reads it.
        std::ofstream(file, std::ios::binary) << content;
        // The mode given to a new file depends on the umask. chmod sets the exact bits, on which
        // the permission tests depend.
        chmod(file.c_str(), mode);
        return file;
    }

private:
    std::string path_;
};

class BlAesCipherTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, so no cipher test runs without the default. The
    // file ends in a newline that is not part of the pass phrase: PassPhraseFileMustBePrivate
    // shows this by reading a default-key text with kPassPhrase set directly.
    void SetUp() override {
        pass_file_ = scratch_.Write("pass", std::string(kPassPhrase) + "\n");
        std::string error;
        ASSERT_TRUE(bl::BlAesLoadPassPhraseFile(pass_file_, &error)) << error;
    }
    // Runs the openssl command; false when it fails.
    bool Openssl(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> lines;
        const int rc = bl::BlFunction::ExeArgv2(argv, lines);
        out->clear();
        // Puts newlines back between the lines but adds none after the last. Base64 output keeps
        // its line layout, and a one-line result can be compared as it is.
        for (size_t i = 0; i < lines.size(); ++i) *out += (i ? "\n" : "") + lines[i];
        return rc == 0;
    }
    // The pass-phrase file has to stay on disk for the whole test, since the openssl command reads
    // it again through its "file:" argument.
    Scratch scratch_;
    std::string pass_file_;
};

// Builds n predictable bytes that run from 'A' to 'r' and start over after 50, so Secret(100) is
// the same run twice. No byte is zero, so the text also survives a trip through c_str().
std::string Secret(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 50);
    return s;
}

}  // namespace

TEST_F(BlAesCipherTest, RoundTripAndLineLayout) {
    BlAES aes;
    // The sizes lie around the 16-byte block. Padding always adds at least one byte: 15 bytes fill
    // one block, 16 need a second, and empty input still yields a full block.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 5000u}) {
        const std::string text = aes.Encrypt(secure_string(Secret(n).c_str(), n));
        ASSERT_FALSE(text.empty()) << n;
        EXPECT_EQ(Secret(n), std::string(aes.Decrypt(text).c_str(), n)) << n;
        // The line above reads exactly n bytes whatever the real length is, so the size needs its
        // own check.
        EXPECT_EQ(n, aes.Decrypt(text).size()) << n;
    }
    // 100 bytes: 16 + 112 encoded bytes, 172 characters in lines of 64.
    const std::string text = aes.Encrypt(secure_string(Secret(100).c_str()));
    // The 172 characters split into 64, 64 and 44, and the two newlines between them make 174.
    // They stand at index 64 and at 64 + 1 + 64 = 129.
    ASSERT_EQ(174u, text.size());
    EXPECT_EQ('\n', text[64]);
    EXPECT_EQ('\n', text[129]);
    EXPECT_EQ(std::string::npos, text.find('\n', 130));
    EXPECT_NE('\n', text.back());
    // A fresh salt each time; both begin with "Salted__".
    const std::string again = aes.Encrypt(secure_string(Secret(100).c_str()));
    EXPECT_NE(text, again);
    // Ten base64 characters carry 60 bits, all of them from the 64 bits of "Salted__". The
    // eleventh already mixes in bits of the salt, so it differs between texts and is left out.
    EXPECT_EQ(0u, text.rfind("U2FsdGVkX1", 0));
    EXPECT_EQ(0u, again.rfind("U2FsdGVkX1", 0));
}

// Texts travel both ways between this cipher and `openssl enc`.
TEST_F(BlAesCipherTest, InteroperatesWithTheOpensslCommand) {
    Scratch files;
    const std::string plain = files.Write("plain", "top-secret-value");
    std::string made;
    // The digest must be named, because the key is derived from pass phrase and salt with it. The
    // 16-byte plain text gains a whole padding block, so header, salt and ciphertext take 48
    // bytes, or 64 characters.
    ASSERT_TRUE(Openssl({"enc", "-aes-256-cbc", "-md", "md5", "-a", "-salt", "-in", plain, "-pass",
                         "file:" + pass_file_},
                        &made));
    BlAES aes;
    EXPECT_EQ("top-secret-value", std::string(aes.Decrypt(made).c_str()));
    // The text computed elsewhere with the same parameters.
    EXPECT_EQ("top-secret-value",
              std::string(aes.Decrypt("U2FsdGVkX19qSVUL41SQpi5i9wvPteq71nrW8HtwdMUR+YKgtCFRYiFy8l4UFttm").c_str()));

    // Encrypt leaves no newline at the end, so one is added to give the openssl command a file of
    // complete lines.
    const std::string ours = files.Write("ours", aes.Encrypt(secure_string(Secret(100).c_str())) + "\n");
    std::string read_back;
    ASSERT_TRUE(Openssl({"enc", "-d", "-aes-256-cbc", "-md", "md5", "-a", "-in", ours, "-pass", "file:" + pass_file_},
                        &read_back));
    EXPECT_EQ(Secret(100), read_back);
}

TEST_F(BlAesCipherTest, WrongPassPhraseOrBadTextGivesNothing) {
    BlAES writer;
    BlAES reader;
    // Only the reader gets a key of its own. The writer keeps the default, so the two disagree on
    // every text.
    reader.SetKey(secure_string("another-passphrase"));
    // The padding check is the only test of the pass phrase, and about one
    // wrong key in 256 passes it (the salt is random): the secret never comes
    // out, and nearly always nothing does.
    int refused = 0;
    for (size_t n : {16u, 32u, 100u, 992u, 5000u}) {
        const std::string text = writer.Encrypt(secure_string(Secret(n).c_str()));
        const secure_string out = reader.Decrypt(text);
        EXPECT_NE(Secret(n), std::string(out.c_str(), out.size())) << n;
        if (out.empty()) ++refused;
    }
    // Two of the five texts may pass the padding check by chance. The test fails only if three or
    // more do, about 10 in 256 cubed, which is less than one run in a million.
    EXPECT_GE(refused, 3);
    // An empty key keeps the previous one.
    reader.SetKey(secure_string());
    // If an empty key made the reader fall back to the default pass phrase, it would read the
    // writer's "x" here.
    EXPECT_STRNE("x", reader.Decrypt(writer.Encrypt(secure_string("x"))).c_str());
    // Each text fails at another stage: nothing to decode, characters outside the alphabet, 24
    // zero bytes that lack the "Salted__" mark, and the mark alone with neither salt nor
    // ciphertext.
    const std::string bad[] = {"", "not base64 at all", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                               bl::BlBase64::Encode("Salted__", 8)};
    for (const std::string& text : bad) EXPECT_TRUE(writer.Decrypt(text).empty()) << text;
    const std::string good = writer.Encrypt(secure_string("abcdefghijklmnopqrstuvwxyz"));
    // 26 bytes pad to 32, and with mark and salt make 48 bytes, or 64 characters. Without the last
    // 8 characters 42 bytes remain, 26 of them ciphertext, which is not a whole number of blocks.
    EXPECT_TRUE(writer.Decrypt(good.substr(0, good.size() - 8)).empty());
}

TEST_F(BlAesCipherTest, PassPhraseFileMustBePrivate) {
    Scratch files;
    std::string error;
    EXPECT_FALSE(bl::BlAesLoadPassPhraseFile(files.Write("open", "other-passphrase", 0644), &error));
    EXPECT_NE(std::string::npos, error.find("group or others")) << error;
    // The error text may end up in a log, so it must give the reason without quoting the file.
    EXPECT_EQ(std::string::npos, error.find("other-passphrase"));
    // Once the line end is taken off, nothing is left to serve as a pass phrase. The next file is
    // refused for its control character.
    EXPECT_FALSE(bl::BlAesLoadPassPhraseFile(files.Write("empty", "\n"), &error));
    EXPECT_FALSE(bl::BlAesLoadPassPhraseFile(files.Write("binary", std::string("a\x01z", 3)), &error));
    EXPECT_FALSE(bl::BlAesLoadPassPhraseFile("/nonexistent/pass", &error));
    // The default stays what it was: texts of the first pass phrase still read.
    BlAES aes;
    // This object relies on the default while the other is given the first pass phrase outright.
    // They agree only if none of the four refused loads replaced the default.
    const std::string text = aes.Encrypt(secure_string("kept"));
    BlAES other;
    other.SetKey(secure_string(kPassPhrase));
    EXPECT_EQ("kept", std::string(other.Decrypt(text).c_str()));
}

TEST_F(BlAesCipherTest, RawKeyMode) {
    const secure_string key(std::string(32, 'k'));
    BlAES aes;
    aes.SetKey(key);
    const std::string plain = "twenty bytes of text";
    ASSERT_TRUE(aes.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), "cbc"));
    // 20 bytes pad to 32, and the 16-byte IV in front makes 48.
    ASSERT_EQ(48, aes.Len());
    // The result is copied out because the next Encrypt on the same object replaces what Get and
    // Len return.
    const std::vector<unsigned char> message(aes.Get(), aes.Get() + aes.Len());
    // The IV is random: the same input enciphers differently.
    ASSERT_TRUE(aes.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), "cbc"));
    EXPECT_NE(message, std::vector<unsigned char>(aes.Get(), aes.Get() + aes.Len()));

    BlAES reader;
    reader.SetKey(key);
    ASSERT_TRUE(reader.Decrypt(message.data(), message.size(), "cbc"));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(reader.Get()), reader.Len()));
    // Shorter than the IV, not whole blocks, wrong key: refused, no result.
    EXPECT_FALSE(reader.Decrypt(message.data(), 15, "cbc"));
    // The failed call must also drop the result of the successful one before it, or a caller that
    // ignores the return value would read old plain text.
    EXPECT_EQ(0, reader.Len());
    EXPECT_EQ(nullptr, reader.Get());
    // 40 bytes are the IV and 24 more, one block and a half.
    EXPECT_FALSE(reader.Decrypt(message.data(), 40, "cbc"));
    reader.SetKey(secure_string(std::string(32, 'x')));
    // A wrong key can pass the padding check by chance, so a true result is tolerated as long as
    // the plain text differs.
    EXPECT_FALSE(reader.Decrypt(message.data(), message.size(), "cbc") &&
                 std::string(reinterpret_cast<char*>(reader.Get()), reader.Len()) == plain);

    // Key sizes that name no cipher.
    BlAES odd;
    // AES takes keys of 16, 24 or 32 bytes, and 18 is none of them. Both directions must refuse
    // it.
    odd.SetKey(secure_string(std::string(18, 'k')));
    EXPECT_FALSE(odd.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), "cbc"));
    EXPECT_FALSE(odd.Decrypt(message.data(), message.size(), "cbc"));
}

// Builds the stored form by hand: the key is the SHA-256 of the endpoint text, and the message is
// a random IV followed by the AES-256-CBC ciphertext, all in base64. S3Decode has to rebuild the
// same endpoint from host, port and bucket, where port 0 means that no port is written.
TEST(BlS3DecodeTest, SecretUnderTheEndpointKey) {
    const std::string secret = "s3-secret-key/with+chars";
    for (int port : {0, 9000}) {
        const std::string endpoint = port != 0 ? "10.0.0.1:9000/bucket" : "10.0.0.1/bucket";
        unsigned char key[32];
        unsigned int key_len = 0;
        EVP_Digest(endpoint.data(), endpoint.size(), key, &key_len, EVP_sha256(), nullptr);
        // Room for the IV, the secret and up to one block of padding. The 24-byte secret pads to
        // 32, so the 56 bytes reserved here shrink to 48 in the resize below.
        std::vector<unsigned char> message(16 + secret.size() + 16);
        RAND_bytes(message.data(), 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int out = 0, fin = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, message.data());
        EVP_EncryptUpdate(ctx, message.data() + 16, &out, reinterpret_cast<const unsigned char*>(secret.data()),
                          static_cast<int>(secret.size()));
        // The final block goes right behind the bytes already written: the update emits 16 of the
        // 24 and this call emits the other 16.
        EVP_EncryptFinal_ex(ctx, message.data() + 16 + out, &fin);
        EVP_CIPHER_CTX_free(ctx);
        message.resize(16 + out + fin);
        const std::string stored = bl::BlBase64::Encode(reinterpret_cast<char*>(message.data()),
                                                        static_cast<int>(message.size()));
        EXPECT_EQ(secret, std::string(bl::BlUtil::S3Decode(stored, "10.0.0.1", port, "bucket").c_str())) << port;
        // Under the wrong key the padding check refuses all but about one
        // text in 256; what passes it is never the secret.
        EXPECT_NE(secret, std::string(bl::BlUtil::S3Decode(stored, "10.0.0.1", port == 0 ? 9000 : 0, "bucket").c_str()))
            << port;
        // 16 characters decode to 12 bytes, fewer than the IV alone needs.
        EXPECT_TRUE(bl::BlUtil::S3Decode(stored.substr(0, 16), "10.0.0.1", port, "bucket").empty()) << port;
    }
    EXPECT_TRUE(bl::BlUtil::S3Decode("", "10.0.0.1", 0, "bucket").empty());
}

TEST(BlMkpasswdTest, AgreesWithTheSystemCrypt) {
    const std::string salt = "saltstringsaltst";
    // The lengths lie on both sides of 64, the size of a SHA-512 digest, because the scheme feeds
    // digest bytes in by the length of the phrase. The last phrase holds bytes beyond ASCII.
    const std::string phrases[] = {"Hello world!", "x", std::string(64, 'p'), std::string(65, 'q'),
                                   std::string(200, 'r'), "h\xc3\xb4te"};
    for (const std::string& phrase : phrases) {
        for (size_t rounds : {5000u, 1000u, 10000u}) {
            std::string ours;
            ASSERT_TRUE(bl::mkpasswd(secure_string(phrase.c_str()), salt, ours, rounds));
            // 5000 rounds are the scheme's default, and the result then carries no "rounds=" part.
            // Any other count is written into the setting.
            const std::string setting =
                rounds == 5000 ? "$6$" + salt : "$6$rounds=" + std::to_string(rounds) + "$" + salt;
            // crypt_r expects its work area zeroed before the first use. The returned string may
            // point into it, so it must live until the comparison.
            crypt_data data{};
            const char* system = crypt_r(phrase.c_str(), setting.c_str(), &data);
            ASSERT_NE(nullptr, system);
            EXPECT_EQ(std::string(system), ours) << phrase.size() << " " << rounds;
            if (rounds == 5000) {
                // "$6$" takes 3 characters, the salt 16, the next "$" 1 and the encoded digest 86.
                EXPECT_EQ(106u, ours.size());
            }
        }
    }
    // A fixed value as well, so that the expected text does not come from the system's crypt
    // alone.
    EXPECT_EQ("$6$saltstringsaltst$e.3mR68CqZEpesEX1HlFZT6sEanSOjM/b5UoDyDo00a8syek2cJldMjrbtKP86.FJvzluVR7nc3DNzelAwTxj.",
              [] {
                  std::string r;
                  bl::mkpasswd(secure_string("Hello world!"), "saltstringsaltst", r, 5000);
                  return r;
              }());
}

TEST(BlMkpasswdTest, RefusedArgumentsLeaveTheResult) {
    // A salt needs exactly 16 characters, so 15 and 17 are refused. The two salts with "$" and a
    // blank have the right length and fail on that character alone. The round counts lie just
    // outside 1000 to 999999999.
    const struct {
        const char* passwd;
        std::string salt;
        size_t rounds;
    } cases[] = {
        {"pw", "saltstringsalts", 5000},  {"pw", "saltstringsaltstr", 5000}, {"pw", "salt$tringsaltst", 5000},
        {"pw", "salt stringsalts", 5000}, {"pw", "saltstringsaltst", 999},   {"pw", "saltstringsaltst", 1000000000},
        {"", "saltstringsaltst", 5000},
    };
    for (const auto& c : cases) {
        std::string result = "untouched";
        EXPECT_FALSE(bl::mkpasswd(secure_string(c.passwd), c.salt, result, c.rounds)) << c.salt << " " << c.rounds;
        EXPECT_EQ("untouched", result);
    }
}

TEST(BlSecureStringTest, TakesOverAndWipesAnOrdinaryString) {
    // 40 characters are more than common libraries keep inside the string object, so the bytes sit
    // in a heap buffer whose address can be watched.
    std::string plain(40, 's');
    const char* storage = plain.data();
    secure_string secret(std::move(plain));
    EXPECT_EQ(std::string(40, 's'), std::string(secret.c_str()));
    // Reading the string after the move is intended: this constructor promises to leave its source
    // empty.
    EXPECT_TRUE(plain.empty());
    // The old buffer still belongs to `plain`; its bytes are gone.
    EXPECT_EQ(std::string(40, '\0'), std::string(storage, 40));
    secure_string copy = secret;
    EXPECT_EQ(secret, copy);
}

TEST(BlSecretFileTest, Checks) {
    Scratch files;
    secure_string text("before");
    std::string reason;
    // Blanks and line ends after the value are dropped, and the 8 bytes of the file are within the
    // limit of 16.
    EXPECT_TRUE(bl::BlReadSecretFile(files.Write("ok", "value \r\n"), 16, &text, &reason));
    EXPECT_EQ("value", std::string(text.c_str()));
    EXPECT_FALSE(bl::BlReadSecretFile(files.Write("long", std::string(17, 'x')), 16, &text, &reason));
    EXPECT_FALSE(bl::BlReadSecretFile(files.Write("group", "x", 0640), 16, &text, &reason));
    const std::string target = files.Write("target", "x");
    const std::string link = target + ".link";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // The target itself would be accepted, being private and short, so it is the link that causes
    // the refusal.
    EXPECT_FALSE(bl::BlReadSecretFile(link, 16, &text, &reason));
    EXPECT_NE(std::string::npos, reason.find("symbolic link"));
    // Still the value of the first read: the three refusals left the output alone.
    EXPECT_EQ("value", std::string(text.c_str()));
}
