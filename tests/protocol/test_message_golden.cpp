// Exact saved texts of every message, and save-load-save round trips.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_json_message.h"
#include "protocol_test_util.h"

using namespace cdp;
using ozm::OzmAckMsg;
using ozm::OzmCtrlMessage;
using ozm::OzmJsonMessage;
using protocol_test::Styled;

namespace {

// One expected text for one state of a message class. CheckGolden builds a new Msg, lets fill
// change it and compares the saved text with styled, so a row with an empty fill pins down the
// defaults of that class.
template <typename Msg>
struct GoldenRow {
    const char* name;
    // Runs on a message that was just default-constructed. A field it leaves alone appears in the
    // expected text with its default value.
    std::function<void(Msg&)> fill;
    const char* styled;  // '>' at a line start stands for a tab
};

// Callers must name Msg themselves, because a braced list of rows gives the compiler nothing to
// deduce it from. A failed ASSERT returns from this function only: the remaining rows of the call
// are skipped, but the calling test goes on to its next CheckGolden.
template <typename Msg>
void CheckGolden(const std::vector<GoldenRow<Msg>>& rows) {
    for (const GoldenRow<Msg>& row : rows) {
        // Built inside the loop so that no value set by one row can show up in the text of the
        // next.
        Msg message;
        row.fill(message);
        std::string text;
        ASSERT_TRUE(message.Save(text)) << row.name;
        // Only the expected side goes through Styled, which turns the '>' marks into tabs. The
        // saved text is compared byte for byte, including the space before each colon and the
        // final newline.
        EXPECT_EQ(Styled(row.styled), text) << row.name;
        std::string again;
        // Saves the same object a second time to show that Save leaves the message unchanged. A
        // Save that moved its strings out or counted the sequence up would pass the first
        // comparison and fail here.
        ASSERT_TRUE(message.Save(again)) << row.name;
        EXPECT_EQ(text, again) << row.name;
    }
}

// Shared by the control header and the stop order, which therefore must write exactly the same
// keys. Keys stand in alphabetical order and numbers are written as quoted decimal text. A new key
// in the control header has to be added here and in the expected texts of the other messages that
// carry the header.
const char kCtrlDefault[] =
    "{\n"
    ">\"control_code\" : \"0\",\n"
    ">\"control_type\" : \"0\",\n"
    ">\"is_force\" : \"0\",\n"
    ">\"sequence\" : \"0\",\n"
    ">\"task_id\" : \"-1\",\n"
    ">\"user_uuid\" : \"\"\n"
    "}\n";

// The expected texts repeat this value as a literal instead of using the constant, so changing it
// means changing the handshake and start order texts too.
const char kUuid[] = "5f0c0c58-8d7e-4f3a-9d41-2b6f3f1c9a11";

}  // namespace

// Covers the two sets of keys that later messages build on: the control header with task_id and
// user_uuid, and the acknowledgement with data, error_code and operation_id.
TEST(MessageGoldenTest, Headers) {
    CheckGolden<OzmCtrlMessage>({
        {"new", [](OzmCtrlMessage&) {}, kCtrlDefault},
        {"filled",
         [](OzmCtrlMessage& m) {
             // The largest unsigned 64-bit value, 2^64 - 1. It fails if the number passes through
             // a signed type or a double, since a double holds whole numbers exactly only up to
             // 2^53. The ull suffix is needed because the value fits no signed 64-bit type.
             m.SetSequence(18446744073709551615ull);
             m.SetCtrlType(1);
             m.SetCtrlCode(2);
             m.SetUserUUID("user-1");
             // The largest signed 32-bit value. The default of -1 in the row above shows that the
             // field also takes negative numbers.
             m.SetTaskID(2147483647);
             m.SetForceFlag(1);
         },
         "{\n"
         ">\"control_code\" : \"2\",\n"
         ">\"control_type\" : \"1\",\n"
         ">\"is_force\" : \"1\",\n"
         ">\"sequence\" : \"18446744073709551615\",\n"
         ">\"task_id\" : \"2147483647\",\n"
         ">\"user_uuid\" : \"user-1\"\n"
         "}\n"},
    });
    CheckGolden<OzmAckMsg>({
        {"defaults with sequence 17", [](OzmAckMsg& m) { m.SetSequence(17); },
         "{\n"
         ">\"data\" : \"\",\n"
         ">\"error_code\" : \"0\",\n"
         ">\"operation_id\" : \"-1\",\n"
         ">\"sequence\" : \"17\"\n"
         "}\n"},
        {"error with data and quotes",
         [](OzmAckMsg& m) {
             m.SetErrorCode(501);
             // The smallest signed 64-bit value. It is written as a subtraction because C++ reads
             // a minus sign and its number separately, and 9223372036854775808 alone does not fit
             // a long long.
             m.SetOperationID(-9223372036854775807LL - 1);
             m.SetData("say \"no\"\\\n");
         },
         "{\n"
         ">\"data\" : \"say \\\"no\\\"\\\\\\n\",\n"
         ">\"error_code\" : \"501\",\n"
         ">\"operation_id\" : \"-9223372036854775808\",\n"
         ">\"sequence\" : \"0\"\n"
         "}\n"},
    });
}

