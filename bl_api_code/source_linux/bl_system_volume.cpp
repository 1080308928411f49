/*
 * Finds the name of the device mounted at / by running the block device lister and walking its
 * JSON output; a failed run, unreadable JSON or no match gives an empty string.
 */
#include "libbasic/bl_system_volume.h"

#include <vector>

#include "bl_storage_internal.h"
#include "libbasic/bl_storage_settings.h"

namespace bl {
namespace BlSysInfo {

std::string GetSystemVolume() {
    const std::vector<std::string> argv{BlStorageSettings::ListerPath(), "-JOb"};
    const BlCommandResult result = storage_internal::RunTool(argv, true, false);
    if (!storage_internal::Completed(result)) return std::string();
    Json::Value root;
    std::string error;
    if (!storage_internal::ParseJson(result.output, &root, &error)) return std::string();
    const Json::Value* devices = storage_internal::JsonArray(root, "blockdevices");
    if (devices == nullptr) return std::string();
    // Only direct children of the top-level devices are searched, so a root mounted on a whole
    // disk or deeper in the tree gives no match. The first match wins.
    for (const Json::Value& device : *devices) {
        const Json::Value* children = storage_internal::JsonArray(device, "children");
        if (children == nullptr) continue;
        for (const Json::Value& child : *children) {
            std::string mount_point;
            std::string name;
            if (storage_internal::JsonString(child, "mountpoint", &mount_point) && mount_point == "/" &&
                storage_internal::JsonString(child, "name", &name)) {
                return name;
            }
        }
    }
    return std::string();
}

}  // namespace BlSysInfo
}  // namespace bl
