/*
 * Answers questions about Linux block devices, such as size, partition start, file system, bus,
 * serial and device-mapper identity, from udev's database files, from sysfs and from command-line
 * tools. Property getters go through get_propertie_by_key, which reduces the device to its kernel
 * name, locates its database file and scans it for the key. Attribute getters go through
 * get_sysattr_by_key, which asks libudev, or plain attribute files when another system root is
 * set. The variants ending in 2 or 3 bypass both routes and read sysfs or run a tool directly. The
 * one lasting resource handled here is the libudev handle, held from construction to destruction.
 */
#include "libbasic/bl_udev.h"

#include <dirent.h>
#include <errno.h>
#include <libudev.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "bl_storage_internal.h"
#include "libbasic/bl_directory.h"
#include "libbasic/bl_fs_probe.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_util.h"

namespace bl {

namespace {

using storage_internal::LastComponent;
using storage_internal::ReadLink;

// These paths are kept without the system root. Code that touches the disk passes them through
// BlSysPaths::Get first, while log texts and db_path carry the plain form.
const char kRhel6Db[] = "/dev/.udev/db";
const char kRhel7Db[] = "/run/udev/data";
const char kProcPartitions[] = "/proc/partitions";

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


// A device path for a name: a bare name, or any path that is not absolute,
// is a name under /dev (never a file of the working directory).
std::string DevicePathOf(const std::string& dev_name) {
    // An absolute path passes through unchanged; "sda1" becomes "/dev/sda1" and "mapper/x" becomes
    // "/dev/mapper/x".
    if (!dev_name.empty() && dev_name[0] == '/') return dev_name;
    return "/dev/" + dev_name;
}

// An unsigned number as strtoull reads it with `base` (0: the usual
// prefixes), leading blanks allowed, anything after it ignored. False when
// the text holds no number at all, or one too large.
bool ParseUnsigned(const std::string& text, int base, unsigned long long* number) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    // strtoull accepts a minus sign and wraps the result round to a huge unsigned value, so a
    // negative text has to be refused before the call.
    if (*begin == '-') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE from an
    // earlier call would make a good number look too large.
    errno = 0;
    const unsigned long long value = strtoull(begin, &end, base);
    if (end == begin || errno == ERANGE) return false;
    *number = value;
    return true;
}

// The first line of a sysfs-style file holding one number.
bool ReadNumberFile(const std::string& path, unsigned long long* number) {
    std::ifstream in(path.c_str());
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    const char* begin = line.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    // Stricter than ParseUnsigned: the first character after the blanks must be a digit. An empty
    // file, a sign or a word therefore fails here, and base 10 keeps a leading zero from meaning
    // octal.
    if (*begin < '0' || *begin > '9') return false;
    return ParseUnsigned(begin, 10, number);
}

// Major and minor number of a bare name in /proc/partitions (system path).
// 0, 1 when the table does not open, -1 when the name is not in it.
int LookUpPartitions(const std::string& dev, int* major, int* minor, int* open_errno) {
    std::ifstream in(BlSysPaths::Get(kProcPartitions).c_str());
    if (!in) {
        *open_errno = errno;
        return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
        unsigned int ma = 0;
        unsigned int mi = 0;
        // The name can't be longer than its line, so a buffer of the line's size plus the
        // terminator holds whatever the unbounded %[ conversion stores.
        std::vector<char> name(line.size() + 1, '\0');
        // The block count is matched but not stored, so a full row yields three conversions. "8 1
        // 512000 sda1" gives 8, 1 and "sda1"; the heading and the blank line below it yield fewer
        // and are skipped.
        if (sscanf(line.c_str(), " %u %u %*u %[^\n]", &ma, &mi, name.data()) != 3) continue;
        if (dev == name.data()) {
            *major = static_cast<int>(ma);
            *minor = static_cast<int>(mi);
            return 0;
        }
    }
    return -1;
}

}  // namespace

