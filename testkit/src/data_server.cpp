/*
 * Plays the data server: it stores full copies and change streams as volume images and serves
 * stored images back for recovery. The Loop thread takes packets from server_; Handle checks and
 * records them, then answers requests, while HandleRecord writes data. Changes to a volume can be
 * held until its copy ends, when EndVolume applies them in arrival order. With discard_records,
 * well-formed copy records are counted on the connection's reading thread and never reach Loop.
 * State shared with tests and reading threads is under mu_, which is released before sending and
 * before calling the test's callbacks.
 */
#include "testkit/data_server.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <cstdio>
#include <cstring>
#include <memory>

namespace testkit {

namespace {

// Bounds the time Loop needs to notice stop_ when no packet comes.
constexpr int kPollMs = 20;

// A volume name as one file name inside a directory.
std::string FileName(const std::string& name) {
  // Keeps the name inside its directory: /dev/sda1 becomes _dev_sda1, .. becomes _. and an empty
  // name becomes _.
  std::string out = name.empty() ? "_" : name;
  for (char& ch : out) {
    if (ch == '/') ch = '_';
  }
  if (out[0] == '.') out[0] = '_';
  return out;
}

// Exceptions from the parser count as a parse failure. Requiring an object lets callers look up
// members by name without a further check.
bool ParseJson(const std::string& text, Json::Value* root) {
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), root, &errors) && root->isObject();
  } catch (...) {
    return false;
  }
}

// A member that the agent writes as a decimal string (readers also take a
// number).
std::string Member(const Json::Value& root, const char* key) {
  // A missing member reads as null and so ends as an empty string.
  const Json::Value& v = root[key];
  if (v.isString()) return v.asString();
  // Unsigned is tried first so that values above the signed 64-bit range survive; negative ones
  // take the signed branch.
  if (v.isIntegral()) return v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
  return std::string();
}

}  // namespace

DataServer::DataServer() {}

DataServer::~DataServer() { Stop(); }

// Clears the results of an earlier run but not script_, so answers scripted before Start stay in
// force.
bool DataServer::Start(const Options& options) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
    volume_bytes_.clear();
    records_ = separators_ = served_ = errors_ = volumes_served_ = 0;
    change_records_ = held_records_ = change_connection_ = 0;
    links_.clear();
    volumes_.clear();
    last_error_.clear();
    backup_partition_info_.clear();
  }
  late_payload_.clear();
  opts_ = options;
  TestServer::Options t;
  t.bind_ip = options.bind_ip;
  t.port = options.port;
  t.encrypt = options.encrypt;
  t.key_text = options.key_text;
  t.packet_magic = options.packet_magic;
  t.answer_heartbeats = false;
  t.max_body = 1048520;  // the largest body either side of a data link takes
  t.max_read_bytes_per_second = options.max_read_bytes_per_second;
  // This callback runs on a connection's reading thread, not on Loop, which is why DiscardRecord
  // takes mu_ for everything it changes.
  if (options.discard_records) {
    t.take_body = [this](int connection, const Header&, const uint8_t* body, size_t len) {
      return DiscardRecord(connection, body, len);
    };
  }
  if (!server_.Start(t)) return false;
  stop_ = false;
  thread_ = std::thread(&DataServer::Loop, this);
  return true;
}

// Loop is joined first because it sends through server_. The image descriptors are closed last,
// when no thread is left that could write to them; stop_ also ends a Serve in progress between two
// records.
void DataServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  server_.Stop();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& f : image_fds_) close(f.second);
  image_fds_.clear();
}

// The entry stays in force for each later request of this kind until it is replaced.
void DataServer::Script(Request request, AckMode mode, int error_code) {
  std::lock_guard<std::mutex> lock(mu_);
  script_[request] = std::make_pair(mode, error_code);
}

void DataServer::Loop() {
  while (!stop_) {
    Packet p;
    if (server_.WaitPacket(&p, kPollMs)) Handle(p);
  }
}

