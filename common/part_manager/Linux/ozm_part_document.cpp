// The partition-scan document: writer and readers.
//
// The data server stores the document and hands it back on recovery, so the
// readers treat it as outside input: every member is type-checked before it is
// converted (jsoncpp throws on a wrong-typed access), and a document that is
// not what it claims is refused as a whole.
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <set>

#include "libbasic/bl_base64.h"
#include "libbasic/bl_json_writer.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_util.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

namespace {

// ---- writing ----

std::string SignedText(int64_t n) { return bl::BlUtil::BlNumToString<long long>(n); }
std::string UnsignedText(uint64_t n) { return bl::BlUtil::BlNumToString<unsigned long long>(n); }

Json::Value PartToJson(const OzmPartInfo& part) {
    Json::Value v(Json::objectValue);
    v["name"] = part._name;
    v["path"] = part._path;
    v["type"] = part._type;
    v["is_boot"] = part._is_boot;
    v["is_bios_grub"] = part._is_bios_grub;
    v["is_system"] = part._is_system;
    v["is_swap"] = part._is_swap;
    v["is_home"] = part._is_home;
    v["is_lvm"] = part._is_lvm;
    v["is_reserved"] = part._is_reserved;
    v["sector_count"] = SignedText(part._sector_count);
    v["sector_start"] = SignedText(part._sector_start);
    v["sector_end"] = SignedText(part._sector_end);
    v["sector_size"] = SignedText(part._sector_size);
    return v;
}

Json::Value DiskToJson(const OzmDiskInfo& disk) {
    Json::Value v(Json::objectValue);
    v["path"] = disk._path;
    v["type"] = disk._disk_type;
    v["sector_count"] = SignedText(disk._sector_count);
    v["logical_sector_size"] = SignedText(disk._sector_size);
    v["physical_sector_size"] = SignedText(disk._physical_sector);
    v["is_boot"] = disk._is_boot;
    Json::Value parts;  // null when the disk has no partition
    for (size_t i = 0; i < disk._part_vec.size(); ++i) parts.append(PartToJson(disk._part_vec[i]));
    v["part_list"] = parts;
    return v;
}

// ---- reading ----

// Where the reader stopped and why; logged once by the entry point.
struct ReadError {
    std::string what;
};

bool Fail(ReadError& err, const std::string& what) {
    err.what = what;
    return false;
}

// An absent member reads as null.
const Json::Value& Member(const Json::Value& obj, const char* key) {
    static const Json::Value null_value;
    const Json::Value* found = obj.find(key, key + std::strlen(key));
    return found != nullptr ? *found : null_value;
}

// A string member; a number gives its decimal text, a boolean "true" or
// "false", null the empty text. Objects and arrays are refused.
bool ReadString(const Json::Value& obj, const char* key, std::string& out, ReadError& err) {
    const Json::Value& v = Member(obj, key);
    switch (v.type()) {
        case Json::nullValue: out.clear(); return true;
        case Json::stringValue: out = v.asString(); return true;
        case Json::intValue: out = bl::BlUtil::BlNumToString<long long>(v.asInt64()); return true;
        case Json::uintValue: out = bl::BlUtil::BlNumToString<unsigned long long>(v.asUInt64()); return true;
        case Json::realValue: out = v.asString(); return true;
        case Json::booleanValue: out = v.asBool() ? "true" : "false"; return true;
        default: return Fail(err, std::string("\"") + key + "\" is not a string");
    }
}

// An integer member: a JSON number within the 32-bit signed range (a
// floating one only when it is whole), a boolean (0 or 1) or null (0). A
// string such as "1" is refused.
bool ReadInt(const Json::Value& obj, const char* key, int& out, ReadError& err) {
    const Json::Value& v = Member(obj, key);
    switch (v.type()) {
        case Json::nullValue: out = 0; return true;
        case Json::booleanValue: out = v.asBool() ? 1 : 0; return true;
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            // isInt: within range, and whole when floating.
            if (v.isInt()) {
                out = v.asInt();
                return true;
            }
            return Fail(err, std::string("\"") + key + "\" is out of range");
        default: return Fail(err, std::string("\"") + key + "\" is not an integer");
    }
}

// Decimal digits only, no sign, no blanks; false on overflow.
bool ParseDigits(const std::string& text, uint64_t limit, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isdigit(c)) return false;
        const uint64_t digit = c - '0';
        if (n > (limit - digit) / 10) return false;
        n = n * 10 + digit;
    }
    out = n;
    return true;
}