// A file of the RHEL 6 database names its device at its end: the sysfs path
// with '/' escaped as "\x2f", or a "<subsystem>:<name>" form. The device name
// must be the whole last component there, or vda would take xvda's file.
bool match_db_file(const std::string& db_file, const std::string& dev_name) {
    // The size test also protects the subtraction below, which would wrap round if the file name
    // were shorter than the device name.
    if (dev_name.empty() || db_file.size() < dev_name.size()) return false;
    if (db_file.compare(db_file.size() - dev_name.size(), dev_name.size(), dev_name) != 0) return false;
    // What precedes the name decides the match. For vda, a file ending in "\x2fblock\x2fvda"
    // leaves text ending in the four characters "\x2f" and matches; one ending in "\x2fxvda"
    // leaves an "x" at the end and does not.
    const std::string before = db_file.substr(0, db_file.size() - dev_name.size());
    if (before.empty()) return true;
    const char last = before[before.size() - 1];
    if (last == '/' || last == ':' || last == '!') return true;
    return before.size() >= 4 && before.compare(before.size() - 4, 4, "\\x2f") == 0;
}

// Returns the text after the prefix, or null when the prefix is absent. When s equals the prefix
// the result is an empty string, not null, so callers must test the pointer and not the text.
const char* startswith(const char* s, const char* prefix) {
    const size_t length = strlen(prefix);
    return strncmp(s, prefix, length) == 0 ? s + length : nullptr;
}

// The cast relies on BlFsProbe numbering its types the same way as BlFileSystemType; a change to
// either numbering has to keep the two in step.
BlFileSystemType fstype_str_to_number(const std::string& fs_type_str) {
    return static_cast<BlFileSystemType>(BlFsProbe::TypeOfBlkidName(fs_type_str));
}

// ---- sysfs attributes ----

BlUdevSysAttrSource::BlUdevSysAttrSource() : _udev(udev_new()) {}

// Drops the reference taken by udev_new in the constructor. The pointer is null when that call
// failed, which the lookups check as well.
BlUdevSysAttrSource::~BlUdevSysAttrSource() {
    if (_udev != nullptr) udev_unref(_udev);
}

// Gives back a new device reference that the caller must release, or null when nothing fits. Names
// outside /dev/ and /sys/ are not resolved, so a bare "sda" finds nothing here.
udev_device* BlUdevSysAttrSource::_find_device(const std::string& id) {
    if (_udev == nullptr) return nullptr;
    if (startswith(id.c_str(), "/dev/") != nullptr) {
        struct stat st;
        if (stat(id.c_str(), &st) != 0) return nullptr;
        // The lookup goes by device number and not by name, and stat follows links, so an alias
        // such as a /dev/mapper link reaches the same device as its kernel node. Block and
        // character devices number independently, hence the type letter.
        if (S_ISBLK(st.st_mode)) return udev_device_new_from_devnum(_udev, 'b', st.st_rdev);
        if (S_ISCHR(st.st_mode)) return udev_device_new_from_devnum(_udev, 'c', st.st_rdev);
        return nullptr;
    }
    if (startswith(id.c_str(), "/sys/") != nullptr) return udev_device_new_from_syspath(_udev, id.c_str());
    return nullptr;
}

int BlUdevSysAttrSource::GetSysAttr(const std::string& dev_name, const std::string& key, std::string& value) {
    if (_udev == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the udev is init failed.\n");
        return -1;
    }
    udev_device* device = _find_device(dev_name);
    if (device == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "can not find the device\xA3\xBA%s\n", strerror(errno));
        return -1;
    }
    // The device reference is handed over here: _get_sysattr_by_key releases it whether or not the
    // attribute exists, so it must not be used or released again afterwards.
    return udev_proc::_get_sysattr_by_key(device, key.c_str(), value);
}

// Does the work of the libudev source with plain files, so that it can follow a changed system
// root. It accepts the same two kinds of name, /dev/ and /sys/ paths, and leaves value untouched
// on failure.
int BlFileSysAttrSource::GetSysAttr(const std::string& dev_name, const std::string& key, std::string& value) {
    std::string dir;
    if (startswith(dev_name.c_str(), "/dev/") != nullptr) {
        struct stat st;
        int major = 0;
        int minor = 0;
        const char* kind = "block";
        // The node's own numbers are preferred. If there is no usable node, the partition table
        // supplies them by name, and the kind stays "block" because that table lists block
        // devices.
        if (stat(dev_name.c_str(), &st) == 0) {
            if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return -1;
            if (S_ISCHR(st.st_mode)) kind = "char";
            major = static_cast<int>(::major(st.st_rdev));
            minor = static_cast<int>(::minor(st.st_rdev));
        } else {
            int open_errno = 0;
            if (LookUpPartitions(LastComponent(dev_name), &major, &minor, &open_errno) != 0) return -1;
        }
        std::ostringstream path;
        // sysfs has an entry per device number, so 8:1 leads to /sys/dev/block/8:1 without knowing
        // which disk the partition belongs to.
        path << "/sys/dev/" << kind << "/" << major << ":" << minor;
        dir = path.str();
    } else if (startswith(dev_name.c_str(), "/sys/") != nullptr) {
        dir = dev_name;
    } else {
        return -1;
    }
    // An attribute file that opens but holds nothing counts as found, with an empty value; a file
    // that does not open is a failure.
    std::ifstream in(BlSysPaths::Get(dir + "/" + key).c_str());
    if (!in) return -1;
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    while (!text.empty() && text[text.size() - 1] == '\n') text.erase(text.size() - 1);
    value = text;
    return 0;
}

