// The iSCSI mount recovery: instead of copying data, the task attaches the
// iSCSI target that the data server exports for the restore point, so the
// restored volumes appear as local disks, and holds it until it is stopped.
// Then it detaches the target and forgets the portal's node records.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/cdp_recover_task.h"
#include "common/config/wardlen_config_service.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_iscsi_manager.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_mgr.h"
#include "libbasic/bl_util.h"

namespace {

const char* const kEvent = "RecoveryTaskRun";
// Pause before the portal is asked for its targets, giving the data server
// time to export the target it has just been told of.
const uint32_t kExportSettleMs = 2000;
// How often the hold looks at the stop flag besides being woken by the stop.
const uint32_t kHoldPollMs = 1000;

void Info(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

void Info(const char* function, int line, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, kEvent, OZM_ERROR_TO_STRING(0, OZM_ERROR_LANG_EN), __FILE__,
              line, function, "%s", text);
}

}  // namespace

int CCdpRecoverTask::DataLinkMountRecover() {
    // As in every recovery, nothing reaches the data server before the
    // start reply has gone out.
    _start_event.Wait();
    if (CheckStop()) return OZM_ERROR_TASK_USER_CANCEL;

    // Both come from outside; neither reaches a command unchecked.
    const int port = cdp::WardlenConfigService::Instance().GetiSCSIPort();
    if (!bl::IsValidIscsiTargetName(_target_name) || !bl::IsValidIscsiPortal(_server_ip, port)) {
        Warn(OZM_ERROR_PARAM_INVALID, "refused iscsi target[%s] at portal[%s] port %d", _target_name.c_str(),
             _server_ip.c_str(), port);
        return OZM_ERROR_PARAM_INVALID;
    }

    _stop_event.TimedWait(kExportSettleMs);
    if (CheckStop()) return OZM_ERROR_TASK_USER_CANCEL;

    bl::iscsi_manager iscsi;
    if (iscsi.discoveryIscsiTargetPortal(_server_ip, port, nullptr) != 0) {
        Warn(OZM_ERROR_ISCSI_GET_NODE_INFO_FAILED, "Discover iscsi portal[%s] failed.", _server_ip.c_str());
        return OZM_ERROR_ISCSI_GET_NODE_INFO_FAILED;
    }
    // From here on the host has the target's node record, and perhaps a
    // session: a login that timed out may still complete in the initiator.
    // Whatever fails, neither stays behind, and the record never makes the
    // host log in by itself at its next boot.
    if (iscsi.setNodeStartupManual(_target_name, port, _server_ip) != 0 ||
        iscsi.loginIscsiTargetPortal(_target_name, port, _server_ip) != 0) {
        Warn(OZM_ERROR_ISCSI_LOGIN_NODE_FAILED, "Login iscsi target[%s] failed.", _target_name.c_str());
        ReleaseIscsiTarget(iscsi, port);
        return OZM_ERROR_ISCSI_LOGIN_NODE_FAILED;
    }
    Info(__FUNCTION__, __LINE__, "Login iscsi target[%s] ok.", _target_name.c_str());

    std::vector<int> disks;
    iscsi.getAllDiskNumberInNode(_target_name, disks);
    UpdateAndOfflineSanDisks(disks);

    // The target stays attached until the task is stopped, and a mount
    // recovery ends only that way: it reports the stop, also when the stop
    // came while the login was still running.
    while (!CheckStop()) _stop_event.TimedWait(kHoldPollMs);
    const int code = OZM_ERROR_TASK_USER_CANCEL;

    // The record is let go even when the logout fails (its deletion then
    // fails too while the session lasts, and says so).
    if (iscsi.logoutIscsiTargetPortal(_target_name, true, port, _server_ip) == 0) {
        Info(__FUNCTION__, __LINE__, "Logout iscsi target[%s] ok.", _target_name.c_str());
    } else {
        Warn(OZM_ERROR_ISCSI_LOGOUT_NODE_FAILED, "Logout iscsi target[%s] failed.", _target_name.c_str());
    }
    ReleaseIscsiTarget(iscsi, port);
    return code;
}

void CCdpRecoverTask::ReleaseIscsiTarget(bl::iscsi_manager& iscsi, int port) {
    if (iscsi.removeTargetPortal2(_server_ip, _target_name, port) != 0) {
        Warn(OZM_ERROR_ISCSI_DELETE_TARGET_FAILED, "Remove iscsi target[%s] at portal[%s] failed.", _target_name.c_str(),
             bl::IscsiPortalArgument(_server_ip, port).c_str());
    }
}

int CCdpRecoverTask::UpdateAndOfflineSanDisks(const std::vector<int>&) {
    // The attached disks stay as the initiator brought them up.
    bl::BLStorageMgr storage;
    return 0;
}

int CCdpRecoverTask::UpdateSanDiskSignature(int disk_no) {
    // A new identifier that another disk is unlikely to carry: the time,
    // with random bits ORed in, from the system's source (std::random_device
    // may wait for the entropy pool where getrandom is missing, as on
    // RHEL 6; without random bits the time alone serves).
    uint32_t identifier = static_cast<uint32_t>(time(nullptr));
    uint32_t bits = 0;
    if (bl::BlFunction::BlRandomBytes(&bits, sizeof(bits))) identifier |= bits;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "new identifier[%u] for disk[%d]", identifier, disk_no);
    bl::BLStorageMgr storage;
    std::string gpt_identifier;
    return storage.setDiskSignature(disk_no, static_cast<int>(identifier), gpt_identifier);
}

int CCdpRecoverTask::OnlineSanDisks(const std::vector<int>& disk_num_list) {
    bl::BLStorageMgr storage;
    std::vector<bl::BlSanDiskInfo> disks;
    if (storage.ScanAllStorage(&disks, true, true) != 0) return -1;
    for (size_t i = 0; i < disks.size(); ++i) {
        const int disk_no = GetDiskNumberByDiskName(disks[i].disk_name);
        if (disk_no == -1) return -1;
        if (IsInDiskList(disk_num_list, disk_no)) storage.onlineDisk(disks[i]);
    }
    return 0;
}

int GetDiskNumberByDiskName(std::string disk_name) {
    if (disk_name.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the disk name is empty , please check your input disk_name");
        return -1;
    }
    const size_t digit = disk_name.find_first_of("0123456789");
    const std::string number = digit == std::string::npos ? std::string() : disk_name.substr(digit);
    return bl::BlUtil::BlStringToNum<int>(number);
}

bool IsInDiskList(const std::vector<int>& disk_num_list, int disk_no) {
    for (size_t i = 0; i < disk_num_list.size(); ++i) {
        if (disk_num_list[i] == disk_no) return true;
    }
    return false;
}
