/*
 * Determines what a block device carries by running blkid and mapping the name it prints to one of
 * the FS_ constants. DeviceFileSystemType checks the path, runs the tool under the report timeout
 * and passes the TYPE value to TypeOfBlkidName. The return value tells only whether the probe
 * worked: a blank device or a name outside the table still gives 0, with FS_UNKOWN in fs_type.
 */
#include "libbasic/bl_fs_probe.h"

#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_storage_settings.h"

namespace bl {
namespace BlFsProbe {

namespace {

struct NamedType {
    const char* name;
    int type;
};

const NamedType kTypes[] = {
    {"ext2", FS_EXT2},   {"ext3", FS_EXT3},   {"ext4", FS_EXT4},       {"ntfs", FS_NTFS},
    {"xfs", FS_XFS},     {"vfat", FS_VFAT},   {"swap", FS_SWAP},       {"LVM2_member", FS_LVM2},
    {"gfs", FS_GFS},     {"gfs2", FS_GFS2},   {"mpath_member", FS_MPATH_MEMBER},
};

// blkid's exit code when it found no signature at all.
const int kBlkidNothingFound = 2;

}  // namespace

int TypeOfBlkidName(const std::string& name) {
    for (const NamedType& t : kTypes) {
        if (name == t.name) return t.type;
    }
    return FS_UNKOWN;
}

int DeviceFileSystemType(const std::string& device, int* fs_type) {
    struct stat st;
    if (fs_type == nullptr || !BlStorageNames::IsValidDevicePath(device) || stat(device.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is no block device; its file system is not probed",
                 device.c_str());
        return -1;
    }
    BlCommandOptions options;
    options.timeout_ms = BlStorageSettings::ReportTimeoutMs();
    options.stderr_mode = BlCommandOptions::STDERR_DISCARD;
    const std::vector<std::string> argv = {"blkid", "-p", "-o", "export", device};
    const BlCommandResult r = BlRunCommand(argv, options);
    // Must come before the general failure check, which would turn this exit code into -1 and make
    // a blank device look like a failed probe.
    if (r.complete && r.ExitCode() == kBlkidNothingFound) {
        *fs_type = FS_UNKOWN;
        return 0;
    }
    if (!r.complete || !r.Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "blkid -p %s failed (exit %d)", device.c_str(), r.ExitCode());
        return -1;
    }
    std::istringstream lines(r.output);
    std::string line;
    std::string name;
    while (std::getline(lines, line)) {
        // TYPE=ext4 yields ext4. Comparing at position 0 keeps keys such as PTTYPE= from matching;
        // with no TYPE line the name stays empty and maps to FS_UNKOWN.
        if (line.compare(0, 5, "TYPE=") == 0) name = line.substr(5);
    }
    *fs_type = TypeOfBlkidName(name);
    return 0;
}

}  // namespace BlFsProbe
}  // namespace bl
