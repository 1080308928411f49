// Entry of the daemon. The AES key schedule is installed by the client
// framework from the key file named in the agent file (no key is built in).
//
// The test-bed build (WARDLEN_TESTBED) also takes, from its environment, a
// scratch root for every fixed system path (WARDLEN_TESTBED_ROOT) and a
// shorter acknowledgement wait (WARDLEN_TESTBED_ACK_WAIT_MS), and the disks a
// task's partition scan looks at (WARDLEN_TESTBED_SCAN_DEVICES, device paths
// separated by ':'), and the block-device lister's path
// (WARDLEN_TESTBED_LISTER, e.g. the project's scripts/bl_lsblk), the
// boot-loader repair program (WARDLEN_TESTBED_FIX_GRUB, e.g. the project's
// stand-in testkit/tools/fix_grub_stand_in), and a
// shorter pass of the backup's supervision loop
// (WARDLEN_TESTBED_SUPERVISION_PASS_MS), so a test sees the module's sender
// restarted soon after its data link fails. Its kernel
// commands go to the module's stand-in (or the hosted module) on the test
// netlink port, CDP_NETLINK_TEST_PORT unless WARDLEN_TESTBED_NETLINK_PORT
// names another (each test run has its own). The production build does none
// of this: it talks to the kernel over protocol 31 at port 0, always.
#include <cstdlib>

#include "src/bf_application.h"

#ifdef WARDLEN_TESTBED
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "common/cdp_task.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_timeouts.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

static std::vector<std::string> g_scan_devices;

static OzmPartManager* NewTestbedPartManager() {
    OzmPartManagerLinux* manager = new OzmPartManagerLinux();
    manager->SetScanDevices(g_scan_devices);
    return manager;
}

// A netlink port in decimal or 0x-hexadecimal, neither 0 (the kernel) nor
// beyond 32 bits.
static bool ParseNetlinkPort(const char* text, uint32_t* port) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 || value > 0xFFFFFFFFull) {
        return false;
    }
    *port = static_cast<uint32_t>(value);
    return true;
}

static bool ApplyTestbedEnvironment() {
    uint32_t port = CDP_NETLINK_TEST_PORT;
    const char* port_text = getenv("WARDLEN_TESTBED_NETLINK_PORT");
    if (port_text != nullptr && !ParseNetlinkPort(port_text, &port)) {
        fprintf(stderr, "WARDLEN_TESTBED_NETLINK_PORT is not a netlink port: %s\n", port_text);
        return false;
    }
    const char* root = getenv("WARDLEN_TESTBED_ROOT");
    if (root != nullptr) bl::BlSysPaths::SetRoot(root);
    const char* ack_ms = getenv("WARDLEN_TESTBED_ACK_WAIT_MS");
    if (ack_ms != nullptr) bl::BlTimeouts::SetAckWaitMs(static_cast<uint32_t>(strtoul(ack_ms, nullptr, 10)));
    const char* pass_ms = getenv("WARDLEN_TESTBED_SUPERVISION_PASS_MS");
    if (pass_ms != nullptr) bl::BlTimeouts::SetSupervisionPassMs(static_cast<uint32_t>(strtoul(pass_ms, nullptr, 10)));
    const char* scan = getenv("WARDLEN_TESTBED_SCAN_DEVICES");
    if (scan != nullptr && *scan != '\0') {
        std::string list = scan;
        size_t begin = 0;
        while (begin <= list.size()) {
            const size_t end = list.find(':', begin);
            const std::string item = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            if (!item.empty()) g_scan_devices.push_back(item);
            if (end == std::string::npos) break;
            begin = end + 1;
        }
        CCdpTask::SetPartManagerFactory(&NewTestbedPartManager);
    }
    const char* lister = getenv("WARDLEN_TESTBED_LISTER");
    if (lister != nullptr && *lister != '\0') bl::BlStorageSettings::SetListerPath(lister);
    const char* fix_grub = getenv("WARDLEN_TESTBED_FIX_GRUB");
    if (fix_grub != nullptr && *fix_grub != '\0') bl::BlStorageSettings::SetFixGrubPath(fix_grub);
    bl::SelectTestKernelChannel(true, port);
    return true;
}
#endif

int main(int argc, char** argv) {
    if (OpenCoreDump() != 1) return -1;
#ifdef WARDLEN_TESTBED
    if (!ApplyTestbedEnvironment()) return 2;
#endif
    BfApplication application;
    return application.bf_main(argc, argv);
}
