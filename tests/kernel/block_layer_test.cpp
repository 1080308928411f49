// The host's block layer on its own: partition remap, segment layouts,
// whole-range requests, completion modes, backing stores and failures, with
// no module request function in the way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "disk_fixture.h"

namespace {

using qmtest::DiskModule;
using qmtest::Pattern;

// Adds nothing to DiskModule. The subclass only gives these tests a suite name of their own, and
// Write, Op, Peek and disk_ are inherited.
class BlockLayer : public DiskModule {};

// Each case writes through a device path, then looks for the bytes at their absolute place on the
// whole disk. Reading back through the same path alone would not notice a wrong remap, since both
// directions could be off by the same amount.
TEST_F(BlockLayer, PartitionWritesLandAtTheirDiskSectorsInAnySegmentLayout) {
  struct Case {
    const char* path;
    unsigned long long base;  // device start on the disk, in bytes
    unsigned long long off;
    size_t len;
    // Segment lengths in order, adding up to len: 100 + 3996 + 4096 + 1 + 4095 = 12288. A single
    // segment need not be whole sectors; only the request as a whole is.
    std::vector<unsigned> segs;
  } cases[] = {
      {qmtest::Part1(), qmtest::kPart1Start * 512, 0, 4096, {}},
      {qmtest::Part1(), qmtest::kPart1Start * 512, 512 * 9, 1024, {512, 512}},
      {qmtest::Part2(), qmtest::kPart2Start * 512, 4096 * 3, 12288, {100, 3996, 4096, 1, 4095}},
      {qmtest::Disk(), 0, 512 * 7, 8192, {7000, 1192}},
  };
  // A new seed for each case, so data left by an earlier one cannot pass for this one's.
  unsigned seed = 1;
  for (auto& c : cases) {
    std::string data = Pattern(c.len, seed++);
    ASSERT_EQ(0, Write(c.path, c.off, data, c.segs)) << c.path;
    EXPECT_EQ(data, Peek(c.base + c.off, c.len)) << c.path << " at " << c.off;
    std::string back(c.len, '\0');
    ASSERT_EQ(0, khost_block_submit(c.path, KHOST_OP_READ, c.off, &back[0], static_cast<unsigned>(c.len),
                                    nullptr, 0, nullptr));
    EXPECT_EQ(data, back);
  }
}

// The refusals are negative Linux error numbers: -19 is ENODEV, -22 EINVAL and -5 EIO.
TEST_F(BlockLayer, BadRequestsAreRefusedAndTheEndOfADeviceIsAWall) {
  std::string data = Pattern(4096, 3);
  EXPECT_EQ(-19, Write("/dev/nothing", 0, data));
  EXPECT_EQ(-22, Write(qmtest::Part1(), 100, data));                   // not sector aligned
  EXPECT_EQ(-22, Write(qmtest::Part1(), 0, data, {1000, 1000}));       // segments short of the length
  // Starts at the partition's last sector, so 512 of the 4096 bytes would fit and 3584 would not.
  EXPECT_EQ(-5, Write(qmtest::Part1(), qmtest::kPart1Sectors * 512 - 512, data));  // crosses the end
  EXPECT_EQ(std::string(4096, '\0'), Peek(qmtest::kPart2Start * 512, 4096));       // nothing spilled
}

TEST_F(BlockLayer, DiscardZeroesAndWriteSameRepeatsItsSector) {
  std::string data = Pattern(65536, 4);
  ASSERT_EQ(0, Write(qmtest::Part1(), 0, data));
  ASSERT_EQ(0, Op(qmtest::Part1(), KHOST_OP_DISCARD, 4096, 8192));
  std::string want = data;
  // 8192 bytes from 4096 end at 12288. The comparison covers all 65536 bytes, so a discard
  // reaching too far on either side shows up as well.
  std::fill(want.begin() + 4096, want.begin() + 12288, '\0');
  EXPECT_EQ(want, Peek(qmtest::kPart1Start * 512, data.size()));
#if !defined(QM_RHEL6)
  std::string sector(512, 'w');
  // The buffer is one sector while the length is 4096, so the same 512 bytes must appear eight
  // times.
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE_SAME, 16384, &sector[0], 4096, nullptr, 0,
                                  nullptr));
  EXPECT_EQ(std::string(4096, 'w'), Peek(qmtest::kPart1Start * 512 + 16384, 4096));
#endif
}

