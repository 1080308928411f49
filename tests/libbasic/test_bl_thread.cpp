#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "libbasic/bl_thread.h"
#include "libbasic/bl_time.h"

using bl::BlTime;

namespace {

int64_t MonoMs() { return BlTime::Now(BlTime::MONOTONIC).ToMilliSeconds(); }

// Runs until stopped, counting its loops; each Run() counts one start.
class LoopThread : public bl::BlThread {
public:
    std::atomic<int> runs{0};
    std::atomic<int> loops{0};
    bool Run() override {
        ++runs;
        while (!CheckStop()) {
            ++loops;
            usleep(1000);
        }
        return true;
    }
};

// Blocks on an event until released.
class GateThread : public bl::BlThread {
public:
    bl::BlEvent gate;
    std::atomic<bool> finished{false};
    bool Run() override {
        gate.Wait();
        finished = true;
        return true;
    }
};

}  // namespace

TEST(BlThread, NeverStartedObjectHoldsNoThread) {
    LoopThread t;
    EXPECT_TRUE(t.JoinThread());
    EXPECT_TRUE(t.TimedJoinThread(0, 0));
    EXPECT_FALSE(t.DetachThread());
    EXPECT_FALSE(t.CancelThread());
}

TEST(BlThread, CooperativeStopJoinAndRestart) {
    LoopThread t;
    ASSERT_TRUE(t.StartThread());
    while (t.loops.load() == 0) usleep(100);
    t.StopThread();
    EXPECT_TRUE(t.JoinThread());
    EXPECT_TRUE(t.JoinThread());  // second join: nothing held any more
    EXPECT_EQ(1, t.runs.load());

    // The stop request of the previous run must not stop the next one at once.
    const int before = t.loops.load();
    ASSERT_TRUE(t.StartThread());
    while (t.loops.load() < before + 5) usleep(100);
    EXPECT_FALSE(t.CheckStop());
    t.StopThread();
    EXPECT_TRUE(t.JoinThread());
    EXPECT_EQ(2, t.runs.load());
}

TEST(BlThread, StartWhileRunningKeepsTheFirstThread) {
    GateThread t;
    ASSERT_TRUE(t.StartThread());
    // A second start must neither leak nor lose the running thread.
    EXPECT_FALSE(t.StartThread());
    t.gate.Signal();
    EXPECT_TRUE(t.JoinThread());
    EXPECT_TRUE(t.finished.load());

    // Once the previous thread has finished, a new start collects it first.
    t.finished = false;
    ASSERT_TRUE(t.StartThread());
    t.gate.Signal();
    while (!t.finished.load()) usleep(100);
    // The thread leaves its start routine a moment after Run() returns.
    bool restarted = false;
    for (const int64_t start = MonoMs(); !restarted && MonoMs() - start < 5000; usleep(1000)) {
        restarted = t.StartThread();
    }
    ASSERT_TRUE(restarted);
    t.gate.Signal();
    EXPECT_TRUE(t.JoinThread());
}

TEST(BlThread, TimedJoinWaitsItsWholeTimeThenSucceeds) {
    GateThread t;
    ASSERT_TRUE(t.StartThread());
    const int64_t start = MonoMs();
    EXPECT_FALSE(t.TimedJoinThread(0, 300));
    EXPECT_GE(MonoMs() - start, 300);
    t.gate.Signal();
    EXPECT_TRUE(t.TimedJoinThread(5, 0));
    EXPECT_TRUE(t.JoinThread());  // nothing left to join
}

TEST(BlThread, CancelledThreadIsNeverJoined) {
    GateThread t;
    ASSERT_TRUE(t.StartThread());
    EXPECT_TRUE(t.CancelThread());
    // The detached thread is no longer this object's to join.
    EXPECT_TRUE(t.JoinThread());
    t.gate.Signal();
    while (!t.finished.load()) usleep(100);
    usleep(20000);  // let the detached thread leave its start routine
}

TEST(BlThread, BindCpu) {
    LoopThread t;
    EXPECT_FALSE(t.BindCpu(-1));
    EXPECT_FALSE(t.BindCpu(1024));
    std::thread th([&] {
        // The first CPU this process may run on (containers may hide CPU 0).
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
        ASSERT_LT(cpu, CPU_SETSIZE);
        EXPECT_TRUE(t.BindCpu(cpu));
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(set), &set));
        EXPECT_EQ(1, CPU_COUNT(&set));
        EXPECT_TRUE(CPU_ISSET(cpu, &set));
        // CPU 1023 is accepted only where the machine has it.
        EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF) > 1023, t.BindCpu(1023));
    });
    th.join();
}

TEST(BlMutex, ExcludesOtherThreads) {
    bl::BlMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                bl::BlAutoLocker lock(&m);
                ++counter;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(80000, counter);

    ASSERT_TRUE(m.Lock());
    bool taken = true;
    std::thread other([&] { taken = m.TryLock(); });
    other.join();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(m.Unlock());
    EXPECT_TRUE(m.TryLock());
    EXPECT_TRUE(m.Unlock());
}

