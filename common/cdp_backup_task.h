// The backup task. This is the part the core agent needs today: what a task
// restored from the restore file holds, and the checks a real-time order
// makes. The data-link phase, the full copy and supervision join it with the
// backup work; until then StartTask refuses.
#ifndef WARDLEN_COMMON_CDP_BACKUP_TASK_H
#define WARDLEN_COMMON_CDP_BACKUP_TASK_H

#include <atomic>
#include <string>
#include <vector>

#include "common/cdp_task.h"

class CCdpBackupTask : public CCdpTask {
public:
    explicit CCdpBackupTask(CdpCoreAgent* core_agent);
    virtual ~CCdpBackupTask();

    virtual int StartTask(unsigned long& start_time);
    virtual int StopTask();
    virtual int PauseTask() { return 0; }
    virtual int ResumeTask() { return 0; }
    virtual void ErrorTask(int error_code);

    // True only while the task's thread supervises the kernel module. A task
    // restored at start has no thread and no kernel-interface objects.
    bool IsSupervising();
    // The module reports status 1 or 2; false when the task has no kernel
    // interface to ask.
    bool CheckKernelStatus();
    // Request code for the supervision loop: 1 start, 2 stop real-time
    // transfer.
    void SetKernelNetCtlCode(int code) { _kernel_net_control_code.store(code); }
    int GetKernelNetCtlCode() const { return _kernel_net_control_code.load(); }

    int _enable_cdp;
    std::vector<std::string> _volume_names;
    std::vector<std::string> _volume_paths;
    std::string _server_ip;
    int _server_port;

private:
    std::atomic<int> _kernel_net_control_code;
    std::atomic<bool> _thread_running;
};

#endif  // WARDLEN_COMMON_CDP_BACKUP_TASK_H
