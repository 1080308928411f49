// Agent configuration: the copy-back from the product-wide file and the
// host-identity file, the floors and defaults of the agent keys, the files
// that are missing, and the install-path rules of the log directory.
#include <gtest/gtest.h>

#include <string>

#include "agent_test_support.h"
#include "common/cdp_event_handler.h"
#include "common/config/wardlen_config_service.h"
#include "libbasic/bl_config_file.h"
#include "libbasic/bl_sys_info.h"
#include "service/ozm_sys_config.h"

namespace {

using agenttest::ReadFile;
using agenttest::ScratchRoot;
using agenttest::WriteFile;

// Init fills one process-wide instance, so the getters a test reads afterwards reflect the latest
// InitFrom call. The const_cast only satisfies Init's char* parameter; the string behind it is
// const and must not be written through.
bool InitFrom(const std::string& path) {
    return cdp::WardlenConfigService::Instance().Init(const_cast<char*>(path.c_str()));
}

// Loads the file again through a fresh BlConfigFile, so the result shows what Init left on disk
// and not what the service holds in memory. The "<absent>" placeholder comes back when the file
// cannot be loaded, which keeps that case apart from an empty value.
std::string AgentValue(const std::string& path, const std::string& key) {
    bl::BlConfigFile file;
    std::string value = "<absent>";
    if (file.InitConfig(const_cast<char*>(path.c_str()))) file.GetValueAsString(key, &value);
    return value;
}

TEST(Config, CopiesHostIdentityAndServerFromTheProductFile) {
    ScratchRoot root;
    // The two files disagree on the address and carry different host names, so each expected value
    // tells which file it came from. The flush period stands only here, and 600 is above the floor
    // of 300, so it must come through unchanged.
    WriteFile(root.AgentFile(), "HostName = old\nServerIP = 10.0.0.1\nDiskFlushPeriod = 600\n");
    WriteFile(root.ProductFile(), "ClientName = new\nServerIP = 10.0.0.2\n");
    WriteFile(root.HostidFile(), "0a1b2c\nrest of line\n");
    ASSERT_TRUE(InitFrom(root.AgentFile()));
    const cdp::WardlenConfigService& config = cdp::WardlenConfigService::Instance();
    EXPECT_EQ(config.GetHostName(), "new");
    EXPECT_EQ(config.GetHostUUID(), "0a1b2c");  // no ClientUuid: the host-identity file up to its line break
    EXPECT_EQ(config.GetServerIP(), "10.0.0.2");
    EXPECT_EQ(config.GetDiskFlushPeriod(), 600u);
    EXPECT_TRUE(config.IsCryptoEnabled());  // absent means enabled
    EXPECT_EQ(config.GetConfigPath(), root.AgentFile());
    // Written back, so the client framework reads the same address.
    EXPECT_EQ(AgentValue(root.AgentFile(), "HostName"), "new");
    EXPECT_EQ(AgentValue(root.AgentFile(), "HostUUID"), "0a1b2c");
    EXPECT_EQ(AgentValue(root.AgentFile(), "ServerIP"), "10.0.0.2");
    // Checks the raw text because AgentValue parses the line and would hide a change in the
    // spacing around the equals sign or a lost line break.
    EXPECT_NE(ReadFile(root.AgentFile()).find("ServerIP = 10.0.0.2\n"), std::string::npos);
}

// A missing product-wide file, or one lacking a key, must not wipe what a
// working agent file holds.
TEST(Config, MissingProductValuesKeepTheAgentFile) {
    // product_file separates a file that does not exist from one whose values are empty. The want_
    // fields are compared with the service's getters, and the address and UUID also with the
    // rewritten agent file.
    struct Case {
        const char* name;
        bool product_file;
        const char* product;
        const char* want_name;
        const char* want_uuid;
        const char* want_ip;
    } cases[] = {
        {"no product file", false, "", "keep-host", "keep-uuid", "10.1.1.1"},
        {"empty values", true, "ClientName =\nServerIP =\n", "keep-host", "keep-uuid", "10.1.1.1"},
        {"only the address", true, "ServerIP = 10.9.9.9\n", "keep-host", "keep-uuid", "10.9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        WriteFile(root.AgentFile(), "HostName = keep-host\nHostUUID = keep-uuid\nServerIP = 10.1.1.1\n");
        if (c.product_file) WriteFile(root.ProductFile(), c.product);
        ASSERT_TRUE(InitFrom(root.AgentFile()));
        const cdp::WardlenConfigService& config = cdp::WardlenConfigService::Instance();
        EXPECT_EQ(config.GetHostName(), c.want_name);
        EXPECT_EQ(config.GetHostUUID(), c.want_uuid);
        EXPECT_EQ(config.GetServerIP(), c.want_ip);
        // The disk is checked as well as the getters: an Init that kept the old value in memory
        // but wrote back an empty one would lose it at the next start.
        EXPECT_EQ(AgentValue(root.AgentFile(), "ServerIP"), c.want_ip);
        EXPECT_EQ(AgentValue(root.AgentFile(), "HostUUID"), c.want_uuid);
    }
}

TEST(Config, AbsentKeysAreCreatedEmptyWithoutAProductFile) {
    ScratchRoot root;
    WriteFile(root.AgentFile(), "iSCSIPort = 3260\n");
    ASSERT_TRUE(InitFrom(root.AgentFile()));
    EXPECT_EQ(cdp::WardlenConfigService::Instance().GetServerIP(), "");
    // The expected value is an empty string and not "<absent>": the key is added although no file
    // supplied a value for it.
    EXPECT_EQ(AgentValue(root.AgentFile(), "HostName"), "");
    // 3260 differs from the default port 9326, so this proves that the existing line was read.
    EXPECT_EQ(cdp::WardlenConfigService::Instance().GetiSCSIPort(), 3260);
}

TEST(Config, FloorsAndDefaultsOfTheAgentKeys) {
    // Periods of 60 and 299 are raised to 300, 300 stays and 600 passes. The port default of 9326
    // applies to an absent key only: "abc" is present but not a number and gives 0.
    struct Case {
        const char* lines;
        int32_t iscsi;
        uint32_t flush;
        int32_t mode;
        // Needs 64 bits: 5368709120 is 5 * 2^30, and cut to 32 bits it would read back as
        // 1073741824.
        int64_t size;
    } cases[] = {
        {"", 9326, 300, 0, 0},
        {"DiskFlushPeriod = 60\n", 9326, 300, 0, 0},
        {"DiskFlushPeriod = 299\n", 9326, 300, 0, 0},
        {"DiskFlushPeriod = 300\n", 9326, 300, 0, 0},
        {"DiskFlushPeriod = 600\n", 9326, 600, 0, 0},
        {"iSCSIPort = abc\n", 0, 300, 0, 0},
        {"CacheMode = 2\nCacheSize = 5368709120\n", 9326, 300, 2, 5368709120LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ScratchRoot root;
        WriteFile(root.AgentFile(), c.lines);
        ASSERT_TRUE(InitFrom(root.AgentFile()));
        const cdp::WardlenConfigService& config = cdp::WardlenConfigService::Instance();
        EXPECT_EQ(config.GetiSCSIPort(), c.iscsi);
        EXPECT_EQ(config.GetDiskFlushPeriod(), c.flush);
        EXPECT_EQ(config.GetCacheMode(), c.mode);
        EXPECT_EQ(config.GetCacheSize(), c.size);
        EXPECT_EQ(config.GetSnapshotDir(), "");
        EXPECT_EQ(config.GetMonitorBuffer(), "");
    }
}

TEST(Config, CryptoSwitchAndHostIdentity) {
    // An empty hostid means that no host-identity file is written, and an empty uuid means that
    // the agent file's own value must survive. The switch counts as on for 1 or when absent, so 2
    // turns it off just as 0 does. The 40-digit identity is cut to its first 32 characters, and
    // ClientUuid wins over the host-identity file.
    struct Case {
        const char* product;
        const char* hostid;
        bool crypto;
        const char* uuid;
    } cases[] = {
        {"EnableCrypto = 0\n", "", false, ""},
        {"EnableCrypto = 2\n", "", false, ""},
        {"EnableCrypto = 1\n", "", true, ""},
        {"", "0123456789012345678901234567890123456789", true, "01234567890123456789012345678901"},
        {"ClientUuid = from-file\n", "ignored", true, "from-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        ScratchRoot root;
        WriteFile(root.AgentFile(), "HostUUID = before\n");
        WriteFile(root.ProductFile(), c.product);
        if (*c.hostid != '\0') WriteFile(root.HostidFile(), c.hostid);
        ASSERT_TRUE(InitFrom(root.AgentFile()));
        EXPECT_EQ(cdp::WardlenConfigService::Instance().IsCryptoEnabled(), c.crypto);
        const std::string want = *c.uuid != '\0' ? c.uuid : "before";
        EXPECT_EQ(cdp::WardlenConfigService::Instance().GetHostUUID(), want);
    }
}

TEST(Config, MissingOrUnreadableAgentFileIsAClearError) {
    ScratchRoot root;
    // The capture has to start before the first Init, whose message is the one checked at the end.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(InitFrom(root.AgentFile()));
    EXPECT_FALSE(cdp::WardlenConfigService::Instance().Init(nullptr));
    // A directory where the file should be.
    std::filesystem::create_directories(root.Path("/etc/dir.conf"));
    EXPECT_FALSE(InitFrom(root.Path("/etc/dir.conf")));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot read the agent configuration file: " + root.AgentFile()), std::string::npos);
}

TEST(Config, LogPathRules) {
    // A path below /opt/ keeps its remainder under /var/log/. The ozm_agent install maps to the
    // fixed halvern directory, and a path outside /opt/ falls back to /var/log/ itself.
    EXPECT_EQ(OzmSysConfig::LogPathOf("/opt/halvern/korvane_wardlen/bin/"), "/var/log/halvern/korvane_wardlen/bin/");
    EXPECT_EQ(OzmSysConfig::LogPathOf("/opt/ozm_agent/bin/"), "/var/log/halvern/");
    EXPECT_EQ(OzmSysConfig::LogPathOf("/usr/local/bin/"), "/var/log/");
    EXPECT_EQ(OzmSysConfig::RelativePathOf("/opt/halvern/korvane_wardlen/bin/"), "halvern/korvane_wardlen/bin/");
    // Under a scratch root the log directory moves with it.
    ScratchRoot root;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with this
    // prefix".
    EXPECT_EQ(OzmSysConfig().GetLogPath().rfind(root.Dir() + "/var/log/", 0), 0u);
}

TEST(Config, LogServiceCreatesTheDirectory) {
    ScratchRoot root;
    const std::string dir = root.Path("/var/log/wardlen/");
    EXPECT_TRUE(cdp::InitLogService(dir));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(bl::BlLogManager::Instance().GetModuleName(cdp::CDP_AGENT_SYSTEM), "wardlen");
    EXPECT_EQ(bl::BlLogManager::Instance().GetLogDir(), dir);
}

TEST(ProgramName, IsTheExecutablesFileName) {
    // Tied to the name of the test executable: renaming that build target means changing this
    // string too.
    EXPECT_EQ(bl::BlSysInfo::GetProgramName(), "agent_tests");
}

TEST(VolumeName, Table) {
    // The prefix /dev/mapper/ or /dev/ is dropped and each slash left over becomes a dash, so
    // /dev/cciss/c0d0p1 gives cciss-c0d0p1. A path without the prefix gets only the dash, and a
    // bare prefix leaves an empty name.
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/dev/mapper/vg0-lv_data", "vg0-lv_data"},
        {"/dev/sdb1", "sdb1"},
        {"/dev/cciss/c0d0p1", "cciss-c0d0p1"},
        {"data/buf", "data-buf"},
        {"", ""},
        {"/dev/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(GetVolumeName(c.path), c.name) << c.path;
}

}  // namespace
