#include "common/cdp_backup_task.h"

#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "protocol/json_message/ozm_message_type.h"

CCdpBackupTask::CCdpBackupTask(CdpCoreAgent* core_agent)
    : CCdpTask(core_agent), _enable_cdp(0), _server_port(0), _kernel_net_control_code(0), _thread_running(false) {
    _task_type = OZM_TT_BACKUP;
}

CCdpBackupTask::~CCdpBackupTask() {}

int CCdpBackupTask::StartTask(unsigned long& start_time) {
    start_time = 0;
    CommonLog(bl::BL_LOG_ERROR, bl::BL_LOG_MODULE_SYSTEM, "StartTask",
              OZM_ERROR_TO_STRING(OZM_ERROR_FAILURE, OZM_ERROR_LANG_EN), __FILE__, __LINE__,
              __FUNCTION__, "task %d: backup tasks cannot run in this build", _task_id);
    return OZM_ERROR_FAILURE;
}

int CCdpBackupTask::StopTask() {
    SetStatus(Finish);
    return 0;
}

void CCdpBackupTask::ErrorTask(int) { SetStatus(Error); }

bool CCdpBackupTask::IsSupervising() { return _thread_running.load() && GetStatus() == Moniting; }

bool CCdpBackupTask::CheckKernelStatus() { return false; }
