/*
 * Serves one task pointer and ignores ids, so RemoveTask empties the slot for any id.
 */
#include "common/cdp_task_manager.h"

CCdpTask* CCdpTaskManager::GetTask(int) { return _task; }

bool CCdpTaskManager::AddTask(CCdpTask* task) {
    _task = task;
    return true;
}

bool CCdpTaskManager::RemoveTask(int) {
    _task = nullptr;
    return true;
}
