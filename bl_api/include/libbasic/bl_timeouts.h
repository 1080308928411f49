// The waits of the system that tests need to shorten, named in one place.
// Production code reads them; only tests change them.
#ifndef LIBBASIC_BL_TIMEOUTS_H
#define LIBBASIC_BL_TIMEOUTS_H

#include <cstdint>

namespace bl {
namespace BlTimeouts {

// Seconds to wait for the peer's 32-byte authentication frame (default 15).
uint32_t AuthSeconds();
void SetAuthSeconds(uint32_t seconds);

}  // namespace BlTimeouts
}  // namespace bl

#endif  // LIBBASIC_BL_TIMEOUTS_H
