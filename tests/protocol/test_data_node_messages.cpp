// Orders of the control server to the data server with their answers, and
// the task-history attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_c2d_message.h"
#include "protocol/json_message/cdp/cdp_history_message.h"
#include "protocol_test_util.h"

using namespace cdp;
using protocol_test::Compact;
using protocol_test::ExpectRoundTrip;
using protocol_test::Parse;
using protocol_test::Styled;

namespace {

// Checks the JSON that the data server's orders and answers and the task-history attributes are
// written as, and what they read back from it. Messages are either filled through setters and
// saved, or loaded from text that Ctrl and Ack assemble by putting a complete header in front of
// the members under test. Saved turns a filled message into a parsed document, so a test can look
// at one key and its JSON type. Load is checked for its result as well as for the fields it leaves
// behind, because some messages append to their lists or keep what was read before a refusal.
const char kCtrlHead[] = R"("sequence":"1","control_type":"3","control_code":"1","user_uuid":"u","task_id":"7")";
// The answer header carries no task_id, unlike the order header, so an answer that needs one has
// to get it from the members passed to Ack.
const char kAckHead[] = R"("sequence":"1","error_code":"0","operation_id":"-1","data":"")";

// Takes raw JSON members without braces or a leading comma. With an empty argument the comma is
// left out too, so Ctrl("") is valid JSON holding just the header.
std::string Ctrl(const std::string& own) { return "{" + std::string(kCtrlHead) + (own.empty() ? "" : "," + own) + "}"; }
std::string Ack(const std::string& own) { return "{" + std::string(kAckHead) + (own.empty() ? "" : "," + own) + "}"; }

// Takes the message by non-const reference and may be called repeatedly on one object. It uses
// EXPECT and not ASSERT because a fatal assertion returns without a value, which does not compile
// in a function that returns one.
template <typename Msg>
Json::Value Saved(Msg& message) {
    std::string text;
    EXPECT_TRUE(message.Save(text));
    // Comparing the text with the styled form of its own parse pins key order and white space,
    // which a comparison of parsed values would let pass.
    EXPECT_EQ(Parse(text).toStyledString(), text);
    return Parse(text);
}

}  // namespace

// Pins what a newly built message or record holds before a setter runs: log_id starts at "0",
// while the answers' task_id starts at "-1".
TEST(DataNodeMessageTest, NewMessagesAndRecords) {
    CdpMsgC2DDeleteLog del;
    // The expected value is a JSON string, and jsoncpp treats values of different types as
    // unequal, so a bare number 0 would fail here.
    EXPECT_EQ(Json::Value("0"), Saved(del)["log_id"]);
    CdpMsgC2DRefreshBackupPointAck ack;
    const Json::Value a = Saved(ack);
    EXPECT_EQ(Json::Value("-1"), a["task_id"]);
    for (const char* key : {"finish_time", "acc_log_size", "vg_free_size"}) EXPECT_EQ(Json::Value("0"), a[key]) << key;
    CdpMsgC2DDumpLogAck dump;
    EXPECT_EQ(Json::Value("-1"), Saved(dump)["task_id"]);

    const CdpVirtLunInfo lun{};
    EXPECT_EQ(0, lun.lun_id);
    EXPECT_EQ(0u, lun.volume_size);
    const CdpInitVolKey lv;
    EXPECT_EQ(0u, lv.backup_time);
    const CdpVirtLunKey key;
    // A default of -1 cannot come from zero-filled memory, so this shows that the record sets the
    // member itself.
    EXPECT_EQ(-1, key.task_id);
    EXPECT_EQ(0u, key.timepoint);
}

