// Entry of the daemon. The AES key schedule is installed by the client
// framework from the key file named in the agent file (no key is built in).
//
// The test-bed build (WARDLEN_TESTBED) also takes, from its environment, a
// scratch root for every fixed system path (WARDLEN_TESTBED_ROOT) and a
// shorter acknowledgement wait (WARDLEN_TESTBED_ACK_WAIT_MS). Its kernel
// commands go to the module's stand-in (or the hosted module) on the test
// netlink port. The production build does none of this.
#include <cstdlib>

#include "src/bf_application.h"

#ifdef WARDLEN_TESTBED
#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_timeouts.h"

static void ApplyTestbedEnvironment() {
    const char* root = getenv("WARDLEN_TESTBED_ROOT");
    if (root != nullptr) bl::BlSysPaths::SetRoot(root);
    const char* ack_ms = getenv("WARDLEN_TESTBED_ACK_WAIT_MS");
    if (ack_ms != nullptr) bl::BlTimeouts::SetAckWaitMs(static_cast<uint32_t>(strtoul(ack_ms, nullptr, 10)));
    bl::SelectTestKernelChannel();
}
#endif

int main(int argc, char** argv) {
    if (OpenCoreDump() != 1) return -1;
#ifdef WARDLEN_TESTBED
    ApplyTestbedEnvironment();
#endif
    BfApplication application;
    return application.bf_main(argc, argv);
}
