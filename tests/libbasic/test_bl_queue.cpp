#include "libbasic/bl_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using bl::BlCondQueue;
using bl::BlQueue;

namespace {

typedef std::chrono::steady_clock Clock;

// Upper bound for anything that must happen "promptly"; generous for slow
// sanitizer builds, far below a hang.
const auto kPrompt = std::chrono::seconds(5);

// How long a thread that has entered a call that must block is watched for
// a wrong return. Nothing waits on it for the thread to arrive.
const auto kWatchBlocked = std::chrono::milliseconds(100);

// Waits until pred() holds or kPrompt has passed.
bool WaitFor(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + kPrompt;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

char* NewBuffer(const char* text) {
    char* buf = new char[strlen(text) + 1];
    strcpy(buf, text);
    return buf;
}

// Element of the concurrent tests: which producer made it, and when.
struct Tagged {
    int producer;
    int seq;
};

}  // namespace

// ------------------------------------------------------------------ BlQueue

TEST(BlQueue, RefusesUseOutsideItsLifetime) {
    BlQueue q;
    char c = 'x';
    EXPECT_FALSE(q.Enqueue(&c));
    EXPECT_EQ(nullptr, q.Dequeue());
    EXPECT_FALSE(q.SetInvalid());
    EXPECT_TRUE(q.DestroyQueue());  // nothing to destroy
    EXPECT_FALSE(q.InitQueue(0, BlQueue::RECV_QUEUE));

    ASSERT_TRUE(q.InitQueue(3, BlQueue::RECV_QUEUE));
    EXPECT_FALSE(q.InitQueue(3, BlQueue::RECV_QUEUE));
    EXPECT_FALSE(q.Enqueue(nullptr));
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.IsFull());
}

TEST(BlQueue, FirstInFirstOutUpToCapacity) {
    BlQueue q;
    ASSERT_TRUE(q.InitQueue(3, BlQueue::RECV_QUEUE));
    char items[3] = {'a', 'b', 'c'};
    for (char& item : items) {
        EXPECT_FALSE(q.IsFull());
        ASSERT_TRUE(q.Enqueue(&item));
        EXPECT_FALSE(q.IsEmpty());
    }
    EXPECT_TRUE(q.IsFull());
    for (char& item : items) EXPECT_EQ(&item, q.Dequeue());
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.IsFull());
}

TEST(BlQueue, FullQueueHoldsProducerUntilDequeue) {
    BlQueue q;
    ASSERT_TRUE(q.InitQueue(1, BlQueue::RECV_QUEUE));
    char first = '1', second = '2';
    ASSERT_TRUE(q.Enqueue(&first));
    std::atomic<bool> done(false);
    std::thread producer([&] {
        EXPECT_TRUE(q.Enqueue(&second));
        done = true;
    });
    // Only a producer that has entered its call shows anything by not
    // having returned.
    ASSERT_TRUE(WaitFor([&] { return q.Users() == 1 || done.load(); }));
    std::this_thread::sleep_for(kWatchBlocked);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(&first, q.Dequeue());
    producer.join();
    EXPECT_EQ(&second, q.Dequeue());
}

TEST(BlQueue, DestroyFreesQueuedBuffersAndAllowsRestart) {
    BlQueue q;
    ASSERT_TRUE(q.InitQueue(5, BlQueue::RECV_QUEUE));
    // Array-allocated buffers: the leak checker of the sanitizer build fails
    // the test if the destroy does not free them.
    ASSERT_TRUE(q.Enqueue(NewBuffer("one")));
    ASSERT_TRUE(q.Enqueue(NewBuffer("two")));
    ASSERT_TRUE(q.Enqueue(NewBuffer("three")));
    EXPECT_TRUE(q.DestroyQueue());
    EXPECT_TRUE(q.IsEmpty());
    char c = 'x';
    EXPECT_FALSE(q.Enqueue(&c));
    EXPECT_TRUE(q.DestroyQueue());

    ASSERT_TRUE(q.InitQueue(1, BlQueue::SEND_QUEUE));
    EXPECT_TRUE(q.Enqueue(&c));
    EXPECT_EQ(&c, q.Dequeue());
}

TEST(BlQueue, InvalidatedQueueRefusesBothSides) {
    BlQueue q;
    ASSERT_TRUE(q.InitQueue(4, BlQueue::RECV_QUEUE));
    ASSERT_TRUE(q.Enqueue(NewBuffer("kept")));  // freed by the destructor
    EXPECT_TRUE(q.SetInvalid());
    char c = 'x';
    EXPECT_FALSE(q.Enqueue(&c));
    EXPECT_EQ(nullptr, q.Dequeue());
    EXPECT_FALSE(q.Enqueue(&c));
    EXPECT_EQ(nullptr, q.Dequeue());
}

