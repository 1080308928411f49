// The reader threads: which completed change records become which data
// records (merging up to 512 sectors), its gates, consistency points, and
// its failures; the data it sends is read back from the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <deque>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "disk_fixture.h"

namespace {

using qmtest::DiskModule;
using qmtest::Pattern;

class Reader : public DiskModule {
 protected:
  void SetUp() override {
    DiskModule::SetUp();
    ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
  }
  // Writes the (sector, sectors) ranges with their completions held, so the
  // reader sees them all at once.
  void WriteHeld(const std::vector<std::pair<unsigned, unsigned>>& ranges) {
    khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD, 0);
    unsigned seed = 1;
    for (auto& r : ranges) {
      std::string data = Pattern(r.second * 512ull, seed++);
      results_.emplace_back();
      buffers_.push_back(data);
      ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, r.first * 512ull, &buffers_.back()[0],
                                      static_cast<unsigned>(data.size()), nullptr, 0, &results_.back()));
    }
  }
  // Held bios write their outcome and read their data at completion.
  std::deque<khost_bio_result> results_;
  std::deque<std::string> buffers_;

  void Release() {
    khost_disk_release_held(disk_);
    khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
  }
  // The next data record: its sector range, checked against the device.
  std::pair<unsigned long long, unsigned> Next(qmtest::Peer* peer, testkit::Record* out = nullptr) {
    testkit::Record r;
    std::string data;
    if (!Take(peer, &r, &data)) return {~0ull, 0};
    EXPECT_EQ("qsd1", r.volume_name);
    EXPECT_EQ(static_cast<size_t>(r.data_len), data.size());
    EXPECT_EQ(Peek(qmtest::kPart1Start * 512 + r.offset, data.size()), data) << "at " << r.offset;
    if (out) *out = r;
    return {r.offset / 512, static_cast<unsigned>(data.size() / 512)};
  }
};

struct MergeCase {
  const char* name;
  std::vector<std::pair<unsigned, unsigned>> writes;
  std::vector<std::pair<unsigned long long, unsigned>> records;
};

class ReaderMerge : public Reader, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(ReaderMerge, ContiguousCompletedRecordsMergeUpTo512Sectors) {
  WriteHeld(GetParam().writes);
  Release();
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  for (auto& want : GetParam().records) EXPECT_EQ(want, Next(&peer));
  testkit::Packet extra;
  EXPECT_FALSE(peer.Server().WaitPacket(&extra, 50));
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderMerge,
    ::testing::Values(MergeCase{"gap", {{0, 8}, {8, 8}, {24, 8}}, {{0, 16}, {24, 8}}},
                      MergeCase{"full_first", {{0, 512}, {512, 8}}, {{0, 512}, {512, 8}}},
                      MergeCase{"to_512", {{0, 504}, {504, 8}}, {{0, 512}}},
                      MergeCase{"over_512", {{0, 504}, {504, 16}}, {{0, 504}, {504, 16}}},
                      MergeCase{"out_of_order", {{16, 8}, {8, 8}}, {{16, 8}, {8, 8}}}),
    [](const ::testing::TestParamInfo<MergeCase>& i) { return std::string(i.param.name); });

