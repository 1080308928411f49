#include "libbasic/bl_task_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libbasic/bl_log.h"
#include "log_environment.h"

using bl::BlTask;
using bl::BlTaskManager;

namespace {

typedef std::chrono::steady_clock Clock;

// Bound for anything that must happen soon; an idle worker polls every
// second, so a few polls fit in it.
const auto kSoon = std::chrono::seconds(8);

bool WaitFor(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + kSoon;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Time for a started thread to reach its blocking call; correctness never
// depends on it.
void LetThreadBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

BlTaskManager& Pool() { return bl::BlSingleton<BlTaskManager>::Instance(); }
bl::BlLogManager& Logs() { return bl::BlSingleton<bl::BlLogManager>::Instance(); }

// What happened to a group of tasks: run, disposed of through Destroy, and
// deleted (after Destroy or directly).
struct Counters {
    std::atomic<int> runs{0};
    std::atomic<int> destroys{0};
    std::atomic<int> deletes{0};
};

class ProbeTask : public BlTask {
public:
    explicit ProbeTask(Counters* counters, std::function<void()> body = std::function<void()>())
        : _counters(counters), _body(body) {}
    ~ProbeTask() { ++_counters->deletes; }
    void Run() override {
        if (_body) _body();
        ++_counters->runs;
    }
    void Destroy() override {
        ++_counters->destroys;
        delete this;
    }

private:
    Counters* _counters;
    std::function<void()> _body;
};

// A gate that blocking tasks wait on until the test opens it.
class Gate {
public:
    Gate() : _open(_promise.get_future().share()) {}
    void Open() { _promise.set_value(); }
    void Pass() const { _open.wait(); }

private:
    std::promise<void> _promise;
    std::shared_future<void> _open;
};

// Each test logs into a fresh directory and must leave the pool torn down.
class TaskPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_task_pool_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        _dir = tmpl;
        Logs().UnInit(nullptr);
        Logs().SetLogDir(_dir);
    }
    void TearDown() override {
        Logs().UnInit(nullptr);
        Logs().SetLogDir(testenv::LogDir());
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }

    std::string LogText() {
        bl::BlLog* log = Logs().GetLogObject(bl::BL_LOG_MODULE_SYSTEM);
        if (log == nullptr) return std::string();
        std::ifstream in(log->GetFilePath().c_str(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int LogCount(const std::string& text) {
        const std::string all = LogText();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    std::string _dir;
};

}  // namespace

// ------------------------------------------------------------ sizes of Init

namespace {

struct SizeCase {
    const char* name;
    int requested;  // -1: no context
    int workers;
    int capacity;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class TaskPoolSizes : public TaskPoolTest, public ::testing::WithParamInterface<SizeCase> {};

// The worker count shows in the log line and in the routing: one blocking task
// per worker number keeps every worker busy only if there are exactly that
// many. With all of them busy, the shared queue takes exactly its capacity and
// the next poster waits.
TEST_P(TaskPoolSizes, WorkersAndSharedCapacity) {
    const SizeCase& sc = GetParam();
    int requested = sc.requested;
    ASSERT_TRUE(Pool().Init(sc.requested < 0 ? nullptr : &requested));
    EXPECT_EQ(1, LogCount("BlTaskManager init ok, thread_number:" + std::to_string(sc.workers) +
                          ", reference:1."))
        << LogText();

    Gate gate;
    Counters blockers, queued, extra;
    std::atomic<int> busy(0);
    for (int k = 0; k < sc.workers; ++k) {
        ASSERT_TRUE(Pool().PostTask(new ProbeTask(&blockers, [&] {
            ++busy;
            gate.Pass();
        }), k));
    }
    EXPECT_TRUE(WaitFor([&] { return busy.load() == sc.workers; })) << busy.load();

    std::atomic<int> posted(0);
    std::thread filler([&] {
        for (int i = 0; i < sc.capacity; ++i) {
            if (Pool().PostTask(new ProbeTask(&queued), -1)) ++posted;
        }
    });
    EXPECT_TRUE(WaitFor([&] { return posted.load() == sc.capacity; })) << posted.load();
    std::atomic<bool> extra_done(false);
    std::thread overflow([&] {
        EXPECT_TRUE(Pool().PostTask(new ProbeTask(&extra), -1));
        extra_done = true;
    });
    LetThreadBlock();
    EXPECT_FALSE(extra_done.load()) << "the shared queue took more than " << sc.capacity;

    gate.Open();
    filler.join();
    overflow.join();
    EXPECT_TRUE(WaitFor([&] { return queued.runs.load() == sc.capacity && extra.runs.load() == 1; }));
    EXPECT_TRUE(Pool().UnInit(nullptr));
    EXPECT_EQ(sc.workers, blockers.runs.load());
    EXPECT_EQ(sc.workers, blockers.destroys.load());
    EXPECT_EQ(sc.capacity, queued.destroys.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskPoolSizes,
                         ::testing::Values(SizeCase{"Default", -1, 5, 24}, SizeCase{"Four", 4, 5, 24},
                                           SizeCase{"Twelve", 12, 12, 24},
                                           SizeCase{"Thirteen", 13, 13, 26},
                                           SizeCase{"TwoHundred", 200, 128, 256}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------- reference count

TEST_F(TaskPoolTest, OnlyTheLastUnInitTearsDownAndPoolRestarts) {
    int five = 5, eight = 8;
    ASSERT_TRUE(Pool().Init(&five));
    ASSERT_TRUE(Pool().Init(&eight));
    EXPECT_EQ(1, LogCount("BlTaskManager init ok, thread_number:8, reference:2.")) << LogText();

    EXPECT_TRUE(Pool().UnInit(nullptr));
    EXPECT_EQ(1, LogCount("BlTaskManager busy, reference:1."));
    Counters c;
    ASSERT_TRUE(Pool().PostTask(new ProbeTask(&c), -1));
    ASSERT_TRUE(Pool().PostTask(new ProbeTask(&c), 7));  // worker 7 exists
    EXPECT_TRUE(WaitFor([&] { return c.runs.load() == 2; }));

    EXPECT_TRUE(Pool().UnInit(nullptr));
    EXPECT_EQ(1, LogCount("BlTaskManager uninit ok, reference:0."));
    ProbeTask* refused = new ProbeTask(&c);
    EXPECT_FALSE(Pool().PostTask(refused, -1));
    EXPECT_FALSE(Pool().PostTask(refused, 0));
    delete refused;

    ASSERT_TRUE(Pool().Init(nullptr));
    // The first line of this text came from Init(&five).
    EXPECT_EQ(2, LogCount("BlTaskManager init ok, thread_number:5, reference:1."));
    ASSERT_TRUE(Pool().PostTask(new ProbeTask(&c), -1));
    EXPECT_TRUE(WaitFor([&] { return c.runs.load() == 3; }));
    EXPECT_TRUE(Pool().UnInit(nullptr));
    EXPECT_EQ(2, LogCount("BlTaskManager uninit ok, reference:0."));
    EXPECT_EQ(3, c.destroys.load());
    EXPECT_EQ(4, c.deletes.load());
}

TEST_F(TaskPoolTest, UnmatchedUnInitLeavesPoolStoppable) {
    for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(Pool().UnInit(nullptr));
        EXPECT_EQ(round, LogCount("BlTaskManager has been destroyed, reference:-1."));

        ASSERT_TRUE(Pool().Init(nullptr));
        EXPECT_EQ(round, LogCount("BlTaskManager init ok, thread_number:5, reference:1."));
        EXPECT_TRUE(Pool().UnInit(nullptr));
        EXPECT_EQ(round, LogCount("BlTaskManager uninit ok, reference:0.")) << LogText();

        Counters c;
        ProbeTask* task = new ProbeTask(&c);
        EXPECT_FALSE(Pool().PostTask(task, -1)) << "the pool must be stopped";
        EXPECT_FALSE(Pool().PostTask(task, 2));
        delete task;
    }
}

// ------------------------------------------------------------------ posting

TEST_F(TaskPoolTest, PostsWithoutWorkersAreRefused) {
    const int factors[] = {-1, 0, 3, 7, -2, INT_MAX, INT_MIN};
    // Before any Init, and again after a full start and tear-down.
    for (int phase = 0; phase < 2; ++phase) {
        if (phase == 1) {
            ASSERT_TRUE(Pool().Init(nullptr));
            ASSERT_TRUE(Pool().UnInit(nullptr));
        }
        for (int factor : factors) {
            Counters c;
            ProbeTask* task = new ProbeTask(&c);
            EXPECT_FALSE(Pool().PostTask(task, factor)) << factor;
            delete task;  // refused: still the caller's
            EXPECT_EQ(0, c.runs.load());
            if (factor != -1) {
                EXPECT_LE(1, LogCount("Unexpected work_id: " + std::to_string(factor))) << factor;
            }
        }
    }
    EXPECT_FALSE(Pool().PostTask(nullptr, -1));
}

TEST_F(TaskPoolTest, FactorChoosesWorkerByRemainder) {
    ASSERT_TRUE(Pool().Init(nullptr));  // workers 0..4
    // factor, worker it must run on (factor read as unsigned 64-bit, mod 5).
    const std::pair<int, int> cases[] = {{3, 3},         {5, 0},  {7, 2},
                                         {-2, 4},        {4, 4},  {INT_MAX, 2},
                                         {INT_MIN, 3},   {12, 2}, {1000000001, 1}};
    std::mutex m;
    std::map<int, std::thread::id> worker_thread, case_thread;
    Counters c;
    auto record = [&](std::map<int, std::thread::id>* into, int key) {
        return [&, into, key] {
            std::lock_guard<std::mutex> lock(m);
            (*into)[key] = std::this_thread::get_id();
        };
    };
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(Pool().PostTask(new ProbeTask(&c, record(&worker_thread, k)), k));
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        ASSERT_TRUE(Pool().PostTask(new ProbeTask(&c, record(&case_thread, static_cast<int>(i))),
                                    cases[i].first));
    }
    const int total = 5 + static_cast<int>(sizeof(cases) / sizeof(cases[0]));
    EXPECT_TRUE(WaitFor([&] { return c.runs.load() == total; }));
    EXPECT_TRUE(Pool().UnInit(nullptr));

    std::lock_guard<std::mutex> lock(m);
    for (int a = 0; a < 5; ++a) {
        for (int b = a + 1; b < 5; ++b) EXPECT_NE(worker_thread[a], worker_thread[b]);
    }
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(worker_thread[cases[i].second], case_thread[static_cast<int>(i)])
            << "factor " << cases[i].first << " should run on worker " << cases[i].second;
    }
}

TEST_F(TaskPoolTest, ManyPostersEachTaskRunsExactlyOnce) {
    int workers = 8;
    ASSERT_TRUE(Pool().Init(&workers));
    const int kPosters = 6, kPerPoster = 50, kTotal = kPosters * kPerPoster;
    std::vector<std::atomic<int> > hits(kTotal);
    for (std::atomic<int>& h : hits) h = 0;
    Counters c;

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                const int id = p * kPerPoster + i;
                // Shared queue, a worker's own queue, and factors that wrap.
                const int factor = i % 3 == 0 ? -1 : (p * 31 + i) % 11 - (i % 7 == 0 ? 20 : 0);
                ASSERT_TRUE(Pool().PostTask(new ProbeTask(&c, [&hits, id] { ++hits[id]; }), factor))
                    << factor;
            }
        });
    }
    for (std::thread& t : posters) t.join();
    EXPECT_TRUE(WaitFor([&] { return c.destroys.load() == kTotal; })) << c.destroys.load();
    EXPECT_TRUE(Pool().UnInit(nullptr));

    EXPECT_EQ(kTotal, c.runs.load());
    EXPECT_EQ(kTotal, c.deletes.load());
    for (int id = 0; id < kTotal; ++id) ASSERT_EQ(1, hits[id].load()) << "task " << id;
}

// ---------------------------------------------------------------- tear-down

// Every worker runs a blocking task; behind them wait tasks in the workers'
// own queues (worker 1's full), the shared queue is full, and two posters wait
// for room. The last UnInit must release both posters, wait for the running
// tasks, dispose of the queued ones unrun and leave nothing behind.
TEST_F(TaskPoolTest, TearDownWithTasksInFlight) {
    ASSERT_TRUE(Pool().Init(nullptr));
    Gate gate;
    Counters blockers, own, shared, extra;
    std::atomic<int> busy(0);
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(Pool().PostTask(new ProbeTask(&blockers, [&] {
            ++busy;
            gate.Pass();
        }), k));
    }
    ASSERT_TRUE(WaitFor([&] { return busy.load() == 5; }));
    for (int k = 0; k < 5; ++k) {
        const int n = k == 1 ? bl::MIN_TASK_QUEUE_SIZE : 2;
        for (int i = 0; i < n; ++i) ASSERT_TRUE(Pool().PostTask(new ProbeTask(&own), k));
    }
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(Pool().PostTask(new ProbeTask(&shared), -1));