// Checks both directions of the handshake: the message that carries the client's identity, then
// the acknowledgement that adds server_status to the ordinary acknowledgement keys.
TEST(MessageGoldenTest, Handshake) {
    CheckGolden<WardlenHandshakeMsg>({
        {"new", [](WardlenHandshakeMsg&) {},
         "{\n"
         ">\"cache_volume\" : \"\",\n"
         ">\"client_name\" : \"\",\n"
         ">\"client_uuid\" : \"\",\n"
         ">\"first_connection\" : false,\n"
         ">\"sequence\" : \"0\"\n"
         "}\n"},
        {"first control-link connection",
         [](WardlenHandshakeMsg& m) {
             m.SetClientUUID(kUuid);
             m.SetClientName("db-host");
             m.SetSequence(12);
             // Saved as a bare JSON true, unlike is_force in the control header, which is saved as
             // the quoted number "1". The two forms must not be mixed up when adding a flag.
             m.SetFirstConnection(true);
             m.SetCacheVolume("/dev/mapper/vg0-cache");
         },
         "{\n"
         ">\"cache_volume\" : \"/dev/mapper/vg0-cache\",\n"
         ">\"client_name\" : \"db-host\",\n"
         ">\"client_uuid\" : \"5f0c0c58-8d7e-4f3a-9d41-2b6f3f1c9a11\",\n"
         ">\"first_connection\" : true,\n"
         ">\"sequence\" : \"12\"\n"
         "}\n"},
    });
    CheckGolden<CdpMsgAgentHandshakeAck>({
        {"new", [](CdpMsgAgentHandshakeAck&) {},
         "{\n"
         ">\"data\" : \"\",\n"
         ">\"error_code\" : \"0\",\n"
         ">\"operation_id\" : \"-1\",\n"
         ">\"sequence\" : \"0\",\n"
         ">\"server_status\" : \"0\"\n"
         "}\n"},
        {"refused",
         [](CdpMsgAgentHandshakeAck& m) {
             m.SetSequence(12);
             // The server status and the error code are separate fields: setting the status to 3
             // leaves error_code at "0", so a reader that looks only at error_code does not see
             // the refusal.
             m.SetServerStatus(3);
         },
         "{\n"
         ">\"data\" : \"\",\n"
         ">\"error_code\" : \"0\",\n"
         ">\"operation_id\" : \"-1\",\n"
         ">\"sequence\" : \"12\",\n"
         ">\"server_status\" : \"3\"\n"
         "}\n"},
    });
}

