/*
 * Runs a one-round handshake over a connected socket that leaves both ends with the same packet
 * magic. The requesting side sends a random number and a timestamp; the responding side echoes
 * both and adds a magic it has drawn, and the requester accepts the answer only if the echo
 * matches. With AES chosen, the 16-byte body is enciphered in place in both directions, while the
 * header stays readable so that the receiver knows how to treat the body. The responder can take
 * the whole frame from the socket itself, or be handed a body whose header was parsed separately.
 * The caller's packet magic is written only when an exchange succeeds.
 */
#include "libbasic/bl_auth.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bl_aes_encrypt.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_network.h"
#include "libbasic/bl_time.h"
#include "libbasic/bl_timeouts.h"

namespace bl {

namespace {

// Every value of the exchange comes from the system's cryptographic source:
// values from a generator seeded with the clear timestamp could be recomputed
// by a peer without the key.
bool RandomBytes(void* out, size_t len) { return BlFunction::BlRandomBytes(out, len); }

bool RandomWord(uint32_t* out) { return RandomBytes(out, sizeof(*out)); }

// Only an AES header carries a meaningful length. In a raw frame data_len is random filler, so the
// fixed 16 is used instead. An AES value is passed on unchecked: 7 gives 7 and -1 gives -1, so
// callers test the range before using it.
int BodyLength(const AuthHeader& header) {
    return header.crypto_type == BlAuth::AUTH_CRYPTO_AES ? header.data_len : 16;
}

uint8_t* BodyBytes(AuthData* frame) { return reinterpret_cast<uint8_t*>(&frame->body); }

// The end of an exchange that starts now.
BlTime ExchangeDeadline() {
    return BlTime::Now(BlTime::MONOTONIC) + BlTime::Seconds(static_cast<int64_t>(BlTimeouts::AuthSeconds()));
}

}  // namespace

bool BlAuth::RequestAuth(int sockfd, uint32_t& packet_magic, uint32_t crypto_type) {
    // The deadline made here is slightly earlier than the one the other overload computes for
    // itself, so this one applies.
    return RequestAuth(sockfd, packet_magic, crypto_type, ExchangeDeadline());
}

bool BlAuth::RequestAuth(int sockfd, uint32_t& packet_magic, uint32_t crypto_type, const BlTime& caller_deadline) {
    const BlTime own_deadline = ExchangeDeadline();
    // The caller can shorten the exchange but not extend it. If the configured limit were 10
    // seconds, a caller with 3 seconds left gets 3 and one with 60 gets 10. The same deadline
    // covers both the send and the receive.
    const BlTime deadline = caller_deadline < own_deadline ? caller_deadline : own_deadline;
    BlAesDefaultInit();
    const uint32_t timestamp = static_cast<uint32_t>(BlTime::Now(BlTime::REALTIME).ToSeconds());

    AuthData frame;
    memset(&frame, 0, sizeof(frame));
    uint32_t header_data_len = 0;
    // A single failed draw ends the exchange before anything is sent, so no predictable zero goes
    // out in place of a random value.
    if (!RandomWord(&frame.body.request.rand_factor) || !RandomWord(&frame.header.rand_factor) ||
        !RandomWord(&header_data_len) || !RandomWord(&frame.body.request.rand_reserved1) ||
        !RandomWord(&frame.body.request.rand_reserved2)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no random source for the auth request");
        return false;
    }
    // Kept aside, like the timestamp, because the frame is enciphered in place and later
    // overwritten by the answer, yet the echo must be compared with the plain value.
    const uint32_t request_rand = frame.body.request.rand_factor;
    frame.header.auth_magic = BL_AUTH_MAGIC;
    frame.header.crypto_type = AUTH_CRYPTO_RAW;
    frame.header.data_len = static_cast<int32_t>(header_data_len);
    frame.body.request.timestamp = timestamp;

    const bool enciphered = crypto_type == AUTH_CRYPTO_AES;
    if (enciphered) {
        // One 16-byte block without padding keeps its size, so input and output can be the same
        // buffer. A return of 0 means failure. The header is switched to AES only afterwards, and
        // its random length is then replaced by the real one.
        if (BlAesEncryptWithNoPadding(BodyBytes(&frame), 16, BodyBytes(&frame)) == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Encrypt auth data failed");
            return false;
        }
        frame.header.crypto_type = AUTH_CRYPTO_AES;
        frame.header.data_len = 16;
    }
    if (BlNetwork::NetSendBefore(sockfd, sizeof(frame), reinterpret_cast<const char*>(&frame), deadline) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Send auth request failed");
        return false;
    }

    // Clears the request out of the buffer, so the echo test below looks at received bytes and not
    // at leftovers of what was sent.
    memset(&frame, 0, sizeof(frame));
    if (BlNetwork::NetRecvBefore(sockfd, sizeof(frame), reinterpret_cast<char*>(&frame), deadline) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Recv auth response failed");
        return false;
    }
    if (frame.header.auth_magic != BL_AUTH_MAGIC) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad auth response");
        return false;
    }
    const int body_len = BodyLength(frame.header);
    // The length comes from the peer and goes to the decryption below, which must stay inside the
    // 16-byte body. A raw answer always passes, since its length is fixed.
    if (body_len > 16 || body_len < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad response length:%d", body_len);
        return false;
    }
    // Whoever asked for an enciphered exchange accepts no raw answer: a raw
    // one proves nothing about the key.
    if (enciphered && frame.header.crypto_type != AUTH_CRYPTO_AES) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad auth response type:%u", frame.header.crypto_type);
        return false;
    }
    if (frame.header.crypto_type == AUTH_CRYPTO_AES &&
        BlAesDecryptWithNoPadding(BodyBytes(&frame), static_cast<size_t>(body_len), BodyBytes(&frame)) == 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "decrypt auth data failed");
        return false;
    }
    // Ties the answer to this request: an answer recorded from an earlier exchange carries another
    // random number. In an enciphered exchange the match also shows that the peer could decipher
    // the request and encipher the reply with the same key.
    if (frame.body.response.req_rand_factor != request_rand || frame.body.response.req_timestamp != timestamp) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad auth response");
        return false;
    }
    packet_magic = frame.body.response.packet_magic;
    return true;
}

