/*
 * Checks that a saved stream of replicated writes passes through states its writers could really
 * have left. AppendSavedRecord produces the stream; the two checkers first load the writers' logs,
 * then replay the records through ReadSavedRecords, tracking which tagged write each sector holds.
 * A record with a non-zero time stamp is a consistency point, tested after its data is applied.
 * CheckSavedPoints judges each writer alone by write order, while CheckSharedPoints compares issue
 * and completion times across writers that may share sectors. The first fault ends the replay and
 * is described in the result's error.
 */
#include "testkit/point_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>

namespace testkit {

namespace {

constexpr uint64_t kSector = 512;
// Stands for no upper limit, since any real bound is smaller.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

void PutLE(std::string* s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetLE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct Writer {
  // For each sector, the checked writes that touched it, in order.
  std::map<uint64_t, std::vector<uint64_t>> touched;
  uint64_t writes = 0;
  unsigned id = 0;
};

// The writer and write a sector's tag names, when it names a checked write
// of that sector.
bool Tag(const char* bytes, uint64_t sector, unsigned* writer, uint64_t* no) {
  if (std::memcmp(bytes, "QMW1 ", 5) != 0) return false;
  char text[64];
  // Copied and terminated so that sscanf can't run past the data. The sector number is compared
  // afterwards, so a block that landed at another sector's place is not taken as that sector's
  // write.
  std::memcpy(text, bytes, sizeof(text) - 1);
  text[sizeof(text) - 1] = '\0';
  unsigned w = 0;
  unsigned long long n = 0, s = 0;
  if (std::sscanf(text + 5, "%u %llu %llu ", &w, &n, &s) != 3 || s != sector) return false;
  *writer = w;
  *no = n;
  return true;
}

// Reads the saved records in order and hands each to on_record (offset,
// length, time stamp, data); false with res->error set when the file is
// unreadable, malformed, or on_record says so.
template <typename OnRecord>
bool ReadSavedRecords(const std::string& records_file, PointCheckResult* res, OnRecord on_record) {
  std::ifstream in(records_file, std::ios::binary);
  if (!in) {
    res->error = "cannot read " + records_file;
    return false;
  }
  std::vector<char> data;
  unsigned char head[20];
  // The header is 8 bytes of offset, 4 of length and 8 of time stamp, as AppendSavedRecord writes
  // them.
  while (in.read(reinterpret_cast<char*>(head), sizeof(head))) {
    const uint64_t offset = GetLE(head, 8);
    const uint64_t length = GetLE(head + 8, 4);
    const uint64_t timestamp = GetLE(head + 12, 8);
    // Tested before the buffer is resized, so a damaged length can't cause a huge allocation.
    // Exactly 67108864 bytes still passes.
    if (length > (64u << 20)) {
      res->error = "record " + std::to_string(res->records + 1) + " claims " + std::to_string(length) + " bytes";
      return false;
    }
    data.resize(length);
    if (length > 0 && !in.read(data.data(), static_cast<std::streamsize>(length))) {
      res->error = "the saved records end inside record " + std::to_string(res->records + 1);
      return false;
    }
    // Counted once the data has been read whole, which is why the messages above add 1 and the one
    // below doesn't.
    ++res->records;
    if (offset % kSector != 0 || length % kSector != 0) {
      res->error = "record " + std::to_string(res->records) + " is not whole sectors";
      return false;
    }
    if (!on_record(offset, length, timestamp, data.data())) return false;
  }
  // A clean end reads 0 bytes of the next header; 1 to 19 mean it was cut off.
  if (in.gcount() != 0) {
    res->error = "the saved records end inside a record header";
    return false;
  }
  return true;
}

}  // namespace

// Flushes after each record and returns false on any short write, which may leave a partial record
// at the end of the file.
bool AppendSavedRecord(std::FILE* out, uint64_t offset, uint32_t length, uint64_t timestamp, const char* data) {
  std::string head;
  PutLE(&head, offset, 8);
  PutLE(&head, length, 4);
  PutLE(&head, timestamp, 8);
  return std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
         (length == 0 || std::fwrite(data, 1, length, out) == length) && std::fflush(out) == 0;
}

PointCheckResult CheckSavedPoints(const std::string& records_file, const std::vector<WriterLog>& writer_logs) {
  PointCheckResult res;
  std::vector<Writer> writers(writer_logs.size());
  for (size_t i = 0; i < writer_logs.size(); ++i) {
    writers[i].id = writer_logs[i].id;
    std::ifstream in(writer_logs[i].path);
    if (!in) {
      res.error = "cannot read " + writer_logs[i].path;
      return res;
    }
    std::string line;
    uint64_t expected = 1;
    // Lines whose first word isn't "write" are skipped. Write lines must be numbered 1, 2, 3
    // without gaps, because the bounds below treat n - 1 as the count of writes before write n.
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string word;
      uint64_t no = 0, first = 0, count = 0;
      int checked = 0;
      if (!(f >> word) || word != "write") continue;
      if (!(f >> no >> first >> count >> checked) || no != expected) {
        res.error = writer_logs[i].path + ": unreadable or out-of-order line: " + line;
        return res;
      }
      ++expected;
      // An unchecked write uses up its number but is left out of touched, so a sector holding it
      // is treated as unknown.
      if (!checked) continue;
      ++writers[i].writes;
      ++res.checked_writes;
      for (uint64_t s = first; s < first + count; ++s) writers[i].touched[s].push_back(no);
    }
  }
  // The version each checked sector holds: its writer's write number, or 0
  // for anything older than its first checked write.
  std::unordered_map<uint64_t, uint64_t> version;
  auto on_record = [&](uint64_t offset, uint64_t length, uint64_t timestamp, const char* data) {
    for (uint64_t s = offset / kSector; s < (offset + length) / kSector; ++s) {
      unsigned w = 0;
      uint64_t no = 0;
      const char* bytes = data + (s * kSector - offset);
      size_t k = 0;
      if (Tag(bytes, s, &w, &no)) {
        while (k < writers.size() && writers[k].id != w) ++k;
      }
      // Without a valid tag k is still 0, so the tag is tested again here. Foreign or untagged
      // data makes the sector count as older than its first checked write.
      if (k == writers.size() || !Tag(bytes, s, &w, &no)) {
        version.erase(s);
        continue;
      }
      auto t = writers[k].touched.find(s);
      if (t == writers[k].touched.end() ||
          std::find(t->second.begin(), t->second.end(), no) == t->second.end()) {
        version.erase(s);  // an unchecked write of that writer
        continue;
      }
      version[s] = no;
    }
    // Data without a time stamp updates the sectors but is not a point to check.
    if (timestamp == 0) return true;
    ++res.points;
    for (size_t w = 0; w < writers.size(); ++w) {
      // The prefixes a of this writer's writes the replica can be: its
      // sector holding write n allows a from n - 1 (n in flight) up to the
      // write before the sector's next one.
      uint64_t lo = 0, hi = kNone, lo_sector = 0, hi_sector = 0;
      // Take a sector touched by writes 2 and 5. Unknown, it allows 0 to 1 writes done; holding 2,
      // it allows 1 to 4; holding 5, at least 4. The strictest bounds over the writer's sectors
      // are kept.
      for (const auto& t : writers[w].touched) {
        const std::vector<uint64_t>& v = t.second;
        auto it = version.find(t.first);
        uint64_t from = 0, to;
        if (it == version.end()) {
          to = v.front() - 1;
        } else {
          // Always found, as version stores only numbers taken from this sector's list.
          auto at = std::find(v.begin(), v.end(), it->second);
          from = *at - 1;
          to = at + 1 == v.end() ? kNone : *(at + 1) - 1;
        }
        if (from > lo) lo = from, lo_sector = t.first;
        if (to < hi) hi = to, hi_sector = t.first;
      }
      // If one sector holds write 5, at least 4 are done; if another, touched by 2 and 3, still
      // holds 2, at most 2 are. No prefix fits both.
      if (lo > hi) {
        std::ostringstream why;
        why << "at record " << res.records << " (a consistency point), writer " << writers[w].id
            << ": no prefix of its writes fits: sector " << lo_sector << " needs at least " << lo
            << " writes done, sector " << hi_sector << " at most " << hi;
        res.error = why.str();
        return false;
      }
    }
    return true;
  };
  // Also true when the stream held no consistency point; points tells the cases apart.
  res.ok = ReadSavedRecords(records_file, &res, on_record);
  return res;
}

// Works from times because write numbers don't order different writers. Every logged write must be
// checked and carry its issue and completion times.
PointCheckResult CheckSharedPoints(const std::string& records_file, const std::vector<WriterLog>& writer_logs) {
  PointCheckResult res;
  struct Write {
    uint64_t issued, done;
  };
  // Each writer's writes by number, and for each sector the writes that
  // touched it (writer index, number).
  std::vector<std::vector<Write>> writes(writer_logs.size());
  std::map<uint64_t, std::vector<std::pair<size_t, uint64_t>>> touched;
  for (size_t i = 0; i < writer_logs.size(); ++i) {
    std::ifstream in(writer_logs[i].path);
    if (!in) {
      res.error = "cannot read " + writer_logs[i].path;
      return res;
    }
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string word;
      uint64_t no = 0, first = 0, count = 0, issued = 0, done = 0;
      int checked = 0;
      if (!(f >> word) || word != "write") continue;
      if (!(f >> no >> first >> count >> checked >> issued >> done) || no != writes[i].size() + 1 ||
          done < issued) {
        res.error = writer_logs[i].path + ": unreadable or out-of-order line: " + line;
        return res;
      }
      if (!checked) {
        res.error = writer_logs[i].path + ": a write that is not checked: " + line;
        return res;
      }
      writes[i].push_back({issued, done});
      ++res.checked_writes;
      for (uint64_t s = first; s < first + count; ++s) touched[s].emplace_back(i, no);
    }
  }
  // The write each touched sector holds (writer index, number); absent for
  // anything older.
  std::unordered_map<uint64_t, std::pair<size_t, uint64_t>> version;
  auto on_record = [&](uint64_t offset, uint64_t length, uint64_t timestamp, const char* data) {
    for (uint64_t s = offset / kSector; s < (offset + length) / kSector; ++s) {
      auto t = touched.find(s);
      if (t == touched.end()) continue;
      unsigned id = 0;
      uint64_t no = 0;
      // One past the last writer means no known writer, and such data makes the sector count as
      // old.
      size_t k = writer_logs.size();
      if (Tag(data + (s * kSector - offset), s, &id, &no)) {
        k = 0;
        while (k < writer_logs.size() && writer_logs[k].id != id) ++k;
      }
      const std::pair<size_t, uint64_t> v(k, no);
      if (k < writer_logs.size() && std::find(t->second.begin(), t->second.end(), v) != t->second.end()) {
        version[s] = v;
      } else {
        version.erase(s);
      }
    }
    if (timestamp == 0) return true;
    ++res.points;
    // t must come after lo (an issue) and before hi (a completion); the
    // clock's ticks are coarse, so only lo > hi is a fault.
    uint64_t lo = 0, hi = kNone, lo_sector = 0, hi_sector = 0;
    for (const auto& t : touched) {
      auto it = version.find(t.first);
      // Write numbers start at 1 and the vector at 0, hence the subtraction.
      const Write* held = it == version.end() ? nullptr : &writes[it->second.first][it->second.second - 1];
      if (held && held->issued > lo) lo = held->issued, lo_sector = t.first;
      for (const auto& w : t.second) {
        if (it != version.end() && w == it->second) continue;
        const Write& other = writes[w.first][w.second - 1];
        // A write that overlapped the held one may have landed before it, so it proves nothing.
        // With a held write at 10 to 20, one issued at 15 is passed over, while one at 30 to 40
        // sets hi to 40. A sector holding nothing known is bounded by all its writes.
        if ((!held || other.issued > held->done) && other.done < hi) hi = other.done, hi_sector = t.first;
      }
    }
    // With hi at 40, another sector holding a write issued at 50 fails: that write began after the
    // missing one had completed.
    if (lo > hi) {
      std::ostringstream why;
      why << "at record " << res.records << " (a consistency point): sector " << lo_sector
          << " holds a write issued at " << lo << ", sector " << hi_sector
          << " does not hold a later write that had completed at " << hi;
      res.error = why.str();
      return false;
    }
    return true;
  };
  res.ok = ReadSavedRecords(records_file, &res, on_record);
  return res;
}

}  // namespace testkit