// A number carried as a decimal string (or, as the writer never does but a
// peer may, as a whole JSON number). Null or absent reads as 0. Text that is
// not a plain non-negative decimal number within `limit` is refused: sector
// positions, sector sizes and byte counts are never negative.
bool ReadCount(const Json::Value& obj, const char* key, uint64_t limit, uint64_t& out, ReadError& err) {
    const Json::Value& v = Member(obj, key);
    switch (v.type()) {
        case Json::nullValue: out = 0; return true;
        case Json::stringValue:
            if (ParseDigits(v.asString(), limit, out)) return true;
            return Fail(err, std::string("\"") + key + "\" is not a number: \"" + v.asString() + "\"");
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            // isUInt64: not negative, within range, and whole when floating.
            if (v.isUInt64() && v.asUInt64() <= limit) {
                out = v.asUInt64();
                return true;
            }
            return Fail(err, std::string("\"") + key + "\" is out of range");
        default: return Fail(err, std::string("\"") + key + "\" is not a number");
    }
}

bool ReadSector(const Json::Value& obj, const char* key, int64_t& out, ReadError& err) {
    uint64_t n = 0;
    if (!ReadCount(obj, key, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), n, err)) return false;
    out = static_cast<int64_t>(n);
    return true;
}

bool ReadBytes(const Json::Value& obj, const char* key, uint64_t& out, ReadError& err) {
    return ReadCount(obj, key, std::numeric_limits<uint64_t>::max(), out, err);
}

// A list member: absent or null is an empty list, anything but an array is
// refused.
bool ReadList(const Json::Value& obj, const char* key, const Json::Value*& list, ReadError& err) {
    const Json::Value& v = Member(obj, key);
    if (v.isNull() || v.isArray()) {
        list = &v;
        return true;
    }
    return Fail(err, std::string("\"") + key + "\" is not a list");
}

bool ReadDevicePath(const Json::Value& obj, const char* key, std::string& out, ReadError& err) {
    if (!ReadString(obj, key, out, err)) return false;
    if (bl::BlStorageNames::IsValidDevicePath(out)) return true;
    return Fail(err, std::string("\"") + key + "\" is no device path: \"" + out + "\"");
}

bool ReadLvmName(const Json::Value& obj, const char* key, std::string& out, ReadError& err) {
    if (!ReadString(obj, key, out, err)) return false;
    if (bl::BlStorageNames::IsValidLvmName(out)) return true;
    return Fail(err, std::string("\"") + key + "\" is no LVM name: \"" + out + "\"");
}

bool ReadPart(const Json::Value& v, OzmPartInfo& part, ReadError& err) {
    if (!v.isObject()) return Fail(err, "a partition is not an object");
    if (!ReadString(v, "name", part._name, err) || !ReadDevicePath(v, "path", part._path, err) ||
        !ReadInt(v, "type", part._type, err) || !ReadInt(v, "is_boot", part._is_boot, err) ||
        !ReadInt(v, "is_bios_grub", part._is_bios_grub, err) || !ReadInt(v, "is_system", part._is_system, err) ||
        !ReadInt(v, "is_swap", part._is_swap, err) || !ReadInt(v, "is_home", part._is_home, err) ||
        !ReadInt(v, "is_lvm", part._is_lvm, err) || !ReadInt(v, "is_reserved", part._is_reserved, err) ||
        !ReadSector(v, "sector_count", part._sector_count, err) ||
        !ReadSector(v, "sector_start", part._sector_start, err) ||
        !ReadSector(v, "sector_end", part._sector_end, err) || !ReadSector(v, "sector_size", part._sector_size, err)) {
        return false;
    }
    if (part._type < 0 || part._type > 2) return Fail(err, "partition " + part._path + " has an unknown type");
    if (part._sector_start > part._sector_end) {
        return Fail(err, "partition " + part._path + " starts after its end");
    }
    return true;
}