TEST(DataNodeMessageTest, GoldenDeactivation) {
    CdpMsgC2DDeactivateLvs m;
    // 3000000000 lies above 2147483647, the signed 32-bit maximum, and the 4294967295 used below
    // is the unsigned one. A signed step on the way out would print either as negative.
    m.SetLvList({CdpInitVolKey("c", "lv0", 3000000000u)});
    m.SetVirtLunList({CdpVirtLunKey(7, 4294967295u, "b")});
    std::string text;
    ASSERT_TRUE(m.Save(text));
    // Header numbers are written as strings, but numbers inside the two lists as plain JSON
    // numbers. Members come in alphabetical order, so lun_list precedes lv_list although it was
    // set second.
    EXPECT_EQ(Styled("{\n"
                     ">\"control_code\" : \"0\",\n"
                     ">\"control_type\" : \"0\",\n"
                     ">\"is_force\" : \"0\",\n"
                     ">\"lun_list\" : \n"
                     ">[\n"
                     ">>{\n"
                     ">>>\"task_id\" : 7,\n"
                     ">>>\"time_point\" : 4294967295,\n"
                     ">>>\"volume_name\" : \"b\"\n"
                     ">>}\n"
                     ">],\n"
                     ">\"lv_list\" : \n"
                     ">[\n"
                     ">>{\n"
                     ">>>\"backup_time\" : 3000000000,\n"
                     ">>>\"client_uuid\" : \"c\",\n"
                     ">>>\"volume_name\" : \"lv0\"\n"
                     ">>}\n"
                     ">],\n"
                     ">\"sequence\" : \"0\",\n"
                     ">\"task_id\" : \"-1\",\n"
                     ">\"user_uuid\" : \"\"\n"
                     "}\n"),
              text);
    // Times of 2^31 and more read back as the unsigned values they are.
    CdpMsgC2DDeactivateLvs loaded;
    ASSERT_TRUE(loaded.Load(text));
    // The size is asserted before the first element is read, because indexing an empty vector is
    // undefined behaviour.
    ASSERT_EQ(1u, loaded.GetLvList().size());
    EXPECT_EQ(3000000000u, loaded.GetLvList()[0].backup_time);
    ASSERT_EQ(1u, loaded.GetVirtLunList().size());
    EXPECT_EQ(4294967295u, loaded.GetVirtLunList()[0].timepoint);
    EXPECT_EQ(7, loaded.GetVirtLunList()[0].task_id);
}

// Fills the messages with values at the edges of their types, so that a narrowing, a sign change
// or a dropped empty entry has something to show up on.
TEST(DataNodeMessageTest, RoundTrips) {
    CdpMsgC2DDumpLog dump;
    dump.SetClientUUID("c");
    // This is 2^64-1. It fits neither a signed 64-bit integer nor, exactly, a double.
    dump.SetStartTime(18446744073709551615ull);
    ExpectRoundTrip("dump order", dump);
    CdpMsgC2DDumpLogAck dump_ack;
    dump_ack.SetTaskID(3);
    dump_ack.SetFinishTime(5);
    dump_ack.SetStoragePath("/s");
    // The two log ids are 2^32-1 and 2^31, both outside the range of a signed 32-bit integer, and
    // the size set below, 2^40, needs more than 32 bits.
    dump_ack.SetLogID(4294967295u);
    dump_ack.SetParentLogID(2147483648u);
    dump_ack.SetLogSize(1ull << 40);
    ExpectRoundTrip("dump answer", dump_ack);
    CdpMsgC2DDeleteLog del;
    del.SetStartTime(1);
    del.SetLogID(2);
    ExpectRoundTrip("delete order", del);
    CdpMsgC2DRefreshBackupPoint refresh;
    refresh.SetStoragePath("/s");
    ExpectRoundTrip("refresh order", refresh);
    CdpMsgC2DRefreshBackupPointAck refresh_ack;
    refresh_ack.SetTaskID(1);
    // The smallest signed 64-bit value is written as a subtraction because 9223372036854775808
    // does not fit a long long literal before the minus is applied.
    refresh_ack.SetAccLogSize(-9223372036854775807LL - 1);
    refresh_ack.SetVgFreeSize(18446744073709551615ull);
    ExpectRoundTrip("refresh answer", refresh_ack);
    CdpMsgC2DDeleteBackupPoint points;
    // The empty name in the middle is an entry in its own right, so the list has three elements
    // and not two.
    points.SetVolumes({"a", "", "c"});
    ExpectRoundTrip("backup point delete order", points);
    CdpMsgC2DCreateVirtLun create;
    create.SetCdpFlag(true);
    create.GetStoragePath() = "/s";
    create.SetVolumes({{0, "a", 18446744073709551615ull, ""}, {0, "b", 0, ""}});
    ExpectRoundTrip("virtual LUN create order", create);
    CdpMsgC2DCreateVirtLunAck create_ack;
    create_ack.SetTaskID(2);
    create_ack.SetVirtLunList({{0, "a", 0, "/lun/a"}});
    ExpectRoundTrip("virtual LUN create answer", create_ack);
    CdpMsgC2DDeleteVirtLun delete_lun;
    delete_lun.SetVirtLunList({{0, "a", 0, "/lun/a"}});
    ExpectRoundTrip("virtual LUN delete order", delete_lun);
    CdpMsgC2DCheckVirtLunAck check;
    check.SetTaskID(1);
    check.SetStatus(-2);
    ExpectRoundTrip("virtual LUN check answer", check);
    // Neither list is set. Both are optional for this order, so it can be read back without them,
    // unlike the orders whose lists are required.
    CdpMsgC2DDeactivateLvs none;
    ExpectRoundTrip("deactivation without lists", none);
    CdpMsgC2DCreateiSCSITarget target;
    target.SetInitiatorIPList({"10.0.0.1", "::1"});
    target.SetDevList({"/dev/sdc"});
    ExpectRoundTrip("iSCSI target order", target);
    CdpMsgC2DDeleteiSCSITarget delete_target;
    delete_target.SetCtrlCode(9);
    ExpectRoundTrip("iSCSI target delete order", delete_target);
}