// ---- udev_proc ----

udev_proc::udev_proc() {}

udev_proc::~udev_proc() {}

namespace {

// One lookup on a device the caller hands over: the value (valid only while
// the device lives) is copied out before the device is released.
int LookUpAndRelease(udev_device* device, const char* key, const char* (*lookup)(udev_device*, const char*),
                     std::string& out_data) {
    // Without a device there is nothing to release. From the next line on the function runs
    // straight to the unref, so even a null key does not leak the reference.
    if (device == nullptr) return -1;
    const char* text = key != nullptr ? lookup(device, key) : nullptr;
    const bool found = text != nullptr;
    if (found) out_data = text;
    udev_device_unref(device);
    return found ? 0 : -1;
}

}  // namespace

// Takes over the caller's reference to device and releases it, on failure too. out_data changes
// only when the attribute was found. _get_propertie_by_key follows the same rules.
int udev_proc::_get_sysattr_by_key(udev_device* device, const char* key, std::string& out_data) {
    return LookUpAndRelease(device, key, udev_device_get_sysattr_value, out_data);
}

int udev_proc::_get_propertie_by_key(udev_device* device, const char* key, std::string& out_data) {
    return LookUpAndRelease(device, key, udev_device_get_property_value, out_data);
}

bool udev_proc::is_init() const { return _libudev.is_init(); }

// Common entry for the property getters. It accepts a bare name, a node path or a link and returns
// 0 with the value, or -1 with out_data unchanged when the device, its database file or the key is
// not found.
int udev_proc::get_propertie_by_key(const std::string& dev_name, const char* key, std::string& out_data) {
    std::string path = DevicePathOf(dev_name);
    struct stat st;
    // lstat and not stat, because the link itself has to be seen: the database lookup goes by
    // kernel name, which an alias does not carry.
    if (lstat(path.c_str(), &st) != 0) {
        // No node by that name here (a /dev without udev, a copied database):
        // the database may still know the name, so ask it.
        if (errno != ENOENT) return -1;
    } else if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (!ReadLink(path, &target)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "can not get dev(%s) real path,error:%s\n", path.c_str(),
                     strerror(errno));
            return -1;
        }
        // Only the last component of the target matters. A link /dev/mapper/data pointing to
        // ../dm-0 becomes /dev/dm-0, and dm-0 is the name /proc/partitions lists.
        path = "/dev/" + LastComponent(target);
    }
    return getDevInfoFromUdevDB(path, key, out_data);
}

// Unlike get_propertie_by_key, this passes the name on as it is, and both sources want a full
// /dev/ or /sys/ path, so a bare device name fails.
int udev_proc::get_sysattr_by_key(const std::string& dev_name, const char* key, std::string& out_data) {
    // libudev reads the real /sys only; under another system root the
    // attribute files there answer.
    if (!BlSysPaths::GetRoot().empty()) return _files.GetSysAttr(dev_name, key, out_data);
    return _libudev.GetSysAttr(dev_name, key, out_data);
}

int udev_proc::getDevInfoFromUdevDB(const std::string& dev, const char* key, std::string& out_data) {
    const std::string name = LastComponent(dev);
    // Must start out empty, because the path finders append to it and do not assign.
    std::string db_path;
    const int found = get_device_db_path(name, db_path);
    if (found != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dev(%s) can not get db.\n", dev.c_str());
        return found;
    }
    // db_path comes back without the system root, so the root is applied here, once, at the moment
    // of opening.
    std::ifstream in(BlSysPaths::Get(db_path).c_str());
    if (!in) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the db path(%s) is not exist.\n", db_path.c_str());
        return -1;
    }
    // Whole lines, however long: a part of a long value must never be read
    // as a property of its own.
    std::string line;
    while (std::getline(in, line)) {
        std::string line_key;
        std::string value;
        if (getKeyAndValueFromDB(line, line_key, value) != 0) continue;
        // The key must match in full, and the first matching line wins.
        if (line_key == key) {
            out_data = value;
            return 0;
        }
    }
    return -1;
}

