// Shared pieces of the kernel-interface tests: the stand-in of the module at
// its fixed port, lowered waits, and golden request vectors written down as
// spans of non-zero bytes.
#ifndef TESTS_CDP_KERNEL_INTERFACE_KERNEL_TEST_UTIL_H
#define TESTS_CDP_KERNEL_INTERFACE_KERNEL_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../event_wait.h"
#include "libbasic/bl_timeouts.h"
#include "testkit/kernel_module_stand_in.h"

namespace kiftest {

using wardlentest::kEventWaitMs;

struct Span {
    size_t offset;
    std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> Le(uint64_t v, int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}
inline std::vector<uint8_t> Le16(uint16_t v) { return Le(v, 2); }
inline std::vector<uint8_t> Le32(uint32_t v) { return Le(v, 4); }
inline std::vector<uint8_t> Le64(uint64_t v) { return Le(v, 8); }
inline std::vector<uint8_t> Txt(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A whole request of `len` bytes: the spans, zeros everywhere else.
inline std::vector<uint8_t> Golden(size_t len, const std::vector<Span>& spans) {
    std::vector<uint8_t> out(len, 0);
    for (const Span& s : spans) {
        for (size_t i = 0; i < s.bytes.size(); ++i) out.at(s.offset + i) = s.bytes[i];
    }
    return out;
}

// The netlink header and packet_header every agent request starts with.
inline std::vector<Span> RequestHead(uint32_t op) {
    return {{0, Le32(1040)}, {4, Le16(17)}, {6, Le16(0)}, {8, Le32(0)},
            {12, Le32(static_cast<uint32_t>(getpid()))}, {16, Le32(op)}, {20, Le32(0)}};
}

// A started stand-in. The stand-in answers every request unless a case
// says otherwise, so the reply waits are the event wait; a case that waits
// for a reply that does not come shortens them itself.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        bl::BlTimeouts::SetKernelReplyMs(kEventWaitMs);
        bl::BlTimeouts::SetKernelSendStartReplyMs(kEventWaitMs);
        bl::BlTimeouts::SetMonitorStartPauseMs(1);
        ASSERT_TRUE(module_.Start());
    }
    void TearDown() override { module_.Stop(); }

    testkit::KernelModuleStandIn module_;
};

}  // namespace kiftest

#endif  // TESTS_CDP_KERNEL_INTERFACE_KERNEL_TEST_UTIL_H
