// The write hook: change records (alignment, bitmap, conflict and dedup
// filing), data records of aligned writes, what passes unrecorded, large
// whole-range requests, completion chaining, and writes that always reach
// the disk intact even when recording fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "disk_fixture.h"

namespace {

using qmtest::DiskModule;
using qmtest::Pattern;

// The N of each log line that reads `what` " N s, still waiting", in the
// order logged.
std::vector<unsigned long> SecondsStillWaiting(const std::string& log, const std::string& what) {
  std::vector<unsigned long> out;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) {
    const char* number = log.c_str() + at + what.size();
    char* end = nullptr;
    const unsigned long n = std::strtoul(number, &end, 10);
    if (end != number && std::string(end).compare(0, 17, " s, still waiting") == 0) out.push_back(n);
  }
  return out;
}

// The bitmap covers the whole device from the start: one bit a sector.
constexpr unsigned long long kBitmapBytes = qmtest::kPart1Sectors / 8 + 1;

class WriteHook : public DiskModule {
 protected:
  void SetUp() override {
    DiskModule::SetUp();
    // Real time: a reader found asleep stays asleep (2 s) for the whole
    // test, so whether data caching copies a write does not depend on when
    // its pauses end.
    khost_set_time_scale(1);
    Fresh();
  }
  void TearDown() override {
    khost_thread_release(kReader);
    DiskModule::TearDown();
  }
  // A new device for the partition, its reader asleep (data caching copies
  // writes only then).
  void Fresh() {
    ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part1()));
    ASSERT_TRUE(WaitFor([] { return Info(qmtest::Part1()).status == 3; }));
  }
  // Keeps the reader asleep until the test ends, for a case whose writes all
  // need it asleep: its 2 s sleep can end between two of them on a starved
  // machine, and a reader found awake turns the next write into a change
  // record, which keeps it awake from then on. Held, it parks where its sleep
  // ends, still asleep to the module. One that had just left its sleep when
  // the hold came parks in its idle pause instead: it is let go once more
  // around its loop, into its sleep.
  void KeepReaderAsleep() {
    for (;;) {
      ASSERT_EQ(1, khost_thread_hold(kReader));
      ASSERT_TRUE(WaitFor([] { return khost_threads_parked(kReader) == 1; }));
      if (Info(qmtest::Part1()).status == 3) return;
      khost_thread_release(kReader);
      ASSERT_TRUE(WaitFor([] { return khost_threads_parked(kReader) == 0; }));
    }
  }
  static constexpr const char* kReader = "cdp_reader_0";
  // Writes and checks that the bytes are on the disk.
  void WriteIntact(const char* path, unsigned long long base, unsigned long long off, size_t n, unsigned seed,
                   const std::vector<unsigned>& segs = {}) {
    std::string data = Pattern(n, seed);
    ASSERT_EQ(0, Write(path, off, data, segs));
    EXPECT_EQ(data, Peek(base + off, n)) << "write at " << off << " did not reach the disk intact";
  }
  void WriteP1(unsigned long long off, size_t n, unsigned seed, const std::vector<unsigned>& segs = {}) {
    WriteIntact(qmtest::Part1(), qmtest::kPart1Start * 512, off, n, seed, segs);
  }
  // Data caching with the link up, and one aligned 4 KiB write at offset 0
  // copied by the module while the disk holds it back (res completes once
  // it is released).
  void CopyAWriteTheDiskHolds(qmtest::Peer* peer, std::string* copied, khost_bio_result* res) {
    ASSERT_EQ(0, SetCacheMode(2));
    ASSERT_TRUE(StartLink(peer));
    ASSERT_TRUE(WaitFor([] { return Info(qmtest::Part1()).status == 3; }));
    khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD_LATE, 0);
    *copied = Pattern(4096, 1);
    ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 0, &(*copied)[0], 4096, nullptr, 0, res));
    khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
    ASSERT_EQ(0, Info(qmtest::Part1()).inc) << "the aligned write was not copied";
  }
};

struct MetaCase {
  unsigned long long sector;
  size_t bytes;
  unsigned long long rec_off;
  unsigned rec_len;
};