int udev_proc::get_device_db_path(const std::string& dev, std::string& db_path) {
    // The older layout is tried first, so it decides when both directories exist. There is no
    // fall-back to the other one if the device is missing from the chosen layout.
    if (IsDirectory(BlSysPaths::Get(kRhel6Db))) return get_device_db_path_in_rhel6(dev, db_path);
    if (IsDirectory(BlSysPaths::Get(kRhel7Db))) return get_device_db_path_in_rhel7(dev, db_path);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dev(%s) can not get db.\n", dev.c_str());
    return -1;
}

int udev_proc::get_device_db_path_in_rhel6(const std::string& dev, std::string& db_path) {
    int major = 0;
    int minor = 0;
    // Serves purely as an existence check in this layout: the file is found by name, and the
    // numbers are not used further.
    const int known = get_dev_partition_info(dev, &major, &minor);
    if (known != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dev(%s) is not exist.\n", dev.c_str());
        return known;
    }
    // The directory is appended before the search, so after a failure db_path holds a bare
    // directory. It is meaningful only when 0 is returned.
    db_path += std::string(kRhel6Db) + "/";
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    if (!BlDirectory::BlDirGetSubDirsAndFiles(BlSysPaths::Get(kRhel6Db), &dirs, &files)) return -1;
    for (const std::string& file : files) {
        if (match_db_file(file, dev)) {
            db_path += file;
            return 0;
        }
    }
    return -1;
}

int udev_proc::get_device_db_path_in_rhel7(const std::string& dev, std::string& db_path) {
    int major = 0;
    int minor = 0;
    const int known = get_dev_partition_info(dev, &major, &minor);
    if (known != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the dev(%s) is not exist.\n", dev.c_str());
        return known;
    }
    std::ostringstream path;
    // This layout names files by type and device number: sda1 with numbers 8:1 is described in
    // /run/udev/data/b8:1. Whether that file exists is left to the code that opens it.
    path << kRhel7Db << "/b" << major << ":" << minor;
    db_path += path.str();
    return 0;
}

int udev_proc::get_dev_partition_info(const std::string& dev, int* major, int* minor) {
    int open_errno = 0;
    const int found = LookUpPartitions(dev, major, minor, &open_errno);
    // Folds the "table does not open" result into -1, so callers see a single failure value, while
    // the log keeps the two cases apart.
    if (found == 1) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to open file[/proc/partitions] err:%d", open_errno);
        return -1;
    }
    return found;
}

// Splits a property line: "E:ID_FS_TYPE=ext4" gives "ID_FS_TYPE" and "ext4". Lines of other kinds
// return -1, which the caller takes as a reason to skip the line and not as an error.
int udev_proc::getKeyAndValueFromDB(const std::string& line, std::string& key, std::string& value) {
    if (line.empty() || line[0] != 'E') return -1;
    const std::string::size_type colon = line.find(':');
    const std::string::size_type equals = line.find('=');
    // Both separators are the first of their kind, so a value may itself contain ':' or '='. An
    // '=' ahead of the colon would make the key length below wrap round.
    if (colon == std::string::npos || equals == std::string::npos || equals < colon) return -1;
    key = line.substr(colon + 1, equals - colon - 1);
    const std::string::size_type end = line.find_first_of("\r\n", equals + 1);
    value = line.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
    return 0;
}

// ---- sizes and partition data ----

int udev_proc::get_size(const std::string& dev_path, unsigned long long& data) {
    // sysfs knows the size; the node itself is never opened (a read-write
    // open would make udev probe the device again when it is closed).
    std::string text;
    if (get_sysattr_by_key(dev_path, "size", text) != 0) return -1;
    unsigned long long sectors = 0;
    // sysfs counts 512-byte sectors, so 2048 sectors are 1048576 bytes. The limit is the largest
    // count that can be shifted left by 9 without losing high bits; data is left alone when the
    // check fails.
    if (!ParseUnsigned(text, 0, &sectors) || sectors > (~0ULL >> 9)) return -1;
    data = sectors << 9;
    return 0;
}

