#include "libbasic/bl_timeouts.h"

#include <atomic>

namespace bl {
namespace BlTimeouts {

namespace {
std::atomic<uint32_t> g_auth_seconds{15};
}  // namespace

uint32_t AuthSeconds() { return g_auth_seconds.load(); }
void SetAuthSeconds(uint32_t seconds) { g_auth_seconds.store(seconds == 0 ? 1 : seconds); }

}  // namespace BlTimeouts
}  // namespace bl
