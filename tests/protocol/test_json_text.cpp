// Text that is not UTF-8 (a Latin-1 mount point, a stray byte in a name)
// leaves the agent as it came: written byte for byte, read back the same.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "libbasic/bl_json_writer.h"
#include "protocol/json_message/ozm_json_message.h"

namespace {

TEST(JsonText, StringsRoundTripByteForByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string written;  // how the value appears in the text
    } cases[] = {
        {"a Latin-1 mount point", "/mnt/caf\xe9/vol", "\"/mnt/caf\xe9/vol\""},
        {"a lone continuation byte", "a\x80z", "\"a\x80z\""},
        {"a sequence cut at the end", "x\xe2\x82", "\"x\xe2\x82\""},
        {"an overlong encoding", "\xc0\xaf", "\"\xc0\xaf\""},
        {"bytes that never start a character", "\xff\xfe", "\"\xff\xfe\""},
        {"valid UTF-8, two and four bytes", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"control characters stay escaped", std::string("a\x01\n\x1f", 4), "\"a\\u0001\\n\\u001f\""},
        {"a NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"quote and backslash", "q\"b\\", "\"q\\\"b\\\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ozm::OzmJsonMessage written;
        written.PutString("mount_point", c.bytes);
        std::string text;
        ASSERT_TRUE(written.Save(text));
        EXPECT_EQ(text, "{\n\t\"mount_point\" : " + c.written + "\n}\n");
        ozm::OzmJsonMessage read;
        ASSERT_TRUE(read.Load(text));
        std::string back;
        ASSERT_TRUE(read.GetString("mount_point", back));
        EXPECT_EQ(back, c.bytes);
        // Saved again, the same text.
        std::string again;
        ASSERT_TRUE(read.Save(again));
        EXPECT_EQ(again, text);
    }
}

// Apart from the strings, the text is laid out as jsoncpp's styled writer
// lays it out, which is the format peers read.
TEST(JsonText, LayoutIsTheStyledWritersLayout) {
    Json::Value root(Json::objectValue);
    root["z"] = "last";
    root["a"] = Json::Value(Json::arrayValue);
    root["a"].append(1);
    root["a"].append(Json::Value(Json::objectValue));
    root["a"].append(Json::Value());
    root["m"]["inner"] = true;
    root["m"]["n"] = -2.5;
    root["e"] = Json::Value(Json::objectValue);
    root["s"] = "tab\there";
    const Json::Value values[] = {root, Json::Value(), Json::Value("x"), Json::Value(Json::arrayValue), Json::Value(7)};
    for (const Json::Value& v : values) EXPECT_EQ(bl::BlJsonWriter::StyledText(v), v.toStyledString());
}

}  // namespace
