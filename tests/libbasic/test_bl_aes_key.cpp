/*
 * Checks the loader that takes the default AES key text from a file and accepts only a private,
 * regular file with one well-formed key. The key in force cannot be read back, so a test enciphers
 * a block under the default and compares it with the same block under a key schedule built
 * directly. Key text and schedule are shared by the whole process, which is why the fixture resets
 * them before and after each test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bl_aes_encrypt.h"
#include "libbasic/bl_aes_key.h"

namespace {

// The two texts already differ in their first 8 characters, the part that the refusal test
// searches for in error messages.
const std::string kKeyText = "0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a";
const std::string kOtherKeyText = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

class BlAesKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier test installed, so that a load that silently did nothing cannot
        // pass on an old key.
        BlAesUnInit();
        char tmpl[] = "/tmp/bl_aes_file_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        BlAesUnInit();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Write(const std::string& name, const std::string& content, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
        // Sets the exact mode through the open descriptor, because the umask can remove bits from
        // the mode passed to open.
        EXPECT_EQ(0, fchmod(fd, mode));
        close(fd);
        return path;
    }

    // Ciphertext of a fixed block under the default key text now installed,
    // checked against the schedule built directly from `expected_text`.
    static void ExpectDefaultKeyIs(const std::string& expected_text) {
        std::vector<uint8_t> block(16, 0x42), by_default(16), direct(16);
        // The order matters: the default schedule must be built and used before the reset, since
        // the reset and the direct key replace it.
        BlAesDefaultInit();
        ASSERT_EQ(1, BlAesIsInitialised());
        ASSERT_EQ(16u, BlAesEncryptWithNoPadding(block.data(), 16, by_default.data()));
        BlAesUnInit();
        // The 32 characters themselves are the 32 key bytes. They are not decoded from hexadecimal
        // to 16.
        std::vector<uint8_t> key(expected_text.begin(), expected_text.end());
        BlAesInit(key.data(), key.size());
        ASSERT_EQ(16u, BlAesEncryptWithNoPadding(block.data(), 16, direct.data()));
        // Ends with the direct key in force and the default reset, so a caller has to load a file
        // again before it checks another default.
        EXPECT_EQ(direct, by_default);
    }

    std::string dir_;
};

}  // namespace

TEST_F(BlAesKeyFile, AcceptsOwnerOnlyFileWithOneKeyText) {
    struct Case {
        const char* content_suffix;
        mode_t mode;
    };
    // Blanks and line ends after the key are allowed, and so is any owner bit, even execute. Only
    // the bits of group and others count.
    const Case cases[] = {{"", 0600}, {"\n", 0600}, {"\r\n", 0400}, {"  \n\n", 0600}, {"\n", 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        const std::string path = Write("aes.key", kKeyText + c.content_suffix, c.mode);
        std::string error;
        ASSERT_TRUE(bl::BlAesLoadKeyFile(path, &error)) << error;
        EXPECT_TRUE(error.empty());
        ExpectDefaultKeyIs(kKeyText);
    }
}

// Every refusal names the reason, never shows the file's content, and leaves
// the text installed before in place.
TEST_F(BlAesKeyFile, RefusesUnsafeOrMalformedFiles) {
    // Installs the other key first, so that a refused file that took effect all the same would
    // show up in the last check.
    const std::string good = Write("good", kOtherKeyText + "\n", 0600);
    std::string error;
    ASSERT_TRUE(bl::BlAesLoadKeyFile(good, &error)) << error;

    std::string upper = kKeyText;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    struct Case {
        std::string path;
        std::string reason;
    };
    // The 33-character file is read and fails on its form, while two lines, 66 bytes, already
    // exceed the size limit. Either way nothing is cut down to the first 32 characters and
    // accepted.
    std::vector<Case> cases = {
        {Write("group_read", kKeyText, 0640), "readable by group or others"},
        {Write("other_read", kKeyText, 0604), "readable by group or others"},
        {Write("group_write", kKeyText, 0620), "writable or executable by group or others"},
        {Write("other_exec", kKeyText, 0601), "writable or executable by group or others"},
        {Write("short", kKeyText.substr(0, 31), 0600), "does not hold 32 lowercase hexadecimal"},
        {Write("long", kKeyText + "0", 0600), "does not hold 32 lowercase hexadecimal"},
        {Write("upper", upper, 0600), "does not hold 32 lowercase hexadecimal"},
        {Write("nonhex", kKeyText.substr(0, 31) + "z", 0600), "does not hold 32 lowercase hexadecimal"},
        {Write("leading_space", " " + kKeyText, 0600), "does not hold 32 lowercase hexadecimal"},
        {Write("two_lines", kKeyText + "\n" + kKeyText + "\n", 0600), "too long"},
        {Write("empty", "", 0600), "does not hold 32 lowercase hexadecimal"},
        {dir_ + "/missing", "cannot open"},
        {dir_, "not a regular file"},
        {"", "no AES key file is configured"},
    };
    const std::string link = dir_ + "/link";
    ASSERT_EQ(0, symlink(Write("target", kKeyText, 0600).c_str(), link.c_str()));
    cases.push_back({link, "is a symbolic link"});
    const std::string fifo = dir_ + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, so the loader must refuse
    // it without waiting or this test would hang.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    cases.push_back({fifo, "not a regular file"});
    // Giving a file to another user takes root's rights, so the ownership case is added only then.
    if (geteuid() == 0) {
        const std::string foreign = Write("foreign", kKeyText, 0600);
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
        cases.push_back({foreign, "is owned by uid 65534"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        error.clear();
        EXPECT_FALSE(bl::BlAesLoadKeyFile(c.path, &error));
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
        EXPECT_EQ(std::string::npos, error.find(kKeyText.substr(0, 8))) << error;
        EXPECT_EQ(std::string::npos, error.find(upper.substr(0, 8))) << error;
        EXPECT_EQ(std::string::npos, error.find(kOtherKeyText.substr(0, 8))) << error;
        // The caller may pass no place for the reason, and the refusal must work the same.
        EXPECT_FALSE(bl::BlAesLoadKeyFile(c.path, nullptr));
    }
    ExpectDefaultKeyIs(kOtherKeyText);
}
