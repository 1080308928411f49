// Control and acknowledgement headers: required keys with their trace lines,
// load defaults that differ from the constructor's values.
#include <gtest/gtest.h>

#include <string>

#include "protocol/json_message/ozm_ctrl_message.h"
#include "protocol_test_util.h"

using ozm::OzmAckMsg;
using ozm::OzmCtrlMessage;
using protocol_test::TraceCapture;

// Checks how control and acknowledgement headers read their JSON text and write it back. The cases
// load a small literal text and compare the getters, and they add a TraceCapture where the trace
// output matters. Several first give the object other values, so that a default assigned by Load
// can be told from a field it left alone. Load works key by key, which is why a failing call can
// still have changed some fields.
TEST(OzmCtrlMessageTest, OnlyTypeAndCodeAreRequired) {
    OzmCtrlMessage message;
    message.SetSequence(5);
    message.SetUserUUID("u");
    message.SetTaskID(9);
    message.SetForceFlag(1);
    ASSERT_TRUE(message.Load("{\"control_type\":\"1\",\"control_code\":\"2\"}"));
    EXPECT_EQ(0u, message.GetSequence());
    EXPECT_EQ(1, message.GetCtrlType());
    EXPECT_EQ(2, message.GetCtrlCode());
    EXPECT_EQ("admin", message.GetUserUUID());
    EXPECT_EQ(-1, message.GetTaskID());
    EXPECT_FALSE(message.IsForce());
}

