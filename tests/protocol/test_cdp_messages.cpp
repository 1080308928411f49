// Load rules of the CDP messages: required keys, load defaults, list reading
// and the refusal of list elements and members that have no text form.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_json_message.h"
#include "protocol_test_util.h"

using namespace cdp;
using protocol_test::Compact;
using protocol_test::Parse;
using protocol_test::TraceCapture;

namespace {

// A complete start order of the given family as a JSON value, so that a test
// can change or drop one key.
Json::Value StartOrder() {
    // Numbers are written as JSON strings here, while break_point is a nested object. The builders
    // below start from this order and add or replace keys, so a change here reaches their tests
    // too.
    return Parse(R"({"sequence":"11","control_type":"0","control_code":"2","task_id":"7",
        "user_uuid":"u-1","client_uuid":"c-1","task_type":"1","task_mode":"1","object_type":"0",
        "module_type":"8","break_point":{"volume_name":"/dev/sda1","offset":"4096"},
        "start_time":"1700000000","storage_path":"/store/7","storage_server_ip":"10.0.0.2",
        "storage_server_port":"9100"})");
}

// Adds the two keys a backup order needs on top of the start order: is_cdp as a real boolean and
// volumes as an array of objects.
Json::Value BackupOrder() {
    Json::Value order = StartOrder();
    order["is_cdp"] = true;
    order["volumes"] = Parse(R"([{"volume_name":"/dev/sda1"},{"volume_name":"/dev/sdb"}])");
    return order;
}

// The rebuild flag and the disk list are present for every object type, so a test can show that
// type 0 ignores them while type 1 needs them.
Json::Value RecoverOrder(int object_type) {
    Json::Value order = StartOrder();
    order["task_type"] = "2";
    order["object_type"] = std::to_string(object_type);
    order["recover_type"] = "2";
    order["target_name"] = "iqn.x";
    order["volumes"] = Parse(R"([{"target_volume":"/dev/sdc1","data_source_path":"vol-1"}])");
    order["rebuild_flag"] = "1";
    order["recovery_disk_list"] = Parse(R"([{"source_disk_name":"/dev/sda","target_disk_name":"/dev/sdc"}])");
    return order;
}

// partition_info is JSON text inside a string, not a nested object. kernel_link is false, which
// makes object_type and break_point required.
Json::Value DataStart() {
    return Parse(R"({"sequence":"3","control_type":"0","control_code":"1","task_id":"7",
        "task_type":"1","task_mode":"1","is_cdp":false,"module_type":"8","kernel_link":false,
        "object_type":"1","start_time":"1700000000","client_kernel_version":"199168",
        "storage_path":"/store/7","partition_info":"{\"mbr\":[]}",
        "break_point":{"volume_name":"","offset":"0"},
        "volumes":[{"vol_name":"/dev/sda1","vol_size":"1073741824"}]})");
}

// The value is taken by copy, so the caller's order stays whole and can be reused for the next
// key.
Json::Value Without(Json::Value value, const char* key) {
    value.removeMember(key);
    return value;
}

// Works on a copy like Without, and adds the key if it is not there yet. Calls can be nested to
// change several keys.
Json::Value With(Json::Value value, const char* key, const Json::Value& member) {
    value[key] = member;
    return value;
}

}  // namespace

// ------------------------------------------------------------------ handshake

TEST(WardlenHandshakeMsgTest, FirstConnectionIsTheOnlyRequiredKey) {
    WardlenHandshakeMsg handshake;
    ASSERT_TRUE(handshake.Load("{\"first_connection\":false}"));
    EXPECT_EQ("", handshake.GetClientUUID());
    EXPECT_EQ("", handshake.GetClientName());
    EXPECT_EQ("", handshake.GetCacheVolume());
    EXPECT_EQ(0u, handshake.GetSequence());
    EXPECT_FALSE(handshake.IsFirstConnection());

    // The empty string stands for leaving the key out altogether. The other entries are valid JSON
    // but not booleans, and none of them is converted.
    const char* refused[] = {"", "\"true\"", "1", "null", "[true]"};
    for (const char* flag : refused) {
        WardlenHandshakeMsg other;
        std::string text = "{\"client_uuid\":\"c\",\"client_name\":\"n\",\"cache_volume\":\"v\",\"sequence\":\"5\"";
        if (*flag != '\0') text += std::string(",\"first_connection\":") + flag;
        text += "}";
        EXPECT_FALSE(other.Load(text)) << text;
        // Everything else was read before the flag decided the result.
        EXPECT_EQ("c", other.GetClientUUID()) << text;
        EXPECT_EQ("v", other.GetCacheVolume()) << text;
        EXPECT_EQ(5u, other.GetSequence()) << text;
    }
}

