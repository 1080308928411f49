// The task pool: a process-wide set of worker threads with one shared bounded
// queue of tasks and one bounded queue per worker.
//
// The pool is reference-counted: every Init is matched by an UnInit and only
// the last UnInit tears it down. A task belongs to its poster until a post
// succeeds and to the pool afterwards; the pool runs it once and disposes of
// it, or disposes of it unrun at the tear-down.
#ifndef LIBBASIC_BL_TASK_MANAGER_H
#define LIBBASIC_BL_TASK_MANAGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "libbasic/bl_object.h"
#include "libbasic/bl_singleton.h"
#include "libbasic/bl_thread.h"

namespace bl {

const int MIN_WORK_THREAD_NUM = 5;
const int MAX_WORK_THREAD_NUM = 128;
const int MIN_TASK_QUEUE_SIZE = 24;
const int MAX_TASK_QUEUE_SIZE = 256;

typedef std::deque<BlTask*> BlTaskQueue;

class BlWorkThread : public BlThread {
public:
    // exit_flag: the manager's flag, polled by the worker loop.
    explicit BlWorkThread(std::atomic<bool>* exit_flag);
    // Closes the worker's queue and disposes (Destroy) of the tasks left in it.
    virtual ~BlWorkThread();

    // Runs tasks, its own queue first, then the shared one; polls every
    // 1000 ms when idle. Ends between tasks once stopped or the pool exits.
    virtual bool Run();
    // Also cuts an idle worker's poll short, so a stop takes effect at once.
    virtual void StopThread();

    // Blocks while the worker's queue is full. False when the queue is closed,
    // also when it is closed while waiting; the task then stays the caller's.
    bool PostTask(BlTask* task);
    BlTask* GetTask();
    BlTask* GetNextTask();
    // Raises the capacity of the worker's queue; never lowers it.
    void SetQueueSize(size_t size);

private:
    friend class BlTaskManager;

    // Capacity 0 and every waiting poster woken: later posts fail.
    void CloseQueue();

    BlTaskQueue _task_queue;
    size_t _max_queue_size;  // 0: closed
    BlCond _q_empty_cond;
    BlMutex _mutex;  // guards _task_queue and _max_queue_size
    std::atomic<bool>* _exit_flag;
    BlEvent _idle_event;  // the idle poll waits here; StopThread signals it
    int _posters;  // posts on their way into this worker; the manager's mutex guards it
};

typedef std::map<int, BlWorkThread*> BlWorkThreadMap;

class BlTaskManager : public BlSingleton<BlTaskManager> {
    friend class BlSingleton<BlTaskManager>;

public:
    // context: null, or an int* worker count (5 to 128). Raises the shared
    // queue's capacity to twice the worker count (24 to 256), adds workers up
    // to the count and takes one reference. True, except when called from a
    // worker of the pool while the last UnInit tears it down: that worker
    // cannot wait for the tear-down, which waits for it (no reference taken).
    virtual bool Init(void* context);
    // Drops one reference; the last one stops, joins and deletes the workers,
    // closes the queues and disposes of the tasks left in them unrun.
    // Always true.
    virtual bool UnInit(void* context);

    // factor -1: the shared queue; any other value: the own queue of worker
    // number factor (read as unsigned 64-bit) modulo the worker count. Blocks
    // while the chosen queue is full. False when the task was not queued, and
    // then it stays the caller's.
    bool PostTask(BlTask* task, int factor);
    BlTask* GetTask();
    void SetQueueSize(size_t size);

private:
    BlTaskManager();
    ~BlTaskManager();

    void SetQueueSizeLocked(size_t size);

    BlWorkThreadMap _work_thread_map;
    BlTaskQueue _task_queue;
    size_t _max_queue_size;  // 0: closed
    BlCond _q_empty_cond;
    int32_t _ref_count;
    BlMutex _mutex;  // guards every member except the exit flag's reads
    std::atomic<bool> _exit_flag;
    bool _tearing_down;
    BlCond _state_cond;  // tear-down finished, or a worker's last poster left

    BlTaskManager(const BlTaskManager&);
    BlTaskManager& operator=(const BlTaskManager&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_TASK_MANAGER_H
