/*
 * Loads the default AES key from a small text file after checking the file itself.
 * BlAesLoadKeyFile makes a KeyFileReader, which opens, inspects, reads and trims, then passes the
 * text to BlAesSetDefaultKeyText; the first step that fails ends the load with a reason. Type,
 * owner and mode are taken from the open descriptor, so they describe the very file that is read.
 */
#include "libbasic/bl_aes_key.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "bl_aes_encrypt.h"
#include "bl_simple_memory.h"
#include "libbasic/bl_log.h"

namespace bl {

namespace {

// Longer than any key text with a line end; a larger file is not a key file.
const off_t kMaxKeyFileSize = 64;

std::string ModeText(mode_t mode) {
    char buf[16];
    // Keeps the permission and special bits and drops the file type: 0100640 gives "0640".
    snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

bool IsTrailingSpace(char c) {
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// Closes the descriptor and wipes the read buffer on every way out.
class KeyFileReader {
public:
    KeyFileReader() = default;
    KeyFileReader(const KeyFileReader&) = delete;
    KeyFileReader& operator=(const KeyFileReader&) = delete;
    ~KeyFileReader() {
        BlSimpleZeroBuf(reinterpret_cast<uint8_t*>(buf_), sizeof(buf_));
        if (fd_ >= 0) close(fd_);
    }

    // Call it once per object, since a second call would overwrite fd_ and leave the first
    // descriptor open. On failure reason is set.
    bool Load(const std::string& path, std::string* reason) {
        const std::string what = "AES key file " + path;
        if (path.empty()) {
            *reason = "no AES key file is configured";
            return false;
        }
        // O_NONBLOCK keeps a FIFO put in the file's place from blocking the
        // open; it has no effect on reading a regular file.
        fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            // Saved at once, because building the message may change errno.
            const int err = errno;
            if (err == ELOOP) {
                *reason = what + " is a symbolic link";
            } else {
                *reason = "cannot open " + what + ": " + strerror(err);
            }
            return false;
        }
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            *reason = "cannot inspect " + what + ": " + strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *reason = what + " is not a regular file";
            return false;
        }
        // The effective user counts, which is the one the open was judged by.
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            *reason = what + " is owned by uid " + std::to_string(st.st_uid) +
                      ", neither root nor this process's user";
            return false;
        }
        // No bit for group or others may be set: 0600 passes, while 0640 leaves 040 and is
        // reported as readable.
        if ((st.st_mode & 077) != 0) {
            *reason = what +
                      ((st.st_mode & 044) != 0 ? " is readable by group or others"
                                               : " is writable or executable by group or others") +
                      " (mode " + ModeText(st.st_mode) + "); only its owner may access it";
            return false;
        }
        if (st.st_size > kMaxKeyFileSize) {
            *reason = what + " is too long for a key text";
            return false;
        }

        size_t len = 0;
        for (;;) {
            // The buffer has 65 bytes, one more than the limit. A file of 64 leaves room for one
            // more read, which returns 0 and ends the loop; a filled buffer means the file is too
            // long.
            const ssize_t n = read(fd_, buf_ + len, sizeof(buf_) - len);
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *reason = "cannot read " + what + ": " + strerror(errno);
                return false;
            }
            if (n == 0) break;
            len += static_cast<size_t>(n);
            if (len == sizeof(buf_)) {
                // The file grew after fstat.
                *reason = what + " is too long for a key text";
                return false;
            }
        }
        while (len > 0 && IsTrailingSpace(buf_[len - 1])) --len;

        // Only trailing blanks and line ends have been removed; a leading blank still counts as
        // part of the text.
        if (BlAesSetDefaultKeyText(buf_, len) != 0) {
            *reason = what + " does not hold 32 lowercase hexadecimal characters";
            return false;
        }
        return true;
    }

private:
    int fd_ = -1;
    char buf_[kMaxKeyFileSize + 1] = {};
};

}  // namespace

bool BlAesLoadKeyFile(const std::string& path, std::string* error) {
    std::string reason;
    bool ok;
    {
        // The inner scope ends the reader, wiping its buffer and closing the file, before anything
        // is logged.
        KeyFileReader reader;
        ok = reader.Load(path, &reason);
    }
    if (!ok) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", reason.c_str());
        // error is written only on failure and may be null.
        if (error != nullptr) *error = reason;
    }
    return ok;
}

}  // namespace bl