    std::atomic<int> refused(0);
    ProbeTask* late_shared = new ProbeTask(&extra);
    ProbeTask* late_worker = new ProbeTask(&extra);
    std::thread poster_shared([&] {
        if (!Pool().PostTask(late_shared, -1)) ++refused;
    });
    std::thread poster_worker([&] {
        if (!Pool().PostTask(late_worker, 1)) ++refused;
    });
    LetThreadBlock();
    EXPECT_EQ(0, refused.load());

    std::atomic<bool> uninit_done(false);
    std::thread stopper([&] {
        Pool().UnInit(nullptr);
        uninit_done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return refused.load() == 2; })) << "waiting posters not released";
    poster_shared.join();
    poster_worker.join();
    LetThreadBlock();
    EXPECT_FALSE(uninit_done.load()) << "tear-down must wait for the running tasks";

    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return uninit_done.load(); }));
    stopper.join();

    EXPECT_EQ(5, blockers.runs.load());
    EXPECT_EQ(5, blockers.destroys.load());
    const int own_total = 4 * 2 + bl::MIN_TASK_QUEUE_SIZE;
    EXPECT_EQ(0, own.runs.load());
    EXPECT_EQ(own_total, own.destroys.load());  // worker queues: disposed through Destroy
    EXPECT_EQ(own_total, own.deletes.load());
    EXPECT_EQ(0, shared.runs.load());
    EXPECT_EQ(0, shared.destroys.load());  // shared queue: deleted directly
    EXPECT_EQ(24, shared.deletes.load());
    EXPECT_EQ(0, extra.deletes.load());  // refused posts stay the caller's
    delete late_shared;
    delete late_worker;
    EXPECT_EQ(1, LogCount("BlTaskManager uninit ok, reference:0."));

    ProbeTask* after = new ProbeTask(&extra);
    EXPECT_FALSE(Pool().PostTask(after, -1));
    delete after;
}

