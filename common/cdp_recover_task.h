// The recovery task. This is the part the core agent needs today: a task
// restored from the restore file holds only its id. The recovery itself joins
// it with the recovery work; until then StartTask refuses.
#ifndef WARDLEN_COMMON_CDP_RECOVER_TASK_H
#define WARDLEN_COMMON_CDP_RECOVER_TASK_H

#include <string>
#include <vector>

#include "common/cdp_task.h"
#include "protocol/json_message/cdp/cdp_json_message.h"

class CCdpRecoverTask : public CCdpTask {
public:
    explicit CCdpRecoverTask(CdpCoreAgent* core_agent);
    virtual ~CCdpRecoverTask();

    virtual int StartTask(unsigned long& start_time);
    virtual int StopTask();
    virtual int PauseTask() { return 0; }
    virtual int ResumeTask() { return 0; }
    virtual void ErrorTask(int error_code);

    std::string _server_ip;
    int _server_port;
    std::vector<cdp::CdpRecoverVolumeInfo> _vol_list;
    int _recover_type;
    std::string _target_name;
    bool _is_rebuild;
    std::vector<cdp::CdpRecoveryDiskPair> _recovery_disk_list;
};

#endif  // WARDLEN_COMMON_CDP_RECOVER_TASK_H