TEST(WardlenHandshakeMsgTest, AckNeedsOnlyTheErrorCode) {
    CdpMsgAgentHandshakeAck ack;
    // A non-zero start value shows that loading a text without server_status resets it to 0 and
    // does not keep the old one.
    ack.SetServerStatus(3);
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\"}"));
    EXPECT_EQ(0, ack.GetServerStatus());
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\",\"sequence\":\"8\",\"server_status\":2}"));
    EXPECT_EQ(2, ack.GetServerStatus());
    EXPECT_EQ(8u, ack.GetSequence());

    // Created only now, so the captured lines come from the failing load and not from the
    // successful ones above.
    TraceCapture traces;
    EXPECT_FALSE(ack.Load("{\"server_status\":\"0\"}"));
    EXPECT_TRUE(traces.HasLoadLine("error_code not found"));
}

// ----------------------------------------------------------------- start order

TEST(CdpMsgC2AStartTaskTest, RequiredKeysAndDefaults) {
    const Json::Value order = StartOrder();
    CdpMsgC2AStartTask complete;
    ASSERT_TRUE(complete.Load(Compact(order)));
    EXPECT_EQ("c-1", complete.GetClientUUID());
    EXPECT_EQ(1, complete.GetTaskType());
    EXPECT_EQ(8, complete.GetModuleType());
    EXPECT_EQ("/dev/sda1", complete.GetBpVolume());
    EXPECT_EQ(4096u, complete.GetBpOffset());
    EXPECT_EQ(1700000000u, complete.GetStartTime());
    EXPECT_EQ("10.0.0.2", complete.GetStorageServer());
    EXPECT_EQ(9100, complete.GetStorageServerPort());

    // Each key is dropped alone from an otherwise complete order, so a refusal can only come from
    // that key.
    const char* required[] = {"task_type", "task_mode", "object_type", "module_type", "break_point",
                              "control_type", "control_code"};
    for (const char* key : required) {
        CdpMsgC2AStartTask message;
        EXPECT_FALSE(message.Load(Compact(Without(order, key)))) << key;
    }

    // A new object and a loaded one have different defaults for the port: -1 before any load, 9002
    // after loading a text without the key.
    CdpMsgC2AStartTask fresh;
    EXPECT_EQ(-1, fresh.GetStorageServerPort());
    EXPECT_EQ(8, fresh.GetModuleType());
    Json::Value sparse = order;
    for (const char* key : {"client_uuid", "start_time", "storage_path", "storage_server_ip", "storage_server_port"}) {
        sparse.removeMember(key);
    }
    // Starting from a filled message shows that absent optional keys overwrite old values. A fresh
    // object could not tell a reset from an untouched field.
    CdpMsgC2AStartTask loaded = complete;
    ASSERT_TRUE(loaded.Load(Compact(sparse)));
    EXPECT_EQ("", loaded.GetClientUUID());
    EXPECT_EQ(0u, loaded.GetStartTime());
    EXPECT_EQ("", loaded.GetStoragePath());
    EXPECT_EQ("", loaded.GetStorageServer());
    EXPECT_EQ(9002, loaded.GetStorageServerPort());
}

