/*
 * Tests BlString through its public calls, with expected values kept as literals or in tables. Two
 * views of a string matter throughout: the C-string view ends at the first NUL, while the buffer
 * view runs for GetLength() bytes and may hold NULs. One helper builds strings with embedded NULs
 * and another reads the whole buffer back, so a test can tell which view an operation uses. The
 * replacement tests go further: a plain restart-from-the-front loop serves as the reference for
 * short texts, and a long chain checks that the work stays near linear.
 */
#include "libbasic/bl_string.h"

#include <gtest/gtest.h>

#include <set>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

using bl::BlString;

namespace {

// The largest size_t value. The index searches return it when nothing matches, and GetSubstring
// also gets it as an input.
const size_t kNpos = static_cast<size_t>(-1);

// The whole buffer view, embedded NUL bytes included.
std::string Bytes(const BlString& s)
{
    // The explicit length matters: building from the pointer alone would stop at the first NUL and
    // hide whatever follows it.
    return std::string(s.GetString(), s.GetLength());
}

// A string whose buffer view is exactly text (which may hold NUL bytes),
// built through the public interface.
BlString WithNuls(const std::string& text)
{
    // The constructor takes a C string and would stop at a NUL, so each NUL travels as byte 0x01
    // and is turned back in place afterwards. The text must therefore hold no 0x01 of its own,
    // which would come out as NUL.
    std::string marked = text;
    for (char& c : marked) {
        if (c == '\0') c = '\x01';
    }
    BlString s(marked.c_str());
    s.ReplaceChar('\x01', '\0');
    return s;
}

}  // namespace

TEST(BlString, ConstructionKeepsTerminatorInvariant)
{
    BlString empty;
    // GetSize counts the terminator and GetLength does not, so an empty string has size 1 and
    // length 0.
    EXPECT_EQ(empty.GetSize(), 1u);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_STREQ(BlString(nullptr).GetString(), "");
    BlString abc("abc");
    EXPECT_EQ(abc.GetLength(), 3u);
    EXPECT_EQ(abc.GetSize(), 4u);
    EXPECT_EQ(abc[3], '\0');
    EXPECT_STREQ(static_cast<const char*>(abc), "abc");

    // The argument is a size with the terminator included: 6 gives length 5, the three letters and
    // two NUL bytes as padding. A size of 0 still leaves one byte for the terminator.
    abc.ResizeBuffer(6);
    EXPECT_EQ(Bytes(abc), std::string("abc\0\0", 5));
    abc.ResizeBuffer(0);
    EXPECT_EQ(abc.GetSize(), 1u);
    EXPECT_EQ(abc[0], '\0');

    BlString self("self");
    // The source lies inside the string's own buffer, so the old bytes must stay readable until
    // they have been copied.
    self.SetString(self.GetString() + 1);
    EXPECT_STREQ(self.GetString(), "elf");
    self = self;
    EXPECT_STREQ(self.GetString(), "elf");
}

TEST(BlString, ReplaceCharToNulKeepsLengthWhileCopyIsShorter)
{
    BlString line("abc\n");
    // ReplaceChar writes over the byte without measuring again, so the length stays 4 though
    // strlen now gives 3. Copying and assigning take the text up to the first NUL, which makes
    // both copies 3 long.
    line.ReplaceChar('\n', '\0');
    EXPECT_STREQ(line.GetString(), "abc");
    EXPECT_EQ(line.GetLength(), 4u);
    BlString copy(line);
    EXPECT_EQ(copy.GetLength(), 3u);
    BlString assigned;
    assigned = line;
    EXPECT_EQ(assigned.GetLength(), 3u);

    BlString crlf("v=1\r\nrest");  // cut at the first CR or LF
    crlf.ReplaceChar('\r', '\0');
    crlf.ReplaceChar('\n', '\0');
    EXPECT_STREQ(crlf.GetString(), "v=1");
    // 3 bytes of "v=1", 2 line-end bytes and 4 of "rest" make 9; the cut hides the tail from
    // C-string readers but does not drop it.
    EXPECT_EQ(crlf.GetLength(), 9u);
}

TEST(BlString, FormatIsSizedExactly)
{
    BlString s("old");
    const std::string big(5000, 'x');
    s.Format("%s", big.c_str());
    EXPECT_EQ(s.GetLength(), 5000u);
    EXPECT_EQ(Bytes(s), big);

    s.Format("%s", "");
    EXPECT_EQ(s.GetSize(), 1u);
    EXPECT_STREQ(s.GetString(), "");

    s.Format("%s:%d/%s", "10.0.0.1", 8080, "bucket");
    EXPECT_STREQ(s.GetString(), "10.0.0.1:8080/bucket");
    // 8 address bytes, a colon, 4 port digits, a slash and 6 letters make 20, plus the terminator.
    EXPECT_EQ(s.GetSize(), 21u);

    // Arguments pointing into the string itself stay valid.
    s.Format("<%s>", s.GetString());
    // This holds only if the new text is complete before the old buffer is released or
    // overwritten.
    EXPECT_STREQ(s.GetString(), "<10.0.0.1:8080/bucket>");
}

