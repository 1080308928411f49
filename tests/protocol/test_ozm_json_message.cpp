// The JSON message base: parsing, styled writing, typed member access and the
// numeric wire rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "protocol/json_message/ozm_json_message.h"
#include "protocol_test_util.h"

using ozm::OzmJsonMessage;
using protocol_test::Styled;

namespace {

// Checks the JSON message base from parsing to styled output: which texts Load accepts, what a
// failed Load leaves behind, how getters and setters treat member types, and how numbers travel as
// decimal strings. The cases share one object, the root value, which Load replaces on success,
// setters modify and Save writes out. Most expectations therefore compare either the saved text or
// an output variable that was filled beforehand, so that an untouched value can be recognised. The
// limits below serve as expected results for clamped and wrapped numbers, and the tables assume a
// 64-bit long.
const int kIntMax = std::numeric_limits<int>::max();
const int kIntMin = std::numeric_limits<int>::min();
const long kLongMax = std::numeric_limits<long>::max();
const long kLongMin = std::numeric_limits<long>::min();
const unsigned int kUintMax = std::numeric_limits<unsigned int>::max();
const unsigned long kUlongMax = std::numeric_limits<unsigned long>::max();

// Exposes the root so that a test can put the message into a state that only
// a derived class could reach.
class RootAccess : public OzmJsonMessage {
public:
    // Bypasses both Load and the setters, so the root can be an array or a scalar, which Load
    // would refuse.
    void SetRoot(const Json::Value& root) { _jvalue = root; }
    const Json::Value& Root() const { return _jvalue; }
};

// Uses EXPECT_TRUE because the fatal ASSERT macros of GoogleTest work only in functions that
// return void. After a failed Save the text is still returned, and the caller's comparison goes on
// with it.
std::string SaveOf(OzmJsonMessage& message) {
    std::string text;
    EXPECT_TRUE(message.Save(text));
    return text;
}

}  // namespace

TEST(OzmJsonMessageTest, LoadFollowsTheReaderDefaults) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // Comments, a trailing comma and text after the closing brace are accepted, while single
    // quotes, bare member names and NaN are not. Invalid UTF-8 passes inside a string but not
    // between tokens. The NUL case gives its length explicitly, 9 characters plus the NUL, because
    // a string built from the bare literal would stop before that byte.
    const Case cases[] = {
        {"empty", "", false},
        {"blanks only", " \n\t ", false},
        {"truncated", "{\"a\":", false},
        {"comments", "/* head */ {\"a\" : \"1\" // tail\n}", true},
        {"text after the object", "{\"a\":\"1\"} and more", true},
        {"trailing comma", "{\"a\":\"1\",}", true},
        {"single quotes", "{'a':'1'}", false},
        {"numeric member name", "{1:\"1\"}", false},
        {"special float word", "{\"a\":NaN}", false},
        {"number beyond double", "{\"a\":1e400}", false},
        {"invalid UTF-8 inside a string", "{\"a\":\"\xff\xfe\xc3\"}", true},
        {"invalid UTF-8 outside a string", "\xff{\"a\":\"1\"}", false},
        {"trailing NUL byte", std::string("{\"a\":\"1\"}\0", 10), true},
    };
    for (const Case& c : cases) {
        OzmJsonMessage message;
        EXPECT_EQ(c.loads, message.Load(c.text)) << c.name;
    }
}

TEST(OzmJsonMessageTest, OnlyAnObjectIsTakenAsAMessage) {
    const char* not_objects[] = {"null", "[]", "[{\"a\":\"1\"}]", "\"text\"", "42", "-1.5", "true"};
    for (const char* text : not_objects) {
        OzmJsonMessage message;
        // Loads a valid object first, so that the check covers both the refusal and the survival
        // of the earlier content. Valid JSON such as [] or 42 must not replace the root either.
        ASSERT_TRUE(message.Load("{\"keep\":\"me\"}"));
        EXPECT_FALSE(message.Load(text)) << text;
        std::string kept;
        EXPECT_TRUE(message.GetString("keep", kept)) << text;
        EXPECT_EQ("me", kept);
    }
}

