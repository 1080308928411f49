// The data server keeps the partition-scan document a backup's start carries
// and hands it back in the acknowledgement of a later recovery's start, as
// the real data server does for a full-system recovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testkit/cdp_body.h"
#include "testkit/data_server.h"
#include "testkit/wire.h"

namespace {

// One client link without encryption: a message out, its acknowledgement's
// payload in.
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
  // Sends a control message; the payload of the acknowledgement, "" when
  // none comes.
  std::string Ask(const std::string& payload) {
    std::vector<uint8_t> body = testkit::EncodeBody(testkit::kMsgControl, payload, 8);
    testkit::Header h;
    h.body_len = static_cast<int32_t>(body.size());
    std::vector<uint8_t> frame = testkit::EncodeHeader(h);
    frame.insert(frame.end(), body.begin(), body.end());
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return "";
    std::vector<uint8_t> head = Read(testkit::kHeaderLen);
    if (head.size() != testkit::kHeaderLen) return "";
    const testkit::Header ah = testkit::DecodeHeader(head.data());
    std::vector<uint8_t> ack = Read(static_cast<size_t>(ah.body_len));
    int32_t type = 0;
    std::string text;
    if (!testkit::DecodeBody(ack, &type, &text) || type != testkit::kMsgAck) return "";
    return text;
  }

 private:
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) break;
      uint8_t buf[4096];
      const ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  int fd_ = -1;
};

std::string Start(int task_type, int seq, const std::string& document) {
  Json::Value v;
  v["control_code"] = "1";
  v["task_type"] = std::to_string(task_type);
  v["task_id"] = "5";
  v["sequence"] = std::to_string(seq);
  if (!document.empty()) v["partition_info"] = document;
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

std::string DocumentOf(const std::string& ack) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  r->parse(ack.data(), ack.data() + ack.size(), &v, &err);
  return v.isObject() && v["partition_info"].isString() ? v["partition_info"].asString() : "<none>";
}

TEST(DataServerDocument, ARecoveryGetsTheDocumentOfTheLastBackup) {
  testkit::DataServer server;
  testkit::DataServer::Options o;
  o.encrypt = false;
  ASSERT_TRUE(server.Start(o));
  Link link;
  ASSERT_TRUE(link.Connect(server.Port()));
  EXPECT_EQ("<none>", DocumentOf(link.Ask(Start(2, 1, ""))));  // no backup yet
  EXPECT_EQ("<none>", DocumentOf(link.Ask(Start(1, 2, "{\"mbr\":\"a\"}"))));
  EXPECT_EQ("<none>", DocumentOf(link.Ask(Start(1, 3, ""))));  // a start without one keeps the last
  EXPECT_EQ("{\"mbr\":\"a\"}", DocumentOf(link.Ask(Start(2, 4, ""))));

  // A document set for the server wins; a fresh start forgets the backup's.
  o.partition_info = "{\"mbr\":\"fixed\"}";
  server.Stop();
  ASSERT_TRUE(server.Start(o));
  Link second;
  ASSERT_TRUE(second.Connect(server.Port()));
  EXPECT_EQ("{\"mbr\":\"fixed\"}", DocumentOf(second.Ask(Start(2, 5, ""))));
  o.partition_info.clear();
  server.Stop();
  ASSERT_TRUE(server.Start(o));
  Link third;
  ASSERT_TRUE(third.Connect(server.Port()));
  EXPECT_EQ("<none>", DocumentOf(third.Ask(Start(2, 6, ""))));
  EXPECT_EQ(0, server.ProtocolErrors()) << server.LastProtocolError();
}

}  // namespace
