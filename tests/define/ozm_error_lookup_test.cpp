// OZM_ERROR_TO_STRING and the names the rest of the agent relies on.

#include "define/ozm_common_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <string>
#include <type_traits>

// Names and values the agent's code is written against; a renamed or
// renumbered enumerator must fail the build, not a run.
#define EXPECT_CODE(name, value, family)                                          \
    static_assert(name == (value), #name " has the wrong value");                 \
    static_assert(std::is_same_v<decltype(name), family>, #name " is not in " #family)

// Pins the error catalogue twice, first at compile time and then at run time. The static
// assertions tie each listed enumerator to its number and its enum type, so a mismatch stops the
// build before a test can run. The tests then call the lookup in three ways: against texts written
// out here, against boundary inputs, and against the table itself. The literal texts matter
// because the table walk takes its expected values from the rows, so it would accept a changed
// text. No state is shared between the tests, and they can run in any order.
EXPECT_CODE(OZM_ERROR_SUCCESS, 0, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_FAILURE, 1, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_NETWORK_SEND_FAILED, 24, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_NETWORK_RECV_FAILED, 25, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_NETWORK_TIMEOUT, 26, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_VOL_OPEN_FAILED, 80, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_VOL_READ_FAILED, 81, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_VOL_WRITE_FAILED, 82, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_VOL_LOCK_FAILED, 83, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_TASK_USER_CANCEL, 112, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_SERVICE_INIT_FAILED, 182, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_MEMORY_ALLOC_FAILED, 240, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_PARAM_INVALID, 250, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_OBJECT_NOT_INIT, 342, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_ISCSI_GET_NODE_INFO_FAILED, 410, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_ISCSI_LOGIN_NODE_FAILED, 411, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_INVALID_REQ, 501, OzmErrorGeneral);
// From here the enumerators belong to another enum. The type half of the check is what notices a
// code moved between enums with its number intact, since 7003 would still equal 7003.
EXPECT_CODE(OZM_ERROR_CDP_OP_PENDING, 7003, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_TASK_NOT_EXIST, 7005, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_QUERY_VOLUME_INFO, 7006, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_START_MONITE, 7008, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_MONITOR_FAILED, 7012, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_DATALINK_FAILED, 7015, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_CTLLINK_FAILED, 7016, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_WAITACK_TIMEOUT, 7017, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_SNAPSHOT_OPEN, 7019, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_SNAPSHOT_READ, 7020, OzmErrorCDP);
// These seven run without a gap from 7043 to 7049. Where enumerators take their values implicitly,
// inserting one in the middle moves all that follow, and the assertions below it then fail too.
EXPECT_CODE(OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED, 7043, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED, 7044, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED, 7045, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND, 7046, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_PART_TABLE_DISK_SPACE_NOT_ENOUGH, 7047, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_RESTORE_MBR_FAILED, 7048, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_CDP_RESTORE_LVM, 7049, OzmErrorCDP);

// Enumerators without a catalogue row, the first of each family, and the
// names kept exactly as the rest of the product family spells them.
EXPECT_CODE(OZM_ERROR_VM_FAILURE, 1000, OzmErrorVM);
// 1650 lies between the KVM base 1600 and the Xen base 1700, so the hundreds digit alone does not
// tell these groups apart.
EXPECT_CODE(OZM_ERROR_VM_H3C_BACKUP_FALLURE, 1650, OzmErrorVM);
// The virtual-machine enum continues at 10000, far from its first value 1000. A family therefore
// cannot be derived by dividing by 1000: 10000 gives 10 and 1000 gives 1, yet both are OzmErrorVM.
EXPECT_CODE(OZM_ERROR_VM_INCLOUD_BACKUP_FAILED, 10000, OzmErrorVM);
EXPECT_CODE(OZM_ERROR_VM_SMARTX_BACKUP_FAILED, 10020, OzmErrorVM);
EXPECT_CODE(OZM_ERROR_DB_FAILURE, 2000, OZMErrorDB);
EXPECT_CODE(OZM_ERROR_DB_DM_FAILURE, 2800, OZMErrorDB);
EXPECT_CODE(OZM_ERROR_OS_FAILURE, 3000, OZMErrorOS);
EXPECT_CODE(OZM_ERROR_FILE_FAILURE, 4000, OZMErrorFile);
EXPECT_CODE(OZM_ERROR_RT_FAILURE, 5000, OZMErrorRT);
EXPECT_CODE(OZM_ERROR_HA_FAILURE, 6000, OzmErrorHA);
EXPECT_CODE(OZM_ERROR_CDP_FAILURE, 7000, OzmErrorCDP);
EXPECT_CODE(OZM_ERROR_BFS_FAILURE, 9000, OzmErrorBFS);
// Shares the enum of 9000 just above; it does not start a family of its own.
EXPECT_CODE(OZM_ERROR_DEDUP_FAILURE, 9001, OzmErrorBFS);
EXPECT_CODE(OZM_ERROR_STORAGE_POOL_DELETE_FAILD, 432, OzmErrorGeneral);
EXPECT_CODE(OZM_ERROR_CDM_HAS_MOUTED_COPY, 450, OzmErrorGeneral);

#undef EXPECT_CODE

// The edge cases below pass bare 0, 1 and 2 as the language, so their expected texts hold only
// while these values do.
static_assert(OZM_ERROR_LANG_EN == 0 && OZM_ERROR_LANG_CN == 1 && OZM_ERROR_LANG_TW == 2,
              "language selector values");
static_assert(std::is_aggregate_v<OzmErrorMsg>, "OzmErrorMsg is a plain aggregate");
// The signed type lets a row hold a negative code, and the width is needed too: 100021, looked up
// below, does not fit in 16 bits.
static_assert(std::is_same_v<decltype(OzmErrorMsg::error_code), int32_t>, "codes are signed 32-bit");

// Family base constants, in the header's order.
static_assert(OZM_ERROR_GENERAL_BEGIN == 0 && OZM_ERROR_VM_BEGIN == 1000 && OZM_ERROR_DB_BEGIN == 2000 &&
              OZM_ERROR_OS_BEGIN == 3000 && OZM_ERROR_FILE_BEGIN == 4000 && OZM_ERROR_RT_BEGIN == 5000 &&
              OZM_ERROR_HA_BEGIN == 6000 && OZM_ERROR_CDP_BEGIN == 7000 && OZM_ERROR_P2V_BEGIN == 8000 &&
              OZM_ERROR_BFS_BEGIN == 9000 && OZM_ERROR_VM_BEGIN2 == 10000 &&
              OZM_ERROR_VM_GENERAL_BEGIN == 1000 && OZM_ERROR_VM_VMWARE_BEGIN == 1200 &&
              OZM_ERROR_VM_CITRIX_BEGIN == 1400 && OZM_ERROR_VM_HYPERV_BEGIN == 1500 &&
              OZM_ERROR_VM_KVM_BEGIN == 1600 && OZM_ERROR_VM_XEN_BEGIN == 1700 &&
              OZM_ERROR_VM_CNWARE_BEGIN == 1750 && OZM_ERROR_VM_FUSION_BEGIN == 1800 &&
              OZM_ERROR_VM_OPENSTACK_BEGIN == 1900 && OZM_ERROR_VM_H3C_BEGIN == 1650 &&
              OZM_ERROR_VM_INCLOUD_BEGIN == 10000 && OZM_ERROR_VM_SMARTX_BEGIN == 10020 &&
              OZM_ERROR_DB_GENERAL_BEGIN == 2000 && OZM_ERROR_DB_ORACLE_BEGIN == 2200 &&
              OZM_ERROR_DB_SQLSERVER_BEGIN == 2400 && OZM_ERROR_DB_MYSQL_BEGIN == 2500 &&
              OZM_ERROR_DB_SYBASE_BEGIN == 2600 && OZM_ERROR_DB_DB2_BEGIN == 2700 &&
              OZM_ERROR_DB_DM_BEGIN == 2800 && OZM_ERROR_OS_GENERAL_BEGIN == 3000 &&
              OZM_ERROR_OS_WINDOWS_BEGIN == 3200 && OZM_ERROR_OS_LINUX_BEGIN == 3300,
              "family base constants");

// Covers the same 34 codes, in the same order, as the first block of assertions above. A code the
// agent starts to use belongs in both lists: one fixes its number, the other its text.
TEST(OzmErrorToString, CodesTheAgentUsesGiveTheirEnglishTexts)
{
    // A plain int takes enumerators of both OzmErrorGeneral and OzmErrorCDP, which convert
    // implicitly.
    struct Used { int code; const char* en; };
    const Used used[] = {
        {OZM_ERROR_SUCCESS, "General success"},
        {OZM_ERROR_FAILURE, "General failure"},
        {OZM_ERROR_NETWORK_SEND_FAILED, "General error for sending data"},
        {OZM_ERROR_NETWORK_RECV_FAILED, "General error for receiving data"},
        {OZM_ERROR_NETWORK_TIMEOUT, "Time-out for long connection"},
        {OZM_ERROR_VOL_OPEN_FAILED, "open volume failed"},
        {OZM_ERROR_VOL_READ_FAILED, "read volume failed"},
        {OZM_ERROR_VOL_WRITE_FAILED, "write volume failed"},
        {OZM_ERROR_VOL_LOCK_FAILED, "lock volume failed"},
        {OZM_ERROR_TASK_USER_CANCEL, "Task was canceled by user"},
        {OZM_ERROR_SERVICE_INIT_FAILED, "General error for initializing service"},
        {OZM_ERROR_MEMORY_ALLOC_FAILED, "Allocate memory error, check memory leak"},
        {OZM_ERROR_PARAM_INVALID, "Parameter error"},
        {OZM_ERROR_OBJECT_NOT_INIT, "Object is not initialized"},
        {OZM_ERROR_ISCSI_GET_NODE_INFO_FAILED, "Get iscsi node source info failed"},
        {OZM_ERROR_ISCSI_LOGIN_NODE_FAILED, "Login iscsi node failed"},
        {OZM_ERROR_INVALID_REQ, "Invalid web request"},
        {OZM_ERROR_CDP_OP_PENDING, "Operation pending"},
        {OZM_ERROR_CDP_TASK_NOT_EXIST, "Task not exist"},
        {OZM_ERROR_CDP_QUERY_VOLUME_INFO, "Query volume info failed"},
        {OZM_ERROR_CDP_START_MONITE, "Start monitor failed"},
        {OZM_ERROR_CDP_MONITOR_FAILED, "Real-time monitor fault"},
        {OZM_ERROR_CDP_DATALINK_FAILED, "Data link error"},
        {OZM_ERROR_CDP_CTLLINK_FAILED, "Control link error"},
        {OZM_ERROR_CDP_WAITACK_TIMEOUT, "Waiting server timeout"},
        {OZM_ERROR_CDP_SNAPSHOT_OPEN, "Open snapshot failed"},
        {OZM_ERROR_CDP_SNAPSHOT_READ, "Read snapshot failed"},
        {OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED, "Rebuild partition table failed"},
        {OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED, "Extract partition table failed"},
        {OZM_ERROR_CDP_FIX_BOOT_RECORD_FAILED, "Fix boot record failed"},
        {OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND, "Target disk not found"},
        {OZM_ERROR_CDP_PART_TABLE_DISK_SPACE_NOT_ENOUGH, "Target disk space is not enough"},
        {OZM_ERROR_CDP_RESTORE_MBR_FAILED, "Restore MBR failed"},
        {OZM_ERROR_CDP_RESTORE_LVM, "Restore LVM failed"},
    };
    for (const Used& u : used) {
        // A mismatch does not end the loop, so one run reports every wrong text, each with its
        // code.
        EXPECT_EQ(OZM_ERROR_TO_STRING(u.code, OZM_ERROR_LANG_EN), u.en) << u.code;
    }
}

// Fixes the answers outside the ordinary path. An unknown language falls back to English, while an
// unknown code gives an empty string in whichever language is asked. For example, 7003 with
// language 3 gives "Operation pending", but 7053 with language 1 gives "".
TEST(OzmErrorToString, EdgeCases)
{
    // The language is an int so that values outside the three selectors, such as -1 or INT_MAX,
    // can be passed.
    struct Case { int code; int lang; const char* expected; };
    // Code 0 reads the same in both Chinese columns, so it cannot show them swapped; 7003 and 1953
    // can, because their characters differ. INT_MIN is listed apart from -1 because its negation
    // does not fit in an int. 10000 has no row though 10004 has one, so a missing first code says
    // nothing about the rest of its group.
    const Case cases[] = {
        {0, 0, "General success"},
        {0, 1, "成功"},
        {0, 2, "成功"},
        {7003, 0, "Operation pending"},
        {7003, 3, "Operation pending"},
        {7003, -1, "Operation pending"},
        {7003, INT_MAX, "Operation pending"},
        {7003, INT_MIN, "Operation pending"},
        {7003, 1, "操作等待执行"},
        {7003, 2, "操作等待執行"},
        // Negative codes never answer, although the web table holds them.
        {-1, 0, ""},
        {-1, 1, ""},
        {-6000, 0, ""},
        {-6000, 2, ""},
        {INT_MIN, 0, ""},
        // Enumerators without a row.
        {OZM_ERROR_BFS_FAILURE, 0, ""},
        {OZM_ERROR_VM_H3C_BACKUP_FALLURE, 0, ""},
        {OZM_ERROR_VM_INCLOUD_BACKUP_FAILED, 1, ""},
        {OZM_ERROR_VM_SMARTX_BACKUP_FAILED, 2, ""},
        // The six-digit virtual-machine code, and its five-digit look-alike.
        {100021, 0, "Backup iSCSI datastore not found"},
        {10021, 0, ""},
        // Same English, different Chinese.
        {7001, 0, "Check data integrity failed"},
        {7002, 0, "Check data integrity failed"},
        {7001, 1, "数据包时间戳校验失败"},
        {7002, 1, "数据包完整性校验失败"},
        // Blanks are part of the text.
        {366, 0, "Delete backup point which is referenced "},
        {1126, 0, "vm snapshot status  abnormal"},
        {1205, 0, "VixDiskLib  network error"},
        {1400, 0, "General success for  CITRIX"},
        {1401, 0, "General error for CITRIX "},
        {3209, 0, "Partition meta file  not found"},
        {1953, 1, "卸载代理端FC lun失败"},
        {1953, 2, "卸載代理端FC lun失敗"},
        // Out-of-order rows are found like any other.
        {3238, 0, "Disk count more than max count"},
        {10004, 0, "Failed to add storage pool"},
        // Codes in no row.
        {OZM_ERROR_P2V_BEGIN, 0, ""},
        {502, 0, ""},
        {7053, 1, ""},
        {9006, 0, ""},
        {INT_MAX, 0, ""},
    };
    for (const Case& c : cases) {
        // The language is printed as well because the code alone does not identify a case: 7003
        // appears with seven different selectors.
        EXPECT_EQ(OZM_ERROR_TO_STRING(c.code, c.lang), c.expected) << "code " << c.code << " lang " << c.lang;
    }
}

// Walks the table and asks the lookup for each row's own code, so new rows are covered without an
// edit here. It also constrains the table: two rows with one code but different texts cannot both
// match, and a row with a negative code and a non-empty text would fail, as negative codes answer
// "".
TEST(OzmErrorToString, EveryRowAnswersInEveryLanguage)
{
    for (const OzmErrorMsg& row : G_OzmErrorMsgs) {
        // Adds the row's code to any failure reported in this iteration, so the four checks below
        // need no message of their own.
        SCOPED_TRACE(row.error_code);
        EXPECT_EQ(OZM_ERROR_TO_STRING(row.error_code, OZM_ERROR_LANG_EN), row.error_msg);
        EXPECT_EQ(OZM_ERROR_TO_STRING(row.error_code, OZM_ERROR_LANG_CN), row.error_msg_cn);
        EXPECT_EQ(OZM_ERROR_TO_STRING(row.error_code, OZM_ERROR_LANG_TW), row.error_msg_tw);
        // 7 is none of the selectors, so the English text is expected, here for each row and not
        // just for 7003.
        EXPECT_EQ(OZM_ERROR_TO_STRING(row.error_code, 7), row.error_msg);
    }
}