TEST_F(WriteHook, ChangeRecordsCoverWhole4KiBBlocksAndMarkTheirBits) {
  const MetaCase cases[] = {
      {3, 4096, 0, 16}, {8, 4096, 8, 8}, {9, 1024, 8, 8}, {15, 1024, 8, 16}, {100, 65536, 96, 136}};
  for (auto& c : cases) {
    Fresh();
    WriteP1(c.sector * 512, c.bytes, static_cast<unsigned>(c.sector));
    auto recs = Records(qmtest::Part1());
    ASSERT_EQ(1u, recs.size()) << c.sector;
    EXPECT_EQ(c.rec_off, recs[0].sector_offset) << c.sector;
    EXPECT_EQ(c.rec_len, recs[0].sector_len) << c.sector;
    EXPECT_EQ(1, recs[0].write_end_flag);
    EXPECT_EQ(0u, recs[0].inc_id);  // the sender has not started
    EXPECT_EQ(0, qm_test_bitmap_bit(qmtest::Part1(), c.rec_off ? c.rec_off - 1 : c.rec_off + c.rec_len));
    for (unsigned s = 0; s < c.rec_len; ++s)
      ASSERT_EQ(1, qm_test_bitmap_bit(qmtest::Part1(), c.rec_off + s)) << s;
    EXPECT_EQ(0, qm_test_bitmap_bit(qmtest::Part1(), c.rec_off + c.rec_len));
    EXPECT_EQ(kBitmapBytes, Info(qmtest::Part1()).bitmap_len);
  }
}

// The request function never allocates the bitmap (a vmalloc, whose page
// tables take GFP_KERNEL): it is there, whole, before the first write.
TEST_F(WriteHook, TheBitmapCoversTheWholeDeviceBeforeTheFirstWrite) {
  EXPECT_EQ(kBitmapBytes, Info(qmtest::Part1()).bitmap_len);
  const unsigned long long last = qmtest::kPart1Sectors - 8;
  WriteP1(last * 512, 4096, 1);
  WriteP1(0, 4096, 2);
  EXPECT_EQ(kBitmapBytes, Info(qmtest::Part1()).bitmap_len);
  EXPECT_EQ(1, qm_test_bitmap_bit(qmtest::Part1(), last + 7));
  EXPECT_EQ(1, qm_test_bitmap_bit(qmtest::Part1(), 0));
  EXPECT_EQ(0, qm_test_bitmap_bit(qmtest::Part1(), 8));
}

// Without memory for the bitmap the device is not monitored at all, rather
// than failing at its first write far from the start.
TEST_F(WriteHook, NoMemoryForTheBitmapFailsTheStart) {
  qm_test_monitor_remove(qmtest::Part1());
  khost_fail_nth(KHOST_FAIL_VMALLOC, 1);
  EXPECT_EQ(3, qm_test_monitor_start(qmtest::Part1()));
  khost_fail_nth(KHOST_FAIL_VMALLOC, 0);
  EXPECT_EQ(1, khost_log_count("for the bitmap of dev[/dev/qsd1]"));
  WriteIntact(qmtest::Part1(), qmtest::kPart1Start * 512, 0, 4096, 1);
  Fresh();
}

TEST_F(WriteHook, AnOverlapWithoutIdIsADuplicate) {
  WriteP1(0, 8192, 1);
  WriteP1(4096, 4096, 2);  // inside the pending record
  WriteP1(4096, 8192, 3);  // half new
  auto i = Info(qmtest::Part1());
  EXPECT_EQ(2, i.inc);
  EXPECT_EQ(1, i.dedup);
  EXPECT_EQ(0, i.conflict);
}

TEST_F(WriteHook, AnOverlapWithAnIdIsAConflictAndAChange) {
  qmtest::Peer peer;
  ASSERT_TRUE(StartLink(&peer));
  // Held completions keep the records pending (the reader takes only
  // completed ones).
  khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD, 0);
  std::string a = Pattern(8192, 1), b = Pattern(4096, 2);
  khost_bio_result ra{}, rb{};
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 0, &a[0], 8192, nullptr, 0, &ra));
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 4096, &b[0], 4096, nullptr, 0, &rb));
  auto inc = Records(qmtest::Part1());
  auto conflict = Records(qmtest::Part1(), QM_LIST_CONFLICT);
  ASSERT_EQ(2u, inc.size());
  ASSERT_EQ(1u, conflict.size());
  EXPECT_NE(0u, inc[0].inc_id);
  EXPECT_EQ(inc[0].inc_id + 1, inc[1].inc_id);
  EXPECT_EQ(inc[1].inc_id, conflict[0].inc_id);
  EXPECT_EQ(8u, conflict[0].sector_offset);
  EXPECT_EQ(8u, conflict[0].sector_len);
  EXPECT_EQ(0, inc[0].write_end_flag);
  EXPECT_EQ(2, khost_disk_release_held(disk_));
  EXPECT_EQ(1, ra.calls);
  EXPECT_EQ(1, rb.calls);
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
}

