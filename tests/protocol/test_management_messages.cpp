// The management family: create, start, stop and delete requests, the
// status and details queries with their answers, the storage-motion notice
// and the backup-point requests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_web_message.h"
#include "protocol_test_util.h"

using namespace cdp;
using protocol_test::Compact;
using protocol_test::Parse;
using protocol_test::Styled;
using protocol_test::TraceCapture;

namespace {

// Checks how management requests, answers and notices are written as JSON and what they make of
// text that is complete, sparse or malformed. Create requests grow from CreateBase through
// BackupRequest or RecoverRequest, and Edit or Drop then changes one member, so a refusal can be
// traced to that member. Smaller messages are loaded from text built by Ctrl and Ack around fixed
// headers. Golden texts pin layout and defaults, and round trips cover extreme values. The
// remaining tests preset fields before Load to tell a reset from an untouched value, and use
// TraceCapture to see which check refused a message.
Json::Value CreateBase() {
    return Parse(R"({"sequence":"0","control_type":"1","control_code":"2","user_uuid":"u","task_id":"0",
        "task_name":"nightly","task_type":"1","start_time":"1700000000","strategy_id":"3",
        "object_type":"0","module_type_params":"8","is_cdp_enable":"1"})");
}

// One volume id is a number and the other a string, because a Load takes both forms. There is no
// reserve_strategy, which is optional, so the retention test can add its own.
Json::Value BackupRequest() {
    Json::Value v = CreateBase();
    v["client_uuid"] = "c-1";
    v["storage_uuid"] = "s-1";
    v["is_dedup"] = "0";
    v["volumes"] = Parse(R"([{"volume_id":3},{"volume_id":"4"}])");
    return v;
}

// Builds a recovery request that loads for object type 0 or 1. Type 1 needs a rebuild flag and a
// disk list in addition, and for type 0 those keys are left out because a Load ignores them.
Json::Value RecoverRequest(int object_type) {
    Json::Value v = CreateBase();
    v["task_type"] = "2";
    v["object_type"] = std::to_string(object_type);
    v["recovery_type"] = "1";
    v["backup_client_uuid"] = "b-1";
    v["time_point"] = "1700000000";
    v["recover_client_uuid"] = "r-1";
    v["volumes"] = Parse(R"([{"backup_volume":1,"backup_volume_name":"/dev/sda1","backup_volume_size":"1024",
        "recover_volume":2,"recover_volume_name":"/dev/sdb1"}])");
    if (object_type == 1) {
        v["rebuild_flag"] = "1";
        v["recovery_disk_list"] = Parse(R"([{"source_disk_name":"/dev/sda","target_disk_name":"/dev/sdb"}])");
    }
    return v;
}

// The document is taken by value, so the caller's copy stays as it was and calls can be nested. A
// key that does not exist yet is added.
Json::Value Edit(Json::Value v, const char* key, const Json::Value& member) {
    v[key] = member;
    return v;
}

// Like Edit it works on a copy. Removing a key that is not there leaves the document unchanged.
Json::Value Drop(Json::Value v, const char* key) {
    v.removeMember(key);
    return v;
}

// Leaves out task_id, so Ack("") is an answer with a valid header and none of its own members.
const char kAckHead[] = R"("sequence":"1","error_code":"0","operation_id":"-1","data":"")";

std::string Ack(const std::string& own) { return "{" + std::string(kAckHead) + (own.empty() ? "" : "," + own) + "}"; }

const char kCtrlHead[] = R"("sequence":"1","control_type":"1","control_code":"4","user_uuid":"u","task_id":"7")";

// The argument is a run of raw JSON members without a leading comma. The header already holds
// task_id 7, so tests pass just the members that belong to the message itself.
std::string Ctrl(const std::string& own) {
    return "{" + std::string(kCtrlHead) + (own.empty() ? "" : "," + own) + "}";
}

// Msg cannot be deduced from a lambda passed as a std::function, so callers name it. The qualified
// call inside picks the shared helper, not this wrapper.
template <typename Msg>
void ExpectRoundTrip(const char* name, const std::function<void(Msg&)>& fill) {
    Msg original;
    fill(original);
    protocol_test::ExpectRoundTrip(name, original);
}

}  // namespace