// The settle rule: a change list that grew by more than 10 records since the
// last look (and holds at most 819,200) holds the reader back, but for at most
// a second (1,000 jiffies) after its last batch left.
TEST(ReaderSettleRule, HoldsWhileTheListGrowsFastButAtMostASecondAfterTheLastBatch) {
  const unsigned long wrap = ~0ul - 99;  // 1,000 jiffies later the clock has wrapped to 900
  struct Case {
    const char* name;
    unsigned count, last_seen;
    unsigned long now, last_batch;
    int holds;
  } cases[] = {
      {"grew by 10", 110, 100, 5000, 4900, 0},
      {"grew by 11", 111, 100, 5000, 4900, 1},
      {"shrank", 90, 100, 5000, 4900, 0},
      {"819,200 pending", 819200, 700000, 5000, 4900, 1},
      {"819,201 pending", 819201, 700000, 5000, 4900, 0},
      {"999 jiffies after the last batch", 111, 100, 5899, 4900, 1},
      {"1,000 jiffies after the last batch", 111, 100, 5900, 4900, 0},
      {"an hour after the last batch", 111, 100, 4900 + 3600000, 4900, 0},
      {"count wrapped past the last look", 5, 0xFFFFFFF0u, 5000, 4900, 1},
      {"jiffies wrapped, 999 after", 111, 100, 899, wrap, 1},
      {"jiffies wrapped, 1,000 after", 111, 100, 900, wrap, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.holds, qm_test_settle_holds(c.count, c.last_seen, c.now, c.last_batch)) << c.name;
}

// A steady write rate far above what the settle rule lets through (about
// 10 writes every 2 ms, in real time, writes already waiting when the link
// comes): records reach the data server while the writes go on, not only
// once they stop.
TEST_F(Reader, UnderASteadyWriteRateRecordsLeaveWhileTheWritesGoOn) {
  khost_set_time_scale(1);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string d = Pattern(4096, 5);
    for (unsigned k = 0; !stop;) {
      // Blocks apart, so no two records merge.
      for (int i = 0; i < 10; ++i, ++k) EXPECT_EQ(0, Write(qmtest::Part1(), (k * 7919ull % 8000) * 4096, d));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  qmtest::Peer peer;
  bool linked = StartLink(&peer);
  int got = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (linked && got < 20 && std::chrono::steady_clock::now() < end) {
    testkit::Record r;
    if (Take(&peer, &r, nullptr, 500)) ++got;
  }
  stop = true;
  writer.join();
  khost_set_time_scale(100);
  ASSERT_TRUE(linked);
  EXPECT_EQ(20, got) << "no record reached the data server while the writes went on";
}

TEST_F(Reader, AnUncompletedFirstRecordHoldsBackTheOnesBehindIt) {
  WriteHeld({{0, 8}});
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
  std::string data = Pattern(4096, 9);
  ASSERT_EQ(0, Write(qmtest::Part1(), 64 * 512, data));
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  testkit::Packet p;
  EXPECT_FALSE(peer.Server().WaitPacket(&p, 100));
  EXPECT_EQ(2, Info(qmtest::Part1()).inc);
  EXPECT_EQ(1, khost_disk_release_held(disk_));
  EXPECT_EQ(std::make_pair(0ull, 8u), Next(&peer));
  EXPECT_EQ(std::make_pair(64ull, 8u), Next(&peer));
}

TEST_F(Reader, WithoutATransferringSenderNothingIsReadAndRecordsGrow) {
  for (unsigned i = 0; i < 20; ++i) {
    std::string data = Pattern(4096, i);
    ASSERT_EQ(0, Write(qmtest::Part1(), i * 65536ull, data));
  }
  // The reader goes round its loop meanwhile: several idle pauses.
  const long pauses = khost_sleep_count_of("cdp_reader_0");
  ASSERT_TRUE(WaitFor([&] { return khost_sleep_count_of("cdp_reader_0") >= pauses + 3; }));
  EXPECT_EQ(20, Info(qmtest::Part1()).inc);
  EXPECT_EQ(0, qm_test_queue_records());
  // It held back only for the sender: once that transfers, all 20 go.
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  for (unsigned long long i = 0; i < 20; ++i) EXPECT_EQ(std::make_pair(i * 128, 8u), Next(&peer));
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0; }));
}

// A write over a pending record makes the first batch inconsistent; the
// second, which carries the later write, is a consistency point again.
TEST_F(Reader, ABatchIsAConsistencyPointOnlyWithNoOutstandingConflict) {
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  WriteHeld({{0, 8}, {0, 8}});
  EXPECT_EQ(1, Info(qmtest::Part1()).conflict);
  Release();
  testkit::Record a, b;
  EXPECT_EQ(std::make_pair(0ull, 8u), Next(&peer, &a));
  EXPECT_EQ(std::make_pair(0ull, 8u), Next(&peer, &b));
  EXPECT_EQ(0u, a.timestamp);
  EXPECT_NE(0u, b.timestamp);
  auto i = Info(qmtest::Part1());
  EXPECT_EQ(0, i.conflict);
  EXPECT_EQ(0, i.inconsistent);
  EXPECT_EQ(0, i.force_consistency);
}