bool ReadDisk(const Json::Value& v, OzmDiskInfo& disk, ReadError& err) {
    if (!v.isObject()) return Fail(err, "a disk is not an object");
    const Json::Value* parts = nullptr;
    if (!ReadDevicePath(v, "path", disk._path, err) || !ReadString(v, "type", disk._disk_type, err) ||
        !ReadSector(v, "sector_count", disk._sector_count, err) ||
        !ReadSector(v, "logical_sector_size", disk._sector_size, err) ||
        !ReadSector(v, "physical_sector_size", disk._physical_sector, err) ||
        !ReadInt(v, "is_boot", disk._is_boot, err) || !ReadList(v, "part_list", parts, err)) {
        return false;
    }
    for (Json::ArrayIndex i = 0; i < parts->size(); ++i) {
        OzmPartInfo part;
        if (!ReadPart((*parts)[i], part, err)) return false;
        disk._part_vec.push_back(part);
    }
    return true;
}

bool ReadVG(const Json::Value& v, bl::BlVG& vg, ReadError& err) {
    if (!v.isObject()) return Fail(err, "a volume group is not an object");
    const Json::Value* pvs = nullptr;
    const Json::Value* lvs = nullptr;
    if (!ReadLvmName(v, "vg_name", vg.vg_name, err) || !ReadString(v, "vg_uuid", vg.vg_uuid, err) ||
        !ReadBytes(v, "vg_size", vg.vg_size, err) || !ReadBytes(v, "vg_free_size", vg.vg_free_size, err) ||
        !ReadInt(v, "is_sys_vg", vg.is_sys_vg, err) || !ReadList(v, "pv_list", pvs, err) ||
        !ReadList(v, "lv_list", lvs, err)) {
        return false;
    }
    for (Json::ArrayIndex i = 0; i < pvs->size(); ++i) {
        const Json::Value& p = (*pvs)[i];
        bl::BlPV pv;
        if (!p.isObject()) return Fail(err, "a physical volume is not an object");
        // A physical volume's name is only ever looked up among the volumes a
        // rebuild made, never used as a path; pvs writes "[unknown]" for a
        // missing one, which must not cost the whole list.
        if (!ReadString(p, "pv_name", pv.pv_name, err) || !ReadString(p, "pv_uuid", pv.pv_uuid, err) ||
            !ReadBytes(p, "pv_size", pv.pv_size, err)) {
            return false;
        }
        pv.vg_name = vg.vg_name;
        vg.pvs.push_back(pv);
    }
    for (Json::ArrayIndex i = 0; i < lvs->size(); ++i) {
        const Json::Value& l = (*lvs)[i];
        bl::BlLV lv;
        int is_active = 0;
        if (!l.isObject()) return Fail(err, "a logical volume is not an object");
        if (!ReadLvmName(l, "lv_name", lv.lv_name, err) || !ReadString(l, "lv_uuid", lv.lv_uuid, err) ||
            !ReadBytes(l, "lv_size", lv.lv_size, err) || !ReadInt(l, "is_active", is_active, err) ||
            !ReadInt(l, "is_sys", lv.is_sys, err) || !ReadInt(l, "is_swap", lv.is_swap, err) ||
            !ReadInt(l, "is_home", lv.is_home, err)) {
            return false;
        }
        lv.is_active = is_active != 0;
        lv.vg_name = vg.vg_name;
        vg.lvs.push_back(lv);
    }
    return true;
}

// Parses the document's text; only an object is a document, and nothing may
// follow it, not even a comment: text that is not all document is not the
// document the writer made.
bool ParseDocument(const std::string& text, Json::Value& root, ReadError& err) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["allowComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        return Fail(err, "not JSON: " + errors);
    }
    if (!root.isObject()) return Fail(err, "the document is not a JSON object");
    return true;
}