// Same answer as get_size, but from names and not a device path, with size set to 0 on failure.
int udev_proc::get_size2(const std::string& disk_name, const std::string& vol_name, unsigned long long& size) {
    size = 0;
    // A partition's directory lies inside its disk's, giving /sys/block/sda/sda1/size, whereas the
    // whole disk has its size directly in /sys/block/sda/size. Equal names select the disk.
    const std::string path = vol_name == disk_name ? "/sys/block/" + disk_name + "/size"
                                                   : "/sys/block/" + disk_name + "/" + vol_name + "/size";
    unsigned long long sectors = 0;
    if (!ReadNumberFile(BlSysPaths::Get(path), &sectors) || sectors > (~0ULL >> 9)) return -1;
    size = sectors << 9;
    return 0;
}

namespace {

// The one element of the lister's "blockdevices" array; false for anything
// else (no output, no JSON, none or several devices).
bool ListOneDevice(const std::vector<std::string>& argv, Json::Value* device) {
    const BlCommandResult run = storage_internal::RunTool(argv, true, false);
    if (!storage_internal::Completed(run) || run.output.empty()) return false;
    Json::Value root;
    if (!storage_internal::ParseJson(run.output, &root, nullptr)) return false;
    const Json::Value* devices = storage_internal::JsonArray(root, "blockdevices");
    // The path names one device, so any other number of entries means the answer can't be assigned
    // to it with certainty and is refused.
    if (devices == nullptr || devices->size() != 1 || !(*devices)[0].isObject()) return false;
    *device = (*devices)[0];
    return true;
}

}  // namespace

int udev_proc::get_size3(const std::string& dev_path, unsigned long long& size) {
    Json::Value device;
    if (!ListOneDevice({BlStorageSettings::ListerPath(), "-Jb", "-oSIZE", DevicePathOf(dev_path)}, &device))
        return -1;
    uint64_t bytes = 0;
    // The lister is asked for bytes, so the number is used as it comes, without the sector shift
    // of the other two variants.
    if (!storage_internal::JsonUInt64(device, "size", &bytes)) return -1;
    size = bytes;
    return 0;
}

// The offset is the start attribute as it stands, in sectors and not in bytes. Failure, as for a
// device without that attribute, leaves offset at 0, so the return value must be checked to tell
// it from a real 0.
int udev_proc::get_ptt_offset(const std::string& dev_path, unsigned long long& offset) {
    offset = 0;
    std::string text;
    const int found = get_sysattr_by_key(dev_path, "start", text);
    if (found != 0) return found;
    unsigned long long start = 0;
    if (!ParseUnsigned(text, 0, &start)) return -1;
    offset = start;
    return 0;
}

int udev_proc::get_ptt_offset2(const std::string& disk_name, const std::string& vol_name,
                               unsigned long long& offset) {
    offset = 0;
    // A whole disk has no start attribute and begins at sector 0 by definition. This makes the
    // disk itself a success here, whereas get_ptt_offset fails for it.
    if (disk_name == vol_name) return 0;
    unsigned long long start = 0;
    if (!ReadNumberFile(BlSysPaths::Get("/sys/block/" + disk_name + "/" + vol_name + "/start"), &start)) return -1;
    offset = start;
    return 0;
}

int udev_proc::get_ptt_number(const std::string& dev_path, int* ptt_number) {
    std::string text;
    if (ptt_number != nullptr && get_propertie_by_key(dev_path, "UDISKS_PARTITION_OFFSET", text) == 0) {
        *ptt_number = static_cast<int>(strtol(text.c_str(), nullptr, 0));
    }
    return 0;
}

int udev_proc::get_ptt_type(const std::string& dev_path, int& type) {
    std::string text;
    // The second property is read only if the first is missing; a first value that is present but
    // not a number fails below without trying the other.
    if (get_propertie_by_key(dev_path, "ID_PART_ENTRY_TYPE", text) != 0 &&
        get_propertie_by_key(dev_path, "UDISKS_PARTITION_TYPE", text) != 0) {
        return -1;
    }
    unsigned long long number = 0;
    // Read as hexadecimal with or without the prefix: "0x83" and "83" both give 131.
    if (!ParseUnsigned(text, 16, &number)) return -1;
    type = static_cast<int>(number);
    return 0;
}

