/*
 * Checks Base64 coding in its standard and URL-safe alphabets, and the string helpers for URL
 * encoding, path escaping, hex output and stripping dashes from UUIDs. Most tests walk a table of
 * inputs and expected results, while two Base64 tests use random bytes from fixed seeds, so a
 * failure can be repeated. Decoded bytes are mostly collected through DecodeExact, whose buffer is
 * as small as the test allows. Calls with no buffer or no length ask for the decoded size and give
 * the value the real decoding is held against.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libbasic/bl_base64.h"
#include "libbasic/bl_util.h"

using bl::BlBase64;
using bl::BlUtil;

namespace {

// Takes ints so that values above 0x7F can be listed directly; the cast turns each into one byte,
// and zero bytes are kept.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// Decodes into a heap block of exactly len bytes, so that any write past
// the end is caught by the address sanitizer. Returns the result; the bytes
// written (min(result, len), or len on -1) land in *out.
int DecodeExact(const std::string& text, int len, std::string* out, bool url_safe = false) {
    std::unique_ptr<char[]> buf(new char[len]);
    const int r = url_safe ? BlBase64::Decode2(text, buf.get(), len) : BlBase64::Decode(text, buf.get(), len);
    // On -1 the decoder is expected to have filled the whole buffer before giving up, so all len
    // bytes are kept for comparison.
    const int kept = r < 0 ? len : r;
    // The copy is limited to len even if a larger result came back, so a wrong result fails the
    // caller's check and does not make this helper read past the block.
    out->assign(buf.get(), static_cast<size_t>(kept < len ? kept : len));
    return r;
}

// Both members are zero-terminated strings, so raw data holding a zero byte cannot be listed here.
struct Vector {
    const char* raw;
    const char* text;
};

// RFC 4648 section 10, plus the short groups of the other examples.
const Vector kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"a", "YQ=="},
    {"ab", "YWI="},   {"abc", "YWJj"},
};

TEST(BlBase64Test, RfcVectorsEncodeAndDecode) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.raw);
        const std::string raw(v.raw);
        EXPECT_EQ(v.text, BlBase64::Encode(raw.data(), static_cast<int>(raw.size())));
        EXPECT_EQ(static_cast<int>(raw.size()), BlBase64::Decode(v.text, nullptr, 0));
        // An empty result would need a buffer of length 0, and that length means a size query, not
        // a decoding.
        if (raw.empty()) continue;
        std::string got;
        EXPECT_EQ(static_cast<int>(raw.size()), DecodeExact(v.text, static_cast<int>(raw.size()), &got));
        EXPECT_EQ(raw, got);
    }
}

// Every length 0..64 covers each tail (none, one or two bytes) many times
// over; the buffer one byte short must give -1 and stop at its end.
TEST(BlBase64Test, RandomBinaryRoundTripsAtEveryLength) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4; ++round) {
        for (int n = 0; n <= 64; ++n) {
            SCOPED_TRACE("length " + std::to_string(n) + " round " + std::to_string(round));
            std::string raw(static_cast<size_t>(n), '\0');
            // Only the low eight bits of each random number are used, so zero bytes and bytes
            // above 0x7F occur as well.
            for (char& c : raw) c = static_cast<char>(rng() & 0xff);

            const std::string text = BlBase64::Encode(raw.data(), n);
            // Every started group of three bytes takes four characters. For n = 4 this is (4 + 2)
            // / 3 = 2 groups, so 8 characters.
            ASSERT_EQ(static_cast<size_t>((n + 2) / 3 * 4), text.size());
            const std::string url = BlBase64::Encode2(raw.data(), n);
            ASSERT_EQ(text.size(), url.size());
            // The URL-safe text has the same length as the standard one, padding included, but
            // must not contain the two characters that differ.
            EXPECT_EQ(std::string::npos, url.find_first_of("+/"));

            EXPECT_EQ(n, BlBase64::Decode(text, nullptr, 0));
            if (n == 0) continue;
            std::string got;
            EXPECT_EQ(n, DecodeExact(text, n, &got));
            EXPECT_EQ(raw, got);
            EXPECT_EQ(n, DecodeExact(url, n, &got, true));
            EXPECT_EQ(raw, got);
            if (n == 1) continue;  // a len of 0 is the size query
            EXPECT_EQ(-1, DecodeExact(text, n - 1, &got));
            // The bytes that did fit are already written when -1 comes back, so the buffer holds a
            // prefix of the data.
            EXPECT_EQ(raw.substr(0, n - 1), got);
        }
    }
}

TEST(BlBase64Test, BootSectorFitsExactlyIntoItsBuffer) {
    std::string sector(512, '\0');
    // Since 7 is odd, the low byte runs through all 256 values before it repeats, which makes a
    // shifted or lost byte show up.
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<char>(i * 7 + 3);
    sector[510] = static_cast<char>(0x55);
    sector[511] = static_cast<char>(0xAA);
    const std::string text = BlBase64::Encode(sector.data(), 512);
    // 512 bytes are 170 full groups and two bytes over: 171 groups of four characters make 684,
    // the last of them a single '='.
    ASSERT_EQ(684u, text.size());
    EXPECT_EQ("=", text.substr(683));
    EXPECT_NE('=', text[682]);

    std::string got;
    EXPECT_EQ(512, DecodeExact(text, 512, &got));
    EXPECT_EQ(sector, got);
    // One byte short, only the final 0xAA is lost; the 511 bytes before it must still arrive.
    EXPECT_EQ(-1, DecodeExact(text, 511, &got));
    EXPECT_EQ(sector.substr(0, 511), got);
}

// Reading stops at '=', at the first byte outside the alphabet or at the end;
// what follows is ignored and missing padding is accepted.
TEST(BlBase64Test, DecodeStopsAtFirstNonAlphabetCharacter) {
    // A lone "Y" carries six bits, too few for a byte, so it yields nothing. In "YWL" the last
    // character is 001011 and only its top four bits are used, the same four as in "YWJ" (001001),
    // so both end in 'b'. The entry with a zero byte gives its length explicitly, as the string
    // would otherwise end there.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"YWI", "ab"},
        {"Y", ""},
        {"YWJj\nYWJj", "abc"},
        {"YWJj YWJj", "abc"},
        {"YWJjZA", "abcd"},
        {"YW=Jj", "a"},
        {"YWJj!garbage", "abc"},
        {std::string("YW\0Jj", 5), "a"},
        {"\xc3\xa4YWJj", ""},
        {"YWJ\xffYWJj", "ab"},
        {"-_8=", ""},
        {"====", ""},
        // The low bits left over in the last character are dropped.
        {"YWL", "ab"},
        {"YR", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<int>(c.expected.size()), BlBase64::Decode(c.text, nullptr, 0));
        std::string got;
        // 16 bytes are more than any case needs, so the result is set by where reading stops and
        // not by the buffer.
        EXPECT_EQ(static_cast<int>(c.expected.size()), DecodeExact(c.text, 16, &got));
        EXPECT_EQ(c.expected, got);
    }
}

TEST(BlBase64Test, SizeQueryWritesNothing) {
    const std::string text = "YWJjZA==";
    EXPECT_EQ(4, BlBase64::Decode(text, nullptr, 0));
    // A null buffer makes it a size query even with a positive length, and below a length of zero
    // or less does so even with a real buffer.
    EXPECT_EQ(4, BlBase64::Decode(text, nullptr, 100));
    char buf[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(4, BlBase64::Decode(text, buf, 0));
    EXPECT_EQ(4, BlBase64::Decode(text, buf, -5));
    EXPECT_EQ(4, BlBase64::Decode2(text, buf, 0));
    // The filler must be intact after all the queries that were handed the real buffer.
    EXPECT_EQ(std::string(8, 'x'), std::string(buf, 8));
}

TEST(BlBase64Test, UrlSafeVariantSwapsOnlyTwoCharacters) {
    // The bits 11111011 11111111 split into 62, 63 and 60, so the text uses exactly the two
    // characters in which the alphabets differ, followed by '8'.
    const std::string raw = Bytes({0xFB, 0xFF});
    EXPECT_EQ("+/8=", BlBase64::Encode(raw.data(), 2));
    EXPECT_EQ("-_8=", BlBase64::Encode2(raw.data(), 2));
    std::string got;
    EXPECT_EQ(2, DecodeExact("-_8=", 2, &got, true));
    EXPECT_EQ(raw, got);
    // The standard decoder stops at the leading '-', so it finds no bytes at all.
    EXPECT_EQ(0, DecodeExact("-_8=", 2, &got));
    // The standard alphabet still decodes through the URL-safe entry.
    EXPECT_EQ(2, DecodeExact("+/8=", 2, &got, true));
    EXPECT_EQ(raw, got);
}

TEST(BlBase64Test, EncodeRefusesBadArguments) {
    const char data[] = "abc";
    EXPECT_EQ("", BlBase64::Encode(data, -1));
    EXPECT_EQ("", BlBase64::Encode(nullptr, 3));
    // A null pointer gives an empty result with length 0 as well as with a positive length.
    EXPECT_EQ("", BlBase64::Encode(nullptr, 0));
    EXPECT_EQ("", BlBase64::Encode2(data, -7));
}

// Text from a file or a peer: random mixes of alphabet, padding and junk
// bytes into small exact buffers. The result is the size query's count when
// it fits and -1 otherwise, and the bytes kept are a prefix of the full
// decoding; the sanitizers watch every access.
TEST(BlBase64Test, HostileInputStaysInBounds) {
    static const char kPool[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ \n";
    std::mt19937 rng(7);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string text(rng() % 48, '\0');
        for (char& c : text) {
            // About one character in eight is an arbitrary byte and the rest come from the pool.
            // The - 1 leaves out the pool's terminating zero.
            c = (rng() % 8 == 0) ? static_cast<char>(rng() & 0xff) : kPool[rng() % (sizeof(kPool) - 1)];
        }
        const int need = BlBase64::Decode(text, nullptr, 0);
        ASSERT_GE(need, 0);
        // Four characters give at most three bytes, and padding or junk can only lower the count.
        ASSERT_LE(need, static_cast<int>(text.size() * 3 / 4));
        std::string full;
        if (need > 0) {
            ASSERT_EQ(need, DecodeExact(text, need, &full));
        }
        // Runs from one byte up to two more than needed, so short, exact and roomy buffers are all
        // tried.
        for (int len = 1; len <= need + 2; ++len) {
            std::string got;
            const int r = DecodeExact(text, len, &got);
            ASSERT_EQ(need <= len ? need : -1, r) << "len " << len;
            ASSERT_EQ(full.substr(0, got.size()), got);
        }
        std::string got;
        const int r2 = DecodeExact(text, 4, &got, true);
        // Only the range is checked: '-' and '_' count as data here, so the size found with the
        // standard alphabet need not match.
        ASSERT_TRUE(r2 == -1 || (r2 >= 0 && r2 <= 4));
    }
}

TEST(BlUtilEncodeTest, UrlEncode) {
    // Letters and digits stay as they are, and the blank and the other white space characters
    // become '+'. Every other byte turns into '%' and two upper-case digits, including '-', '_',
    // '.' and '~', which many encoders leave alone.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a b-c/\xc3\xbc", "a+b%2Dc%2F%C3%BC"},
        {"AZaz09", "AZaz09"},
        {" \t\n\v\f\r", "++++++"},
        {"-_.~", "%2D%5F%2E%7E"},
        {std::string("x\0y", 3), "x%00y"},
        {"\x7f\x80\xff", "%7F%80%FF"},
        {"%+=&?", "%25%2B%3D%26%3F"},
        {"", ""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.out, BlUtil::BlUrlEncode(c.in));
    }
}

TEST(BlUtilEncodeTest, PathEscape) {
    // Only the blank and the colon get a backslash; tabs, quotes and existing backslashes pass
    // unchanged. A zero byte ends the result, so "/a b" followed by a zero and "c d" keeps just
    // its first part.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/mnt/my disk:1", "/mnt/my\\ disk\\:1"},
        {"  ::", "\\ \\ \\:\\:"},
        {std::string("/a b\0c d", 8), "/a\\ b"},
        {std::string("\0/x", 3), ""},
        {"/dev/sda1", "/dev/sda1"},
        {"a\tb\\c'$", "a\tb\\c'$"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.out, BlUtil::BlPathEscape(c.in));
    }
}

TEST(BlUtilEncodeTest, HexToString) {
    unsigned char two[] = {0x0A, 0xFF};
    // Each byte gives two digits, so the leading zero of 0x0A is kept.
    EXPECT_EQ("0aff", BlUtil::BlHexToString(two, 2, false));
    EXPECT_EQ("0AFF", BlUtil::BlHexToString(two, 2, true));

    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    const std::string lower = BlUtil::BlHexToString(all.data(), 256, false);
    const std::string upper = BlUtil::BlHexToString(all.data(), 256, true);
    ASSERT_EQ(512u, lower.size());
    EXPECT_EQ("000102", lower.substr(0, 6));
    // Byte v starts at position 2 * v. Four characters from there cover 7f and 80, the step at
    // which a signed char would turn negative.
    EXPECT_EQ("7f80", lower.substr(0x7f * 2, 4));
    EXPECT_EQ("9fa0", lower.substr(0x9f * 2, 4));
    EXPECT_EQ("feff", lower.substr(508));
    EXPECT_EQ("FEFF", upper.substr(508));
    EXPECT_EQ(std::string::npos, lower.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ(std::string::npos, upper.find_first_not_of("0123456789ABCDEF"));

    // A length of zero or less, or a null pointer, gives an empty string.
    EXPECT_EQ("", BlUtil::BlHexToString(two, 0, true));
    EXPECT_EQ("", BlUtil::BlHexToString(two, -3, false));
    EXPECT_EQ("", BlUtil::BlHexToString(nullptr, 4, false));
}

TEST(BlUtilEncodeTest, ToUUID2) {
    // Dashes are dropped wherever they stand and the shape is not checked: "-ab-cd-" gives "abcd",
    // and a UUID shrinks from 36 characters to 32.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"-ab-cd-", "abcd"},
        {"abcd", "abcd"},
        {"123e4567-e89b-12d3-a456-426614174000", "123e4567e89b12d3a456426614174000"},
        {"---", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, BlUtil::BlToUUID2(c.in));
    }
}

}  // namespace