// Several blocked producers (full queue) or consumers (empty queue); each way
// of ending the queue must release every one of them with a failure.
namespace {

enum EndBy { kSetInvalid, kDestroyQueue, kDestructor };
enum Side { kProducers, kConsumers };

struct WakeCase {
    const char* name;
    EndBy end_by;
    Side side;
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class BlQueueWakeAll : public ::testing::TestWithParam<WakeCase> {};

TEST_P(BlQueueWakeAll, EveryWaiterFailsPromptly) {
    const WakeCase& wc = GetParam();
    const int kWaiters = 4;
    std::unique_ptr<BlQueue> q(new BlQueue);
    ASSERT_TRUE(q->InitQueue(1, BlQueue::RECV_QUEUE));
    if (wc.side == kProducers) {
        ASSERT_TRUE(q->Enqueue(NewBuffer("fill")));
    }

    BlQueue* queue = q.get();  // the threads must not read q while it is reset
    std::atomic<int> failed(0);
    std::atomic<int> succeeded(0);
    std::vector<std::unique_ptr<char[]> > own(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        own[i].reset(new char[4]);
        char* buf = own[i].get();
        threads.emplace_back([&, buf] {
            const bool ok = wc.side == kProducers ? queue->Enqueue(buf) : queue->Dequeue() != nullptr;
            (ok ? succeeded : failed)++;
        });
    }
    // The destructor waits only for the threads the queue counts; one that
    // has not yet entered its call would meet a destroyed queue.
    ASSERT_TRUE(WaitFor([&] { return queue->Users() == uint32_t(kWaiters); })) << queue->Users() << " waiters";

    const auto start = Clock::now();
    if (wc.end_by == kSetInvalid) {
        EXPECT_TRUE(q->SetInvalid());
    } else if (wc.end_by == kDestroyQueue) {
        EXPECT_TRUE(q->DestroyQueue());
    } else {
        q.reset();  // must wait for the waiters, not pull the semaphores away
    }
    // On failure the test ends here, and the still-blocked threads end the
    // program rather than hang it.
    ASSERT_TRUE(WaitFor([&] { return failed.load() == kWaiters; }))
        << failed.load() << " of " << kWaiters << " waiters released";
    for (std::thread& t : threads) t.join();
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(0, succeeded.load());
    q.reset();  // the queued "fill" buffer is freed here at the latest
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlQueueWakeAll,
    ::testing::Values(WakeCase{"SetInvalidProducers", kSetInvalid, kProducers},
                      WakeCase{"SetInvalidConsumers", kSetInvalid, kConsumers},
                      WakeCase{"DestroyQueueProducers", kDestroyQueue, kProducers},
                      WakeCase{"DestroyQueueConsumers", kDestroyQueue, kConsumers},
                      WakeCase{"DestructorProducers", kDestructor, kProducers},
                      WakeCase{"DestructorConsumers", kDestructor, kConsumers}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST(BlQueue, ManyProducersAndConsumersLoseNothing) {
    const int kProducersN = 4, kConsumersN = 4, kPerProducer = 2000;
    std::vector<Tagged> items(kProducersN * kPerProducer);
    BlQueue q;
    ASSERT_TRUE(q.InitQueue(8, BlQueue::RECV_QUEUE));

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducersN; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                Tagged* t = &items[p * kPerProducer + i];
                t->producer = p;
                t->seq = i;
                ASSERT_TRUE(q.Enqueue(reinterpret_cast<char*>(t)));
            }
        });
    }
    std::vector<std::vector<Tagged*> > got(kConsumersN);
    for (int c = 0; c < kConsumersN; ++c) {
        threads.emplace_back([&, c] {
            for (;;) {
                Tagged* t = reinterpret_cast<Tagged*>(q.Dequeue());
                if (t == nullptr) return;  // the queue was invalidated
                got[c].push_back(t);
            }
        });
    }
    for (int p = 0; p < kProducersN; ++p) threads[p].join();
    ASSERT_TRUE(WaitFor([&] { return q.IsEmpty(); }));
    EXPECT_TRUE(q.DestroyQueue());  // releases the consumers
    for (size_t i = kProducersN; i < threads.size(); ++i) threads[i].join();

