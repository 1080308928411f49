// The authentication exchange in both roles, fed the peer's frames.
// Byte 0: bit 0 chooses the role (0 requester, 1 responder); for the
// requester bit 1 asks for the raw exchange instead of the enciphered one.
// The rest is what the peer sends, then the peer closes.
#include "fuzz_support.h"
#include "libbasic/bl_auth.h"
#include "libbasic/bl_timeouts.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    fuzz::InstallTestKey();
    bl::BlTimeouts::SetAuthSeconds(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    fuzz::StreamPair link;
    link.Feed(data + 1, size - 1);
    uint32_t magic = 0xA5A5A5A5u;
    if (mode & 1) {
        if (bl::BlAuth::ResponseAuth(link.own, magic) && magic == 0xA5A5A5A5u) abort();
    } else {
        const uint32_t type = (mode & 2) ? bl::BlAuth::AUTH_CRYPTO_RAW : bl::BlAuth::AUTH_CRYPTO_AES;
        // The peer cannot know the request's random values, so an accepted
        // answer would mean the echo check is gone.
        if (bl::BlAuth::RequestAuth(link.own, magic, type)) abort();
        if (magic != 0xA5A5A5A5u) abort();  // untouched on failure
    }
    return 0;
}
