#include "libbasic/bl_string.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bl {

namespace {
const size_t kNotFound = static_cast<size_t>(-1);
}  // namespace

bool IsAlpha(char a)
{
    return static_cast<signed char>(a) >= -1;
}

BlString::BlString() : m_buffer(1, '\0') {}

BlString::BlString(const char* string) : m_buffer(1, '\0')
{
    SetString(string);
}

BlString::BlString(const BlString& stringBuffer) : m_buffer(1, '\0')
{
    *this = stringBuffer;
}

BlString::~BlString() = default;

void BlString::SetString(const char* string)
{
    if (string == nullptr) {
        string = "";
    }
    // Build aside and swap: string may point into m_buffer.
    BufferType fresh(string, string + std::strlen(string) + 1);
    m_buffer.swap(fresh);
}

void BlString::ResizeBuffer(size_t newSize)
{
    m_buffer.resize(newSize == 0 ? 1 : newSize, '\0');
    m_buffer.back() = '\0';
}

BlString& BlString::operator=(const BlString& other)
{
    SetString(other.GetString());
    return *this;
}

void BlString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = format == nullptr ? -1 : std::vsnprintf(nullptr, 0, format, args);
    va_end(args);

    BufferType fresh;
    if (n >= 0) {
        // Formatting into a separate buffer keeps arguments that point into
        // this string valid during the second pass.
        fresh.resize(static_cast<size_t>(n) + 1, '\0');
        const int written = std::vsnprintf(fresh.data(), fresh.size(), format, again);
        if (written != n) {
            fresh.clear();
        }
    }
    va_end(again);
    if (fresh.empty()) {
        fresh.assign(1, '\0');
    }
    m_buffer.swap(fresh);
}

bool BlString::IsEqualTo(const char* other) const
{
    return other != nullptr && std::strcmp(GetString(), other) == 0;
}

bool BlString::IsEqualTo(const BlString* other) const
{
    return other != nullptr && IsEqualTo(other->GetString());
}

bool BlString::operator==(const BlString& str) const
{
    return IsEqualTo(str.GetString());
}

bool BlString::operator<(const BlString& str) const
{
    return std::strcmp(GetString(), str.GetString()) < 0;
}

bool BlString::StartWith(const char* prefix) const
{
    if (prefix == nullptr || *prefix == '\0' || *GetString() == '\0') {
        return false;
    }
    const size_t prefixLen = std::strlen(prefix);
    return std::strlen(GetString()) >= prefixLen &&
           std::strncmp(GetString(), prefix, prefixLen) == 0;
}

bool BlString::BeginsWith(char prefix) const
{
    return !IsEmpty() && m_buffer.front() == prefix;
}

bool BlString::EndsWith(char postfix) const
{
    return !IsEmpty() && m_buffer[GetLength() - 1] == postfix;
}

char* BlString::Find(const char* substr)
{
    return substr == nullptr ? nullptr : std::strstr(m_buffer.data(), substr);
}

const char* BlString::Find(const char* substr) const
{
    return substr == nullptr ? nullptr : std::strstr(m_buffer.data(), substr);
}

size_t BlString::FindChar(char c) const
{
    for (size_t i = 0; i < GetLength(); ++i) {
        if (m_buffer[i] == c) {
            return i;
        }
    }
    return kNotFound;
}

size_t BlString::FindLast(char c) const
{
    for (size_t i = GetLength(); i > 0; --i) {
        if (m_buffer[i - 1] == c) {
            return i - 1;
        }
    }
    return kNotFound;
}

size_t BlString::FindOneOf(const char* string) const
{
    if (string == nullptr || *string == '\0') {
        return kNotFound;
    }
    for (size_t i = 0; i < GetLength(); ++i) {
        if (m_buffer[i] != '\0' && std::strchr(string, m_buffer[i]) != nullptr) {
            return i;
        }
    }
    return kNotFound;
}