    std::vector<int> seen(items.size(), 0);
    for (int c = 0; c < kConsumersN; ++c) {
        std::vector<int> last(kProducersN, -1);
        for (Tagged* t : got[c]) {
            ++seen[t - items.data()];
            // One consumer sees each producer's elements in the order made.
            EXPECT_LT(last[t->producer], t->seq);
            last[t->producer] = t->seq;
        }
    }
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(1, seen[i]) << "element " << i;
}

// -------------------------------------------------------------- BlCondQueue

namespace {

std::atomic<int> g_freed(0);
void CountFree(int*& p) {
    delete p;
    ++g_freed;
}

void Collect(int& element, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(element);
}

}  // namespace

TEST(BlCondQueue, InitAcceptsOnlyOneToTenThousand) {
    struct {
        size_t size;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {10000, true}, {10001, false}, {size_t(1) << 32, false}};
    for (const auto& c : cases) {
        BlCondQueue<int> q;
        EXPECT_EQ(c.ok, q.Init(c.size, nullptr)) << c.size;
    }
}

TEST(BlCondQueue, RefusedInitKeepsCapacity) {
    BlCondQueue<int> q;
    ASSERT_TRUE(q.Init(1, nullptr));
    EXPECT_FALSE(q.Init(0, nullptr));
    ASSERT_TRUE(q.Push(1));
    std::atomic<bool> pushed(false);
    std::thread producer([&] {
        EXPECT_TRUE(q.Push(2));
        pushed = true;
    });
    // A counted producer is waiting for room; one that pushed never shows.
    ASSERT_TRUE(WaitFor([&] { return q.Waiters() == 1 || pushed.load(); }));
    EXPECT_FALSE(pushed.load()) << "capacity 1 must still hold the second push";
    std::vector<int> got;
    EXPECT_TRUE(q.visit(Collect, &got, 0, 0));
    producer.join();
    EXPECT_TRUE(q.visit(Collect, &got, 0, 0));
    EXPECT_EQ((std::vector<int>{1, 2}), got);
}

TEST(BlCondQueue, VisitTakesWholeBatchInOrderBeforeCallbacks) {
    BlCondQueue<int> q;
    ASSERT_TRUE(q.Init(10, nullptr));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Push(i));
    struct Ctx {
        BlCondQueue<int>* q;
        std::vector<int> got;
        std::vector<bool> empty_at_call;
    } ctx{&q, {}, {}};
    auto cb = [](int& e, void* c) {
        Ctx* x = static_cast<Ctx*>(c);
        x->got.push_back(e);
        x->empty_at_call.push_back(x->q->IsEmpty());
    };
    EXPECT_TRUE(q.visit(cb, &ctx, 0, 0));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ctx.got);
    EXPECT_EQ((std::vector<bool>{true, true, true}), ctx.empty_at_call);
}

TEST(BlCondQueue, TimedVisitEndsAtLimitOrWithLatePush) {
    BlCondQueue<int> q;
    ASSERT_TRUE(q.Init(10, nullptr));
    std::vector<int> got;

    auto start = Clock::now();
    EXPECT_FALSE(q.visit(Collect, &got, 0, 300));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, kPrompt);
    EXPECT_TRUE(got.empty());

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        q.Push(7);
    });
    start = Clock::now();
    EXPECT_TRUE(q.visit(Collect, &got, 3, 0));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    producer.join();
    EXPECT_EQ(std::vector<int>{7}, got);
}

TEST(BlCondQueue, DestroyClosesUntilInitAndFreesEachElementOnce) {
    g_freed = 0;
    BlCondQueue<int*> q;
    ASSERT_TRUE(q.Init(5, CountFree));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(new int(i)));
    q.Destroy();
    EXPECT_EQ(3, g_freed.load());

    int* loose = new int(9);
    EXPECT_FALSE(q.Push(loose));
    EXPECT_FALSE(q.visit([](int*&, void*) {}, nullptr, 0, 0));
    q.Destroy();  // nothing left to free
    EXPECT_EQ(3, g_freed.load());

    ASSERT_TRUE(q.Init(5, CountFree));
    ASSERT_TRUE(q.Push(loose));
    int* taken = nullptr;
    EXPECT_TRUE(q.visit([](int*& e, void* c) { *static_cast<int**>(c) = e; }, &taken, 0, 0));
    EXPECT_EQ(loose, taken);
    delete taken;
}

