#ifndef LIBBASIC_BL_STRING_H
#define LIBBASIC_BL_STRING_H

#include <cstddef>
#include <vector>

namespace bl {

// True for the bytes whose signed-char value the C library's tolower/toupper
// accept (0x00..0x7F and 0xFF, which is EOF); false for 0x80..0xFE.
bool IsAlpha(char a);

// A text held in a vector of char that always ends in one NUL byte.
//
// The buffer may hold NUL bytes before the terminator (ReplaceChar with '\0'
// does that), so there are two views of the text: the buffer view covers all
// GetLength() bytes, the C-string view stops at the first NUL. Each member
// documents which one it uses. Not thread-safe.
class BlString {
public:
    typedef std::vector<char> BufferType;

    BlString();
    BlString(const char* string);  // NOLINT: implicit on purpose
    // Copies only the C-string view of stringBuffer.
    BlString(const BlString& stringBuffer);
    virtual ~BlString();

    // A null string counts as empty. string may point into this object.
    virtual void SetString(const char* string);

    // Sets the buffer size; kept bytes stay, new bytes are 0. The last byte
    // is forced to NUL (and the size to at least 1) so the text stays
    // terminated.
    void ResizeBuffer(size_t newSize);

    // Valid until the next change of the string.
    const char* GetString() const { return m_buffer.data(); }
    operator char const*() const { return m_buffer.data(); }

    size_t GetLength() const { return m_buffer.size() - 1; }
    size_t GetSize() const { return m_buffer.size(); }
    bool IsEmpty() const { return GetLength() == 0; }
    // No bound test: n must lie within 0..GetLength().
    char operator[](int n) const { return m_buffer[static_cast<size_t>(n)]; }

    // Copies only the C-string view of other.
    BlString& operator=(const BlString& other);

    // Replaces the text with the printf-style result, sized exactly to it.
    // On a formatting error the text becomes empty.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Comparisons use the C-string views.
    bool IsEqualTo(const char* other) const;
    bool IsEqualTo(const BlString* other) const;
    bool operator==(const BlString& str) const;
    bool operator<(const BlString& str) const;
    bool StartWith(const char* prefix) const;

    // Buffer view.
    bool BeginsWith(char prefix) const;
    bool EndsWith(char postfix) const;

    // strstr on the C-string view; a pointer into the buffer or null.
    char* Find(const char* substr);
    const char* Find(const char* substr) const;

    // Buffer view; size_t(-1) when nothing is found.
    size_t FindChar(char c) const;
    size_t FindLast(char c) const;
    size_t FindOneOf(const char* string) const;

    // Inserts at GetLength(), i.e. after any embedded NUL bytes.
    void AppendString(const char* string);
    void AppendChar(char c);  // '\0' appends nothing
    void operator+=(const char* str);

    // Text becomes "\"" + C-string view + "\"".
    void QuoteSelf();

    void ReplaceChar(char oldChar, char newChar);
    // Replaces the first occurrence of old_str in the buffer view and
    // searches again from the start, until none is left: text a replacement
    // produced is searched too ("aab", "ab" -> "b" gives "b"). Arguments for
    // which that search would never end leave the text unchanged: an empty
    // or null old_str, a new_str that contains old_str, and any other pair
    // whose replacements keep making new occurrences without end; so does a
    // text that would grow past kReplaceLimit on the way. A null new_str
    // counts as empty.
    void ReplaceSubStr(const char* old_str, const char* new_str);
    static constexpr size_t kReplaceLimit = 64u << 20;
    // Removes every byte equal to one of the first count bytes of
    // badCharacters (so '\0' can be listed).
    void RemoveChars(const char* badCharacters, size_t count);
    // False, text unchanged, when startIndex + count exceeds the length.
    bool Remove(size_t startIndex, size_t count);
    void Truncate(size_t count);
    void ToLowerCase();
    void ToUpperCase();

    // Sets *substr to the inclusive byte range [startIndex, endIndex],
    // clipped to the text; endIndex == size_t(-1) gives an empty result.
    // substr may be this object.
    void GetSubstring(BlString* substr, size_t startIndex, size_t endIndex) const;

    // Splits the C-string view at every byte of delimiters: n delimiter bytes
    // give n + 1 chunks. With stringArray null it only counts. Otherwise
    // *arrayLength is the capacity on entry; when more chunks are needed it
    // returns false, leaving *arrayLength and the chunks already stored. On
    // success *arrayLength is the chunk count. A null arrayLength gives false.
    bool Split(const char* delimiters, BlString* stringArray, size_t* arrayLength) const;

private:
    BufferType m_buffer;
};

}  // namespace bl

#endif  // LIBBASIC_BL_STRING_H