TEST(BlString, FormatErrorLeavesEmptyTerminatedText)
{
    // The "C" locale's ASCII charset has no byte for this wide character,
    // so vsnprintf reports a negative length. (glibc's UTF-8 would encode it.)
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    // The previous locale name is held in a std::string because a later setlocale call may
    // overwrite the storage its result points to.
    std::setlocale(LC_CTYPE, "C");
    const wchar_t bad[] = {static_cast<wchar_t>(0x7FFFFFFF), 0};
    BlString s("keep?");
    s.Format("%ls", bad);
    // The locale is process-wide, so it is put back before the checks and later tests do not run
    // under "C".
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(s.GetSize(), 1u);
    EXPECT_STREQ(s.GetString(), "");
}

TEST(BlString, QuoteSelf)
{
    BlString s("a b");
    s.QuoteSelf();
    EXPECT_STREQ(s.GetString(), "\"a b\"");
    // Quoting takes the C-string view: of x, NUL, y only x is kept, and the result is 3 bytes
    // long.
    BlString cut = WithNuls(std::string("x\0y", 3));
    cut.QuoteSelf();
    EXPECT_EQ(Bytes(cut), "\"x\"");
}

TEST(BlString, SplitTable)
{
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> chunks;
    };
    // Delimiters form a set of single characters, and n of them in the text give n + 1 chunks,
    // empty ones included: "," gives two. Empty text is the exception and gives none. Null
    // delimiters leave the text as one chunk.
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a,", ",", {"", "a", ""}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {",", ",", {"", ""}},
        {"a b;c", " ;", {"a", "b", "c"}},
        {"a,b", nullptr, {"a,b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BlString s(c.text);
        // A null output array makes Split a size query. The junk start value shows that the count
        // is then purely an output, not read as a capacity.
        size_t needed = 12345;
        ASSERT_TRUE(s.Split(c.delimiters, nullptr, &needed));
        EXPECT_EQ(needed, c.chunks.size());

        std::vector<BlString> out(4);
        // With an array, count goes in as its capacity and comes back as the number of chunks;
        // four slots are enough for the largest case, which has three.
        size_t count = out.size();
        ASSERT_TRUE(s.Split(c.delimiters, out.data(), &count));
        ASSERT_EQ(count, c.chunks.size());
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(Bytes(out[i]), c.chunks[i]) << "chunk " << i;
        }
    }

    // Only the C-string view is split.
    BlString cut = WithNuls(std::string("a,b\0c,d", 7));
    size_t count = 0;
    ASSERT_TRUE(cut.Split(",", nullptr, &count));
    // Splitting the whole buffer would give three chunks, with the NUL inside the middle one.
    EXPECT_EQ(count, 2u);
}

