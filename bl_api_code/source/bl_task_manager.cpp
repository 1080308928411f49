#include "libbasic/bl_task_manager.h"

#include <new>
#include <vector>

#include "libbasic/bl_log.h"

namespace bl {

namespace {

const uint32_t kIdlePollMs = 1000;

// Set on the pool's own worker threads.
thread_local bool t_is_pool_worker = false;

}  // namespace

// ------------------------------------------------------------ BlWorkThread

BlWorkThread::BlWorkThread(std::atomic<bool>* exit_flag)
    : _max_queue_size(MIN_TASK_QUEUE_SIZE), _exit_flag(exit_flag), _posters(0) {}

BlWorkThread::~BlWorkThread() {
    CloseQueue();
    BlTaskQueue left;
    {
        BlAutoLocker lock(&_mutex);
        left.swap(_task_queue);
    }
    for (BlTaskQueue::iterator it = left.begin(); it != left.end(); ++it) (*it)->Destroy();
}

bool BlWorkThread::Run() {
    t_is_pool_worker = true;
    while (!CheckStop() && !(_exit_flag != nullptr && _exit_flag->load())) {
        BlTask* task = GetNextTask();
        if (task != nullptr) {
            task->Run();
            task->Destroy();
            continue;
        }
        // A post does not end this wait; only a stop does.
        _idle_event.TimedWait(kIdlePollMs);
    }
    return true;
}

void BlWorkThread::StopThread() {
    BlThread::StopThread();
    _idle_event.Signal();
}

bool BlWorkThread::PostTask(BlTask* task) {
    BlAutoLocker lock(&_mutex);
    if (_max_queue_size == 0) return false;
    while (_task_queue.size() >= _max_queue_size) {
        _q_empty_cond.Wait(_mutex);
        if (_max_queue_size == 0) return false;
    }
    _task_queue.push_back(task);
    return true;
}

BlTask* BlWorkThread::GetTask() {
    BlAutoLocker lock(&_mutex);
    BlTask* task = nullptr;
    if (!_task_queue.empty()) {
        task = _task_queue.front();
        _task_queue.pop_front();
    }
    _q_empty_cond.Signal();
    return task;
}

BlTask* BlWorkThread::GetNextTask() {
    BlTask* task = GetTask();
    if (task != nullptr) return task;
    return BlSingleton<BlTaskManager>::Instance().GetTask();
}

void BlWorkThread::SetQueueSize(size_t size) {
    BlAutoLocker lock(&_mutex);
    if (size > _max_queue_size) _max_queue_size = size;
}

void BlWorkThread::CloseQueue() {
    BlAutoLocker lock(&_mutex);
    _max_queue_size = 0;
    _q_empty_cond.Broadcast();
}

// ----------------------------------------------------------- BlTaskManager

BlTaskManager::BlTaskManager()
    : _max_queue_size(0), _ref_count(0), _exit_flag(false), _tearing_down(false) {}

// Destroys the members only. The pool's user tears it down (last UnInit)
// before the process exits.
BlTaskManager::~BlTaskManager() {}

bool BlTaskManager::Init(void* context) {
    int n = MIN_WORK_THREAD_NUM;
    if (context != nullptr) n = *static_cast<const int*>(context);
    if (n < MIN_WORK_THREAD_NUM) n = MIN_WORK_THREAD_NUM;
    if (n > MAX_WORK_THREAD_NUM) n = MAX_WORK_THREAD_NUM;
    int q = 2 * n;
    if (q < MIN_TASK_QUEUE_SIZE) q = MIN_TASK_QUEUE_SIZE;
    if (q > MAX_TASK_QUEUE_SIZE) q = MAX_TASK_QUEUE_SIZE;

    int workers = 0;
    int references = 0;
    bool refused = false;
    {
        BlAutoLocker lock(&_mutex);
        // A start during a tear-down would see workers that are about to go.
        // A worker of the pool cannot wait for it: the tear-down waits for
        // that worker to finish its task.
        while (_tearing_down && !t_is_pool_worker) _state_cond.Wait(_mutex);
        refused = _tearing_down;
        if (!refused) {
            SetQueueSizeLocked(static_cast<size_t>(q));
            _exit_flag.store(false);
            for (int i = static_cast<int>(_work_thread_map.size()); i < n; ++i) {
                BlWorkThread* worker = new (std::nothrow) BlWorkThread(&_exit_flag);
                if (worker == nullptr) break;
                worker->StartThread();
                _work_thread_map[i] = worker;
            }
            ++_ref_count;
            workers = static_cast<int>(_work_thread_map.size());
            references = _ref_count;
        }
    }
    if (refused) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager init refused: the pool is being torn down.");
        return false;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager init ok, thread_number:%d, reference:%d.",
             workers, references);
    return true;
}