// Checks the plain start order first, then the backup and recovery orders that extend it with
// lists of their own. The shared keys must look the same in all three.
TEST(MessageGoldenTest, StartOrders) {
    // Not all defaults are zero: module_type starts at 8, while storage_server_port and task_id
    // start at -1. The break point is written as a nested object even when nothing has been set in
    // it.
    CheckGolden<CdpMsgC2AStartTask>({
        {"new", [](CdpMsgC2AStartTask&) {},
         "{\n"
         ">\"break_point\" : \n"
         ">{\n"
         ">>\"offset\" : \"0\",\n"
         ">>\"volume_name\" : \"\"\n"
         ">},\n"
         ">\"client_uuid\" : \"\",\n"
         ">\"control_code\" : \"0\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"module_type\" : \"8\",\n"
         ">\"object_type\" : \"0\",\n"
         ">\"sequence\" : \"0\",\n"
         ">\"start_time\" : \"0\",\n"
         ">\"storage_path\" : \"\",\n"
         ">\"storage_server_ip\" : \"\",\n"
         ">\"storage_server_port\" : \"-1\",\n"
         ">\"task_id\" : \"-1\",\n"
         ">\"task_mode\" : \"0\",\n"
         ">\"task_type\" : \"0\",\n"
         ">\"user_uuid\" : \"\"\n"
         "}\n"},
    });
    // Takes the base class by reference, so the backup and recovery rows can both use it before
    // setting their own fields. It leaves the control type, force flag, module type and object
    // type alone, and those appear below with their defaults.
    auto fill_start = [](CdpMsgC2AStartTask& m) {
        m.SetSequence(11);
        m.SetCtrlCode(2);
        m.SetTaskID(7);
        m.SetUserUUID("u-1");
        m.SetClientUUID(kUuid);
        // The constants are saved as numbers, not names: this one and the full mode below both
        // come out as "1". Renumbering the enums would change the text on the wire and fail here.
        m.SetTaskType(OZM_TT_BACKUP);
        m.SetTaskMode(OZM_TM_FULL);
        m.SetBpVolume("/dev/sda1");
        m.SetBpOffset(4096);
        m.SetStartTime(1700000000);
        m.SetStoragePath("/store/7");
        m.SetStorageServer("10.0.0.2");
        m.SetStorageServerPort(9002);
    };
    CheckGolden<CdpMsgC2AStartBackupTask>({
        {"backup with two volumes",
         [&](CdpMsgC2AStartBackupTask& m) {
             fill_start(m);
             // Takes no argument and can only switch the flag on. The row without this call shows
             // that is_cdp starts as false.
             m.EnableCdp();
             // Each string becomes an object with a single volume_name key, in the order given.
             // With no entries the key is still written, but as null instead of an empty array, as
             // the next row shows.
             m.SetVolumeList({"/dev/sda1", "/dev/sdb"});
         },
         "{\n"
         ">\"break_point\" : \n"
         ">{\n"
         ">>\"offset\" : \"4096\",\n"
         ">>\"volume_name\" : \"/dev/sda1\"\n"
         ">},\n"
         ">\"client_uuid\" : \"5f0c0c58-8d7e-4f3a-9d41-2b6f3f1c9a11\",\n"
         ">\"control_code\" : \"2\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_cdp\" : true,\n"
         ">\"is_force\" : \"0\",\n"
         ">\"module_type\" : \"8\",\n"
         ">\"object_type\" : \"0\",\n"
         ">\"sequence\" : \"11\",\n"
         ">\"start_time\" : \"1700000000\",\n"
         ">\"storage_path\" : \"/store/7\",\n"
         ">\"storage_server_ip\" : \"10.0.0.2\",\n"
         ">\"storage_server_port\" : \"9002\",\n"
         ">\"task_id\" : \"7\",\n"
         ">\"task_mode\" : \"1\",\n"
         ">\"task_type\" : \"1\",\n"
         ">\"user_uuid\" : \"u-1\",\n"
         ">\"volumes\" : \n"
         ">[\n"
         ">>{\n"
         ">>>\"volume_name\" : \"/dev/sda1\"\n"
         ">>},\n"
         ">>{\n"
         ">>>\"volume_name\" : \"/dev/sdb\"\n"
         ">>}\n"
         ">]\n"
         "}\n"},
        {"backup without volumes writes null", [](CdpMsgC2AStartBackupTask&) {},
         "{\n"
         ">\"break_point\" : \n"
         ">{\n"
         ">>\"offset\" : \"0\",\n"
         ">>\"volume_name\" : \"\"\n"
         ">},\n"
         ">\"client_uuid\" : \"\",\n"
         ">\"control_code\" : \"0\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_cdp\" : false,\n"
         ">\"is_force\" : \"0\",\n"
         ">\"module_type\" : \"8\",\n"
         ">\"object_type\" : \"0\",\n"
         ">\"sequence\" : \"0\",\n"
         ">\"start_time\" : \"0\",\n"
         ">\"storage_path\" : \"\",\n"
         ">\"storage_server_ip\" : \"\",\n"
         ">\"storage_server_port\" : \"-1\",\n"
         ">\"task_id\" : \"-1\",\n"
         ">\"task_mode\" : \"0\",\n"
         ">\"task_type\" : \"0\",\n"
         ">\"user_uuid\" : \"\",\n"
         ">\"volumes\" : null\n"
         "}\n"},
    });
    CheckGolden<CdpMsgC2AStartRecoverTask>({
        {"new writes both lists as null", [](CdpMsgC2AStartRecoverTask&) {},
         "{\n"
         ">\"break_point\" : \n"
         ">{\n"
         ">>\"offset\" : \"0\",\n"
         ">>\"volume_name\" : \"\"\n"
         ">},\n"
         ">\"client_uuid\" : \"\",\n"
         ">\"control_code\" : \"0\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"module_type\" : \"8\",\n"
         ">\"object_type\" : \"0\",\n"
         ">\"rebuild_flag\" : \"0\",\n"
         ">\"recover_type\" : \"0\",\n"
         ">\"recovery_disk_list\" : null,\n"
         ">\"sequence\" : \"0\",\n"
         ">\"start_time\" : \"0\",\n"
         ">\"storage_path\" : \"\",\n"
         ">\"storage_server_ip\" : \"\",\n"
         ">\"storage_server_port\" : \"-1\",\n"
         ">\"target_name\" : \"\",\n"
         ">\"task_id\" : \"-1\",\n"
         ">\"task_mode\" : \"0\",\n"
         ">\"task_type\" : \"0\",\n"
         ">\"user_uuid\" : \"\",\n"
         ">\"volumes\" : null\n"
         "}\n"},
        {"whole-system recovery",
         [&](CdpMsgC2AStartRecoverTask& m) {
             fill_start(m);
             // Must come after fill_start, which has already set the backup type. In the other
             // order task_type would be saved as "1" and not as the expected "2".
             m.SetTaskType(OZM_TT_RECOVERY);
             m.SetObjectType(OZM_OBJECT_OS);
             m.SetRecoverType(OZM_RTT_NORMAL);
             m.SetTargetName("iqn.2024-01.store:7");
             m.SetRebuild(1);
             // The first member of the pair is the target and the second is the source:
             // "/dev/sdc1" is saved as target_volume and "vol-1" as data_source_path. The disk
             // list below goes the other way round, so check the order when copying a row.
             m.SetVolumeList({{"/dev/sdc1", "vol-1"}});
             // Here the source comes first: "/dev/sda" is saved as source_disk_name and "/dev/sdc"
             // as target_disk_name.
             m.SetRecoveryDiskList({{"/dev/sda", "/dev/sdc"}});
         },
         "{\n"
         ">\"break_point\" : \n"
         ">{\n"
         ">>\"offset\" : \"4096\",\n"
         ">>\"volume_name\" : \"/dev/sda1\"\n"
         ">},\n"
         ">\"client_uuid\" : \"5f0c0c58-8d7e-4f3a-9d41-2b6f3f1c9a11\",\n"
         ">\"control_code\" : \"2\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"module_type\" : \"8\",\n"
         ">\"object_type\" : \"1\",\n"
         ">\"rebuild_flag\" : \"1\",\n"
         ">\"recover_type\" : \"1\",\n"
         ">\"recovery_disk_list\" : \n"
         ">[\n"
         ">>{\n"
         ">>>\"source_disk_name\" : \"/dev/sda\",\n"
         ">>>\"target_disk_name\" : \"/dev/sdc\"\n"
         ">>}\n"
         ">],\n"
         ">\"sequence\" : \"11\",\n"
         ">\"start_time\" : \"1700000000\",\n"
         ">\"storage_path\" : \"/store/7\",\n"
         ">\"storage_server_ip\" : \"10.0.0.2\",\n"
         ">\"storage_server_port\" : \"9002\",\n"
         ">\"target_name\" : \"iqn.2024-01.store:7\",\n"
         ">\"task_id\" : \"7\",\n"
         ">\"task_mode\" : \"1\",\n"
         ">\"task_type\" : \"2\",\n"
         ">\"user_uuid\" : \"u-1\",\n"
         ">\"volumes\" : \n"
         ">[\n"
         ">>{\n"
         ">>>\"data_source_path\" : \"vol-1\",\n"
         ">>>\"target_volume\" : \"/dev/sdc1\"\n"
         ">>}\n"
         ">]\n"
         "}\n"},
    });
    // Reuses the header text, so the test fails as soon as the stop order gains a key of its own
    // or starts with another default.
    CheckGolden<CdpMsgC2AStopTask>({{"new", [](CdpMsgC2AStopTask&) {}, kCtrlDefault}});
}