// Counts and reports the fault but leaves the connection open, so later packets are still handled.
void DataServer::Error(const std::string& text) {
  std::fprintf(stderr, "[testkit] data server: protocol error: %s\n", text.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  ++errors_;
  last_error_ = text;
  cv_.notify_all();
}

// Checks the lengths from the outside in before it trusts the payload. A 5-byte payload needs a
// message length of 5, a module length of 13 and a body of kBodyHeadLen + 5 bytes.
void DataServer::Handle(const Packet& p) {
  Body b;
  if (!DecodeBody(p.body.data(), p.body.size(), &b)) {
    Error("body of " + std::to_string(p.body.size()) + " bytes");
    return;
  }
  // The sign is tested first, since a negative length cast to size_t would become a huge number.
  if (b.len < 0 || kBodyHeadLen + static_cast<size_t>(b.len) != p.body.size()) {
    Error("message length " + std::to_string(b.len) + " in a body of " + std::to_string(p.body.size()) +
          " bytes");
    return;
  }
  if (b.module_body_len != 8 + b.len) {
    Error("module header length " + std::to_string(b.module_body_len) + " for a payload of " +
          std::to_string(b.len) + " bytes");
    return;
  }
  if (b.type == kMsgData) {
    HandleRecord(p.connection, b);
    return;
  }
  if (b.type != kMsgHandshake && b.type != kMsgControl && b.type != kMsgAck) {
    Error("message type " + std::to_string(b.type));
    return;
  }
  Json::Value root;
  if (!ParseJson(b.payload, &root)) {
    Error("type " + std::to_string(b.type) + " payload is not a JSON object");
    return;
  }
  Message m;
  m.connection = p.connection;
  m.magic = p.header.magic;
  m.packet_seq = p.header.seq;
  m.flags = p.header.flags;
  m.type = b.type;
  m.json = b.payload;
  if (b.type == kMsgControl) m.control_code = Member(root, "control_code");
  // A missing sequence reads as 0, and the ack then carries 0.
  m.sequence = std::strtoull(Member(root, "sequence").c_str(), nullptr, 10);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the request is answered, so a client's reaction to the ack cannot come
    // before the entry in messages_.
    messages_.push_back(m);
  }
  cv_.notify_all();

  // Acks and unknown control codes match no branch below; they are recorded and get no answer.
  if (b.type == kMsgHandshake) {
    Answer(p.connection, Request::Handshake, m.sequence, "");
  } else if (m.control_code == "1") {
    std::vector<std::string> volumes;
    const Json::Value& list = root["volumes"];
    if (list.isArray()) {
      for (const Json::Value& v : list) {
        if (v.isObject() && v["vol_name"].isString()) volumes.push_back(v["vol_name"].asString());
      }
    }
    // The link is registered before the ack goes out, because the records that follow the ack are
    // classed by it.
    StartLink(p.connection, root["kernel_link"].isBool() && root["kernel_link"].asBool(), volumes);
    std::string document = opts_.partition_info;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const Json::Value& sent = root["partition_info"];
      // Remembers the document sent with a start request. A later start with task_type 2 gets it
      // back, unless the options supply a document, which takes precedence.
      if (sent.isString() && !sent.asString().empty()) backup_partition_info_ = sent.asString();
      if (document.empty() && Member(root, "task_type") == "2") document = backup_partition_info_;
    }
    std::string extra;
    // The document travels as one quoted JSON string, with its own quotes escaped, and not as a
    // nested object.
    if (!document.empty()) extra = "\"partition_info\":" + Json::valueToQuotedString(document.c_str());
    Answer(p.connection, Request::Start, m.sequence, extra);
  } else if (m.control_code == "2") {
    // The copy is ended before the ack, so held changes have been applied by the time the client
    // sees the answer.
    EndCopy(p.connection, true);
    Answer(p.connection, Request::Finish, m.sequence, "");
  } else if (m.control_code == "4") {
    bool accepted;
    bool first_volume;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = script_.find(Request::StartTrans);
      // Looked up here as well as in Answer, because records are served only for an accepted
      // request.
      accepted = it == script_.end() || it->second.first == AckMode::Accept;
      // Refused requests count too: after a refused first request the next one is no longer the
      // first volume, and Serve injects no fault for it.
      first_volume = volumes_served_++ == 0;
    }
    const std::string volume_path = Member(root, "volume_path");
    const int32_t task_id = static_cast<int32_t>(std::strtol(Member(root, "task_id").c_str(), nullptr, 10));
    // Sends the record kept back by LateRecordBeforeNextAck, ahead of this request's ack.
    // late_payload_ needs no lock while running, as only the Loop thread uses it.
    if (!first_volume && !late_payload_.empty()) {
      SendBody(p.connection, kMsgData, late_payload_);
      late_payload_.clear();
    }
    if (accepted && opts_.records_before_ack) Serve(p.connection, volume_path, task_id, first_volume);
    Answer(p.connection, Request::StartTrans, m.sequence, "");
    if (accepted && !opts_.records_before_ack) Serve(p.connection, volume_path, task_id, first_volume);
  }
}

