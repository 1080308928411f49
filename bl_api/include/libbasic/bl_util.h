// Conversions between numbers and decimal text, shared by the configuration
// files, the JSON messages and the parsers of command output.
//
// Reading never has undefined behaviour: the digits are accumulated with
// overflow checks and a value out of the type's range is clamped, so any text
// from a file, a peer or a tool is safe to convert.
#ifndef LIBBASIC_BL_UTIL_H
#define LIBBASIC_BL_UTIL_H

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>

#include <locale.h>

#include "libbasic/bl_secure_string.h"

namespace bl {

class BlUtil {
public:
    // The number at the start of the text: leading white space skipped, an
    // optional sign, decimal digits (for double also a fraction and an
    // exponent); the rest of the text is ignored. No number there gives 0.
    // Out of range gives the type's largest value, or its most negative one
    // for a signed type and a negative text. An unsigned type takes a minus
    // sign by wrapping (-1 gives the largest value). No hex or octal forms.
    template <typename T>
    static T BlStringToNum(const std::string& text);

    // Decimal text; a double in the standard stream notation (six significant
    // digits, plain or exponent form).
    template <typename T>
    static std::string BlNumToString(T number);

    // Text encoders. None of them fails short of running out of memory.

    // Letters and digits stay, each white-space byte becomes '+', every other
    // byte (including '-', '_', '.', '~' and all bytes from 0x80 up) becomes
    // '%' and two upper-case hex digits. input is only read.
    static std::string BlUrlEncode(std::string& input);
    // The path up to its end or its first NUL, with a backslash before every
    // space and every ':'. Only those two are escaped: this is no quoting for
    // a shell, so an outside path still goes to a command as an argument.
    static std::string BlPathEscape(const std::string& path);
    // Two hex digits per byte, no separators; empty for hex_len 0 or less.
    static std::string BlHexToString(unsigned char* hex_buffer, int hex_len, bool is_upper);
    // The text with every '-' removed: a 36-character UUID gives 32.
    static std::string BlToUUID2(const std::string& uuid);

    // The object-storage secret stored as base64 of an AES-256-CBC message
    // (IV first) under the SHA-256 of "ip:port/bucket" ("ip/bucket" for port
    // 0). Empty when it cannot be decrypted.
    static secure_string S3Decode(const std::string& secret_key, const std::string& ip, int port,
                                  const std::string& bucket);

private:
    static bool IsBlank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    template <typename T>
    static T ToInteger(const std::string& text);
    static double ToDouble(const std::string& text);
};

template <typename T>
T BlUtil::ToInteger(const std::string& text) {
    typedef typename std::make_unsigned<T>::type U;
    const U u_max = std::numeric_limits<U>::max();
    std::string::size_type i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !IsDigit(text[i])) return 0;
    U magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        const U digit = static_cast<U>(text[i] - '0');
        if (overflow) continue;
        if (magnitude > (u_max - digit) / 10) {
            overflow = true;
        } else {
            magnitude = static_cast<U>(magnitude * 10 + digit);
        }
    }
    if (std::is_signed<T>::value) {
        const U t_max = static_cast<U>(std::numeric_limits<T>::max());
        if (negative) {
            // The most negative value's magnitude is t_max + 1.
            if (overflow || magnitude > t_max) return std::numeric_limits<T>::min();
            return static_cast<T>(-static_cast<T>(magnitude));
        }
        if (overflow || magnitude > t_max) return std::numeric_limits<T>::max();
        return static_cast<T>(magnitude);
    }
    if (overflow) return std::numeric_limits<T>::max();
    return negative ? static_cast<T>(static_cast<U>(0) - magnitude) : static_cast<T>(magnitude);
}

inline double BlUtil::ToDouble(const std::string& text) {
    // The number is first cut out by the grammar above, so the conversion
    // below sees nothing it could read further (hex, inf, nan).
    std::string::size_type i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::string number;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
    bool has_digits = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        number += text[i];
        has_digits = true;
    }
    if (i < text.size() && text[i] == '.') {
        number += text[i++];
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            number += text[i];
            has_digits = true;
        }
    }
    if (!has_digits) return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::string::size_type j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && IsDigit(text[j])) {
            number += 'e';
            number.append(text, i + 1, j - i - 1);
            for (; j < text.size() && IsDigit(text[j]); ++j) number += text[j];
        }
    }
    // The decimal point is '.' whatever locale the process runs under.
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    const double value = c_locale != static_cast<locale_t>(0) ? strtod_l(number.c_str(), nullptr, c_locale)
                                                              : std::strtod(number.c_str(), nullptr);
    if (value == std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::max();
    if (value == -std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::lowest();
    return value;
}

template <typename T>
T BlUtil::BlStringToNum(const std::string& text) {
    static_assert((std::is_integral<T>::value && !std::is_same<T, bool>::value && sizeof(T) > 1) ||
                      std::is_same<T, double>::value,
                  "BlStringToNum reads integers wider than a character, double and std::string");
    if constexpr (std::is_same<T, double>::value) {
        return ToDouble(text);
    } else {
        return ToInteger<T>(text);
    }
}

// The first word: leading white space skipped, up to the next white space.
template <>
inline std::string BlUtil::BlStringToNum<std::string>(const std::string& text) {
    std::string::size_type begin = 0;
    while (begin < text.size() && IsBlank(text[begin])) ++begin;
    std::string::size_type end = begin;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    return text.substr(begin, end - begin);
}

template <typename T>
std::string BlUtil::BlNumToString(T number) {
    static_assert((std::is_integral<T>::value && !std::is_same<T, bool>::value && sizeof(T) > 1) ||
                      std::is_same<T, double>::value,
                  "BlNumToString writes integers wider than a character and double");
    if constexpr (std::is_same<T, double>::value) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << number;
        return out.str();
    } else {
        return std::to_string(number);
    }
}

}  // namespace bl

#endif  // LIBBASIC_BL_UTIL_H
