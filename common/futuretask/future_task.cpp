/*
 * Pairs incoming acknowledgements with the threads waiting for them. A CFutureTask enters itself
 * in the manager's map when constructed, blocks on its own event in get, and leaves the map when
 * destroyed; the receiving thread finds it there by number and fills it in. The manager's one
 * mutex guards the map, the counter and the cancel flag, and is held during calls into a future. A
 * future therefore cannot vanish in the middle of such a call, since its destructor needs the same
 * mutex.
 */
#include "common/futuretask/future_task.h"

#include <new>
#include <utility>

CCdpProtAck::CCdpProtAck(uint64_t seq, int status, std::string data)
    : _seq_num(seq), _status(status), _data(std::move(data)) {}

CFutureManager::CFutureManager() : _seq_num(0), _cancelled(false) {}

CFutureManager::~CFutureManager() {}

CFutureManager* CFutureManager::ins() {
    static CFutureManager manager;
    return &manager;
}

uint64_t CFutureManager::GenTaskSeqnum() {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    return ++_seq_num;
}

bool CFutureManager::AddFutureTask(uint64_t seq, CFutureTask* task) {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    return _future_tasks.insert(std::make_pair(seq, task)).second;
}

void CFutureManager::RemoveFutureTask(uint64_t seq, const CFutureTask* owner) {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    std::map<uint64_t, CFutureTask*>::iterator it = _future_tasks.find(seq);
    if (it == _future_tasks.end()) return;
    if (owner != nullptr && it->second != owner) return;
    _future_tasks.erase(it);
}

bool CFutureManager::FinishFutureTask(uint64_t seq, int status, std::string data) {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    std::map<uint64_t, CFutureTask*>::iterator it = _future_tasks.find(seq);
    if (it == _future_tasks.end()) return false;
    CFutureTask* task = it->second;
    // Erased first, so a repeated acknowledgement finds no waiter and is dropped instead of
    // freeing the one that get may already have returned.
    _future_tasks.erase(it);
    task->FinishTask(seq, status, std::move(data));
    return true;
}

bool CFutureManager::WakeFutureTask(uint64_t seq) {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    std::map<uint64_t, CFutureTask*>::iterator it = _future_tasks.find(seq);
    if (it == _future_tasks.end()) return false;
    // The entry stays registered, so an acknowledgement that arrives before the future is
    // destroyed still completes it.
    it->second->Wake();
    return true;
}

void CFutureManager::CancelAll() {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    _cancelled = true;
    for (std::map<uint64_t, CFutureTask*>::iterator it = _future_tasks.begin(); it != _future_tasks.end(); ++it) {
        it->second->Wake();
    }
}

void CFutureManager::Reopen() {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    _cancelled = false;
}

bool CFutureManager::IsCancelled() {
    bl::BlAutoLocker lock(&_future_tasks_mutex);
    return _cancelled;
}

CFutureTask::CFutureTask(uint64_t seq) : _seq_num(seq), _ack(nullptr) {
    CFutureManager::ins()->AddFutureTask(seq, this);
}

CFutureTask::~CFutureTask() {
    // Must come before the delete: once this returns, the manager can no longer reach this object,
    // so no completion can touch _ack.
    CFutureManager::ins()->RemoveFutureTask(_seq_num, this);
    delete _ack;
    _ack = nullptr;
}

CCdpProtAck* CFutureTask::get(unsigned int ms) {
    CFutureManager* manager = CFutureManager::ins();
    // A cancel before this check is seen here; one after it signals the event.
    if (!manager->IsCancelled()) _event.TimedWait(ms);
    // Read under the mutex that completion writes under: a completion that
    // races with the end of the wait is either seen whole or not at all.
    bl::BlAutoLocker lock(&manager->_future_tasks_mutex);
    return _ack;
}

bool CFutureTask::FinishTask(uint64_t seq, int status, std::string data) {
    // Without memory the waiter sees no acknowledgement, as after a timeout.
    CCdpProtAck* ack = new (std::nothrow) CCdpProtAck(seq, status, std::move(data));
    delete _ack;
    _ack = ack;
    // Signalled with the manager's mutex still held, so the woken get waits at its own lock until
    // the completion is over.
    _event.Signal();
    return true;
}

void CFutureTask::Wake() { _event.Signal(); }