void DataServer::HandleRecord(int connection, const Body& b) {
  // An empty data message is a separator: it marks the end of one volume in a full copy.
  if (b.len == 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++separators_;
      cv_.notify_all();
    }
    EndCopy(connection, false);
    return;
  }
  Record r;
  if (!DecodeRecord(reinterpret_cast<const uint8_t*>(b.payload.data()), b.payload.size(), &r)) {
    Error("data payload of " + std::to_string(b.payload.size()) + " bytes");
    return;
  }
  if (r.data_len < 0 || kRecordLen + static_cast<size_t>(r.data_len) != b.payload.size()) {
    Error("record data_len " + std::to_string(r.data_len) + " in a payload of " +
          std::to_string(b.payload.size()) + " bytes");
    return;
  }
  const std::string data = b.payload.substr(kRecordLen);
  bool change = false;
  bool copy_link = false;
  bool hold = false;
  int number = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto link = links_.find(connection);
    // A connection without a start request is neither kind: its records are written like copy
    // data, but acknowledged like changes.
    change = link != links_.end() && link->second.change_stream;
    copy_link = link != links_.end() && !change;
    // Written before it is counted: a waiter that sees the count finds the
    // record in its image (unless it is held for its volume's copy).
    if (change) {
      number = ++change_records_;
      Volume& v = volumes_[r.volume_name];
      // The change would otherwise be overwritten by older copy data still on its way. It is kept
      // until EndVolume.
      hold = opts_.changes_after_copy && !v.copy_ended;
      if (hold) {
        v.held.push_back(Held{r, data});
        ++held_records_;
      } else if (r.data_len > 0) {
        WriteImage(r, data);
      }
    } else {
      // Remembered so that EndCopy knows which volume to end when the start request listed none.
      if (copy_link) link->second.last_volume = r.volume_name;
      WriteImage(r, data);
    }
    ++records_;
    volume_bytes_[r.volume_name] += static_cast<uint64_t>(r.data_len);
    cv_.notify_all();
  }
  // Logs the first change and then one in every log_changes: with 100, numbers 1, 101 and 201.
  if (change && opts_.log_changes > 0 && (number - 1) % opts_.log_changes == 0) {
    std::printf("[data] change record %d: volume %s offset %llu length %d timestamp %llu seq %llu, %s\n", number,
                r.volume_name.c_str(), static_cast<unsigned long long>(r.offset), r.data_len,
                static_cast<unsigned long long>(r.timestamp), static_cast<unsigned long long>(r.sequence_number),
                hold ? "held until the full copy ends" : "applied");
    std::fflush(stdout);
  }
  // A held change is reported later, by ApplyChange. on_record, in contrast, sees each record on
  // arrival, held or not.
  if (change && !hold && opts_.on_change_applied) opts_.on_change_applied(r, data);
  if (opts_.on_record) opts_.on_record(r, data);
  // The module waits for each record's acknowledgement; the agent's full
  // copy waits for none.
  if (opts_.acknowledge_records && !copy_link) SendBody(connection, kMsgAck, AckJson(r.sequence_number, 0, ""));
}