TEST(ManagementMessageTest, GoldenTexts) {
    // Nothing is set, so this text shows the defaults: task_id is -1, time_point is 4294967295,
    // the largest unsigned 32-bit value, module_type_params is 8, and both lists are null. The
    // rebuild keys are written even for object type 0, where a Load ignores them.
    CdpWebMsgCreateRecoverTask fresh;
    std::string text;
    ASSERT_TRUE(fresh.Save(text));
    EXPECT_EQ(Styled("{\n"
                     ">\"backup_client_uuid\" : \"\",\n"
                     ">\"control_code\" : \"0\",\n"
                     ">\"control_type\" : \"0\",\n"
                     ">\"is_cdp_enable\" : \"0\",\n"
                     ">\"is_force\" : \"0\",\n"
                     ">\"module_type_params\" : \"8\",\n"
                     ">\"object_type\" : \"0\",\n"
                     ">\"rebuild_flag\" : \"0\",\n"
                     ">\"recover_client_uuid\" : \"\",\n"
                     ">\"recovery_disk_list\" : null,\n"
                     ">\"recovery_type\" : \"0\",\n"
                     ">\"sequence\" : \"0\",\n"
                     ">\"start_time\" : \"0\",\n"
                     ">\"strategy_id\" : \"0\",\n"
                     ">\"task_id\" : \"-1\",\n"
                     ">\"task_name\" : \"\",\n"
                     ">\"task_type\" : \"0\",\n"
                     ">\"time_point\" : \"4294967295\",\n"
                     ">\"user_uuid\" : \"\",\n"
                     ">\"volumes\" : null\n"
                     "}\n"),
              text);

    CdpWebMsgCreateBackupTask backup;
    backup.SetCtrlType(OZM_WCT_TASK);
    backup.SetCtrlCode(OZM_WTC_CREATE);
    backup.SetUserUUID("admin");
    // Three layers of escaping meet here. The setter puts a backslash before the apostrophe, JSON
    // writes that backslash as two, and the C++ literal below doubles them again to four.
    backup.SetTaskName("db's nightly");
    backup.SetClientUUID("c-1");
    backup.SetCdp(true);
    backup.SetTaskType(OZM_TT_BACKUP);
    backup.SetStartTime(1700000000);
    backup.SetVolumes({3, 4});
    backup.SetStorageUUID("s-1");
    // The retention type and number go into a nested object as JSON numbers, unlike the other
    // numeric settings of the request, which are written as strings. The volume ids are numbers as
    // well.
    backup.SetReserveType(RESERVER_TYPE_COUNT);
    backup.SetReserveNumber(30);
    backup.SetIsDedup(true);
    // The same string already holds the previous document. The full comparison therefore also
    // proves that Save replaces the content and does not append to it.
    ASSERT_TRUE(backup.Save(text));
    EXPECT_EQ(Styled("{\n"
                     ">\"client_uuid\" : \"c-1\",\n"
                     ">\"control_code\" : \"2\",\n"
                     ">\"control_type\" : \"1\",\n"
                     ">\"is_cdp_enable\" : \"1\",\n"
                     ">\"is_dedup\" : \"1\",\n"
                     ">\"is_force\" : \"0\",\n"
                     ">\"module_type_params\" : \"8\",\n"
                     ">\"object_type\" : \"0\",\n"
                     ">\"reserve_strategy\" : \n"
                     ">{\n"
                     ">>\"number\" : 30,\n"
                     ">>\"type\" : 1\n"
                     ">},\n"
                     ">\"sequence\" : \"0\",\n"
                     ">\"start_time\" : \"1700000000\",\n"
                     ">\"storage_uuid\" : \"s-1\",\n"
                     ">\"strategy_id\" : \"0\",\n"
                     ">\"task_id\" : \"-1\",\n"
                     ">\"task_name\" : \"db\\\\'s nightly\",\n"
                     ">\"task_type\" : \"1\",\n"
                     ">\"user_uuid\" : \"admin\",\n"
                     ">\"volumes\" : \n"
                     ">[\n"
                     ">>{\n"
                     ">>>\"volume_id\" : 3\n"
                     ">>},\n"
                     ">>{\n"
                     ">>>\"volume_id\" : 4\n"
                     ">>}\n"
                     ">]\n"
                     "}\n"),
              text);

    CdpWebMsgQueryTaskDetailsAck details;
    CdpTaskDetails d;
    d.client_uuid = "c";
    CdpTaskVolumeInfo volume;
    volume.volume_name = "/dev/sda1";
    volume.image_volume_path = "/img/1";
    volume.disk_name = "sda";
    volume.target_volume_id = 4;
    // push_back copies the volume, so its fields have to be filled before this line. The access
    // paths stay empty and are written as null.
    d.task_volume_list.push_back(volume);
    details.SetTaskID(9);
    details.SetTaskDetails(d);
    ASSERT_TRUE(details.Save(text));
    EXPECT_EQ(Styled("{\n"
                     ">\"client_uuid\" : \"c\",\n"
                     ">\"data\" : \"\",\n"
                     ">\"error_code\" : \"0\",\n"
                     ">\"operation_id\" : \"-1\",\n"
                     ">\"sequence\" : \"0\",\n"
                     ">\"task_id\" : \"9\",\n"
                     ">\"task_volumes\" : \n"
                     ">[\n"
                     ">>{\n"
                     ">>>\"access_path_list\" : null,\n"
                     ">>>\"disk_name\" : \"sda\",\n"
                     ">>>\"image_volume_path\" : \"/img/1\",\n"
                     ">>>\"target_volume_id\" : 4,\n"
                     ">>>\"volume_name\" : \"/dev/sda1\"\n"
                     ">>}\n"
                     ">]\n"
                     "}\n"),
              text);

    // Keys of the simpler members, by value and JSON type.
    const struct {
        const char* name;
        // Each function builds its own message and returns its text, so rows share no state and a
        // message type needs no common base to be listed.
        std::function<std::string()> save;
        // Expected document without white space and with its keys in alphabetical order, the order
        // in which jsoncpp writes object members.
        const char* compact;
    } rows[] = {
        {"start acknowledgement built by the agent",
         [] {
             CdpMsgStartTaskAck m;
             m.SetErrorCode(0);
             m.SetStartTime(1700000000);
             std::string t;
             m.Save(t);
             return t;
         },
         R"({"data":"","error_code":"0","operation_id":"-1","sequence":"0","start_time":"1700000000"})"},
        {"create acknowledgement",
         [] {
             CdpMsgCreateTaskAck m;
             m.SetTaskID(12);
             std::string t;
             m.Save(t);
             return t;
         },
         R"({"data":"","error_code":"0","operation_id":"-1","sequence":"0","task_id":"12"})"},
        {"new refresh-backup-point request",
         [] {
             // A new request has backup_point_id "-1". That differs from the 0 which a Load leaves
             // when the key is missing.
             CdpWebMsgRefreshBackupPoint m;
             std::string t;
             m.Save(t);
             return t;
         },
         R"({"backup_point_id":"-1","control_code":"0","control_type":"0","is_force":"0","sequence":"0","task_id":"-1","user_uuid":""})"},
        {"new storage motion",
         [] {
             CdpWebNotifyStorageMotion m;
             std::string t;
             m.Save(t);
             return t;
         },
         R"({"control_code":"0","control_type":"0","dest_client_uuid":"","is_force":"0","sequence":"0","storage_list":null,"task_id":"-1","user_uuid":""})"},
        {"status answer",
         [] {
             CdpWebMsgQueryTaskStatusAck m;
             m.SetTaskID(3);
             m.SetTaskStatus(2);
             // 4000000000 is above the signed 32-bit maximum of 2147483647, so a signed conversion
             // would print a negative time.
             m.SetErrorTime(4000000000u);
             std::string t;
             m.Save(t);
             return t;
         },
         R"({"data":"","error_code":"0","error_time":"4000000000","operation_id":"-1","sequence":"0","status":"2","task_id":"3"})"},
        {"new delete-backup-points request",
         [] {
             // The expected text is just null, because this message saves the document that an
             // earlier Load kept and does not build one from its fields. Before any Load there is
             // nothing to write.
             CdpWebMsgDeleteBackupPoint m;
             std::string t;
             m.Save(t);
             return t;
         },
         "null"},
    };
    for (const auto& row : rows) {
        // The text is produced once and checked twice: its compact form for keys, values and
        // types, then the raw text for layout.
        const std::string saved = row.save();
        EXPECT_EQ(row.compact, Compact(Parse(saved))) << row.name;
        EXPECT_EQ(Parse(saved).toStyledString(), saved) << row.name;
    }
}