TEST(BlString, SplitCapacityAndMisuse)
{
    BlString abc("a,b,c");
    std::vector<BlString> out(2);
    size_t count = 2;
    // Three chunks do not fit two slots: the call fails, yet the slots that exist are filled and
    // count stays at 2.
    EXPECT_FALSE(abc.Split(",", out.data(), &count));
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(out[0].GetString(), "a");
    EXPECT_STREQ(out[1].GetString(), "b");

    BlString one("one");
    BlString slot("untouched");
    count = 0;
    // A non-null array with capacity 0 is not a size query; it fails and leaves the slot alone.
    EXPECT_FALSE(one.Split(",", &slot, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(slot.GetString(), "untouched");

    // A missing count pointer is refused whatever the text, even for empty text, which has no
    // chunk to store.
    for (const char* text : {"", "one", "a,b"}) {
        SCOPED_TRACE(text);
        BlString s(text);
        EXPECT_FALSE(s.Split(",", &slot, nullptr));
        EXPECT_FALSE(s.Split(",", nullptr, nullptr));
    }
}

TEST(BlString, GetSubstringTable)
{
    struct Case {
        size_t start, end;
        const char* want;
    };
    // The end index is inclusive, so 1..3 gives three letters and 0..0 gives one. An end past the
    // text is clamped, as 2..100 shows, but an end of kNpos gives an empty result instead of the
    // rest of the text.
    const Case cases[] = {
        {1, 3, "ell"}, {2, 100, "llo"}, {3, 1, ""},       {9, 12, ""},
        {0, 0, "h"},   {0, kNpos, ""},  {kNpos, kNpos, ""}, {0, 4, "hello"},
    };
    const BlString hello("hello");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        // The old content makes an empty result meaningful: the output must be overwritten even
        // when nothing is selected.
        BlString sub("junk");
        hello.GetSubstring(&sub, c.start, c.end);
        EXPECT_STREQ(sub.GetString(), c.want);
    }
    BlString self("hello");
    // Source and output are the same object here, so the piece must be taken before the output is
    // changed.
    self.GetSubstring(&self, 1, 3);
    EXPECT_STREQ(self.GetString(), "ell");
    hello.GetSubstring(nullptr, 0, 1);
}

TEST(BlString, RemoveAndTruncateTable)
{
    struct RemoveCase {
        size_t start, count;
        bool ok;
        const char* want;
    };
    // Remove is all or nothing: a range that does not fit returns false and changes nothing. Start
    // 3 with count 0 is still valid, start 4 is not. 2 + SIZE_MAX and SIZE_MAX + 2 both wrap to 1,
    // so a bounds check on the plain sum would accept them.
    const RemoveCase removes[] = {
        {2, 5, false, "abc"},     {1, 1, true, "ac"},      {0, 3, true, ""},
        {3, 0, true, "abc"},      {4, 0, false, "abc"},    {2, SIZE_MAX, false, "abc"},
        {SIZE_MAX, 2, false, "abc"}, {SIZE_MAX, 0, false, "abc"},
    };
    for (const RemoveCase& c : removes) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
        BlString s("abc");
        EXPECT_EQ(s.Remove(c.start, c.count), c.ok);
        EXPECT_EQ(Bytes(s), c.want);
    }

    struct TruncateCase {
        size_t count;
        const char* want;
    };
    // The count is how many bytes to drop from the end, not the length to keep: 1 turns "abc" into
    // "ab". A count above the length empties the string.
    const TruncateCase truncates[] = {{10, ""}, {1, "ab"}, {0, "abc"}, {3, ""}, {SIZE_MAX, ""}};
    for (const TruncateCase& c : truncates) {
        SCOPED_TRACE(c.count);
        BlString s("abc");
        s.Truncate(c.count);
        EXPECT_EQ(Bytes(s), c.want);
        EXPECT_EQ(s.GetSize(), s.GetLength() + 1);
    }
}

TEST(BlString, CaseMappingSkipsHighBytes)
{
    // The literal is in pieces because a hex escape takes every hex digit after it, and "a" would
    // be read as part of the byte value.
    BlString s("\xE4" "a" "Z");
    s.ToUpperCase();
    EXPECT_EQ(Bytes(s), "\xE4" "A" "Z");
    s.ToLowerCase();
    EXPECT_EQ(Bytes(s), "\xE4" "a" "z");

    // Below 0x80 the tested bytes give true whether or not they are letters, NUL among them, so
    // IsAlpha cannot serve as a letter test. The high bytes give false, except 0xFF.
    const struct {
        unsigned char byte;
        bool alpha;
    } bytes[] = {{0x00, true}, {0x41, true}, {0x7F, true}, {0x80, false}, {0xE4, false},
                 {0xFE, false}, {0xFF, true}};
    for (const auto& b : bytes) {
        EXPECT_EQ(bl::IsAlpha(static_cast<char>(b.byte)), b.alpha) << int(b.byte);
    }
}