// True means the record was counted and dropped: no image write, no callback and no ack. False
// sends the body through the queue to Handle.
bool DataServer::DiscardRecord(int connection, const uint8_t* body, size_t len) {
  // Only a well-formed copy record is taken here; anything else (control
  // messages, separators, faults to report) goes the usual way.
  if (len < kBodyHeadLen + kRecordLen) return false;
  // Reads the head in place, which avoids the payload copy that DecodeBody would make.
  const auto word = [body](size_t at) {
    return static_cast<int32_t>(static_cast<uint32_t>(body[at]) | static_cast<uint32_t>(body[at + 1]) << 8 |
                                static_cast<uint32_t>(body[at + 2]) << 16 | static_cast<uint32_t>(body[at + 3]) << 24);
  };
  const int32_t module_body_len = word(20);
  const int32_t type = word(24);
  const int32_t msg_len = word(28);
  if (type != kMsgData || msg_len < 0 || kBodyHeadLen + static_cast<size_t>(msg_len) != len ||
      module_body_len != 8 + msg_len) {
    return false;
  }
  Record r;
  if (!DecodeRecord(body + kBodyHeadLen, len - kBodyHeadLen, &r) || r.data_len <= 0 ||
      kRecordLen + static_cast<size_t>(r.data_len) != len - kBodyHeadLen) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto link = links_.find(connection);
  if (link != links_.end()) {
    // Changes must still reach HandleRecord, which holds, applies and acknowledges them.
    if (link->second.change_stream) return false;
    link->second.last_volume = r.volume_name;
  }
  ++records_;
  volume_bytes_[r.volume_name] += static_cast<uint64_t>(r.data_len);
  cv_.notify_all();
  return true;
}

// The caller holds mu_, which guards image_fds_.
void DataServer::WriteImage(const Record& r, const std::string& data) {
  if (opts_.image_dir.empty()) return;
  auto it = image_fds_.find(r.volume_name);
  // The file is opened at the volume's first write and emptied then, unless keep_images is set. A
  // failed open is stored as -1, so it is reported once and later writes for that volume are
  // skipped.
  if (it == image_fds_.end()) {
    const std::string path = opts_.image_dir + "/" + FileName(r.volume_name);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (opts_.keep_images ? 0 : O_TRUNC), 0600);
    if (fd < 0) std::fprintf(stderr, "[testkit] data server: open %s: %s\n", path.c_str(), strerror(errno));
    it = image_fds_.emplace(r.volume_name, fd).first;
  }
  // Writing at the record's own offset makes the arrival order of records that do not overlap
  // irrelevant.
  if (it->second >= 0 &&
      pwrite(it->second, data.data(), data.size(), static_cast<off_t>(r.offset)) != static_cast<ssize_t>(data.size())) {
    std::fprintf(stderr, "[testkit] data server: write to the image of %s failed\n", r.volume_name.c_str());
  }
}

void DataServer::ApplyChange(const Record& r, const std::string& data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (r.data_len > 0) WriteImage(r, data);
  }
  if (opts_.on_change_applied) opts_.on_change_applied(r, data);
}

void DataServer::StartLink(int connection, bool change_stream, const std::vector<std::string>& volumes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Link& link = links_[connection];
    // Drops what an earlier start on the same connection left behind, such as its position in the
    // volume list.
    link = Link();
    link.change_stream = change_stream;
    if (change_stream) {
      change_connection_ = connection;
    } else {
      link.volumes = volumes;
      // A new copy of these volumes: their changes wait for it again.
      for (const std::string& name : volumes) volumes_[name].copy_ended = false;
    }
    cv_.notify_all();
  }
  if (opts_.log_changes > 0) {
    if (change_stream) {
      std::printf("[data] change stream started on connection %d\n", connection);
    } else {
      std::printf("[data] full copy of %zu volume(s) started on connection %d\n", volumes.size(), connection);
    }
    std::fflush(stdout);
  }
}

// A separator ends one volume, a finish request all that remain. With volumes A and B, the first
// separator ends A and the second B; a finish after the first ends B.
void DataServer::EndCopy(int connection, bool finished) {
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = links_.find(connection);
    if (it == links_.end() || it->second.change_stream) return;
    Link& link = it->second;
    if (finished) {
      for (; link.next < link.volumes.size(); ++link.next) ended.push_back(link.volumes[link.next]);
      if (!link.last_volume.empty()) ended.push_back(link.last_volume);
    } else if (link.next < link.volumes.size()) {
      ended.push_back(link.volumes[link.next++]);
    } else if (!link.last_volume.empty()) {
      // With no listed volume left, the volume of the latest record is the one that ended.
      ended.push_back(link.last_volume);
    }
    // Cleared so that a second separator without records in between does not name the same volume
    // again.
    link.last_volume.clear();
  }
  // Done after mu_ is released, because EndVolume locks it itself.
  for (const std::string& name : ended) EndVolume(name);
}