TEST(ManagementMessageTest, RoundTrips) {
    ExpectRoundTrip<CdpWebMsgCreateBackupTask>("backup request", [](CdpWebMsgCreateBackupTask& m) {
        m.SetCtrlType(1);
        m.SetCtrlCode(2);
        // The name has no apostrophe on purpose. Load escapes apostrophes again, so a quoted name
        // would come back with one more backslash than it was saved with.
        m.SetTaskName("plain name");
        m.SetTaskType(1);
        // The start time is 2^64-1, the largest unsigned 64-bit value, and the strategy id after
        // it is negative to cover the sign.
        m.SetStartTime(18446744073709551615ull);
        m.SetStrategyID(-5);
        m.SetCdp(true);
        // Differs from the default of 8, so a module type lost on the way would be noticed.
        m.SetModuleType(0);
        m.SetReserveType(2);
        // The smallest int is written as a subtraction because 2147483648 does not fit an int, and
        // negating it would give a wider type.
        m.SetReserveNumber(-2147483647 - 1);
        m.SetIsDedup(true);
        m.SetVolumes({2147483647, -1, 0});
    });
    ExpectRoundTrip<CdpWebMsgCreateRecoverTask>("whole-system recovery request", [](CdpWebMsgCreateRecoverTask& m) {
        m.SetTaskType(2);
        // The rebuild flag and the disk list are read just for a whole-system recovery, so with
        // another object type they would not come back.
        m.SetObjectType(OZM_OBJECT_OS);
        m.SetRecoverType(OZM_RTT_NORMAL);
        m.SetBackupClientUUID("b");
        m.SetRecoverClientUUID("r");
        m.SetTimePoint(4294967295u);
        m.SetRebuild(1);
        // The first size is 2^63-1, the largest signed 64-bit value. The second entry is empty and
        // zero throughout, and still has to remain an entry.
        m.SetVolumes({{1, "/dev/sda1", 9223372036854775807LL, 2, "/dev/sdb1"}, {0, "", 0, 0, ""}});
        m.SetRecoveryDiskList({{"/dev/sda", "/dev/sdb"}});
    });
    ExpectRoundTrip<CdpWebMsgStartTask>("start request", [](CdpWebMsgStartTask& m) {
        m.SetTaskMode(OZM_TM_REALTIME);
        m.SetUserName("operator");
    });
    ExpectRoundTrip<CdpMsgCreateTaskAck>("create acknowledgement", [](CdpMsgCreateTaskAck& m) { m.SetTaskID(-3); });
    ExpectRoundTrip<CdpWebMsgQueryTaskStatusAck>("status answer", [](CdpWebMsgQueryTaskStatusAck& m) {
        m.SetTaskID(1);
        m.SetTaskStatus(4);
        m.SetErrorTime(4294967295u);
    });
    ExpectRoundTrip<CdpWebMsgQueryTaskDetailsAck>("details answer", [](CdpWebMsgQueryTaskDetailsAck& m) {
        CdpTaskDetails d;
        d.client_uuid = "c";
        CdpTaskVolumeInfo v;
        v.volume_name = "v";
        v.access_path_list = {"/mnt/a", "/mnt/b"};
        v.target_volume_id = -2;
        // The second volume is default-built, so the answer mixes a filled access path list with
        // one that is written as null.
        d.task_volume_list = {v, CdpTaskVolumeInfo()};
        m.SetTaskDetails(d);
    });
    ExpectRoundTrip<CdpWebNotifyStorageMotion>("storage motion", [](CdpWebNotifyStorageMotion& m) {
        m.SetDestClientUUID("d");
        m.SetStorageList({"S1", "", "S3"});
    });
    // Nothing is set, so the case rests on the default id: the -1 has to be written and read back
    // as -1, not as the 0 used for a missing key.
    ExpectRoundTrip<CdpWebMsgRefreshBackupPoint>("refresh backup point", [](CdpWebMsgRefreshBackupPoint&) {});
    // These requests consist of the header alone, so one class serves for all five codes, and the
    // control code is what varies.
    for (int code : {OZM_WTC_REFRESH, OZM_WTC_DELETE, OZM_WTC_STOP, OZM_WTC_QUERY_STATUS, OZM_WTC_QUERY_DETAIL}) {
        ExpectRoundTrip<CdpWebMsgStopTask>("header-only request", [code](CdpWebMsgStopTask& m) { m.SetCtrlCode(code); });
    }
}

