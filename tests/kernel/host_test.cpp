// Loading and unloading the hosted module, with failures injected at each
// load step, and the host's own fidelity checks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "khost_fixture.h"

namespace {

std::string Leftovers() {
  char report[4096];
  khost_leftovers(report, sizeof(report));
  return report;
}

struct LoadFailure {
  const char* name;
  int point;
  int nth;
  int expected;
  const char* log_line;  // nullptr: none required
};

class LoadFailures : public ::testing::TestWithParam<LoadFailure> {};

TEST_P(LoadFailures, RollBackEverything) {
  const LoadFailure& f = GetParam();
  khost_set_netlink_port(0);
  khost_fail_nth(f.point, f.nth);
  std::string params = std::string("aes_key=") + qmtest::TestKey();
  EXPECT_EQ(f.expected, khost_module_load(params.c_str()));
  if (f.log_line) {
    EXPECT_EQ(1, khost_log_count(f.log_line));
  }
  EXPECT_EQ(0, khost_leftovers(nullptr, 0)) << Leftovers();
  EXPECT_EQ(0u, khost_netlink_bound_port());

  // Nothing of the failed attempt stands in the way of the next load.
  ASSERT_EQ(0, khost_module_load(params.c_str()));
  char report[4096];
  EXPECT_EQ(0, khost_module_unload(report, sizeof(report))) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LoadFailures,
    ::testing::Values(LoadFailure{"key_schedule", KHOST_FAIL_KMALLOC, 1, -12, nullptr},
                      LoadFailure{"sender_thread", KHOST_FAIL_KTHREAD, 1, -12, "Start cdp sender failed."},
                      LoadFailure{"netlink_socket", KHOST_FAIL_NETLINK, 1, -5, "netlink create error."}),
    [](const ::testing::TestParamInfo<LoadFailure>& i) { return std::string(i.param.name); });

TEST(ModuleLoad, CleanLoadAndUnloadWithAndWithoutKey) {
  khost_set_netlink_port(0);
  for (const char* params : {"", "aes_key=00112233445566778899aabbccddeeff"}) {
    khost_log_clear();
    ASSERT_EQ(0, khost_module_load(params));
    EXPECT_TRUE(khost_log_wait("CDP sender start.", qmtest::kEventWaitMs));
    EXPECT_EQ(1, khost_log_count("netlink create success."));
    EXPECT_EQ(*params ? 0 : 1, khost_log_count("no AES key given"));
    char report[4096];
    EXPECT_EQ(0, khost_module_unload(report, sizeof(report))) << report;
    EXPECT_EQ(1, khost_log_count("CDP sender exit"));
  }
}

TEST(ModuleLoad, KeyParameterIsCheckedAndNeverLogged) {
  khost_set_netlink_port(0);
  // Not hexadecimal, upper case, too short, too long for the buffer.
  EXPECT_EQ(-22, khost_module_load("aes_key=zz112233445566778899aabbccddeeff"));
  EXPECT_EQ(-22, khost_module_load("aes_key=00112233445566778899AABBCCDDEEFF"));
  EXPECT_EQ(-22, khost_module_load("aes_key=0011"));
  EXPECT_EQ(-28, khost_module_load("aes_key=00112233445566778899aabbccddeeff00"));
  EXPECT_EQ(-2, khost_module_load("no_such_parameter=1"));
  EXPECT_EQ(0, khost_leftovers(nullptr, 0)) << Leftovers();
  EXPECT_EQ(0, khost_log_count("zz1122"));
  EXPECT_EQ(0, khost_log_count("AABBCC"));
}

TEST(HostFidelity, SleepingInAtomicContextAborts) {
  EXPECT_DEATH(qm_test_sleep_under_spinlock(), "sleeping function called from invalid context \\(spin lock held\\)");
  EXPECT_DEATH(qm_test_sleep_in_completion_context(),
               "sleeping function called from invalid context \\(completion context\\)");
}

// Reclaim may write to any disk: an allocation that may start I/O while
// holding a lock that a request function takes could wait for itself.
TEST(HostFidelity, AllocatingWithIOUnderALockARequestFunctionTakesAborts) {
  EXPECT_DEATH(qm_test_alloc_under_io_lock(0), "may start I/O while holding a lock a request function takes");
  qm_test_alloc_under_io_lock(1);
}

// Whatever flags a vmalloc is given, its page tables are allocated with
// GFP_KERNEL: inside a request function that may recurse into I/O. Only
// the task's no-I/O scope covers it, where the kernel has one.
TEST(HostFidelity, AVmallocInsideARequestFunctionAborts) {
  EXPECT_DEATH(qm_test_vmalloc_in_request_fn(0), "vmalloc inside a request function");
#ifdef QM_RHEL6
  EXPECT_EQ(-1, qm_test_vmalloc_in_request_fn(1));  // 2.6.32 has no such scope
#else
  EXPECT_EQ(0, qm_test_vmalloc_in_request_fn(1));
#endif
}

// Above the costly order (32 KiB), kmalloc fails as on a fragmented kernel.
TEST(HostFidelity, KmallocAboveTheCostlyOrderFails) {
  EXPECT_EQ(1, qm_test_kmalloc_succeeds(32768));
  EXPECT_EQ(0, qm_test_kmalloc_succeeds(32769));
  EXPECT_EQ(0, khost_leftovers(nullptr, 0)) << Leftovers();
}

// A mempool keeps its reserve: while the slab allocator fails, exactly
// min_nr elements are served without waiting; a free refills the reserve;
// a caller that may wait gets the element given back from completion
// context. Nothing is left over.
TEST(HostFidelity, AMempoolServesItsReserveWhenTheAllocatorFails) {
  int while_failing = 0, after_free = 0, waited = 0;
  qm_test_mempool(8, &while_failing, &after_free, &waited);
  EXPECT_EQ(8, while_failing);
  EXPECT_EQ(1, after_free);
  EXPECT_EQ(1, waited);
  EXPECT_EQ(0, khost_leftovers(nullptr, 0)) << Leftovers();
}

// The host's spin lock is a lock, also to the thread checker: the count
// comes out exact and a ThreadSanitizer build reports no race on it.
TEST(HostFidelity, SpinLocksExcludeOneAnother) {
  int lock = 0;
  long count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        khost_spin_lock(&lock);
        count = count + 1;
        khost_spin_unlock(&lock);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(80000, count);
  EXPECT_EQ(0, lock);
}

}  // namespace
