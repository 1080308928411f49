// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks) and its
// URL-safe variant. Boot sectors travel inside the partition-scan document in
// this form, and stored secrets are read back through Decode, so the decoder
// takes text from files and peers: it never reads or writes out of range,
// whatever the input.
#ifndef LIBBASIC_BL_BASE64_H
#define LIBBASIC_BL_BASE64_H

#include <string>

namespace bl {

class BlBase64 {
public:
    // The base64 text of in_len bytes; empty for in_len 0. A negative length
    // or a null pointer with a positive length is a caller error: the result
    // is empty and a trace line says so.
    static std::string Encode(const char* bytes_to_encode, int in_len);

    // Decodes encoded_string into buffer and returns the number of bytes.
    // Reading stops without an error at the end of the text, at the first
    // '=' or at the first character outside the alphabet; a trailing partial
    // group of c characters (c = 2 or 3) gives c - 1 bytes. When the result
    // would exceed len bytes it returns -1, leaving the first len bytes
    // stored; nothing is ever written at or beyond buffer[len].
    // With a null buffer, or len 0 or less, nothing is written and the
    // result is the number of bytes the text decodes to (-1 if that exceeds
    // the range of int).
    static int Decode(const std::string& encoded_string, char* buffer, int len);

    // Encode, then '+' becomes '-' and '/' becomes '_'; the padding stays.
    static std::string Encode2(const char* buffer, int buffer_len);

    // '-' read as '+' and '_' as '/', then Decode.
    static int Decode2(const std::string& input, char* out_buffer, int buffer_len);
};

}  // namespace bl

#endif  // LIBBASIC_BL_BASE64_H
