/*
 * Exercises intrusive reference counting, the smart pointer and task wrapper built on it, and
 * first-use construction of a singleton. Counted reports its destruction through g_destroyed,
 * which lets a test see when the last reference went without touching the freed object. Tests that
 * read that counter reset it first, since they share it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libbasic/bl_object.h"
#include "libbasic/bl_singleton.h"

namespace {

// Atomic because the last Release, and with it the destructor, may run on any of the racing
// threads.
std::atomic<int> g_destroyed{0};

class Counted : public bl::BlUnkown {
public:
    ~Counted() override { ++g_destroyed; }
    int calls = 0;
    int last = 0;
    bool Handle(int value) {
        ++calls;
        last = value;
        return true;
    }
};

class Service : public bl::BlSingleton<Service> {
    // The constructor is private, so the base template needs friendship to build the instance.
    friend class bl::BlSingleton<Service>;

public:
    static std::atomic<int> constructed;
    bool Init(void*) override { return true; }
    bool UnInit(void*) override { return true; }

private:
    Service() {
        ++constructed;
        usleep(20000);  // widen the window in which other first callers arrive
    }
};
std::atomic<int> Service::constructed{0};

}  // namespace

TEST(BlUnkown, CountStartsAtOneAndLastReleaseDeletes) {
    g_destroyed = 0;
    Counted* obj = new Counted;
    EXPECT_EQ(2, obj->AddRef());
    EXPECT_EQ(1, obj->Release());
    EXPECT_EQ(0, g_destroyed.load());
    EXPECT_EQ(0, obj->Release());
    EXPECT_EQ(1, g_destroyed.load());
}

// Many threads drop references at once: exactly one deletes, and no thread
// touches the object afterwards (ASan/TSan would catch it).
TEST(BlUnkown, ConcurrentReleaseDeletesExactlyOnce) {
    for (int round = 0; round < 200; ++round) {
        g_destroyed = 0;
        Counted* obj = new Counted;
        const int threads = 4;
        // Three AddRef calls on top of the initial reference give four, one for each thread to
        // release.
        for (int i = 1; i < threads; ++i) obj->AddRef();
        std::vector<std::thread> ts;
        for (int i = 0; i < threads; ++i) ts.emplace_back([obj] { obj->Release(); });
        for (auto& t : ts) t.join();
        ASSERT_EQ(1, g_destroyed.load());
    }
}

TEST(BlUnkownAutoPtr, ReleasesItsReferenceAndTransfers) {
    g_destroyed = 0;
    Counted* obj = new Counted;
    obj->AddRef();  // count 2: one for us, one for the pointer
    {
        // The pointer adopts the existing reference without adding one. The copy moves it to q and
        // leaves p null, so the end of the scope releases once: 2 becomes 1.
        bl::BlUnkownAutoPtr<Counted> p(obj);
        EXPECT_EQ(obj, p.get());
        bl::BlUnkownAutoPtr<Counted> q(p);  // transfer, no extra reference
        EXPECT_EQ(nullptr, p.get());
        EXPECT_EQ(obj, q.get());
    }
    EXPECT_EQ(0, g_destroyed.load());
    EXPECT_EQ(0, obj->Release());
    EXPECT_EQ(1, g_destroyed.load());
}

TEST(BlPtrTask, RunsTheMemberAndKeepsTheObjectAliveUntilDestroyed) {
    g_destroyed = 0;
    Counted* obj = new Counted;
    // The task takes its own reference, raising the count to 2, which is why the creator's Release
    // returns 1.
    bl::BlTask* task = bl::CreatePtrTask2(obj, &Counted::Handle, "&Counted::Handle", 42);
    ASSERT_NE(nullptr, task);
    EXPECT_EQ("&Counted::Handle", task->m_name);
    EXPECT_EQ(1, obj->Release());  // the creator lets go; the task still holds it
    task->Run();
    EXPECT_EQ(1, obj->calls);
    EXPECT_EQ(42, obj->last);
    EXPECT_EQ(0, g_destroyed.load());
    // Destroy, not Run, gives up the task's reference, here the last one.
    task->Destroy();
    EXPECT_EQ(1, g_destroyed.load());
}

TEST(BlPtrTask, NullObjectTakesNoReference) {
    // The cast gives the null pointer a type from which the template can deduce the class.
    bl::BlTask* task = bl::CreatePtrTask2(static_cast<Counted*>(nullptr), &Counted::Handle, "n", 1);
    ASSERT_NE(nullptr, task);
    task->Run();  // nothing to call
    task->Destroy();
}

TEST(BlSingleton, ConcurrentFirstCallsBuildOneObject) {
    std::vector<std::thread> ts;
    std::vector<Service*> seen(8, nullptr);
    // Each thread writes only its own slot, with i captured by value, so the vector needs no lock;
    // the slots are read after the joins.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&seen, i] { seen[i] = &Service::Instance(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(1, Service::constructed.load());
    for (Service* s : seen) EXPECT_EQ(seen[0], s);
}
