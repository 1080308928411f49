// The control-server stand-in's own codec: bodies it writes and reads, and
// the scalar lookup it uses to answer handshakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/control_server.h"

namespace {

TEST(ControlServerCodec, BodyRoundTripAndRejects) {
    const std::string json = "{\"control_code\":\"1\"}";
    std::vector<uint8_t> body = testkit::EncodeBody(testkit::kMsgControl, json);
    ASSERT_EQ(body.size(), 32u + json.size());
    EXPECT_EQ(body[0], 1);   // module version
    EXPECT_EQ(body[4], 8);   // CDP
    EXPECT_EQ(body[5], 9);   // from the control server
    EXPECT_EQ(body[20], 8 + json.size());
    int32_t type = 0;
    std::string payload;
    ASSERT_TRUE(testkit::DecodeBody(body, &type, &payload));
    EXPECT_EQ(type, testkit::kMsgControl);
    EXPECT_EQ(payload, json);
    body.push_back('x');
    EXPECT_FALSE(testkit::DecodeBody(body, &type, &payload));
    body.resize(31);
    EXPECT_FALSE(testkit::DecodeBody(body, &type, &payload));
}

TEST(ControlServerCodec, JsonScalar) {
    const std::string styled = "{\n\t\"first_connection\" : true,\n\t\"sequence\" : \"12\",\n\t\"n\" : 7\n}";
    EXPECT_EQ(testkit::JsonScalar(styled, "sequence"), "12");
    EXPECT_EQ(testkit::JsonScalar(styled, "first_connection"), "true");
    EXPECT_EQ(testkit::JsonScalar(styled, "n"), "7");
    EXPECT_EQ(testkit::JsonScalar(styled, "missing"), "");
    EXPECT_EQ(testkit::JsonScalar("{\"a\":\"sequence\",\"sequence\":3}", "sequence"), "3");
}

}  // namespace