TEST(OzmJsonMessageTest, FailedParseKeepsThePreviousRoot) {
    // The parser builds part of the value before it meets the bad number; none
    // of that may replace what the message held.
    const std::string bad_texts[] = {
        "{\"a\":\"2\",\"b\":1e400}",
        "{\"a\":\"2\",\"b\":[1,2",
        "{\"a\":\"2\"," + std::string(1001, '[') + std::string(1001, ']') + "}",
    };
    for (const std::string& text : bad_texts) {
        RootAccess message;
        ASSERT_TRUE(message.Load("{\"a\":\"1\"}"));
        // The saved text serves as a snapshot of the whole root, so a changed "a" would show up as
        // well as an added "b".
        const std::string before = SaveOf(message);
        EXPECT_FALSE(message.Load(text));
        EXPECT_EQ(before, SaveOf(message));
        EXPECT_FALSE(message.Root().isMember("b"));
    }
}

TEST(OzmJsonMessageTest, NestingIsLimitedTo1000LevelsWithoutThrowing) {
    // The enclosing object is a level too: 999 arrays make 1000 levels and load, 1000 arrays make
    // 1001 and fail. The innermost array is empty, so nothing deeper is counted.
    auto nested = [](int arrays) {
        return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // Here a string sits in the innermost object. With 999 objects it is level 1000 and loads;
    // with 1000 objects it is level 1001 and fails.
    auto nested_objects = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "{\"a\":";
        text += "\"x\"";
        text += std::string(levels, '}');
        return text;
    };
    OzmJsonMessage message;
    // Declared outside the macro so that the result of the call inside EXPECT_NO_THROW can be
    // checked afterwards.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = message.Load(nested(999)));
    EXPECT_TRUE(loaded);
    EXPECT_NO_THROW(loaded = message.Load(nested(1000)));
    EXPECT_FALSE(loaded);
    // The innermost value counts as a level of its own.
    EXPECT_NO_THROW(loaded = message.Load(nested_objects(999)));
    EXPECT_TRUE(loaded);
    EXPECT_NO_THROW(loaded = message.Load(nested_objects(1000)));
    EXPECT_FALSE(loaded);
    // Far beyond the limit, the reader must still stop with a plain failure instead of throwing or
    // recursing 100000 levels deep.
    EXPECT_NO_THROW(loaded = message.Load(std::string(100000, '[')));
    EXPECT_FALSE(loaded);
}

TEST(OzmJsonMessageTest, RepeatedKeyKeepsTheLastValue) {
    OzmJsonMessage message;
    ASSERT_TRUE(message.Load("{\"a\":\"1\",\"a\":\"2\"}"));
    std::string value;
    ASSERT_TRUE(message.GetString("a", value));
    EXPECT_EQ("2", value);
}

TEST(OzmJsonMessageTest, SaveWritesTheStyledFormInKeyOrder) {
    OzmJsonMessage fresh;
    // A new message has a null root, not an empty object, and Save writes it as such. The first
    // setter call turns it into an object.
    EXPECT_EQ("null\n", SaveOf(fresh));

    OzmJsonMessage message;
    // Numbers are written in quotes, and the members come out sorted by key, not in the order of
    // the calls.
    message.PutNum<unsigned long>("sequence", 17);
    message.PutNum<int>("error_code", 0);
    message.PutString("data", "");
    EXPECT_EQ(Styled("{\n"
                     ">\"data\" : \"\",\n"
                     ">\"error_code\" : \"0\",\n"
                     ">\"sequence\" : \"17\"\n"
                     "}\n"),
              SaveOf(message));

    // Byte order of the keys: capitals before '_' before small letters; nested
    // objects and arrays one tab deeper each.
    OzmJsonMessage nested;
    Json::Value object(Json::objectValue);
    object["z"] = "1";
    object["a"] = Json::Value(Json::arrayValue);
    object["a"].append("x");
    nested.PutObject("b", object);
    nested.PutBool("a_b", true);
    nested.PutBool("aB", false);
    // PutArray does not check the type of its value: a null value is stored and written as null.
    nested.PutArray("ab", Json::Value());
    EXPECT_EQ(Styled("{\n"
                     ">\"aB\" : false,\n"
                     ">\"a_b\" : true,\n"
                     ">\"ab\" : null,\n"
                     ">\"b\" : \n"
                     ">{\n"
                     ">>\"a\" : \n"
                     ">>[\n"
                     ">>>\"x\"\n"
                     ">>],\n"
                     ">>\"z\" : \"1\"\n"
                     ">}\n"
                     "}\n"),
              SaveOf(nested));
}