int udev_proc::get_partition_type(const std::string& dev_path, BlPartitionType& data) {
    std::string text;
    if (get_propertie_by_key(dev_path, "UDISKS_PARTITION_SCHEME", text) != 0) return -1;
    // A scheme that is present but unfamiliar still returns 0, with PT_UNKOWN as the data; -1 is
    // kept for a missing property.
    data = text == "mbr" ? PT_MBR : text == "gpt" ? PT_GPT : PT_UNKOWN;
    return 0;
}

// ---- file-system type ----

int udev_proc::get_filesystem_type(const std::string& dev_path, BlFileSystemType& fs_type) {
    std::string text;
    if (get_propertie_by_key(dev_path, "ID_FS_TYPE", text) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "get_filesystem_type failed");
        return -1;
    }
    fs_type = fstype_str_to_number(text);
    return 0;
}

int udev_proc::get_filesystem_type2(const std::string& dev_path, BlFileSystemType& fs_type) {
    const std::string path = DevicePathOf(dev_path);
    const BlCommandResult run = storage_internal::RunTool({"blkid", "-o", "export", path}, true, false);
    // The exit status is not consulted: once the tool has started, a TYPE line in its output
    // decides the result.
    if (run.started) {
        for (const std::string& line : storage_internal::Lines(run.output)) {
            const std::string::size_type equals = line.find('=');
            // The whole text before '=' must be TYPE. A looser search would also accept keys such
            // as PTTYPE or SEC_TYPE, which describe something else.
            if (equals == std::string::npos || line.compare(0, equals, "TYPE") != 0) continue;
            fs_type = fstype_str_to_number(line.substr(equals + 1));
            return 0;
        }
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "find fstype failed, dev:%s", path.c_str());
    return -1;
}

int udev_proc::get_filesystem_type3(const std::string& dev_path, BlFileSystemType& fs_type) {
    Json::Value device;
    if (!ListOneDevice({BlStorageSettings::ListerPath(), "-J", "-oNAME,FSTYPE", DevicePathOf(dev_path)}, &device))
        return -1;
    std::string text;
    // A device without a recognised file system may be listed with a null or empty type, and an
    // empty one is reported as a failure and not passed on for conversion.
    if (!storage_internal::JsonString(device, "fstype", &text) || text.empty()) return -1;
    fs_type = fstype_str_to_number(text);
    return 0;
}

// ---- bus, serials, storage type ----

int udev_proc::get_bus_type(const std::string& dev_path, BLStorageBusType& bus_type) {
    std::string bus;
    const int found = get_propertie_by_key(dev_path, "ID_BUS", bus);
    // Set before the result is checked, so bus_type is BL_SB_UNKNOWN and not stale when the
    // property is missing. A bus outside the three names gives the same value but returns 0.
    bus_type = bus == "ata" ? BL_SB_IDE : bus == "scsi" ? BL_SB_SCSI : bus == "sata" ? BL_SB_SATA : BL_SB_UNKNOWN;
    if (found != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to get the ID_BUS,%s.%s\n", dev_path.c_str(),
                 strerror(errno));
        return -1;
    }
    return 0;
}

int udev_proc::get_serial_id(const std::string& dev_path, std::string& data) {
    std::string bus;
    // The result is ignored on purpose of the choice below: a device with no ID_BUS leaves bus
    // empty and is treated like any bus other than ata, with ID_SERIAL_SHORT.
    get_propertie_by_key(dev_path, "ID_BUS", bus);
    std::string serial;
    if (get_propertie_by_key(dev_path, bus == "ata" ? "ID_SERIAL" : "ID_SERIAL_SHORT", serial) != 0) return -1;
    data = serial;
    return 0;
}

int udev_proc::get_id_scsi_serail(const std::string& dev_path, std::string& data) {
    std::string bus;
    const int found = get_propertie_by_key(dev_path, "ID_BUS", bus);
    // For ata the answer is an empty serial with success, since bus can hold "ata" only after the
    // lookup returned 0. Callers must therefore expect an empty string along with 0.
    if (bus == "ata") {
        data.clear();
        return found;
    }
    std::string serial;
    if (get_propertie_by_key(dev_path, "ID_SCSI_SERIAL", serial) != 0) return -1;
    data = serial;
    return 0;
}

