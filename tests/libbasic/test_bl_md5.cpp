/*
 * Checks the digest helpers against fixed vectors and against digests that OpenSSL computes on the
 * spot. GetDataMd5, GetFileMd5 and GetDirMd5 are expected in upper-case hex, while GetStringMd5
 * and StringMD5 give lower case, so expectations pass through Upper where needed. File cases run
 * in a TempDir that is removed when it leaves scope. Failure shows as an empty string for the MD5
 * helpers, a non-zero return for SHA-256 and a zero length for BlMdGenerator.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libbasic/bl_directory.h"
#include "libbasic/bl_md5.h"
#include "libbasic/bl_util.h"

using bl::BlMd5;

namespace {

const char kMd5Empty[] = "d41d8cd98f00b204e9800998ecf8427e";
const char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so a signed char goes through
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The reference: OpenSSL's MD5, lower-case hex.
std::string OpensslMd5(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
    return bl::BlUtil::BlHexToString(d, static_cast<int>(len), false);
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/bl_md5_XXXXXX";
        // mkdtemp overwrites the X's in place, so the template must be a writable array; on
        // failure path_ stays empty.
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Write(const std::string& name, const std::string& content) {
        const std::string file = path_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and closed before a caller digests the file.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(BlMd5Test, KnownVectorsInBothLetterCases) {
    EXPECT_EQ(Upper(kMd5Empty), BlMd5::GetDataMd5("", 0));
    EXPECT_EQ(Upper(kMd5Empty), BlMd5::GetDataMd5(nullptr, 0));
    EXPECT_EQ(kMd5Empty, BlMd5::GetStringMd5(""));
    EXPECT_EQ(Upper(kMd5Abc), BlMd5::GetDataMd5("abc", 3));
    EXPECT_EQ(kMd5Abc, BlMd5::GetStringMd5("abc"));
    EXPECT_EQ("", BlMd5::GetDataMd5("abc", -1));
    EXPECT_EQ("", BlMd5::GetDataMd5(nullptr, 3));
}

// Lengths around the padding boundaries: 55 bytes finish in one block, 56
// need a second, 64 fill one exactly.
TEST(BlMd5Test, BlockBoundariesAgainstOpenssl) {
    // Padding adds at least one byte plus an 8-byte length: 119 + 9 = 128 fills two blocks
    // exactly, while 120 spills into a third.
    for (size_t n : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        std::string data(n, '\0');
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
        const std::string expected = OpensslMd5(data);
        EXPECT_EQ(expected, BlMd5::GetStringMd5(data)) << n;
        EXPECT_EQ(Upper(expected), BlMd5::GetDataMd5(data.data(), static_cast<int>(n))) << n;
    }
}

// A digest in the middle does not disturb the message: feeding on gives the
// digest of the whole, also when the pending input is past the padding point.
TEST(BlMd5Test, DigestMidwayThenContinue) {
    // 3 bytes leave room for padding in the block, 58 are past the 55-byte limit, and 64 leave no
    // pending input.
    for (size_t first : {3u, 58u, 64u}) {
        const std::string head(first, 'x');
        const std::string tail = "continued after a digest";
        StringMD5 md5(head);
        const std::string mid = md5.toStr();
        EXPECT_EQ(mid, md5.toStr()) << first;
        EXPECT_EQ(OpensslMd5(head), mid) << first;
        // init appends here rather than starting over: the digest expected next covers head and
        // tail together.
        md5.init(reinterpret_cast<const StringMD5::byte*>(tail.data()), tail.size());
        EXPECT_EQ(OpensslMd5(head + tail), md5.toStr()) << first;
    }
}

TEST(BlMd5Test, Sha256) {
    char out[40];
    memset(out, 0x5a, sizeof(out));
    // With 31 bytes of room for a 32-byte digest, the call returns the size needed and leaves the
    // buffer untouched, as the fill pattern shows.
    EXPECT_EQ(32, BlMd5::GetDataSha256("abc", 3, out, 31));
    EXPECT_EQ(std::string(40, 0x5a), std::string(out, 40));
    EXPECT_EQ(0, BlMd5::GetDataSha256("abc", 3, out, 40));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              bl::BlUtil::BlHexToString(reinterpret_cast<unsigned char*>(out), 32, false));
    EXPECT_EQ(0x5a, out[32]);
    EXPECT_EQ(-1, BlMd5::GetDataSha256("abc", -1, out, 40));
}

TEST(BlMd5Test, FilesAndDirectories) {
    TempDir dir;
    const std::string a = dir.Write("a", "abc");
    EXPECT_EQ(Upper(kMd5Abc), BlMd5::GetFileMd5(a));
    EXPECT_EQ(Upper(kMd5Empty), BlMd5::GetFileMd5(dir.Write("empty", "")));
    // Missing or unreadable: empty, and nothing thrown.
    std::string result = "x";
    EXPECT_NO_THROW(result = BlMd5::GetFileMd5(dir.path() + "/missing"));
    EXPECT_EQ("", result);
    EXPECT_EQ("", BlMd5::GetFileMd5(dir.path()));
    const std::string fifo = dir.path() + "/fifo";
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
    // the digest call must return without waiting for one.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ("", BlMd5::GetFileMd5(fifo));
    unlink(fifo.c_str());

    TempDir empty;
    // An empty directory and a missing one both give the digest of no input, unlike a missing
    // file, which gives an empty string.
    EXPECT_EQ(Upper(kMd5Empty), BlMd5::GetDirMd5(empty.path()));
    EXPECT_EQ(Upper(kMd5Empty), BlMd5::GetDirMd5(empty.path() + "/missing"));

    TempDir two;
    const std::string f1 = two.Write("one", "abc");
    const std::string f2 = two.Write("two", "");
    std::vector<std::string> order;
    // Directory order is not fixed, so the expected value uses the library's own listing: the MD5
    // of the files' upper-case hex digests joined, 2 * 32 = 64 characters.
    ASSERT_TRUE(bl::BlDirectory::BlGetFileNameList(two.path(), &order));
    std::string joined;
    for (const std::string& f : order) joined += BlMd5::GetFileMd5(f);
    ASSERT_EQ(64u, joined.size());
    EXPECT_EQ(Upper(OpensslMd5(joined)), BlMd5::GetDirMd5(two.path()));
}

TEST(BlMd5Test, DirectoryDigestFailsAsAWholeWhenOneFileFails) {
    if (geteuid() == 0) {
        // Root reads any file; a dangling link is a file that cannot be read.
        TempDir dir;
        dir.Write("good", "abc");
        ASSERT_EQ(0, symlink((dir.path() + "/nowhere").c_str(), (dir.path() + "/dangling").c_str()));
        std::vector<std::string> files;
        bl::BlDirectory::BlGetFileNameList(dir.path(), &files);
        // Proves that the listing includes the dangling link; otherwise the digest would have no
        // unreadable file to fail on.
        ASSERT_EQ(2u, files.size());
        EXPECT_EQ("", BlMd5::GetDirMd5(dir.path()));
    } else {
        TempDir dir;
        const std::string locked = dir.Write("locked", "abc");
        chmod(locked.c_str(), 0);
        EXPECT_EQ("", BlMd5::GetDirMd5(dir.path()));
    }
}

TEST(BlMdGeneratorTest, ByName) {
    BlMdGenerator sha("abc", 3, "sha256");
    ASSERT_EQ(32u, sha.length());
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              bl::BlUtil::BlHexToString(reinterpret_cast<unsigned char*>(const_cast<char*>(sha.get())), 32, false));
    const struct {
        const void* buf;
        size_t size;
        const char* name;
    } none[] = {{"abc", 0, "sha256"}, {nullptr, 3, "sha256"}, {"abc", 3, nullptr}, {"abc", 3, "no-such-digest"}};
    // Each row spoils one argument. Zero size counts as a failure here, although GetDataMd5
    // accepts it, and get() stays non-null even without a digest.
    for (const auto& c : none) {
        BlMdGenerator gen(c.buf, c.size, c.name);
        EXPECT_EQ(0u, gen.length());
        EXPECT_NE(nullptr, gen.get());
    }
    // A failed set after a good one leaves no digest behind.
    EXPECT_FALSE(sha.set("abc", 3, "no-such-digest"));
    EXPECT_EQ(0u, sha.length());
}