// Covers the finish report, the two fault notices, the progress report and the answer to a start
// order. The first three build on the control header, the progress report has its own small set of
// keys, and the answer extends the acknowledgement.
TEST(MessageGoldenTest, AgentReports) {
    CheckGolden<CdpMsgA2CFinishTask>({
        {"backup finished with a data-link error",
         [](CdpMsgA2CFinishTask& m) {
             m.SetCtrlCode(6);
             m.SetTaskID(3);
             m.SetSequence(21);
             m.SetErrorCode(7015);
         },
         "{\n"
         ">\"control_code\" : \"6\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"error_code\" : \"7015\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"sequence\" : \"21\",\n"
         ">\"task_id\" : \"3\",\n"
         ">\"user_uuid\" : \"\"\n"
         "}\n"},
    });
    // Has the same keys as the bare control header, with no error_code. Apart from the sequence
    // number, only control_code "8" tells it from the other header-only texts here.
    CheckGolden<CdpMsgA2CNotifyRtTransFault>({
        {"transfer fault",
         [](CdpMsgA2CNotifyRtTransFault& m) {
             m.SetCtrlCode(8);
             m.SetTaskID(3);
             m.SetSequence(22);
         },
         "{\n"
         ">\"control_code\" : \"8\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"sequence\" : \"22\",\n"
         ">\"task_id\" : \"3\",\n"
         ">\"user_uuid\" : \"\"\n"
         "}\n"},
    });
    // Unlike the transfer fault, this notice carries an error_code, which sorts between
    // control_type and is_force.
    CheckGolden<CdpMsgA2CNotifyRtMonitorFault>({
        {"monitor fault",
         [](CdpMsgA2CNotifyRtMonitorFault& m) {
             m.SetCtrlCode(9);
             m.SetTaskID(3);
             m.SetSequence(23);
             m.SetErrorCode(7012);
         },
         "{\n"
         ">\"control_code\" : \"9\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"error_code\" : \"7012\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"sequence\" : \"23\",\n"
         ">\"task_id\" : \"3\",\n"
         ">\"user_uuid\" : \"\"\n"
         "}\n"},
    });
    // Progress carries no control header: there is no sequence, control code or user in the text,
    // only the task number and the position. A receiver can match it to a task only by task_id.
    CheckGolden<CdpMsgA2CProgress>({
        {"new", [](CdpMsgA2CProgress&) {},
         "{\n"
         ">\"cur_volume\" : \"\",\n"
         ">\"offset\" : \"0\",\n"
         ">\"speed\" : \"0\",\n"
         ">\"task_id\" : \"-1\"\n"
         "}\n"},
        {"six significant digits of speed",
         [](CdpMsgA2CProgress& m) {
             m.SetTaskID(3);
             m.SetCurVolume("/dev/sda1");
             // Rounded to six significant digits, not six decimals: 12.345678 is saved as
             // "12.3457".
             m.SetSpeed(12.345678);
             m.SetOffset(1048576);
         },
         "{\n"
         ">\"cur_volume\" : \"/dev/sda1\",\n"
         ">\"offset\" : \"1048576\",\n"
         ">\"speed\" : \"12.3457\",\n"
         ">\"task_id\" : \"3\"\n"
         "}\n"},
        {"large speed in exponent form",
         [](CdpMsgA2CProgress& m) {
             m.SetTaskID(3);
             // Six digits cannot hold this nine-digit number, so it switches to exponent form:
             // 1.048576e8 is rounded to "1.04858e+08". A reader must therefore accept exponents,
             // and gets back 104858000 and not 104857600.
             m.SetSpeed(104857600.0);
             // The offset is a whole number and keeps all 20 digits, while the speed in the same
             // message is rounded.
             m.SetOffset(18446744073709551615ull);
         },
         "{\n"
         ">\"cur_volume\" : \"\",\n"
         ">\"offset\" : \"18446744073709551615\",\n"
         ">\"speed\" : \"1.04858e+08\",\n"
         ">\"task_id\" : \"3\"\n"
         "}\n"},
    });
    CheckGolden<CdpMsgStartTaskAck>({
        {"as the agent answers a start order",
         [](CdpMsgStartTaskAck& m) {
             // Zero is also the default, so this call does not change the text. The sequence is
             // not set either and stays at "0".
             m.SetErrorCode(0);
             m.SetStartTime(1700000000);
         },
         "{\n"
         ">\"data\" : \"\",\n"
         ">\"error_code\" : \"0\",\n"
         ">\"operation_id\" : \"-1\",\n"
         ">\"sequence\" : \"0\",\n"
         ">\"start_time\" : \"1700000000\"\n"
         "}\n"},
        {"failed start", [](CdpMsgStartTaskAck& m) { m.SetErrorCode(7008); },
         "{\n"
         ">\"data\" : \"\",\n"
         ">\"error_code\" : \"7008\",\n"
         ">\"operation_id\" : \"-1\",\n"
         ">\"sequence\" : \"0\",\n"
         ">\"start_time\" : \"0\"\n"
         "}\n"},
    });
}