// A pending record that overlaps two older ones: the first batch makes it
// inconsistent; the second takes the other older record and clears the
// sectors they share, which the pending record still covers. A write over
// those sectors (and beyond) then still meets a pending record, so the batch
// that reads it back before its own record is taken is no consistency
// point: the replica would hold that write in part.
TEST_F(Reader, SectorsOfAnInconsistentPendingRecordStayMarkedWhenAnOlderRecordIsTaken) {
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  WriteHeld({{8, 8}, {40, 8}, {8, 40}});  // the third overlaps both
  ASSERT_EQ(1, Info(qmtest::Part1()).conflict);
  ASSERT_EQ(2, khost_disk_release_some(disk_, 2));
  testkit::Record a, b, c, d;
  EXPECT_EQ(std::make_pair(8ull, 8u), Next(&peer, &a));
  EXPECT_EQ(std::make_pair(40ull, 8u), Next(&peer, &b));
  EXPECT_EQ(0u, a.timestamp);
  EXPECT_EQ(0u, b.timestamp);
  EXPECT_EQ(1, qm_test_bitmap_bit(qmtest::Part1(), 40)) << "a pending record's sector lost its mark";
  WriteHeld({{40, 24}});  // over the third record's end and beyond it
  EXPECT_EQ(1, Info(qmtest::Part1()).conflict);
  Release();
  EXPECT_EQ(std::make_pair(8ull, 40u), Next(&peer, &c));
  EXPECT_EQ(0u, c.timestamp) << "a consistency point with the last write in the replica in part";
  EXPECT_EQ(std::make_pair(40ull, 24u), Next(&peer, &d));
  EXPECT_NE(0u, d.timestamp);
}

// Records made before the data link was greeted carry id 0 and get no
// conflict record. Two cases where such records would let a batch claim a
// state the disk never had:
// - a later write (with an id) over an id-0 record meets its mark, but the
//   first id-0 batch took the older record and cleared the shared sectors;
//   only the conflict pass (run for id-0 batches too) marks them again;
// - an id-0 record that overlaps an older one has no conflict record at
//   all; once the older one is taken, a write over the shared sectors goes
//   unnoticed, so until the change list empties only an empty list makes a
//   consistency point.
struct IdZeroCase {
  const char* name;
  std::vector<std::pair<unsigned, unsigned>> before_link;  // id 0
  std::vector<std::pair<unsigned, unsigned>> after_link;   // with ids
  std::vector<std::pair<unsigned, unsigned>> after_first;  // after the first batch
  // the batches after the first, each with whether it is a consistency point
  std::vector<std::pair<std::pair<unsigned long long, unsigned>, bool>> batches;
};

void PrintTo(const IdZeroCase& c, std::ostream* os) { *os << c.name; }

class ReaderIdZero : public Reader, public ::testing::WithParamInterface<IdZeroCase> {};