TEST_F(WriteHook, ReadsFlushesAndOtherPartitionsPassUnrecorded) {
  std::string back(4096, '\0');
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_READ, 0, &back[0], 4096, nullptr, 0, nullptr));
  const long long bios = khost_disk_bios(disk_, 1);
  ASSERT_EQ(0, Op(qmtest::Part1(), KHOST_OP_FLUSH, 0, 0));
  EXPECT_EQ(bios + 1, khost_disk_bios(disk_, 1));  // the flush reached the disk
  WriteIntact(qmtest::Part2(), qmtest::kPart2Start * 512, 0, 4096, 7);
  EXPECT_EQ(0, Info(qmtest::Part1()).inc);
  EXPECT_EQ(0, qm_test_bitmap_bit(qmtest::Part1(), 0));
  EXPECT_EQ(0, Info(qmtest::Part1()).writer_count);
}

TEST_F(WriteHook, AWholeDiskWriteAcrossThePartitionRecordsThePartInside) {
  // 16 KiB from 8 KiB before the partition's end into the next one.
  const unsigned long long off = (qmtest::kPart1Start + qmtest::kPart1Sectors) * 512 - 8192;
  WriteIntact(qmtest::Disk(), 0, off, 16384, 3);
  auto recs = Records(qmtest::Part1());
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(qmtest::kPart1Sectors - 16, recs[0].sector_offset);
  EXPECT_EQ(16u, recs[0].sector_len);
  // And from before the partition's start.
  WriteIntact(qmtest::Disk(), 0, qmtest::kPart1Start * 512 - 4096, 8192, 4);
  recs = Records(qmtest::Part1());
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(0u, recs[1].sector_offset);
  EXPECT_EQ(8u, recs[1].sector_len);
}

// Both partitions monitored: one whole-disk write from the end of the first
// into the second is recorded in each for the part inside it, and its own
// completion, chained through both, still runs once.
TEST_F(WriteHook, AWholeDiskWriteAcrossTwoMonitoredPartitionsRecordsThePartInsideEach) {
  ASSERT_EQ(0, qm_test_monitor_start(qmtest::Part2()));
  khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD, 0);
  std::string data = Pattern(16384, 3);
  khost_bio_result res{};
  ASSERT_EQ(0, khost_block_submit(qmtest::Disk(), KHOST_OP_WRITE, qmtest::kPart2Start * 512 - 8192, &data[0],
                                  16384, nullptr, 0, &res));
  auto p1 = Records(qmtest::Part1());
  auto p2 = Records(qmtest::Part2());
  ASSERT_EQ(1u, p1.size());
  ASSERT_EQ(1u, p2.size()) << "the second partition's part is not recorded";
  EXPECT_EQ(std::make_pair(qmtest::kPart1Sectors - 16, 16u), std::make_pair(p1[0].sector_offset, p1[0].sector_len));
  EXPECT_EQ(std::make_pair(0ull, 16u), std::make_pair(p2[0].sector_offset, p2[0].sector_len));
  EXPECT_EQ(1, Info(qmtest::Part1()).inflight);
  EXPECT_EQ(1, Info(qmtest::Part2()).inflight);
  EXPECT_EQ(1, khost_disk_release_held(disk_));
  ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs));
  EXPECT_EQ(1, res.calls);
  EXPECT_EQ(1, res.private_ok);
  EXPECT_EQ(0, res.error);
  EXPECT_EQ(1, Records(qmtest::Part1())[0].write_end_flag);
  EXPECT_EQ(1, Records(qmtest::Part2())[0].write_end_flag);
  EXPECT_EQ(0, Info(qmtest::Part1()).inflight);
  EXPECT_EQ(0, Info(qmtest::Part2()).inflight);
  EXPECT_EQ(data, Peek(qmtest::kPart2Start * 512 - 8192, 16384));
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
}

TEST_F(WriteHook, ALargeWriteIsCutIntoRecordsOf512Sectors) {
  for (int mode : {1, 2}) {
    ASSERT_EQ(0, SetCacheMode(mode));
    Fresh();
    WriteP1(4096, (1 << 20) + 4096, 1);  // 2056 sectors from sector 8
    auto recs = Records(qmtest::Part1());
    ASSERT_EQ(5u, recs.size()) << mode;
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(8 + 512 * i, recs[i].sector_offset);
      EXPECT_EQ(i < 4 ? 512u : 8u, recs[i].sector_len);
    }
    EXPECT_EQ(0, qm_test_queue_records());
  }
}

TEST_F(WriteHook, LargeDiscardsAreCutIntoRecordsOf512SectorsInBothModes) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, SetCacheMode(mode));
    Fresh();
    WriteP1(1 << 20, 4096, 9);
    ASSERT_EQ(0, Op(qmtest::Part1(), KHOST_OP_DISCARD, 4096, 16u << 20));  // 16 MiB from sector 8
    EXPECT_EQ(std::string(4096, '\0'), Peek(qmtest::kPart1Start * 512 + (1 << 20), 4096));
    auto recs = Records(qmtest::Part1());
    const size_t first = mode == 1 ? 1 : 0;  // data caching queued the 4 KiB write instead
    ASSERT_EQ(first + 64, recs.size());
    unsigned long long at = 8, total = 0;
    for (size_t i = first; i < recs.size(); ++i) {
      EXPECT_EQ(at, recs[i].sector_offset);
      EXPECT_LE(recs[i].sector_len, 512u);
      EXPECT_EQ(1, recs[i].write_end_flag);
      at += recs[i].sector_len;
      total += recs[i].sector_len;
    }
    EXPECT_EQ((16ull << 20) / 512, total);
    EXPECT_EQ(0, qm_test_agent_error());
  }
}

