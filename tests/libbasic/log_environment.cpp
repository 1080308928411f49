#include "log_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "libbasic/bl_log.h"
#include "storage/stale_loop_devices.h"

namespace testenv {

namespace {

std::string g_dir;

// The folder's name carries the process id: the folders of runs killed
// before their tear-down are removed by the next run.
const char* const kLogPrefix = "/tmp/bl_test_log_";

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        looptest::RemoveStaleScratchDirs(kLogPrefix);
        std::string tmpl = looptest::OwnPrefix(kLogPrefix) + "XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        g_dir = tmpl;
        bl::BlLogManager& mgr = bl::BlSingleton<bl::BlLogManager>::Instance();
        bl::LogInfoSet modules;
        modules.push_back(bl::LogInfo(0, "wardlen"));
        mgr.Init(&modules);
        mgr.SetLogDir(g_dir);
    }
    void TearDown() override {
        bl::BlSingleton<bl::BlLogManager>::Instance().UnInit(nullptr);
        ASSERT_EQ(0, system(("rm -rf '" + g_dir + "'").c_str()));
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

const std::string& LogDir() { return g_dir; }

}  // namespace testenv