// Covers the messages whose keys include partition data, volume sizes and transfer offsets. The
// start message resembles the start order above but has no client_uuid or storage server keys, and
// its volume entries use vol_name and vol_size.
TEST(MessageGoldenTest, DataLinkMessages) {
    CheckGolden<CdpMsgA2DStartTask>({
        {"backup start",
         [](CdpMsgA2DStartTask& m) {
             m.SetCtrlCode(1);
             m.SetTaskID(7);
             m.SetSequence(31);
             m.SetUserUUID("u-1");
             m.SetTaskType(OZM_TT_BACKUP);
             m.SetTaskMode(OZM_TM_FULL);
             m.SetStartTime(1700000000);
             m.SetStoragePath("/store/7");
             // Has to be set explicitly: this message starts with module type 0, as the recovery
             // row shows, while the start order starts with 8.
             m.SetModuleType(OZM_MT_CDP);
             m.SetObjectType(OZM_OBJECT_VOLUME);
             m.SetClientKernelVersion(199168);
             m.SetKernelLink(false);
             // The partition document is a JSON text carried inside a JSON string, not a nested
             // object. Its quotes are escaped in the saved message, and a reader has to parse the
             // string a second time to get at the mbr array.
             m.SetPartitionInfo("{\"mbr\":[]}");
             // The sizes are 2^30 and 2^64 - 1. The second one shows that vol_size keeps the full
             // unsigned 64-bit range.
             m.SetVolumeList({{"/dev/sda1", 1073741824ull}, {"/dev/sdb", 18446744073709551615ull}});
         },
         "{\n"
         ">\"break_point\" : \n"
         ">{\n"
         ">>\"offset\" : \"0\",\n"
         ">>\"volume_name\" : \"\"\n"
         ">},\n"
         ">\"client_kernel_version\" : \"199168\",\n"
         ">\"control_code\" : \"1\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_cdp\" : false,\n"
         ">\"is_force\" : \"0\",\n"
         ">\"kernel_link\" : false,\n"
         ">\"module_type\" : \"8\",\n"
         ">\"object_type\" : \"0\",\n"
         ">\"partition_info\" : \"{\\\"mbr\\\":[]}\",\n"
         ">\"sequence\" : \"31\",\n"
         ">\"start_time\" : \"1700000000\",\n"
         ">\"storage_path\" : \"/store/7\",\n"
         ">\"task_id\" : \"7\",\n"
         ">\"task_mode\" : \"1\",\n"
         ">\"task_type\" : \"1\",\n"
         ">\"user_uuid\" : \"u-1\",\n"
         ">\"volumes\" : \n"
         ">[\n"
         ">>{\n"
         ">>>\"vol_name\" : \"/dev/sda1\",\n"
         ">>>\"vol_size\" : \"1073741824\"\n"
         ">>},\n"
         ">>{\n"
         ">>>\"vol_name\" : \"/dev/sdb\",\n"
         ">>>\"vol_size\" : \"18446744073709551615\"\n"
         ">>}\n"
         ">]\n"
         "}\n"},
        {"recovery start",
         [](CdpMsgA2DStartTask& m) {
             m.SetCtrlCode(1);
             m.SetTaskID(7);
             m.SetSequence(32);
             m.SetTaskType(OZM_TT_RECOVERY);
             m.SetStoragePath("/store/7");
             m.SetObjectType(OZM_OBJECT_OS);
         },
         "{\n"
         ">\"break_point\" : \n"
         ">{\n"
         ">>\"offset\" : \"0\",\n"
         ">>\"volume_name\" : \"\"\n"
         ">},\n"
         ">\"client_kernel_version\" : \"0\",\n"
         ">\"control_code\" : \"1\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_cdp\" : false,\n"
         ">\"is_force\" : \"0\",\n"
         ">\"kernel_link\" : false,\n"
         ">\"module_type\" : \"0\",\n"
         ">\"object_type\" : \"1\",\n"
         ">\"partition_info\" : \"\",\n"
         ">\"sequence\" : \"32\",\n"
         ">\"start_time\" : \"0\",\n"
         ">\"storage_path\" : \"/store/7\",\n"
         ">\"task_id\" : \"7\",\n"
         ">\"task_mode\" : \"0\",\n"
         ">\"task_type\" : \"2\",\n"
         ">\"user_uuid\" : \"\",\n"
         ">\"volumes\" : null\n"
         "}\n"},
    });
    // The partition_info key is written only when the document is not empty. That differs from
    // data, which is written as an empty string, and from the start message, where an empty
    // partition_info is written too.
    CheckGolden<CdpMsgA2DStartTaskAck>({
        {"empty document leaves the key out", [](CdpMsgA2DStartTaskAck& m) { m.SetSequence(32); },
         "{\n"
         ">\"data\" : \"\",\n"
         ">\"error_code\" : \"0\",\n"
         ">\"operation_id\" : \"-1\",\n"
         ">\"sequence\" : \"32\"\n"
         "}\n"},
        {"document as one string",
         [](CdpMsgA2DStartTaskAck& m) {
             m.SetSequence(32);
             m.SetPartitionInfo("{\"disk_list\":[],\"mbr\":[],\"vg_list\":[]}");
         },
         "{\n"
         ">\"data\" : \"\",\n"
         ">\"error_code\" : \"0\",\n"
         ">\"operation_id\" : \"-1\",\n"
         ">\"partition_info\" : \"{\\\"disk_list\\\":[],\\\"mbr\\\":[],\\\"vg_list\\\":[]}\",\n"
         ">\"sequence\" : \"32\"\n"
         "}\n"},
    });
    CheckGolden<CdpMsgA2DFinishTask>({
        {"finish",
         [](CdpMsgA2DFinishTask& m) {
             m.SetCtrlCode(2);
             m.SetTaskID(7);
             m.SetSequence(40);
             // Error codes are signed, so a value of -1 has to keep its sign in the text.
             m.SetErrorCode(-1);
         },
         "{\n"
         ">\"control_code\" : \"2\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"error_code\" : \"-1\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"sequence\" : \"40\",\n"
         ">\"task_id\" : \"7\",\n"
         ">\"user_uuid\" : \"\"\n"
         "}\n"},
    });
    // Adds local_vol_size, offset and volume_path to the control header keys. They sort in between
    // the header keys, so the header is not one unbroken block in the text.
    CheckGolden<CdpMsgA2DStartTrans>({
        {"new", [](CdpMsgA2DStartTrans&) {},
         "{\n"
         ">\"control_code\" : \"0\",\n"
         ">\"control_type\" : \"0\",\n"
         ">\"is_force\" : \"0\",\n"
         ">\"local_vol_size\" : \"0\",\n"
         ">\"offset\" : \"0\",\n"
         ">\"sequence\" : \"0\",\n"
         ">\"task_id\" : \"-1\",\n"
         ">\"user_uuid\" : \"\",\n"
         ">\"volume_path\" : \"\"\n"
         "}\n"},
    });
}

