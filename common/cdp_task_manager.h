// Holds the agent's single current task. It owns nothing and has no lock:
// it is used on the core thread only (and before it starts, after it ends).
#ifndef WARDLEN_COMMON_CDP_TASK_MANAGER_H
#define WARDLEN_COMMON_CDP_TASK_MANAGER_H

#include "common/cdp_task.h"
#include "libbasic/bl_singleton.h"

class CCdpTaskManager : public bl::BlSingleton<CCdpTaskManager> {
    friend class bl::BlSingleton<CCdpTaskManager>;

public:
    virtual bool Init(void*) { return true; }
    virtual bool UnInit(void*) { return true; }

    // The current task whatever id is asked for, or null.
    CCdpTask* GetTask(int task_id);
    // Replaces the current task without stopping or deleting the old one.
    bool AddTask(CCdpTask* task);
    bool RemoveTask(int task_id);

private:
    CCdpTaskManager() : _task(nullptr) {}
    ~CCdpTaskManager() {}

    CCdpTask* _task;
};

#endif  // WARDLEN_COMMON_CDP_TASK_MANAGER_H