TEST(OzmJsonMessageTest, SaveDoesNotClearTheRoot) {
    OzmJsonMessage message;
    // Members that came from Load stay in the root next to those added later, so Save writes both,
    // including keys that no setter touched.
    ASSERT_TRUE(message.Load("{\"loaded\":\"1\"}"));
    message.PutString("put", "2");
    const std::string text = SaveOf(message);
    EXPECT_NE(std::string::npos, text.find("\"loaded\" : \"1\""));
    EXPECT_NE(std::string::npos, text.find("\"put\" : \"2\""));
}

TEST(OzmJsonMessageTest, GettersReturnOnlyTheirOwnJsonType) {
    OzmJsonMessage message;
    ASSERT_TRUE(message.Load("{\"s\":\"true\",\"n\":5,\"b\":true,\"a\":[1],\"o\":{\"k\":1},\"z\":null}"));
    // Each getter is tried on each key, so a match is expected for exactly one key per getter. The
    // string "true" is not a boolean, the number 5 is not a string, and a null member counts as
    // not found, like a missing one.
    const char* keys[] = {"s", "n", "b", "a", "o", "z", "missing"};
    for (const char* key : keys) {
        const std::string k(key);
        std::string text = "unchanged";
        bool flag = false;
        Json::Value value("unchanged");
        EXPECT_EQ(k == "s", message.GetString(key, text)) << key;
        EXPECT_EQ(k == "s" ? "true" : "unchanged", text) << key;
        EXPECT_EQ(k == "b", message.GetBool(key, flag)) << key;
        EXPECT_EQ(k == "b", flag) << key;
        EXPECT_EQ(k == "a", message.GetArray(key, value)) << key;
        EXPECT_EQ(k == "a", value.isArray()) << key;
        // Puts the marker back, since GetArray has stored an array here when the key is "a".
        value = Json::Value("unchanged");
        EXPECT_EQ(k == "o", message.GetObject(key, value)) << key;
        EXPECT_EQ(k == "o", value.isObject()) << key;
    }
}

TEST(OzmJsonMessageTest, NullRootHasNoMembers) {
    // Nothing is loaded, so the root is still null. Getters must report false and leave their
    // output alone, which the non-default starting values make visible.
    OzmJsonMessage message;
    std::string text = "x";
    bool flag = true;
    Json::Value value(7);
    int number = 3;
    EXPECT_FALSE(message.GetString("a", text));
    EXPECT_FALSE(message.GetBool("a", flag));
    EXPECT_FALSE(message.GetArray("a", value));
    EXPECT_FALSE(message.GetObject("a", value));
    EXPECT_FALSE(message.GetNum<int>("a", number));
    EXPECT_EQ("x", text);
    EXPECT_TRUE(flag);
    EXPECT_EQ(7, value.asInt());
    EXPECT_EQ(3, number);
}

TEST(OzmJsonMessageTest, SetterOnANonObjectRootStartsAnEmptyObject) {
    // JsonCpp allows access to members by name only on null and object values, so a setter has to
    // replace these roots before it can store anything. The old content is dropped, as the saved
    // text shows.
    const Json::Value roots[] = {Json::Value(Json::arrayValue), Json::Value("text"), Json::Value(5),
                                 Json::Value(true)};
    for (const Json::Value& root : roots) {
        RootAccess message;
        message.SetRoot(root);
        std::string ignored;
        EXPECT_FALSE(message.GetString("a", ignored));
        EXPECT_NO_THROW(message.PutString("a", "1"));
        EXPECT_EQ(Styled("{\n>\"a\" : \"1\"\n}\n"), SaveOf(message));
    }
}

TEST(OzmJsonMessageTest, PutValuesAreCopiesAndCopiesAreDeep) {
    OzmJsonMessage message;
    Json::Value list(Json::arrayValue);
    list.append("a");
    message.PutArray("list", list);
    // Changes the caller's list after it was put; the stored array must keep its single element.
    list.append("b");
    OzmJsonMessage copy(message);
    // Changes the original after the copy was made, so a shared root would show "later" in the
    // copy.
    message.PutString("later", "x");

    Json::Value out;
    ASSERT_TRUE(copy.GetArray("list", out));
    EXPECT_EQ(1u, out.size());
    std::string ignored;
    EXPECT_FALSE(copy.GetString("later", ignored));
    // Putting a member of the root's own copy back under another name.
    ASSERT_TRUE(message.GetArray("list", out));
    message.PutArray("again", out);
    ASSERT_TRUE(message.GetArray("again", out));
    EXPECT_EQ("a", out[0].asString());
}

