// The body of a packet as the data server reads it: the module and message
// headers field by field (EncodeBody and the message types are those of the
// control server), and the 296-byte data record at the head of a type-4
// payload. Hand-written offsets and little-endian stores, sharing no code
// with the agent.
#ifndef TESTKIT_CDP_BODY_H
#define TESTKIT_CDP_BODY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/control_server.h"

namespace testkit {

constexpr size_t kRecordLen = 296;
constexpr size_t kRecordVolumeNameLen = 256;
constexpr uint8_t kSourceDataServer = 10;

// Module header: module_version u32 @0, module_type u8 @4, source u8 @5,
// destination u8 @6, reserved @7, operation_id u64 @8, reserved i32 @16,
// body_len i32 @20 (8 + payload length). Message header: type i32 @24,
// len i32 @28. Payload @32.
struct Body {
  uint32_t module_version = 1;
  uint8_t module_type = 8;
  uint8_t source = 10;  // the data server
  uint8_t destination = 0;
  uint64_t operation_id = 0;
  int32_t module_body_len = 0;
  int32_t type = 0;
  int32_t len = 0;
  std::string payload;
};

// Every field of the headers. False when shorter than 32 bytes. Unlike the
// control server's form, the payload is the bytes after the headers whatever
// the headers claim; the caller checks the lengths.
bool DecodeBody(const uint8_t* p, size_t n, Body* out);

// sequence_number u64 @0, volume_name char[256] @8, md5 u64 @264,
// timestamp u64 @272, offset u64 @280, task_id i32 @288, data_len i32 @292.
struct Record {
  uint64_t sequence_number = 0;
  std::string volume_name;
  uint64_t md5 = 0;
  uint64_t timestamp = 0;
  uint64_t offset = 0;
  int32_t task_id = 0;
  int32_t data_len = 0;
};

// The record head followed by `data`; data_len is data's size.
std::string EncodeRecord(const Record& r, const std::string& data);
// Reads the 296-byte head; false when fewer bytes are given.
bool DecodeRecord(const uint8_t* p, size_t n, Record* out);

// The acknowledgement text a server sends: numbers as decimal strings, as the
// agent's messages carry them, plus any extra members given as JSON text
// (for example "\"partition_info\":\"...\"").
std::string AckJson(uint64_t sequence, int error_code, const std::string& extra_members = "");

}  // namespace testkit

#endif  // TESTKIT_CDP_BODY_H
