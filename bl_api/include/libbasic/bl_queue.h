// Bounded first-in first-out queues for handing objects between threads.
//
// BlQueue: raw byte-buffer pointers in a linked list, bounded by two counting
// semaphores (free places, queued elements); producers and consumers block
// without a time limit until the queue is invalidated or destroyed.
//
// BlCondQueue<T>: values in a double-ended queue behind a mutex and two
// conditions; the consumer takes the whole content at once (visit), with an
// optional time limit; Destroy closes it and releases every waiting thread.
#ifndef LIBBASIC_BL_QUEUE_H
#define LIBBASIC_BL_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "libbasic/bl_log.h"
#include "libbasic/bl_thread.h"

namespace bl {

class BlQueue {
public:
    enum QUEUE_TYPE {
        UNKNOWN_QUEUE = 0,
        READ_QUEUE = 1,
        WRITE_QUEUE = 2,
        RECV_QUEUE = 3,
        SEND_QUEUE = 4
    };

    BlQueue();
    // Destroys the queue if its owner did not; waits until every thread still
    // inside Enqueue or Dequeue has left.
    ~BlQueue();

    // False when already initialised, for a capacity of 0 (nothing could ever
    // be queued) or when a semaphore cannot be created.
    bool InitQueue(uint32_t max_size, QUEUE_TYPE type);
    // Blocks while the queue is full. False when not initialised, invalidated
    // (also while waiting), or data is null; the buffer then stays the caller's.
    bool Enqueue(char* data);
    // Blocks while the queue is empty. Null when not initialised or
    // invalidated (also while waiting).
    char* Dequeue();
    // No element can be added or taken any more; every blocked producer and
    // consumer wakes and fails. False when not initialised.
    bool SetInvalid();
    // Invalidates the queue, frees every queued buffer with delete[], waits
    // until all blocked threads have left, then destroys the semaphores.
    // True when not initialised.
    bool DestroyQueue();
    bool IsFull();
    bool IsEmpty();
    // Threads now inside Enqueue or Dequeue (counted on entry, before they
    // wait): the ones a destroy or the destructor waits for.
    uint32_t Users();

private:
    struct node_t {
        char* _data;
        node_t* _next;
    };
    struct queue_t {
        node_t* _head;
        node_t* _tail;
        uint32_t _size;
    };

    // Called under _mutex by a thread leaving Enqueue or Dequeue.
    void LeaveLocked();

    int _type;
    uint32_t _max_size;
    bool _valid_flag;
    queue_t _queue;
    BlMutex _mutex;  // guards every field, including the flags
    BlSem _sem_put;
    BlSem _sem_get;
    bool _init_flag;
    // Threads between their entry into Enqueue/Dequeue and their return. The
    // semaphores must outlive every one of them.
    uint32_t _users;
    bool _destroying;
    BlCond _left_cond;  // signalled when the last user leaves or a destroy ends

    BlQueue(const BlQueue&);
    BlQueue& operator=(const BlQueue&);
};

template <typename T>
class BlCondQueue {
public:
    typedef void (*q_free_t)(T& element);
    typedef void (*q_callback_t)(T& element, void* context);

    BlCondQueue() : _max_queue_size(100), _q_free_func(nullptr), _waiters(0) {}

    // Elements still queued are not freed (Destroy does that). Threads still
    // blocked in Push or visit are woken first, and the queue's lock and
    // conditions go only after the last of them has left.
    ~BlCondQueue() {
        _lock.Lock();
        _max_queue_size = 0;
        _empty_cond.Broadcast();
        _full_cond.Broadcast();
        while (_waiters > 0) _left_cond.Wait(_lock);
        _lock.Unlock();
    }