TEST(CdpMsgC2AStartTaskTest, BreakPointMembersFollowTheTextRule) {
    struct Case {
        const char* break_point;
        bool loads;
        const char* volume;
        unsigned long offset;
    };
    // Scalars and null are converted: the number 5 becomes the name "5", and true as an offset
    // becomes 0. An array or object as a member refuses the whole message, as does a break_point
    // that is not an object. The largest offset, 18446744073709551615, is 2^64 - 1 and would not
    // fit a signed 64-bit type.
    const Case cases[] = {
        {"{}", true, "", 0},
        {"null", false, "", 0},
        {"\"/dev/sda1\"", false, "", 0},
        {"[]", false, "", 0},
        {"{\"volume_name\":\"v\",\"offset\":4096}", true, "v", 4096},
        {"{\"volume_name\":\"v\",\"offset\":\"4096\"}", true, "v", 4096},
        {"{\"volume_name\":\"v\",\"offset\":4096.0}", true, "v", 4096},
        {"{\"volume_name\":5,\"offset\":true}", true, "5", 0},
        {"{\"volume_name\":null,\"offset\":null}", true, "", 0},
        {"{\"volume_name\":\"v\",\"offset\":\"18446744073709551615\"}", true, "v", 18446744073709551615ul},
        {"{\"volume_name\":[\"v\"],\"offset\":\"1\"}", false, "", 0},
        {"{\"volume_name\":\"v\",\"offset\":{\"a\":1}}", false, "", 0},
    };
    for (const Case& c : cases) {
        CdpMsgC2AStartTask message;
        EXPECT_EQ(c.loads, message.Load(Compact(With(StartOrder(), "break_point", Parse(c.break_point)))))
            << c.break_point;
        // After a refused load the break point values are not checked, so the table's volume and
        // offset mean nothing in those rows.
        if (!c.loads) continue;
        EXPECT_EQ(c.volume, message.GetBpVolume()) << c.break_point;
        EXPECT_EQ(c.offset, message.GetBpOffset()) << c.break_point;
    }
}

TEST(CdpMsgC2AStartBackupTaskTest, VolumesAreAppendedAndEmptyNamesSkipped) {
    Json::Value order = BackupOrder();
    // The elements {} and null have no name and count as empty, so they are skipped and do not
    // refuse the order. The number 7 is taken as the text "7", which leaves three names from six
    // elements.
    order["volumes"] = Parse(R"([{"volume_name":"a"},{"volume_name":""},{},null,{"volume_name":"b"},{"volume_name":7}])");
    CdpMsgC2AStartBackupTask message;
    ASSERT_TRUE(message.Load(Compact(order)));
    EXPECT_TRUE(message.IsCdpEnable());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "7"}), message.GetVolumeList());
    // Load does not clear the list first, so reusing a message doubles it from three names to six.
    ASSERT_TRUE(message.Load(Compact(order)));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "7", "a", "b", "7"}), message.GetVolumeList());

    // An empty array is accepted, whereas a missing key or null is refused in the next test.
    order["volumes"] = Json::Value(Json::arrayValue);
    CdpMsgC2AStartBackupTask empty;
    ASSERT_TRUE(empty.Load(Compact(order)));
    EXPECT_TRUE(empty.GetVolumeList().empty());
}

TEST(CdpMsgC2AStartBackupTaskTest, RefusedOrders) {
    struct Case {
        const char* name;
        Json::Value order;
        // Names already appended when the load fails. They stay in the message, so a caller must
        // not use the list after a refusal.
        size_t names_before_refusal;
    };
    // In [{"volume_name":"a"},"b"] the first element is stored before the second refuses the
    // order, giving 1. A bad element at index 0 gives 0. is_cdp must be a real boolean: neither
    // "true" nor 1 is converted.
    const Case cases[] = {
        {"is_cdp as a string", With(BackupOrder(), "is_cdp", "true"), 0},
        {"is_cdp as a number", With(BackupOrder(), "is_cdp", 1), 0},
        {"is_cdp missing", Without(BackupOrder(), "is_cdp"), 0},
        {"volumes missing", Without(BackupOrder(), "volumes"), 0},
        {"volumes null", With(BackupOrder(), "volumes", Json::Value()), 0},
        {"volumes an object", With(BackupOrder(), "volumes", Parse(R"({"volume_name":"a"})")), 0},
        {"element a string", With(BackupOrder(), "volumes", Parse(R"([{"volume_name":"a"},"b"])")), 1},
        {"element an array", With(BackupOrder(), "volumes", Parse(R"([[{"volume_name":"a"}]])")), 0},
        {"name an object", With(BackupOrder(), "volumes", Parse(R"([{"volume_name":"a"},{"volume_name":{}}])")), 1},
        {"module_type missing", Without(BackupOrder(), "module_type"), 0},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the trace of one refusal from satisfying the check of
        // another.
        TraceCapture traces;
        CdpMsgC2AStartBackupTask message;
        EXPECT_FALSE(message.Load(Compact(c.order))) << c.name;
        EXPECT_EQ(c.names_before_refusal, message.GetVolumeList().size()) << c.name;
        // The rows with a count of 1 are those whose bad element sits at index 1, which is the
        // index named in the expected trace.
        if (c.names_before_refusal > 0) {
            EXPECT_NE(std::string::npos, traces.Text().find("volumes element 1: volume_name is not a text"))
                << c.name << traces.Text();
        }
    }
}