TEST_P(ReaderIdZero, NoConsistencyPointHoldsAWriteInPart) {
  const IdZeroCase& c = GetParam();
  WriteHeld(c.before_link);
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  WriteHeld(c.after_link);
  ASSERT_EQ(1, khost_disk_release_some(disk_, 1));
  testkit::Record r;
  EXPECT_EQ(std::make_pair(static_cast<unsigned long long>(c.before_link[0].first), c.before_link[0].second),
            Next(&peer, &r));
  EXPECT_EQ(0u, r.timestamp);
  WriteHeld(c.after_first);
  Release();
  for (auto& b : c.batches) {
    EXPECT_EQ(b.first, Next(&peer, &r));
    EXPECT_EQ(b.second, r.timestamp != 0) << "the batch at sector " << b.first.first;
  }
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderIdZero,
    ::testing::Values(
        // id 0 at 8..16; with an id at 8..16 (a conflict); after the first
        // batch 0..16, which the cleared mark at 8..16 would hide.
        IdZeroCase{"conflict_marks_restored_after_an_id_zero_batch",
                   {{8, 8}},
                   {{8, 8}},
                   {{0, 16}},
                   {{{8, 8}, false}, {{0, 16}, true}}},
        // id 0 at 8..16 and 8..24 (overlapping, no conflict record); with an
        // id at 40..48; after the first batch 0..16 over the cleared 8..16.
        IdZeroCase{"an_id_zero_overlap_waits_for_an_empty_list",
                   {{8, 8}, {8, 16}},
                   {{40, 8}},
                   {{0, 16}},
                   {{{8, 16}, false}, {{40, 8}, false}, {{0, 16}, true}}}),
    [](const ::testing::TestParamInfo<IdZeroCase>& i) { return std::string(i.param.name); });

// Records made before the greeting that overlap each other no longer hold
// consistency points back until the change list empties (which under a
// steady load it never does): once they are taken, a batch of later records
// with nothing outstanding over them is a consistency point, while a later
// record is still pending.
TEST_F(Reader, IdZeroOverlapsHoldNoPointBackOnceTaken) {
  WriteHeld({{8, 8}, {8, 16}});  // id 0, the second over the first
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  WriteHeld({{40, 8}, {64, 8}});
  ASSERT_EQ(3, khost_disk_release_some(disk_, 3));  // the last stays on its way
  testkit::Record r;
  EXPECT_EQ(std::make_pair(8ull, 8u), Next(&peer, &r));
  EXPECT_EQ(0u, r.timestamp);
  EXPECT_EQ(std::make_pair(8ull, 16u), Next(&peer, &r));
  EXPECT_EQ(0u, r.timestamp);
  EXPECT_EQ(std::make_pair(40ull, 8u), Next(&peer, &r));
  EXPECT_NE(0u, r.timestamp) << "a consistency point held back by records already sent";
  Release();
  EXPECT_EQ(std::make_pair(64ull, 8u), Next(&peer, &r));
  EXPECT_NE(0u, r.timestamp);
}

// A block stays marked while any pending record covers it, also when more
// than a count can hold do: stuck at the top, it is cleared once the change
// list is empty, and a later write over it is then no conflict.
TEST_F(Reader, ABlockUnderMoreRecordsThanACountHoldsIsClearedOnceNonePending) {
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  WriteHeld(std::vector<std::pair<unsigned, unsigned>>(300, {0, 8}));
  EXPECT_EQ(299, Info(qmtest::Part1()).conflict);
  Release();
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0; }));
  EXPECT_EQ(0, qm_test_bitmap_bit(qmtest::Part1(), 0));
  WriteHeld({{0, 8}});
  EXPECT_EQ(0, Info(qmtest::Part1()).conflict);
  Release();
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0; }));
  // Every record sent was read back from the device (Next checks each).
  int n = 0;
  for (testkit::Record r; Take(&peer, &r, nullptr, n == 0 ? qmtest::kEventWaitMs : 200);) ++n;
  EXPECT_GT(n, 0);
}

