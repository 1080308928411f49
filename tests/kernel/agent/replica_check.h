// The replica checks of the end-to-end tests: the writes of a workload in
// the order they completed, which of them touched each sector, and whether
// an image equals the device as it was after some prefix of those writes.
#ifndef TESTS_KERNEL_AGENT_REPLICA_CHECK_H
#define TESTS_KERNEL_AGENT_REPLICA_CHECK_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qmtest {

constexpr size_t kSectorBytes = 512;

// Names the version a sector holds: the number of the write that left it
// (from 1), 0 for the device's first contents, -1 when it is no version at
// all (torn, or foreign bytes). Each workload writes sectors that say which
// write they came from.
using SectorVersion = std::function<int64_t(uint64_t sector, const char* bytes)>;

// A sector of write no, as the workloads write them: its number, its
// sector, and bytes derived from both.
inline void FillSector(char* s, uint32_t no, uint64_t sector) {
  std::memcpy(s, &no, 4);
  std::memcpy(s + 4, &sector, 8);
  for (size_t i = 12; i < kSectorBytes; ++i) s[i] = static_cast<char>(no * 31 + sector * 17 + i);
}

// The write a sector filled so holds (0: never written), -1 for torn or
// foreign bytes.
inline int64_t VersionOf(uint64_t sector, const char* bytes) {
  uint32_t no;
  std::memcpy(&no, bytes, 4);
  char want[kSectorBytes];
  if (no == 0) {
    std::memset(want, 0, kSectorBytes);
  } else {
    FillSector(want, no, sector);
  }
  return std::memcmp(want, bytes, kSectorBytes) == 0 ? no : -1;
}

// The writes so far, numbered from 1 in the order they completed.
class History {
 public:
  uint32_t Add(uint64_t off, uint32_t len) {
    std::lock_guard<std::mutex> l(mu_);
    ++writes_;
    const uint32_t no = writes_;
    for (uint64_t s = off / kSectorBytes; s < (off + len) / kSectorBytes; ++s) touched_[s].push_back(no);
    return no;
  }
  uint32_t Writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  // Empty when the image equals the device after some prefix of the writes
  // (over the sectors any write touched); otherwise what is wrong.
  std::string PrefixConsistent(const std::string& image, const SectorVersion& version) const {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t lo = 0, hi = writes_;
    for (const auto& t : touched_) {
      const uint64_t s = t.first;
      const std::vector<uint32_t>& v = t.second;
      if ((s + 1) * kSectorBytes > image.size()) return "the image ends before sector " + std::to_string(s);
      const int64_t no = version(s, &image[s * kSectorBytes]);
      if (no < 0) return "sector " + std::to_string(s) + " is torn or holds foreign bytes";
      if (no == 0) {
        hi = std::min<uint64_t>(hi, v.front() - 1);
        continue;
      }
      auto it = std::find(v.begin(), v.end(), static_cast<uint32_t>(no));
      if (it == v.end()) return "sector " + std::to_string(s) + " holds no version of its writes";
      lo = std::max<uint64_t>(lo, static_cast<uint64_t>(no));
      if (it + 1 != v.end()) hi = std::min<uint64_t>(hi, *(it + 1) - 1);
    }
    if (lo > hi)
      return "no prefix of the writes fits: needs at least " + std::to_string(lo) + " and at most " +
             std::to_string(hi);
    return std::string();
  }

 private:
  mutable std::mutex mu_;
  uint32_t writes_ = 0;
  std::map<uint64_t, std::vector<uint32_t>> touched_;
};

}  // namespace qmtest

#endif  // TESTS_KERNEL_AGENT_REPLICA_CHECK_H
