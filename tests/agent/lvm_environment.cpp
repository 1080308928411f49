// The service's start-up scans the volume groups. Tests that run it in this
// process, and the daemons they start with this environment, point the LVM
// tools at a configuration that accepts no device, so they never read the
// machine's own volume groups.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/storage_fixtures.h"

namespace {

class NoLvmDevicesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { _sandbox.reset(new storagetest::LvmSandbox(std::vector<std::string>())); }
    void TearDown() override { _sandbox.reset(); }

private:
    std::unique_ptr<storagetest::LvmSandbox> _sandbox;
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new NoLvmDevicesEnvironment);

}  // namespace
