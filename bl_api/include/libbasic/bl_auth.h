// The 32-byte peer-authentication exchange that opens every link when
// encryption is enabled. The requester (the connecting side) sends a request
// whose body is enciphered under the shared AES key; the responder must echo
// two of its values and hands out the link's packet magic.
#ifndef LIBBASIC_BL_AUTH_H
#define LIBBASIC_BL_AUTH_H

#include <cstdint>

#include "libbasic/bl_time.h"

namespace bl {

const uint32_t BL_AUTH_MAGIC = 0xEFCFEFCFu;
// Default wait for the peer's frame, in seconds (see BlTimeouts::AuthSeconds).
const uint32_t BL_NETWORK_AUTH_TIMEOUT = 15;
// Added to the random value from which a responder derives a packet magic.
const uint32_t BL_PACKET_MAGIC_BASE = 0x3C5A0000u;

// All fields little-endian (the host order on both ends).
struct AuthHeader {
    uint32_t auth_magic;
    uint32_t rand_factor;
    uint32_t crypto_type;
    int32_t data_len;
};

struct AuthRequest {
    uint32_t rand_factor;
    uint32_t timestamp;
    uint32_t rand_reserved1;
    uint32_t rand_reserved2;
};

struct AuthResponse {
    uint32_t req_rand_factor;
    uint32_t rand_factor;
    uint32_t packet_magic;
    uint32_t req_timestamp;
};

struct AuthData {
    AuthHeader header;
    union {
        AuthRequest request;
        AuthResponse response;
    } body;
};

static_assert(sizeof(AuthHeader) == 16, "authentication header is 16 bytes");
static_assert(sizeof(AuthData) == 32, "authentication frame is 32 bytes");

class BlAuth {
public:
    enum AUTH_CRYPTO_TYPE {
        AUTH_CRYPTO_RAW = 1,
        AUTH_CRYPTO_DIGEST = 2,
        AUTH_CRYPTO_AES = 4,
    };

    // Requester. crypto_type 4 asks for an enciphered exchange, and then only
    // an enciphered answer is accepted. On true packet_magic holds the
    // responder's value; on false it is unchanged. The socket stays open.
    // The whole exchange, request sent and answer received, has one limit of
    // BlTimeouts::AuthSeconds() (15 s): a peer that trickles its answer
    // cannot stretch it a byte at a time.
    static bool RequestAuth(int sockfd, uint32_t& packet_magic, uint32_t crypto_type);
    // As above, ending by `deadline` (monotonic clock) when that comes first:
    // a caller's own request deadline bounds its authentication too.
    static bool RequestAuth(int sockfd, uint32_t& packet_magic, uint32_t crypto_type, const BlTime& deadline);
    // Responder: receives a request, all of it within BlTimeouts::AuthSeconds(),
    // and answers it.
    static bool ResponseAuth(int sockfd, uint32_t& packet_magic);
    // Answers a request whose header has been read already; request_buf holds
    // its body (buf_len bytes, 16 at most).
    static bool ResponseAuthWithRequest(int sockfd, char* request_buf, int buf_len, uint32_t& packet_magic,
                                        uint32_t crypto_type);
    // Checks a received header; body_len is the body to read next.
    static bool ParseAuthHeader(const char* header_buf, int buf_len, uint32_t& crypto_type, int& body_len);
    static int AuthHeaderLen() { return static_cast<int>(sizeof(AuthHeader)); }
};

}  // namespace bl

#endif  // LIBBASIC_BL_AUTH_H