// A discard carries no data to copy, even an aligned one that data caching
// would copy were it a write: its range is read back. Each kernel marks a
// discard its own way (2.6.32 with the bio's BIO_RW_DISCARD; there the
// request flag REQ_DISCARD is read-ahead's bit on a bio).
TEST_F(WriteHook, AnAlignedDiscardIsReadBackNotCopiedInDataCaching) {
  ASSERT_EQ(0, SetCacheMode(2));  // the reader is asleep: an aligned write would be copied
  ASSERT_EQ(0, Op(qmtest::Part1(), KHOST_OP_DISCARD, 1 << 20, 8192));
  EXPECT_EQ(std::string(8192, '\0'), Peek(qmtest::kPart1Start * 512 + (1 << 20), 8192));
  EXPECT_EQ(0, qm_test_queue_records()) << "the discard was copied as if it were a write";
  auto recs = Records(qmtest::Part1());
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(2048u, recs[0].sector_offset);
  EXPECT_EQ(16u, recs[0].sector_len);
}

TEST_F(WriteHook, DataCachingCopiesAlignedWritesAndRecordsTheRestAsChanges) {
  ASSERT_EQ(0, SetCacheMode(2));
  // Aligned, in odd segments: one data record, no change record.
  WriteP1(8 * 512, 8192, 1, {1000, 24, 3072, 4096});
  EXPECT_EQ(1, qm_test_queue_records());
  EXPECT_EQ(8192, qm_test_queue_bytes());
  EXPECT_EQ(0, Info(qmtest::Part1()).inc);
  {
    qmtest::Peer peer;
    ASSERT_TRUE(StartLink(&peer));
    testkit::Record r;
    std::string data;
    ASSERT_TRUE(Take(&peer, &r, &data));
    EXPECT_EQ(4096u, r.offset);
    EXPECT_EQ(Pattern(8192, 1), data);
    EXPECT_NE(0u, r.timestamp);
    EXPECT_EQ(0, SendStop(1));
    // The reader reads back only while the sender transfers.
    EXPECT_TRUE(WaitFor([] { return qm_test_sender_status() != 1; }));
  }
  // Not aligned: read back later, through a change record.
  WriteP1(9 * 512, 1024, 2);
  auto recs = Records(qmtest::Part1());
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(8u, recs[0].sector_offset);
  EXPECT_EQ(8u, recs[0].sector_len);
  EXPECT_EQ(0, qm_test_queue_records());
  EXPECT_EQ(2, Info(qmtest::Part1()).mode);
  // While that change waits to be read back, an aligned write does not
  // overtake it with a copy of its own: it is recorded as a change too.
  WriteP1(64 * 512, 4096, 3);
  EXPECT_EQ(2u, Records(qmtest::Part1()).size());
  EXPECT_EQ(0, qm_test_queue_records());
}

// Two writers: a copied write is still on its way to the medium when an
// overlapping unaligned write (a change record) completes there. Read back
// before the copied write lands, the change would reach the data server after
// the copy with older data than the disk ends with: the sectors are read back
// only once the copied write has completed.
TEST_F(WriteHook, AChangeIsNotReadBackWhileACopiedWriteItOverlapsIsOnItsWayToTheDisk) {
  qmtest::Peer peer;
  std::string copied;
  khost_bio_result res{};
  ASSERT_NO_FATAL_FAILURE(CopyAWriteTheDiskHolds(&peer, &copied, &res));
  testkit::Record r;
  std::string got;
  ASSERT_TRUE(Take(&peer, &r, &got));
  ASSERT_EQ(0u, r.offset);
  ASSERT_TRUE(got == copied);

  WriteP1(512, 512, 2);  // completes at once, recorded as a change of 0..8
  std::vector<std::string> later;
  if (Take(&peer, &r, &got, 500)) later.push_back(got);  // read back too early
  EXPECT_EQ(1, khost_disk_release_held(disk_));
  ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs));
  if (later.empty()) {
    ASSERT_TRUE(Take(&peer, &r, &got));
    EXPECT_EQ(0u, r.offset);
    later.push_back(got);
  }
  const std::string disk = Peek(qmtest::kPart1Start * 512, 4096);
  EXPECT_TRUE(disk == copied);
  // The data server applies records in order: the last one is what it keeps.
  EXPECT_TRUE(later.back() == disk) << "the data server ends unequal to the disk";
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0 && Info(qmtest::Part1()).inflight == 0; }));
}