TEST(ManagementMessageTest, TaskNames) {
    const struct {
        // Only the apostrophe is escaped. A backslash already in the name stays single, and the
        // bytes of a UTF-8 character pass through unchanged.
        std::string in, out;
    } names[] = {{"nightly", "nightly"}, {"", ""}, {"a'b", "a\\'b"}, {"a\\b", "a\\b"}, {"''", "\\'\\'"},
                 {"h\xc3\xb4te'", "h\xc3\xb4te\\'"}};
    for (const auto& n : names) EXPECT_EQ(n.out, CdpWebMsgCreateTask::ConvertTaskName(n.in)) << n.in;

    // Each pass through a setter or a Load adds one more backslash.
    CdpWebMsgCreateBackupTask sent;
    // The setter turns a'b into a\'b, and loading the saved text escapes the apostrophe once more,
    // so the receiver holds a, two backslashes, an apostrophe and b.
    sent.SetTaskName("a'b");
    // A request saved without a volume id cannot be loaded again, so one id is needed to get as
    // far as the name.
    sent.SetVolumes({1});
    std::string text;
    ASSERT_TRUE(sent.Save(text));
    CdpWebMsgCreateBackupTask received;
    ASSERT_TRUE(received.Load(text));
    EXPECT_EQ("a\\\\'b", received.GetTaskName());
}

