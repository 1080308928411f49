#include "libbasic/bl_queue.h"

#include <new>

namespace bl {

// How waiters are released: SetInvalid and DestroyQueue post each semaphore
// once. A thread that wakes from a semaphore and finds the queue invalid posts
// that semaphore again before it returns, so the wake passes from waiter to
// waiter until every one of them has left; a thread that arrives after the
// invalidation fails at once without waiting. The counts lose their meaning
// then, but an invalid queue is never used again before the next InitQueue,
// which creates the semaphores anew.

BlQueue::BlQueue()
    : _type(UNKNOWN_QUEUE),
      _max_size(0),
      _valid_flag(true),
      _init_flag(false),
      _users(0),
      _destroying(false) {
    _queue._head = nullptr;
    _queue._tail = nullptr;
    _queue._size = 0;
}

BlQueue::~BlQueue() { DestroyQueue(); }

bool BlQueue::InitQueue(uint32_t max_size, QUEUE_TYPE type) {
    if (max_size == 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlQueue: capacity 0 refused, expected 1 or more");
        return false;
    }
    if (!_mutex.Lock()) return false;
    if (_init_flag || _destroying) {
        _mutex.Unlock();
        return false;
    }
    if (!_sem_put.InitSem(max_size)) {
        _mutex.Unlock();
        return false;
    }
    if (!_sem_get.InitSem(0)) {
        _sem_put.DestroySem();
        _mutex.Unlock();
        return false;
    }
    _type = type;
    _max_size = max_size;
    _valid_flag = true;
    _queue._head = nullptr;
    _queue._tail = nullptr;
    _queue._size = 0;
    _init_flag = true;
    return _mutex.Unlock();
}

void BlQueue::LeaveLocked() {
    if (--_users == 0 && _destroying) _left_cond.Broadcast();
}

bool BlQueue::Enqueue(char* data) {
    if (data == nullptr) return false;
    if (!_mutex.Lock()) return false;
    if (!_init_flag || !_valid_flag) {
        _mutex.Unlock();
        return false;
    }
    ++_users;
    _mutex.Unlock();

    const bool got_place = _sem_put.Wait();

    _mutex.Lock();
    if (!got_place || !_valid_flag) {
        if (got_place) _sem_put.Post();  // pass the wake on to the next waiter
        LeaveLocked();
        _mutex.Unlock();
        return false;
    }
    node_t* node = new (std::nothrow) node_t;
    if (node == nullptr) {
        _sem_put.Post();
        LeaveLocked();
        _mutex.Unlock();
        return false;
    }
    node->_data = data;
    node->_next = nullptr;
    if (_queue._tail == nullptr) {
        _queue._head = node;
    } else {
        _queue._tail->_next = node;
    }
    _queue._tail = node;
    ++_queue._size;
    const bool posted = _sem_get.Post();
    LeaveLocked();
    return _mutex.Unlock() && posted;
}

char* BlQueue::Dequeue() {
    if (!_mutex.Lock()) return nullptr;
    if (!_init_flag || !_valid_flag) {
        _mutex.Unlock();
        return nullptr;
    }
    ++_users;
    _mutex.Unlock();

    const bool got_element = _sem_get.Wait();

    _mutex.Lock();
    if (!got_element || !_valid_flag || _queue._head == nullptr) {
        if (got_element) _sem_get.Post();  // pass the wake on to the next waiter
        LeaveLocked();
        _mutex.Unlock();
        return nullptr;
    }
    node_t* node = _queue._head;
    _queue._head = node->_next;
    if (_queue._head == nullptr) _queue._tail = nullptr;
    --_queue._size;
    char* data = node->_data;
    delete node;
    _sem_put.Post();
    LeaveLocked();
    _mutex.Unlock();
    // The element has left the list: it is handed over even if the
    // bookkeeping above failed, since nobody else could free it any more.
    return data;
}

bool BlQueue::SetInvalid() {
    if (!_mutex.Lock()) return false;
    if (!_init_flag) {
        _mutex.Unlock();
        return false;
    }
    _valid_flag = false;
    bool ok = _sem_put.Post();
    if (ok) ok = _sem_get.Post();
    return _mutex.Unlock() && ok;
}

bool BlQueue::DestroyQueue() {
    if (!_mutex.Lock()) return false;
    // A destroy already under way: wait for it, then there is nothing left.
    while (_destroying) _left_cond.Wait(_mutex);
    if (!_init_flag) {
        _mutex.Unlock();
        return true;
    }
    node_t* node = _queue._head;
    while (node != nullptr) {
        node_t* next = node->_next;
        delete[] node->_data;
        delete node;
        node = next;
    }
    _queue._head = nullptr;
    _queue._tail = nullptr;
    _queue._size = 0;

    _valid_flag = false;
    _destroying = true;
    _sem_put.Post();
    _sem_get.Post();
    while (_users > 0) _left_cond.Wait(_mutex);

    _init_flag = false;
    _type = UNKNOWN_QUEUE;
    _max_size = 0;
    bool ok = _sem_get.DestroySem();
    if (ok) ok = _sem_put.DestroySem();
    _destroying = false;
    _left_cond.Broadcast();
    return _mutex.Unlock() && ok;
}

bool BlQueue::IsFull() {
    BlAutoLocker lock(&_mutex);
    return _queue._size >= _max_size;
}

bool BlQueue::IsEmpty() {
    BlAutoLocker lock(&_mutex);
    return _queue._head == nullptr && _queue._tail == nullptr && _queue._size == 0;
}

uint32_t BlQueue::Users() {
    BlAutoLocker lock(&_mutex);
    return _users;
}

}  // namespace bl
