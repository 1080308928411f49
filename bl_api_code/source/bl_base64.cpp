#include "libbasic/bl_base64.h"

#include <climits>
#include <cstddef>
#include <cstdint>

#include "libbasic/bl_log.h"

namespace bl {

namespace {

// A character's 6-bit value is its position here. A plain array is
// constant-initialised, so encoders running from other static initialisers
// never see it unbuilt.
constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, or -1. Built from base64_chars rather
// than from isalnum so that the locale cannot widen the alphabet and a byte
// from 0x80 up is never handed to a ctype function.
struct DecodeTable {
    signed char value[256];
    constexpr DecodeTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(base64_chars[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;

inline int ValueOf(char c) { return kDecode.value[static_cast<unsigned char>(c)]; }

inline bool is_base64(char c) { return ValueOf(c) >= 0; }

// Number of leading characters that take part in decoding.
size_t UsableLength(const std::string& text) {
    size_t n = 0;
    while (n < text.size() && is_base64(text[n])) ++n;
    return n;
}

}  // namespace

std::string BlBase64::Encode(const char* bytes_to_encode, int in_len) {
    if (in_len < 0 || (bytes_to_encode == nullptr && in_len > 0)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "base64 encode refused: input %p with length %d",
                 static_cast<const void*>(bytes_to_encode), in_len);
        return std::string();
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes_to_encode);
    const size_t n = static_cast<size_t>(in_len);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        out += base64_chars[in[i] >> 2];
        out += base64_chars[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        out += base64_chars[((in[i + 1] & 0x0f) << 2) | (in[i + 2] >> 6)];
        out += base64_chars[in[i + 2] & 0x3f];
    }
    const size_t rest = n - i;
    if (rest > 0) {
        const unsigned char b0 = in[i];
        const unsigned char b1 = rest > 1 ? in[i + 1] : 0;
        out += base64_chars[b0 >> 2];
        out += base64_chars[((b0 & 0x03) << 4) | (b1 >> 4)];
        out += rest > 1 ? base64_chars[(b1 & 0x0f) << 2] : '=';
        out += '=';
    }
    return out;
}

int BlBase64::Decode(const std::string& encoded_string, char* buffer, int len) {
    const size_t usable = UsableLength(encoded_string);
    if (buffer == nullptr || len <= 0) {
        const size_t tail = usable % 4;
        const uint64_t total = static_cast<uint64_t>(usable / 4) * 3 + (tail > 1 ? tail - 1 : 0);
        return total > static_cast<uint64_t>(INT_MAX) ? -1 : static_cast<int>(total);
    }

    int stored = 0;
    unsigned char group[4];
    size_t i = 0;
    while (i < usable) {
        const size_t c = usable - i < 4 ? usable - i : 4;
        group[0] = group[1] = group[2] = group[3] = 0;
        for (size_t k = 0; k < c; ++k) group[k] = static_cast<unsigned char>(ValueOf(encoded_string[i + k]));
        i += c;
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)),
            static_cast<unsigned char>(((group[1] & 0x0f) << 4) | (group[2] >> 2)),
            static_cast<unsigned char>(((group[2] & 0x03) << 6) | group[3]),
        };
        // c characters carry 6c bits, so c - 1 whole bytes; a lone trailing
        // character gives none and the leftover low bits are dropped.
        const size_t produced = c - 1;
        for (size_t k = 0; k < produced; ++k) {
            if (stored == len) return -1;
            buffer[stored++] = static_cast<char>(bytes[k]);
        }
    }
    return stored;
}

std::string BlBase64::Encode2(const char* buffer, int buffer_len) {
    std::string out = Encode(buffer, buffer_len);
    for (char& c : out) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return out;
}

int BlBase64::Decode2(const std::string& input, char* out_buffer, int buffer_len) {
    std::string text(input);
    for (char& c : text) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    return Decode(text, out_buffer, buffer_len);
}

}  // namespace bl