// Two writers: two aligned writes of the same block are in flight together,
// and the disk takes them in the other order than they came (a scheduler, a
// device or a multipath layer may; two writers may also reach the disk's own
// function in either order). Copied both, in the order they came, the data
// server would keep the one the disk did not: only one copy is ever on its
// way to the disk, and a write made meanwhile is read back once it landed.
TEST_F(WriteHook, TwoWritesInFlightTogetherLeaveTheReplicaWithWhatTheDiskKept) {
  qmtest::Peer peer;
  ASSERT_EQ(0, SetCacheMode(2));
  ASSERT_TRUE(StartLink(&peer));
  ASSERT_TRUE(WaitFor([] { return Info(qmtest::Part1()).status == 3; }));
  khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD_LATE, 0);
  std::string first = Pattern(4096, 1), second = Pattern(4096, 2);
  khost_bio_result r1{}, r2{};
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 0, &first[0], 4096, nullptr, 0, &r1));
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 0, &second[0], 4096, nullptr, 0, &r2));
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
  ASSERT_EQ(1, khost_disk_release_newest(disk_, 1));  // the second lands first
  ASSERT_EQ(1, khost_disk_release_newest(disk_, 1));
  ASSERT_TRUE(khost_bio_wait(&r1, qmtest::kEventWaitMs));
  ASSERT_TRUE(khost_bio_wait(&r2, qmtest::kEventWaitMs));
  const std::string disk = Peek(qmtest::kPart1Start * 512, 4096);
  ASSERT_TRUE(disk == first);
  // The data server applies the records in order: the last one of the block
  // is what it keeps.
  std::string kept;
  testkit::Record r;
  std::string got;
  while (Take(&peer, &r, &got, kept == disk ? 300 : qmtest::kEventWaitMs)) {
    ASSERT_EQ(0u, r.offset);
    kept = got;
  }
  EXPECT_TRUE(kept == disk) << "the data server keeps the write the disk did not";
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0 && Info(qmtest::Part1()).inflight == 0; }));
}

// A copied write that fails at the disk: its copy is already queued, with
// data the disk does not hold. The disk's contents replace it before any
// later record is a consistency point, and the replica ends equal to the
// disk; the writer still gets the error.
TEST_F(WriteHook, ACopiedWriteTheDiskFailsIsReplacedByWhatTheDiskHolds) {
  qmtest::Peer peer;
  ASSERT_EQ(0, SetCacheMode(2));
  ASSERT_TRUE(StartLink(&peer));
  ASSERT_TRUE(WaitFor([] { return Info(qmtest::Part1()).status == 3; }));
  khost_disk_fail_io(disk_, 1, 1);
  std::string failed = Pattern(4096, 1);
  EXPECT_EQ(-5, Write(qmtest::Part1(), 0, failed));
  const std::string disk0 = Peek(qmtest::kPart1Start * 512, 4096);
  ASSERT_FALSE(disk0 == failed);
  // A later write of another block, whose record is a consistency point.
  WriteP1(65536, 4096, 2);
  std::string block0;  // what the data server keeps of block 0
  bool point_after = false;
  testkit::Record r;
  std::string got;
  while (Take(&peer, &r, &got, qmtest::kEventWaitMs)) {
    if (r.offset == 0) block0 = got;
    if (r.timestamp && r.offset != 0) {
      point_after = true;
      EXPECT_TRUE(block0 == disk0) << "a consistency point with the failed write's data in the replica";
    }
    if (point_after && block0 == disk0) break;
  }
  EXPECT_TRUE(block0 == disk0) << "the data server keeps data the disk refused";
  EXPECT_TRUE(point_after);
  EXPECT_EQ(0, qm_test_agent_error());
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0 && Info(qmtest::Part1()).inflight == 0; }));
  EXPECT_EQ(1, khost_log_count("at sector 0 (8 sectors) failed at the disk"));
}

