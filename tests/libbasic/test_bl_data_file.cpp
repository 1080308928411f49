/*
 * Tests BlDataFile, which reads and writes byte ranges at explicit offsets, on real files in a
 * temporary directory. A test opens a path, transfers data through the object, and compares the
 * outcome with what a separate stream or stat finds. Success is the return value, while the number
 * of bytes moved comes back through a pointer; tests preset that number to an unlikely value to
 * see whether a call stored anything. Further tests follow the descriptor through reopening,
 * closing and destruction, and one object through use by several threads.
 */
#include "libbasic/bl_data_file.h"
#include "libbasic/bl_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using bl::BlDataFile;

namespace {

// Passes remove's result back to nftw, which ends the walk on anything but 0.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The count includes ".", ".." and the descriptor that opendir itself holds, so it is higher than
// the true number by a constant. Only differences between two calls mean anything. It relies on
// Linux's /proc.
int OpenDescriptorCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_data_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Contents are deleted before their directory, since remove refuses a directory that is not
    // empty.
    void TearDown() override { nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Create(const std::string& name, const std::string& content) const {
        const std::string path = Path(name);
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }

    // Reads through a stream of its own, so it shows what reached the file and not what the tested
    // object believes it wrote.
    static std::string Contents(const std::string& path) {
        std::ifstream in(path.c_str(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
};

// The letters repeat every 26 bytes, and 26 does not divide a power of two. Data displaced by a
// page therefore does not match: 4096 % 26 is 14, so byte 4096 is 'o' where byte 0 is 'a'.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace

TEST_F(DataFileTest, OpenForReadingCreatesAMissingFile) {
    const std::string path = Path("hostid");
    BlDataFile file;
    EXPECT_FALSE(file.IsOpen());
    // With the first flag true the file is opened for reading only, yet a missing file is still
    // created, empty and with mode 0640.
    ASSERT_TRUE(file.Open(path, true, false, false));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetFilePath(), path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 0);
    char buf[16];
    // Starting at -1 shows that Read stored the 0 itself. Reading an empty file is a success with
    // no bytes, not an error.
    int64_t got = -1;
    EXPECT_TRUE(file.Read(buf, 0, sizeof(buf), &got));
    EXPECT_EQ(got, 0);

    // A file opened for reading refuses writes.
    ::testing::internal::CaptureStderr();
    int64_t wrote = -1;
    EXPECT_FALSE(file.Write("x", 0, 1, &wrote));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A write that fails in the system call sets the count to 0. Errno 9 is EBADF, which write
    // reports for a descriptor opened only for reading.
    EXPECT_EQ(wrote, 0);
    EXPECT_NE(log.find("failed to write offset =0, read_len =1, errno =9, write_ret= -1"), std::string::npos)
        << log;
}

TEST_F(DataFileTest, ReadsStopAtTheEndOfTheFile) {
    const std::string content = Pattern(120);
    const std::string path = Create("r.bin", content);
    BlDataFile file;
    ASSERT_TRUE(file.Open(path, true, false, false));
    EXPECT_EQ(file.GetFileLength(), 120);
    const struct {
        int64_t offset;
        int64_t length;
        int64_t expected;
    } cases[] = {{50, 100, 70}, {0, 120, 120}, {119, 10, 1}, {120, 10, 0}, {5000, 10, 0}, {10, 3, 3}};
    for (const auto& c : cases) {
        std::vector<char> buf(static_cast<size_t>(c.length), '#');
        int64_t got = -1;
        EXPECT_TRUE(file.Read(buf.data(), c.offset, c.length, &got)) << c.offset;
        ASSERT_EQ(got, c.expected) << c.offset;
        // Without this guard the row with offset 5000 would make substr throw, because the offset
        // lies beyond the 120 characters of content.
        if (got > 0) {
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)),
                      content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(got)));
        }
    }
}

