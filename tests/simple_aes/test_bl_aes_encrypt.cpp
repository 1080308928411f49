/*
 * Runs the BlAes functions against published vectors and against OpenSSL as an independent cipher.
 * Those functions take no context argument: they share one key schedule and one default key text
 * across the process, so the fixture clears both around each case. A case usually installs a key,
 * ciphers a buffer and compares the returned length as well as the bytes, since 0 is how a refusal
 * is reported. Output buffers are often filled with a marker value first, which shows whether a
 * call wrote to them. The last two cases share the schedule between threads.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bl_aes_encrypt.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Reads two digits at a time, so "2b7e" gives 0x2b and 0x7e. A lone digit at the end is dropped,
// and a pair that does not start with a hexadecimal digit makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes RandomBytes(size_t n) {
    Bytes b(n);
    if (n > 0) {
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // cannot stand in a function that returns one.
        EXPECT_EQ(1, RAND_bytes(b.data(), static_cast<int>(n)));
    }
    return b;
}

// The reference cipher: OpenSSL's AES in ECB mode.
Bytes OpenSslEcb(const Bytes& key, const Bytes& in, bool encrypt, bool padding) {
    // The key length alone selects the variant, and whatever is neither 16 nor 24 bytes is taken
    // as AES-256. Callers must therefore pass exactly the bytes they mean to be used, as
    // OddKeySizes does with its 16-byte prefix.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0));
    // With padding off, the final call fails unless the input was a whole number of blocks. With
    // it on, 1 to 16 bytes are added.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Padding adds at most one block, so 32 spare bytes are enough for both calls below.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())));
    // The final block goes behind what the update call wrote. For 20 padded bytes the update
    // yields n1 = 16 and this call n2 = 16, so the result is cut to 32.
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2));
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Every case starts and ends without a schedule or a default key text.
class BlAes : public ::testing::Test {
protected:
    // Clearing before as well as after keeps a case independent of whatever ran earlier in the
    // same process.
    void SetUp() override { BlAesUnInit(); }
    void TearDown() override { BlAesUnInit(); }

    // Clears first because BlAesInit leaves an existing schedule alone; without that, a second
    // Install in one test would go on using the old key. A failed assertion here leaves only this
    // helper, not the calling test.
    static void Install(Bytes key) {
        BlAesUnInit();
        BlAesInit(key.data(), key.size());
        ASSERT_EQ(1, BlAesIsInitialised());
    }
    // For whole blocks only, with a schedule already installed. The 0xee fill makes a block that
    // was never written show up as a mismatch in the caller's comparison.
    static Bytes Encrypt(Bytes in) {
        Bytes out(in.size(), 0xee);
        EXPECT_EQ(in.size(), BlAesEncryptWithNoPadding(in.data(), in.size(), out.data()));
        return out;
    }
};

// 32 lowercase hexadecimal digits. Both readings are usable keys, 32 characters for AES-256 or 16
// decoded bytes for AES-128, so a test can tell which one was taken.
const char* const kTestKeyText = "5f3a9c0e7b2d4186a0c3e9f1d2b47a68";

}  // namespace

// FIPS-197 appendix C (and the appendix B example for AES-128), both ways,
// into a separate buffer and in place.
TEST_F(BlAes, StandardVectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Install(FromHex(c.key));
        const Bytes plain = FromHex(c.plain);
        const Bytes cipher = FromHex(c.cipher);

        Bytes in = plain;
        Bytes out(16, 0);
        ASSERT_EQ(16u, BlAesEncryptWithNoPadding(in.data(), 16, out.data()));
        EXPECT_EQ(cipher, out);
        // With separate buffers the source must come through unchanged; only the in-place calls
        // below may overwrite it.
        EXPECT_EQ(plain, in);
        Bytes back(16, 0);
        ASSERT_EQ(16u, BlAesDecryptWithNoPadding(out.data(), 16, back.data()));
        EXPECT_EQ(plain, back);

        // The same pointer serves as source and destination, so a cipher that wrote output before
        // it had finished reading the block would fail here.
        Bytes buf = plain;
        ASSERT_EQ(16u, BlAesEncryptWithNoPadding(buf.data(), 16, buf.data()));
        EXPECT_EQ(cipher, buf);
        ASSERT_EQ(16u, BlAesDecryptWithNoPadding(buf.data(), 16, buf.data()));
        EXPECT_EQ(plain, buf);
    }
}

// Blocks are ciphered one by one: equal plaintext blocks give equal
// ciphertext blocks, and each equals the single-block result.
TEST_F(BlAes, BlocksAreIndependent) {
    Install(FromHex("000102030405060708090a0b0c0d0e0f"));
    Bytes three;
    for (int i = 0; i < 3; ++i) {
        const Bytes p = FromHex("00112233445566778899aabbccddeeff");
        three.insert(three.end(), p.begin(), p.end());
    }
    const Bytes c = Encrypt(three);
    const Bytes one = FromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(one, Bytes(c.begin() + 16 * i, c.begin() + 16 * (i + 1))) << "block " << i;
    }
}

TEST_F(BlAes, MatchesOpenSslOnRandomKeysAndBlocks) {
    for (size_t key_size : {16u, 24u, 32u}) {
        for (int round = 0; round < 16; ++round) {
            SCOPED_TRACE(key_size);
            const Bytes key = RandomBytes(key_size);
            // The length cycles through one to five blocks: round 4 gives 80 bytes and round 5 is
            // back at 16.
            const Bytes plain = RandomBytes(16 * (1 + round % 5));
            Install(key);
            const Bytes cipher = Encrypt(plain);
            // Padding is off on the OpenSSL side too; otherwise its result would be one block
            // longer and never equal.
            EXPECT_EQ(OpenSslEcb(key, plain, true, false), cipher);
            Bytes back(plain.size(), 0);
            Bytes in = cipher;
            ASSERT_EQ(in.size(), BlAesDecryptWithNoPadding(in.data(), in.size(), back.data()));
            EXPECT_EQ(plain, back);
        }
    }
}

// An unknown key size means AES-128 on the first 16 bytes; a key shorter than
// that installs nothing rather than reading past its end.
TEST_F(BlAes, OddKeySizes) {
    const Bytes key = RandomBytes(40);
    const Bytes plain = RandomBytes(32);
    const Bytes key16(key.begin(), key.begin() + 16);
    for (size_t key_size : {17u, 20u, 31u, 33u, 40u}) {
        SCOPED_TRACE(key_size);
        Install(Bytes(key.begin(), key.begin() + key_size));
        EXPECT_EQ(OpenSslEcb(key16, plain, true, false), Encrypt(plain));
    }
    for (size_t key_size : {0u, 1u, 8u, 15u}) {
        SCOPED_TRACE(key_size);
        BlAesUnInit();
        // A buffer of exactly key_size bytes, so that a read beyond the short key leaves the
        // allocation instead of landing in the rest of the 40-byte key.
        Bytes short_key(key.begin(), key.begin() + key_size);
        BlAesInit(short_key.data(), key_size);
        EXPECT_EQ(0, BlAesIsInitialised());
    }
    BlAesInit(nullptr, 16);
    EXPECT_EQ(0, BlAesIsInitialised());
}

TEST_F(BlAes, FirstInitialisationWinsUntilUnInit) {
    Bytes key_a = RandomBytes(32);
    Bytes key_b = RandomBytes(16);
    const Bytes plain = RandomBytes(16);

    BlAesInit(key_a.data(), key_a.size());
    // The second call must be ignored. The two keys differ in length as well as content, so mixing
    // them would change the number of rounds too.
    BlAesInit(key_b.data(), key_b.size());
    EXPECT_EQ(OpenSslEcb(key_a, plain, true, false), Encrypt(plain));

    // Setting the text succeeds while a schedule is installed, but the default initialisation that
    // follows must not replace the schedule made from key_a.
    ASSERT_EQ(0, BlAesSetDefaultKeyText(kTestKeyText, 32));
    BlAesDefaultInit();
    EXPECT_EQ(OpenSslEcb(key_a, plain, true, false), Encrypt(plain));

    BlAesUnInit();
    EXPECT_EQ(0, BlAesIsInitialised());
    BlAesInit(key_b.data(), key_b.size());
    EXPECT_EQ(OpenSslEcb(key_b, plain, true, false), Encrypt(plain));
}

TEST_F(BlAes, UnpaddedRefusals) {
    Bytes key = RandomBytes(16);
    Bytes in = RandomBytes(64);
    // Refused calls are compared with this pattern, which proves that they wrote nothing, not
    // merely that they returned 0.
    const Bytes untouched(64, 0xa5);

    // No schedule yet: nothing is ciphered.
    for (auto fn : {BlAesEncryptWithNoPadding, BlAesDecryptWithNoPadding}) {
        Bytes out = untouched;
        EXPECT_EQ(0u, fn(in.data(), 16, out.data()));
        EXPECT_EQ(untouched, out);
    }

    Install(key);
    // None of these is a positive multiple of 16. For 47 and 63 the leading whole blocks must not
    // be ciphered either: the length is refused as a whole.
    for (size_t len : {0u, 1u, 15u, 17u, 20u, 47u, 63u}) {
        for (auto fn : {BlAesEncryptWithNoPadding, BlAesDecryptWithNoPadding}) {
            SCOPED_TRACE(len);
            Bytes out = untouched;
            EXPECT_EQ(0u, fn(in.data(), len, out.data()));
            EXPECT_EQ(untouched, out);
        }
    }
    Bytes out = untouched;
    EXPECT_EQ(0u, BlAesEncryptWithNoPadding(nullptr, 16, out.data()));
    EXPECT_EQ(0u, BlAesEncryptWithNoPadding(in.data(), 16, nullptr));
    // The same buffers are accepted once both pointers are given, so the two refusals above came
    // from the null arguments.
    EXPECT_EQ(48u, BlAesEncryptWithNoPadding(in.data(), 48, out.data()));
}

TEST_F(BlAes, PaddedOutputLengths) {
    struct Case {
        size_t in;
        size_t out;
    };
    // The result is the next multiple of 16 strictly above the input: 15 gives 16, but 16 gives
    // 32. SIZE_MAX - 15 is itself the largest multiple of 16 in a size_t, so from there on the
    // next one does not fit and 0 reports the overflow.
    const Case cases[] = {
        {0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {48, 64},
        {SIZE_MAX - 31, SIZE_MAX - 15}, {SIZE_MAX - 16, SIZE_MAX - 15}, {SIZE_MAX - 15, 0},
        {SIZE_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, BlAesGetEncryptWithPadingOutLen(c.in)) << c.in;
        // For decryption the size is the input length unchanged. It is an upper bound, as the real
        // length is known only once the pad has been read.
        EXPECT_EQ(c.in, BlAesGetDecryptWithPadingOutLen(c.in));
    }
}

// Padded ciphering against OpenSSL's PKCS #7 padding, for every remainder,
// into a separate buffer and in place.
TEST_F(BlAes, PaddedRoundTripsMatchOpenSsl) {
    const Bytes key = RandomBytes(32);
    Install(key);
    // 0 to 50 covers each remainder at least three times, including the empty input, which still
    // becomes one full block of padding.
    for (size_t len = 0; len <= 50; ++len) {
        SCOPED_TRACE(len);
        Bytes plain = RandomBytes(len);
        const size_t out_len = BlAesGetEncryptWithPadingOutLen(len);

        Bytes cipher(out_len, 0);
        ASSERT_EQ(out_len, BlAesEncryptWithPadding(plain.data(), len, cipher.data(), out_len));
        EXPECT_EQ(OpenSslEcb(key, plain, true, true), cipher);

        // The 0xcc fill matters for the last check: zeros behind the text can only be there
        // because the call wrote them.
        Bytes back(out_len, 0xcc);
        ASSERT_EQ(len, BlAesDecryptWithPadding(cipher.data(), out_len, back.data(), out_len));
        EXPECT_EQ(plain, Bytes(back.begin(), back.begin() + len));
        EXPECT_EQ(Bytes(out_len - len, 0), Bytes(back.begin() + len, back.end()))
            << "pad bytes are cleared";

        // In place the buffer must have the padded size from the start: 20 bytes of text need 32
        // bytes of room.
        Bytes buf(out_len, 0);
        std::copy(plain.begin(), plain.end(), buf.begin());
        ASSERT_EQ(out_len, BlAesEncryptWithPadding(buf.data(), len, buf.data(), out_len));
        EXPECT_EQ(cipher, buf);
        ASSERT_EQ(len, BlAesDecryptWithPadding(buf.data(), out_len, buf.data(), out_len));
        EXPECT_EQ(plain, Bytes(buf.begin(), buf.begin() + len));
    }
}

TEST_F(BlAes, WholeBlockGainsAPadBlock) {
    Install(RandomBytes(16));
    Bytes plain = RandomBytes(16);
    Bytes cipher(32, 0);
    ASSERT_EQ(32u, BlAesEncryptWithPadding(plain.data(), 16, cipher.data(), 32));
    Bytes last(16, 0);
    // The second block can be deciphered alone because ECB does not chain blocks. Leaving the
    // padding on exposes the pad bytes themselves, sixteen bytes of value 16.
    ASSERT_EQ(16u, BlAesDecryptWithNoPadding(cipher.data() + 16, 16, last.data()));
    EXPECT_EQ(Bytes(16, 16), last);
    Bytes back(32, 0);
    EXPECT_EQ(16u, BlAesDecryptWithPadding(cipher.data(), 32, back.data(), 32));
}

TEST_F(BlAes, PaddedRefusals) {
    Bytes plain = RandomBytes(40);
    const Bytes untouched(64, 0x5a);
    Bytes out = untouched;

    // No schedule.
    EXPECT_EQ(0u, BlAesEncryptWithPadding(plain.data(), 20, out.data(), 32));
    // The padding helper needs the schedule as well: it is refused here for a tail of 4 that would
    // otherwise be in range.
    EXPECT_EQ(0u, BlAesPadding(plain.data(), 4, out.data()));
    EXPECT_EQ(untouched, out);

    Install(RandomBytes(24));
    Bytes cipher(48, 0);
    ASSERT_EQ(48u, BlAesEncryptWithPadding(plain.data(), 40, cipher.data(), 48));

    struct Case {
        const char* what;
        size_t result;
    };
    // The calls run while this array is filled, one after another into the same buffer. One
    // comparison with the untouched pattern after the loop therefore covers all of them. A
    // successful call just before, 40 bytes into 48, shows that the schedule and the ciphertext
    // are good.
    const Case cases[] = {
        {"encrypt 40 into 47", BlAesEncryptWithPadding(plain.data(), 40, out.data(), 47)},
        {"encrypt 16 into 16", BlAesEncryptWithPadding(plain.data(), 16, out.data(), 16)},
        {"encrypt 0 into 15", BlAesEncryptWithPadding(plain.data(), 0, out.data(), 15)},
        {"encrypt huge", BlAesEncryptWithPadding(plain.data(), SIZE_MAX, out.data(), SIZE_MAX)},
        {"padding 16", BlAesPadding(plain.data(), 16, out.data())},
        {"decrypt 48 into 47", BlAesDecryptWithPadding(cipher.data(), 48, out.data(), 47)},
        {"decrypt 0", BlAesDecryptWithPadding(cipher.data(), 0, out.data(), 64)},
        {"decrypt 40", BlAesDecryptWithPadding(cipher.data(), 40, out.data(), 64)},
        {"decrypt 47", BlAesDecryptWithPadding(cipher.data(), 47, out.data(), 64)},
    };
    for (const Case& c : cases) EXPECT_EQ(0u, c.result) << c.what;
    EXPECT_EQ(untouched, out);
}

// Whatever the last byte of the last block says, nothing outside that block
// is touched (the blocks live in exact-size heap buffers, so an overrun shows
// under AddressSanitizer) and a byte that is no pad length is refused.
TEST_F(BlAes, DePaddingStaysInsideTheLastBlock) {
    struct Case {
        uint8_t last;
        size_t kept;  // 0 for a refused byte, as for a whole pad block
    };
    // A last byte of 7 keeps 16 - 7 = 9 bytes. The result 0 is ambiguous by design of the
    // interface: it stands for a refused byte and for a block that is all padding, which only the
    // cleared bytes tell apart.
    const Case cases[] = {{0, 0}, {17, 0}, {128, 0}, {255, 0}, {1, 15}, {7, 9}, {16, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.last));
        std::unique_ptr<uint8_t[]> block(new uint8_t[16]);
        memset(block.get(), 0x33, 15);
        block[15] = c.last;
        const Bytes before(block.get(), block.get() + 16);
        EXPECT_EQ(c.kept, BlAesDePadding(block.get()));
        const bool valid = c.last >= 1 && c.last <= 16;
        for (size_t i = 0; i < 16; ++i) {
            // For 7 the cleared range starts at byte 9. The subtraction is unsigned and would wrap
            // for a last byte above 16, so valid has to be tested first.
            const bool pad = valid && i >= 16u - c.last;
            EXPECT_EQ(pad ? 0 : before[i], block[i]) << "byte " << i;
        }
    }

    Install(RandomBytes(32));
    for (uint8_t last : {0, 17, 200, 255}) {
        SCOPED_TRACE(static_cast<int>(last));
        // Ciphering without padding lets the test choose the last plaintext byte freely. The
        // filler 0x10 would itself be a valid pad length, so the refusal depends on byte 31 alone.
        Bytes plain(32, 0x10);
        plain[31] = last;
        Bytes cipher(32, 0);
        ASSERT_EQ(32u, BlAesEncryptWithNoPadding(plain.data(), 32, cipher.data()));
        std::unique_ptr<uint8_t[]> out(new uint8_t[32]);
        EXPECT_EQ(0u, BlAesDecryptWithPadding(cipher.data(), 32, out.get(), 32));
    }
}

// The default key text is used as 32 bytes of an AES-256 key, character by
// character, not decoded from hexadecimal.
TEST_F(BlAes, DefaultKeyTextIsUsedAsCharacters) {
    BlAesDefaultInit();
    EXPECT_EQ(0, BlAesIsInitialised()) << "no text, no schedule";

    ASSERT_EQ(0, BlAesSetDefaultKeyText(kTestKeyText, 32));
    BlAesDefaultInit();
    ASSERT_EQ(1, BlAesIsInitialised());
    const Bytes plain = RandomBytes(48);
    const Bytes ascii_key(kTestKeyText, kTestKeyText + 32);
    const Bytes cipher = Encrypt(plain);
    EXPECT_EQ(OpenSslEcb(ascii_key, plain, true, false), cipher);
    // Decoding the text would give 16 bytes and thus AES-128; the result must differ from that.
    EXPECT_NE(OpenSslEcb(FromHex(kTestKeyText), plain, true, false), cipher);

    // UnInit forgets the text as well as the schedule.
    BlAesUnInit();
    BlAesDefaultInit();
    EXPECT_EQ(0, BlAesIsInitialised());
}

TEST_F(BlAes, DefaultKeyTextForm) {
    const std::string good = kTestKeyText;
    std::string nul_inside = good;
    // The string keeps its size of 32, so the length is right and only a check of each character
    // can refuse it.
    nul_inside[10] = '\0';
    const std::string bad[] = {
        good.substr(0, 31),
        good + "0",
        "5F3A9C0E7B2D4186A0C3E9F1D2B47A68",
        "5f3a9c0e7b2d4186a0c3e9f1d2b47a6g",
        "5f3a9c0e7b2d4186 0c3e9f1d2b47a68",
        nul_inside,
        "",
    };
    // A good text goes in first, so that the end of the test can show that a refusal does not
    // overwrite or erase it.
    ASSERT_EQ(0, BlAesSetDefaultKeyText(good.data(), good.size()));
    for (const std::string& text : bad) {
        EXPECT_EQ(-1, BlAesSetDefaultKeyText(text.data(), text.size())) << text;
    }
    EXPECT_EQ(-1, BlAesSetDefaultKeyText(nullptr, 32));

    // The refused texts left the good one in place.
    BlAesDefaultInit();
    const Bytes plain = RandomBytes(16);
    EXPECT_EQ(OpenSslEcb(Bytes(good.begin(), good.end()), plain, true, false), Encrypt(plain));
}

// Once installed, the schedule is only read: threads may cipher and repeat
// the default initialisation at the same time.
TEST_F(BlAes, ConcurrentCiphering) {
    ASSERT_EQ(0, BlAesSetDefaultKeyText(kTestKeyText, 32));
    BlAesDefaultInit();
    const Bytes plain = RandomBytes(48);
    const Bytes expected = Encrypt(plain);

    std::vector<std::thread> threads;
    // Each thread increments only its own element, so the counters need no lock; they are read
    // after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // A schedule is already there, so this has to be a harmless repeat while other
                // threads are ciphering.
                BlAesDefaultInit();
                Bytes buf = plain;
                if (BlAesEncryptWithNoPadding(buf.data(), 48, buf.data()) != 48 || buf != expected ||
                    BlAesDecryptWithNoPadding(buf.data(), 48, buf.data()) != 48 || buf != plain) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(4, 0), failures);
}

// Threads that all find no schedule at the same moment install exactly one:
// none of them ciphers with a schedule another is still building, and no
// schedule is lost (the sanitizer builds report a race or a leak).
TEST_F(BlAes, FirstInstallFromManyThreadsAtOnce) {
    ASSERT_EQ(0, BlAesSetDefaultKeyText(kTestKeyText, 32));
    BlAesDefaultInit();
    const Bytes plain = RandomBytes(16);
    const Bytes expected = Encrypt(plain);
    for (int round = 0; round < 20; ++round) {
        // This drops the text along with the schedule, so the text must be set again before the
        // threads start.
        BlAesUnInit();
        ASSERT_EQ(0, BlAesSetDefaultKeyText(kTestKeyText, 32));
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                ++ready;
                // Spins until all four threads have arrived, so that they reach the initialisation
                // as close together as possible. Starting a thread takes long enough that the
                // first could otherwise finish alone.
                while (ready.load() < 4) {
                }
                BlAesDefaultInit();
                Bytes buf = plain;
                if (BlAesEncryptWithNoPadding(buf.data(), 16, buf.data()) != 16 || buf != expected) ++failures;
            });
        }
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(0, failures.load()) << "round " << round;
    }
}