// A copied write fails at the disk after later writes were recorded while
// it was in flight: one of another block, and one over the copy's own
// sectors, which met no mark of them. The disk's contents of those sectors
// are read back first (they carry the later write), but no record is a
// consistency point before the other block's record is read back too: its
// write completed before the later one was issued.
TEST_F(WriteHook, AFailedCopyOverwrittenMeanwhileIsNoPointWhileAnEarlierRecordIsPending) {
  qmtest::Peer peer;
  std::string copied;
  khost_bio_result res{};
  ASSERT_NO_FATAL_FAILURE(CopyAWriteTheDiskHolds(&peer, &copied, &res));
  testkit::Record r;
  std::string got;
  ASSERT_TRUE(Take(&peer, &r, &got));  // the copy
  ASSERT_EQ(0u, r.offset);
  EXPECT_EQ(0u, r.timestamp) << "a copy stamped before its write completed";
  WriteP1(65536, 4096, 2);  // another block's record, pending
  WriteP1(0, 4096, 3);      // over the copy's sectors
  khost_disk_fail_io(disk_, 1, 1);
  EXPECT_EQ(1, khost_disk_release_held(disk_));
  ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs));
  EXPECT_EQ(-5, res.error);
  const std::string block0 = Peek(qmtest::kPart1Start * 512, 4096);
  ASSERT_TRUE(block0 == Pattern(4096, 3));
  bool other_sent = false, point = false;
  std::string kept0;
  while (!(point && kept0 == block0) && Take(&peer, &r, &got)) {
    if (r.offset == 65536) other_sent = true;
    if (r.offset == 0) kept0 = got;
    if (r.timestamp) {
      point = true;
      EXPECT_TRUE(other_sent) << "a consistency point while the record of a write that completed before the "
                                 "last one was issued is pending";
    }
  }
  EXPECT_TRUE(point);
  EXPECT_TRUE(kept0 == block0) << "the data server keeps data the disk refused";
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0 && Info(qmtest::Part1()).inflight == 0; }));
}

// A copied write fails at the disk before the data link is up, and a write
// of another block comes after the failure was filed: its record, made
// before the link, has no id and so no conflict record. Read back first,
// the failed copy's sectors are no consistency point while that record is
// pending: its write completed before the read.
TEST_F(WriteHook, AFailedCopyFiledBeforeTheLinkIsNoPointWhileALaterRecordIsPending) {
  qmtest::Peer peer;
  ASSERT_EQ(0, SetCacheMode(2));
  khost_disk_fail_io(disk_, 1, 1);
  std::string failed = Pattern(4096, 1);
  EXPECT_EQ(-5, Write(qmtest::Part1(), 0, failed));
  ASSERT_EQ(1, khost_log_wait("at sector 0 (8 sectors) failed at the disk", qmtest::kEventWaitMs));
  WriteP1(65536, 4096, 2);
  const std::string other = Peek(qmtest::kPart1Start * 512 + 65536, 4096);
  ASSERT_TRUE(StartLink(&peer));
  bool other_sent = false, point = false;
  testkit::Record r;
  std::string got;
  while (!(point && other_sent) && Take(&peer, &r, &got)) {
    if (r.offset == 65536 && got == other) other_sent = true;
    if (r.timestamp) {
      point = true;
      EXPECT_TRUE(other_sent) << "a consistency point at offset " << r.offset
                              << " while the record of a write that completed before it is pending";
    }
  }
  EXPECT_TRUE(point);
  EXPECT_TRUE(other_sent);
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0 && Info(qmtest::Part1()).inflight == 0; }));
}

// A copied write fails at the disk and its reader, woken, has not run yet
// (a busy machine's run queue): the failure is noted, but its change record
// is not filed. A write over the same sectors meanwhile finds no copy in
// flight and the reader asleep, yet it is recorded, not copied: a copy would
// reach the data server before the disk's contents replace the failed one,
// and the read-back, carrying the same data, would come after it anyway.
TEST_F(WriteHook, AWriteOverAFailedCopyBeforeItsRecordIsFiledIsRecordedNotCopied) {
  qmtest::Peer peer;
  std::string copied;
  khost_bio_result res{};
  ASSERT_NO_FATAL_FAILURE(CopyAWriteTheDiskHolds(&peer, &copied, &res));
  testkit::Record r;
  std::string got;
  ASSERT_TRUE(Take(&peer, &r, &got));  // the copy
  ASSERT_EQ(0u, r.offset);
  // The sender is held too, so that a copy would stay in the queue to be
  // counted.
  const char* reader = kReader;
  const char* sender = "cdp_sender";
  struct ReleaseAtEnd {
    const char* name;
    ~ReleaseAtEnd() { khost_thread_release(name); }
  } release_reader{reader}, release_sender{sender};
  ASSERT_EQ(1, khost_thread_hold(sender));
  ASSERT_TRUE(WaitFor([&] { return khost_threads_parked(sender) == 1; }));
  // Parked in its sleep before the failure: its 2 s sleep may have ended on
  // a starved machine, and one held in its idle pause instead is awake to
  // the module. The failure's wake then finds it parked.
  ASSERT_NO_FATAL_FAILURE(KeepReaderAsleep());
  khost_disk_fail_io(disk_, 1, 1);
  EXPECT_EQ(1, khost_disk_release_held(disk_));
  ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs));
  EXPECT_EQ(-5, res.error);
  ASSERT_EQ(1, khost_threads_parked(reader));
  ASSERT_EQ(3, Info(qmtest::Part1()).status) << "the reader left its sleep";
  ASSERT_EQ(0, Info(qmtest::Part1()).inc) << "the failed copy's record was filed";
  const long long queued = qm_test_queue_records();

  WriteP1(0, 4096, 2);  // over the failed copy's sectors
  EXPECT_EQ(queued, qm_test_queue_records()) << "the write was copied";
  const auto recs = Records(qmtest::Part1());
  ASSERT_EQ(1u, recs.size()) << "the write was not recorded";
  EXPECT_EQ(0u, recs[0].sector_offset);

  khost_thread_release(reader);
  khost_thread_release(sender);
  const std::string block0 = Peek(qmtest::kPart1Start * 512, 4096);
  ASSERT_TRUE(block0 == Pattern(4096, 2));
  // The data server applies records in order: the last one is what it keeps.
  std::string kept0;
  while (kept0 != block0 && Take(&peer, &r, &got)) {
    EXPECT_EQ(0u, r.offset);
    kept0 = got;
  }
  EXPECT_TRUE(kept0 == block0) << "the data server keeps data the disk refused";
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0 && Info(qmtest::Part1()).inflight == 0; }));
  EXPECT_EQ(0, qm_test_agent_error());
}

