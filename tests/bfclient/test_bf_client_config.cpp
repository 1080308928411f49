/*
 * Checks how client settings are read from a key=value file and how a filled-in record is
 * validated, down to the exact text printed on standard error. The fixture writes a file from a
 * complete set of settings with a few changes, runs the loader on it and hands back the result
 * with the captured output. The record test skips the file and passes a record straight to the
 * checker. Messages are compared whole, so a changed wording or an additional line fails a test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "bfclient2/bf_client_config.h"

using fw::BfClientConfig;

namespace {

// A baseline that loads without any message, so a test names only the keys it changes. SlaveIP,
// SlavePort and AesKeyFile are left out: turning DoubleLinkFlag to 1 alone therefore fails on the
// slave address.
const std::map<std::string, std::string> kComplete = {
    {"ServerIP", "10.1.2.3"},    {"ServerPort", "9000"},     {"ConnectionType", "1"},
    {"HeartBeatPeriod", "5"},    {"ConnectTimeout", "3000"}, {"ReadTimeout", "5000"},
    {"WriteTimeout", "5000"},    {"ReadQueueSize", "100"},   {"WriteQueueSize", "100"},
    {"SendLimit", "4096"},       {"WorkThreadNum", "4"},     {"EnableCrypto", "1"},
    {"DoubleLinkFlag", "0"},     {"MasterIP", "127.0.0.1"},  {"MasterPort", "0"},
};

class ClientConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/bf_conf_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str())); }

    // Writes the settings with the changes applied ("" as value removes a key),
    // loads them and returns the result with standard error.
    bool Load(const std::map<std::string, std::string>& changes, BfClientConfig* conf, std::string* err) {
        std::map<std::string, std::string> settings = kComplete;
        for (const auto& c : changes) {
            if (c.second == "<none>") settings.erase(c.first);
            else settings[c.first] = c.second;
        }
        // Opening truncates the file, so a second Load in the same test starts again from the
        // baseline and keeps nothing of the first call's changes.
        std::ofstream out(dir_ + "/wardlen.conf");
        for (const auto& s : settings) out << s.first << "=" << s.second << "\n";
        // Closing flushes the buffered lines; without it the loader could find an empty or partial
        // file.
        out.close();
        // googletest allows one capture of standard error at a time, so a caller must not have its
        // own capture running around Load.
        testing::internal::CaptureStderr();
        const bool ok = fw::BfLoadClientConf(dir_.c_str(), "wardlen.conf", conf);
        *err = testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string dir_;
};

}  // namespace

TEST_F(ClientConfigTest, CompleteFileLoads) {
    BfClientConfig conf;
    std::string err;
    ASSERT_TRUE(Load({}, &conf, &err)) << err;
    EXPECT_EQ("", err);
    EXPECT_EQ("10.1.2.3", conf.server_ip);
    EXPECT_EQ(9000, conf.server_port);
    EXPECT_EQ(4096u, conf.send_limit);
    EXPECT_EQ(4, conf.work_thread_num);
    EXPECT_EQ(1, conf.enable_crypto);
    EXPECT_EQ("127.0.0.1", conf.master_ip);
    // The baseline has no AesKeyFile, so this is the default path; the next load shows that a
    // value in the file replaces it.
    EXPECT_EQ("/etc/wardlen/aes.key", conf.aes_key_file);
    ASSERT_TRUE(Load({{"AesKeyFile", "/etc/site/key"}}, &conf, &err));
    EXPECT_EQ("/etc/site/key", conf.aes_key_file);
}

TEST_F(ClientConfigTest, MissingRequiredKeysFailWithTheirMessage) {
    const std::map<std::string, std::string> messages = {
        {"ServerIP", "load server ip failed"},
        {"ServerPort", "load server port failed"},
        {"ConnectionType", "load connection type failed"},
        {"HeartBeatPeriod", "load heartbeat period failed"},
        {"ConnectTimeout", "load connect timeout failed"},
        {"ReadTimeout", "load read timeout failed"},
        {"WriteTimeout", "load write timeout failed"},
        {"ReadQueueSize", "load read queue size failed"},
        {"WriteQueueSize", "load write queue size failed"},
        {"WorkThreadNum", "load working thread number failed"},
    };
    // One key is removed at a time while the rest stay valid. The exact comparison also proves
    // that a failed load prints one message and no follow-up errors.
    for (const auto& m : messages) {
        BfClientConfig conf;
        std::string err;
        EXPECT_FALSE(Load({{m.first, "<none>"}}, &conf, &err)) << m.first;
        EXPECT_EQ("[BfClient::_LoadConf] " + m.second + "\n", err);
    }
    BfClientConfig conf;
    std::string err;
    // Load would create wardlen.conf and read that, so the absent file needs a direct call with
    // its own capture.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fw::BfLoadClientConf(dir_.c_str(), "absent.conf", &conf));
    EXPECT_EQ("[BfClient::_LoadConf] load conf failed:" + dir_ + "/absent.conf\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(ClientConfigTest, OptionalKeysAndTheirDefaults) {
    BfClientConfig conf;
    std::string err;
    // A missing SendLimit is reported but does not fail the load; the limit becomes 0.
    ASSERT_TRUE(Load({{"SendLimit", "<none>"}}, &conf, &err));
    EXPECT_EQ("[BfClient::_LoadConf] load sending limitation failed, set default value\n", err);
    EXPECT_EQ(0u, conf.send_limit);

    BfClientConfig fresh;
    ASSERT_TRUE(Load({{"EnableCrypto", "<none>"}, {"DoubleLinkFlag", "<none>"}, {"MasterIP", "<none>"},
                      {"MasterPort", "<none>"}, {"SlaveIP", "0.0.0.0"}},
                     &fresh, &err));
    EXPECT_EQ(0, fresh.enable_crypto);
    EXPECT_EQ(0, fresh.double_link_flag);
    EXPECT_EQ("0.0.0.0", fresh.master_ip);
    EXPECT_EQ(0, fresh.master_port);
    EXPECT_EQ("0.0.0.0", fresh.slave_ip);  // slave keys not read without a double link

    // A heartbeat period of 0 loads; the client refuses it later.
    ASSERT_TRUE(Load({{"HeartBeatPeriod", "0"}}, &conf, &err));
    EXPECT_EQ(0, conf.heartbeat_period);
}

TEST_F(ClientConfigTest, DoubleLinkChecks) {
    struct Case {
        std::map<std::string, std::string> changes;
        bool ok;
        const char* err;
    };
    const Case cases[] = {
        {{{"DoubleLinkFlag", "1"}, {"MasterIP", "<none>"}}, false, "invalid master ip:0.0.0.0"},
        {{{"DoubleLinkFlag", "1"}}, false, "load slave ip failed"},
        {{{"DoubleLinkFlag", "1"}, {"SlaveIP", "0.0.0.0"}}, false, "invalid slave ip:0.0.0.0"},
        {{{"DoubleLinkFlag", "1"}, {"SlaveIP", "127.0.0.2"}, {"SlavePort", "-2"}}, false, "invalid slave port:-2"},
        {{{"MasterPort", "-1"}}, false, "invalid master port:-1"},
        {{{"DoubleLinkFlag", "1"}, {"SlaveIP", "127.0.0.1"}}, true, ""},  // equal addresses: refused later
        {{{"DoubleLinkFlag", "1"}, {"SlaveIP", "127.0.0.2"}, {"SlavePort", "7000"}}, true, ""},
    };
    for (const Case& c : cases) {
        BfClientConfig conf;
        std::string err;
        EXPECT_EQ(c.ok, Load(c.changes, &conf, &err)) << c.err;
        // The table holds the message without prefix and newline: "load slave ip failed" is
        // expected as "[BfClient::_LoadConf] load slave ip failed\n". A successful load must print
        // nothing.
        EXPECT_EQ(c.ok ? std::string() : "[BfClient::_LoadConf] " + std::string(c.err) + "\n", err);
    }
}

TEST(ClientConfigRecord, Checks) {
    struct Case {
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*edit)(BfClientConfig*);
        bool ok;
        const char* err;
    };
    // Each edit starts from a default record with port 9000, and the last case, which edits
    // nothing, shows that this start passes. The master is checked before the slave: with
    // master_port -3 and no slave address set, the message is about the master port.
    const Case cases[] = {
        {[](BfClientConfig* c) { c->server_ip = ""; }, false, "invalid server ip:"},
        {[](BfClientConfig* c) { c->server_port = -1; }, false, "invalid server port:-1"},
        {[](BfClientConfig* c) { c->double_link_flag = 1; }, false, "invalid master ip:0.0.0.0"},
        {[](BfClientConfig* c) { c->double_link_flag = 1; c->master_ip = "127.0.0.1"; c->master_port = -3; },
         false, "invalid master port:-3"},
        {[](BfClientConfig* c) { c->double_link_flag = 1; c->master_ip = "127.0.0.1"; }, false,
         "invalid slave ip:0.0.0.0"},
        {[](BfClientConfig* c) {
             // Both addresses have to be valid here, or an earlier check would answer before the
             // slave port is reached.
             c->double_link_flag = 1;
             c->master_ip = "127.0.0.1";
             c->slave_ip = "127.0.0.2";
             c->slave_port = -1;
         },
         false, "invalid slave port:-1"},
        {[](BfClientConfig*) {}, true, ""},
    };
    for (const Case& c : cases) {
        BfClientConfig in;
        in.server_port = 9000;
        c.edit(&in);
        BfClientConfig out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.ok, fw::BfCheckClientConf(in, &out)) << c.err;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ok ? std::string() : "[BfClient::_LoadConf] " + std::string(c.err) + "\n", err);
    }
    // A heartbeat period out of range is replaced, not refused: 0, 61 and -4 all pass the check
    // and come out as 5 in the output record. The loader, by contrast, keeps a 0 as it was read.
    for (int period : {0, 61, -4}) {
        BfClientConfig in;
        in.server_port = 1;
        in.heartbeat_period = period;
        BfClientConfig out;
        ASSERT_TRUE(fw::BfCheckClientConf(in, &out));
        EXPECT_EQ(5, out.heartbeat_period) << period;
    }
}
