// The data server's replica when the agent's full copy and the module's
// change stream arrive over two connections at once: the image must be the
// copy with the change records applied in order on top, whatever the
// interleaving. Each step below waits until the server has taken it, so the
// interleaving is exactly the table's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "testkit/cdp_body.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"
#include "testkit/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using wardlentest::kEventWaitMs;

// Equals the vol_size of 65536 that CopyStartJson declares for both volumes, so a comparison
// covers a whole image. Change the two together.
constexpr size_t kImage = 64 * 1024;

// One client link without encryption: frames out, acknowledgements in.
class Link {
 public:
  ~Link() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  // Frames one message as header then body and hands both to a single send call. A short write
  // counts as failure, and MSG_NOSIGNAL makes a closed peer return false instead of killing the
  // test with SIGPIPE.
  bool Send(int32_t type, const std::string& payload) {
    std::vector<uint8_t> body = testkit::EncodeBody(type, payload, 8);
    testkit::Header h;
    h.body_len = static_cast<int32_t>(body.size());
    std::vector<uint8_t> frame = testkit::EncodeHeader(h);
    frame.insert(frame.end(), body.begin(), body.end());
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The "sequence" of the next acknowledgement, or "" when none comes.
  std::string Ack(int timeout_ms = kEventWaitMs) {
    // The header is read first because it tells how long the body is. Each of the two reads has
    // the full timeout, so a call can last about twice timeout_ms.
    std::vector<uint8_t> head = Read(testkit::kHeaderLen, timeout_ms);
    if (head.size() != testkit::kHeaderLen) return "";
    const testkit::Header h = testkit::DecodeHeader(head.data());
    std::vector<uint8_t> body = Read(static_cast<size_t>(h.body_len), timeout_ms);
    int32_t type = 0;
    std::string payload;
    // A message of another type is consumed and also gives "", so an empty result does not prove
    // that the link was silent.
    if (!testkit::DecodeBody(body, &type, &payload) || type != testkit::kMsgAck) return "";
    return testkit::JsonScalar(payload, "sequence");
  }

 private:
  // Gathers exactly n bytes, however TCP splits them. The deadline is fixed on entry, so slow
  // pieces cannot extend it. On timeout, error or a closed connection the result is shorter than
  // n, and the caller has to notice that.
  std::vector<uint8_t> Read(size_t n, int timeout_ms) {
    std::vector<uint8_t> out;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) break;
      uint8_t buf[4096];
      // Asking for no more than is still missing leaves the next frame in the socket: for n = 5000
      // the first call takes at most 4096 bytes and the rest follows in later ones.
      const ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  int fd_ = -1;
};

// One step of a table row, on the copy link ('C') or the change link ('K').
struct Step {
  // ChangeStart and Change go out on the change link, the other kinds on the copy link. In a row's
  // expect list the kind is not looked at; only volume, range and byte count there.
  enum Kind { CopyStart, ChangeStart, Chunk, Change, Separator, Finish } kind;
  const char* volume = "";  // Chunk and Change
  uint32_t offset = 0;
  uint32_t length = 0;
  // The data is this byte repeated length times, so a wrong byte in an image shows which step it
  // came from.
  char byte = 0;
};

struct Row {
  const char* name;
  // Handed to the server as its option of the same name: when true, changes to a volume are held
  // until that volume's copy has ended.
  bool changes_after_copy;
  std::vector<Step> steps;
  // Expected images: per volume, the bytes written at (offset, length),
  // zero elsewhere.
  std::vector<Step> expect;
};

// The order of the volumes matters: the first separator ends the copy of va, and the finish
// message ends that of vb.
std::string CopyStartJson(uint64_t seq) {
  return "{\"sequence\":\"" + std::to_string(seq) +
         "\",\"control_code\":1,\"task_id\":9,\"task_type\":1,\"task_mode\":1,\"kernel_link\":false,"
         "\"volumes\":[{\"vol_name\":\"va\",\"vol_size\":65536},{\"vol_name\":\"vb\",\"vol_size\":65536}]}";
}

// Names the same task_id, 9, as the copy's start message.
std::string ChangeStartJson() {
  return "{\"control_code\":1,\"control_type\":0,\"kernel_link\": true,\"is_cdp\":true,\"seq_num\":\"1\","
         "\"task_id\":9,\"task_type\":1,\"task_mode\":4,\"start_time\":\"1\",\"storage_path\":\"/p\","
         "\"module_type\":8}";
}

// The data payload of a Chunk or Change step.
std::string RecordOf(const Step& s, uint64_t seq, uint64_t timestamp) {
  // Chunks are sent with timestamp 0, changes with their sequence number as timestamp.
  testkit::Record r;
  r.volume_name = s.volume;
  r.offset = s.offset;
  r.sequence_number = seq;
  r.timestamp = timestamp;
  return testkit::EncodeRecord(r, std::string(s.length, s.byte));
}

std::string ReadImage(const std::string& path) {
  // The buffer starts as zeros and only a failed read is reported, so a file shorter than kImage
  // compares as if padded with zeros. That suits the tables, where bytes nobody wrote are expected
  // to be zero.
  std::string s(kImage, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(no image)";
  const ssize_t n = pread(fd, &s[0], s.size(), 0);
  close(fd);
  if (n < 0) return "(unreadable)";
  return s;
}

class DataServerChanges : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/testkit-changes-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    server_.Stop();
    // rmdir removes only an empty directory, so the images go first. A volume that a row never
    // wrote has no file, and the failed remove is ignored.
    for (const char* v : {"va", "vb"}) std::remove(server_.ImagePath(v).c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
  testkit::DataServer server_;
};

// Plays the row's steps one at a time, waiting after each for a sign that the server has taken it,
// then compares the images with the expected bytes.
TEST_P(DataServerChanges, TheImageIsTheCopyWithTheChangesInOrderOnTop) {
  const Row& row = GetParam();
  testkit::DataServer::Options o;
  o.encrypt = false;
  o.image_dir = dir_;
  o.acknowledge_records = true;
  o.changes_after_copy = row.changes_after_copy;
  // Each applied change must already be in the image when announced.
  std::vector<std::string> applied;
  std::string applied_fault;
  // Reads the image back from disk inside the callback, the one moment that shows whether the
  // write came before the announcement. A fault is kept in a string and reported after the steps.
  o.on_change_applied = [&](const testkit::Record& r, const std::string& data) {
    applied.push_back(r.volume_name + "@" + std::to_string(r.offset));
    const std::string image = ReadImage(dir_ + "/" + r.volume_name);
    if (image.compare(r.offset, data.size(), data) != 0) applied_fault = "change not in the image when announced";
  };
  ASSERT_TRUE(server_.Start(o));

  Link copy, change;
  ASSERT_TRUE(copy.Connect(server_.Port()));
  ASSERT_TRUE(change.Connect(server_.Port()));
  // Both links draw on this one counter, so an acknowledgement read from the wrong link would
  // carry the wrong number. The first CopyStart sends 101; ChangeStart and Separator use up none.
  uint64_t seq = 100;
  int records = 0;
  int separators = 0;
  for (const Step& s : row.steps) {
    switch (s.kind) {
      case Step::CopyStart:
        ASSERT_TRUE(copy.Send(testkit::kMsgControl, CopyStartJson(++seq)));
        // Answered on its own link, though the change link is newer.
        ASSERT_EQ(std::to_string(seq), copy.Ack());
        break;
      case Step::ChangeStart:
        ASSERT_TRUE(change.Send(testkit::kMsgControl, ChangeStartJson()));
        ASSERT_EQ("0", change.Ack());  // the module's text has no "sequence"; it compares none
        break;
      case Step::Chunk:
        ASSERT_TRUE(copy.Send(testkit::kMsgData, RecordOf(s, ++seq, 0)));
        // Chunks are not acknowledged, so the server's running total is the sign of arrival. It
        // counts changes as well, which is why the Change case also raises records.
        ASSERT_TRUE(server_.WaitRecords(++records, kEventWaitMs));
        break;
      case Step::Change:
        ++seq;
        ASSERT_TRUE(change.Send(testkit::kMsgData, RecordOf(s, seq, seq)));
        // The acknowledgement says the record was taken, not that it is in the image: a held
        // change is acknowledged before it is applied.
        ASSERT_EQ(std::to_string(seq), change.Ack());
        ++records;
        break;
      case Step::Separator: {
        // A data message with an empty payload is the separator that ends the current volume's
        // copy. No acknowledgement is awaited for it, so the server's count is polled instead.
        ASSERT_TRUE(copy.Send(testkit::kMsgData, std::string()));
        ++separators;
        const auto end = Clock::now() + std::chrono::milliseconds(kEventWaitMs);
        while (server_.Separators() < separators && Clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(separators, server_.Separators());
        break;
      }
      case Step::Finish:
        // control_code 2 ends the whole copy, where the start message has 1. Changes still held
        // for the last volume are applied at this point.
        ASSERT_TRUE(copy.Send(testkit::kMsgControl, "{\"sequence\":\"" + std::to_string(++seq) +
                                                        "\",\"control_code\":2,\"task_id\":9,\"error_code\":0}"));
        ASSERT_EQ(std::to_string(seq), copy.Ack());
        break;
    }
  }
  for (const char* v : {"va", "vb"}) {
    std::string want(kImage, '\0');
    bool any = false;
    for (const Step& e : row.expect) {
      if (std::strcmp(e.volume, v) != 0) continue;
      // Entries are painted in list order, later over earlier. In
      // held_changes_apply_in_their_order this gives '1' in 0-1023, '3' in 1024-1535, '1' in
      // 1536-2047, '2' in 2048-6143 and 'c' beyond.
      want.replace(e.offset, e.length, std::string(e.length, e.byte));
      any = true;
    }
    // A volume that the row does not mention is not compared; it may have no image at all.
    if (!any) continue;
    const std::string got = ReadImage(server_.ImagePath(v));
    // Stops at the first differing byte, so a failure names an offset instead of printing two 64
    // KiB strings. Equal images run the index up to kImage.
    size_t first = 0;
    while (first < kImage && got[first] == want[first]) ++first;
    EXPECT_EQ(kImage, first) << "volume " << v << " differs first at byte " << first;
  }
  EXPECT_TRUE(applied_fault.empty()) << applied_fault;
  // Held and directly applied changes both pass through the callback, so a change lost or applied
  // twice makes the two counts differ.
  EXPECT_EQ(server_.ChangeRecords(), static_cast<int>(applied.size())) << "every change record applied once";
  EXPECT_EQ(0, server_.ProtocolErrors()) << server_.LastProtocolError();
}

using S = Step;
// In the first row the change to bytes 4096-4607 of va arrives before the chunk covering them. It
// is held while two chunks fill va with 'c', and goes on top at the separator. In the third row va
// takes 'x' and then 'z' directly, since its copy has ended, while 'y' for vb waits until the
// finish message.
const Row kRows[] = {
    {"change_before_the_chunk_of_its_region_still_wins",
     true,
     {{S::CopyStart}, {S::ChangeStart}, {S::Change, "va", 4096, 512, 'k'}, {S::Chunk, "va", 0, 32768, 'c'},
      {S::Chunk, "va", 32768, 32768, 'c'}, {S::Separator}, {S::Chunk, "vb", 0, 65536, 'b'}, {S::Finish}},
     {{S::Chunk, "va", 0, 65536, 'c'}, {S::Chunk, "va", 4096, 512, 'k'}, {S::Chunk, "vb", 0, 65536, 'b'}}},
    {"held_changes_apply_in_their_order",
     true,
     {{S::CopyStart}, {S::ChangeStart}, {S::Change, "va", 0, 4096, '1'}, {S::Change, "va", 2048, 4096, '2'},
      {S::Chunk, "va", 0, 65536, 'c'}, {S::Change, "va", 1024, 512, '3'}, {S::Separator}, {S::Finish}},
     {{S::Chunk, "va", 0, 65536, 'c'},
      {S::Chunk, "va", 0, 4096, '1'},
      {S::Chunk, "va", 2048, 4096, '2'},
      {S::Chunk, "va", 1024, 512, '3'}}},
    {"after_the_separator_the_first_volume_takes_changes_directly_and_the_second_still_holds",
     true,
     {{S::ChangeStart}, {S::CopyStart}, {S::Chunk, "va", 0, 65536, 'c'}, {S::Separator},
      {S::Change, "va", 512, 512, 'x'}, {S::Change, "vb", 0, 512, 'y'}, {S::Chunk, "vb", 0, 65536, 'b'},
      {S::Change, "va", 512, 512, 'z'}, {S::Finish}},
     {{S::Chunk, "va", 0, 65536, 'c'},
      {S::Chunk, "va", 512, 512, 'z'},
      {S::Chunk, "vb", 0, 65536, 'b'},
      {S::Chunk, "vb", 0, 512, 'y'}}},
    {"a_change_stream_that_starts_before_the_copy_is_held_for_it",
     true,
     {{S::ChangeStart}, {S::Change, "vb", 60000, 100, 'e'}, {S::CopyStart}, {S::Chunk, "va", 0, 65536, 'c'},
      {S::Separator}, {S::Chunk, "vb", 0, 65536, 'b'}, {S::Finish}, {S::Change, "vb", 0, 10, 'f'}},
     {{S::Chunk, "vb", 0, 65536, 'b'}, {S::Chunk, "vb", 60000, 100, 'e'}, {S::Chunk, "vb", 0, 10, 'f'}}},
    // Without holding, records land as they arrive: a change overtaken by a
    // later-arriving chunk is lost (why the option exists).
    {"without_holding_the_later_arrival_wins",
     false,
     {{S::CopyStart}, {S::ChangeStart}, {S::Change, "va", 4096, 512, 'k'}, {S::Chunk, "va", 0, 65536, 'c'},
      {S::Finish}},
     {{S::Chunk, "va", 0, 65536, 'c'}}},
};

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DataServerChanges, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The copy's end is visible per volume and in the log; records of the copy
// are not acknowledged (the agent waits for none), the module's are.
TEST(DataServerCopyEnd, ReportedPerVolumeAndOnlyChangeRecordsAcknowledged) {
  char dir[] = "/tmp/testkit-changes-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  testkit::DataServer server;
  testkit::DataServer::Options o;
  o.encrypt = false;
  o.image_dir = dir;
  o.acknowledge_records = true;
  o.changes_after_copy = true;
  o.log_changes = 1;
  ASSERT_TRUE(server.Start(o));
  // Capturing begins before either link connects, so the lines about connections 1 and 2 are
  // caught.
  testing::internal::CaptureStdout();
  Link copy, change;
  ASSERT_TRUE(copy.Connect(server.Port()));
  ASSERT_TRUE(copy.Send(testkit::kMsgControl, CopyStartJson(1)));
  ASSERT_EQ("1", copy.Ack());
  // Connecting only after the copy link has had its answer fixes the numbering: the copy is
  // connection 1 and the change stream 2, as the checks below expect.
  ASSERT_TRUE(change.Connect(server.Port()));
  ASSERT_TRUE(change.Send(testkit::kMsgControl, ChangeStartJson()));
  ASSERT_EQ("0", change.Ack());
  EXPECT_EQ(2, server.ChangeStreamConnection());
  testkit::Record r;
  r.volume_name = "va";
  r.sequence_number = 5;
  ASSERT_TRUE(copy.Send(testkit::kMsgData, testkit::EncodeRecord(r, std::string(512, 'c'))));
  ASSERT_TRUE(server.WaitRecords(1, kEventWaitMs));
  // Silence is the expected result here, so this wait runs its full length; 200 ms keeps the test
  // short.
  EXPECT_EQ("", copy.Ack(200)) << "a copy record was acknowledged";
  EXPECT_FALSE(server.CopyEnded("va"));
  testkit::Record held = r;
  // Bytes 1024-1535 lie clear of the copied 0-511, so finding 'h' there shows that the held record
  // itself was written.
  held.offset = 1024;
  held.sequence_number = 9;
  ASSERT_TRUE(change.Send(testkit::kMsgData, testkit::EncodeRecord(held, std::string(512, 'h'))));
  EXPECT_EQ("9", change.Ack());
  // Ends va only. The copy of vb stays open until the control_code 2 message below.
  ASSERT_TRUE(copy.Send(testkit::kMsgData, std::string()));
  EXPECT_TRUE(server.WaitCopyEnded("va", kEventWaitMs));
  // Once the copy counts as ended, its held records are in the image.
  EXPECT_EQ(std::string(512, 'h'), ReadImage(server.ImagePath("va")).substr(1024, 512));
  EXPECT_FALSE(server.CopyEnded("vb"));
  ASSERT_TRUE(copy.Send(testkit::kMsgControl, "{\"sequence\":\"2\",\"control_code\":2,\"error_code\":0}"));
  ASSERT_EQ("2", copy.Ack());
  EXPECT_TRUE(server.CopyEnded("vb"));
  // The offset is still 0, so this change overwrites the copied 'c' bytes. With the copy over, it
  // is applied on arrival.
  r.sequence_number = 6;
  ASSERT_TRUE(change.Send(testkit::kMsgData, testkit::EncodeRecord(r, std::string(512, 'k'))));
  // The three records are the copy's one, the held change and this one.
  ASSERT_TRUE(server.WaitRecords(3, kEventWaitMs));
  // A counted record is in the image.
  EXPECT_EQ(std::string(512, 'k'), ReadImage(server.ImagePath("va")).substr(0, 512));
  EXPECT_EQ("6", change.Ack());
  EXPECT_EQ(2, server.ChangeRecords());
  // Still 1 after the held change was applied: this counts the records that were ever held, not
  // those waiting now.
  EXPECT_EQ(1, server.HeldChangeRecords());
  server.Stop();
  const std::string log = testing::internal::GetCapturedStdout();
  // Each line is searched for anywhere in the output, so their order is not checked. The 1024
  // bytes received for va are the copy's 512 plus the held change's 512.
  for (const char* line :
       {"[data] full copy of 2 volume(s) started on connection 1\n", "[data] change stream started on connection 2\n",
        "[data] change record 1: volume va offset 1024 length 512 timestamp 0 seq 9, held until the full copy ends\n",
        "[data] replica of va complete: full copy ended, 1 held change records applied over it (1024 bytes "
        "received); later change records are applied as they arrive\n",
        "[data] change record 2: volume va offset 0 length 512 timestamp 0 seq 6, applied\n"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line << "not in:\n" << log;
  }
  std::remove(server.ImagePath("va").c_str());
  rmdir(dir);
}

// The sink for throughput measurements drops the copy's records as it reads
// them, but counts them, answers every request as usual, keeps applying the
// change stream and still reports a malformed record.
TEST(DataServerSink, CopyRecordsAreCountedAndDroppedEverythingElseIsServed) {
  char dir[] = "/tmp/testkit-changes-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  testkit::DataServer server;
  testkit::DataServer::Options o;
  o.encrypt = false;
  o.image_dir = dir;
  o.acknowledge_records = true;
  // changes_after_copy is not set in this test, and the change below is expected in its image
  // while the copy is still running.
  o.discard_records = true;
  ASSERT_TRUE(server.Start(o));
  Link copy, change;
  ASSERT_TRUE(copy.Connect(server.Port()));
  ASSERT_TRUE(copy.Send(testkit::kMsgControl, CopyStartJson(1)));
  ASSERT_EQ("1", copy.Ack());
  ASSERT_TRUE(change.Connect(server.Port()));
  ASSERT_TRUE(change.Send(testkit::kMsgControl, ChangeStartJson()));
  ASSERT_EQ("0", change.Ack());
  testkit::Record r;
  r.volume_name = "va";
  for (int i = 0; i < 3; ++i) {
    r.offset = static_cast<uint64_t>(i) * 4096;
    ASSERT_TRUE(copy.Send(testkit::kMsgData, testkit::EncodeRecord(r, std::string(4096, 'c'))));
  }
  ASSERT_TRUE(server.WaitRecords(3, kEventWaitMs));
  // Three records of 4096 bytes make 12288: dropped data still counts towards its volume.
  EXPECT_EQ(12288u, server.VolumeBytes()["va"]);
  testkit::Record k;
  k.volume_name = "vb";
  k.sequence_number = 7;
  ASSERT_TRUE(change.Send(testkit::kMsgData, testkit::EncodeRecord(k, std::string(512, 'k'))));
  EXPECT_EQ("7", change.Ack());
  EXPECT_EQ(1, server.ChangeRecords());
  EXPECT_EQ(std::string(512, 'k'), ReadImage(server.ImagePath("vb")).substr(0, 512));
  ASSERT_TRUE(copy.Send(testkit::kMsgControl, "{\"sequence\":\"2\",\"control_code\":2,\"error_code\":0}"));
  EXPECT_EQ("2", copy.Ack());
  EXPECT_EQ(0, server.ProtocolErrors()) << server.LastProtocolError();
  // The marker that ReadImage returns when the file cannot be opened; copy records alone must not
  // have created an image for va.
  EXPECT_EQ("(no image)", ReadImage(server.ImagePath("va")));
  // A record whose data_len disagrees with its payload is not taken.
  std::string bad = testkit::EncodeRecord(r, std::string(100, 'x'));
  // One byte is cut from the end, so 99 bytes of data follow a data_len that still says 100.
  bad.resize(bad.size() - 1);
  ASSERT_TRUE(copy.Send(testkit::kMsgData, bad));
  const auto end = Clock::now() + std::chrono::milliseconds(kEventWaitMs);
  while (server.ProtocolErrors() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(1, server.ProtocolErrors());
  // Three copy records and one change; the malformed one is not counted.
  EXPECT_EQ(4, server.Records());
  server.Stop();
  std::remove(server.ImagePath("vb").c_str());
  rmdir(dir);
}

}  // namespace