// Builds a new message for every call, so nothing carries over between rows. Its instantiations
// share one signature, which lets the table below hold them as plain function pointers.
template <typename Msg>
bool Loads(const std::string& text) {
    Msg message;
    return message.Load(text);
}

TEST(DataNodeMessageTest, RequiredKeys) {
    // Refused rows mostly take a loadable document and leave out one required part: a log delete
    // loads with start_time and log_id, and fails when either is gone. Type matters as well:
    // cdp_enable must be a JSON bool, so 1 is refused, whereas an empty array still counts as a
    // list that is present.
    const struct {
        const char* name;
        bool (*load)(const std::string&);
        std::string text;
        bool loads;
    } rows[] = {
        {"log delete", Loads<CdpMsgC2DDeleteLog>, Ctrl(R"("start_time":"1","log_id":"2")"), true},
        {"log delete without log_id", Loads<CdpMsgC2DDeleteLog>, Ctrl(R"("start_time":"1")"), false},
        {"log delete without start_time", Loads<CdpMsgC2DDeleteLog>, Ctrl(R"("log_id":"2")"), false},
        {"dump answer without task_id", Loads<CdpMsgC2DDumpLogAck>, Ack(R"("log_id":"2")"), false},
        {"dump answer", Loads<CdpMsgC2DDumpLogAck>, Ack(R"("task_id":"2")"), true},
        {"refresh answer without task_id", Loads<CdpMsgC2DRefreshBackupPointAck>, Ack(""), false},
        {"LUN answer without task_id", Loads<CdpMsgC2DCreateVirtLunAck>, Ack(R"("virt_lun_list":[])"), false},
        {"LUN answer without list", Loads<CdpMsgC2DCreateVirtLunAck>, Ack(R"("task_id":"1")"), false},
        {"LUN delete with empty list", Loads<CdpMsgC2DDeleteVirtLun>, Ctrl(R"("virt_lun_list":[])"), true},
        {"LUN check answer", Loads<CdpMsgC2DCheckVirtLunAck>, Ack(R"("task_id":"7","status":"2")"), true},
        {"LUN check answer without status", Loads<CdpMsgC2DCheckVirtLunAck>, Ack(R"("task_id":"7")"), false},
        {"LUN create, no CDP", Loads<CdpMsgC2DCreateVirtLun>,
         Ctrl(R"("cdp_enable":false,"volumes":[{"volume_name":"a"},{"volume_name":"b"}])"), true},
        {"LUN create with number flag", Loads<CdpMsgC2DCreateVirtLun>, Ctrl(R"("cdp_enable":1,"volumes":[])"), false},
        {"LUN create without volumes", Loads<CdpMsgC2DCreateVirtLun>, Ctrl(R"("cdp_enable":true)"), false},
        {"iSCSI target without devices", Loads<CdpMsgC2DCreateiSCSITarget>, Ctrl(R"("ip_list":[{"ip":"10.0.0.1"}])"),
         false},
        {"LUN check order", Loads<CdpMsgC2DCheckVirtLun>, Ctrl(""), true},
        {"LUN check order without header", Loads<CdpMsgC2DCheckVirtLun>, R"({"control_type":"1"})", false},
        {"iSCSI delete order", Loads<CdpMsgC2DDeleteiSCSITarget>, Ctrl(""), true},
        {"iSCSI delete order without header", Loads<CdpMsgC2DDeleteiSCSITarget>, R"({"control_code":"1"})", false},
    };
    // EXPECT keeps the loop going after a mismatch, and the row name tells which document it was.
    for (const auto& row : rows) EXPECT_EQ(row.loads, row.load(row.text)) << row.name;

    CdpMsgC2DCheckVirtLunAck check;
    // The values arrive as the strings "7" and "2" and come out of the getters as integers.
    ASSERT_TRUE(check.Load(Ack(R"("task_id":"7","status":"2")")));
    EXPECT_EQ(7, check.GetTaskID());
    EXPECT_EQ(2, check.GetStatus());
    CdpMsgC2DCreateiSCSITarget target;
    // The device list is missing, so the load is refused, yet both addresses have already been
    // stored. After a failed Load the message can therefore be partly filled.
    EXPECT_FALSE(target.Load(Ctrl(R"("ip_list":[{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}])")));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), target.GetInitiatorIPList());
    CdpMsgC2DCreateVirtLun create;
    // Neither volume has a volume_size, so within a volume that key is optional, while the list
    // itself is required.
    ASSERT_TRUE(create.Load(Ctrl(R"("cdp_enable":false,"volumes":[{"volume_name":"a"},{"volume_name":"b"}])")));
    EXPECT_FALSE(create.IsCdp());
    ASSERT_EQ(2u, create.GetVolumes().size());
    EXPECT_EQ("b", create.GetVolumes()[1].volume_name);
}

