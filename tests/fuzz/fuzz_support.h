// What every fuzz target sets up once: a private directory for the log files
// (lines below the error level are dropped, so a long run does not fill the
// disk), the test AES key, and helpers to put bytes on a stream.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bl_aes_encrypt.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_singleton.h"

// libparted's own start-up code (a shared-library constructor, run before
// main) hands strchr a line that clang's interceptor reads one byte past;
// the check is left to the rest of the program.
// (Each target is one translation unit, so this is defined once.)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "intercept_strchr=0";
}

namespace fuzz {

// The key the unit tests use; seeds that carry enciphered bytes use it too.
const char* const kKeyText = "0123456789abcdef0123456789abcdef";

inline void InstallTestKey() {
    if (BlAesIsInitialised()) return;
    BlAesSetDefaultKeyText(kKeyText, 32);
    BlAesDefaultInit();
}

inline std::string& LogDir() {
    static std::string dir;
    return dir;
}

// Log files go to a directory of this process, removed when it exits; only
// errors are written.
inline void QuietLogs() {
    char tmpl[] = "/tmp/wardlen_fuzz_log_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    LogDir() = tmpl;
    bl::BlLogManager& logs = bl::BlSingleton<bl::BlLogManager>::Instance();
    logs.Init(nullptr);
    logs.SetLogDir(tmpl);
    logs.SetOutputLevel(bl::BL_LOG_ERROR);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(LogDir(), ec);
    });
}

// Writes all of data; false when the peer is gone.
inline bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A connected pair of unix stream sockets whose buffers hold a whole input:
// `peer` is where the fuzz bytes are written (and then shut for writing),
// `own` is the end handed to the code under test.
struct StreamPair {
    int own = -1;
    int peer = -1;
    StreamPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        own = fds[0];
        peer = fds[1];
        const int size = 1 << 20;
        setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(own, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    // The peer's bytes, then end of stream.
    bool Feed(const uint8_t* data, size_t size) {
        const bool ok = WriteAll(peer, data, size);
        shutdown(peer, SHUT_WR);
        return ok;
    }
    ~StreamPair() {
        if (own >= 0) close(own);
        if (peer >= 0) close(peer);
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;
};

}  // namespace fuzz

#endif  // TESTS_FUZZ_FUZZ_SUPPORT_H