// Object type 1 makes the rebuild flag and the disk list required; type 0 loads without them.
TEST(CdpMsgC2AStartRecoverTaskTest, WholeSystemNeedsRebuildFlagAndDiskList) {
    CdpMsgC2AStartRecoverTask system;
    ASSERT_TRUE(system.Load(Compact(RecoverOrder(1))));
    EXPECT_EQ(2, system.GetRecoverType());
    EXPECT_EQ("iqn.x", system.GetTargetName());
    ASSERT_EQ(1u, system.GetVolumeList().size());
    EXPECT_EQ("/dev/sdc1", system.GetVolumeList()[0].target_volume);
    EXPECT_EQ("vol-1", system.GetVolumeList()[0].data_source_path);
    EXPECT_EQ(1, system.GetRebuild());
    ASSERT_EQ(1u, system.GetRecoveryDiskList().size());
    EXPECT_EQ("/dev/sda", system.GetRecoveryDiskList()[0].source_disk_name);
    EXPECT_EQ("/dev/sdc", system.GetRecoveryDiskList()[0].target_disk_name);

    // Object type 0: neither key is read, even when present.
    CdpMsgC2AStartRecoverTask volumes_only;
    ASSERT_TRUE(volumes_only.Load(Compact(RecoverOrder(0))));
    // The order carries rebuild_flag "1", so a 0 here proves the key was skipped and not merely
    // absent.
    EXPECT_EQ(0, volumes_only.GetRebuild());
    EXPECT_TRUE(volumes_only.GetRecoveryDiskList().empty());
    CdpMsgC2AStartRecoverTask bare;
    ASSERT_TRUE(bare.Load(Compact(Without(Without(RecoverOrder(0), "rebuild_flag"), "recovery_disk_list"))));
    EXPECT_EQ(2, bare.GetRecoverType());

    {
        // Each capture lives in its own block, so its destructor removes the directory and resets
        // the logging before the next capture sets it up again.
        TraceCapture traces;
        CdpMsgC2AStartRecoverTask message;
        EXPECT_FALSE(message.Load(Compact(Without(RecoverOrder(1), "rebuild_flag"))));
        EXPECT_TRUE(traces.HasLoadLine("rebuild_flag not found")) << traces.Text();
    }
    {
        TraceCapture traces;
        CdpMsgC2AStartRecoverTask message;
        // rebuild_flag is present here, so the refusal comes from the disk list being a string.
        // The missing trace line confirms that the flag was not the cause.
        EXPECT_FALSE(message.Load(Compact(With(RecoverOrder(1), "recovery_disk_list", Json::Value("x")))));
        EXPECT_FALSE(traces.HasLoadLine("rebuild_flag not found"));
    }
}