// A copied write the disk holds for minutes (a SCSI time-out and its
// escalation, a multipath device queueing without a path): the reader keeps
// waiting, saying so every 30 s, with no error and nothing read back; once
// the write lands the change is read back. A removal ends the wait.
TEST_F(WriteHook, AReaderKeepsWaitingForACopiedWriteTheDiskHolds) {
  qmtest::Peer peer;
  std::string copied;
  khost_bio_result res{};
  // Whatever the outcome, no write stays held: the module's unload waits
  // for the writes it hooked.
  struct ReleaseAtEnd {
    khost_disk* disk;
    ~ReleaseAtEnd() { khost_disk_release_held(disk); }
  } release_at_end{disk_};
  ASSERT_NO_FATAL_FAILURE(CopyAWriteTheDiskHolds(&peer, &copied, &res));
  testkit::Record r;
  std::string got;
  ASSERT_TRUE(Take(&peer, &r, &got));
  khost_set_time_scale(100);  // 30 s pass in 0.3 s
  WriteP1(512, 512, 2);
  const char* still = "copied writes of dev[/dev/qsd1] not completed after";
  ASSERT_TRUE(WaitFor([&] { return khost_log_count(still) >= 3; }));  // 90 s
  // Every 30 s of waiting: the lines give at least 30, 60 and 90 s (a late
  // wake-up of a loaded machine logs a later second, never an earlier one).
  const std::vector<unsigned long> waited = SecondsStillWaiting(Log(), std::string(still) + " ");
  ASSERT_GE(waited.size(), 3u) << Log();
  for (size_t i = 0; i < waited.size(); ++i) EXPECT_GE(waited[i], 30 * (i + 1)) << Log();
  EXPECT_EQ(0, qm_test_agent_error());
  EXPECT_EQ(1, Info(qmtest::Part1()).inc) << "the change was read back";
  EXPECT_EQ(1, khost_disk_release_held(disk_));
  ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs));
  ASSERT_TRUE(Take(&peer, &r, &got));
  EXPECT_EQ(0u, r.offset);
  EXPECT_TRUE(got == Peek(qmtest::kPart1Start * 512, 4096));
  EXPECT_TRUE(WaitFor([] { return Info(qmtest::Part1()).inc == 0; }));
  EXPECT_EQ(0, qm_test_agent_error());

  // Held again: the removal stops the waiting reader at once, and itself
  // waits only for the write to come back from the disk.
  ASSERT_TRUE(WaitFor([] { return Info(qmtest::Part1()).status == 3; }));
  khost_disk_set_completion(disk_, KHOST_COMPLETE_HELD_LATE, 0);
  khost_bio_result res2{};
  ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 65536, &copied[0], 4096, nullptr, 0, &res2));
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
  WriteP1(512, 512, 3);
  ASSERT_TRUE(WaitFor([&] { return khost_log_count(still) >= 4; }));
  std::thread remove([] { qm_test_monitor_remove(qmtest::Part1()); });
  EXPECT_TRUE(khost_log_wait("Reader for dev[/dev/qsd1] exit", qmtest::kEventWaitMs));
  EXPECT_EQ(1, khost_disk_release_held(disk_));
  remove.join();
  ASSERT_TRUE(khost_bio_wait(&res2, qmtest::kEventWaitMs));
  EXPECT_EQ(0, qm_test_device_count());
}

