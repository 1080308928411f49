// The data-link sender's receive loop, fed what a data server sends on the
// task's link: packet headers and bodies, the encryption flag, the lengths
// and acknowledgements. The loop reads the input from memory instead of a
// socket (the same code the receive thread runs over the connection), so no
// thread or connection is made per input; the input is the server's whole
// stream, after which it ends, so every input ends with exactly one link
// error.
#include <cstdlib>
#include <cstring>

#include "common/cdp_frame.h"
#include "common/cdp_sender.h"
#include "fuzz_support.h"

namespace {

class Receiver : public ICdpSenderOnReceive {
public:
    void OnReceice(const char* data, int len) override {
        // The whole frame: packet header and a body no shorter than its heads.
        if (data == nullptr || len < CDP_FRAME_HEAD_LEN) abort();
        volatile char last = data[len - 1];
        (void)last;
    }
    void OnError(int) override { ++errors; }
    int errors = 0;
};

struct Stream {
    const uint8_t* p;
    size_t left;
};

bool ReadStream(void* context, char* buffer, int len) {
    Stream* s = static_cast<Stream*>(context);
    if (len < 0 || static_cast<size_t>(len) > s->left) return false;
    memcpy(buffer, s->p, static_cast<size_t>(len));
    s->p += len;
    s->left -= static_cast<size_t>(len);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    fuzz::InstallTestKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Receiver receiver;
    {
        CCdpSender sender(nullptr, &receiver);
        Stream stream = {data, size};
        sender.ReceiveLoop(&ReadStream, &stream);
        if (receiver.errors != 1) abort();
    }
    if (receiver.errors != 1) abort();
    return 0;
}