// Eight writers stream 4 KiB writes that never overlap, from before the
// greeting on (when one block was also written twice), for two minutes of
// module time. Writes before the link have no id: their batches are no
// consistency point while more records are pending, and the first batch of
// records with an id is one. From then on every batch is a consistency
// point: none reads a block a pending record covers, so no point waits for
// a minute or for the list to empty. The writers hold back while more than
// kMostPending records are pending, as writers to a disk slower than they
// are would, so that a writer never rewrites a block whose record is still
// pending however slowly the reader runs: the checks are on which batches
// the module stamps, and the host's speed only sets how long the reader
// takes. Prints the time from the greeting to the first point and the
// longest gap between points, in module time.
TEST_F(Reader, EightSteadyWritersThatNeverOverlapSeeConsistencyPoints) {
  constexpr int kWriters = 8;
  constexpr unsigned long long kBlocksEach = qmtest::kPart1Sectors / 8 / kWriters;
  // Far below the blocks a writer cycles through.
  constexpr long long kMostPending = 256;
  static_assert(kMostPending + 2 * kWriters < static_cast<long long>(kBlocksEach) - 1, "writers would overlap");
  // Before the greeting, one block is written twice (a journal, say): the
  // second write overlaps the first's pending record, which has no id.
  std::string twice = Pattern(4096, 99);
  ASSERT_EQ(0, Write(qmtest::Part1(), 0, twice));
  ASSERT_EQ(0, Write(qmtest::Part1(), 0, twice));
  // Writes made once the link is up carry data of their own: a record that
  // holds it was read after a write with an id was made.
  std::atomic<bool> stop{false}, linked{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string before = Pattern(4096, static_cast<unsigned>(w)),
                        after = Pattern(4096, static_cast<unsigned>(100 + w));
      for (unsigned long long k = 0; !stop;) {
        if (Info(qmtest::Part1()).inc > kMostPending) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (Write(qmtest::Part1(), (1 + w * kBlocksEach + k++ % (kBlocksEach - 1)) * 4096, linked ? after : before) != 0)
          ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  struct JoinAtEnd {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAtEnd() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join_at_end{stop, writers};
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  linked = true;
  // Module time: the host's clock runs 20 times faster than real time here.
  constexpr int kScale = 20;
  khost_set_time_scale(kScale);
  using Clock = std::chrono::steady_clock;
  const auto module_s = [](Clock::duration d) { return kScale * std::chrono::duration<double>(d).count(); };
  const auto greeted = Clock::now(), until = greeted + std::chrono::seconds(6);
  std::vector<std::string> after(kWriters);
  for (int w = 0; w < kWriters; ++w) after[w] = Pattern(4096, static_cast<unsigned>(100 + w));
  const auto holds_after = [&after](const std::string& data) {
    for (size_t at = 0; at + 4096 <= data.size(); at += 4096)
      for (const std::string& a : after)
        if (data.compare(at, 4096, a) == 0) return true;
    return false;
  };
  Clock::time_point last = greeted;
  double first = -1, longest = 0;
  int points = 0, records = 0, unstamped_after_first = 0, after_data_before_first = 0;
  testkit::Record r;
  std::string data;
  // The writers stop after two module minutes; what they left pending is
  // read back to the end, however long the host takes. The end is the
  // module's: nothing pending and every batch its reader took received. A
  // reader that ran ahead of this thread has batches queued for sending
  // once nothing is pending, the points among them.
  while (Take(&peer, &r, &data)) {
    ++records;
    if (!points && !r.timestamp && holds_after(data)) ++after_data_before_first;
    if (!r.timestamp) {
      if (points) ++unstamped_after_first;
    } else {
      const auto at = Clock::now();
      if (!points++) first = module_s(at - greeted);
      longest = std::max(longest, module_s(at - last));
      last = at;
    }
    if (!stop && Clock::now() >= until) {
      stop = true;
      for (auto& t : writers) t.join();
      writers.clear();
    }
    // Pending first: once none is, the count of batches is final.
    if (stop && Info(qmtest::Part1()).inc == 0 && records >= qm_test_batches_decided(nullptr)) break;
  }
  longest = std::max(longest, module_s(Clock::now() - last));
  std::printf("[steady writers] %d records, %d consistency points; first %.1f module s after the greeting, longest "
              "gap %.1f module s\n",
              records, points, first, longest);
  long long decided_points = 0;
  EXPECT_EQ(qm_test_batches_decided(&decided_points), records);
  EXPECT_EQ(decided_points, points);
  EXPECT_EQ(0, failed.load());
  ASSERT_GT(points, 0) << "no consistency point under a steady load";
  EXPECT_EQ(0, after_data_before_first) << "records read after a write with an id was made came before the first "
                                          "consistency point";
  EXPECT_EQ(0, unstamped_after_first) << "batches of writes that never overlap were no consistency point";
  EXPECT_EQ(0, Info(qmtest::Part1()).inc);
}

// The first batch is inconsistent (a later write overlaps it) and no
// consistency point has been seen for over 60 s: writers are slowed until a
// batch finds no inconsistency outstanding.
TEST_F(Reader, WithoutAConsistencyPointForALongTimeWritersAreSlowedUntilOne) {
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  WriteHeld({{0, 8}, {0, 8}});
  EXPECT_EQ(1, khost_disk_release_some(disk_, 1));  // only the first completes
  testkit::Record a;
  EXPECT_EQ(std::make_pair(0ull, 8u), Next(&peer, &a));
  EXPECT_EQ(0u, a.timestamp);
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inconsistent == 1; }));
  EXPECT_EQ(1, Info(qmtest::Part1()).force_consistency);
  EXPECT_EQ(1, Info(qmtest::Part1()).inc);  // the second waits for its completion
  Release();
  testkit::Record b;
  EXPECT_EQ(std::make_pair(0ull, 8u), Next(&peer, &b));
  EXPECT_NE(0u, b.timestamp);
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).force_consistency == 0; }));
  EXPECT_EQ(0, Info(qmtest::Part1()).inconsistent);
}

