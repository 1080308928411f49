// The partition-table rebuild and the boot repair of a full-system recovery.
// They are not built yet: until they are, both refuse with their error code
// rather than report a recovery step that did not happen.
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

int OzmPartManagerLinux::RestorePartitonInfo(const std::string& /*part_info*/,
                                             const std::vector<OzmDiskTarget>& /*disk_pair_list*/) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Rebuilding partition tables is not available in this build.");
    return OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED;
}
