/*
 * Lays out message bodies and data records as little-endian bytes at fixed offsets and reads them
 * back. DecodeBody separates the head from the payload; the payload of a data message can then go
 * to DecodeRecord, the inverse of EncodeRecord. The decoders check only that the fixed head is
 * present, so comparing the length fields with the real size is left to the caller.
 */
#include "testkit/cdp_body.h"

#include <cstring>

namespace testkit {

namespace {

// Stores the low n bytes of v, lowest first; the caller has sized b. The value 0x1234 with n = 4
// becomes 34 12 00 00.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// A short body gives false and leaves *out untouched.
bool DecodeBody(const uint8_t* p, size_t n, Body* out) {
  if (n < kBodyHeadLen) return false;
  out->module_version = static_cast<uint32_t>(Get(p, 4));
  out->module_type = p[4];
  out->source = p[5];
  out->destination = p[6];
  out->operation_id = Get(p + 8, 8);
  out->module_body_len = static_cast<int32_t>(Get(p + 20, 4));
  out->type = static_cast<int32_t>(Get(p + 24, 4));
  out->len = static_cast<int32_t>(Get(p + 28, 4));
  out->payload.assign(reinterpret_cast<const char*>(p + kBodyHeadLen), n - kBodyHeadLen);
  return true;
}

// The length field comes from data.size(); r.data_len is ignored.
std::string EncodeRecord(const Record& r, const std::string& data) {
  std::vector<uint8_t> b(kRecordLen, 0);
  Put(b, 0, r.sequence_number, 8);
  std::memcpy(b.data() + 8, r.volume_name.data(), std::min(r.volume_name.size(), kRecordVolumeNameLen));
  Put(b, 264, r.md5, 8);
  Put(b, 272, r.timestamp, 8);
  Put(b, 280, r.offset, 8);
  Put(b, 288, static_cast<uint32_t>(r.task_id), 4);
  Put(b, 292, static_cast<uint32_t>(data.size()), 4);
  std::string out(reinterpret_cast<const char*>(b.data()), b.size());
  out += data;
  return out;
}

bool DecodeRecord(const uint8_t* p, size_t n, Record* out) {
  if (n < kRecordLen) return false;
  out->sequence_number = Get(p, 8);
  // A name that fills its field has no zero byte, so the scan is bounded by the field length as
  // well.
  size_t name_len = 0;
  while (name_len < kRecordVolumeNameLen && p[8 + name_len] != 0) ++name_len;
  out->volume_name.assign(reinterpret_cast<const char*>(p + 8), name_len);
  out->md5 = Get(p + 264, 8);
  out->timestamp = Get(p + 272, 8);
  out->offset = Get(p + 280, 8);
  out->task_id = static_cast<int32_t>(Get(p + 288, 4));
  out->data_len = static_cast<int32_t>(Get(p + 292, 4));
  return true;
}

// extra_members is raw JSON without a leading comma, such as "a":"b".
std::string AckJson(uint64_t sequence, int error_code, const std::string& extra_members) {
  std::string out = "{\"sequence\":\"" + std::to_string(sequence) + "\",\"error_code\":\"" +
                    std::to_string(error_code) + "\",\"operation_id\":\"-1\",\"data\":\"\"";
  if (!extra_members.empty()) out += "," + extra_members;
  out += "}";
  return out;
}

}  // namespace testkit
