/*
 * Turns bytes and short texts into other text forms: percent encoding, backslash escapes in a
 * path, hex digits, and an identifier without hyphens. The methods keep no state; each builds a
 * new string and leaves its input as it was.
 */
#include "libbasic/bl_util.h"

#include "libbasic/bl_log.h"
#include "libbasic/bl_string.h"

namespace bl {

namespace {

// Upper-case hex digit of a nibble value.
char ToHex(const unsigned char& x) { return static_cast<char>(x < 10 ? '0' + x : 'A' + x - 10); }

// The C locale's isalnum and isspace, spelled out: the process keeps that
// locale, and bytes from 0x80 up must not reach the ctype functions as
// negative values.
bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string BlUtil::BlUrlEncode(std::string& input) {
    std::string out;
    // Three characters per byte is the worst case, so the loop does not reallocate.
    out.reserve(input.size() * 3);
    for (char ch : input) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(c)) {
            out += ch;
        } else if (IsAsciiSpace(c)) {
            // Tab and the line ends become '+' as well, not only the space: "a\tb" gives "a+b".
            out += '+';
        } else {
            // Every other byte is escaped, punctuation included: '-' gives "%2D" and byte 0xE9
            // gives "%E9".
            out += '%';
            out += ToHex(static_cast<unsigned char>(c >> 4));
            out += ToHex(static_cast<unsigned char>(c & 0x0f));
        }
    }
    return out;
}

std::string BlUtil::BlPathEscape(const std::string& path) {
    std::string out;
    for (char c : path) {
        // Stops at an embedded NUL, where a C string would end.
        if (c == '\0') break;
        if (c == ' ' || c == ':') out += '\\';
        out += c;
    }
    return out;
}

std::string BlUtil::BlHexToString(unsigned char* hex_buffer, int hex_len, bool is_upper) {
    // Tested before the pointer, so a null buffer of length 0 is quietly empty and only a null
    // with a positive length is logged.
    if (hex_len <= 0) return std::string();
    if (hex_buffer == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "hex text refused: no buffer for %d bytes", hex_len);
        return std::string();
    }
    static const char digits[] = "0123456789abcdef";
    std::string lower;
    lower.reserve(static_cast<size_t>(hex_len) * 2);
    for (int i = 0; i < hex_len; ++i) {
        // High nibble first: 0x3f gives "3f".
        lower += digits[hex_buffer[i] >> 4];
        lower += digits[hex_buffer[i] & 0x0f];
    }
    BlString text(lower.c_str());
    if (is_upper) {
        text.ToUpperCase();
    } else {
        text.ToLowerCase();
    }
    return std::string(text.GetString(), text.GetLength());
}

// The form is not checked; a usual 36-character UUID comes out with 32.
std::string BlUtil::BlToUUID2(const std::string& uuid) {
    std::string out;
    out.reserve(uuid.size());
    for (char c : uuid) {
        if (c != '-') out += c;
    }
    return out;
}

}  // namespace bl