// ------------------------------------------------------------------ round trips

namespace {

// One case of the save-load-save test. The golden rows are typed by message class, but these work
// through the base class, so a single array can hold cases for many different messages.
struct RoundTrip {
    const char* name;
    // Factories are stored instead of finished messages, so each object is built only when its
    // case runs and the loop owns it.
    std::function<std::unique_ptr<OzmJsonMessage>()> filled;
    std::function<std::unique_ptr<OzmJsonMessage>()> fresh;
    // The result Load must return. When it is false the case ends after Load, and expected_second
    // is not used.
    bool loads;
    // What the second save must equal, given the first; identity unless the
    // message is a known exception.
    std::function<std::string(const std::string&)> expected_second;
};

// Wraps a typed fill function in a factory that returns the base class. Msg has to be named by the
// caller because a lambda is not itself a std::function, so the compiler cannot deduce it.
template <typename Msg>
std::function<std::unique_ptr<OzmJsonMessage>()> Filled(std::function<void(Msg&)> fill) {
    // Captures fill by value, because the parameter is gone by the time the returned factory is
    // called.
    return [fill]() {
        // The pointer keeps its concrete type until fill has run, since fill needs a Msg&. Only
        // then is ownership moved to a base class pointer.
        std::unique_ptr<Msg> message(new Msg());
        fill(*message);
        return std::unique_ptr<OzmJsonMessage>(std::move(message));
    };
}

// Gives the empty message that Load writes into. With nothing set beforehand, a key that Load
// ignores leaves the default behind and shows up in the second save.
template <typename Msg>
std::function<std::unique_ptr<OzmJsonMessage>()> Fresh() {
    return []() { return std::unique_ptr<OzmJsonMessage>(new Msg()); };
}

std::string Same(const std::string& text) { return text; }

// Builds an expectation in which the first occurrence of from is replaced; later ones stay. If
// from does not occur, the text comes back unchanged. Both strings are captured by copy because
// the arguments are temporaries that end before the function is called.
std::function<std::string(const std::string&)> Replacing(const std::string& from, const std::string& to) {
    return [from, to](const std::string& text) {
        std::string out = text;
        const std::string::size_type at = out.find(from);
        if (at != std::string::npos) out.replace(at, from.size(), to);
        return out;
    };
}

// Fills the fields of the control header through the base class, so it serves each message derived
// from it. The values differ from the defaults, so a header field lost in Load changes the second
// save.
void FillHeader(OzmCtrlMessage& m) {
    m.SetSequence(18446744073709551615ull);
    // The smallest 32-bit int, written as a subtraction because 2147483648 alone does not fit an
    // int.
    m.SetCtrlType(-2147483647 - 1);
    m.SetCtrlCode(2);
    // Mixes two-byte and three-byte UTF-8 characters with quotes, a backslash, a slash and two
    // control characters. A hex escape in C++ runs on as long as hex digits follow, so take care
    // with the letter placed after one: the t after \xb4 ends it, but an a would not.
    m.SetUserUUID("h\xc3\xb4te \xe4\xb8\xbb\xe6\x9c\xba \"q\" \\ / \t\x01");
    m.SetTaskID(7);
    m.SetForceFlag(1);
}

}  // namespace