bool BlAuth::ResponseAuth(int sockfd, uint32_t& packet_magic) {
    AuthData frame;
    memset(&frame, 0, sizeof(frame));
    // This deadline covers the receive only; the reply gets a new one when it is sent.
    if (BlNetwork::NetRecvBefore(sockfd, sizeof(frame), reinterpret_cast<char*>(&frame), ExchangeDeadline()) != 0) {
        return false;
    }
    if (frame.header.auth_magic != BL_AUTH_MAGIC) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad auth request");
        return false;
    }
    const int body_len = BodyLength(frame.header);
    if (body_len > 16 || body_len < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad request length:%d", body_len);
        return false;
    }
    return ResponseAuthWithRequest(sockfd, reinterpret_cast<char*>(BodyBytes(&frame)), body_len, packet_magic,
                                   frame.header.crypto_type);
}

// Answers a request body that has already been read, without its header. The crypto type must be
// the one that header announced, because it decides both how the body is read and how the reply is
// written.
bool BlAuth::ResponseAuthWithRequest(int sockfd, char* request_buf, int buf_len, uint32_t& packet_magic,
                                     uint32_t crypto_type) {
    BlAesDefaultInit();
    if (request_buf == nullptr || buf_len < 0 || buf_len > 16) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad request length:%d", buf_len);
        return false;
    }
    AuthRequest request;
    memset(&request, 0, sizeof(request));
    // Works on a zeroed local copy, so a body shorter than 16 bytes leaves the remaining fields
    // zero and deciphering does not change the caller's buffer.
    memcpy(&request, request_buf, static_cast<size_t>(buf_len));
    const bool enciphered = crypto_type == AUTH_CRYPTO_AES;
    if (enciphered) {
        uint8_t* body = reinterpret_cast<uint8_t*>(&request);
        if (BlAesDecryptWithNoPadding(body, static_cast<size_t>(buf_len), body) == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "decrypt request data failed");
            return false;
        }
    }

    AuthData frame;
    memset(&frame, 0, sizeof(frame));
    uint32_t magic_draw = 0;
    uint32_t header_data_len = 0;
    if (!RandomWord(&magic_draw) || !RandomWord(&frame.header.rand_factor) || !RandomWord(&header_data_len) ||
        !RandomWord(&frame.body.response.rand_factor)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no random source for the auth response");
        return false;
    }
    // Unsigned arithmetic wraps at 32 bits, so a large draw gives a small magic and not an error.
    const uint32_t magic = magic_draw + BL_PACKET_MAGIC_BASE;
    frame.header.auth_magic = BL_AUTH_MAGIC;
    frame.header.crypto_type = AUTH_CRYPTO_RAW;
    frame.header.data_len = static_cast<int32_t>(header_data_len);
    // Must follow the deciphering above: the requester compares these with its plain values.
    frame.body.response.req_rand_factor = request.rand_factor;
    frame.body.response.req_timestamp = request.timestamp;
    frame.body.response.packet_magic = magic;
    // The reply follows the request's mode, since a requester that asked for AES rejects a raw
    // answer.
    if (enciphered) {
        if (BlAesEncryptWithNoPadding(BodyBytes(&frame), 16, BodyBytes(&frame)) == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "encrypt response data failed");
            return false;
        }
        frame.header.crypto_type = AUTH_CRYPTO_AES;
        frame.header.data_len = 16;
    }
    if (BlNetwork::NetSendBefore(sockfd, sizeof(frame), reinterpret_cast<const char*>(&frame), ExchangeDeadline()) != 0) {
        return false;
    }
    // Handed out only after the send succeeded, so the caller does not adopt a magic that the peer
    // was never sent.
    packet_magic = magic;
    return true;
}

// For a caller that reads header and body separately: the two outputs are what
// ResponseAuthWithRequest needs next to the body. They are left untouched on failure.
bool BlAuth::ParseAuthHeader(const char* header_buf, int buf_len, uint32_t& crypto_type, int& body_len) {
    if (header_buf == nullptr || buf_len < AuthHeaderLen()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bad auth header length[%d]", buf_len);
        return false;
    }
    AuthHeader header;
    // Copied rather than cast, because a plain character buffer need not be aligned for the
    // header's fields.
    memcpy(&header, header_buf, sizeof(header));
    if (header.auth_magic != BL_AUTH_MAGIC) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bad auth magic[%u]", header.auth_magic);
        return false;
    }
    // An enciphered body is exactly one AES block; any other announced length
    // would make the caller read too much or too little.
    if (header.crypto_type == AUTH_CRYPTO_AES && header.data_len != 16) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bad auth body length[%d]", header.data_len);
        return false;
    }
    crypto_type = header.crypto_type;
    // Comes out as 16 on every success: AES headers with another length were refused above, and
    // other types get the fixed size.
    body_len = BodyLength(header);
    return true;
}

}  // namespace bl
