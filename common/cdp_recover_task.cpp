#include "common/cdp_recover_task.h"

#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "protocol/json_message/ozm_message_type.h"

CCdpRecoverTask::CCdpRecoverTask(CdpCoreAgent* core_agent)
    : CCdpTask(core_agent), _server_port(0), _recover_type(0), _is_rebuild(false) {
    _task_type = OZM_TT_RECOVERY;
}

CCdpRecoverTask::~CCdpRecoverTask() {}

int CCdpRecoverTask::StartTask(unsigned long& start_time) {
    start_time = 0;
    CommonLog(bl::BL_LOG_ERROR, bl::BL_LOG_MODULE_SYSTEM, "StartTask",
              OZM_ERROR_TO_STRING(OZM_ERROR_FAILURE, OZM_ERROR_LANG_EN), __FILE__, __LINE__, __FUNCTION__,
              "task %d: recovery tasks cannot run in this build", _task_id);
    return OZM_ERROR_FAILURE;
}

int CCdpRecoverTask::StopTask() {
    SetStatus(Finish);
    return 0;
}

void CCdpRecoverTask::ErrorTask(int) { SetStatus(Error); }
