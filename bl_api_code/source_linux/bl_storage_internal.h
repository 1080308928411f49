// Helpers shared by the storage sources of this library (not installed): the
// tool runs in the two capture modes, typed reads of the lister's JSON and
// the mount table.
#ifndef BL_API_CODE_SOURCE_LINUX_BL_STORAGE_INTERNAL_H
#define BL_API_CODE_SOURCE_LINUX_BL_STORAGE_INTERNAL_H

#include <json/json.h>

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"

namespace bl {
namespace storage_internal {

// One run of a tool, argument vector, standard input at end of file.
// report_only: the run is cut after the report time-out, otherwise after the
// change time-out. merge_stderr: the tool's error messages are captured with
// its output (for the log); otherwise they are discarded. A run cut short is
// not Completed.
BlCommandResult RunTool(const std::vector<std::string>& argv, bool report_only, bool merge_stderr);
// The same for a tool that works through a whole file system (mkfs, fsck,
// xfs_repair): cut after the repair time-out.
BlCommandResult RunRepairTool(const std::vector<std::string>& argv, bool merge_stderr);

// Text mode: the run started and its output was read to its end.
bool Completed(const BlCommandResult& result);
// Lines mode: completed and exit status 0.
bool Succeeded(const BlCommandResult& result);
// The output split at line feeds, without them (a last line without a line
// feed counts too).
std::vector<std::string> Lines(const std::string& output);
// The whitespace-separated words of a line.
std::vector<std::string> Words(const std::string& line);
// "a b c" for the log.
std::string Joined(const std::vector<std::string>& argv);

// Parses the whole text as one JSON value; trailing text fails it. Never
// throws. error gets jsoncpp's message.
bool ParseJson(const std::string& text, Json::Value* root, std::string* error);
// The member `key` of an object as text; false when `value` is no object or
// the member is missing, null or not a string.
bool JsonString(const Json::Value& value, const char* key, std::string* out);
// The member as an unsigned number, from a JSON number or from decimal text;
// false when missing, negative, fractional, of another type or not a number.
bool JsonUInt64(const Json::Value& value, const char* key, uint64_t* out);
// The member as an array; null when missing or of another type.
const Json::Value* JsonArray(const Json::Value& value, const char* key);

struct MountEntry {
    std::string source;
    std::string mount_point;
};
// The entries of a mount table in the /etc/mtab form, octal escapes ("\040"
// for a blank) decoded. False when the file cannot be opened.
bool ReadMountTable(const std::string& path, std::vector<MountEntry>* entries);
// Decodes the \ooo escapes of mount and swap tables.
std::string DecodeMountText(const std::string& text);

// One entry of the kernel's mount table with its device number (major 0 for
// file systems without a block device), in mount order.
struct MountInfoEntry {
    int mount_id = 0;
    int parent_id = 0;
    unsigned int major_number;
    unsigned int minor_number;
    std::string source;
    std::string mount_point;
};
// /proc/self/mountinfo through the system-path provider; false when it cannot
// be read.
bool ReadMountInfo(std::vector<MountInfoEntry>* entries);
// The entry mounted topmost at the directory (compared as the kernel records
// it: the text given, or its resolved path); null when nothing is.
const MountInfoEntry* TopMount(const std::vector<MountInfoEntry>& entries, const std::string& dir);

// A file system to mount on a directory the target guard checked.
struct CheckedMount {
    std::string source;
    std::string dir;  // as the guard resolved and checked it
    std::string fs_type;
    unsigned long flags = 0;  // MS_NOSUID, MS_NODEV, ...
    std::string options;      // the file system's own (the mount data)
};
// Mounts `mount.source` on exactly the checked directory, one mounter per
// directory at a time in this process (a second one waits, bounded by the
// change time-out). The directory is opened one component at a time without
// following a link, judged by identity with the target guard, and mounted
// on through that descriptor; nfs, which needs its mount helper, is mounted
// by name and judged afterwards. Afterwards the kernel's mount table must
// show the source's new mount exactly at the directory, nothing beneath it
// there and nothing on top, and no copy of it anywhere else (propagation);
// otherwise what was mounted is detached again. A regular /etc/mtab (older
// systems) gets the line mount(8) would have written. 0: mounted now; 1:
// the source was already the file system there; -1: refused or failed,
// with the reason in *why.
int MountChecked(const CheckedMount& mount, std::string* why);

// Whether every file system mounted from one of `devices` (a disk's stack)
// may be taken away, all checked before any is: each directory passes the
// target guard's unmount rule, and nothing else is mounted later at or below
// one of them (`umount <dir>` would take that one, or fail with some already
// gone). False, with the reason in *why, otherwise.
bool MountsMayGo(const std::set<dev_t>& devices, std::string* why);

// The part of a path after its last '/' (the whole text when it has none).
std::string LastComponent(const std::string& path);
// The target of a symbolic link, whatever its length; false when it cannot be
// read.
bool ReadLink(const std::string& path, std::string* target);

}  // namespace storage_internal
}  // namespace bl

#endif  // BL_API_CODE_SOURCE_LINUX_BL_STORAGE_INTERNAL_H