TEST(DataNodeMessageTest, Lists) {
    // A volume size beyond 32 bits, as a number or as a string of digits.
    for (const char* size : {"5000000000", R"("5000000000")"}) {
        CdpMsgC2DCreateVirtLun m;
        // Cut to 32 bits, 5000000000 would become 705032704, so the size check below would notice
        // a narrow step. Whichever form was read, Save writes the size as a string.
        ASSERT_TRUE(m.Load(Ctrl(std::string(R"("cdp_enable":true,"volumes":[{"volume_name":"a","volume_size":)") + size +
                                "}]")))
            << size;
        ASSERT_EQ(1u, m.GetVolumes().size());
        EXPECT_EQ(5000000000ull, m.GetVolumes()[0].volume_size);
        EXPECT_EQ(Json::Value("5000000000"), Saved(m)["volumes"][0]["volume_size"]);
    }

    // Empty lists are written as null: required ones then fail to load,
    // optional ones load back empty.
    CdpMsgC2DCreateVirtLun create;
    CdpMsgC2DCreateVirtLunAck create_ack;
    CdpMsgC2DDeleteVirtLun delete_lun;
    CdpMsgC2DCreateiSCSITarget target;
    std::string text;
    ASSERT_TRUE(create.Save(text));
    EXPECT_TRUE(Parse(text)["volumes"].isNull());
    // Null does not pass for a list here, although an empty array does in the required-key table
    // for the LUN delete order.
    EXPECT_FALSE(Loads<CdpMsgC2DCreateVirtLun>(text));
    ASSERT_TRUE(create_ack.Save(text));
    EXPECT_TRUE(Parse(text)["virt_lun_list"].isNull());
    EXPECT_FALSE(Loads<CdpMsgC2DCreateVirtLunAck>(text));
    ASSERT_TRUE(delete_lun.Save(text));
    EXPECT_FALSE(Loads<CdpMsgC2DDeleteVirtLun>(text));
    ASSERT_TRUE(target.Save(text));
    EXPECT_TRUE(Parse(text)["ip_list"].isNull());
    EXPECT_FALSE(Loads<CdpMsgC2DCreateiSCSITarget>(text));

    CdpMsgC2DDeleteBackupPoint points;
    ASSERT_TRUE(points.Save(text));
    EXPECT_TRUE(Parse(text)["volumes"].isNull());
    CdpMsgC2DDeleteBackupPoint points_back;
    ASSERT_TRUE(points_back.Load(text));
    EXPECT_TRUE(points_back.GetVolumes().empty());
    // Loading twice appends twice.
    const std::string two = Ctrl(R"("volumes":[{"volume_name":"a"},{"volume_name":"b"}])");
    // The object is empty after loading the null list, so two loads of two names give four
    // entries. Reusing a message therefore keeps its earlier entries in front of the new ones.
    ASSERT_TRUE(points_back.Load(two));
    ASSERT_TRUE(points_back.Load(two));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "b"}), points_back.GetVolumes());

    CdpMsgC2DDeactivateLvs lvs;
    ASSERT_TRUE(lvs.Load(Ctrl("")));
    EXPECT_TRUE(lvs.GetLvList().empty());
    EXPECT_TRUE(lvs.GetVirtLunList().empty());
    ASSERT_TRUE(lvs.Load(Ctrl(R"("lun_list":[{"time_point":2147483648,"volume_name":"v"},{"task_id":true}])")));
    ASSERT_EQ(2u, lvs.GetVirtLunList().size());
    // A missing task_id reads as 0, not as the -1 of a newly built CdpVirtLunKey. In the second
    // entry a JSON true is converted to 1.
    EXPECT_EQ(0, lvs.GetVirtLunList()[0].task_id);
    EXPECT_EQ(2147483648u, lvs.GetVirtLunList()[0].timepoint);
    EXPECT_EQ(1, lvs.GetVirtLunList()[1].task_id);
    // Out of range or not a number: refused, never thrown.
    for (const char* bad : {R"({"backup_time":-1})", R"({"backup_time":4294967296})", R"({"backup_time":"5"})"}) {
        // The three values are below zero, one above the 32-bit maximum of 4294967295, and a
        // string. Digits in quotes are accepted for volume_size but not for backup_time.
        CdpMsgC2DDeactivateLvs m;
        // Starts as true so that a Load that throws before assigning also fails the check that
        // follows.
        bool loaded = true;
        EXPECT_NO_THROW(loaded = m.Load(Ctrl(std::string(R"("lv_list":[)") + bad + "]")));
        EXPECT_FALSE(loaded) << bad;
    }
}

