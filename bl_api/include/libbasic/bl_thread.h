// Threads and synchronisation primitives of the basic library.
//
// Thin wrappers over POSIX threads, mutexes, condition variables and unnamed
// semaphores. They never log (the log service is built on them): a primitive
// that fails to initialise prints one fixed line to standard output or error.
#ifndef LIBBASIC_BL_THREAD_H
#define LIBBASIC_BL_THREAD_H

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace bl {

// Absolute deadlines of the timed waits. Kept in one place so that every wait
// does the same 64-bit arithmetic and the same nanosecond carry.
namespace BlDeadline {
// clock now + seconds + milliseconds, normalised (tv_nsec below 1e9).
timespec After(clockid_t clock, uint32_t seconds, uint32_t milliseconds);
// Signed milliseconds from now (on `clock`) until `deadline`; <= 0 when passed.
int64_t MillisecondsLeft(clockid_t clock, const timespec& deadline);
}  // namespace BlDeadline

class BlThread {
public:
    BlThread();
    virtual ~BlThread();

    // The thread's body. It runs on the new thread; its result is not used.
    virtual bool Run() = 0;

    // Clears the stop flag and starts a new thread running Run(). Refused
    // (false) while a previously started thread of this object is still
    // running; a previous thread that has finished is collected first, so no
    // thread is ever lost or leaked.
    bool StartThread();
    // Cooperative stop: sets the flag only; Run() polls CheckStop().
    virtual void StopThread();
    bool CheckStop();
    bool JoinThread();
    // Waits at most seconds + milliseconds for the thread to end. The wait is
    // measured on the monotonic clock.
    bool TimedJoinThread(uint32_t seconds, uint32_t milliseconds);
    bool DetachThread();
    // Detaches the thread: it is not cancelled and runs on to the end of Run().
    // A detached thread can never be joined, so this object no longer holds it.
    bool CancelThread();
    // Pins the calling thread (not this object's thread) to one CPU.
    bool BindCpu(int cpu);
    static int64_t GetCurrentID();

protected:
    static void* StartRoutine(void* arg);

    int64_t _retval;
    bool _joinable;
    std::atomic<bool> _stop_flag;
    pthread_t _thread;  // 0: no thread held

private:
    // Joins a previous thread that has already ended; false while it runs.
    bool CollectFinished();

    BlThread(const BlThread&);
    BlThread& operator=(const BlThread&);
};

class BlMutex {
public:
    BlMutex();
    ~BlMutex();
    bool Lock();
    bool TryLock();
    bool Unlock();
    pthread_mutex_t* GetRawObject() { return &_mutex; }

private:
    pthread_mutex_t _mutex;

    BlMutex(const BlMutex&);
    BlMutex& operator=(const BlMutex&);
};

class BlAutoLocker {
public:
    explicit BlAutoLocker(BlMutex* lock) : _lock(lock) { _lock->Lock(); }
    ~BlAutoLocker() { _lock->Unlock(); }

private:
    BlMutex* _lock;

    BlAutoLocker(const BlAutoLocker&);
    BlAutoLocker& operator=(const BlAutoLocker&);
};

class BlCond {
public:
    BlCond();
    ~BlCond();
    // One wait; callers re-check their own condition (wakes may be spurious).
    bool Wait(BlMutex& mutex);
    // One wait of at most seconds + milliseconds on the monotonic clock; true
    // iff woken before the deadline.
    bool TimedWait(BlMutex& mutex, uint32_t seconds, uint32_t milliseconds);
    // One wait until an absolute CLOCK_MONOTONIC deadline (see BlDeadline).
    bool WaitUntil(BlMutex& mutex, const timespec& deadline);
    bool Signal();
    bool Broadcast();

private:
    pthread_cond_t _cond;

    BlCond(const BlCond&);
    BlCond& operator=(const BlCond&);
};

class BlSem {
public:
    BlSem();
    ~BlSem();
    bool InitSem(uint32_t value);
    bool DestroySem();
    bool Wait();
    // Returns only once it has taken a unit: spins while the count is zero.
    bool TryWait();
    // At most seconds + milliseconds, measured on the monotonic clock.
    bool TimedWait(uint32_t seconds, uint32_t milliseconds);
    bool Post();

private:
    sem_t _sem;
    uint32_t _value;
    bool _init_flag;

    BlSem(const BlSem&);
    BlSem& operator=(const BlSem&);
};

// Auto-reset event: Signal sets one flag (several Signals count as one); one
// waiter consumes it; with no waiter it stays set until the next wait.
class BlEvent {
public:
    BlEvent();
    ~BlEvent();
    bool Signal();
    bool Wait();
    // True when it consumed the event. Waits until the flag is set or the
    // deadline (monotonic clock) has passed; a spurious wake does not end it.
    bool TimedWait(uint32_t milliseconds);

private:
    // Lets tests wake a waiter without setting the flag.
    friend struct BlEventTestAccess;

    bool _signal_flag;
    BlCond _cond;
    BlMutex _mutex;

    BlEvent(const BlEvent&);
    BlEvent& operator=(const BlEvent&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_THREAD_H