TEST_F(WriteHook, AFullQueueSwitchesTheDeviceToChangeRecordsAtOnce) {
  ASSERT_EQ(0, SetCacheMode(2));
  ASSERT_EQ(0, SetCacheSize(0x100001));
  ASSERT_NO_FATAL_FAILURE(KeepReaderAsleep());
  for (int i = 0; i < 257; ++i) WriteP1(4096ull * i, 4096, 1);  // fills the queue
  EXPECT_EQ(257, qm_test_queue_records());
  WriteP1(2 << 20, 4096, 2);  // does not wait: recorded as a change
  EXPECT_EQ(257, qm_test_queue_records());
  EXPECT_EQ(1, Info(qmtest::Part1()).mode);
  ASSERT_EQ(1u, Records(qmtest::Part1()).size());
  EXPECT_EQ(1, khost_log_count("mode switch:[caching data --> caching meta]"));
}

TEST_F(WriteHook, CompletionsChainOnceWithTheOriginalErrorAndPrivate) {
  for (int mode : {KHOST_COMPLETE_INLINE, KHOST_COMPLETE_THREAD}) {
    for (int fail = 0; fail < 2; ++fail) {
      khost_disk_set_completion(disk_, mode, 1000);
      if (fail) khost_disk_fail_io(disk_, 1, 1);
      std::string data = Pattern(4096, 3);
      khost_bio_result res{};
      ASSERT_EQ(0, khost_block_submit(qmtest::Part1(), KHOST_OP_WRITE, 0, &data[0], 4096, nullptr, 0, &res));
      ASSERT_TRUE(khost_bio_wait(&res, qmtest::kEventWaitMs));
      ASSERT_TRUE(WaitFor([&] { return Info(qmtest::Part1()).inflight == 0; }));
      EXPECT_EQ(1, res.calls);
      EXPECT_EQ(fail ? -5 : 0, res.error);
      EXPECT_EQ(1, res.private_ok);
    }
  }
  khost_disk_set_completion(disk_, KHOST_COMPLETE_INLINE, 0);
}

// What the allocator refuses in the request function: a change record is
// served from the reserve, so writes go on being recorded while the slab
// allocator fails; once the reserve is spent as well, the error is set once,
// the write still reaches the disk intact, and later writes pass unrecorded.
TEST_F(WriteHook, TheReserveRecordsWritesTheSlabAllocatorRefuses) {
  constexpr int kReserve = 256;
  ASSERT_EQ(0, qm_test_agent_error());
  khost_fail_always(KHOST_FAIL_KMALLOC, 1);
  for (int i = 0; i < kReserve; ++i) WriteP1(8192ull * i, 4096, static_cast<unsigned>(i));
  EXPECT_EQ(0, qm_test_agent_error()) << "a write was refused while the reserve lasted";
  EXPECT_EQ(kReserve, Info(qmtest::Part1()).inc);
  WriteP1(8192ull * kReserve, 4096, 7);
  khost_fail_always(KHOST_FAIL_KMALLOC, 0);
  EXPECT_EQ(9, qm_test_agent_error());
  EXPECT_EQ(kReserve, Info(qmtest::Part1()).inc);
  EXPECT_EQ(0, Info(qmtest::Part1()).inflight);
  WriteP1(65536, 4096, 5);
  EXPECT_EQ(kReserve, Info(qmtest::Part1()).inc);
  EXPECT_EQ(0, qm_test_queue_records());
}

// A data copy needs slab memory the write path may not get: the write is
// then recorded as a change (its data read back later), which loses nothing
// and is no error. Writes larger than the slab reliably grants in one piece
// (32 KiB with the record's head) are never copied.
TEST_F(WriteHook, ADataCopyWithoutMemoryIsRecordedAsAChange) {
  ASSERT_EQ(0, SetCacheMode(2));
  struct Case {
    const char* name;
    size_t bytes;
    int fail_nth;
  } cases[] = {{"4 KiB refused", 4096, 1}, {"8 KiB refused", 8192, 1}, {"28 KiB copied", 28672, 0},
               {"32 KiB too large to copy", 32768, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const int queued = qm_test_queue_records();
    khost_fail_nth(KHOST_FAIL_KMALLOC, c.fail_nth);
    WriteP1(4096, c.bytes, 4);
    khost_fail_nth(KHOST_FAIL_KMALLOC, 0);
    EXPECT_EQ(0, qm_test_agent_error());
    const bool copied = c.fail_nth == 0 && c.bytes < 32768;
    EXPECT_EQ(queued + (copied ? 1 : 0), qm_test_queue_records());
    auto recs = Records(qmtest::Part1());
    ASSERT_EQ(copied ? 0u : 1u, recs.size());
    if (!copied) {
      EXPECT_EQ(8u, recs[0].sector_offset);
      EXPECT_EQ(c.bytes / 512, recs[0].sector_len);
    }
    EXPECT_EQ(2, Info(qmtest::Part1()).mode);  // not a full queue: the device stays in data caching
  }
}

}  // namespace
