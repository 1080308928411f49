// The hosted module's reading of what the data server sends: the reply
// frames (header, lengths, encryption flag), the acknowledgement frames and
// their text, and the answer to the module's authentication request.
// Byte 0 picks the reader; the rest is the server's stream (or, for the text
// parser, the acknowledgement text itself).
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "khost/host_api.h"
#include "khost/quellmod_test_hooks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    khost_set_time_scale(1000);
    khost_set_netlink_port(0);
    const std::string params = std::string("aes_key=") + fuzz::kKeyText;
    if (khost_module_load(params.c_str()) != 0) abort();
    // A task as a start order sets it, with encryption, so flagged bodies
    // are deciphered as on a real link.
    qm_test_set_task("4f1c2a9e-0b7d-4c55-9e1a-7a3b2c1d0e9f", "host-a", "/pool/cdp", 42, 1700000000123456LL, 1, 8,
                     1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The host keeps every kernel log line until told otherwise.
    khost_log_clear();
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    if (which == 0) {
        int err = 1;
        unsigned long long seq = 77;
        const int ret = qm_test_parse_ack(reinterpret_cast<const char*>(data), static_cast<int>(size), &err, &seq);
        if (ret > 0) abort();
        return 0;
    }
    fuzz::StreamPair link;
    link.Feed(data, size);
    if (which == 1) {
        std::vector<uint8_t> out(2048);
        const int got = qm_test_recv_msg(link.own, 32 + 1024, out.data(), static_cast<int>(out.size()));
        if (got < -1 || got > 32 + 1024) abort();
    } else if (which == 2) {
        int err = -5;
        unsigned long long seq = 0;
        const int ok = qm_test_recv_ack(link.own, &err, &seq);
        if (ok != 0 && ok != 1) abort();
    } else {
        unsigned int magic = 0xA5A5A5A5u;
        // The server cannot know the request's random values: no answer it
        // makes up may be taken.
        if (qm_test_request_auth(link.own, &magic)) abort();
    }
    return 0;
}
