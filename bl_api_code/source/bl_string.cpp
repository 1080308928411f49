#include "libbasic/bl_string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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

void BlString::ReplaceSubStr(const char* old_str, const char* new_str)
{
    if (old_str == nullptr || *old_str == '\0') {
        return;
    }
    const std::string_view from(old_str);
    const std::string_view to(new_str == nullptr ? "" : new_str);
    const std::string_view text(m_buffer.data(), GetLength());

    size_t pos = text.find(from);
    if (pos == std::string_view::npos) {
        return;
    }
    BufferType result;
    result.reserve(m_buffer.size());
    size_t done = 0;
    while (pos != std::string_view::npos) {
        result.insert(result.end(), text.begin() + done, text.begin() + pos);
        result.insert(result.end(), to.begin(), to.end());
        done = pos + from.size();
        pos = text.find(from, done);
    }
    result.insert(result.end(), text.begin() + done, text.end());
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