void DataServer::EndVolume(const std::string& volume_name) {
  std::vector<Held> held;
  uint64_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Volume& v = volumes_[volume_name];
    // A volume may be named twice, by a separator and by the finish request; the second time
    // changes nothing.
    if (v.copy_ended) return;
    held.swap(v.held);
    bytes = volume_bytes_[volume_name];
  }
  // Only this thread takes records, so none can overtake the held ones; the
  // copy counts as ended once they are all in the image.
  for (const Held& h : held) ApplyChange(h.record, h.data);
  {
    std::lock_guard<std::mutex> lock(mu_);
    volumes_[volume_name].copy_ended = true;
    cv_.notify_all();
  }
  if (opts_.log_changes > 0) {
    std::printf("[data] replica of %s complete: full copy ended, %zu held change records applied over it "
                "(%llu bytes received); later change records are applied as they arrive\n",
                volume_name.c_str(), held.size(), static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
  }
}

// Without a script entry the request is accepted. An accepting ack carries error code 0 whatever
// code was scripted.
void DataServer::Answer(int connection, Request request, uint64_t sequence, const std::string& extra) {
  AckMode mode = AckMode::Accept;
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = script_.find(request);
    if (it != script_.end()) {
      mode = it->second.first;
      code = it->second.second;
    }
  }
  if (mode == AckMode::Silent) return;
  if (mode == AckMode::Drop) {
    server_.DropConnection(connection);
    return;
  }
  SendBody(connection, kMsgAck, AckJson(sequence, mode == AckMode::Accept ? 0 : code, extra));
}

// Sends the stored image as one record per chunk, then a record without data as the end mark. A
// missing or empty image yields the end record alone.
void DataServer::Serve(int connection, const std::string& volume_path, int32_t task_id, bool first_volume) {
  const std::string path = opts_.recovery_dir + "/" + FileName(volume_path);
  const int fd = opts_.recovery_dir.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "[testkit] data server: no stored image %s; sending the end record only\n",
                 path.c_str());
  }
  const uint64_t chunk = static_cast<uint64_t>(opts_.serve_chunk > 0 ? opts_.serve_chunk : 512 * 1024);
  uint64_t size = 0;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<uint64_t>(st.st_size);
  std::vector<uint64_t> offsets;
  // With 524288-byte chunks, an image of 1200000 bytes gives offsets 0, 524288 and 1048576; the
  // last record carries 151424 bytes.
  for (uint64_t off = 0; off < size; off += chunk) offsets.push_back(off);
  if (opts_.shuffle) {
    // The fixed seed makes the shuffled order repeatable from run to run.
    std::mt19937 gen(opts_.shuffle_seed);
    std::shuffle(offsets.begin(), offsets.end(), gen);
  }
  const Options::ServeFault fault = first_volume ? opts_.serve_fault : Options::ServeFault::None;
  std::string data(static_cast<size_t>(chunk), '\0');
  Record r;
  r.volume_name = volume_path;
  r.task_id = task_id;
  std::string first_payload;
  for (size_t i = 0; i < offsets.size() && !stop_; ++i) {
    // fault_at counts records in sending order, so after a shuffle it is not tied to a place in
    // the image.
    if (fault != Options::ServeFault::None && static_cast<int>(i) == opts_.fault_at) {
      // A stall leaves the connection open and sends neither further records nor the end record.
      if (fault == Options::ServeFault::Stall) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fault == Options::ServeFault::Drop) {
        if (fd >= 0) close(fd);
        server_.DropConnection(connection);
        return;
      }
      if (fault == Options::ServeFault::OversizedFrame) {
        if (fd >= 0) close(fd);
        Header h;
        // One byte above the limit set in Start. Just the header is sent, so the receiver has to
        // judge by the length field.
        h.body_len = 1048521;
        const std::vector<uint8_t> raw = EncodeHeader(h);
        server_.SendRawTo(connection, raw.data(), raw.size());
        return;
      }
      // The faults from here on add one bad record; the proper record for this offset still
      // follows it. The two late-record faults leave payload empty and act after the loop.
      Record bad = r;
      std::string payload;
      if (fault == Options::ServeFault::ForeignTask) {
        bad.task_id = task_id + 1;
        bad.offset = offsets[i];
        payload = EncodeRecord(bad, std::string(16, 'F'));
      } else if (fault == Options::ServeFault::PastEnd) {
        // The start is 2^64 - 9, so adding the 16 data bytes gives 7.
        bad.offset = ~0ULL - 8;  // offset + length wraps in 64 bits
        payload = EncodeRecord(bad, std::string(16, 'P'));
      } else if (fault == Options::ServeFault::NegativeLength) {
        bad.offset = offsets[i];
        payload = EncodeRecord(bad, std::string());
        const int32_t minus_one = -1;
        // Overwrites data_len at offset 292 in the finished record, because EncodeRecord takes
        // that field from the real data size.
        memcpy(&payload[292], &minus_one, sizeof(minus_one));
      }
      if (!payload.empty()) SendBody(connection, kMsgData, payload);
    }
    const ssize_t n = pread(fd, &data[0], data.size(), static_cast<off_t>(offsets[i]));
    // A failed read ends the data early, but the end record below is still sent.
    if (n <= 0) break;
    r.offset = offsets[i];
    const std::string payload = EncodeRecord(r, data.substr(0, static_cast<size_t>(n)));
    // The first record in sending order, which after a shuffle need not be offset 0. The two
    // late-record faults send it again.
    if (first_payload.empty()) first_payload = payload;
    if (!SendBody(connection, kMsgData, payload)) break;
    std::lock_guard<std::mutex> lock(mu_);
    ++served_;
  }
  if (fd >= 0) close(fd);
  Record end;
  end.volume_name = volume_path;
  end.task_id = task_id;
  SendBody(connection, kMsgData, EncodeRecord(end, std::string()));
  if (fault == Options::ServeFault::RecordAfterEnd && !first_payload.empty()) SendBody(connection, kMsgData, first_payload);
  // Stays empty when nothing was read, and Handle then sends no late record.
  if (fault == Options::ServeFault::LateRecordBeforeNextAck) late_payload_ = first_payload;
}