TEST(CdpMsgC2AStartRecoverTaskTest, ListsAndOptionalKeys) {
    struct Case {
        const char* name;
        Json::Value order;
        bool loads;
        size_t volumes;
        size_t disks;
    };
    // Unlike the backup order, elements without text are kept here: {}, null and an empty target
    // give three entries. Volumes are read before disks, so a bad disk element leaves the one
    // volume in place. With a good first disk and a bad second one, both counts are 1.
    const Case cases[] = {
        {"volumes missing", Without(RecoverOrder(0), "volumes"), false, 0, 0},
        {"volumes null", With(RecoverOrder(0), "volumes", Json::Value()), false, 0, 0},
        {"empty texts are kept", With(RecoverOrder(0), "volumes", Parse(R"([{},null,{"target_volume":""}])")), true, 3, 0},
        {"element a number", With(RecoverOrder(0), "volumes", Parse(R"([{"target_volume":"a"},5])")), false, 1, 0},
        {"member an array", With(RecoverOrder(0), "volumes", Parse(R"([{"data_source_path":["p"]}])")), false, 0, 0},
        {"disk element a string", With(RecoverOrder(1), "recovery_disk_list", Parse(R"(["sda"])")), false, 1, 0},
        {"disk member an object", With(RecoverOrder(1), "recovery_disk_list",
                                       Parse(R"([{"source_disk_name":"a","target_disk_name":"b"},{"target_disk_name":{}}])")),
         false, 1, 1},
        {"recover_type absent", Without(RecoverOrder(1), "recover_type"), true, 1, 1},
    };
    for (const Case& c : cases) {
        CdpMsgC2AStartRecoverTask message;
        // A preset recover type must not affect whether the order loads, including in the row
        // where the key is absent.
        message.SetRecoverType(9);
        EXPECT_EQ(c.loads, message.Load(Compact(c.order))) << c.name;
        EXPECT_EQ(c.volumes, message.GetVolumeList().size()) << c.name;
        EXPECT_EQ(c.disks, message.GetRecoveryDiskList().size()) << c.name;
    }
    // Both fields are given old values first, so the results show that absent optional keys are
    // reset to 0 and to an empty text.
    CdpMsgC2AStartRecoverTask defaults;
    defaults.SetRecoverType(9);
    defaults.SetTargetName("old");
    ASSERT_TRUE(defaults.Load(Compact(Without(Without(RecoverOrder(0), "recover_type"), "target_name"))));
    EXPECT_EQ(0, defaults.GetRecoverType());
    EXPECT_EQ("", defaults.GetTargetName());
}