bool IsSectorSize(int64_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

// The layout of one disk must be one a disk can have: sector sizes that
// are powers of two, partitions inside the disk whose counts agree with
// their ends, primary and extended partitions apart from each other, and
// logical partitions apart from each other inside the one extended
// partition. A label holds partitions; a disk without one holds none.
bool CheckDiskGeometry(const OzmDiskInfo& disk, ReadError& err) {
    if (!IsSectorSize(disk._sector_size)) {
        return Fail(err, "disk " + disk._path + " has an impossible sector size");
    }
    if (disk._physical_sector != 0 && !IsSectorSize(disk._physical_sector)) {
        return Fail(err, "disk " + disk._path + " has an impossible physical sector size");
    }
    if (disk._disk_type.empty() && !disk._part_vec.empty()) {
        return Fail(err, "disk " + disk._path + " has partitions but no label");
    }
    const OzmPartInfo* extended = nullptr;
    for (size_t i = 0; i < disk._part_vec.size(); ++i) {
        const OzmPartInfo& p = disk._part_vec[i];
        if (p._sector_size != disk._sector_size) {
            return Fail(err, "partition " + p._path + " has another sector size than its disk");
        }
        if (p._sector_count != p._sector_end - p._sector_start + 1) {
            return Fail(err, "partition " + p._path + " has a sector count that disagrees with its start and end");
        }
        if (p._sector_end >= disk._sector_count) return Fail(err, "partition " + p._path + " ends past its disk");
        if (p._type == 2) {
            if (extended != nullptr) return Fail(err, "disk " + disk._path + " has two extended partitions");
            extended = &p;
        }
    }
    for (size_t i = 0; i < disk._part_vec.size(); ++i) {
        const OzmPartInfo& a = disk._part_vec[i];
        if (a._type == 1 && (extended == nullptr || a._sector_start < extended->_sector_start ||
                             a._sector_end > extended->_sector_end)) {
            return Fail(err, "logical partition " + a._path + " lies outside an extended partition");
        }
        for (size_t k = i + 1; k < disk._part_vec.size(); ++k) {
            const OzmPartInfo& b = disk._part_vec[k];
            // A logical partition lies inside the extended one by design.
            if ((a._type == 1) != (b._type == 1)) continue;
            if (a._sector_start <= b._sector_end && b._sector_start <= a._sector_end) {
                return Fail(err, "partitions " + a._path + " and " + b._path + " overlap");
            }
        }
    }
    return true;
}

std::string BaseName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The document as a whole: each disk's layout, and no disk or partition
// listed twice. The rebuild and the recovery match disks and partitions by
// the name after the last '/', so two of one name, also under different
// directories, would let one take the other's place; and a partition's path
// is its disk's path with the number behind it, as libparted names it.
bool CheckLayout(const std::vector<OzmDiskInfo>& disks, ReadError& err) {
    std::set<std::string> disk_names;
    std::set<std::string> part_names;
    for (size_t d = 0; d < disks.size(); ++d) {
        const std::string& disk_path = disks[d]._path;
        if (!disk_names.insert(BaseName(disk_path)).second) {
            return Fail(err, "disk " + disk_path + " is listed twice");
        }
        if (!CheckDiskGeometry(disks[d], err)) return false;
        for (size_t i = 0; i < disks[d]._part_vec.size(); ++i) {
            const std::string& path = disks[d]._part_vec[i]._path;
            if (path.size() <= disk_path.size() || path.compare(0, disk_path.size(), disk_path) != 0) {
                return Fail(err, "partition " + path + " is not named after its disk " + disk_path);
            }
            if (!part_names.insert(BaseName(path)).second) return Fail(err, "partition " + path + " is listed twice");
        }
    }
    return true;
}

// Runs a reader body so that nothing it calls can throw past the manager:
// the type checks above leave only an allocation failure.
template <typename Body>
bool Guarded(const char* function, ReadError& err, Body&& body) {
    try {
        if (body()) return true;
    } catch (const std::exception& e) {
        err.what = std::string("exception: ") + e.what();
    } catch (...) {
        err.what = "unknown exception";
    }
    for (size_t i = 0; i < err.what.size(); ++i) {
        if (err.what[i] == '\n' || err.what[i] == '\r') err.what[i] = ' ';
    }
    TraceLog(__FILE__, __LINE__, function, "Refused partition document: %s", err.what.c_str());
    return false;
}

}  // namespace

bool OzmPartManagerLinux::ObjectToDiskJson(std::string& json_str) {
    try {
        std::string boot_disk;
        Json::Value disks(Json::arrayValue);
        for (size_t i = 0; i < _disk_info.size(); ++i) {
            disks.append(DiskToJson(_disk_info[i]));
            if (_disk_info[i]._is_boot != 0) boot_disk = _disk_info[i]._path;
        }
        if (!ExtractMBRData(_mbr_data, static_cast<int>(OZM_DEFAULT_SECTOR_SIZE), boot_disk)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Extract mbr failed, disk:%s", boot_disk.c_str());
            return false;
        }
        Json::Value root(Json::objectValue);
        root["mbr"] = bl::BlBase64::Encode(_mbr_data, static_cast<int>(OZM_DEFAULT_SECTOR_SIZE));
        root["disk_list"] = disks;
        root["vg_list"] = ObjectToVGJson();
        json_str = bl::BlJsonWriter::StyledText(root);
        return true;
    } catch (const std::exception& e) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Writing the partition document failed: %s", e.what());
        return false;
    }
}