// Gives false when the connection is closed or not ready, which is how Serve notices that the
// client has gone.
bool DataServer::SendBody(int connection, int32_t type, const std::string& payload) {
  Header h;  // sequence 0, magic 0xFEFCFEFC
  return server_.SendTo(connection, h, EncodeBody(type, payload, kSourceDataServer), opts_.encrypt);
}

std::vector<DataServer::Message> DataServer::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

// Looks at the whole history and takes nothing out, so a message that came before the call
// satisfies it at once. The word handshake selects by message type, anything else by control code.
bool DataServer::WaitMessage(const std::string& control_code, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Message& m : messages_) {
      if (control_code == "handshake" ? m.type == kMsgHandshake : m.control_code == control_code) return true;
    }
    return false;
  });
}

int DataServer::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

int DataServer::Separators() const {
  std::lock_guard<std::mutex> lock(mu_);
  return separators_;
}

int DataServer::ProtocolErrors() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Faults found in message bodies plus those the link below found in framing or authentication.
  return errors_ + server_.ProtocolErrors();
}

std::string DataServer::LastProtocolError() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An error found here takes precedence, even when the link below reported a later one.
  return last_error_.empty() ? server_.LastProtocolError() : last_error_;
}

std::map<std::string, uint64_t> DataServer::VolumeBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return volume_bytes_;
}

// Uses the same name mapping as WriteImage; the file exists only once a record of the volume was
// written.
std::string DataServer::ImagePath(const std::string& volume_name) const {
  return opts_.image_dir + "/" + FileName(volume_name);
}

int DataServer::Served() const {
  std::lock_guard<std::mutex> lock(mu_);
  return served_;
}

bool DataServer::WaitRecords(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Held changes and discarded copy records count here too, so reaching n does not mean that n
  // records are in the images.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return records_ >= n; });
}

int DataServer::ChangeRecords() const {
  std::lock_guard<std::mutex> lock(mu_);
  return change_records_;
}

int DataServer::HeldChangeRecords() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_records_;
}

int DataServer::ChangeStreamConnection() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The connection of the latest change stream; connections count from 1.
  return change_connection_;
}

bool DataServer::CopyEnded(const std::string& volume_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(volume_name);
  // A volume not heard of yet counts as not ended, and a new full copy that lists the volume sets
  // it back to false.
  return it != volumes_.end() && it->second.copy_ended;
}

bool DataServer::WaitCopyEnded(const std::string& volume_name, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = volumes_.find(volume_name);
    return it != volumes_.end() && it->second.copy_ended;
  });
}

}  // namespace testkit