TEST(ManagementMessageTest, CreateRequestFlagsAndDefaults) {
    // The capture has to exist before the first Load, since the checks below look for the lines
    // which refused messages write.
    TraceCapture trace;
    CdpWebMsgCreateBackupTask as_bool;
    // A JSON true is refused although the number 1 and the string "1" are both accepted below.
    EXPECT_FALSE(as_bool.Load(Compact(Edit(BackupRequest(), "is_cdp_enable", true))));
    EXPECT_TRUE(trace.HasLoadLine("[CdpWebMsgCreateTask] is_cdp_enable expected"));
    // Checked before object type and module type are read.
    EXPECT_EQ(0, as_bool.GetObjectType());
    CdpWebMsgCreateBackupTask no_type;
    EXPECT_FALSE(no_type.Load(Compact(Drop(BackupRequest(), "task_type"))));
    EXPECT_TRUE(trace.HasLoadLine("[CdpWebMsgCreateTask] task type expected"));
    // is_dedup belongs to the backup request itself, so the line names CdpWebMsgCreateBackupTask,
    // while checks on the common keys name CdpWebMsgCreateTask.
    CdpWebMsgCreateBackupTask no_dedup;
    EXPECT_FALSE(no_dedup.Load(Compact(Drop(BackupRequest(), "is_dedup"))));
    EXPECT_TRUE(trace.HasLoadLine("[CdpWebMsgCreateBackupTask] is_dedup expected"));

    const struct {
        // Only the value 1 switches CDP on. A 2 is not an error: the request loads and the flag
        // reads as false.
        Json::Value flag;
        bool is_cdp;
    } flags[] = {{"1", true}, {2, false}, {1, true}, {"0", false}};
    for (const auto& f : flags) {
        CdpWebMsgCreateBackupTask m;
        ASSERT_TRUE(m.Load(Compact(Edit(BackupRequest(), "is_cdp_enable", f.flag))));
        EXPECT_EQ(f.is_cdp, m.IsCdp()) << Compact(f.flag);
    }

    Json::Value sparse = BackupRequest();
    // These four keys are optional, in contrast to task_type, is_dedup and is_cdp_enable, whose
    // absence or wrong type stops the load above.
    for (const char* key : {"module_type_params", "object_type", "start_time", "strategy_id"}) sparse.removeMember(key);
    CdpWebMsgCreateBackupTask m;
    // Values unlike the defaults are set first to show that a missing key resets its field: module
    // type goes from 3 to 8, object type from 1 to 0 and start time from 9 to 0.
    m.SetModuleType(3);
    m.SetObjectType(1);
    m.SetStartTime(9);
    ASSERT_TRUE(m.Load(Compact(sparse)));
    EXPECT_EQ(8, m.GetModuleType());
    EXPECT_EQ(0, m.GetObjectType());
    EXPECT_EQ(0u, m.GetStartTime());
    EXPECT_EQ(0, m.GetStrategyID());
    EXPECT_EQ("c-1", m.GetClientUUID());
    EXPECT_EQ((std::vector<int>{3, 4}), m.GetVolumes());
}