// Writers of the disk wait for the device's lock, which the reader holds
// while it reads back a batch: it allocates nothing there that may start I/O
// (reclaim could write to that disk and wait for the reader). The host
// aborts on such an allocation as it does inside a request function.
TEST_F(Reader, NothingThatMayStartIOIsAllocatedWhileTheDeviceLockIsHeld) {
  WriteHeld({{0, 8}, {8, 8}, {64, 8}, {512, 512}});
  Release();
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  EXPECT_EQ(std::make_pair(0ull, 16u), Next(&peer));
  EXPECT_EQ(std::make_pair(64ull, 8u), Next(&peer));
  EXPECT_EQ(std::make_pair(512ull, 512u), Next(&peer));
}

// Before the link is greeted, a write over sectors already pending is filed
// as a duplicate, with no record of its own: the pending record carries its
// data. While that write is still on its way to the disk the record is not
// read back, or it would carry the older data and nothing would send the
// newer.
TEST_F(Reader, ADuplicateOnItsWayToTheDiskHoldsBackTheRecordItOverlaps) {
  std::string older = Pattern(4096, 1);
  ASSERT_EQ(0, Write(qmtest::Part1(), 0, older));
  khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD_LATE, 0);
  std::string newer = Pattern(4096, 2);
  khost_bio_result res{};
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 0, &newer[0], 4096, nullptr, 0, &res));
  EXPECT_EQ(1, Info(qmtest::Part1()).dedup);
  EXPECT_EQ(1, Info(qmtest::Part1()).inc);
  EXPECT_EQ(older, Peek(qmtest::kPart1Start * 512, 4096));  // not on the disk yet
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  testkit::Packet early;
  EXPECT_FALSE(peer.Server().WaitPacket(&early, 100)) << "read back before the duplicate reached the disk";
  Release();
  ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs));
  EXPECT_EQ(1, res.calls);
  testkit::Record r;
  std::string got;
  ASSERT_TRUE(Take(&peer, &r, &got));
  EXPECT_EQ(0u, r.offset);
  EXPECT_TRUE(got == newer) << "the data server keeps the older data";
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0; }));
}

// A device whose size is not a multiple of 4 KiB: a write to its last,
// partial block is recorded and read back up to the device's end, not past
// it (which would fail the read and end all monitoring with error 5).
struct TailCase {
  const char* name;
  int op;
  unsigned long long sector;
  unsigned sectors;
  size_t records;                                        // change records
  std::pair<unsigned long long, unsigned> last_record;  // the last of them
};

