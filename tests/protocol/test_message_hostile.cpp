// Hostile input for every class that loads peer text: each key of a valid
// text replaced by values of every JSON type (and deleted), nested members and
// list elements likewise, and whole texts that are not messages at all.
// Nothing may throw or trip a sanitizer; a text that cannot be used is a
// failed Load, decided by the key's kind alone.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_c2d_message.h"
#include "protocol/json_message/cdp/cdp_history_message.h"
#include "protocol/json_message/cdp/cdp_json_message.h"
#include "protocol/json_message/cdp/cdp_web_message.h"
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
    // A string counts whatever it holds, so "abc" and the empty string are expected to load just
    // like 1.5 or 1e300. Booleans, null, arrays and objects fail, and so does a missing key.
    kRequiredNumber,  // string, integer or floating value, else Load fails
    // The type alone decides: the string "1" and the number 0 fail, while true and false load.
    kRequiredBool,    // JSON boolean, else Load fails
    // The key must be there and null does not pass for an object, unlike null as a list element.
    // An empty object loads when its members are kText, because those may be missing.
    kRequiredObject,  // object whose members are read as text
    // An empty array loads, since there is no element that could fail. One unreadable element
    // fails the whole text.
    kRequiredList,    // array whose elements are objects (or null) read as text
    // Being optional covers a missing key and a value of another type, but not bad content: the
    // string "abc" is ignored, while [1,"x"] fails because 1 is neither an object nor null.
    kOptionalList,    // as kRequiredList when it is an array, ignored otherwise
    kOptional,        // any value loads (a fallback replaces what is unusable)
    // At the top level this gives the same expectation as kOptional. The difference is that
    // NestedMembersAndListElements also walks the members of such a key.
    kOptionalObject,  // any value loads; the members of an object are read
};

// How a message reads a member of a nested object or list element.
enum MemberKind {
    // The default for a member without an entry in Subject::members, see KindOf.
    kText,         // string, number, boolean, null or missing; no array or object
    // The member must be present. Null, booleans and 1.5 fail, as does 4294967297; -1 loads, and
    // so does a string such as "abc".
    kIntStrict,    // integral number in the signed 32-bit range, or a string
    kIntFallback,  // anything (a fallback replaces what is unusable)
    // Strings fail here although kIntStrict takes them, and fractions load although kIntStrict
    // refuses them: 1.5 is within the range, "-1" is not a number.
    kInt32,        // missing, null, boolean, or a number within the signed 32-bit range
    // The lower bound is zero, so -1 and -7.9 fail while 1.5 and 4294967295 load.
    kUInt32,       // missing, null, boolean, or a number within the unsigned 32-bit range
    // A number outside the 32-bit range still loads, because it then counts as text. Arrays and
    // objects are what fails.
    kIdOrText,     // an integral signed 32-bit number, else as kText
    kTextArray,    // not an array, or an array whose elements follow kText
};

// One row of the test table: how to create a message, a text it accepts, and the rules from which
// the tests derive whether a changed text must load. The rows are aggregates filled by position,
// so a new field belongs at the end with a default, or each row after it shifts.
struct Subject {
    // Also the source of the test's name through SubjectName, so two rows must still differ once
    // spaces and punctuation are dropped.
    const char* name;
    // Gives a new object on each call and hands ownership to the caller. The tests need several
    // independent messages of the same class, both empty ones and ones that already hold a text.
    std::function<std::unique_ptr<OzmJsonMessage>()> make;
    // Must end in its closing brace with nothing after it: WholeTextsThatAreNoMessage drops the
    // last character and appends another member there. Elements of one list must share their
    // member names, because ReadMembers looks at the first element only.
    const char* valid;  // compact valid text of the message
    // Must name exactly the top-level keys of the valid text; TopLevelKeysOfEveryType stops on a
    // difference in either direction.
    std::map<std::string, Kind> keys;
    // Kinds of members of nested objects and list elements, by top-level
    // key and member name; members not listed are kText.
    std::map<std::string, std::map<std::string, MemberKind>> members = {};
    // Relaxes one check in LoadBoth: a message that has not loaded anything yet may then save null
    // instead of an object.
    bool echoes_root = false;  // Save writes the document as it stands
    // Makes WholeTextsThatAreNoMessage ask the parser for the verdict, so a text such as 42 or []
    // is expected to load for these rows and to fail for the others.
    bool any_root = false;     // every text that parses loads
};

// Wraps the construction of one concrete class behind the common base, so rows of different
// classes fit in one vector. Msg needs a default constructor and must derive from OzmJsonMessage.
template <typename Msg>
std::function<std::unique_ptr<OzmJsonMessage>()> Maker() {
    return []() { return std::unique_ptr<OzmJsonMessage>(new Msg()); };
}

// The kinds for the six keys of CTRL_HEAD. The two belong together: a key added to one and not to
// the other fails the size check in each row that uses them.
const std::map<std::string, Kind> kCtrlKeys = {
    {"sequence", kOptional}, {"control_type", kRequiredNumber}, {"control_code", kRequiredNumber},
    {"user_uuid", kOptional}, {"task_id", kOptional},           {"is_force", kOptional},
};
// The kinds for the four keys of ACK_HEAD, to be changed together with it.
const std::map<std::string, Kind> kAckKeys = {
    {"sequence", kOptional}, {"error_code", kRequiredNumber}, {"operation_id", kOptional}, {"data", kOptional},
};