TEST(ManagementMessageTest, RetentionAndVolumeIds) {
    const struct {
        const char* reserve;  // null: no "reserve_strategy" key
        // Without a reserve_strategy object both values stay 0. Once there is an object, a missing
        // or unusable member falls back to type 2 or number 7: type 1.5 becomes 2 because it is
        // not whole, while number 3.0 is taken as 3, and true and [1] give 2 and 7.
        int type, number;
    } rows[] = {{nullptr, 0, 0}, {"{}", 2, 7}, {R"({"type":"1","number":30})", 1, 30}, {R"({"type":1.5,"number":3.0})", 2, 3},
                {R"("not an object")", 0, 0}, {R"({"type":true,"number":[1]})", 2, 7}};
    for (const auto& row : rows) {
        Json::Value v = BackupRequest();
        if (row.reserve != nullptr) v["reserve_strategy"] = Parse(row.reserve);
        CdpWebMsgCreateBackupTask m;
        // The first row has a null pointer for its text, and streaming a null char pointer is
        // undefined behaviour, so the message prints "none" in its place.
        ASSERT_TRUE(m.Load(Compact(v))) << (row.reserve ? row.reserve : "none");
        EXPECT_EQ(row.type, m.GetReserveType()) << (row.reserve ? row.reserve : "none");
        EXPECT_EQ(row.number, m.GetReserveNumer()) << (row.reserve ? row.reserve : "none");
    }

    TraceCapture trace;
    CdpWebMsgCreateBackupTask empty;
    // An empty array is a valid volume list and gives a request with no volumes. A missing key is
    // refused just below.
    EXPECT_TRUE(empty.Load(Compact(Edit(BackupRequest(), "volumes", Json::Value(Json::arrayValue)))));
    EXPECT_TRUE(empty.GetVolumes().empty());
    CdpWebMsgCreateBackupTask missing;
    EXPECT_FALSE(missing.Load(Compact(Drop(BackupRequest(), "volumes"))));
    // Has to come before the next load, which does write this line. A missing list is thus told
    // apart from a bad id inside one.
    EXPECT_EQ(std::string::npos, trace.Text().find("volume_id expected"));
    CdpWebMsgCreateBackupTask bad;
    EXPECT_FALSE(bad.Load(Compact(Edit(BackupRequest(), "volumes", Parse(R"([{"volume_id":3},{"volume_id":true}])")))));
    EXPECT_TRUE(trace.HasLoadLine("[CdpWebMsgCreateBackupTask] volume_id expected"));
    // Ids are stored as they are read, so the 3 ahead of the bad entry remains although the
    // request as a whole was refused.
    EXPECT_EQ(std::vector<int>{3}, bad.GetVolumes());

    // Saved without a volume id the list is null, and the request then does
    // not load back.
    CdpWebMsgCreateBackupTask none;
    std::string text;
    ASSERT_TRUE(none.Save(text));
    EXPECT_TRUE(Parse(text)["volumes"].isNull());
    CdpWebMsgCreateBackupTask reloaded;
    EXPECT_FALSE(reloaded.Load(text));
}

TEST(ManagementMessageTest, RecoveryRequest) {
    TraceCapture trace;
    // Leaves just the older spelling recover_type, which is read when recovery_type is absent.
    // Save then writes the value under recovery_type, so the old key is not passed on.
    Json::Value old_key = Drop(RecoverRequest(0), "recovery_type");
    old_key["recover_type"] = "2";
    CdpWebMsgCreateRecoverTask m;
    ASSERT_TRUE(m.Load(Compact(old_key)));
    EXPECT_EQ(2, m.GetRecoverType());
    std::string text;
    ASSERT_TRUE(m.Save(text));
    EXPECT_EQ("2", Parse(text)["recovery_type"].asString());

    CdpWebMsgCreateRecoverTask both;
    // With both spellings present recovery_type wins: it holds 1 and recover_type 2, and the
    // result is 1.
    ASSERT_TRUE(both.Load(Compact(Edit(RecoverRequest(0), "recover_type", "2"))));
    EXPECT_EQ(1, both.GetRecoverType());
    CdpWebMsgCreateRecoverTask neither;
    EXPECT_FALSE(neither.Load(Compact(Drop(RecoverRequest(0), "recovery_type"))));
    EXPECT_TRUE(trace.HasLoadLine("[CdpWebMsgCreateRecoverTask] recovery_type expected"));
    // The time point has no fallback on loading, even though a new message starts with 4294967295.
    CdpWebMsgCreateRecoverTask no_time;
    EXPECT_FALSE(no_time.Load(Compact(Drop(RecoverRequest(0), "time_point"))));
    EXPECT_TRUE(trace.HasLoadLine("[CdpWebMsgCreateRecoverTask] time_point expected"));

    // Volumes other than the whole system ignore the rebuild keys.
    Json::Value volume_level = RecoverRequest(0);
    volume_level["rebuild_flag"] = "1";
    // A string where a list belongs shows that the key is not even looked at for object type 0:
    // the load succeeds, the rebuild flag stays 0 and the disk list stays empty.
    volume_level["recovery_disk_list"] = "not a list";
    CdpWebMsgCreateRecoverTask volumes;
    ASSERT_TRUE(volumes.Load(Compact(volume_level)));
    EXPECT_EQ(0, volumes.GetRebuild());
    EXPECT_TRUE(volumes.GetRecoveryDiskList().empty());
    CdpWebMsgCreateRecoverTask system;
    ASSERT_TRUE(system.Load(Compact(RecoverRequest(1))));
    EXPECT_EQ(1, system.GetRebuild());
    ASSERT_EQ(1u, system.GetRecoveryDiskList().size());
    EXPECT_EQ("/dev/sdb", system.GetRecoveryDiskList()[0].target_disk_name);
    // For the whole system the same flag is mandatory, so dropping it refuses the request.
    CdpWebMsgCreateRecoverTask no_flag;
    EXPECT_FALSE(no_flag.Load(Compact(Drop(RecoverRequest(1), "rebuild_flag"))));
    EXPECT_TRUE(trace.HasLoadLine("rebuild_flag not found"));

    // A volume size beyond 32 bits, as a string or as a number.
    for (const char* size : {R"("5000000000")", "5000000000"}) {
        Json::Value v = RecoverRequest(0);
        // Parse turns the quoted form into a JSON string and the bare form into a number. Both
        // must give the same 64-bit size, and Save writes it back as a string in either case.
        v["volumes"][0]["backup_volume_size"] = Parse(size);
        CdpWebMsgCreateRecoverTask big;
        ASSERT_TRUE(big.Load(Compact(v))) << size;
        ASSERT_EQ(1u, big.GetVolumes().size());
        EXPECT_EQ(5000000000LL, big.GetVolumes()[0]._backup_volume_size) << size;
        EXPECT_EQ(2, big.GetVolumes()[0]._recover_volume_id);
        ASSERT_TRUE(big.Save(text));
        EXPECT_EQ(Json::Value("5000000000"), Parse(text)["volumes"][0]["backup_volume_size"]);
    }
    for (const char* member : {"backup_volume", "recover_volume"}) {
        Json::Value v = RecoverRequest(0);
        // A fraction is refused for a volume id and not rounded. The line logged names the member,
        // which shows that both ids are checked.
        v["volumes"][0][member] = 2.5;
        CdpWebMsgCreateRecoverTask refused;
        EXPECT_FALSE(refused.Load(Compact(v)));
        EXPECT_TRUE(trace.HasLoadLine(std::string("[CdpWebMsgCreateRecoverTask] ") + member + " expected"));
    }
}