// Opening for writing keeps existing bytes: after 5 bytes at offset 0, the other 27 of the 32 are
// still there.
TEST_F(DataFileTest, WritesLandAtTheirOffsetWithoutTruncating) {
    const std::string path = Create("w.bin", std::string(32, 'o'));
    BlDataFile file;
    ASSERT_TRUE(file.Open(path, false, false, false));
    int64_t wrote = 0;
    ASSERT_TRUE(file.Write("hello", 0, 5, &wrote));
    EXPECT_EQ(wrote, 5);
    EXPECT_EQ(Contents(path), "hello" + std::string(27, 'o'));

    // Writing at 40 in a file of 32 bytes leaves a gap of 8 bytes that reads as zeros, and the
    // length becomes 40 + 3 = 43.
    ASSERT_TRUE(file.Write("end", 40, 3, &wrote));
    EXPECT_EQ(wrote, 3);
    EXPECT_EQ(Contents(path), "hello" + std::string(27, 'o') + std::string(8, '\0') + "end");
    EXPECT_EQ(file.GetFileLength(), 43);

    // A bigger transfer than one page, read back through the same object.
    const std::string big = Pattern(300000);
    // Offset 7 makes the transfer start and end off page boundaries. The read that follows also
    // shows that a file opened with the first flag false can be read as well as written.
    ASSERT_TRUE(file.Write(big.data(), 7, static_cast<int64_t>(big.size()), &wrote));
    std::string back(big.size(), '\0');
    int64_t got = 0;
    ASSERT_TRUE(file.Read(&back[0], 7, static_cast<int64_t>(back.size()), &got));
    EXPECT_EQ(got, static_cast<int64_t>(big.size()));
    EXPECT_EQ(back, big);
}

// Each row has exactly one bad argument, so each check is tested alone. A length of 0 is refused
// too and is not treated as an empty transfer.
TEST_F(DataFileTest, BadArgumentsAreRefusedAndLogged) {
    const std::string path = Create("b.bin", "data");
    BlDataFile file;
    ASSERT_TRUE(file.Open(path, false, false, false));
    char buf[8] = {0};
    int64_t ret = 99;
    const struct {
        // Not const, because the same row supplies both Read's destination and Write's source.
        char* data;
        int64_t offset;
        int64_t length;
        int64_t* ret;
    } cases[] = {
        {nullptr, 0, 4, &ret}, {buf, -1, 4, &ret}, {buf, 0, 0, &ret}, {buf, 0, -4, &ret}, {buf, 0, 4, nullptr},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(file.Read(c.data, c.offset, c.length, c.ret));
        EXPECT_FALSE(file.Write(c.data, c.offset, c.length, c.ret));
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Refusal comes before the count is touched, unlike a write that fails in the system call,
        // which sets it to 0.
        EXPECT_EQ(ret, 99);
        size_t count = 0;
        for (size_t at = log.find("bad param"); at != std::string::npos; at = log.find("bad param", at + 1)) {
            ++count;
        }
        // One message from Read and one from Write.
        EXPECT_EQ(count, 2u) << log;
    }
    EXPECT_EQ(Contents(path), "data");
}

// The two paths fail at different stages. The first has no parent directory, so the file cannot be
// created; the second exists already and fails when it is opened.
TEST_F(DataFileTest, FailedOpenKeepsThePathAndHoldsNoDescriptor) {
    const struct {
        std::string path;
        const char* log;
    } cases[] = {
        {Path("no/such/dir/f"), "create file failed: volume name = "},
        {dir_, "Open failed: volume name = "},  // a directory cannot be opened for writing
    };
    for (const auto& c : cases) {
        BlDataFile file;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(file.Open(c.path, false, false, false));
        char buf[4];
        int64_t got = 5;
        // Without a descriptor the read already fails at the seek, before any transfer, so the
        // preset count of 5 survives.
        EXPECT_FALSE(file.Read(buf, 3, sizeof(buf), &got));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log + c.path), std::string::npos) << log;
        EXPECT_NE(log.find("failed to lseek offset = 3"), std::string::npos) << log;
        EXPECT_EQ(got, 5);
        EXPECT_FALSE(file.IsOpen());
        // The path is kept after a failed Open, so the caller can still report it; only Close
        // clears it.
        EXPECT_EQ(file.GetFilePath(), c.path);
    }
    BlDataFile empty;
    EXPECT_FALSE(empty.Open("", false, false, false));
    EXPECT_FALSE(empty.IsOpen());
}