TEST(CdpMsgC2AStopTaskTest, LoadsLikeAControlHeader) {
    CdpMsgC2AStopTask stop;
    ASSERT_TRUE(stop.Load("{\"control_type\":\"0\",\"control_code\":\"3\"}"));
    // Without the key the task id is -1, which a caller can tell apart from a real id such as 12.
    EXPECT_EQ(-1, stop.GetTaskID());
    ASSERT_TRUE(stop.Load("{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":12}"));
    EXPECT_EQ(12, stop.GetTaskID());
    // The control type is required even though the same object loaded one before: earlier values
    // do not stand in for a missing key.
    EXPECT_FALSE(stop.Load("{\"control_code\":\"3\",\"task_id\":12}"));
}

// ------------------------------------------------------------------- reports

TEST(CdpMsgA2CTest, ErrorCodeAndTaskIdAreRequired) {
    // A fragment without braces, so that each check can append its own keys before closing the
    // object.
    const std::string header = "\"control_type\":\"0\",\"control_code\":\"6\"";
    CdpMsgA2CFinishTask finish;
    EXPECT_FALSE(finish.Load("{" + header + "}"));
    ASSERT_TRUE(finish.Load("{" + header + ",\"error_code\":7015}"));
    EXPECT_EQ(7015, finish.GetErrorCode());
    CdpMsgA2CNotifyRtMonitorFault monitor;
    // The key is present but holds an array, which is refused in the same way as a missing key.
    EXPECT_FALSE(monitor.Load("{" + header + ",\"error_code\":[]}"));
    ASSERT_TRUE(monitor.Load("{" + header + ",\"error_code\":\"7012\"}"));
    EXPECT_EQ(7012, monitor.GetErrorCode());
    CdpMsgA2CNotifyRtTransFault trans;
    // This report loads without an error_code, unlike the two above; the control keys alone decide
    // its result.
    EXPECT_TRUE(trans.Load("{" + header + "}"));
    EXPECT_FALSE(trans.Load("{\"control_code\":\"8\"}"));

    CdpMsgA2CProgress progress;
    // Only task_id is missing here, and the other three keys do not make up for it.
    EXPECT_FALSE(progress.Load("{\"cur_volume\":\"v\",\"speed\":\"1\",\"offset\":\"2\"}"));
    // Old values are set so that the next load, which has only task_id, shows each of them being
    // reset.
    progress.SetCurVolume("old");
    progress.SetSpeed(3.0);
    progress.SetOffset(4);
    ASSERT_TRUE(progress.Load("{\"task_id\":\"7\"}"));
    EXPECT_EQ(7, progress.GetTaskID());
    EXPECT_EQ("", progress.GetCurVolume());
    EXPECT_EQ(0.0, progress.GetSpeed());
    EXPECT_EQ(0u, progress.GetOffset());
    ASSERT_TRUE(progress.Load("{\"task_id\":7,\"speed\":12.5,\"offset\":1048576,\"cur_volume\":\"/dev/sda1\"}"));
    // 12.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(12.5, progress.GetSpeed());
    EXPECT_EQ(1048576u, progress.GetOffset());
    EXPECT_EQ("/dev/sda1", progress.GetCurVolume());
}

// start_time differs from most optional keys in these tests: when absent it keeps its old value
// and is not reset. A caller reusing an acknowledgement can therefore see the time of an earlier
// one.
TEST(CdpMsgStartTaskAckTest, StartTimeKeepsItsValueWhenAbsent) {
    CdpMsgStartTaskAck ack;
    ack.SetStartTime(5);
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\"}"));
    EXPECT_EQ(5u, ack.GetStartTime());
    // An array has no text form, yet it neither refuses the message nor changes the stored time.
    // It is treated like an absent key.
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\",\"start_time\":[1]}"));
    EXPECT_EQ(5u, ack.GetStartTime());
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\",\"start_time\":\"1700000000\"}"));
    EXPECT_EQ(1700000000u, ack.GetStartTime());
    // The error code stays required, even with a valid start_time in the text.
    EXPECT_FALSE(ack.Load("{\"start_time\":\"1\"}"));
}

// ----------------------------------------------------------------- data link

TEST(CdpMsgA2DStartTaskTest, AgentStartLoads) {
    CdpMsgA2DStartTask start;
    ASSERT_TRUE(start.Load(Compact(DataStart())));
    EXPECT_EQ(1, start.GetCtrlCode());
    EXPECT_EQ(7, start.GetTaskID());
    EXPECT_FALSE(start.IsKernelLink());
    EXPECT_EQ(1, start.GetObjectType());
    EXPECT_EQ(199168, start.GetClientKernelVersion());
    // The inner JSON comes back as plain text, with the outer escaping removed and no parsing of
    // its contents.
    EXPECT_EQ("{\"mbr\":[]}", start.GetPartitionInfo());
    ASSERT_EQ(1u, start.GetVolumeList().size());
    EXPECT_EQ("/dev/sda1", start.GetVolumeList()[0].vol_name);
    EXPECT_EQ(1073741824u, start.GetVolumeList()[0].vol_size);
}

