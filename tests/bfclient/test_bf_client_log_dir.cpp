// Where the client tests' log goes: a directory named after the test
// process, and those of runs killed before their end removed by later runs.
#include <sys/stat.h>

#include "test_bf_client_support.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new bftest::ClientEnvironment);

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory "<prefix><pid>-XXXXXX" with a log file in it.
std::string LeftDir(const std::string& prefix, pid_t pid) {
    std::string dir = prefix + std::to_string(pid) + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return std::string();
    std::ofstream(dir + "/system.log") << "left behind\n";
    return dir;
}

// A process id no process has: one above the kernel's largest.
pid_t GonePid() {
    long most = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> most;
    return static_cast<pid_t>(most + 1);
}

TEST(ClientLogDir, CarriesTheProcessIdAndDirectoriesOfGoneRunsAreSwept) {
    const std::string own = looptest::OwnPrefix(bftest::ClientEnvironment::kLogDirPrefix);
    const std::string dir = bl::BlSingleton<bl::BlLogManager>::Instance().GetLogDir();
    EXPECT_EQ(0u, dir.compare(0, own.size(), own)) << dir;

    const std::string prefix = bftest::ClientEnvironment::kLogDirPrefix;
    const std::string gone = LeftDir(prefix, GonePid());
    // Process 1 always runs: its directory is not this test's to remove.
    const std::string running = LeftDir(prefix, 1);
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(running.empty());
    bftest::ClientEnvironment::SweepStaleLogDirs();
    EXPECT_FALSE(IsDir(gone)) << "the directory of a gone run is left: " << gone;
    EXPECT_TRUE(IsDir(running)) << "the directory of a running process was removed";
    EXPECT_TRUE(IsDir(dir)) << "the run's own directory was removed";
    std::error_code ec;
    std::filesystem::remove_all(gone, ec);
    std::filesystem::remove_all(running, ec);
}

}  // namespace