TEST_F(BlockLayer, CompletionInlineOnTheThreadOrHeldRunsOnceWithTheError) {
  struct Case {
    int mode;
    bool fail;
  } cases[] = {{KHOST_COMPLETE_INLINE, false}, {KHOST_COMPLETE_THREAD, false}, {KHOST_COMPLETE_HELD, false},
               {KHOST_COMPLETE_THREAD, true},  {KHOST_COMPLETE_HELD, true}};
  for (auto& c : cases) {
    khost_disk_set_completion(disk_, c.mode, 2000);
    if (c.fail) khost_disk_fail_io(disk_, 1, 1);
    std::string data = Pattern(4096, 5);
    khost_bio_result res{};
    // With a result passed in, the return value tells only that the request was accepted. It is 0
    // in the failing cases too, and their -5 arrives in res.error.
    ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 0, &data[0], 4096, nullptr, 0, &res));
    if (c.mode == KHOST_COMPLETE_HELD) {
      // Gives a completion that wrongly ignores the hold time to show itself before done is
      // checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(0, __atomic_load_n(&res.done, __ATOMIC_ACQUIRE));
      EXPECT_EQ(1, khost_disk_held(disk_));
      EXPECT_EQ(1, khost_disk_release_held(disk_));
    }
    // data and res belong to this iteration, so the request has to finish before they go out of
    // scope.
    ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs)) << c.mode;
    // Leaves time for a mistaken second completion, which would raise calls above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, res.calls);
    EXPECT_EQ(c.fail ? -5 : 0, res.error);
    EXPECT_EQ(1, res.private_ok);
  }
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
}

// Each synchronous write waits for a completion that the completion thread
// signals: the waiter returns (and its completion is gone) as soon as it
// sees it done, while writers on several threads keep the counts honest.
TEST_F(BlockLayer, SynchronousWritesOfSeveralThreadsCompletedOnTheCompletionThread) {
  khost_disk_set_completion(disk_, KHOST_COMPLETE_THREAD, 0);
  const long long before = khost_disk_bios(disk_, 1);
  constexpr int kThreads = 4, kWrites = 300;
  std::vector<std::thread> writers;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Block number and seed are both t * kWrites + i: thread 2's write 5 fills block 605 with
        // pattern 605. No two writers share a block, so the final contents do not depend on
        // timing.
        std::string data = Pattern(4096, static_cast<unsigned>(t * kWrites + i));
        if (Write(qmtest::Part1(), (static_cast<unsigned long long>(t) * kWrites + i) * 4096, data) != 0)
          failed[t]++;
      }
    });
  for (auto& w : writers) w.join();
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
  EXPECT_EQ(std::vector<int>(kThreads, 0), failed);
  EXPECT_EQ(before + kThreads * kWrites, khost_disk_bios(disk_, 1));
  // The first and last blocks of the first thread and the last block of the last one: 0, 299 and
  // 1199.
  for (int n : {0, kWrites - 1, kThreads * kWrites - 1})
    EXPECT_EQ(Pattern(4096, static_cast<unsigned>(n)), Peek(qmtest::kPart1Start * 512 + n * 4096ull, 4096)) << n;
}

TEST_F(BlockLayer, AFileBacksADiskByteForByte) {
  char name[] = "/tmp/qm-disk-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 1 << 20));
  khost_disk* d = khost_disk_create("/dev/qfile", 0, name);
  ASSERT_TRUE(d != nullptr);
  // Created with a sector count of 0, the disk takes its size from the file: 1048576 / 512 = 2048.
  EXPECT_EQ(2048u, khost_disk_sectors(d));
  ASSERT_EQ(0, khost_part_add(d, "/dev/qfile1", 64, 1024));
  std::string data = Pattern(8192, 6);
  ASSERT_EQ(0, Write("/dev/qfile1", 4096, data));
  ASSERT_EQ(0, Op("/dev/qfile1", KHOST_OP_FLUSH, 0, 0));
  std::string back(8192, '\0');
  // Read through the test's own descriptor, past the block layer: partition start 64 * 512 plus
  // 4096 is file offset 36864.
  ASSERT_EQ(8192, pread(fd, &back[0], back.size(), 64 * 512 + 4096));
  EXPECT_EQ(data, back);
  EXPECT_EQ(0, khost_disk_destroy(d));
  close(fd);
  unlink(name);
  EXPECT_EQ(nullptr, khost_disk_create("/dev/qmissing", 0, "/nonexistent/qm-disk"));
}

}  // namespace
