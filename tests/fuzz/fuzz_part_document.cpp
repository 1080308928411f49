// The partition-scan document as the recovery reads it: the disks with their
// partitions and first sector, and the volume groups. A document that is
// taken is written again (volume groups) and the disks' targets looked up.
#include <string>

#include "fuzz_support.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    OzmPartManagerLinux disks;
    if (disks.JsonToDiskObject(text)) disks.GetTargetVol("sda1");
    OzmPartManagerLinux groups;
    if (groups.JsonToVGObject(text)) {
        Json::Value written = groups.ObjectToVGJson();
        (void)written;
    }
    return 0;
}