// A task that starts the pool again while the last UnInit tears it down is
// refused at once: the tear-down waits for that task's worker, so waiting in
// Init would hold both for ever.
TEST_F(TaskPoolTest, InitFromAWorkerDuringTheTearDownIsRefused) {
    ASSERT_TRUE(Pool().Init(nullptr));
    Counters counters, probes;
    std::atomic<int> init_result{-1};
    std::atomic<bool> running{false};
    ASSERT_TRUE(Pool().PostTask(new ProbeTask(&counters, [&] {
        running = true;
        // Posts to another worker are taken until the tear-down has taken the
        // workers away; from then on it waits for this one.
        for (;;) {
            ProbeTask* probe = new ProbeTask(&probes);
            if (!Pool().PostTask(probe, 2)) {
                delete probe;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        init_result = Pool().Init(nullptr) ? 1 : 0;
    }), 0));
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread stopper([&] {
        Pool().UnInit(nullptr);
        done.set_value();
    });
    if (finished.wait_for(kSoon) != std::future_status::ready) {
        std::fprintf(stderr, "UnInit and a worker's Init wait for each other\n");
        std::abort();
    }
    stopper.join();
    EXPECT_EQ(0, init_result.load());
    EXPECT_EQ(1, counters.runs.load());
    EXPECT_EQ(1, LogCount("BlTaskManager init refused: the pool is being torn down."));
    // The refused Init took no reference: the pool starts and stops as usual.
    ASSERT_TRUE(Pool().Init(nullptr));
    Pool().UnInit(nullptr);
    EXPECT_EQ(2, LogCount("BlTaskManager uninit ok, reference:0."));
}
