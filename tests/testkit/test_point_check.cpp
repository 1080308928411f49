// The after-the-fact consistency-point check the real-kernel step relies on:
// a replica that is no state the writers passed through must fail it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/stale_loop_devices.h"
#include "testkit/point_check.h"

namespace {

std::string Sector(unsigned writer, uint64_t no, uint64_t sector) {
  std::string s = "QMW1 " + std::to_string(writer) + " " + std::to_string(no) + " " + std::to_string(sector) + " ";
  s.resize(512, 'x');
  return s;
}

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

}  // namespace