TEST(CdpMsgA2DStartTaskTest, RequiredKeysDependOnKernelLink) {
    struct Case {
        const char* name;
        Json::Value text;
        bool loads;
    };
    // Drops the three keys that a kernel-link start may omit, so loading this text shows that none
    // of them is required once the flag is true.
    Json::Value kernel = DataStart();
    kernel["kernel_link"] = true;
    for (const char* key : {"object_type", "break_point", "volumes"}) kernel.removeMember(key);
    // With kernel_link true even a break_point of the wrong kind is ignored. Otherwise object_type
    // and break_point are required, but volumes is not: a missing list or an object in its place
    // still loads, unlike in the backup order. Once volumes is an array, a bad element refuses the
    // message. Both flags must be real booleans.
    const Case cases[] = {
        {"kernel link without object type, break point, volumes", kernel, true},
        {"kernel link with a break point string", With(kernel, "break_point", "x"), true},
        {"no break point", Without(DataStart(), "break_point"), false},
        {"break point an array", With(DataStart(), "break_point", Parse("[]")), false},
        {"no object type", Without(DataStart(), "object_type"), false},
        {"no volumes", Without(DataStart(), "volumes"), true},
        {"volumes an object", With(DataStart(), "volumes", Parse("{}")), true},
        {"volume element a string", With(DataStart(), "volumes", Parse("[\"sda\"]")), false},
        {"volume size an array", With(DataStart(), "volumes", Parse(R"([{"vol_name":"a","vol_size":[1]}])")), false},
        {"kernel_link a number", With(DataStart(), "kernel_link", 1), false},
        {"kernel_link missing", Without(DataStart(), "kernel_link"), false},
        {"is_cdp missing", Without(DataStart(), "is_cdp"), false},
        {"is_cdp a string", With(DataStart(), "is_cdp", "false"), false},
        {"task_mode missing", Without(DataStart(), "task_mode"), false},
        {"module_type missing", Without(DataStart(), "module_type"), false},
    };
    for (const Case& c : cases) {
        CdpMsgA2DStartTask message;
        EXPECT_EQ(c.loads, message.Load(Compact(c.text))) << c.name;
    }

    // A kernel-link text leaves the object type as it was.
    CdpMsgA2DStartTask reused;
    // The agent text has to be loaded first: it sets the object type to 1, which the kernel text
    // must then leave alone. In a fresh object the type would be 0.
    ASSERT_TRUE(reused.Load(Compact(DataStart())));
    ASSERT_TRUE(reused.Load(Compact(kernel)));
    EXPECT_EQ(1, reused.GetObjectType());
    EXPECT_TRUE(reused.IsKernelLink());
}

TEST(CdpMsgA2DStartTaskTest, VolumeSizeFromNumberOrText) {
    // The same size as integer, text, real number and text with a trailing word. In the last form
    // the leading digits are used and the rest is ignored, without a refusal.
    const char* sizes[] = {"1073741824", "\"1073741824\"", "1073741824.0", "\"1073741824 bytes\""};
    for (const char* size : sizes) {
        CdpMsgA2DStartTask message;
        ASSERT_TRUE(message.Load(Compact(With(
            DataStart(), "volumes", Parse(std::string("[{\"vol_name\":\"\",\"vol_size\":") + size + "}]")))))
            << size;
        ASSERT_EQ(1u, message.GetVolumeList().size()) << size;
        // An entry with an empty name is kept here, whereas the backup order's volume list skips
        // it.
        EXPECT_EQ("", message.GetVolumeList()[0].vol_name);
        EXPECT_EQ(1073741824u, message.GetVolumeList()[0].vol_size) << size;
    }
}