TEST(MessageRoundTripTest, SaveLoadSaveForEveryClass) {
    const RoundTrip cases[] = {
        {"control header", Filled<OzmCtrlMessage>(FillHeader), Fresh<OzmCtrlMessage>(), true, Same},
        {"acknowledgement without data",
         Filled<OzmAckMsg>([](OzmAckMsg& m) {
             m.SetSequence(5);
             m.SetErrorCode(7017);
             // Differs from the default of -1, so a Load that skipped operation_id would be
             // noticed.
             m.SetOperationID(-7);
         }),
         Fresh<OzmAckMsg>(), true, Same},
        // "data" is never read back.
        {"acknowledgement with data",
         Filled<OzmAckMsg>([](OzmAckMsg& m) {
             // Only data is allowed to change in this case: the sequence must still be 5 in the
             // second save.
             m.SetSequence(5);
             m.SetData("text");
         }),
         Fresh<OzmAckMsg>(), true, Replacing("\"data\" : \"text\"", "\"data\" : \"\"")},
        {"handshake",
         Filled<WardlenHandshakeMsg>([](WardlenHandshakeMsg& m) {
             m.SetClientUUID(kUuid);
             m.SetClientName("h\xc3\xb4te");
             m.SetSequence(9);
             m.SetCacheVolume("/dev/vg/cache");
         }),
         Fresh<WardlenHandshakeMsg>(), true, Same},
        {"handshake acknowledgement",
         Filled<CdpMsgAgentHandshakeAck>([](CdpMsgAgentHandshakeAck& m) {
             m.SetSequence(9);
             m.SetServerStatus(-3);
         }),
         Fresh<CdpMsgAgentHandshakeAck>(), true, Same},
        {"start order",
         Filled<CdpMsgC2AStartTask>([](CdpMsgC2AStartTask& m) {
             FillHeader(m);
             m.SetClientUUID(kUuid);
             m.SetTaskType(1);
             m.SetTaskMode(4);
             m.SetObjectType(1);
             // Chosen because it is not the default: if Load ignored module_type, the second save
             // would show 8 instead of 0.
             m.SetModuleType(0);
             m.SetBpVolume("/dev/sda1");
             m.SetBpOffset(18446744073709551615ull);
             m.SetStartTime(1);
             m.SetStoragePath("/s");
             // An IPv6 address, so the colons in the host text have to survive. The port is kept
             // in a field of its own.
             m.SetStorageServer("::1");
             m.SetStorageServerPort(65535);
         }),
         Fresh<CdpMsgC2AStartTask>(), true, Same},
        {"backup order",
         Filled<CdpMsgC2AStartBackupTask>([](CdpMsgC2AStartBackupTask& m) {
             FillHeader(m);
             m.EnableCdp();
             m.SetVolumeList({"/dev/sda1", "/dev/mapper/vg0-lv_root"});
         }),
         Fresh<CdpMsgC2AStartBackupTask>(), true, Same},
        // An empty volume list is written as null, which the order requires
        // to be an array.
        {"backup order without volumes", Filled<CdpMsgC2AStartBackupTask>([](CdpMsgC2AStartBackupTask& m) { FillHeader(m); }),
         Fresh<CdpMsgC2AStartBackupTask>(), false, Same},
        {"whole-system recovery order",
         Filled<CdpMsgC2AStartRecoverTask>([](CdpMsgC2AStartRecoverTask& m) {
             FillHeader(m);
             m.SetObjectType(OZM_OBJECT_OS);
             m.SetRecoverType(2);
             m.SetTargetName("t");
             m.SetRebuild(1);
             // The second entry has two empty strings. It must come back as an entry and not be
             // dropped, because the second save has to match the first exactly.
             m.SetVolumeList({{"/dev/sdc1", "vol-1"}, {"", ""}});
             m.SetRecoveryDiskList({{"/dev/sda", "/dev/sdc"}});
         }),
         Fresh<CdpMsgC2AStartRecoverTask>(), true, Same},
        {"recovery order without volumes",
         Filled<CdpMsgC2AStartRecoverTask>([](CdpMsgC2AStartRecoverTask& m) { FillHeader(m); }),
         Fresh<CdpMsgC2AStartRecoverTask>(), false, Same},
        {"stop order", Filled<CdpMsgC2AStopTask>([](CdpMsgC2AStopTask& m) { FillHeader(m); }),
         Fresh<CdpMsgC2AStopTask>(), true, Same},
        {"finish report",
         Filled<CdpMsgA2CFinishTask>([](CdpMsgA2CFinishTask& m) {
             FillHeader(m);
             m.SetErrorCode(7015);
         }),
         Fresh<CdpMsgA2CFinishTask>(), true, Same},
        {"transfer fault", Filled<CdpMsgA2CNotifyRtTransFault>([](CdpMsgA2CNotifyRtTransFault& m) { FillHeader(m); }),
         Fresh<CdpMsgA2CNotifyRtTransFault>(), true, Same},
        {"monitor fault",
         Filled<CdpMsgA2CNotifyRtMonitorFault>([](CdpMsgA2CNotifyRtMonitorFault& m) {
             FillHeader(m);
             m.SetErrorCode(7012);
         }),
         Fresh<CdpMsgA2CNotifyRtMonitorFault>(), true, Same},
        // The speed travels with six significant digits; the second save
        // writes the same text although the loaded speed is rounded.
        {"progress",
         Filled<CdpMsgA2CProgress>([](CdpMsgA2CProgress& m) {
             m.SetTaskID(3);
             m.SetCurVolume("/dev/sda1");
             m.SetSpeed(12.345678);
             m.SetOffset(1048576);
         }),
         Fresh<CdpMsgA2CProgress>(), true, Same},
        {"start acknowledgement",
         Filled<CdpMsgStartTaskAck>([](CdpMsgStartTaskAck& m) {
             m.SetErrorCode(7008);
             m.SetStartTime(18446744073709551615ull);
         }),
         Fresh<CdpMsgStartTaskAck>(), true, Same},
        {"data-link start",
         Filled<CdpMsgA2DStartTask>([](CdpMsgA2DStartTask& m) {
             FillHeader(m);
             m.SetTaskType(1);
             m.SetTaskMode(1);
             m.EnableCdp();
             m.SetModuleType(8);
             m.SetObjectType(1);
             m.SetStartTime(2);
             m.SetBpVolume("v");
             m.SetBpOffset(3);
             m.SetClientKernelVersion(199168);
             m.SetStoragePath("/s");
             m.SetPartitionInfo("{\"mbr\":[]}");
             // The entry with an empty name and size 0 must also survive loading, just like the
             // complete one before it.
             m.SetVolumeList({{"/dev/sda1", 1}, {"", 0}});
         }),
         Fresh<CdpMsgA2DStartTask>(), true, Same},
        {"data-link recovery start without volumes",
         Filled<CdpMsgA2DStartTask>([](CdpMsgA2DStartTask& m) {
             m.SetCtrlCode(1);
             // No volumes are set, so the list is saved as null. This message loads all the same,
             // unlike the backup and recovery orders above, which refuse a null list.
             m.SetTaskType(2);
         }),
         Fresh<CdpMsgA2DStartTask>(), true, Same},
        // A kernel-link start carries no object type, break point or volume
        // list: the loaded message keeps its own.
        {"kernel-link start",
         Filled<CdpMsgA2DStartTask>([](CdpMsgA2DStartTask& m) {
             m.SetCtrlCode(1);
             m.SetKernelLink(true);
             // Set to something other than 0 so that the case can show the value does not reach
             // the loaded message, whose own object type is expected in the second save.
             m.SetObjectType(1);
         }),
         Fresh<CdpMsgA2DStartTask>(), true, Replacing("\"object_type\" : \"1\"", "\"object_type\" : \"0\"")},
        {"data-link start acknowledgement",
         Filled<CdpMsgA2DStartTaskAck>([](CdpMsgA2DStartTaskAck& m) {
             m.SetSequence(4);
             m.SetPartitionInfo("{\"mbr\":[]}");
         }),
         Fresh<CdpMsgA2DStartTaskAck>(), true, Same},
        {"data-link finish",
         Filled<CdpMsgA2DFinishTask>([](CdpMsgA2DFinishTask& m) {
             FillHeader(m);
             m.SetErrorCode(0);
         }),
         Fresh<CdpMsgA2DFinishTask>(), true, Same},
        {"transfer request",
         Filled<CdpMsgA2DStartTrans>([](CdpMsgA2DStartTrans& m) {
             FillHeader(m);
             m.SetVolumePath("vol-1");
             m.SetOffset(0);
             // This is 10 * 2^30, more than the 4294967295 that fits in 32 bits, so a size cut to
             // 32 bits would be caught.
             m.SetLocalVolumeSize(10737418240ull);
         }),
         Fresh<CdpMsgA2DStartTrans>(), true, Same},
    };
    // Each case is saved, loaded into a new message and saved again, and the two texts are
    // compared. Fields are not compared directly, so a lost value is noticed only if it differs
    // from the default. A failed ASSERT ends the whole test and the cases after it do not run.
    for (const RoundTrip& c : cases) {
        std::unique_ptr<OzmJsonMessage> original = c.filled();
        std::string first;
        ASSERT_TRUE(original->Save(first)) << c.name;
        std::unique_ptr<OzmJsonMessage> loaded = c.fresh();
        // Prints the saved text along with the case name, since a wrong Load result can seldom be
        // explained without its input.
        EXPECT_EQ(c.loads, loaded->Load(first)) << c.name << "\n" << first;
        if (!c.loads) continue;
        std::string second;
        ASSERT_TRUE(loaded->Save(second)) << c.name;
        // Derived from the first save and not from a fixed text: this test checks that loading
        // loses nothing, while the golden tests pin down the exact layout.
        const std::string expected = c.expected_second(first);
        EXPECT_EQ(expected, second) << c.name;
    }
}

