// The abstract CDP task: what the start order gave it, its status under a
// lock, the start event that releases its thread, and the link-error words
// that the link handlers set and the task thread polls.
#ifndef WARDLEN_COMMON_CDP_TASK_H
#define WARDLEN_COMMON_CDP_TASK_H

#include <atomic>
#include <cstdint>
#include <string>

#include "libbasic/bl_thread.h"

class CdpCoreAgent;
class OzmPartManager;

class CCdpTask {
public:
    enum Status {
        Created = 1,
        Starting = 2,
        Backuping = 3,
        Recovering = 4,
        Moniting = 5,
        RetryError = 6,
        Error = 7,
        Finish = 8,
    };

    explicit CCdpTask(CdpCoreAgent* core_agent);
    virtual ~CCdpTask();

    virtual int StartTask(unsigned long& start_time) = 0;
    virtual int StopTask() = 0;
    virtual int PauseTask() = 0;
    virtual int ResumeTask() = 0;
    virtual void ErrorTask(int error_code) = 0;
    virtual bool SetStatus(int status);

    int GetStatus();
    void NotifyStart();
    void SetCtlLinkError(int error_code) { _controllink_status.store(error_code); }
    int GetCtlLinkError() const { return _controllink_status.load(); }
    void SetDataLinkError(int error_code) { _datalink_status.store(error_code); }
    int GetDataLinkError() const { return _datalink_status.load(); }

    // Every task holds its own partition manager, made by this factory
    // (default: the Linux partition manager). The test-bed build and tests
    // choose which disks it scans.
    typedef OzmPartManager* (*PartManagerFactory)();
    static void SetPartManagerFactory(PartManagerFactory factory);
    static OzmPartManager* NewPartManager();

    int GetTaskType() const { return _task_type; }
    int GetTaskID() const { return _task_id; }
    void SetTaskID(int task_id) { _task_id = task_id; }

    // The control-link connection the task belongs to. The connect time is
    // kept for log lines; connections are told apart by their generation,
    // since two connections can start within one second.
    int _connect_time;
    uint64_t _connect_generation;

protected:
    // The message handler fills a new task from the start order.
    friend class CCdpMessageHandler;

    int _task_type;
    int _task_id;
    int _object_type;
    int _module_type;
    bl::BlMutex _status_mutex;
    bl::BlEvent _start_event;
    int _task_status;
    int _task_pre_status;
    std::atomic<int> _datalink_status;
    std::atomic<int> _controllink_status;
    CdpCoreAgent* _core_agent;
    std::string _bp_volume;
    uint64_t _bp_offset;
    std::string _storage_path;
    std::string _user_uuid;
    // The task's partition manager, owned; null only when it could not be
    // made.
    OzmPartManager* _part_manager;

private:
    CCdpTask(const CCdpTask&);
    CCdpTask& operator=(const CCdpTask&);
};

#endif  // WARDLEN_COMMON_CDP_TASK_H