// Numeric read rule, for each of the five types. Floating values are cut
// toward zero and then converted like integers; only beyond the 64-bit range
// are they clamped to the type's range.
TEST(OzmJsonMessageTest, GetNumTable) {
    // One row gives a JSON value and the result expected for each numeric type. For rows with
    // found false the expected 3 is the starting value of the variables, which means that the
    // output was not touched.
    struct Case {
        const char* json;
        bool found;
        // Integers wider than the field keep their low 32 bits: 4294967297 is 2^32 + 1 and gives
        // 1, and 3000000000.5 is cut to 3000000000, which less 2^32 is -1294967296. From 2^63
        // upward the result is clamped to the maximum instead.
        int as_int;
        long as_long;
        unsigned int as_uint;
        // Negative values wrap modulo 2^64, so -4294967297.5 is cut to -4294967297 and becomes
        // 18446744069414584319. Only below the signed 64-bit range is the result 0, as for -1e300.
        unsigned long as_ulong;
        // The text is parsed separately for a double, so " 0.5e1x" gives 5.0 here, while the
        // integer types stop at the point and give 0.
        double as_double;
    };
    // A double cannot hold 2^64 - 1 exactly; the nearest value is 2^64, so both neighbouring rows
    // expect the same number.
    const double two_pow_64 = 18446744073709551616.0;
    const Case cases[] = {
        {"\"12abc\"", true, 12, 12, 12u, 12ul, 12.0},
        {"\"abc\"", true, 0, 0, 0u, 0ul, 0.0},
        {"\"\"", true, 0, 0, 0u, 0ul, 0.0},
        {"\"-1\"", true, -1, -1, kUintMax, kUlongMax, -1.0},
        {"\"99999999999999999999\"", true, kIntMax, kLongMax, kUintMax, kUlongMax, 1e20},
        {"\" 0.5e1x\"", true, 0, 0, 0u, 0ul, 5.0},
        {"5", true, 5, 5, 5u, 5ul, 5.0},
        {"5.0", true, 5, 5, 5u, 5ul, 5.0},
        {"7.9", true, 7, 7, 7u, 7ul, 7.9},
        {"-7.9", true, -7, -7, 4294967289u, 18446744073709551609ul, -7.9},
        {"-1", true, -1, -1, kUintMax, kUlongMax, -1.0},
        {"-1.0", true, -1, -1, kUintMax, kUlongMax, -1.0},
        {"4294967297", true, 1, 4294967297L, 1u, 4294967297ul, 4294967297.0},
        {"3000000000.5", true, -1294967296, 3000000000L, 3000000000u, 3000000000ul, 3000000000.5},
        {"-4294967297.5", true, -1, -4294967297L, 4294967295u, 18446744069414584319ul, -4294967297.5},
        {"1e19", true, kIntMax, kLongMax, kUintMax, 10000000000000000000ul, 1e19},
        {"-9223372036854775808", true, 0, kLongMin, 0u, 9223372036854775808ul, -9223372036854775808.0},
        // Beyond the signed 64-bit range: exact for an unsigned 64-bit field,
        // clamped for the others.
        {"9223372036854775809", true, kIntMax, kLongMax, kUintMax, 9223372036854775809ul, 9223372036854775808.0},
        {"18446744073709551615", true, kIntMax, kLongMax, kUintMax, kUlongMax, two_pow_64},
        {"18446744073709551616", true, kIntMax, kLongMax, kUintMax, kUlongMax, two_pow_64},
        {"1e300", true, kIntMax, kLongMax, kUintMax, kUlongMax, 1e300},
        {"-1e300", true, kIntMin, kLongMin, 0u, 0ul, -1e300},
        {"true", false, 3, 3, 3u, 3ul, 3.0},
        {"false", false, 3, 3, 3u, 3ul, 3.0},
        {"null", false, 3, 3, 3u, 3ul, 3.0},
        {"[1]", false, 3, 3, 3u, 3ul, 3.0},
        {"{\"v\":1}", false, 3, 3, 3u, 3ul, 3.0},
    };
    for (const Case& c : cases) {
        OzmJsonMessage message;
        ASSERT_TRUE(message.Load(std::string("{\"v\":") + c.json + "}")) << c.json;
        // Fresh variables for each row, so a result from the row before cannot pass for the
        // untouched 3.
        int as_int = 3;
        long as_long = 3;
        unsigned int as_uint = 3;
        unsigned long as_ulong = 3;
        double as_double = 3.0;
        EXPECT_EQ(c.found, message.GetNum<int>("v", as_int)) << c.json;
        EXPECT_EQ(c.found, message.GetNum<long>("v", as_long)) << c.json;
        EXPECT_EQ(c.found, message.GetNum<unsigned int>("v", as_uint)) << c.json;
        EXPECT_EQ(c.found, message.GetNum<unsigned long>("v", as_ulong)) << c.json;
        EXPECT_EQ(c.found, message.GetNum<double>("v", as_double)) << c.json;
        EXPECT_EQ(c.as_int, as_int) << c.json;
        EXPECT_EQ(c.as_long, as_long) << c.json;
        EXPECT_EQ(c.as_uint, as_uint) << c.json;
        EXPECT_EQ(c.as_ulong, as_ulong) << c.json;
        // Compares within a few units in the last place, since values such as 7.9 have no exact
        // binary form.
        EXPECT_DOUBLE_EQ(c.as_double, as_double) << c.json;
    }
    OzmJsonMessage message;
    // A missing key in an object behaves like a member of the wrong type: false, and the output
    // keeps its value.
    int missing = 3;
    ASSERT_TRUE(message.Load("{}"));
    EXPECT_FALSE(message.GetNum<int>("v", missing));
    EXPECT_EQ(3, missing);
}