// Compares the loaded strings themselves, which the round trips above do not do: an error made
// alike in both saves would still give equal texts there.
TEST(MessageRoundTripTest, TextsKeepEveryByteOfTheirStrings) {
    // The string with a NUL inside needs its length of 10 (3 + 1 + 6), because construction from a
    // plain literal would stop at "nul". The last entry is longer than 65535 bytes, so a 16-bit
    // length or a small fixed buffer would not be enough.
    const std::string names[] = {
        "plain", "", "h\xc3\xb4te \xe4\xb8\xbb\xe6\x9c\xba", "quote \" backslash \\ slash /",
        "controls \t\r\n\x01\x1f", std::string("nul\0inside", 10), std::string(70000, 'x'),
    };
    for (const std::string& name : names) {
        WardlenHandshakeMsg handshake;
        // Passed as a C string, so the name ends at its first NUL: only "nul" is handed over from
        // the ten-byte entry. The cache volume on the next line gets the whole std::string.
        handshake.SetClientName(name.c_str());
        handshake.SetCacheVolume(name);
        std::string text;
        ASSERT_TRUE(handshake.Save(text));
        WardlenHandshakeMsg loaded;
        ASSERT_TRUE(loaded.Load(text));
        EXPECT_EQ(name, loaded.GetCacheVolume());
        // The expected name is cut at the first NUL in the same way as the argument was, while the
        // cache volume above must come back with all of its bytes.
        EXPECT_EQ(std::string(name.c_str()), loaded.GetClientName());
    }
}