// Takes the base by value and changes that copy, so the shared key tables stay as they are. An
// entry in `more` replaces one of the same name in the base.
std::map<std::string, Kind> Plus(std::map<std::string, Kind> base, const std::map<std::string, Kind>& more) {
    for (const auto& entry : more) base[entry.first] = entry.second;
    return base;
}

// Has no braces and no comma at the ends, so that a row can close it at once or continue with its
// own members. Neighbouring string literals are joined at compile time, which is why valid can
// remain a plain const char*.
#define CTRL_HEAD \
    "\"sequence\":\"9\",\"control_type\":\"0\",\"control_code\":\"2\",\"user_uuid\":\"u\",\"task_id\":\"7\",\"is_force\":\"0\""
#define ACK_HEAD "\"sequence\":\"9\",\"error_code\":\"0\",\"operation_id\":\"-1\",\"data\":\"\""
// Begins with a comma because it follows CTRL_HEAD. Its ten keys are matched by those added in
// start_keys, which makes sixteen together with the header.
#define START_KEYS                                                                                          \
    ",\"client_uuid\":\"c\",\"task_type\":\"1\",\"task_mode\":\"1\",\"object_type\":\"1\",\"module_type\":\"8\"," \
    "\"break_point\":{\"volume_name\":\"/dev/sda1\",\"offset\":\"4096\"},\"start_time\":\"1\","                  \
    "\"storage_path\":\"/s\",\"storage_server_ip\":\"10.0.0.2\",\"storage_server_port\":\"9002\""

