/*
 * Loads a short secret from a file into the caller's string, refusing a file that is not regular,
 * is too long, or has the wrong owner or mode. The path is opened once, and both the checks and
 * the bounded read go through that one descriptor, so a file swapped in at the path afterwards
 * changes nothing. The text is handed over only when every step has passed.
 */
#include "libbasic/bl_secret_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace bl {

namespace {

std::string ModeText(mode_t mode) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

bool IsTrailingSpace(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Why the opened file may not hold a secret; empty when it may.
std::string Unfit(int fd, const std::string& what, size_t max_len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "cannot inspect " + what + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode)) return what + " is not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return what + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor this process's user";
    }
    // Any group or other bit refuses the file: 0600 and 0400 pass, while 0640 leaves 040 and
    // fails.
    if ((st.st_mode & 077) != 0) {
        return what + " may be accessed by group or others (mode " + ModeText(st.st_mode) + ")";
    }
    if (static_cast<unsigned long long>(st.st_size) > max_len) return what + " is too long";
    return std::string();
}

}  // namespace

// On success *reason ends up empty; on failure *text is untouched. max_len counts the bytes before
// trimming, so with 32 a 32-character secret followed by a line feed is refused.
bool BlReadSecretFile(const std::string& path, size_t max_len, secure_string* text, std::string* reason) {
    std::string why;
    std::string& out_reason = reason != nullptr ? *reason : why;
    const std::string what = "secret file " + path;
    if (path.empty() || text == nullptr) {
        out_reason = "no secret file is configured";
        return false;
    }
    // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        const int err = errno;
        out_reason = err == ELOOP ? what + " is a symbolic link" : "cannot open " + what + ": " + strerror(err);
        return false;
    }
    out_reason = Unfit(fd, what, max_len);
    if (!out_reason.empty()) {
        close(fd);
        return false;
    }
    // One byte more than allowed tells a file that grew after the check.
    std::vector<char, secure_allocator<char>> buf(max_len + 1);
    size_t len = 0;
    bool ok = true;
    while (len < buf.size()) {
        const ssize_t n = read(fd, buf.data() + len, buf.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out_reason = "cannot read " + what + ": " + strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    if (ok && len > max_len) {
        out_reason = what + " is too long";
        ok = false;
    }
    if (!ok) return false;
    while (len > 0 && IsTrailingSpace(buf[len - 1])) --len;
    // A file of nothing but blanks gives an empty text and still returns true.
    text->assign(buf.data(), len);
    return true;
}

}  // namespace bl
