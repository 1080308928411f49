#include "libbasic/bl_thread.h"

#include <errno.h>
#include <sched.h>

#include <cstdio>
#include <iostream>

namespace bl {

namespace {

const int64_t kNanosPerSecond = 1000000000LL;

// Semaphore waits and timed joins wait on the monotonic clock where the C
// library offers it. ThreadSanitizer does not know those calls, so its builds
// (and older C libraries) use the realtime forms instead, cut into slices of
// at most kSliceMs, each with a fresh realtime deadline, and the whole wait
// measured on the monotonic clock: a wall clock stepped forwards only ends a
// slice early, one stepped backwards lengthens the current slice by the step.
#if defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 31) && !defined(__SANITIZE_THREAD__)
#define BL_HAVE_CLOCK_WAITS 1
#endif
#endif
const int64_t kSliceMs = 200;

// `attempt(deadline)` returns 0 on success, ETIMEDOUT when the slice ran out,
// or another error code. Returns the last code.
template <typename Attempt>
[[maybe_unused]] int SlicedWait(uint32_t seconds, uint32_t milliseconds, Attempt attempt) {
    const timespec deadline = BlDeadline::After(CLOCK_MONOTONIC, seconds, milliseconds);
    for (;;) {
        int64_t left = BlDeadline::MillisecondsLeft(CLOCK_MONOTONIC, deadline);
        if (left < 0) left = 0;
        const int64_t slice = left < kSliceMs ? left : kSliceMs;
        const int rc = attempt(BlDeadline::After(CLOCK_REALTIME, 0, static_cast<uint32_t>(slice)));
        if (rc != ETIMEDOUT) return rc;
        if (BlDeadline::MillisecondsLeft(CLOCK_MONOTONIC, deadline) <= 0) return ETIMEDOUT;
    }
}

}  // namespace

namespace BlDeadline {

timespec After(clockid_t clock, uint32_t seconds, uint32_t milliseconds) {
    timespec now;
    if (clock_gettime(clock, &now) != 0) {
        now.tv_sec = 0;
        now.tv_nsec = 0;
    }
    // 64-bit throughout: milliseconds * 1,000,000 overflows 32 bits.
    int64_t sec = static_cast<int64_t>(now.tv_sec) + seconds;
    int64_t nsec = static_cast<int64_t>(now.tv_nsec) +
                   static_cast<int64_t>(milliseconds) * 1000000LL;
    while (nsec >= kNanosPerSecond) {
        nsec -= kNanosPerSecond;
        ++sec;
    }
    timespec out;
    out.tv_sec = static_cast<time_t>(sec);
    out.tv_nsec = static_cast<long>(nsec);
    return out;
}

int64_t MillisecondsLeft(clockid_t clock, const timespec& deadline) {
    timespec now;
    clock_gettime(clock, &now);
    const int64_t ns = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * kNanosPerSecond +
                       (static_cast<int64_t>(deadline.tv_nsec) - now.tv_nsec);
    // Round up so that a wait never ends before its deadline.
    return ns > 0 ? (ns + 999999) / 1000000 : ns / 1000000;
}

}  // namespace BlDeadline

// ---------------------------------------------------------------- BlThread

BlThread::BlThread()
    : _retval(0), _joinable(true), _stop_flag(false), _thread(0) {}

BlThread::~BlThread() { JoinThread(); }

void* BlThread::StartRoutine(void* arg) {
    // Nothing touches the object after Run(): a detached thread's owner may
    // delete it as soon as Run() has done its work.
    static_cast<BlThread*>(arg)->Run();
    return nullptr;
}

bool BlThread::CollectFinished() {
    if (_thread == 0) return true;
    void* ret = nullptr;
    if (pthread_tryjoin_np(_thread, &ret) != 0) return false;  // still running
    _retval = static_cast<int64_t>(reinterpret_cast<intptr_t>(ret));
    _thread = 0;
    return true;
}

bool BlThread::StartThread() {
    if (!CollectFinished()) {
        std::cout << "StartThread: thread already running" << std::endl;
        return false;
    }
    _stop_flag.store(false);
    pthread_t tid;
    const int rc = pthread_create(&tid, nullptr, &BlThread::StartRoutine, this);
    if (rc != 0) {
        std::cout << "errno" << rc << std::endl;
        return false;
    }
    _thread = tid;
    return true;
}

void BlThread::StopThread() { _stop_flag.store(true); }

bool BlThread::CheckStop() { return _stop_flag.load(); }

bool BlThread::JoinThread() {
    if (_thread == 0) return true;
    if (!_joinable) return false;
    void* ret = nullptr;
    if (pthread_join(_thread, &ret) != 0) return false;
    _retval = static_cast<int64_t>(reinterpret_cast<intptr_t>(ret));
    _thread = 0;
    return true;
}

bool BlThread::TimedJoinThread(uint32_t seconds, uint32_t milliseconds) {
    if (_thread == 0) return true;
    const pthread_t tid = _thread;
#ifdef BL_HAVE_CLOCK_WAITS
    const timespec deadline = BlDeadline::After(CLOCK_MONOTONIC, seconds, milliseconds);
    const int rc = pthread_clockjoin_np(tid, nullptr, CLOCK_MONOTONIC, &deadline);
#else
    const int rc = SlicedWait(seconds, milliseconds, [tid](const timespec& dl) {
        return pthread_timedjoin_np(tid, nullptr, &dl);
    });
#endif
    if (rc != 0) return false;
    _thread = 0;
    return true;
}

bool BlThread::DetachThread() {
    if (_thread == 0) return false;
    if (pthread_detach(_thread) != 0) return false;
    _thread = 0;
    return true;
}

bool BlThread::CancelThread() {
    // Joining a detached thread is undefined, so the handle is dropped with it:
    // a later JoinThread (also the destructor's) then has nothing to join.
    return DetachThread();
}

bool BlThread::BindCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0 && cpu < 1024) CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