Json::Value OzmPartManagerLinux::ObjectToVGJson() {
    Json::Value list;  // null when there is no volume group
    for (size_t i = 0; i < _vol_group.size(); ++i) {
        const bl::BlVG& vg = _vol_group[i];
        Json::Value v(Json::objectValue);
        v["vg_name"] = vg.vg_name;
        v["vg_uuid"] = vg.vg_uuid;
        v["vg_size"] = UnsignedText(vg.vg_size);
        v["vg_free_size"] = UnsignedText(vg.vg_free_size);
        v["is_sys_vg"] = vg.is_sys_vg;
        Json::Value pvs;
        for (size_t j = 0; j < vg.pvs.size(); ++j) {
            Json::Value p(Json::objectValue);
            p["pv_name"] = vg.pvs[j].pv_name;
            p["pv_uuid"] = vg.pvs[j].pv_uuid;
            p["pv_size"] = UnsignedText(vg.pvs[j].pv_size);
            pvs.append(p);
        }
        v["pv_list"] = pvs;
        Json::Value lvs;
        for (size_t j = 0; j < vg.lvs.size(); ++j) {
            Json::Value l(Json::objectValue);
            l["lv_name"] = vg.lvs[j].lv_name;
            l["lv_uuid"] = vg.lvs[j].lv_uuid;
            l["lv_size"] = UnsignedText(vg.lvs[j].lv_size);
            l["is_active"] = vg.lvs[j].is_active;
            l["is_sys"] = vg.lvs[j].is_sys;
            l["is_swap"] = vg.lvs[j].is_swap;
            l["is_home"] = vg.lvs[j].is_home;
            lvs.append(l);
        }
        v["lv_list"] = lvs;
        list.append(v);
    }
    return list;
}

bool OzmPartManagerLinux::JsonToDiskObject(const std::string& json_str) {
    if (!TakeDiskList(__FUNCTION__)) return false;
    ReadError err;
    return Guarded(__FUNCTION__, err, [&]() {
        Json::Value root;
        if (!ParseDocument(json_str, root, err)) return false;

        const Json::Value& mbr = Member(root, "mbr");
        if (!mbr.isString()) return Fail(err, "\"mbr\" is not a string");
        char sector[OZM_DEFAULT_SECTOR_SIZE];
        const int decoded = bl::BlBase64::Decode(mbr.asString(), sector, static_cast<int>(sizeof(sector)));
        if (decoded != static_cast<int>(sizeof(sector))) {
            return Fail(err, "\"mbr\" is not one 512-byte sector");
        }

        const Json::Value* disks = nullptr;
        if (!ReadList(root, "disk_list", disks, err)) return false;
        std::vector<OzmDiskInfo> read;
        for (Json::ArrayIndex i = 0; i < disks->size(); ++i) {
            OzmDiskInfo disk;
            if (!ReadDisk((*disks)[i], disk, err)) return false;
            read.push_back(disk);
        }
        if (!CheckLayout(read, err)) return false;

        std::memcpy(_mbr_data, sector, sizeof(sector));
        _disk_info.insert(_disk_info.end(), read.begin(), read.end());
        return true;
    });
}

bool OzmPartManagerLinux::JsonToVGObject(const std::string& str) {
    _vol_group.clear();
    ReadError err;
    return Guarded(__FUNCTION__, err, [&]() {
        Json::Value root;
        if (!ParseDocument(str, root, err)) return false;
        const Json::Value* vgs = nullptr;
        if (!ReadList(root, "vg_list", vgs, err)) return false;
        bl::BlVgList read;
        std::set<std::string> names;
        for (Json::ArrayIndex i = 0; i < vgs->size(); ++i) {
            bl::BlVG vg;
            if (!ReadVG((*vgs)[i], vg, err)) return false;
            if (!names.insert(vg.vg_name).second) return Fail(err, "volume group " + vg.vg_name + " is listed twice");
            read.push_back(vg);
        }
        _vol_group.swap(read);
        return true;
    });
}
