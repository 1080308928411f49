// The data-link sender's receive loop, fed what a data server sends on the
// task's link: packet headers and bodies, the encryption flag, the lengths
// and acknowledgements. One sender per input on a loopback connection; the
// input is the server's whole stream, then the server closes, so every input
// ends with exactly one link error.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/cdp_frame.h"
#include "common/cdp_sender.h"
#include "fuzz_support.h"

namespace {

int g_listener = -1;
int g_port = 0;

class Receiver : public ICdpSenderOnReceive {
public:
    void OnReceice(const char* data, int len) override {
        // The whole frame: packet header and a body no shorter than its heads.
        if (data == nullptr || len < CDP_FRAME_HEAD_LEN) abort();
        volatile char last = data[len - 1];
        (void)last;
    }
    void OnError(int) override {
        std::lock_guard<std::mutex> lock(mu_);
        ++errors_;
        cv_.notify_all();
    }
    int WaitError() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return errors_ > 0; });
        return errors_;
    }
    int Errors() {
        std::lock_guard<std::mutex> lock(mu_);
        return errors_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int errors_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    fuzz::InstallTestKey();
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(g_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(g_listener, 4) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        abort();
    g_port = ntohs(addr.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Receiver receiver;
    {
        CCdpSender sender(nullptr, &receiver);
        if (sender.Init("127.0.0.1", g_port) != 0) abort();
        const int server = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) abort();
        if (!sender.StartThread()) abort();
        fuzz::WriteAll(server, data, size);
        shutdown(server, SHUT_WR);
        // The stream ends after the input: the loop must notice and stop.
        if (receiver.WaitError() != 1) abort();
        close(server);
    }
    if (receiver.Errors() != 1) abort();
    return 0;
}
