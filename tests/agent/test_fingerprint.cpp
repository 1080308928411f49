// The product-wide file's fingerprint against this host's: the inventory is
// the loopback interface alone (a /proc/net/dev of the scratch root; its
// hardware address comes from the kernel).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_test_support.h"
#include "service/ozm_sys_config.h"

namespace {

using agenttest::ScratchRoot;
using agenttest::WriteFile;

TEST(Fingerprint, CheckedAgainstTheHost) {
    // MD5 of "00:00:00:00:00:00;".
    const std::string host = "9DF5820AFBFDA964C975F0ADFB84C152";
    struct Case {
        const char* name;
        const char* product;  // null: no product-wide file
        bool same;
    };
    const std::vector<Case> cases = {
        {"this host", "Fingerprint = 9DF5820AFBFDA964C975F0ADFB84C152\n", true},
        {"lower case", "Fingerprint = 9df5820afbfda964c975f0adfb84c152\n", false},
        {"another host", "Fingerprint = D41D8CD98F00B204E9800998ECF8427E\n", false},
        {"empty", "Fingerprint =\n", false},
        {"absent", "ServerIP = 10.0.0.2\n", false},
        {"no file", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        WriteFile(root.Path("/proc/net/dev"),
                  "Inter-|   Receive\n face |bytes    packets errs drop fifo frame compressed multicast\n"
                  "    lo:  100 1 0 0 0 0 0 0  100 1 0 0 0 0 0 0\n");
        if (c.product != nullptr) WriteFile(root.ProductFile(), c.product);
        OzmSysConfig config;
        EXPECT_EQ(c.same, config.CheckFingerprint());
        if (c.same) {
            EXPECT_EQ(host, config.GetFingerprint());
        }
    }
}

}  // namespace