void BlString::AppendString(const char* string)
{
    if (string == nullptr) {
        return;
    }
    // Copy first: string may point into m_buffer, which insert can move.
    const std::string tail(string);
    m_buffer.insert(m_buffer.end() - 1, tail.begin(), tail.end());
}

void BlString::AppendChar(char c)
{
    if (c != '\0') {
        m_buffer.insert(m_buffer.end() - 1, c);
    }
}

void BlString::operator+=(const char* str)
{
    AppendString(str);
}

void BlString::QuoteSelf()
{
    BlString quoted;
    quoted.Format("\"%s\"", GetString());
    SetString(quoted.GetString());
}

void BlString::ReplaceChar(char oldChar, char newChar)
{
    for (size_t i = 0; i < GetLength(); ++i) {
        if (m_buffer[i] == oldChar) {
            m_buffer[i] = newChar;
        }
    }
}

namespace {

// The search from the start, run as one left-to-right pass: `done` holds the
// text before the search point, in which no occurrence ends, and `rest` the
// text still to be searched, its next byte last. An occurrence is found
// when it ends at the top of `done`; its replacement then goes on top of
// `rest`, so the search goes on exactly where starting over would find the
// next occurrence (at most old_str's length minus one byte back), without
// searching the untouched text before it again.
//
// Endless runs are recognised at a replacement by comparing with one saved
// earlier replacement (saved after 1, 2, 4, ... replacements, so that any
// period is met). Between the saved one and now the search read only the
// top of each stack, down to the lowest points `done` and `rest` reached
// since (`done` read old_str's length minus one byte below its low point).
// When the stacks now carry that same top again, above their own low points,
// the same replacements follow from here and bring it back once more, for
// ever. A run that shrinks cannot repeat and is not checked.
enum ReplaceOutcome { kReplaceEnded, kReplaceEndless, kReplaceTooLarge };

struct ReplaceCheckpoint {
    bool saved = false;
    std::vector<char> done, rest;
    size_t done_low = 0, rest_low = 0;
    size_t since = 0, every = 1;
};

bool TopsMatch(const std::vector<char>& now, const std::vector<char>& then, size_t from) {
    const size_t length = then.size() - from;
    return now.size() >= from + length && std::equal(then.begin() + from, then.end(), now.end() - length);
}

ReplaceOutcome RestartingReplace(std::string_view text, std::string_view from, std::string_view to,
                                 std::vector<char>* result) {
    const size_t p = from.size();
    std::vector<char> done;
    std::vector<char> rest(text.rbegin(), text.rend());
    const bool may_repeat = to.size() >= p;
    ReplaceCheckpoint saved;
    done.reserve(text.size());
    while (!rest.empty()) {
        done.push_back(rest.back());
        rest.pop_back();
        if (saved.saved) saved.rest_low = std::min(saved.rest_low, rest.size());
        if (done.size() < p || std::memcmp(done.data() + done.size() - p, from.data(), p) != 0) continue;
        done.resize(done.size() - p);
        rest.insert(rest.end(), to.rbegin(), to.rend());
        if (!may_repeat) continue;
        if (done.size() + rest.size() > BlString::kReplaceLimit) return kReplaceTooLarge;
        if (saved.saved) {
            saved.done_low = std::min(saved.done_low, done.size());
            const size_t read_from = saved.done_low + 1 > p ? saved.done_low + 1 - p : 0;
            if (TopsMatch(done, saved.done, read_from) && TopsMatch(rest, saved.rest, saved.rest_low))
                return kReplaceEndless;
        }
        if (!saved.saved || ++saved.since == saved.every) {
            saved.saved = true;
            saved.done = done;
            saved.rest = rest;
            saved.done_low = done.size();
            saved.rest_low = rest.size();
            saved.since = 0;
            saved.every *= 2;
        }
    }
    result->swap(done);
    return kReplaceEnded;
}

}  // namespace