// ------------------------------------------------------- task-history attributes

TEST(HistoryAttributesTest, Documents) {
    // The recovery type and target address go into the nested extended_attrs object, while the
    // source fields and target_devices stay at the top level. Empty device lists are written as
    // [], not as the null used by the orders.
    CdpRecoveryHistoryExtendAttr recovery;
    recovery.source_ip = "10.0.0.1";
    recovery.object_type = "0";
    recovery.target_ip = "10.0.0.2";
    recovery.recovery_type = "1";
    std::string text;
    ASSERT_TRUE(recovery.Save(text));
    EXPECT_EQ(Styled("{\n"
                     ">\"extended_attrs\" : \n"
                     ">{\n"
                     ">>\"recovery_type\" : \"1\",\n"
                     ">>\"target_ip\" : \"10.0.0.2\"\n"
                     ">},\n"
                     ">\"object_type\" : \"0\",\n"
                     ">\"source_devices\" : [],\n"
                     ">\"source_ip\" : \"10.0.0.1\",\n"
                     ">\"target_devices\" : []\n"
                     "}\n"),
              text);

    CdpBackupHistoryExtendAttr backup;
    // The member source_volumes is written under the key source_devices. A backup has no
    // target_devices, and its nested object holds just the CDP flag.
    backup.source_volumes = {"/dev/sda1", "/dev/sdb1"};
    backup.is_cdp_enabled = true;
    EXPECT_EQ(Parse(R"({"extended_attrs":{"is_cdp_enabled":true},"object_type":"","source_devices":["/dev/sda1","/dev/sdb1"],
        "source_ip":""})"),
              Saved(backup));
    EXPECT_TRUE(Saved(backup)["extended_attrs"]["is_cdp_enabled"].isBool());

    // The base type writes the three common keys and no extended_attrs object at all.
    CdpHistoryExtendAttrs base;
    EXPECT_EQ(Parse(R"({"object_type":"","source_devices":[],"source_ip":""})"), Saved(base));
}

// Loading parses and keeps the document, fills no field, and takes any JSON
// text; the next Save turns a root that is no object into one.
TEST(HistoryAttributesTest, LoadTakesAnyJsonAndFillsNothing) {
    for (const char* text : {R"({"source_ip":"1.2.3.4","extra":5})", "[1]", "null", "42", R"("text")"}) {
        CdpBackupHistoryExtendAttr attrs;
        // Set before Load to show which value survives: the first document has its own source_ip,
        // and the next Save overwrites that with the field.
        attrs.source_ip = "kept";
        ASSERT_TRUE(attrs.Load(text)) << text;
        EXPECT_EQ("kept", attrs.source_ip);
        Json::Value saved;
        // jsoncpp throws when a member is set on an array, number or string, so the kept root has
        // to be replaced before the fields are written.
        EXPECT_NO_THROW(saved = Saved(attrs)) << text;
        ASSERT_TRUE(saved.isObject()) << text;
        EXPECT_EQ("kept", saved["source_ip"].asString());
        // Unknown members of a loaded object are carried into the saved text. With the other four
        // roots there is nothing to carry over.
        EXPECT_EQ(Parse(text).isObject(), saved.isMember("extra")) << text;
    }
    CdpHistoryExtendAttrs attrs;
    // Accepting any JSON root still requires complete JSON: an unclosed object and an empty text
    // are both refused.
    EXPECT_FALSE(attrs.Load("{"));
    EXPECT_FALSE(attrs.Load(""));
}