TEST(OzmJsonMessageTest, PutNumWritesDecimalStrings) {
    OzmJsonMessage message;
    message.PutNum<int>("int", -5);
    message.PutNum<long>("long", kLongMin);
    message.PutNum<unsigned int>("uint", kUintMax);
    message.PutNum<unsigned long>("ulong", kUlongMax);
    // Doubles are written with six significant digits and without trailing zeros: 0.1234567
    // becomes 0.123457, 1234.5678 becomes 1234.57, and 10000000 switches to the exponent form
    // 1e+07. Digits beyond the sixth are lost, so unlike the integers a double need not read back
    // as it was put.
    message.PutNum<double>("d_two", 2.0);
    message.PutNum<double>("d_small", 0.1234567);
    message.PutNum<double>("d_half", 0.5);
    message.PutNum<double>("d_mid", 1234.5678);
    message.PutNum<double>("d_big", 10000000.0);
    EXPECT_EQ(Styled("{\n"
                     ">\"d_big\" : \"1e+07\",\n"
                     ">\"d_half\" : \"0.5\",\n"
                     ">\"d_mid\" : \"1234.57\",\n"
                     ">\"d_small\" : \"0.123457\",\n"
                     ">\"d_two\" : \"2\",\n"
                     ">\"int\" : \"-5\",\n"
                     ">\"long\" : \"-9223372036854775808\",\n"
                     ">\"uint\" : \"4294967295\",\n"
                     ">\"ulong\" : \"18446744073709551615\"\n"
                     "}\n"),
              SaveOf(message));
    // Every extreme reads back as written.
    unsigned long ulong_back = 0;
    long long_back = 0;
    ASSERT_TRUE(message.GetNum<unsigned long>("ulong", ulong_back));
    ASSERT_TRUE(message.GetNum<long>("long", long_back));
    EXPECT_EQ(kUlongMax, ulong_back);
    EXPECT_EQ(kLongMin, long_back);
}

TEST(OzmJsonMessageTest, SetterReplacesAMemberOfAnotherType) {
    OzmJsonMessage message;
    ASSERT_TRUE(message.Load("{\"a\":[1,2],\"b\":{\"c\":1}}"));
    // The whole member is replaced, not merged: the array becomes the string "3" and the object
    // becomes a bare true, because PutBool, unlike PutNum, writes no quotes.
    message.PutNum<int>("a", 3);
    message.PutBool("b", true);
    EXPECT_EQ(Styled("{\n>\"a\" : \"3\",\n>\"b\" : true\n}\n"), SaveOf(message));
}