TEST(ManagementMessageTest, StartRequestAndAcknowledgements) {
    CdpWebMsgStartTask start;
    // Preset so that the load can be seen to clear both fields: with the keys missing, the mode
    // becomes 0 and the user name empty.
    start.SetTaskMode(3);
    start.SetUserName("x");
    ASSERT_TRUE(start.Load(Ctrl("")));
    EXPECT_EQ(0, start.GetTaskMode());
    EXPECT_EQ("", start.GetUserName());

    CdpMsgCreateTaskAck created;
    // Unlike the start request, this acknowledgement keeps its earlier task id when the key is
    // missing, so 5 survives the first load and is replaced by 41 in the second.
    created.SetTaskID(5);
    ASSERT_TRUE(created.Load(Ack("")));
    EXPECT_EQ(5, created.GetTaskID());
    ASSERT_TRUE(created.Load(Ack(R"("task_id":"41")")));
    EXPECT_EQ(41, created.GetTaskID());
    // A task id alone is not enough: without the answer header the message is refused.
    EXPECT_FALSE(created.Load(R"({"task_id":"1"})"));
}

TEST(ManagementMessageTest, StatusAndDetailsAnswers) {
    CdpWebMsgQueryTaskStatusAck status;
    // The presets show that a missing status and error time are reset to 0. The task id of this
    // answer falls back to -1.
    status.SetTaskStatus(5);
    status.SetErrorTime(5);
    ASSERT_TRUE(status.Load(Ack("")));
    EXPECT_EQ(-1, status.GetTaskID());
    EXPECT_EQ(0, status.GetTaskStatus());
    EXPECT_EQ(0u, status.GetErrorTime());
    // The error time is given as a number here, although Save writes it as a string. 3000000000
    // also needs the full unsigned 32-bit range.
    ASSERT_TRUE(status.Load(Ack(R"("task_id":"7","status":"2","error_time":3000000000)")));
    EXPECT_EQ(3000000000u, status.GetErrorTime());

    CdpWebMsgQueryTaskDetailsAck none;
    // The volume list is optional in this answer: without it the load succeeds and the client id
    // is still taken over.
    ASSERT_TRUE(none.Load(Ack(R"("client_uuid":"c")")));
    EXPECT_EQ(-1, none.GetTaskID());
    EXPECT_EQ("c", none.GetTaskDetails().client_uuid);
    EXPECT_TRUE(none.GetTaskDetails().task_volume_list.empty());
    ASSERT_TRUE(none.Load(Ack(R"("task_volumes":[])")));
    EXPECT_TRUE(none.GetTaskDetails().task_volume_list.empty());

    CdpWebMsgQueryTaskDetailsAck details;
    // A path list that is a plain string is treated like a missing one and gives no paths, without
    // refusing the answer. Inside a real list the number 7 is converted to the text "7".
    ASSERT_TRUE(details.Load(Ack(R"("task_volumes":[{"volume_name":"a","access_path_list":"/mnt"},
        {"volume_name":"b"},{"volume_name":"c","access_path_list":["/x",7],"target_volume_id":3}])")));
    const std::vector<CdpTaskVolumeInfo>& volumes = details.GetTaskDetails().task_volume_list;
    ASSERT_EQ(3u, volumes.size());
    EXPECT_TRUE(volumes[0].access_path_list.empty());
    EXPECT_TRUE(volumes[1].access_path_list.empty());
    EXPECT_EQ(0, volumes[1].target_volume_id);
    EXPECT_EQ((std::vector<std::string>{"/x", "7"}), volumes[2].access_path_list);
    EXPECT_EQ(3, volumes[2].target_volume_id);

    // With no volume the list is null, and it loads back as none.
    CdpWebMsgQueryTaskDetailsAck empty;
    std::string text;
    ASSERT_TRUE(empty.Save(text));
    // The opposite of the create requests, where a null volume list makes the load fail.
    EXPECT_TRUE(Parse(text)["task_volumes"].isNull());
    CdpWebMsgQueryTaskDetailsAck back;
    ASSERT_TRUE(back.Load(text));
    EXPECT_TRUE(back.GetTaskDetails().task_volume_list.empty());
}

TEST(ManagementMessageTest, StorageMotionAndBackupPoints) {
    CdpWebNotifyStorageMotion motion;
    ASSERT_TRUE(motion.Load(Ctrl(R"("dest_client_uuid":"d")")));
    EXPECT_TRUE(motion.GetStorageList().empty());
    // Serials are read leniently: the number 5 becomes the text "5", and an object without the key
    // still adds an empty entry, so the result has as many entries as the list.
    ASSERT_TRUE(motion.Load(Ctrl(R"("storage_list":[{"serial":"S1"},{"serial":5},{}])")));
    EXPECT_EQ((std::vector<std::string>{"S1", "5", ""}), motion.GetStorageList());

    CdpWebMsgRefreshBackupPoint refresh;
    ASSERT_TRUE(refresh.Load(Ctrl("")));
    // A missing id reads as 0, which differs from the -1 of a newly built request.
    EXPECT_EQ(0, refresh.GetBackupPointID());

    TraceCapture trace;
    const struct {
        // Raw JSON placed in the request as it stands, so R"("1")" is a string and 1 a number.
        // Both mean commit; 2 and true load as well but count as no commit, whereas is_cdp_enable
        // refuses a bool.
        const char* commit;
        bool expected;
    } commits[] = {{R"("1")", true}, {"1", true}, {"2", false}, {"true", false}};
    for (const auto& c : commits) {
        CdpWebMsgDeleteBackupPoint m;
        ASSERT_TRUE(m.Load(Ctrl(std::string(R"("backup_point_list":[],"is_commit":)") + c.commit))) << c.commit;
        EXPECT_EQ(c.expected, m.GetIsCommit()) << c.commit;
    }
    CdpWebMsgDeleteBackupPoint no_list;
    // A snapshot of the log, taken after the loop above, so the comparison below covers the one
    // load in between and shows that this refusal writes nothing.
    const std::string before = trace.Text();
    EXPECT_FALSE(no_list.Load(Ctrl(R"("is_commit":"1")")));
    EXPECT_EQ(before, trace.Text());

    // The four entries cover a number, a string, a missing id and a fraction, which read as 5, 6,
    // 0 and 2. Volume ids of a recovery request are stricter and refuse a fraction.
    const std::string loaded_text =
        Ctrl(R"("is_commit":"1","backup_point_list":[{"backup_point_id":5},{"backup_point_id":"6"},{},{"backup_point_id":2.5}])");
    CdpWebMsgDeleteBackupPoint points;
    ASSERT_TRUE(points.Load(loaded_text));
    EXPECT_EQ((std::vector<int>{5, 6, 0, 2}), points.GetBackupPointList());
    std::string saved;
    ASSERT_TRUE(points.Save(saved));
    // Save gives back the loaded document and not the converted ids: the empty object and 2.5 are
    // still there, not 0 and 2. Both sides are parsed because the loaded text differs in key order
    // and white space.
    EXPECT_EQ(Parse(loaded_text), Parse(saved));
}