bool BlTaskManager::UnInit(void*) {
    _mutex.Lock();
    --_ref_count;
    const int count = _ref_count;
    if (count >= 1) {
        _mutex.Unlock();
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager busy, reference:%d.", count);
        return true;
    }
    if (count < 0) {
        // An unmatched UnInit. The count starts again from 0, so that the next
        // Init/UnInit pair still tears the pool down.
        _ref_count = 0;
        _mutex.Unlock();
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager has been destroyed, reference:%d.",
                 count);
        return true;
    }

    // The last reference: tear down. The workers leave the map at once, so no
    // post can reach a worker that is being deleted; posts on their way into a
    // worker are counted and waited for before it goes.
    _tearing_down = true;
    _exit_flag.store(true);
    _max_queue_size = 0;
    _q_empty_cond.Broadcast();  // posters waiting for room fail now
    BlWorkThreadMap workers;
    workers.swap(_work_thread_map);
    _mutex.Unlock();

    // Closed before any join: a running task that posts to another worker's
    // full queue must fail rather than hold its own worker's join for ever.
    for (BlWorkThreadMap::iterator it = workers.begin(); it != workers.end(); ++it) {
        it->second->CloseQueue();
    }
    for (BlWorkThreadMap::iterator it = workers.begin(); it != workers.end(); ++it) {
        BlWorkThread* worker = it->second;
        worker->StopThread();
        if (!worker->JoinThread()) {
            // Only a worker tearing down its own pool gets here; deleting it
            // under its own feet would be worse than leaving it.
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager: worker %d cannot be joined",
                     it->first);
            worker->DetachThread();
            continue;
        }
        _mutex.Lock();
        while (worker->_posters > 0) _state_cond.Wait(_mutex);
        _mutex.Unlock();
        delete worker;
    }

    BlTaskQueue left;
    _mutex.Lock();
    left.swap(_task_queue);
    _tearing_down = false;
    _state_cond.Broadcast();
    const int final_count = _ref_count;
    _mutex.Unlock();
    // Deleted unrun, outside the lock: a task's destructor may release an
    // object that calls back into the pool.
    for (BlTaskQueue::iterator it = left.begin(); it != left.end(); ++it) delete *it;

    TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager uninit ok, reference:%d.", final_count);
    return true;
}

bool BlTaskManager::PostTask(BlTask* task, int factor) {
    if (task == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "PostTask: null task refused");
        return false;
    }
    if (factor == -1) {
        BlAutoLocker lock(&_mutex);
        if (_max_queue_size == 0) return false;
        while (_task_queue.size() >= _max_queue_size) {
            _q_empty_cond.Wait(_mutex);
            if (_max_queue_size == 0) return false;
        }
        _task_queue.push_back(task);
        return true;
    }

    BlWorkThread* worker = nullptr;
    int work_id = factor;
    _mutex.Lock();
    const uint64_t count = _work_thread_map.size();
    if (count != 0) {
        const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(factor));
        work_id = static_cast<int>(wide < count ? wide : wide % count);
        BlWorkThreadMap::iterator it = _work_thread_map.find(work_id);
        if (it != _work_thread_map.end()) {
            worker = it->second;
            ++worker->_posters;
        }
    }
    _mutex.Unlock();
    if (worker == nullptr) {
        // Also the case of a pool without workers, where there is no number
        // to choose: the factor itself is reported.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Unexpected work_id: %d", work_id);
        return false;
    }

    const bool posted = worker->PostTask(task);

    _mutex.Lock();
    if (--worker->_posters == 0) _state_cond.Broadcast();
    _mutex.Unlock();
    return posted;
}

BlTask* BlTaskManager::GetTask() {
    BlAutoLocker lock(&_mutex);
    BlTask* task = nullptr;
    if (!_task_queue.empty()) {
        task = _task_queue.front();
        _task_queue.pop_front();
    }
    _q_empty_cond.Signal();
    return task;
}

void BlTaskManager::SetQueueSize(size_t size) {
    BlAutoLocker lock(&_mutex);
    SetQueueSizeLocked(size);
}

void BlTaskManager::SetQueueSizeLocked(size_t size) {
    if (size > _max_queue_size) _max_queue_size = size;
}

}  // namespace bl