// The kernel module writes its task start from a fixed template, sends the
// terminating NUL with it, and uses integers and a key of its own
// ("seq_num"); the agent-side class reads it as a kernel-link start.
TEST(CdpMsgA2DStartTaskTest, KernelModuleTaskStartLoads) {
    for (const bool is_cdp : {true, false}) {
        char buffer[512] = {};
        snprintf(buffer, sizeof(buffer),
                 "{\"control_code\":1,\"control_type\":0,\"kernel_link\": true,\"is_cdp\":%s,\"seq_num\":\"1\","
                 "\"task_id\":%d,\"task_type\":1,\"task_mode\":4,\"start_time\":\"%lld\",\"storage_path\":\"%s\","
                 "\"module_type\":%d}",
                 is_cdp ? "true" : "false", 42, 1700000123LL, "/cdp/store/42", 8);
        // length stops at the terminating NUL and the extra 1 includes it, so the payload ends in
        // a zero byte after the closing brace. Load has to accept that byte.
        const std::string payload(buffer, std::char_traits<char>::length(buffer) + 1);
        CdpMsgA2DStartTask start;
        ASSERT_TRUE(start.Load(payload)) << payload;
        EXPECT_TRUE(start.IsKernelLink());
        EXPECT_EQ(is_cdp, start.IsCdpEnable());
        EXPECT_EQ(1, start.GetCtrlCode());
        EXPECT_EQ(0, start.GetCtrlType());
        EXPECT_EQ(42, start.GetTaskID());
        // The template sends seq_num, not sequence, so the sequence number stays 0 although the
        // text carries a "1".
        EXPECT_EQ(0u, start.GetSequence());
        EXPECT_EQ(OZM_TT_BACKUP, start.GetTaskType());
        EXPECT_EQ(OZM_TM_REALTIME, start.GetTaskMode());
        EXPECT_EQ(OZM_MT_CDP, start.GetModuleType());
        EXPECT_EQ(1700000123u, start.GetStartTime());
        EXPECT_EQ("/cdp/store/42", start.GetStoragePath());
        // The template has no object type, volumes or break point. In a new message the getters
        // therefore return 0, an empty list and an empty name.
        EXPECT_EQ(0, start.GetObjectType());
        EXPECT_TRUE(start.GetVolumeList().empty());
        EXPECT_EQ("", start.GetBpVolume());
    }

    // Its handshake, from the same kind of template, loads as the link
    // handshake.
    char buffer[512] = {};
    snprintf(buffer, sizeof(buffer),
             "{\"sequence\":\"1\",\"client_uuid\":\"%s\",\"client_name\":\"%s\",\"first_connection\":true}",
             "5f0c0c58-8d7e-4f3a-9d41-2b6f3f1c9a11", "db-host");
    WardlenHandshakeMsg handshake;
    // The NUL is included here as well, so the handshake class must tolerate it just like the task
    // start.
    ASSERT_TRUE(handshake.Load(std::string(buffer, std::char_traits<char>::length(buffer) + 1)));
    EXPECT_TRUE(handshake.IsFirstConnection());
    EXPECT_EQ(1u, handshake.GetSequence());
    EXPECT_EQ("db-host", handshake.GetClientName());
}

TEST(CdpMsgA2DTest, AckFinishAndTransfer) {
    CdpMsgA2DStartTaskAck ack;
    // An old value is set first, so the empty result shows that an absent partition_info clears
    // the field.
    ack.SetPartitionInfo("old");
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\"}"));
    EXPECT_EQ("", ack.GetPartitionInfo());
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\",\"partition_info\":\"{\\\"mbr\\\":[]}\"}"));
    EXPECT_EQ("{\"mbr\":[]}", ack.GetPartitionInfo());
    // Partition data must arrive as a string. A nested object still lets the message load, but the
    // field becomes empty, so a successful load does not prove that the data was received.
    ASSERT_TRUE(ack.Load("{\"error_code\":\"0\",\"partition_info\":{\"mbr\":[]}}"));
    EXPECT_EQ("", ack.GetPartitionInfo());

    CdpMsgA2DFinishTask finish;
    // The control keys are complete here, so the refusal is due to the missing error_code alone.
    EXPECT_FALSE(finish.Load("{\"control_type\":\"0\",\"control_code\":\"2\"}"));
    ASSERT_TRUE(finish.Load("{\"control_type\":\"0\",\"control_code\":\"2\",\"error_code\":\"0\"}"));

    CdpMsgA2DStartTrans trans;
    // Non-default values in all three fields make the resets visible: with only the control keys
    // present, the path becomes empty and both numbers become 0.
    trans.SetVolumePath("old");
    trans.SetOffset(1);
    trans.SetLocalVolumeSize(2);
    ASSERT_TRUE(trans.Load("{\"control_type\":\"0\",\"control_code\":\"4\"}"));
    EXPECT_EQ("", trans.GetVolumePath());
    EXPECT_EQ(0u, trans.GetOffset());
    EXPECT_EQ(0u, trans.GetLocalVolumeSize());
    // The offset is a number and the size a string, and both forms are read. 10737418240 is 10 *
    // 2^30, more than 32 bits can hold, so a narrower size field would fail the check.
    ASSERT_TRUE(trans.Load(
        "{\"control_type\":\"0\",\"control_code\":\"4\",\"volume_path\":\"vol-1\",\"offset\":0,"
        "\"local_vol_size\":\"10737418240\"}"));
    EXPECT_EQ("vol-1", trans.GetVolumePath());
    EXPECT_EQ(10737418240u, trans.GetLocalVolumeSize());
}
