/*
 * Gives a task its starting state and its own partition manager, made by a process-wide factory
 * that is read at construction, so a factory set later does not reach tasks that already exist.
 */
#include "common/cdp_task.h"

#include <atomic>
#include <new>

#include "part_manager/Linux/ozm_part_manager_linux.h"

namespace {
// Out of memory gives a null manager here instead of an exception.
OzmPartManager* NewLinuxPartManager() { return new (std::nothrow) OzmPartManagerLinux(); }
std::atomic<CCdpTask::PartManagerFactory> g_part_manager_factory{&NewLinuxPartManager};
}  // namespace

void CCdpTask::SetPartManagerFactory(PartManagerFactory factory) {
    // Null restores the Linux default, so the stored pointer is never null and NewPartManager can
    // call it unchecked.
    g_part_manager_factory.store(factory != nullptr ? factory : &NewLinuxPartManager);
}

OzmPartManager* CCdpTask::NewPartManager() { return g_part_manager_factory.load()(); }

CCdpTask::CCdpTask(CdpCoreAgent* core_agent)
    : _connect_time(0),
      _connect_generation(0),
      _task_type(0),
      _task_id(0),
      _object_type(0),
      _module_type(0),
      _task_status(Created),
      _task_pre_status(Created),
      _datalink_status(0),
      _controllink_status(0),
      _core_agent(core_agent),
      _bp_offset(0),
      _part_manager(NewPartManager()) {}

CCdpTask::~CCdpTask() {
    delete _part_manager;
    _part_manager = nullptr;
}

bool CCdpTask::SetStatus(int status) {
    bl::BlAutoLocker lock(&_status_mutex);
    _task_status = status;
    return true;
}

int CCdpTask::GetStatus() {
    bl::BlAutoLocker lock(&_status_mutex);
    return _task_status;
}

void CCdpTask::NotifyStart() { _start_event.Signal(); }