TEST(BlCond, TimedWaitNeverReturnsEarlyAndSignalWakes) {
    bl::BlMutex m;
    bl::BlCond c;
    {
        bl::BlAutoLocker lock(&m);
        const int64_t start = MonoMs();
        EXPECT_FALSE(c.TimedWait(m, 0, 250));
        EXPECT_GE(MonoMs() - start, 250);
    }
    bool ready = false;
    std::thread waker([&] {
        usleep(50000);
        bl::BlAutoLocker lock(&m);
        ready = true;
        c.Signal();
    });
    {
        bl::BlAutoLocker lock(&m);
        const int64_t start = MonoMs();
        while (!ready && MonoMs() - start < wardlentest::kEventWaitMs) c.TimedWait(m, 5, 0);
        EXPECT_TRUE(ready);
    }
    waker.join();
}

TEST(BlDeadline, CarriesNanosecondsAndDoesNot32BitOverflow) {
    // 999 ms and 4,000,000 ms: the latter overflows 32 bits once scaled to ns.
    for (uint32_t ms : {0u, 999u, 1500u, 4000000u}) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const timespec dl = bl::BlDeadline::After(CLOCK_MONOTONIC, 0, ms);
        EXPECT_GE(dl.tv_nsec, 0);
        EXPECT_LT(dl.tv_nsec, 1000000000L);
        const int64_t diff_ms = (int64_t(dl.tv_sec) - now.tv_sec) * 1000 + (dl.tv_nsec - now.tv_nsec) / 1000000;
        EXPECT_GE(diff_ms, int64_t(ms));
        // Room for this thread to be held up between the two clock reads; a
        // lost carry (1 s) or an overflow (seconds) still shows.
        EXPECT_LE(diff_ms, int64_t(ms) + 900);
    }
}

TEST(BlSem, InitDestroyRules) {
    bl::BlSem s;
    EXPECT_TRUE(s.DestroySem());  // never initialised
    ASSERT_TRUE(s.InitSem(1));
    EXPECT_FALSE(s.InitSem(5));   // count stays 1
    EXPECT_TRUE(s.TimedWait(0, 0));
    EXPECT_FALSE(s.TimedWait(0, 0));
    EXPECT_TRUE(s.DestroySem());
    EXPECT_TRUE(s.InitSem(0));    // can be initialised again
}

TEST(BlSem, WaitsBlockUntilPostAndTimeoutIsNotEarly) {
    bl::BlSem s;
    ASSERT_TRUE(s.InitSem(0));
    const int64_t start = MonoMs();
    EXPECT_FALSE(s.TimedWait(0, 450));  // longer than one internal slice
    EXPECT_GE(MonoMs() - start, 450);

    std::atomic<bool> posted{false};
    std::thread poster([&] {
        usleep(100000);
        posted = true;
        s.Post();
    });
    EXPECT_TRUE(s.TryWait());  // spins until the post
    EXPECT_TRUE(posted.load());
    poster.join();

    std::thread poster2([&] {
        usleep(50000);
        s.Post();
    });
    EXPECT_TRUE(s.TimedWait(5, 0));
    poster2.join();
    EXPECT_TRUE(s.Post());
    EXPECT_TRUE(s.Wait());
}

TEST(BlEvent, SignalsCoalesceAndStayUntilConsumed) {
    bl::BlEvent ev;
    EXPECT_FALSE(ev.TimedWait(0));
    ev.Signal();
    ev.Signal();
    EXPECT_TRUE(ev.Wait());
    // Two signals counted as one: the next wait blocks until a new signal.
    EXPECT_FALSE(ev.TimedWait(100));
    std::thread later([&] {
        usleep(50000);
        ev.Signal();
    });
    EXPECT_TRUE(ev.Wait());
    later.join();
    ev.Signal();
    EXPECT_TRUE(ev.TimedWait(0));   // signalled before the call
    EXPECT_FALSE(ev.TimedWait(0));  // and cleared by it
}

TEST(BlEvent, TimedWaitTimesOutOnTheDeadline) {
    bl::BlEvent ev;
    const int64_t start = MonoMs();
    EXPECT_FALSE(ev.TimedWait(1500));
    const int64_t waited = MonoMs() - start;
    EXPECT_GE(waited, 1500);
    EXPECT_LT(waited, 3000);
}

namespace bl {
// Wakes the waiters of an event the way a spurious wake, or a Signal whose
// flag another thread took first, does: the condition fires, the flag is off.
struct BlEventTestAccess {
    static void WakeWithoutFlag(BlEvent& ev) {
        BlAutoLocker lock(&ev._mutex);
        ev._cond.Broadcast();
    }
};
}  // namespace bl

// A waiter woken without the flag must keep waiting until its own deadline:
// an early "no answer" would fail a backup.
TEST(BlEvent, WakeWithoutTheFlagDoesNotEndTheWait) {
    bl::BlEvent ev;
    std::atomic<bool> returned{false};
    std::atomic<int64_t> waited{0};
    std::thread waiter([&] {
        const int64_t start = MonoMs();
        const bool got = ev.TimedWait(400);
        waited = MonoMs() - start;
        returned = true;
        EXPECT_FALSE(got);
    });
    // The waiter is inside its wait long before the first wake; each wake
    // that finds it there would end a wait that trusted the condition alone.
    for (int i = 0; i < 5 && !returned.load(); ++i) {
        usleep(50000);
        bl::BlEventTestAccess::WakeWithoutFlag(ev);
    }
    waiter.join();
    EXPECT_GE(waited.load(), 400);
}