int udev_proc::get_storage_type(const std::string& dev_path, BLStorageType& data) {
    std::string id_path;
    if (get_propertie_by_key(dev_path, "ID_PATH", id_path) != 0) return -1;
    // Tested before "fc" because the order decides: an iSCSI path includes a target name that may
    // happen to contain those two letters, and it must still count as IP SAN.
    if (id_path.find("iscsi") != std::string::npos) {
        data = BL_ST_IP_SAN;
    } else if (id_path.find("fc") != std::string::npos) {
        data = BL_ST_FC_SAN;
    } else {
        data = BL_ST_LOCAL;
    }
    return 0;
}

int udev_proc::get_status(const std::string&, int&) { return 0; }

// ---- device mapper ----

int udev_proc::dm_get_name(const std::string& dev_path, std::string& dm_name) {
    std::string name;
    const int found = get_propertie_by_key(dev_path, "DM_NAME", name);
    if (found != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "dm_get_name failed");
        return found;
    }
    dm_name = name;
    return 0;
}

int udev_proc::dm_get_uuid(const std::string& dev_path, std::string& dm_uuid) {
    std::string uuid;
    const int found = get_propertie_by_key(dev_path, "DM_UUID", uuid);
    if (found != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "dm_get_uuid failed");
        return found;
    }
    dm_uuid = uuid;
    return 0;
}

int udev_proc::dm_get_part_num(const std::string& dev_path, int& dm_part) {
    std::string text;
    const int found = get_propertie_by_key(dev_path, "DM_PART", text);
    if (found != 0) return found;
    dm_part = BlUtil::BlStringToNum<int>(text);
    return 0;
}

// Derives the serial from DM_UUID and does no lookup of its own. dm_serial is unchanged when -1 is
// returned.
int udev_proc::dm_get_serial(const std::string& dev_path, std::string& dm_serial) {
    std::string uuid;
    if (dm_get_uuid(dev_path, uuid) != 0) return -1;
    const std::string::size_type dash = uuid.rfind('-');
    if (dash == std::string::npos) {
        // With no dash the first character alone is dropped, so "3600a0b" becomes "600a0b"; an
        // empty identifier stays empty, as substr(1) on it would throw.
        dm_serial = uuid.empty() ? uuid : uuid.substr(1);
        return 0;
    }
    // An identifier ending in '-' carries no serial.
    if (dash + 1 >= uuid.size()) return -1;
    // Skips the last dash and the one character after it: "mpath-3600a0b" gives "600a0b". If just
    // one character follows the dash, the start equals the length and the result is an empty
    // string with success.
    dm_serial = uuid.substr(dash + 2);
    return 0;
}

// A missing property and a value other than 1 both mean false, so a failed lookup can't be told
// from a device that is not a member.
bool udev_proc::dm_check_multipath_member(const std::string& dev_path) {
    std::string text;
    if (get_propertie_by_key(dev_path, "DM_MULTIPATH_DEVICE_PATH", text) != 0) return false;
    return BlUtil::BlStringToNum<int>(text) == 1;
}

// Expects a bare kernel name such as dm-0 and returns one too, without /dev/. With several
// underlying devices the first acceptable one in directory order is taken, and that order is not
// sorted.
bool udev_proc::dm_get_parent_device(const std::string& dev_name, std::string& parent_dev) {
    const std::string dir_path = BlSysPaths::Get("/sys/block/" + dev_name + "/slaves");
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "ERROR: failed to open dir(%s),err:%s", dir_path.c_str(),
                 strerror(errno));
        return false;
    }
    bool found = false;
    while (struct dirent* entry = readdir(dir)) {
        unsigned char type = entry->d_type;
        // Some file systems don't report entry types through readdir, so the type is then
        // determined with lstat; otherwise their entries would be rejected below.
        if (type == DT_UNKNOWN) {
            struct stat st;
            const std::string path = dir_path + "/" + entry->d_name;
            if (lstat(path.c_str(), &st) == 0) type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : 0;
        }
        // The entries "." and ".." pass this test as directories and are turned away by the name
        // prefixes that follow.
        if (type != DT_LNK && type != DT_DIR) continue;
        const char* name = entry->d_name;
        if (startswith(name, "sd") || startswith(name, "vd") || startswith(name, "xvd") || startswith(name, "dm-")) {
            parent_dev = name;
            found = true;
            break;
        }
    }
    // Reached after a match as well as at the end of the listing. The name was copied into
    // parent_dev before this, since the entry belongs to the open directory.
    closedir(dir);
    return found;
}

}  // namespace bl