    // Capacity from 1 to 10000. Also reopens a queue closed by Destroy.
    bool Init(size_t max_size, q_free_t free_func) {
        if (max_size < 1 || max_size > 10000) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bad queue size[%u], expected[1, 10000]",
                     static_cast<unsigned int>(max_size));
            return false;
        }
        BlAutoLocker lock(&_lock);
        _max_queue_size = max_size;
        _q_free_func = free_func;
        return true;
    }

    // Appends a copy; blocks while the queue is full. False when closed,
    // also when it is closed while waiting.
    bool Push(const T& element) {
        _lock.Lock();
        if (_max_queue_size == 0) {
            _lock.Unlock();
            return false;
        }
        ++_waiters;
        while (_q.size() >= _max_queue_size) {
            _empty_cond.Wait(_lock);
            if (_max_queue_size == 0) {
                LeaveLocked();
                _lock.Unlock();
                return false;
            }
        }
        _q.push_back(element);
        // Signalled before leaving: once this thread is no longer counted,
        // the destructor may take the conditions away.
        _full_cond.Signal();
        LeaveLocked();
        _lock.Unlock();
        return true;
    }

    // Waits for at least one element (without a limit when seconds and
    // milliseconds are both 0), takes the whole content at once and hands each
    // element, oldest first, to callback outside the lock; the callback owns
    // it from then on. False when closed or when the wait runs out.
    bool visit(q_callback_t callback, void* context, uint32_t seconds, uint32_t milliseconds) {
        std::deque<T> batch;
        _lock.Lock();
        if (_max_queue_size == 0) {
            _lock.Unlock();
            return false;
        }
        ++_waiters;
        while (_q.empty()) {
            if (_max_queue_size == 0) {
                LeaveLocked();
                _lock.Unlock();
                return false;
            }
            const bool woken = (seconds != 0 || milliseconds != 0)
                                   ? _full_cond.TimedWait(_lock, seconds, milliseconds)
                                   : _full_cond.Wait(_lock);
            if (!woken) {
                LeaveLocked();
                _lock.Unlock();
                return false;
            }
        }
        batch.swap(_q);
        _empty_cond.Signal();
        LeaveLocked();
        _lock.Unlock();
        if (callback != nullptr) {
            for (typename std::deque<T>::iterator it = batch.begin(); it != batch.end(); ++it) {
                callback(*it, context);
            }
        }
        return true;
    }

    // Closes the queue (every Push and visit fails until the next Init), wakes
    // every waiting producer and consumer, and frees the discarded elements,
    // oldest first, with the free function when one is set.
    void Destroy() {
        std::deque<T> dropped;
        q_free_t free_func;
        _lock.Lock();
        _max_queue_size = 0;
        dropped.swap(_q);
        free_func = _q_free_func;
        _full_cond.Broadcast();
        _empty_cond.Broadcast();
        _lock.Unlock();
        if (free_func != nullptr) {
            for (typename std::deque<T>::iterator it = dropped.begin(); it != dropped.end(); ++it) {
                free_func(*it);
            }
        }
    }

    bool IsEmpty() {
        BlAutoLocker lock(&_lock);
        return _q.empty();
    }

    // Threads now inside Push or visit: the ones the destructor waits for.
    // The count is read under the lock, which a counted thread gives up only
    // inside its wait, so every thread counted here has reached that wait.
    size_t Waiters() {
        BlAutoLocker lock(&_lock);
        return _waiters;
    }

private:
    void LeaveLocked() {
        if (--_waiters == 0 && _max_queue_size == 0) _left_cond.Broadcast();
    }

    std::deque<T> _q;
    size_t _max_queue_size;  // 0: closed
    BlMutex _lock;
    BlCond _empty_cond;  // producers wait here for room
    BlCond _full_cond;   // consumers wait here for elements
    q_free_t _q_free_func;
    size_t _waiters;     // threads inside Push or visit (under _lock)
    BlCond _left_cond;   // the destructor waits here for the last of them

    BlCondQueue(const BlCondQueue&);
    BlCondQueue& operator=(const BlCondQueue&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_QUEUE_H
