// Entry of the daemon. The AES key schedule is installed by the client
// framework from the key file named in the agent file (no key is built in).
//
// The test-bed build (WARDLEN_TESTBED) also takes, from its environment, a
// scratch root for every fixed system path (WARDLEN_TESTBED_ROOT) and a
// shorter acknowledgement wait (WARDLEN_TESTBED_ACK_WAIT_MS), and the disks a
// task's partition scan looks at (WARDLEN_TESTBED_SCAN_DEVICES, device paths
// separated by ':'), and the block-device lister's path
// (WARDLEN_TESTBED_LISTER, e.g. the project's scripts/bl_lsblk), and a
// shorter pass of the backup's supervision loop
// (WARDLEN_TESTBED_SUPERVISION_PASS_MS), so a test sees the module's sender
// restarted soon after its data link fails. Its kernel
// commands go to the module's stand-in (or the hosted module) on the test
// netlink port. The production build does none of this.
#include <cstdlib>

#include "src/bf_application.h"

#ifdef WARDLEN_TESTBED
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

static void ApplyTestbedEnvironment() {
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
