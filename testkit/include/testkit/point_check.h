// Consistency points checked after the fact: the change records a data
// server applied, saved in order, against the writes of sequential writers
// whose sectors say which write they came from.
//
// Sector tag: each sector a checked writer writes begins with the text
//   "QMW1 <writer> <write number> <sector> "
// (writer: a number unique to that writer over the whole run, so sectors
// left by earlier runs on the same disk are not taken for its writes; sector
// counted from the start of the volume). A writer's log has one line
//   "write <number> <first sector> <sectors> <checked 0|1>"
// per completed write, in order; only writes marked 1 (made after the full
// copy had ended, so none of them can be in the copy) are checked. Every
// other content of a sector (the copy's, an unchecked write's) counts as
// older than the sector's first checked write.
//
// At each record with a time stamp, the replica must be, for every writer,
// the state after some prefix of its checked writes, with at most the next
// write applied in part (a write in flight is a state the disk passes
// through). Writers must write disjoint sectors; the order between writers
// is not checked.
#ifndef TESTKIT_POINT_CHECK_H
#define TESTKIT_POINT_CHECK_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testkit {

// One saved change record: its header then its data.
//   u64 offset, u32 length, u64 timestamp (little-endian), then length bytes.
bool AppendSavedRecord(std::FILE* out, uint64_t offset, uint32_t length, uint64_t timestamp, const char* data);

struct PointCheckResult {
  bool ok = false;
  int records = 0;
  int points = 0;           // records with a time stamp, each checked
  int checked_writes = 0;   // over all writers
  std::string error;        // the first fault, or why the check could not run
};

struct WriterLog {
  unsigned id;       // the writer number its tags carry
  std::string path;
};
PointCheckResult CheckSavedPoints(const std::string& records_file, const std::vector<WriterLog>& writer_logs);

// The same for writers at once over shared sectors, whose log lines carry
// two more fields, the moments the write was issued and had completed, on a
// clock all writers read (whole ticks, read before the write began and after
// it returned): "write <number> <first> <sectors> <checked> <issued> <done>".
// Every write of these writers must be checked (they begin once the copy has
// ended). At each record with a time stamp there must be a moment t such
// that every sector holds a write issued before t, and no write to it issued
// after that write completed has itself completed before t (anything else in
// a sector counts as older than all of its writes). Writes in flight
// together may land in either order, sector by sector.
PointCheckResult CheckSharedPoints(const std::string& records_file, const std::vector<WriterLog>& writer_logs);

}  // namespace testkit

#endif  // TESTKIT_POINT_CHECK_H