TEST(BlString, ComparisonsAndNulls)
{
    const BlString empty;
    const BlString abc("abc");
    // An empty prefix does not count as a match, unlike in most prefix functions.
    EXPECT_FALSE(abc.StartWith(""));
    EXPECT_FALSE(abc.StartWith(nullptr));
    EXPECT_FALSE(empty.StartWith("x"));
    EXPECT_FALSE(abc.StartWith("abcd"));
    EXPECT_TRUE(abc.StartWith("ab"));
    EXPECT_TRUE(abc.StartWith("abc"));

    // The casts choose the overload; a bare nullptr would fit both pointer types.
    EXPECT_FALSE(abc.IsEqualTo(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(abc.IsEqualTo(static_cast<const BlString*>(nullptr)));
    EXPECT_TRUE(abc.IsEqualTo("abc"));
    EXPECT_TRUE(abc.IsEqualTo(&abc));
    // Equality stops at the first NUL, so the extra bytes in the right-hand buffer do not matter.
    EXPECT_TRUE(abc == WithNuls(std::string("abc\0x", 5)));
    EXPECT_TRUE(empty.IsEqualTo(""));
    EXPECT_TRUE(BlString("ab") < abc);
    EXPECT_FALSE(abc < abc);
    // 0xE4 is 228 and 'a' is 97; compared as signed char it would be -28 and the order would flip.
    EXPECT_TRUE(abc < BlString("\xE4"));  // bytewise, unsigned
}

TEST(BlString, SearchTable)
{
    // The indexes are a 0, b 1, c 2, a 3, NUL 4, b 5. FindChar and FindLast cover the whole
    // buffer, so the NUL itself can be found at 4.
    BlString s = WithNuls(std::string("abca\0b", 6));
    EXPECT_EQ(s.FindChar('a'), 0u);
    EXPECT_EQ(s.FindChar('b'), 1u);
    EXPECT_EQ(s.FindChar('z'), kNpos);
    EXPECT_EQ(s.FindLast('b'), 5u);  // beyond the embedded NUL
    EXPECT_EQ(s.FindChar('\0'), 4u);
    EXPECT_EQ(BlString().FindLast('a'), kNpos);
    EXPECT_EQ(s.FindOneOf("xc"), 2u);
    EXPECT_EQ(s.FindOneOf("xyz"), kNpos);
    EXPECT_EQ(s.FindOneOf(""), kNpos);
    EXPECT_EQ(s.FindOneOf(nullptr), kNpos);

    // Find returns a pointer into the string's own buffer, or null when there is no match, rather
    // than an index.
    EXPECT_EQ(s.Find("ca"), s.GetString() + 2);
    EXPECT_EQ(s.Find("b"), s.GetString() + 1);
    EXPECT_EQ(s.Find("a\0b"), s.GetString());  // C-string "a"
    EXPECT_EQ(BlString("abc").Find("bd"), nullptr);

    EXPECT_TRUE(s.BeginsWith('a'));
    EXPECT_TRUE(s.EndsWith('b'));
    // The terminator is not part of the text, so an empty string neither begins nor ends with NUL.
    EXPECT_FALSE(BlString().BeginsWith('\0'));
    EXPECT_FALSE(BlString().EndsWith('\0'));
}

TEST(BlString, AppendTable)
{
    BlString s("ab");
    // Appending NUL or a null pointer changes nothing, so the size stays at 3.
    s.AppendChar('\0');
    s.AppendString(nullptr);
    EXPECT_EQ(s.GetSize(), 3u);
    s.AppendChar('c');
    s += "de";
    s.AppendString("");
    EXPECT_STREQ(s.GetString(), "abcde");
    EXPECT_EQ(s.GetSize(), 6u);
    // The appended text is the string's own buffer, which may have to move as it grows; the source
    // must survive that.
    s.AppendString(s.GetString());
    EXPECT_STREQ(s.GetString(), "abcdeabcde");

    BlString cut = WithNuls(std::string("x\0", 2));
    cut.AppendString("y");  // inserted after the embedded NUL
    EXPECT_EQ(Bytes(cut), std::string("x\0y", 3));
}

TEST(BlString, RemoveCharsWithNul)
{
    BlString s = WithNuls(std::string("\0xa\0bcb\0", 8));
    const char bad[] = {'a', '\0', 'b'};
    // The set comes with a count instead of a terminator, which is what lets it list NUL as a byte
    // to remove.
    s.RemoveChars(bad, 3);
    EXPECT_EQ(Bytes(s), "xc");
    EXPECT_EQ(s.GetSize(), 3u);

    BlString t("abcabc");
    t.RemoveChars("ab", 1);  // only the first listed byte counts
    EXPECT_EQ(Bytes(t), "bcbc");
    t.RemoveChars(nullptr, 3);
    t.RemoveChars("bc", 0);
    EXPECT_EQ(Bytes(t), "bcbc");
    t.RemoveChars("bc", 2);
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(t.GetSize(), 1u);
}

// Every occurrence is replaced and the search starts again from the
// start, so text a replacement produced is replaced too; arguments for which
// that would never end leave the text as it was.
TEST(BlString, ReplaceSubStrRestartsUntilNoneIsLeft)
{
    struct Case {
        std::string text;
        const char* from;
        const char* to;
        std::string want;
    };
    // "abab" with "ab" to "ba" shows the restart: abab, baab, baba, bbaa. A single pass from left
    // to right would stop at "baba".
    const Case cases[] = {
        {"aab", "ab", "b", "b"},
        {"aaaab", "ab", "b", "b"},
        {"xaaay", "aa", "a", "xay"},
        {"abab", "ab", "ba", "bbaa"},
        {"aab", "ab", "bba", "bbbbaa"},  // grows, then ends
        {"bab", "ab", "bbaa", "bbbaa"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"abcabc", "bc", "", "aa"},
        {"abcabc", "bc", nullptr, "aa"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},
        {std::string("ab\0ab", 5), "ab", "X", std::string("X\0X", 3)},
        {std::string("a\0b", 3), "ab", "", std::string("a\0b", 3)},  // the NUL stays between
        // Never ending: left unchanged.
        {"abc", "", "y", "abc"},
        {"abc", nullptr, "y", "abc"},
        {"aa", "a", "aa", "aa"},        // the replacement holds the text searched for
        {"xaby", "ab", "cabd", "xaby"},
        {"aab", "ab", "bbaa", "aab"},   // b^2n aab a^m becomes b^2n+2 aab a^m+2, for ever
        {"aaab", "ab", "bbaa", "aaab"},
        {"aabb", "ab", "bbaa", "aabb"},
        // ... but only when an occurrence is there to start it.
        {"xyz", "a", "aa", "xyz"},
        {"bbaa", "ab", "bbaa", "bbaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << (c.from ? c.from : "(null)") << " / "
                                        << (c.to ? c.to : "(null)"));
        BlString s = WithNuls(c.text);
        s.ReplaceSubStr(c.from, c.to);
        EXPECT_EQ(Bytes(s), c.want);
        // The terminator must follow the text whether it shrank, grew or stayed; operator[] is
        // given an int here.
        EXPECT_EQ(s[static_cast<int>(s.GetLength())], '\0');
    }
}

// The result of starting over after every replacement, for every text of
// up to six letters over {a, b} and every pair of up to three and four
// letters: equal wherever that ends within a bound, and the text unchanged
// wherever it does not (it then grows past the bound).
TEST(BlString, ReplaceSubStrAgreesWithStartingOver)
{
    // Builds the words shortest first by extending the list while walking it, hence an index and
    // not an iterator, which push_back could invalidate. A limit of n gives 2^(n+1) - 1 words:
    // 127, 15 and 31 for the limits below.
    const auto words = [](size_t longest) {
        std::vector<std::string> all = {""};
        for (size_t at = 0; at < all.size(); ++at) {
            if (all[at].size() < longest) {
                all.push_back(all[at] + "a");
                all.push_back(all[at] + "b");
            }
        }
        return all;
    };
    const std::vector<std::string> texts = words(6);
    const std::vector<std::string> froms = words(3);
    const std::vector<std::string> tos = words(4);
    size_t endless = 0;
    size_t compared = 0;
    for (const std::string& from : froms) {
        // The reference loop would find an empty pattern at position 0 every time; the table test
        // covers that case.
        if (from.empty()) continue;
        for (const std::string& to : tos) {
            for (const std::string& text : texts) {
                std::string t = text;
                bool ended = false;
                // Both bounds are needed: a growing text passes 400 letters, while a pair such as
                // "ab" to "ab" keeps its length and is stopped by the step count.
                for (int step = 0; step < 2000 && t.size() <= 400; ++step) {
                    const size_t at = t.find(from);
                    if (at == std::string::npos) {
                        ended = true;
                        break;
                    }
                    t.replace(at, from.size(), to);
                }
                BlString s(text.c_str());
                s.ReplaceSubStr(from.c_str(), to.c_str());
                ++compared;
                if (ended) {
                    ASSERT_EQ(t, Bytes(s)) << text << " / " << from << " / " << to;
                } else {
                    ++endless;
                    ASSERT_EQ(text, Bytes(s)) << text << " / " << from << " / " << to;
                }
            }
        }
    }
    // These guard against a loop that silently tests little. 14 patterns, 31 replacements and 127
    // texts make 55118 comparisons.
    EXPECT_GT(endless, 1000u);
    EXPECT_GT(compared, 50000u);
}

// A long run of replacements that feed on each other ends in one pass's time
// (starting over at the front each time would take about n * n / 2 steps).
TEST(BlString, ReplaceSubStrLongRestartChain)
{
    const std::string text = std::string(200000, 'a') + "b";
    BlString s(text.c_str());
    // Each replacement removes one a and puts the b right behind the next one, so 200000
    // replacements follow one another, each starting one byte further left.
    s.ReplaceSubStr("ab", "b");
    EXPECT_EQ(Bytes(s), "b");
    BlString t(text.c_str());
    // The length stays the same here while the a's turn into b's from the right: aab, abb, bbb.
    t.ReplaceSubStr("ab", "bb");  // each replacement makes the next: ends at 200001 b's
    EXPECT_EQ(Bytes(t), std::string(200001, 'b'));
}