// Builds the first half of the table. A row lists the keys of its head through Plus and then adds
// its own, in the text and in the map alike; the order within the map has no effect.
std::vector<Subject> Subjects() {
    // Shared by the start, backup and recovery orders, whose texts all contain START_KEYS. The
    // data-link start spells out its own keys because its set differs.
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

// The argument must be a string literal, since it is joined with its neighbours: CREATE_KEYS("1")
// yields "object_type":"1". The preprocessor does not replace names inside literals, so the key
// object_type in the text stays intact although the parameter has the same name.
#define CREATE_KEYS(object_type)                                                                              \
    ",\"task_name\":\"it's\",\"task_type\":\"1\",\"start_time\":\"5\",\"strategy_id\":\"2\","                        \
    "\"object_type\":\"" object_type "\",\"module_type_params\":\"8\",\"is_cdp_enable\":\"1\""

// The management family, the task-history attributes and the data-node
// orders and answers.
std::vector<Subject> MoreSubjects() {
    // The kinds for CTRL_HEAD followed by CREATE_KEYS, thirteen keys in all, shared by the two
    // create requests.
    const std::map<std::string, Kind> create_keys =
        Plus(kCtrlKeys, {{"task_name", kOptional}, {"task_type", kRequiredNumber}, {"start_time", kOptional},
                         {"strategy_id", kOptional}, {"object_type", kOptional}, {"module_type_params", kOptional},
                         {"is_cdp_enable", kRequiredNumber}});
    // No key here is required. The source_devices array is kOptional rather than a list kind, so
    // its elements are not varied one by one and any value in its place must load.
    const std::map<std::string, Kind> history_keys = {
        {"source_ip", kOptional}, {"object_type", kOptional}, {"source_devices", kOptional}};
    std::vector<Subject> subjects = {
        {"create-task acknowledgement", Maker<CdpMsgCreateTaskAck>(), "{" ACK_HEAD ",\"task_id\":\"12\"}",
         Plus(kAckKeys, {{"task_id", kOptional}})},
        {"refresh-task request", Maker<CdpWebMsgRefreshTask>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"create-backup request", Maker<CdpWebMsgCreateBackupTask>(),
         "{" CTRL_HEAD CREATE_KEYS("0") ",\"client_uuid\":\"c\",\"storage_uuid\":\"s\",\"is_dedup\":\"0\","
         "\"reserve_strategy\":{\"type\":1,\"number\":30},\"volumes\":[{\"volume_id\":3},{\"volume_id\":\"4\"}]}",
         Plus(create_keys, {{"client_uuid", kOptional}, {"storage_uuid", kOptional}, {"is_dedup", kRequiredNumber},
                            {"reserve_strategy", kOptionalObject}, {"volumes", kRequiredList}}),
         {{"reserve_strategy", {{"type", kIntFallback}, {"number", kIntFallback}}},
          {"volumes", {{"volume_id", kIntStrict}}}}},
        {"create-recovery request", Maker<CdpWebMsgCreateRecoverTask>(),
         "{" CTRL_HEAD CREATE_KEYS("1") ",\"recovery_type\":\"1\",\"backup_client_uuid\":\"b\","
         "\"time_point\":\"4294967295\",\"recover_client_uuid\":\"r\",\"rebuild_flag\":\"0\","
         "\"volumes\":[{\"backup_volume\":1,\"backup_volume_name\":\"/dev/sda1\",\"backup_volume_size\":\"5000000000\","
         "\"recover_volume\":2,\"recover_volume_name\":\"/dev/sdb1\"}],"
         "\"recovery_disk_list\":[{\"source_disk_name\":\"/dev/sda\",\"target_disk_name\":\"/dev/sdb\"}]}",
         Plus(create_keys, {{"recovery_type", kRequiredNumber}, {"backup_client_uuid", kOptional},
                            {"time_point", kRequiredNumber}, {"recover_client_uuid", kOptional},
                            {"rebuild_flag", kRequiredNumber}, {"volumes", kRequiredList},
                            {"recovery_disk_list", kRequiredList}}),
         {{"volumes", {{"backup_volume", kIntStrict}, {"recover_volume", kIntStrict}}}}},
        {"delete-task request", Maker<CdpWebMsgDeleteTask>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"start request", Maker<CdpWebMsgStartTask>(), "{" CTRL_HEAD ",\"task_mode\":\"1\",\"user_name\":\"u\"}",
         Plus(kCtrlKeys, {{"task_mode", kOptional}, {"user_name", kOptional}})},
        {"stop request", Maker<CdpWebMsgStopTask>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"status query", Maker<CdpWebMsgQueryTaskStatus>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"status answer", Maker<CdpWebMsgQueryTaskStatusAck>(),
         "{" ACK_HEAD ",\"task_id\":\"7\",\"status\":\"2\",\"error_time\":\"3000000000\"}",
         Plus(kAckKeys, {{"task_id", kOptional}, {"status", kOptional}, {"error_time", kOptional}})},
        {"details query", Maker<CdpWebMsgQueryTaskDetails>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"details answer", Maker<CdpWebMsgQueryTaskDetailsAck>(),
         "{" ACK_HEAD ",\"task_id\":\"7\",\"client_uuid\":\"c\",\"task_volumes\":[{\"volume_name\":\"v\","
         "\"image_volume_path\":\"/i\",\"disk_name\":\"sda\",\"target_volume_id\":4,"
         "\"access_path_list\":[\"/mnt/a\",\"/mnt/b\"]}]}",
         Plus(kAckKeys, {{"task_id", kOptional}, {"client_uuid", kOptional}, {"task_volumes", kOptionalList}}),
         {{"task_volumes", {{"target_volume_id", kInt32}, {"access_path_list", kTextArray}}}}},
        {"storage motion", Maker<CdpWebNotifyStorageMotion>(),
         "{" CTRL_HEAD ",\"dest_client_uuid\":\"d\",\"storage_list\":[{\"serial\":\"S1\"},{\"serial\":\"S2\"}]}",
         Plus(kCtrlKeys, {{"dest_client_uuid", kOptional}, {"storage_list", kOptionalList}})},
        {"refresh-backup-point request", Maker<CdpWebMsgRefreshBackupPoint>(),
         "{" CTRL_HEAD ",\"backup_point_id\":\"9\"}", Plus(kCtrlKeys, {{"backup_point_id", kOptional}})},
        {"delete-backup-points request", Maker<CdpWebMsgDeleteBackupPoint>(),
         "{" CTRL_HEAD ",\"is_commit\":\"1\",\"backup_point_list\":[{\"backup_point_id\":5},{\"backup_point_id\":\"6\"}]}",
         Plus(kCtrlKeys, {{"is_commit", kOptional}, {"backup_point_list", kRequiredList}}),
         {{"backup_point_list", {{"backup_point_id", kIdOrText}}}}, true},
        {"scan-backup-points request", Maker<CdpWebMsgScanBackupPoint>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"history attributes", Maker<CdpHistoryExtendAttrs>(),
         "{\"source_ip\":\"10.0.0.1\",\"object_type\":\"1\",\"source_devices\":[\"/dev/sda\"]}", history_keys, {}, false,
         true},
        {"backup history attributes", Maker<CdpBackupHistoryExtendAttr>(),
         "{\"source_ip\":\"10.0.0.1\",\"object_type\":\"1\",\"source_devices\":[\"/dev/sda\"],"
         "\"extended_attrs\":{\"is_cdp_enabled\":true}}",
         Plus(history_keys, {{"extended_attrs", kOptional}}), {}, false, true},
        {"recovery history attributes", Maker<CdpRecoveryHistoryExtendAttr>(),
         "{\"source_ip\":\"10.0.0.1\",\"object_type\":\"1\",\"source_devices\":[\"/dev/sda\"],"
         "\"extended_attrs\":{\"target_ip\":\"10.0.0.2\",\"recovery_type\":\"1\"},\"target_devices\":[\"/dev/sdb\"]}",
         Plus(history_keys, {{"extended_attrs", kOptional}, {"target_devices", kOptional}}), {}, false, true},
        {"log dump order", Maker<CdpMsgC2DDumpLog>(), "{" CTRL_HEAD ",\"client_uuid\":\"c\",\"start_time\":\"1\"}",
         Plus(kCtrlKeys, {{"client_uuid", kOptional}, {"start_time", kOptional}})},
        {"log dump answer", Maker<CdpMsgC2DDumpLogAck>(),
         "{" ACK_HEAD ",\"task_id\":\"1\",\"finish_time\":\"2\",\"storage_path\":\"/s\",\"log_id\":\"3\","
         "\"parent_log_id\":\"4\",\"log_size\":\"5\"}",
         Plus(kAckKeys, {{"task_id", kRequiredNumber}, {"finish_time", kOptional}, {"storage_path", kOptional},
                         {"log_id", kOptional}, {"parent_log_id", kOptional}, {"log_size", kOptional}})},
        {"log delete order", Maker<CdpMsgC2DDeleteLog>(),
         "{" CTRL_HEAD ",\"client_uuid\":\"c\",\"start_time\":\"1\",\"log_id\":\"2\"}",
         Plus(kCtrlKeys, {{"client_uuid", kOptional}, {"start_time", kRequiredNumber}, {"log_id", kRequiredNumber}})},
        {"backup point refresh order", Maker<CdpMsgC2DRefreshBackupPoint>(),
         "{" CTRL_HEAD ",\"client_uuid\":\"c\",\"start_time\":\"1\",\"storage_path\":\"/s\"}",
         Plus(kCtrlKeys, {{"client_uuid", kOptional}, {"start_time", kOptional}, {"storage_path", kOptional}})},
        {"backup point refresh answer", Maker<CdpMsgC2DRefreshBackupPointAck>(),
         "{" ACK_HEAD ",\"task_id\":\"1\",\"finish_time\":\"2\",\"acc_log_size\":\"-3\",\"vg_free_size\":\"4\"}",
         Plus(kAckKeys, {{"task_id", kRequiredNumber}, {"finish_time", kOptional}, {"acc_log_size", kOptional},
                         {"vg_free_size", kOptional}})},
        {"backup point delete order", Maker<CdpMsgC2DDeleteBackupPoint>(),
         "{" CTRL_HEAD ",\"start_time\":\"1\",\"client_uuid\":\"c\",\"storage_path\":\"/s\","
         "\"volumes\":[{\"volume_name\":\"a\"},{\"volume_name\":\"b\"}]}",
         Plus(kCtrlKeys, {{"start_time", kOptional}, {"client_uuid", kOptional}, {"storage_path", kOptional},
                          {"volumes", kOptionalList}})},
        {"virtual LUN create order", Maker<CdpMsgC2DCreateVirtLun>(),
         "{" CTRL_HEAD ",\"start_time\":\"1\",\"end_time\":\"2\",\"backup_client_uuid\":\"c\",\"storage_path\":\"/s\","
         "\"cdp_enable\":false,\"volumes\":[{\"volume_name\":\"a\",\"volume_size\":\"5000000000\"}]}",
         Plus(kCtrlKeys, {{"start_time", kOptional}, {"end_time", kOptional}, {"backup_client_uuid", kOptional},
                          {"storage_path", kOptional}, {"cdp_enable", kRequiredBool}, {"volumes", kRequiredList}})},
        {"virtual LUN create answer", Maker<CdpMsgC2DCreateVirtLunAck>(),
         "{" ACK_HEAD ",\"task_id\":\"1\",\"virt_lun_list\":[{\"volume_name\":\"a\",\"lun_path\":\"/l\"}]}",
         Plus(kAckKeys, {{"task_id", kRequiredNumber}, {"virt_lun_list", kRequiredList}})},
        {"virtual LUN delete order", Maker<CdpMsgC2DDeleteVirtLun>(),
         "{" CTRL_HEAD ",\"virt_lun_list\":[{\"volume_name\":\"a\",\"lun_path\":\"/l\"}]}",
         Plus(kCtrlKeys, {{"virt_lun_list", kRequiredList}})},
        {"virtual LUN check order", Maker<CdpMsgC2DCheckVirtLun>(), "{" CTRL_HEAD "}", kCtrlKeys},
        {"virtual LUN check answer", Maker<CdpMsgC2DCheckVirtLunAck>(),
         "{" ACK_HEAD ",\"task_id\":\"7\",\"status\":\"2\"}",
         Plus(kAckKeys, {{"task_id", kRequiredNumber}, {"status", kRequiredNumber}})},
        {"deactivation order", Maker<CdpMsgC2DDeactivateLvs>(),
         "{" CTRL_HEAD ",\"lv_list\":[{\"client_uuid\":\"c\",\"backup_time\":3000000000,\"volume_name\":\"a\"}],"
         "\"lun_list\":[{\"task_id\":7,\"time_point\":4294967295,\"volume_name\":\"b\"}]}",
         Plus(kCtrlKeys, {{"lv_list", kOptionalList}, {"lun_list", kOptionalList}}),
         {{"lv_list", {{"backup_time", kUInt32}}}, {"lun_list", {{"task_id", kInt32}, {"time_point", kUInt32}}}}},
        {"iSCSI target create order", Maker<CdpMsgC2DCreateiSCSITarget>(),
         "{" CTRL_HEAD ",\"ip_list\":[{\"ip\":\"10.0.0.1\"}],\"dev_list\":[{\"dev_path\":\"/dev/sdc\"}]}",
         Plus(kCtrlKeys, {{"ip_list", kRequiredList}, {"dev_list", kRequiredList}})},
        {"iSCSI target delete order", Maker<CdpMsgC2DDeleteiSCSITarget>(), "{" CTRL_HEAD "}", kCtrlKeys},
    };
    return subjects;
}

// Values of every JSON type, with the extremes of each.
std::vector<Json::Value> HostileValues() {
    // The same 28 values are used for top-level keys, nested members and list elements; whether
    // one is acceptable depends on the kind in that position. A value added here therefore needs
    // no expectation of its own, as long as the predicates below classify it correctly.
    std::vector<Json::Value> values;
    // Tells the list kinds from the rest: as a list it has no element to fail and loads, whereas
    // for a text member it is an array and fails.
    values.push_back(Json::Value(Json::arrayValue));
    values.push_back(Parse("[1,\"x\"]"));
    values.push_back(Parse("[[[]]]"));
    // An element without members. It loads where all members read are kText, but fails for the
    // volumes of the create-backup request, whose volume_id is kIntStrict and must be present.
    values.push_back(Parse("[{}]"));
    // Expected to behave exactly like [{}], because a null element reads as one without members.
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
    // No valid UTF-8: 0xff and 0xfe occur in no sequence, and 0xc3 opens a two-byte sequence that
    // the closing quote cuts short. As a string it still counts as text and as a number.
    values.push_back(Json::Value("\xff\xfe\xc3"));
    // The explicit length of 3 keeps the byte after the NUL; built from a plain char pointer, the
    // string would end after "a".
    values.push_back(Json::Value(std::string("a\0b", 3)));
    values.push_back(Json::Value(0));
    values.push_back(Json::Value(-1));
    values.push_back(Json::Value(1.5));
    values.push_back(Json::Value(-7.9));
    values.push_back(Json::Value(1e300));
    values.push_back(Json::Value(-1e300));
    // Two to the power of 64, one more than the largest unsigned 64-bit integer, so it fits a
    // double but no integer type.
    values.push_back(Json::Value(18446744073709551616.0));
    values.push_back(Json::Value(static_cast<Json::UInt64>(std::numeric_limits<uint64_t>::max())));
    values.push_back(Json::Value(static_cast<Json::Int64>(std::numeric_limits<int64_t>::min())));
    // Two to the power of 32 plus one. Cut to 32 bits it would become 1 and look valid, so a
    // reader that narrows without a range check shows up here.
    values.push_back(Json::Value(static_cast<Json::Int64>(4294967297LL)));
    // One below the smallest signed 32-bit integer; cut to 32 bits it would turn into 2147483647.
    values.push_back(Json::Value(static_cast<Json::Int64>(-2147483649LL)));
    return values;
}

// Compact text that keeps the bytes of strings as they are, so invalid UTF-8
// reaches the parser unchanged.
std::string Raw(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation puts the text on one line without added white space, like the valid
    // texts in the table.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Looks at the stored type and not at the content of a string. Booleans and null match none of the
// four tests, so they are not numbers here although NumberWithin lets them pass.
bool IsNumber(const Json::Value& v) { return v.isString() || v.isInt64() || v.isUInt64() || v.isDouble(); }

// A JSON number (or null or boolean) whose value lies within [low, high].
bool NumberWithin(const Json::Value& v, double low, double high) {
    // Null and booleans have no range to exceed, so they pass before the bounds are looked at.
    if (v.isNull() || v.isBool()) return true;
    switch (v.type()) {
        // The comparison in double is exact where it matters: integers up to two to the power of
        // 53 have an exact double, far beyond the 32-bit bounds. Thus -2147483649 stays below
        // INT_MIN and 4294967297 stays above UINT_MAX.
        case Json::intValue: return static_cast<double>(v.asInt64()) >= low && static_cast<double>(v.asInt64()) <= high;
        // The lower bound needs no test because both callers pass zero or less, and an unsigned
        // value cannot be below that.
        case Json::uintValue: return static_cast<double>(v.asUInt64()) <= high;
        // Fractions are judged by value and not rounded first: -7.9 lies within the signed range
        // but below the unsigned lower bound of 0.
        case Json::realValue: return v.asDouble() >= low && v.asDouble() <= high;
        default: return false;
    }
}

// Null is text by this rule, which is why a null member and a missing one come out the same for
// kText.
bool IsText(const Json::Value& v) { return !v.isArray() && !v.isObject(); }

// Whether a member of this kind loads; null stands for a missing member.
bool MemberLoads(MemberKind kind, const Json::Value* m) {
    // Each kind returns from its own case and there is no default, so a compiler can warn when a
    // new kind is left out. The return after the switch is reached only by a value outside the
    // enumeration.
    switch (kind) {
        case kText: return m == nullptr || IsText(*m);
        // isInt tests value and range rather than the stored type alone, so an integral double
        // such as 3.0 would pass, while 1.5 and 4294967297 do not.
        case kIntStrict: return m != nullptr && (m->isString() || m->isInt());
        case kIntFallback: return true;
        case kInt32: return m == nullptr || NumberWithin(*m, INT_MIN, INT_MAX);
        case kUInt32: return m == nullptr || NumberWithin(*m, 0, UINT_MAX);
        case kIdOrText: return m == nullptr || m->isInt() || IsText(*m);
        case kTextArray:
            // Anything but an array is ignored by the reader, so it cannot fail the text. The loop
            // after this decides for arrays: [1,"x"] and [null] load, [{}] and [[[]]] fail.
            if (m == nullptr || !m->isArray()) return true;
            for (const Json::Value& element : *m) {
                if (!IsText(element)) return false;
            }
            return true;
    }
    return false;
}

typedef std::map<std::string, MemberKind> MemberKinds;

// Looks the name up without inserting it, so the tables can stay const.
MemberKind KindOf(const MemberKinds& kinds, const std::string& member) {
    const auto it = kinds.find(member);
    return it == kinds.end() ? kText : it->second;
}

// Returns a reference, so a key without an entry needs an object that outlives the call; the
// static empty map serves for that. With it KindOf answers kText for each member.
const MemberKinds& KindsOf(const Subject& subject, const std::string& key) {
    static const MemberKinds none;
    const auto it = subject.members.find(key);
    return it == subject.members.end() ? none : it->second;
}

// An element (or "break_point") is read member by member, each by its kind;
// a null element reads as one without members, and members the message does
// not read do not matter.
bool ElementReadable(const Json::Value& element, const std::vector<std::string>& read_members,
                     const MemberKinds& kinds = MemberKinds()) {
    // Rejects scalars and arrays before any member is looked up, so the code below meets an object
    // or null.
    if (!element.isNull() && !element.isObject()) return false;
    for (const std::string& name : read_members) {
        // find yields a null pointer for a missing member and adds nothing to the element. It is
        // asked only of objects; a null element gets the null pointer for each name, as if all its
        // members were missing.
        const Json::Value* member = element.isObject() ? element.find(name.data(), name.data() + name.size()) : nullptr;
        if (!MemberLoads(KindOf(kinds, name), member)) return false;
    }
    return true;
}

// True for an empty list. With kIntStrict for volume_id, [{"volume_id":3},{}] is unreadable
// because of its second element, even though the first is fine.
bool ListReadable(const Json::Value& list, const std::vector<std::string>& read_members, const MemberKinds& kinds) {
    for (const Json::Value& element : list) {
        if (!ElementReadable(element, read_members, kinds)) return false;
    }
    return true;
}

// The members a message reads from the object or the list elements under a
// key: those of the valid text.
std::vector<std::string> ReadMembers(const Json::Value& valid_member) {
    // For "break_point" this gives offset and volume_name, the members that a replacement object
    // is then checked for. Other members in the replacement have no influence on the result.
    if (valid_member.isObject()) return valid_member.getMemberNames();
    // The first element stands for the whole list, and the emptiness test must come before it is
    // accessed. A list of plain strings falls through to the empty result.
    if (valid_member.isArray() && !valid_member.empty() && valid_member[0].isObject()) {
        return valid_member[0].getMemberNames();
    }
    return {};
}

// Whether a valid text with a key of this kind replaced by `value` must load.
bool ExpectedLoad(Kind kind, const Json::Value& value, const std::vector<std::string>& read_members,
                  const MemberKinds& kinds) {
    // Describes the intended outcome independently of the message classes, so a test compares two
    // separate judgements. For a backup order, "volumes" replaced by [{}] must load, replaced by
    // [1,"x"] or null it must fail.
    switch (kind) {
        case kRequiredNumber: return IsNumber(value);
        case kRequiredBool: return value.isBool();
        case kRequiredObject: return value.isObject() && ElementReadable(value, read_members, kinds);
        case kRequiredList: return value.isArray() && ListReadable(value, read_members, kinds);
        case kOptionalList: return !value.isArray() || ListReadable(value, read_members, kinds);
        case kOptional: return true;
        case kOptionalObject: return true;
    }
    return false;
}

// A missing key and a null value agree for all kinds: required ones fail both ways, optional ones
// load both ways.
bool ExpectedLoadWithoutKey(Kind kind) { return kind == kOptionalList || kind == kOptional || kind == kOptionalObject; }

// Whether the library parses the text at all (any root).
bool ParsesAsJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // The reader reports a syntax error by returning false but throws when the nesting exceeds its
    // limit, so both ways have to end in the same answer.
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// Loads the text into a new message and into one that already holds the valid
// text; both must agree, neither may throw, and what is saved afterwards must
// be a JSON object again.
bool LoadBoth(const Subject& subject, const std::string& text, const std::string& what) {
    // Two messages show whether the result depends on earlier content. Were a key missing from the
    // text filled in from what was loaded before, the used message would accept what the fresh one
    // refuses.
    std::unique_ptr<OzmJsonMessage> fresh = subject.make();
    std::unique_ptr<OzmJsonMessage> used = subject.make();
    EXPECT_TRUE(used->Load(subject.valid)) << subject.name;
    // False beforehand, so a Load that throws is recorded as a failed one and the code can go on
    // to report the rest.
    bool fresh_result = false;
    bool used_result = false;
    EXPECT_NO_THROW(fresh_result = fresh->Load(text)) << subject.name << ": " << what;
    EXPECT_NO_THROW(used_result = used->Load(text)) << subject.name << ": " << what;
    EXPECT_EQ(fresh_result, used_result) << subject.name << ": " << what;
    // Saving is checked after a failed Load as well: an object that refused a text must remain
    // usable and still write a well-formed document.
    for (OzmJsonMessage* message : {fresh.get(), used.get()}) {
        std::string saved;
        bool save_result = false;
        EXPECT_NO_THROW(save_result = message->Save(saved)) << subject.name << ": " << what;
        EXPECT_TRUE(save_result);
        const Json::Value reread = Parse(saved);
        // A document saved as it stands is null until a text has loaded.
        EXPECT_TRUE(reread.isObject() || (subject.echoes_root && reread.isNull())) << subject.name << ": " << what;
    }
    // The two results have been compared above, so either could be returned; the caller checks
    // this one against the expectation.
    return fresh_result;
}

// Built on the first call and kept for the whole run, so indexes and the references handed out by
// the fixture stay valid. Tests, names and the parameter range all use this one table and
// therefore the same order.
const std::vector<Subject>& AllSubjects() {
    static const std::vector<Subject> subjects = [] {
        std::vector<Subject> all = Subjects();
        for (Subject& subject : MoreSubjects()) all.push_back(subject);
        return all;
    }();
    return subjects;
}

// One run per loadable class, named after it.
class MessageHostileTest : public ::testing::TestWithParam<size_t> {
protected:
    // The parameter is an index into the table and not a copy of the row, which keeps it cheap to
    // pass and simple to print.
    const Subject& subject() const { return AllSubjects()[GetParam()]; }
    // A member rather than a local variable, so it exists before a test body starts and until
    // after it ends.
    QuietTraces _quiet;
};

// Test names may consist of letters, digits and underscores, so other characters are dropped and
// the next letter is raised: "create-task acknowledgement" becomes CreateTaskAcknowledgement, and
// "iSCSI target create order" becomes ISCSITargetCreateOrder.
std::string SubjectName(const ::testing::TestParamInfo<size_t>& info) {
    std::string name;
    bool upper = true;
    for (const char* p = AllSubjects()[info.param].name; *p != '\0'; ++p) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may have.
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

// The end of the range is exclusive, so the indexes run from 0 to the size minus one. A row added
// to either table gets all three tests without a change here.
INSTANTIATE_TEST_SUITE_P(EveryLoadableClass, MessageHostileTest, ::testing::Range<size_t>(0, AllSubjects().size()),
                         SubjectName);

// Changes one key at a time and leaves the rest valid, so an unexpected result can be traced to
// that key. For each value the expectation comes from the key's kind and is compared with what
// LoadBoth reports.
TEST_P(MessageHostileTest, TopLevelKeysOfEveryType) {
    const std::vector<Json::Value> values = HostileValues();
    const Subject& subject = this->subject();
    const Json::Value valid = Parse(subject.valid);
    // The baseline comes first and stops the test: if the unchanged text did not load, every
    // failure after it would say nothing about the key being varied.
    ASSERT_TRUE(LoadBoth(subject, subject.valid, "valid text")) << subject.name;
    // The table covers every key of the valid text.
    ASSERT_EQ(subject.keys.size(), valid.size()) << subject.name;
    for (const auto& entry : subject.keys) {
        const std::string& key = entry.first;
        // Together with the equal sizes above, this proves that the table and the text have the
        // same keys. It also guards the valid[key] access further down.
        ASSERT_TRUE(valid.isMember(key)) << subject.name << ": " << key;
        for (const Json::Value& value : values) {
            // A fresh copy for each value, so that no earlier replacement is carried over.
            Json::Value mutated = valid;
            mutated[key] = value;
            const std::string text = Raw(mutated);
            // ReadMembers is asked about the valid value and not the replacement: what the message
            // reads is fixed by its class, whatever the peer sends in that place.
            EXPECT_EQ(ExpectedLoad(entry.second, value, ReadMembers(valid[key]), KindsOf(subject, key)),
                      LoadBoth(subject, text, key + " = " + text))
                << subject.name << ": " << key << " = " << Raw(value);
        }
        // Removing the key is a separate case from setting it to null, since the two may take
        // different paths in a reader.
        Json::Value without = valid;
        without.removeMember(key);
        EXPECT_EQ(ExpectedLoadWithoutKey(entry.second), LoadBoth(subject, Raw(without), "without " + key))
            << subject.name << ": without " << key;
    }
}

// Goes one level deeper than the previous test: the container stays valid while a single member or
// element inside it changes. Keys of other kinds are skipped, because the table does not describe
// their content.
TEST_P(MessageHostileTest, NestedMembersAndListElements) {
    const std::vector<Json::Value> values = HostileValues();
    const Subject& subject = this->subject();
    const Json::Value valid = Parse(subject.valid);
    for (const auto& entry : subject.keys) {
        const std::string& key = entry.first;
        const MemberKinds& kinds = KindsOf(subject, key);
        // Objects have one set of members, so they are handled here; lists repeat the same steps
        // below for each element.
        if (entry.second == kRequiredObject || entry.second == kOptionalObject) {
            for (const std::string& member : valid[key].getMemberNames()) {
                for (const Json::Value& value : values) {
                    Json::Value mutated = valid;
                    // For reserve_strategy each value must load because its members are
                    // kIntFallback, whereas break_point.offset refuses arrays and objects.
                    mutated[key][member] = value;
                    EXPECT_EQ(MemberLoads(KindOf(kinds, member), &value), LoadBoth(subject, Raw(mutated), key + "." + member))
                        << subject.name << ": " << key << "." << member << " = " << Raw(value);
                }
                // A missing member is expressed to MemberLoads by a null pointer. For the objects
                // in the table this must load, since their members are kText or kIntFallback.
                Json::Value without = valid;
                without[key].removeMember(member);
                EXPECT_EQ(MemberLoads(KindOf(kinds, member), nullptr),
                          LoadBoth(subject, Raw(without), key + " without " + member))
                    << subject.name << ": " << key << " without " << member;
            }
        }
        if (entry.second != kRequiredList && entry.second != kOptionalList) continue;
        const Json::Value& list = valid[key];
        // An empty list in the valid text would make the loop below pass without testing anything,
        // so the row has to supply at least one element.
        ASSERT_TRUE(list.isArray() && !list.empty()) << subject.name << ": " << key;
        // Each position is tried, not only the first, so a reader that checks just the start of a
        // list is noticed.
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            for (const Json::Value& value : values) {
                Json::Value mutated = valid;
                mutated[key][i] = value;
                // The element as a whole is replaced: null loads if its members may be missing,
                // and a string or a number fails whatever the member kinds are.
                EXPECT_EQ(ElementReadable(value, ReadMembers(list), kinds), LoadBoth(subject, Raw(mutated), key + " element"))
                    << subject.name << ": " << key << "[" << i << "] = " << Raw(value);
            }
            for (const std::string& member : list[i].getMemberNames()) {
                for (const Json::Value& value : values) {
                    Json::Value mutated = valid;
                    mutated[key][i][member] = value;
                    // One bad member decides for the whole text: with volume_id set to 1.5 in the
                    // second element, the expectation is a failed Load although the first element
                    // is valid.
                    const bool expected = MemberLoads(KindOf(kinds, member), &value);
                    EXPECT_EQ(expected, LoadBoth(subject, Raw(mutated), key + " member " + member))
                        << subject.name << ": " << key << "[" << i << "]." << member << " = " << Raw(value);
                }
                Json::Value without = valid;
                // This is where kIntStrict differs from the other kinds, as it is the one that
                // does not allow a missing member.
                without[key][i].removeMember(member);
                EXPECT_EQ(MemberLoads(KindOf(kinds, member), nullptr),
                          LoadBoth(subject, Raw(without), key + " element without " + member))
                    << subject.name << ": " << key << "[" << i << "] without " << member;
            }
            Json::Value shorter = valid;
            Json::Value removed;
            // Later elements move down to close the gap, so the list gets shorter instead of
            // holding a null. For a list of one element this leaves an empty list, which must load
            // too.
            shorter[key].removeIndex(i, &removed);
            EXPECT_TRUE(LoadBoth(subject, Raw(shorter), key + " element removed")) << subject.name;
        }
    }
}

// Tests texts as a whole rather than by key. Besides the verdict it checks that a refused text
// leaves the message untouched, by comparing what is saved with the output of a message that
// loaded just the valid text.
TEST_P(MessageHostileTest, WholeTextsThatAreNoMessage) {
    // Builds balanced brackets, so deep(2) is [[]]. The text is well formed and its depth is the
    // one thing a parser can object to.
    auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    std::string deep_objects;
    // One level above the parser's default limit of 1000, built from objects because they take a
    // different path through the parser than arrays.
    for (int i = 0; i < 1001; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(1001, '}');
    // A mix of empty input, roots that are no object, broken syntax, numbers beyond the range of a
    // double, excessive depth and bad encoding. Several texts carry the control and error keys, so
    // they are not refused merely because those are missing.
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
    // Supplies the reference output. It is loaded once and then left alone, so the comparison does
    // not depend on any of the bad texts.
    std::unique_ptr<OzmJsonMessage> original = subject.make();
    ASSERT_TRUE(original->Load(subject.valid));
    std::string before;
    ASSERT_TRUE(original->Save(before));

    std::vector<std::string> texts(std::begin(bad_texts), std::end(bad_texts));
    texts.push_back(std::string("\0{}", 3));
    // Every cut of a valid text before its closing brace.
    const std::string valid(subject.valid);
    // Starts with the empty text. Writing n + 1 < size instead of n < size - 1 avoids the
    // wrap-around of unsigned arithmetic if the text were empty.
    for (size_t n = 0; n + 1 < valid.size(); ++n) texts.push_back(valid.substr(0, n));
    // A valid text with a value nested beyond the limit.
    texts.push_back(valid.substr(0, valid.size() - 1) + ",\"deep\":" + deep(1000) + "}");

    for (const std::string& text : texts) {
        std::unique_ptr<OzmJsonMessage> message = subject.make();
        ASSERT_TRUE(message->Load(subject.valid));
        // True beforehand, the opposite of LoadBoth: should Load throw, the value contradicts the
        // expected refusal and the mismatch is reported as well.
        bool loaded = true;
        EXPECT_NO_THROW(loaded = message->Load(text)) << subject.name;
        // A document of any root takes every text that parses.
        EXPECT_EQ(subject.any_root && ParsesAsJson(text), loaded) << subject.name << ": " << text.substr(0, 80);
        std::string after;
        EXPECT_NO_THROW(message->Save(after));
        if (loaded) {
            // Even when the loaded root was a number or an array, the saved document has to be an
            // object. The comparison with `before` is skipped, because a successful Load may
            // change the content.
            EXPECT_TRUE(Parse(after).isObject()) << subject.name << ": " << text.substr(0, 80);
            continue;
        }
        // The message still holds what it held before the bad text.
        EXPECT_EQ(before, after) << subject.name << ": " << text.substr(0, 80);
    }

    // Deep but within the limit, under a key nobody reads: harmless.
    std::unique_ptr<OzmJsonMessage> message = subject.make();
    // The enclosing object counts as a level too: 998 arrays make 999, within the limit, while the
    // 1000 arrays used above make 1001. The key must be absent from the valid texts for this to be
    // an ignored member.
    EXPECT_TRUE(message->Load(valid.substr(0, valid.size() - 1) + ",\"deep\":" + deep(998) + "}")) << subject.name;
    // Text after the complete object, including the NUL a C sender adds.
    EXPECT_TRUE(message->Load(valid + std::string("\0", 1))) << subject.name;
    // The rest would be broken JSON by itself, so this passes only if reading stops at the brace
    // that closes the first object.
    EXPECT_TRUE(message->Load(valid + " trailing {[")) << subject.name;
}
