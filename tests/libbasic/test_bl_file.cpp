#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"

using namespace bl::BlDirectory;
using namespace bl::BlFile;

namespace {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_file_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        old_mask_ = umask(022);
    }
    void TearDown() override {
        umask(old_mask_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    mode_t ModeOf(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string dir_;
    mode_t old_mask_ = 0;
};

}  // namespace

TEST(BlDirectoryText, PathTexts) {
    struct Case {
        const char* in;
        const char* append;
        const char* remove;
        const char* parent;
        const char* current;
    };
    const Case cases[] = {
        {"", "", "", "", ""},
        {"a", "a/", "a", "", "a"},
        {"a\\", "a\\", "a", "", "a"},
        {"a//", "a//", "a/", "a", ""},
        {"/a/b/", "/a/b/", "/a/b", "/a", "b"},
        {"/a", "/a/", "/a", "", "a"},
        {"/", "/", "", "", ""},
        {"a\\b", "a\\b/", "a\\b", "a", "b"},
        {"x/y\\z", "x/y\\z/", "x/y\\z", "x", "y\\z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.append, BlAppendBackSlash(c.in));
        EXPECT_EQ(c.remove, BlRemoveBackSlash(c.in));
        EXPECT_EQ(c.parent, BlGetParentPath(c.in));
        EXPECT_EQ(c.current, BlGetCurrentPath(c.in));
    }
}

TEST_F(FileTest, DirCreateMakesEveryParentWithMode0750) {
    const std::string path = dir_ + "/x/y/z";
    EXPECT_TRUE(BlDirCreate(path));
    for (const std::string& p : {dir_ + "/x", dir_ + "/x/y", path}) {
        EXPECT_TRUE(BlDirIsExist(p)) << p;
        EXPECT_EQ(0750u & ~022u, ModeOf(p)) << p;
    }
    EXPECT_TRUE(BlDirCreate(path + "/"));  // again: nothing to do
    EXPECT_FALSE(BlDirCreate(""));

    std::ofstream(dir_ + "/file") << "x";
    EXPECT_FALSE(BlDirCreate(dir_ + "/file/sub"));
    EXPECT_TRUE(BlDirCreate(dir_ + "/with blank/and more"));
    EXPECT_TRUE(BlDirIsExist(dir_ + "/with blank/and more"));
}

TEST_F(FileTest, FileCreateKeepsContentAndSetsMode0640) {
    const std::string f = dir_ + "/f.txt";
    std::ofstream(f) << "content";
    chmod(f.c_str(), 0666);
    EXPECT_TRUE(BlFileCreate(f));
    EXPECT_EQ(0640u, ModeOf(f));
    EXPECT_EQ(7, BlFileGetSize(f));
    EXPECT_TRUE(BlFileCreate(dir_ + "/new"));
    EXPECT_EQ(0, BlFileGetSize(dir_ + "/new"));
    EXPECT_FALSE(BlFileCreate(dir_ + "/missing/new"));

    EXPECT_TRUE(BlFileIsExist(f));
    EXPECT_TRUE(BlFileUnlink(f));
    EXPECT_FALSE(BlFileIsExist(f));
    EXPECT_FALSE(BlFileUnlink(f));
    EXPECT_EQ(-1, BlFileGetSize(f));
}

TEST_F(FileTest, FileTypesFollowLinks) {
    const std::string link = dir_ + "/link_to_dir";
    ASSERT_EQ(0, symlink(dir_.c_str(), link.c_str()));
    const std::string dangling = dir_ + "/dangling";
    ASSERT_EQ(0, symlink((dir_ + "/nowhere").c_str(), dangling.c_str()));
    std::ofstream(dir_ + "/reg") << "x";
    ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));

    const std::string sock_path = dir_ + "/sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));

    EXPECT_EQ(BL_FILE_TYPE_DIR, BlGetFileType(link));
    EXPECT_EQ(BL_FILE_TYPE_REGULAR, BlGetFileType(dir_ + "/reg"));
    EXPECT_EQ(BL_FILE_TYPE_CHAR, BlGetFileType("/dev/null"));
    EXPECT_EQ(BL_FILE_TYPE_SOCKET, BlGetFileType(sock_path));
    EXPECT_EQ(BL_FILE_TYPE_OTHER, BlGetFileType(dir_ + "/fifo"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(BL_FILE_TYPE_OTHER, BlGetFileType(dangling));
    EXPECT_EQ("failed to stat " + dangling + ",err(No such file or directory)",
              testing::internal::GetCapturedStdout());
    EXPECT_FALSE(BlFileIsExist(dangling));
    EXPECT_TRUE(BlDirIsExist(link));
    close(fd);
}
