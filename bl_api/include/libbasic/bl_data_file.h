// Reads and writes byte ranges of one file at explicit offsets, optionally
// bypassing the page cache (direct I/O) and optionally shared between threads.
// The file is never truncated and never opened for appending.
//
// Direct I/O asks the caller for a buffer address, offset and length aligned
// to the device's block size (posix_memalign'ed buffers, multiples of 4096
// are safe); a misaligned transfer fails in the system and is reported as a
// failed Read or Write.
#ifndef LIBBASIC_BL_DATA_FILE_H
#define LIBBASIC_BL_DATA_FILE_H

#include <cstdint>
#include <string>

#include "libbasic/bl_thread.h"

namespace bl {

typedef int HANDLE_T;

class BlDataFile {
public:
    BlDataFile();
    virtual ~BlDataFile();

    // Creates a missing file (mode 0640) for reading as well as for writing,
    // then opens it read-only (is_read) or read-write. is_share: every Read
    // and Write holds the object's lock, so several threads may use it. An
    // open file is closed first. After a failure the path is still recorded.
    bool Open(const std::string& file, bool is_read, bool is_share, bool is_direct_io);
    bool IsOpen() const;
    bool Close();
    std::string GetFilePath();
    // The size read again by path; -1 when it cannot be read.
    int64_t GetFileLength();

    // All of length bytes at offset; *write_ret gets length, or 0 on failure
    // (bytes already written stay in the file).
    bool Write(const char* data, int64_t offset, int64_t length, int64_t* write_ret);
    // Up to length bytes at offset; fewer when the file ends first, 0 at or
    // beyond its end (still a success).
    bool Read(char* data, int64_t offset, int64_t length, int64_t* read_ret);

private:
    bool _DoWrite(const char* data, int64_t offset, int64_t length, int64_t* real_ret);
    bool _DoRead(char* data, int64_t offset, int64_t length, int64_t* real_ret);

    HANDLE_T _fd;  // -1: none (0 is a valid descriptor)
    int64_t _total_size;
    std::string _volume_name;
    bool _is_exclusive;
    BlMutex _mutex;

    BlDataFile(const BlDataFile&);
    BlDataFile& operator=(const BlDataFile&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_DATA_FILE_H