class OddSizedTail : public Reader, public ::testing::WithParamInterface<TailCase> {
 protected:
  static constexpr unsigned long long kSectors = 8195;
  static const char* Odd() { return "/dev/qodd"; }
  void SetUp() override {
    Reader::SetUp();
    // 17 records of up to 256 KiB each: time only 10 times faster, so each
    // acknowledgement has 3 s, not 0.3, to reach the module on a loaded
    // machine.
    khost_set_time_scale(10);
    odd_ = khost_disk_create(Odd(), kSectors, nullptr);
    ASSERT_TRUE(odd_ != nullptr);
  }
  void TearDown() override {
    Reader::TearDown();
    EXPECT_EQ(0, khost_disk_destroy(odd_));
  }
  khost_disk* odd_ = nullptr;
};

TEST_P(OddSizedTail, TheLastPartialBlockIsReadBackUpToTheDevicesEnd) {
  const TailCase& c = GetParam();
  ASSERT_EQ(0, qm_test_monitor_start(Odd()));
  std::string data = Pattern(c.sectors * 512ull, 5);
  if (c.op == KHOST_OP_WRITE)
    ASSERT_EQ(0, Write(Odd(), c.sector * 512, data));
  else
    ASSERT_EQ(0, Op(Odd(), c.op, c.sector * 512, c.sectors * 512));
  auto recs = Records(Odd());
  ASSERT_EQ(c.records, recs.size());
  EXPECT_EQ(c.last_record, std::make_pair(recs.back().sector_offset, recs.back().sector_len));
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  unsigned long long end = 0;
  for (size_t i = 0; i < c.records; ++i) {
    testkit::Record r;
    std::string got;
    ASSERT_TRUE(Take(&peer, &r, &got)) << "record " << i;
    std::string disk(got.size(), '\0');
    ASSERT_EQ(0, khost_disk_peek(odd_, r.offset, &disk[0], disk.size()));
    EXPECT_TRUE(got == disk) << "at " << r.offset;
    end = std::max<unsigned long long>(end, r.offset + got.size());
  }
  EXPECT_EQ(kSectors * 512, end);
  EXPECT_EQ(0, qm_test_agent_error());
  EXPECT_EQ(0, khost_log_count("[cdp_reader]read data error"));
  qm_test_monitor_remove(Odd());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddSizedTail,
    ::testing::Values(TailCase{"last_sector", KHOST_OP_WRITE, 8194, 1, 1, {8192, 3}},
                      TailCase{"across_the_last_block", KHOST_OP_WRITE, 8186, 9, 1, {8184, 11}},
                      TailCase{"discard_of_the_whole_device", KHOST_OP_DISCARD, 0, 8195, 17, {8192, 3}}),
    [](const ::testing::TestParamInfo<TailCase>& i) { return std::string(i.param.name); });

TEST_F(Reader, AReadOrMemoryFailureEndsTheReaderWithError5) {
  // The read buffer is taken before any record (outside the device's lock);
  // the data record once the batch has been read.
  struct Case {
    const char* name;
    int vmalloc_nth;  // 0: the device read fails instead
    const char* log;
    long long left;   // change records that stay until removal
  } cases[] = {{"read buffer", 1, "[cdp_reader] vmalloc for data error", 2},
               {"data record", 2, "[cdp_reader] vmalloc form data_record error", 1},
               {"device read", 0, "[cdp_reader]read data error", 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
    khost_log_clear();  // the replaced device's reader has logged its exit
    WriteHeld({{0, 8}, {64, 8}});
    // Set before the link is up: the reader allocates nothing before.
    if (c.vmalloc_nth)
      khost_fail_nth(KHOST_FAIL_VMALLOC, c.vmalloc_nth);
    else
      khost_disk_fail_io(disk_, 0, 1);
    qmtest::Peer peer;
    ASSERT_TRUE(StartLink(&peer));
    Release();
    EXPECT_TRUE(khost_log_wait(c.log, qmtest::kEventWaitMs));
    EXPECT_TRUE(khost_log_wait("Reader for dev[/dev/qsd1] exit", qmtest::kEventWaitMs));
    khost_fail_nth(KHOST_FAIL_VMALLOC, 0);
    EXPECT_EQ(5, qm_test_agent_error());
    EXPECT_EQ(3, Status());
    EXPECT_EQ(c.left, Info(qmtest::Part1()).inc);
  }
}

}  // namespace