// Blocked producers of a full queue or blocked consumers (timed or not) of an
// empty one; Destroy or the destructor must release all of them with false.
namespace {

enum CondEnd { kCondDestroy, kCondDestructor };
enum CondSide { kPushers, kVisitors, kTimedVisitors };

struct CondWakeCase {
    const char* name;
    CondEnd end_by;
    CondSide side;
};

void PrintTo(const CondWakeCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class BlCondQueueWakeAll : public ::testing::TestWithParam<CondWakeCase> {};

TEST_P(BlCondQueueWakeAll, EveryWaiterFailsPromptly) {
    const CondWakeCase& wc = GetParam();
    const int kWaiters = 4;
    g_freed = 0;
    std::unique_ptr<BlCondQueue<int*> > q(new BlCondQueue<int*>);
    ASSERT_TRUE(q->Init(1, CountFree));
    int* fill = new int(0);
    if (wc.side == kPushers) {
        ASSERT_TRUE(q->Push(fill));
    }

    BlCondQueue<int*>* queue = q.get();  // the threads must not read q while it is reset
    std::atomic<int> failed(0), succeeded(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&] {
            bool ok;
            if (wc.side == kPushers) {
                int* mine = new int(1);
                ok = queue->Push(mine);
                if (!ok) delete mine;  // refused: still ours
            } else {
                const uint32_t secs = wc.side == kTimedVisitors ? 30 : 0;
                ok = queue->visit([](int*& e, void*) { delete e; }, nullptr, secs, 0);
            }
            (ok ? succeeded : failed)++;
        });
    }
    // Every waiter inside its call before the end: the destructor waits only
    // for the threads it counts.
    ASSERT_TRUE(WaitFor([&] { return queue->Waiters() == size_t(kWaiters); })) << queue->Waiters() << " waiters";

    const auto start = Clock::now();
    if (wc.end_by == kCondDestroy) {
        q->Destroy();
    } else {
        q.reset();
    }
    // On failure the test ends here, and the still-blocked threads end the
    // program rather than hang it.
    ASSERT_TRUE(WaitFor([&] { return failed.load() == kWaiters; }))
        << failed.load() << " of " << kWaiters << " waiters released";
    for (std::thread& t : threads) t.join();
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(0, succeeded.load());
    if (wc.side == kPushers) {
        if (wc.end_by == kCondDestroy) {
            EXPECT_EQ(1, g_freed.load());  // the one queued element
        } else {
            delete fill;  // the destructor leaves elements to their owner
        }
    } else {
        delete fill;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlCondQueueWakeAll,
    ::testing::Values(CondWakeCase{"DestroyPushers", kCondDestroy, kPushers},
                      CondWakeCase{"DestroyVisitors", kCondDestroy, kVisitors},
                      CondWakeCase{"DestroyTimedVisitors", kCondDestroy, kTimedVisitors},
                      CondWakeCase{"DestructorPushers", kCondDestructor, kPushers},
                      CondWakeCase{"DestructorVisitors", kCondDestructor, kVisitors},
                      CondWakeCase{"DestructorTimedVisitors", kCondDestructor, kTimedVisitors}),
    [](const ::testing::TestParamInfo<CondWakeCase>& info) { return std::string(info.param.name); });

TEST(BlCondQueue, ManyProducersAndConsumersLoseNothing) {
    const int kProducersN = 4, kConsumersN = 3, kPerProducer = 3000;
    BlCondQueue<Tagged> q;
    ASSERT_TRUE(q.Init(16, nullptr));

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducersN; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(Tagged{p, i}));
        });
    }
    std::vector<std::vector<Tagged> > got(kConsumersN);
    std::atomic<int> total(0);
    for (int c = 0; c < kConsumersN; ++c) {
        threads.emplace_back([&, c] {
            auto cb = [](Tagged& e, void* ctx) { static_cast<std::vector<Tagged>*>(ctx)->push_back(e); };
            for (;;) {
                const size_t before = got[c].size();
                if (!q.visit(cb, &got[c], 0, 50)) {
                    if (total.load() == kProducersN * kPerProducer) return;
                    continue;
                }
                total += static_cast<int>(got[c].size() - before);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    std::vector<std::vector<int> > seen(kProducersN, std::vector<int>(kPerProducer, 0));
    for (int c = 0; c < kConsumersN; ++c) {
        std::vector<int> last(kProducersN, -1);
        for (const Tagged& t : got[c]) {
            ++seen[t.producer][t.seq];
            EXPECT_LT(last[t.producer], t.seq);
            last[t.producer] = t.seq;
        }
    }
    for (int p = 0; p < kProducersN; ++p) {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(1, seen[p][i]) << p << "/" << i;
    }
}