// An array, a boolean or null under a required key counts as not found, just like a missing key.
// The absent line makes sure that the trace blames the failing key and not the other one.
TEST(OzmCtrlMessageTest, MissingOrUnusableRequiredKeyIsTraced) {
    struct Case {
        const char* text;
        const char* line;
        const char* absent_line;
    };
    const Case cases[] = {
        {"{\"control_code\":\"3\"}", "control_type not found", "control_code not found"},
        {"{\"control_type\":[0],\"control_code\":\"3\"}", "control_type not found", "control_code not found"},
        {"{\"control_type\":\"0\",\"control_code\":true}", "control_code not found", "control_type not found"},
        {"{\"control_type\":\"0\",\"control_code\":null}", "control_code not found", "control_type not found"},
        {"{\"control_type\":\"0\"}", "control_code not found", "control_type not found"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so that a line traced by an earlier text cannot satisfy
        // the check.
        TraceCapture traces;
        OzmCtrlMessage message;
        EXPECT_FALSE(message.Load(c.text)) << c.text;
        EXPECT_TRUE(traces.HasLoadLine(c.line)) << c.text << "\n" << traces.Text();
        EXPECT_FALSE(traces.HasLoadLine(c.absent_line)) << c.text;
    }
    // A text that does not parse fails silently.
    TraceCapture traces;
    OzmCtrlMessage message;
    EXPECT_FALSE(message.Load("{\"control_type\":"));
    EXPECT_EQ("", traces.Text());
}

TEST(OzmCtrlMessageTest, NumbersLoadFromStringsIntegersAndFloatingValues) {
    // A string is read up to the first character that does not fit the number, so "3 apples" gives
    // 3 just as 3 and 3.0 do.
    const char* codes[] = {"\"3\"", "3", "3.0", "\"3 apples\""};
    for (const char* code : codes) {
        OzmCtrlMessage message;
        ASSERT_TRUE(message.Load(std::string("{\"control_type\":0,\"control_code\":") + code +
                                 ",\"sequence\":" + code + ",\"task_id\":" + code + "}"))
            << code;
        EXPECT_EQ(3, message.GetCtrlCode()) << code;
        EXPECT_EQ(3u, message.GetSequence()) << code;
        EXPECT_EQ(3, message.GetTaskID()) << code;
    }
}

// For optional keys a wrong type is no error. Nothing is converted or unwrapped: the number 5 does
// not become the text "5", and [7] does not become 7.
TEST(OzmCtrlMessageTest, OptionalKeysOfTheWrongTypeTakeTheirDefaults) {
    OzmCtrlMessage message;
    ASSERT_TRUE(message.Load(
        "{\"control_type\":0,\"control_code\":1,\"user_uuid\":5,\"task_id\":[7],\"is_force\":{},\"sequence\":true}"));
    EXPECT_EQ("admin", message.GetUserUUID());
    EXPECT_EQ(-1, message.GetTaskID());
    EXPECT_FALSE(message.IsForce());
    EXPECT_EQ(0u, message.GetSequence());
}

TEST(OzmCtrlMessageTest, ForceFlagCountsOnlyAsOne) {
    const struct {
        const char* value;
        bool force;
    } cases[] = {{"\"1\"", true}, {"1", true}, {"1.0", true}, {"2", false}, {"-1", false}, {"\"0\"", false}};
    // The value is compared with 1 after numeric conversion, so 1.0 counts, while 2 and -1 do not
    // although they are nonzero.
    for (const auto& c : cases) {
        OzmCtrlMessage message;
        ASSERT_TRUE(message.Load(std::string("{\"control_type\":0,\"control_code\":1,\"is_force\":") + c.value + "}"));
        EXPECT_EQ(c.force, message.IsForce()) << c.value;
    }
    // The setter follows the same rule as Load: 2 is not force.
    OzmCtrlMessage message;
    message.SetForceFlag(2);
    EXPECT_FALSE(message.IsForce());
    message.SetForceFlag(1);
    EXPECT_TRUE(message.IsForce());
}

TEST(OzmCtrlMessageTest, FailedLoadKeepsFieldsBeyondTheFailingKey) {
    OzmCtrlMessage message;
    message.SetCtrlCode(4);
    message.SetTaskID(5);
    message.SetUserUUID("kept");
    // Load stores sequence and control_type before it looks for control_code, so they already hold
    // 9 and 1 when the missing code ends the call. The task_id of 6 is in the text but is not
    // reached, and the field stays 5.
    EXPECT_FALSE(message.Load("{\"sequence\":\"9\",\"control_type\":\"1\",\"task_id\":\"6\"}"));
    EXPECT_EQ(9u, message.GetSequence());
    EXPECT_EQ(1, message.GetCtrlType());
    EXPECT_EQ(4, message.GetCtrlCode());
    EXPECT_EQ(5, message.GetTaskID());
    EXPECT_EQ("kept", message.GetUserUUID());
}

TEST(OzmAckMsgTest, LoadDefaultsAndRequiredErrorCode) {
    OzmAckMsg ack;
    EXPECT_EQ(-1, ack.GetOperationID());
    ASSERT_TRUE(ack.Load("{\"error_code\":\"7015\"}"));
    EXPECT_EQ(7015, ack.GetErrorCode());
    EXPECT_EQ(0u, ack.GetSequence());
    // The constructor's -1 is replaced by 0 when the key is missing.
    EXPECT_EQ(0, ack.GetOperationID());

    // The sequence is 2^64 - 1, which a signed 64-bit read could not hold.
    ASSERT_TRUE(ack.Load("{\"error_code\":0,\"sequence\":\"18446744073709551615\",\"operation_id\":\"-42\"}"));
    EXPECT_EQ(18446744073709551615ull, ack.GetSequence());
    EXPECT_EQ(-42, ack.GetOperationID());

    TraceCapture traces;
    OzmAckMsg missing;
    // The stray x breaks the syntax, so no key is looked up and nothing is traced.
    EXPECT_FALSE(missing.Load("{\"sequence\":\"1\",\"error_code\":\"\"x}"));
    EXPECT_EQ("", traces.Text());
    EXPECT_FALSE(missing.Load("{\"sequence\":\"1\",\"error_code\":false}"));
    EXPECT_TRUE(traces.HasLoadLine("error_code not found")) << traces.Text();
    // The sequence was stored before error_code failed.
    EXPECT_EQ(1u, missing.GetSequence());
}

TEST(OzmAckMsgTest, DataIsWrittenFromTheFieldNotFromTheLoadedText) {
    OzmAckMsg ack;
    // Load leaves the data field empty even though the text carries a value; Save then writes that
    // empty field over the loaded member.
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\",\"data\":\"from peer\"}"));
    std::string text;
    ASSERT_TRUE(ack.Save(text));
    EXPECT_NE(std::string::npos, text.find("\"data\" : \"\"")) << text;
    ack.SetData("mine");
    ASSERT_TRUE(ack.Save(text));
    EXPECT_NE(std::string::npos, text.find("\"data\" : \"mine\"")) << text;
}
