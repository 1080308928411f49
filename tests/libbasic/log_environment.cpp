#include "log_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "libbasic/bl_log.h"

namespace testenv {

namespace {

std::string g_dir;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_test_log_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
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