TEST_F(DataFileTest, ReopenAndCloseReleaseTheDescriptor) {
    const std::string a = Create("a", "AAAA");
    const std::string b = Create("b", "BBBB");
    // The failed read below logs; its log file must be open before counting.
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "descriptor count baseline");
    const int before = OpenDescriptorCount();
    {
        BlDataFile file;
        ASSERT_TRUE(file.Open(a, true, false, false));
        // Opening a second path on the same object releases the first descriptor, so the count
        // rises by one and not by two.
        ASSERT_TRUE(file.Open(b, true, false, false));
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
        EXPECT_EQ(file.GetFilePath(), b);
        char buf[4];
        int64_t got = 0;
        ASSERT_TRUE(file.Read(buf, 0, 4, &got));
        EXPECT_EQ(std::string(buf, 4), "BBBB");

        EXPECT_TRUE(file.Close());
        // Closing an object that is already closed succeeds, so callers need not keep track of
        // whether they closed it.
        EXPECT_TRUE(file.Close());
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.GetFilePath(), "");
        EXPECT_EQ(OpenDescriptorCount(), before);
        EXPECT_FALSE(file.Read(buf, 0, 4, &got));

        // Left open on purpose: the end of the block runs the destructor, and the count after it
        // must be back at the baseline.
        ASSERT_TRUE(file.Open(a, false, false, false));
    }
    EXPECT_EQ(OpenDescriptorCount(), before) << "the destructor left the file open";
}

// The system hands out the lowest free descriptor, so with standard input closed the next open
// returns 0. Code that took 0 to mean "not open" would refuse to use the file or would never close
// it.
TEST_F(DataFileTest, DescriptorZeroIsAValidDescriptor) {
    const std::string path = Create("zero", "0123456789");
    const int saved_stdin = dup(0);
    close(0);
    {
        BlDataFile file;
        // From here to the restoring code the checks are EXPECT and not ASSERT, because an early
        // return would leave the process without its standard input.
        const bool opened = file.Open(path, false, false, false);
        // The one comparison proves two things: descriptor 0 is in use, and it carries the
        // close-on-exec flag, so programs started by this process do not inherit it.
        EXPECT_EQ(fcntl(0, F_GETFD), FD_CLOEXEC) << "the file did not get descriptor 0";
        EXPECT_TRUE(opened);
        EXPECT_TRUE(file.IsOpen());
        int64_t n = 0;
        EXPECT_TRUE(file.Write("ab", 2, 2, &n));
        char buf[10];
        EXPECT_TRUE(file.Read(buf, 0, 10, &n));
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "01ab456789");
        EXPECT_TRUE(file.Close());
        EXPECT_EQ(fcntl(0, F_GETFD), -1) << "Close left descriptor 0 open";
    }
    // dup fails if standard input was closed to begin with, and then there is nothing to restore.
    if (saved_stdin >= 0) {
        dup2(saved_stdin, 0);
        close(saved_stdin);
    }
}

TEST_F(DataFileTest, LengthIsReadAgainAfterAnotherWriterGrewTheFile) {
    const std::string path = Create("grow", "12345");
    BlDataFile file;
    ASSERT_TRUE(file.Open(path, true, false, false));
    {
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::app);
        out << "6789";
    }
    // 5 bytes at opening plus 4 appended: the length is looked up on each call and not remembered
    // from Open.
    EXPECT_EQ(file.GetFileLength(), 9);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The file is still open, and its descriptor could still report 9. The -1 shows that the
    // length is looked up by path, so it depends on the name still existing.
    EXPECT_EQ(file.GetFileLength(), -1);
}

