// The after-the-fact consistency-point check the real-kernel step relies on:
// a replica that is no state the writers passed through must fail it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "storage/stale_loop_devices.h"
#include "testkit/point_check.h"

namespace {

// Writes writer logs and saved-record files into a scratch folder and checks which sector contents
// CheckSavedPoints and CheckSharedPoints accept as a state the writers passed through. A sector
// filled by a writer names its writer, write number and sector in text, padded to 512 bytes, while
// a sector of 'r' bytes stands for older content. The fixture makes the folder and two logs before
// each test, and Run turns a table row into the records file and checks it.
std::string Sector(unsigned writer, uint64_t no, uint64_t sector) {
  std::string s = "QMW1 " + std::to_string(writer) + " " + std::to_string(no) + " " + std::to_string(sector) + " ";
  s.resize(512, 'x');
  return s;
}

// The length of versions sets the record's size: {1, {2, 2}, 6} puts write 2 on sectors 1 and 2,
// which is 1024 bytes at byte offset 512. A timestamp of 0 leaves the record unstamped.
struct Rec {
  uint64_t sector;
  std::vector<uint64_t> versions;  // one per sector; 0: foreign (older) bytes
  uint64_t timestamp;
};

struct Case {
  const char* name;
  std::vector<Rec> records;
  bool ok;
};

class PointCheck : public ::testing::Test {
 protected:
  static constexpr const char* kPrefix = "/tmp/point-check-";
  void SetUp() override {
    // Named with the process id: a killed run's folders go with the next run.
    looptest::RemoveStaleScratchDirs(kPrefix);
    // mkdtemp replaces the six X's in place, so it needs a writable buffer. dir_ is set only once
    // the folder exists; if this step fails, TearDown runs rm -rf without an operand and removes
    // nothing.
    std::string dir = looptest::OwnPrefix(kPrefix) + "XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&dir[0]));
    dir_ = dir;
    // Writer 17: write 1 on sectors 0-1, 2 on 1-2, 3 on 0, unchecked 4 on 5; writer 23: write 1 on 10.
    Put(dir_ + "/w17", "write 1 0 2 1\nwrite 2 1 2 1\nwrite 3 0 1 1\nwrite 4 5 1 0\n");
    Put(dir_ + "/w23", "write 1 10 1 1\n");
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  static void Put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  testkit::PointCheckResult Run(const std::vector<Rec>& records) {
    FILE* f = std::fopen((dir_ + "/records").c_str(), "wb");
    EXPECT_NE(nullptr, f);
    for (const Rec& r : records) {
      std::string data;
      for (size_t i = 0; i < r.versions.size(); ++i) {
        const uint64_t s = r.sector + i;
        const unsigned w = s >= 10 ? 23 : 17;
        data += r.versions[i] ? Sector(w, r.versions[i], s) : std::string(512, 'r');
      }
      EXPECT_TRUE(testkit::AppendSavedRecord(f, r.sector * 512, static_cast<uint32_t>(data.size()), r.timestamp,
                                             data.data()));
    }
    std::fclose(f);
    return testkit::CheckSavedPoints(dir_ + "/records", {{17, dir_ + "/w17"}, {23, dir_ + "/w23"}});
  }
  std::string dir_;
};

TEST_F(PointCheck, TellsStatesTheWritersPassedThroughFromOthers) {
  // Records land one over another in the order listed. In the third row sector 1 goes 2, 1, 2 and
  // passes on its last content, whereas the sixth row leaves sector 1 at write 1 after write 2 had
  // reached it. The second row passes because write 2, the latest one seen, may have landed on
  // sector 2 alone.
  const std::vector<Case> cases = {
      {"writes in order, stamped after each", {{0, {1, 1}, 5}, {1, {2, 2}, 6}, {0, {3}, 7}, {10, {1}, 8}}, true},
      {"a write in flight shows in part", {{0, {1, 1}, 0}, {2, {2}, 9}}, true},
      {"an unstamped record may be behind", {{1, {2, 2}, 0}, {0, {1, 1}, 0}, {0, {3, 2}, 9}}, true},
      {"write 3 without write 2 under it", {{0, {3, 0}, 9}}, false},
      {"write 3 while write 1 still lacks", {{0, {3}, 0}, {2, {0}, 0}, {1, {0}, 9}}, false},
      {"write 2 overwritten by the older write 1", {{1, {2, 2}, 0}, {0, {3, 1}, 9}}, false},
      {"an unchecked write's sector is older content", {{5, {4}, 0}, {0, {1, 1}, 9}}, true},
      {"a sector of another run is older content", {{0, {0, 0}, 9}}, true},
  };
  for (const Case& c : cases) {
    const testkit::PointCheckResult r = Run(c.records);
    EXPECT_EQ(c.ok, r.ok) << c.name << ": " << r.error;
    // Three writes of writer 17 and one of writer 23 end in 1 in the logs; write 4 ends in 0 and
    // is not counted.
    EXPECT_EQ(4, r.checked_writes) << c.name;
    EXPECT_EQ(static_cast<int>(c.records.size()), r.records) << c.name;
  }
}

TEST_F(PointCheck, UnreadableInputFails) {
  Put(dir_ + "/w17", "write 2 0 1 1\n");
  EXPECT_FALSE(Run({{0, {1}, 5}}).ok) << "a log that skips a write";
  EXPECT_FALSE(testkit::CheckSavedPoints(dir_ + "/none", {{17, dir_ + "/w23"}}).ok);
  Put(dir_ + "/records", std::string(30, 'z'));
  EXPECT_FALSE(testkit::CheckSavedPoints(dir_ + "/records", {{23, dir_ + "/w23"}}).ok) << "a cut record";
}

// Writers at once over shared sectors, their writes placed in time: writer
// 31's write 1 (sectors 0-1, issued 10, done 20) and writer 37's write 1
// (sectors 1-2, 15 to 25) were in flight together; 31's write 2 (sector 0,
// 50 to 60) and 37's write 2 (sector 2, 70 to 80) came after both.
TEST_F(PointCheck, SharedSectorsAllowEitherOrderOnlyForWritesInFlightTogether) {
  Put(dir_ + "/w31", "write 1 0 2 1 10 20\nwrite 2 0 1 1 50 60\n");
  Put(dir_ + "/w37", "write 1 1 2 1 15 25\nwrite 2 2 1 1 70 80\n");
  using V = std::pair<unsigned, uint64_t>;  // writer, write; writer 0: older bytes
  // The writer is named beside the write because both writers meet on sector 1. In Rec the sector
  // number alone decides it: 10 and up is writer 23.
  struct SharedCase {
    const char* name;
    std::vector<V> sectors;  // one stamped record over sectors 0-2
    bool ok;
  };
  // In the sixth row 37's write 2 began at 70, after 31's write 2 was done at 60, so sector 0 may
  // no longer show 31's write 1. In the seventh, 31's write 1 was done at 20, so sector 0 cannot
  // still hold older bytes.
  const std::vector<SharedCase> cases = {
      {"nothing written yet", {{0, 0}, {0, 0}, {0, 0}}, true},
      {"31 over 37 where both wrote", {{31, 1}, {31, 1}, {37, 1}}, true},
      {"37 over 31 where both wrote", {{31, 1}, {37, 1}, {37, 1}}, true},
      {"a write in flight shows in part", {{31, 1}, {0, 0}, {0, 0}}, true},
      {"the last writes, 37's write 1 the last on sector 1", {{31, 2}, {37, 1}, {37, 2}}, true},
      {"37's write 2 without 31's write 2, done before it began", {{31, 1}, {31, 1}, {37, 2}}, false},
      {"older bytes under a write begun after they were overwritten", {{0, 0}, {37, 1}, {37, 2}}, false},
  };
  for (const SharedCase& c : cases) {
    std::string data;
    for (size_t i = 0; i < c.sectors.size(); ++i)
      data += c.sectors[i].first ? Sector(c.sectors[i].first, c.sectors[i].second, i) : std::string(512, 'r');
    FILE* f = std::fopen((dir_ + "/records").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(testkit::AppendSavedRecord(f, 0, static_cast<uint32_t>(data.size()), 9, data.data()));
    std::fclose(f);
    const testkit::PointCheckResult r =
        testkit::CheckSharedPoints(dir_ + "/records", {{31, dir_ + "/w31"}, {37, dir_ + "/w37"}});
    EXPECT_EQ(c.ok, r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(4, r.checked_writes) << c.name;
    // The single record carries stamp 9, which makes it the one point to check.
    EXPECT_EQ(1, r.points) << c.name;
  }
  // The shared check needs every write's times.
  Put(dir_ + "/w37", "write 1 1 2 1\n");
  EXPECT_FALSE(testkit::CheckSharedPoints(dir_ + "/records", {{31, dir_ + "/w31"}, {37, dir_ + "/w37"}}).ok);
}

}  // namespace