int64_t BlThread::GetCurrentID() { return static_cast<int64_t>(pthread_self()); }

// ----------------------------------------------------------------- BlMutex

BlMutex::BlMutex() {
    if (pthread_mutex_init(&_mutex, nullptr) != 0) {
        std::cout << "BlMutex:cannot create mutex" << std::endl;
    }
}

BlMutex::~BlMutex() { pthread_mutex_destroy(&_mutex); }

bool BlMutex::Lock() { return pthread_mutex_lock(&_mutex) == 0; }

bool BlMutex::TryLock() { return pthread_mutex_trylock(&_mutex) == 0; }

bool BlMutex::Unlock() { return pthread_mutex_unlock(&_mutex) == 0; }

// ------------------------------------------------------------------ BlCond

BlCond::BlCond() {
    pthread_condattr_t attr;
    bool have_attr = true;
    if (pthread_condattr_init(&attr) != 0) {
        std::cerr << "init cond attr failed" << std::endl;
        have_attr = false;
    } else if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
        std::cerr << "set cond attr failed." << std::endl;
    }
    if (pthread_cond_init(&_cond, have_attr ? &attr : nullptr) != 0) {
        std::cout << "BlCond:cannot init cond" << std::endl;
    }
    if (have_attr) pthread_condattr_destroy(&attr);
}

BlCond::~BlCond() {
    if (pthread_cond_destroy(&_cond) != 0) {
        std::cout << "BlCond:cannot destroy cond" << std::endl;
    }
}

bool BlCond::Wait(BlMutex& mutex) { return pthread_cond_wait(&_cond, mutex.GetRawObject()) == 0; }

bool BlCond::TimedWait(BlMutex& mutex, uint32_t seconds, uint32_t milliseconds) {
    return WaitUntil(mutex, BlDeadline::After(CLOCK_MONOTONIC, seconds, milliseconds));
}

bool BlCond::WaitUntil(BlMutex& mutex, const timespec& deadline) {
    return pthread_cond_timedwait(&_cond, mutex.GetRawObject(), &deadline) == 0;
}

bool BlCond::Signal() { return pthread_cond_signal(&_cond) == 0; }

bool BlCond::Broadcast() { return pthread_cond_broadcast(&_cond) == 0; }

// ------------------------------------------------------------------- BlSem

BlSem::BlSem() : _value(0), _init_flag(false) {}

BlSem::~BlSem() { DestroySem(); }

bool BlSem::InitSem(uint32_t value) {
    if (_init_flag) return false;
    if (sem_init(&_sem, 0, value) != 0) {
        std::cout << "BlSem:cannot init sem" << std::endl;
        return false;
    }
    _value = value;
    _init_flag = true;
    return true;
}

bool BlSem::DestroySem() {
    if (!_init_flag) return true;
    if (sem_destroy(&_sem) != 0) {
        std::cout << "BlSem:cannot destroy sem" << std::endl;
        return false;
    }
    _value = 0;
    _init_flag = false;
    return true;
}

bool BlSem::Wait() {
    for (;;) {
        if (sem_wait(&_sem) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool BlSem::TryWait() {
    for (;;) {
        if (sem_trywait(&_sem) == 0) return true;
        if (errno != EINTR && errno != EAGAIN) return false;
        sched_yield();
    }
}

bool BlSem::TimedWait(uint32_t seconds, uint32_t milliseconds) {
#ifdef BL_HAVE_CLOCK_WAITS
    const timespec deadline = BlDeadline::After(CLOCK_MONOTONIC, seconds, milliseconds);
    for (;;) {
        if (sem_clockwait(&_sem, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
#else
    const int rc = SlicedWait(seconds, milliseconds, [this](const timespec& dl) {
        for (;;) {
            if (sem_timedwait(&_sem, &dl) == 0) return 0;
            if (errno != EINTR) return errno;
        }
    });
    return rc == 0;
#endif
}

bool BlSem::Post() { return sem_post(&_sem) == 0; }

// ----------------------------------------------------------------- BlEvent

BlEvent::BlEvent() : _signal_flag(false) {}

BlEvent::~BlEvent() { _cond.Broadcast(); }

bool BlEvent::Signal() {
    BlAutoLocker lock(&_mutex);
    _signal_flag = true;
    _cond.Signal();
    return true;
}

bool BlEvent::Wait() {
    BlAutoLocker lock(&_mutex);
    while (!_signal_flag) _cond.Wait(_mutex);
    _signal_flag = false;
    return true;
}

bool BlEvent::TimedWait(uint32_t milliseconds) {
    const timespec deadline =
        BlDeadline::After(CLOCK_MONOTONIC, milliseconds / 1000, milliseconds % 1000);
    BlAutoLocker lock(&_mutex);
    // A wake without the flag (spurious, or another waiter took it) is not the
    // end of the wait: only the flag or the deadline is.
    while (!_signal_flag) {
        if (!_cond.WaitUntil(_mutex, deadline) &&
            BlDeadline::MillisecondsLeft(CLOCK_MONOTONIC, deadline) <= 0) {
            break;
        }
    }
    if (!_signal_flag) return false;
    _signal_flag = false;
    return true;
}

}  // namespace bl