TEST_F(DataFileTest, DirectIoTransfersAlignedBuffers) {
    const std::string path = Path("direct.bin");
    {
        // Proves that the directory itself can be opened, so an EINVAL from the next open points
        // to the direct I/O flag.
        const int probe = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(probe, 0);
        close(probe);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0640);
        if (fd < 0 && errno == EINVAL) GTEST_SKIP() << "this file system refuses direct I/O";
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const size_t kBlock = 4096;
    void* raw = nullptr;
    // Direct I/O generally needs buffer address, offset and length aligned to the device's block
    // size, which ordinary heap memory does not guarantee. Memory from posix_memalign is released
    // with free, hence the custom deleter below.
    ASSERT_EQ(posix_memalign(&raw, kBlock, 2 * kBlock), 0);
    std::unique_ptr<char, void (*)(void*)> buf(static_cast<char*>(raw), free);
    const std::string pattern = Pattern(2 * kBlock);
    memcpy(buf.get(), pattern.data(), pattern.size());

    BlDataFile file;
    ASSERT_TRUE(file.Open(path, false, false, true));
    int64_t n = 0;
    // Writing two blocks from offset 4096 leaves the first block as a gap and makes the file 3 *
    // 4096 = 12288 bytes long.
    ASSERT_TRUE(file.Write(buf.get(), kBlock, 2 * kBlock, &n));
    EXPECT_EQ(n, static_cast<int64_t>(2 * kBlock));
    // Cleared so that the comparison can succeed only if Read really filled the buffer.
    memset(buf.get(), 0, 2 * kBlock);
    ASSERT_TRUE(file.Read(buf.get(), kBlock, 2 * kBlock, &n));
    EXPECT_EQ(n, static_cast<int64_t>(2 * kBlock));
    EXPECT_EQ(std::string(buf.get(), 2 * kBlock), pattern);

    // The class does not align for the caller: a misaligned transfer fails.
    ::testing::internal::CaptureStderr();
    // Only the address is off, by one byte; offset and length stay aligned. The file must keep its
    // 12288 bytes afterwards.
    EXPECT_FALSE(file.Write(buf.get() + 1, kBlock, kBlock, &n));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("failed to write offset =4096"), std::string::npos) << log;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Contents(path).size(), 3 * kBlock);
}

// A seek followed by a transfer is two steps on one shared file position. If another thread's seek
// came in between, a record would land in the wrong slot, and this test would find it there.
TEST_F(DataFileTest, SharedObjectKeepsEachTransferWhole) {
    const std::string path = Path("shared.bin");
    BlDataFile file;
    ASSERT_TRUE(file.Open(path, false, true, false));
    static const int kThreads = 6;
    static const int kRecords = 150;
    static const int kSize = 64;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&file, t] {
            const std::string rec(kSize, static_cast<char>('A' + t));
            for (int i = 0; i < kRecords; ++i) {
                int64_t n = 0;
                // Records are interleaved, so neighbours in the file belong to different threads.
                // Record 2 of writer 3 goes to slot 2 * 6 + 3 = 15, at byte 960.
                const int64_t offset = static_cast<int64_t>(i * kThreads + t) * kSize;
                EXPECT_TRUE(file.Write(rec.data(), offset, kSize, &n));
            }
        });
    }
    // All writers must finish before reading starts, or a reader could meet a slot that is not
    // filled yet.
    for (std::thread& w : writers) w.join();

    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&file, t] {
            char buf[kSize];
            for (int i = 0; i < kRecords; ++i) {
                int64_t n = 0;
                const int64_t offset = static_cast<int64_t>(i * kThreads + t) * kSize;
                // A failed ASSERT inside the lambda ends only that thread's loop; the other
                // readers continue, and the test is still marked as failed.
                ASSERT_TRUE(file.Read(buf, offset, kSize, &n));
                ASSERT_EQ(n, kSize);
                ASSERT_EQ(std::string(buf, kSize), std::string(kSize, static_cast<char>('A' + t)))
                    << "record " << i << " of writer " << t;
            }
        });
    }
    for (std::thread& r : readers) r.join();
    // 6 writers * 150 records * 64 bytes = 57600, so no record went beyond the last slot.
    EXPECT_EQ(file.GetFileLength(), static_cast<int64_t>(kThreads) * kRecords * kSize);
}