void BlString::ReplaceSubStr(const char* old_str, const char* new_str)
{
    if (old_str == nullptr || *old_str == '\0') {
        return;
    }
    const std::string_view from(old_str);
    const std::string_view to(new_str == nullptr ? "" : new_str);
    const std::string_view text(m_buffer.data(), GetLength());
    if (text.find(from) == std::string_view::npos) {
        return;
    }
    // Each replacement leaves an occurrence inside the replacement itself.
    if (to.find(from) != std::string_view::npos) {
        return;
    }
    BufferType result;
    if (RestartingReplace(text, from, to, &result) != kReplaceEnded) {
        return;
    }
    result.push_back('\0');
    m_buffer.swap(result);
}

void BlString::RemoveChars(const char* badCharacters, size_t count)
{
    if (badCharacters == nullptr || count == 0) {
        return;
    }
    bool bad[256] = {};
    for (size_t i = 0; i < count; ++i) {
        bad[static_cast<unsigned char>(badCharacters[i])] = true;
    }
    size_t write = 0;
    for (size_t read = 0; read < GetLength(); ++read) {
        if (!bad[static_cast<unsigned char>(m_buffer[read])]) {
            m_buffer[write++] = m_buffer[read];
        }
    }
    m_buffer[write] = '\0';
    m_buffer.resize(write + 1);
}

bool BlString::Remove(size_t startIndex, size_t count)
{
    // Written without startIndex + count, which can wrap around.
    if (count > GetLength() || startIndex > GetLength() - count) {
        return false;
    }
    m_buffer.erase(m_buffer.begin() + startIndex, m_buffer.begin() + startIndex + count);
    return true;
}

void BlString::Truncate(size_t count)
{
    if (count > GetLength()) {
        count = GetLength();
    }
    m_buffer.erase(m_buffer.end() - 1 - count, m_buffer.end() - 1);
}

// The case mappings take the byte as a signed char: IsAlpha admits exactly the
// values from EOF (-1) upward, the range they are defined for.
void BlString::ToLowerCase()
{
    for (size_t i = 0; i < GetLength(); ++i) {
        if (IsAlpha(m_buffer[i])) {
            m_buffer[i] = static_cast<char>(std::tolower(static_cast<signed char>(m_buffer[i])));
        }
    }
}

void BlString::ToUpperCase()
{
    for (size_t i = 0; i < GetLength(); ++i) {
        if (IsAlpha(m_buffer[i])) {
            m_buffer[i] = static_cast<char>(std::toupper(static_cast<signed char>(m_buffer[i])));
        }
    }
}

void BlString::GetSubstring(BlString* substr, size_t startIndex, size_t endIndex) const
{
    if (substr == nullptr) {
        return;
    }
    size_t end = endIndex + 1;  // wraps to 0 for size_t(-1) on purpose
    if (startIndex > GetLength()) {
        startIndex = GetLength();
    }
    if (end > GetLength()) {
        end = GetLength();
    }
    if (end < startIndex) {
        end = startIndex;
    }
    // A scratch copy lets substr be this object.
    BufferType scratch(m_buffer.begin() + startIndex, m_buffer.begin() + end);
    scratch.push_back('\0');
    substr->SetString(scratch.data());
}

bool BlString::Split(const char* delimiters, BlString* stringArray, size_t* arrayLength) const
{
    if (arrayLength == nullptr) {
        return false;
    }
    BlString rest(*this);
    if (rest.IsEmpty()) {
        *arrayLength = 0;
        return true;
    }
    const size_t capacity = *arrayLength;
    size_t taken = 0;
    BlString chunk;
    for (;;) {
        const size_t at = rest.FindOneOf(delimiters);
        if (stringArray != nullptr && taken == capacity) {
            return false;
        }
        if (at == kNotFound) {
            if (stringArray != nullptr) {
                stringArray[taken] = rest;
            }
            ++taken;
            break;
        }
        rest.GetSubstring(&chunk, 0, at - 1);
        rest.GetSubstring(&rest, at + 1, rest.GetLength());
        if (stringArray != nullptr) {
            stringArray[taken] = chunk;
        }
        ++taken;
    }
    *arrayLength = taken;
    return true;
}

}  // namespace bl
