// Hostile input for every class that loads peer text: each key of a valid
// text replaced by values of every JSON type (and deleted), nested members and
// list elements likewise, and whole texts that are not messages at all.
// Nothing may throw or trip a sanitizer; a text that cannot be used is a
// failed Load, decided by the key's kind alone.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_json_message.h"
#include "protocol_test_util.h"

using namespace cdp;
using ozm::OzmAckMsg;
using ozm::OzmCtrlMessage;
using ozm::OzmJsonMessage;
using protocol_test::Parse;
using protocol_test::QuietTraces;

namespace {

// How a message reads one of its top-level keys.
enum Kind {
    kRequiredNumber,  // string, integer or floating value, else Load fails
    kRequiredBool,    // JSON boolean, else Load fails
    kRequiredObject,  // object whose members are read as text
    kRequiredList,    // array whose elements are objects (or null) read as text
    kOptionalList,    // as kRequiredList when it is an array, ignored otherwise
    kOptional,        // any value loads (a fallback replaces what is unusable)
};

struct Subject {
    const char* name;
    std::function<std::unique_ptr<OzmJsonMessage>()> make;
    const char* valid;  // compact valid text of the message
    std::map<std::string, Kind> keys;
};

template <typename Msg>
std::function<std::unique_ptr<OzmJsonMessage>()> Maker() {
    return []() { return std::unique_ptr<OzmJsonMessage>(new Msg()); };
}

const std::map<std::string, Kind> kCtrlKeys = {
    {"sequence", kOptional}, {"control_type", kRequiredNumber}, {"control_code", kRequiredNumber},
    {"user_uuid", kOptional}, {"task_id", kOptional},           {"is_force", kOptional},
};
const std::map<std::string, Kind> kAckKeys = {
    {"sequence", kOptional}, {"error_code", kRequiredNumber}, {"operation_id", kOptional}, {"data", kOptional},
};

std::map<std::string, Kind> Plus(std::map<std::string, Kind> base, const std::map<std::string, Kind>& more) {
    for (const auto& entry : more) base[entry.first] = entry.second;
    return base;
}

#define CTRL_HEAD \
    "\"sequence\":\"9\",\"control_type\":\"0\",\"control_code\":\"2\",\"user_uuid\":\"u\",\"task_id\":\"7\",\"is_force\":\"0\""
#define ACK_HEAD "\"sequence\":\"9\",\"error_code\":\"0\",\"operation_id\":\"-1\",\"data\":\"\""
#define START_KEYS                                                                                          \
    ",\"client_uuid\":\"c\",\"task_type\":\"1\",\"task_mode\":\"1\",\"object_type\":\"1\",\"module_type\":\"8\"," \
    "\"break_point\":{\"volume_name\":\"/dev/sda1\",\"offset\":\"4096\"},\"start_time\":\"1\","                  \
    "\"storage_path\":\"/s\",\"storage_server_ip\":\"10.0.0.2\",\"storage_server_port\":\"9002\""

std::vector<Subject> Subjects() {
    const std::map<std::string, Kind> start_keys = Plus(
        kCtrlKeys, {{"client_uuid", kOptional}, {"task_type", kRequiredNumber}, {"task_mode", kRequiredNumber},
                    {"object_type", kRequiredNumber}, {"module_type", kRequiredNumber}, {"break_point", kRequiredObject},
                    {"start_time", kOptional}, {"storage_path", kOptional}, {"storage_server_ip", kOptional},
                    {"storage_server_port", kOptional}});
    return {
        {"control header", Maker<OzmCtrlMessage>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"acknowledgement", Maker<OzmAckMsg>(), "{" ACK_HEAD "}", kAckKeys},
        {"handshake", Maker<WardlenHandshakeMsg>(),
         "{\"sequence\":\"1\",\"client_uuid\":\"c\",\"client_name\":\"n\",\"cache_volume\":\"v\",\"first_connection\":true}",
         {{"sequence", kOptional}, {"client_uuid", kOptional}, {"client_name", kOptional}, {"cache_volume", kOptional},
          {"first_connection", kRequiredBool}}},
        {"handshake acknowledgement", Maker<CdpMsgAgentHandshakeAck>(), "{" ACK_HEAD ",\"server_status\":\"0\"}",
         Plus(kAckKeys, {{"server_status", kOptional}})},
        {"start order", Maker<CdpMsgC2AStartTask>(), "{" CTRL_HEAD START_KEYS "}", start_keys},
        {"backup order", Maker<CdpMsgC2AStartBackupTask>(),
         "{" CTRL_HEAD START_KEYS ",\"is_cdp\":true,\"volumes\":[{\"volume_name\":\"a\"},{\"volume_name\":\"b\"}]}",
         Plus(start_keys, {{"is_cdp", kRequiredBool}, {"volumes", kRequiredList}})},
        {"recovery order", Maker<CdpMsgC2AStartRecoverTask>(),
         "{" CTRL_HEAD START_KEYS
         ",\"recover_type\":\"1\",\"target_name\":\"t\",\"rebuild_flag\":\"1\","
         "\"volumes\":[{\"target_volume\":\"/dev/sdc1\",\"data_source_path\":\"v1\"}],"
         "\"recovery_disk_list\":[{\"source_disk_name\":\"/dev/sda\",\"target_disk_name\":\"/dev/sdc\"}]}",
         Plus(start_keys, {{"recover_type", kOptional}, {"target_name", kOptional}, {"rebuild_flag", kRequiredNumber},
                           {"volumes", kRequiredList}, {"recovery_disk_list", kRequiredList}})},
        {"stop order", Maker<CdpMsgC2AStopTask>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"finish report", Maker<CdpMsgA2CFinishTask>(), "{" CTRL_HEAD ",\"error_code\":\"0\"}",
         Plus(kCtrlKeys, {{"error_code", kRequiredNumber}})},
        {"transfer fault", Maker<CdpMsgA2CNotifyRtTransFault>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"monitor fault", Maker<CdpMsgA2CNotifyRtMonitorFault>(), "{" CTRL_HEAD ",\"error_code\":\"7012\"}",
         Plus(kCtrlKeys, {{"error_code", kRequiredNumber}})},
        {"progress", Maker<CdpMsgA2CProgress>(),
         "{\"task_id\":\"3\",\"cur_volume\":\"/dev/sda1\",\"speed\":\"12.5\",\"offset\":\"1048576\"}",
         {{"task_id", kRequiredNumber}, {"cur_volume", kOptional}, {"speed", kOptional}, {"offset", kOptional}}},
        {"start acknowledgement", Maker<CdpMsgStartTaskAck>(), "{" ACK_HEAD ",\"start_time\":\"1700000000\"}",
         Plus(kAckKeys, {{"start_time", kOptional}})},
        {"data-link start", Maker<CdpMsgA2DStartTask>(),
         "{" CTRL_HEAD
         ",\"task_type\":\"1\",\"task_mode\":\"1\",\"is_cdp\":false,\"module_type\":\"8\",\"kernel_link\":false,"
         "\"object_type\":\"0\",\"start_time\":\"1\",\"client_kernel_version\":\"199168\",\"storage_path\":\"/s\","
         "\"partition_info\":\"{}\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},"
         "\"volumes\":[{\"vol_name\":\"/dev/sda1\",\"vol_size\":\"1073741824\"}]}",
         Plus(kCtrlKeys, {{"task_type", kRequiredNumber}, {"task_mode", kRequiredNumber}, {"is_cdp", kRequiredBool},
                          {"module_type", kRequiredNumber}, {"kernel_link", kRequiredBool},
                          {"object_type", kRequiredNumber}, {"start_time", kOptional},
                          {"client_kernel_version", kOptional}, {"storage_path", kOptional},
                          {"partition_info", kOptional}, {"break_point", kRequiredObject},
                          {"volumes", kOptionalList}})},
        {"data-link start acknowledgement", Maker<CdpMsgA2DStartTaskAck>(), "{" ACK_HEAD ",\"partition_info\":\"{}\"}",
         Plus(kAckKeys, {{"partition_info", kOptional}})},
        {"data-link finish", Maker<CdpMsgA2DFinishTask>(), "{" CTRL_HEAD ",\"error_code\":\"0\"}",
         Plus(kCtrlKeys, {{"error_code", kRequiredNumber}})},
        {"transfer request", Maker<CdpMsgA2DStartTrans>(),
         "{" CTRL_HEAD ",\"volume_path\":\"v1\",\"offset\":\"0\",\"local_vol_size\":\"10737418240\"}",
         Plus(kCtrlKeys, {{"volume_path", kOptional}, {"offset", kOptional}, {"local_vol_size", kOptional}})},
    };
}

// Values of every JSON type, with the extremes of each.
std::vector<Json::Value> HostileValues() {
    std::vector<Json::Value> values;
    values.push_back(Json::Value(Json::arrayValue));
    values.push_back(Parse("[1,\"x\"]"));
    values.push_back(Parse("[[[]]]"));
    values.push_back(Parse("[{}]"));
    values.push_back(Parse("[null]"));
    values.push_back(Json::Value(Json::objectValue));
    values.push_back(Parse("{\"a\":{\"b\":[]}}"));
    values.push_back(Json::Value(true));
    values.push_back(Json::Value(false));
    values.push_back(Json::Value());
    values.push_back(Json::Value(""));
    values.push_back(Json::Value("abc"));
    values.push_back(Json::Value("-1"));
    values.push_back(Json::Value("99999999999999999999999"));
    values.push_back(Json::Value("1e300"));
    values.push_back(Json::Value("\xff\xfe\xc3"));
    values.push_back(Json::Value(std::string("a\0b", 3)));
    values.push_back(Json::Value(0));
    values.push_back(Json::Value(-1));
    values.push_back(Json::Value(1.5));
    values.push_back(Json::Value(-7.9));
    values.push_back(Json::Value(1e300));
    values.push_back(Json::Value(-1e300));
    values.push_back(Json::Value(18446744073709551616.0));
    values.push_back(Json::Value(static_cast<Json::UInt64>(std::numeric_limits<uint64_t>::max())));
    values.push_back(Json::Value(static_cast<Json::Int64>(std::numeric_limits<int64_t>::min())));
    values.push_back(Json::Value(static_cast<Json::Int64>(4294967297LL)));
    values.push_back(Json::Value(static_cast<Json::Int64>(-2147483649LL)));
    return values;
}

// Compact text that keeps the bytes of strings as they are, so invalid UTF-8
// reaches the parser unchanged.
std::string Raw(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool IsNumber(const Json::Value& v) { return v.isString() || v.isInt64() || v.isUInt64() || v.isDouble(); }

// An element (or "break_point") is read member by member as text; members the
// message does not read do not matter.
bool ElementReadable(const Json::Value& element, const std::vector<std::string>& read_members) {
    if (element.isNull()) return true;
    if (!element.isObject()) return false;
    for (const std::string& name : read_members) {
        const Json::Value* member = element.find(name.data(), name.data() + name.size());
        if (member != nullptr && (member->isArray() || member->isObject())) return false;
    }
    return true;
}

bool ListReadable(const Json::Value& list, const std::vector<std::string>& read_members) {
    for (const Json::Value& element : list) {
        if (!ElementReadable(element, read_members)) return false;
    }
    return true;
}

// The members a message reads from the object or the list elements under a
// key: those of the valid text.
std::vector<std::string> ReadMembers(const Json::Value& valid_member) {
    if (valid_member.isObject()) return valid_member.getMemberNames();
    if (valid_member.isArray() && !valid_member.empty()) return valid_member[0].getMemberNames();
    return {};
}

// Whether a valid text with a key of this kind replaced by `value` must load.
bool ExpectedLoad(Kind kind, const Json::Value& value, const std::vector<std::string>& read_members) {
    switch (kind) {
        case kRequiredNumber: return IsNumber(value);
        case kRequiredBool: return value.isBool();
        case kRequiredObject: return value.isObject() && ElementReadable(value, read_members);
        case kRequiredList: return value.isArray() && ListReadable(value, read_members);
        case kOptionalList: return !value.isArray() || ListReadable(value, read_members);
        case kOptional: return true;
    }
    return false;
}

bool ExpectedLoadWithoutKey(Kind kind) { return kind == kOptionalList || kind == kOptional; }

// Loads the text into a new message and into one that already holds the valid
// text; both must agree, neither may throw, and what is saved afterwards must
// be a JSON object again.
bool LoadBoth(const Subject& subject, const std::string& text, const std::string& what) {
    std::unique_ptr<OzmJsonMessage> fresh = subject.make();
    std::unique_ptr<OzmJsonMessage> used = subject.make();
    EXPECT_TRUE(used->Load(subject.valid)) << subject.name;
    bool fresh_result = false;
    bool used_result = false;
    EXPECT_NO_THROW(fresh_result = fresh->Load(text)) << subject.name << ": " << what;
    EXPECT_NO_THROW(used_result = used->Load(text)) << subject.name << ": " << what;
    EXPECT_EQ(fresh_result, used_result) << subject.name << ": " << what;
    for (OzmJsonMessage* message : {fresh.get(), used.get()}) {
        std::string saved;
        bool save_result = false;
        EXPECT_NO_THROW(save_result = message->Save(saved)) << subject.name << ": " << what;
        EXPECT_TRUE(save_result);
        EXPECT_TRUE(Parse(saved).isObject()) << subject.name << ": " << what;
    }
    return fresh_result;
}

const std::vector<Subject>& AllSubjects() {
    static const std::vector<Subject> subjects = Subjects();
    return subjects;
}

// One run per loadable class, named after it.
class MessageHostileTest : public ::testing::TestWithParam<size_t> {
protected:
    const Subject& subject() const { return AllSubjects()[GetParam()]; }
    QuietTraces _quiet;
};

std::string SubjectName(const ::testing::TestParamInfo<size_t>& info) {
    std::string name;
    bool upper = true;
    for (const char* p = AllSubjects()[info.param].name; *p != '\0'; ++p) {
        if (!isalnum(static_cast<unsigned char>(*p))) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(toupper(static_cast<unsigned char>(*p))) : *p;
        upper = false;
    }
    return name;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(EveryLoadableClass, MessageHostileTest, ::testing::Range<size_t>(0, AllSubjects().size()),
                         SubjectName);

TEST_P(MessageHostileTest, TopLevelKeysOfEveryType) {
    const std::vector<Json::Value> values = HostileValues();
    const Subject& subject = this->subject();
    const Json::Value valid = Parse(subject.valid);
    ASSERT_TRUE(LoadBoth(subject, subject.valid, "valid text")) << subject.name;
    // The table covers every key of the valid text.
    ASSERT_EQ(subject.keys.size(), valid.size()) << subject.name;
    for (const auto& entry : subject.keys) {
        const std::string& key = entry.first;
        ASSERT_TRUE(valid.isMember(key)) << subject.name << ": " << key;
        for (const Json::Value& value : values) {
            Json::Value mutated = valid;
            mutated[key] = value;
            const std::string text = Raw(mutated);
            EXPECT_EQ(ExpectedLoad(entry.second, value, ReadMembers(valid[key])),
                      LoadBoth(subject, text, key + " = " + text))
                << subject.name << ": " << key << " = " << Raw(value);
        }
        Json::Value without = valid;
        without.removeMember(key);
        EXPECT_EQ(ExpectedLoadWithoutKey(entry.second), LoadBoth(subject, Raw(without), "without " + key))
            << subject.name << ": without " << key;
    }
}

TEST_P(MessageHostileTest, NestedMembersAndListElements) {
    const std::vector<Json::Value> values = HostileValues();
    const Subject& subject = this->subject();
    const Json::Value valid = Parse(subject.valid);
    for (const auto& entry : subject.keys) {
        const std::string& key = entry.first;
        if (entry.second == kRequiredObject) {
            for (const std::string& member : valid[key].getMemberNames()) {
                for (const Json::Value& value : values) {
                    Json::Value mutated = valid;
                    mutated[key][member] = value;
                    const bool expected = !value.isArray() && !value.isObject();
                    EXPECT_EQ(expected, LoadBoth(subject, Raw(mutated), key + "." + member))
                        << subject.name << ": " << key << "." << member << " = " << Raw(value);
                }
                Json::Value without = valid;
                without[key].removeMember(member);
                EXPECT_TRUE(LoadBoth(subject, Raw(without), key + " without " + member)) << subject.name;
            }
        }
        if (entry.second != kRequiredList && entry.second != kOptionalList) continue;
        const Json::Value& list = valid[key];
        ASSERT_TRUE(list.isArray() && !list.empty()) << subject.name << ": " << key;
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            for (const Json::Value& value : values) {
                Json::Value mutated = valid;
                mutated[key][i] = value;
                EXPECT_EQ(ElementReadable(value, ReadMembers(list)), LoadBoth(subject, Raw(mutated), key + " element"))
                    << subject.name << ": " << key << "[" << i << "] = " << Raw(value);
            }
            for (const std::string& member : list[i].getMemberNames()) {
                for (const Json::Value& value : values) {
                    Json::Value mutated = valid;
                    mutated[key][i][member] = value;
                    const bool expected = !value.isArray() && !value.isObject();
                    EXPECT_EQ(expected, LoadBoth(subject, Raw(mutated), key + " member " + member))
                        << subject.name << ": " << key << "[" << i << "]." << member << " = " << Raw(value);
                }
                Json::Value without = valid;
                without[key][i].removeMember(member);
                EXPECT_TRUE(LoadBoth(subject, Raw(without), key + " element without " + member))
                    << subject.name;
            }
            Json::Value shorter = valid;
            Json::Value removed;
            shorter[key].removeIndex(i, &removed);
            EXPECT_TRUE(LoadBoth(subject, Raw(shorter), key + " element removed")) << subject.name;
        }
    }
}

TEST_P(MessageHostileTest, WholeTextsThatAreNoMessage) {
    auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    std::string deep_objects;
    for (int i = 0; i < 1001; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(1001, '}');
    const std::string bad_texts[] = {
        "",
        " \r\n",
        "null",
        "[]",
        "[{\"control_type\":\"0\",\"control_code\":\"1\",\"error_code\":\"0\"}]",
        "\"{}\"",
        "42",
        "-1e300",
        "true",
        "{",
        "}",
        "{\"a\"}",
        "{\"a\":1e400}",
        "{\"a\":-1e400}",
        "{\"a\":NaN}",
        "{\"a\":Infinity}",
        "{'a':1}",
        deep(1001),
        deep_objects,
        std::string(200000, '['),
        std::string(200000, '{'),
        "\xff\xfe{}",
        "{\"control_type\":\"0\",\"control_code\":\"1\",\"error_code\":\"0\",\xff:1}",
        "{\"control_type\":\"0\",\"control_code\":\"1\",\"error_code\":\"0\",\"x\":\"\\ud800\\u\"}",
    };
    const Subject& subject = this->subject();
    std::unique_ptr<OzmJsonMessage> original = subject.make();
    ASSERT_TRUE(original->Load(subject.valid));
    std::string before;
    ASSERT_TRUE(original->Save(before));

    std::vector<std::string> texts(std::begin(bad_texts), std::end(bad_texts));
    texts.push_back(std::string("\0{}", 3));
    // Every cut of a valid text before its closing brace.
    const std::string valid(subject.valid);
    for (size_t n = 0; n + 1 < valid.size(); ++n) texts.push_back(valid.substr(0, n));
    // A valid text with a value nested beyond the limit.
    texts.push_back(valid.substr(0, valid.size() - 1) + ",\"deep\":" + deep(1000) + "}");

    for (const std::string& text : texts) {
        std::unique_ptr<OzmJsonMessage> message = subject.make();
        ASSERT_TRUE(message->Load(subject.valid));
        bool loaded = true;
        EXPECT_NO_THROW(loaded = message->Load(text)) << subject.name;
        EXPECT_FALSE(loaded) << subject.name << ": " << text.substr(0, 80);
        std::string after;
        EXPECT_NO_THROW(message->Save(after));
        // The message still holds what it held before the bad text.
        EXPECT_EQ(before, after) << subject.name << ": " << text.substr(0, 80);
    }

    // Deep but within the limit, under a key nobody reads: harmless.
    std::unique_ptr<OzmJsonMessage> message = subject.make();
    EXPECT_TRUE(message->Load(valid.substr(0, valid.size() - 1) + ",\"deep\":" + deep(998) + "}")) << subject.name;
    // Text after the complete object, including the NUL a C sender adds.
    EXPECT_TRUE(message->Load(valid + std::string("\0", 1))) << subject.name;
    EXPECT_TRUE(message->Load(valid + " trailing {[")) << subject.name;
}
