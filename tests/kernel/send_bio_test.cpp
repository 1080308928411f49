// The module's page and bio senders on a loopback TCP pair: what reaches
// the peer, which sends are marked as having more to follow, and where a
// failing segment stops the bio.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "khost_fixture.h"

namespace {

using qmtest::HostedModule;
using qmtest::TcpPair;

constexpr size_t kPage = 4096;
constexpr int kMore = 0x8000;  // MSG_MORE

// Segment i of a bio lies on page i of the buffer, so a test names only offsets and lengths and
// can work out the expected bytes itself.
class SendBio : public HostedModule {
 protected:
  void SetUp() override {
    HostedModule::SetUp();
    pages_ = static_cast<char*>(aligned_alloc(kPage, 8 * kPage));
    ASSERT_NE(nullptr, pages_);
    // 4096 * 131 is a multiple of 256, so without the i / kPage term every page would hold the
    // same bytes and a segment sent from the wrong page would go unnoticed.
    for (size_t i = 0; i < 8 * kPage; ++i) pages_[i] = static_cast<char>((i * 131 + i / kPage) & 0xff);
  }
  void TearDown() override {
    free(pages_);
    HostedModule::TearDown();
  }

  std::vector<int> SentFlags() {
    int flags[64];
    // The count may exceed the array, hence the cap at 64 below.
    const int n = khost_sent_flags(flags, 64);
    return std::vector<int>(flags, flags + std::min(n, 64));
  }

  char* pages_ = nullptr;
};

TEST_F(SendBio, SegmentsFromTheCurrentIndexInOrder) {
  // With idx equal to the segment count, the last case expects success and no send.
  const struct {
    const char* name;
    std::vector<int> offsets;
    std::vector<int> lens;
    int idx;
  } cases[] = {
      {"three segments", {0, 100, 4000}, {4096, 200, 96}, 0},
      {"from the second", {0, 100, 4000}, {4096, 200, 96}, 1},
      {"one segment", {512}, {1024}, 0},
      {"index at the end", {0, 0}, {512, 512}, 2},
  };
  for (const auto& c : cases) {
    TcpPair p;
    const int vcnt = static_cast<int>(c.offsets.size());
    std::string expected;
    std::vector<int> expected_flags;
    // Only the final segment goes without kMore: starting at 1 of 3, segment 1 carries it and
    // segment 2 does not.
    for (int i = c.idx; i < vcnt; ++i) {
      expected.append(pages_ + i * kPage + c.offsets[i], static_cast<size_t>(c.lens[i]));
      expected_flags.push_back(i < vcnt - 1 ? kMore : 0);
    }
    khost_sent_flags_clear();
    EXPECT_EQ(0, qm_test_cdp_send_bio(p.a, pages_, c.offsets.data(), c.lens.data(), vcnt, c.idx)) << c.name;
    std::vector<int> flags = SentFlags();
    ASSERT_EQ(expected_flags.size(), flags.size()) << c.name;
    for (size_t i = 0; i < flags.size(); ++i) {
      EXPECT_EQ(expected_flags[i], flags[i] & kMore) << c.name << " send " << i;
      EXPECT_NE(0, flags[i] & MSG_NOSIGNAL) << c.name << " send " << i;
    }
    // Ends the stream, so the read loop below sees 0 instead of blocking after the last byte.
    shutdown(p.a, SHUT_WR);
    std::string got;
    char buf[8192];
    for (;;) {
      const ssize_t n = read(p.b, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(expected, got) << c.name;
  }
}

TEST_F(SendBio, FailingSegmentStopsTheBio) {
  // Both starts leave at least one later segment that must not be sent.
  for (int idx : {0, 1}) {
    TcpPair p;
    const int offsets[] = {0, 0, 0};
    const int lens[] = {512, 512, 512};
    khost_sent_flags_clear();
    khost_inject_send_error(-32);
    EXPECT_EQ(-32, qm_test_cdp_send_bio(p.a, pages_, offsets, lens, 3, idx)) << idx;
    // The failed attempt is itself recorded, so one entry means that nothing was tried after it.
    EXPECT_EQ(1u, SentFlags().size()) << idx;
    shutdown(p.a, SHUT_WR);
    char buf[16];
    EXPECT_EQ(0, read(p.b, buf, sizeof(buf))) << idx;
  }
}

}  // namespace
