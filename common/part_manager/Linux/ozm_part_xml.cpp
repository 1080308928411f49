// The partition manager's disk-list and volume-group XML files.
#include "libbasic/bl_log.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_util.h"
#include "libbasic/bl_xml.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"

namespace {

// Callers name T, so the value is converted to that type before it becomes text.
template <typename T>
std::string Num(T number) {
    return bl::BlUtil::BlNumToString<T>(number);
}

// For sector counts and positions, which outgrow an int: a 4 TB disk with 512-byte sectors has
// 7,812,500,000 of them.
int64_t PositionOf(const tinyxml2::XMLElement* parent, const char* name) {
    return static_cast<int64_t>(bl::BlUtil::BlStringToNum<uint64_t>(bl::BlXml::LeafText(parent, name)));
}

// For flags, types and partition numbers only; sector values go through PositionOf.
int IntOf(const tinyxml2::XMLElement* parent, const char* name) {
    return bl::BlUtil::BlStringToNum<int>(bl::BlXml::LeafText(parent, name));
}

}  // namespace

// Builds the whole tree in memory and writes it in the last step, whose result is returned. The
// element names are the contract with DiskInfoLoadFromXml: a name changed on one side alone makes
// the loader miss that field.
bool OzmPartManagerLinux::SaveDiskInfoToXml(const std::string& file_path) {
    tinyxml2::XMLDocument doc;
    // The root is added even when there are no disks, so an empty list still gives a file that
    // loads as empty.
    tinyxml2::XMLElement* list = bl::BlXml::AddNode(&doc, "disk_list");
    for (size_t i = 0; i < _disk_info.size(); ++i) {
        const OzmDiskInfo& disk = _disk_info[i];
        tinyxml2::XMLElement* d = bl::BlXml::AddNode(list, "disk_info");
        bl::BlXml::AddLeaf(d, "path", disk._path);
        // A disk's type is stored as text, while the "type" of a partition below is a number.
        bl::BlXml::AddLeaf(d, "type", disk._disk_type);
        bl::BlXml::AddLeaf(d, "sector_count", Num<int64_t>(disk._sector_count));
        // Holds _sector_size under a longer name than the "sector_size" leaf of a partition; the
        // loader uses the same pair of names.
        bl::BlXml::AddLeaf(d, "logical_sector_size", Num<int64_t>(disk._sector_size));
        bl::BlXml::AddLeaf(d, "physical_sector_size", Num<int64_t>(disk._physical_sector));
        bl::BlXml::AddLeaf(d, "is_boot", Num<int>(disk._is_boot));
        // Added for a disk without partitions too; the loader accepts an empty list as well as a
        // missing one.
        tinyxml2::XMLElement* parts = bl::BlXml::AddNode(d, "partition_list");
        for (size_t j = 0; j < disk._part_vec.size(); ++j) {
            const OzmPartInfo& part = disk._part_vec[j];
            tinyxml2::XMLElement* p = bl::BlXml::AddNode(parts, "partition_info");
            bl::BlXml::AddLeaf(p, "name", part._name);
            bl::BlXml::AddLeaf(p, "path", part._path);
            bl::BlXml::AddLeaf(p, "type", Num<int>(part._type));
            bl::BlXml::AddLeaf(p, "num", Num<int>(part._num));
            bl::BlXml::AddLeaf(p, "is_boot", Num<int>(part._is_boot));
            bl::BlXml::AddLeaf(p, "is_system", Num<int>(part._is_system));
            bl::BlXml::AddLeaf(p, "is_swap", Num<int>(part._is_swap));
            bl::BlXml::AddLeaf(p, "is_home", Num<int>(part._is_home));
            bl::BlXml::AddLeaf(p, "is_lvm", Num<int>(part._is_lvm));
            bl::BlXml::AddLeaf(p, "is_reserved", Num<int>(part._is_reserved));
            bl::BlXml::AddLeaf(p, "sector_count", Num<int64_t>(part._sector_count));
            bl::BlXml::AddLeaf(p, "sector_start", Num<int64_t>(part._sector_start));
            bl::BlXml::AddLeaf(p, "sector_end", Num<int64_t>(part._sector_end));
            bl::BlXml::AddLeaf(p, "sector_size", Num<int64_t>(part._sector_size));
        }
    }
    return bl::BlXml::Save(doc, file_path);
}

// Appends to _disk_info and does not clear it, so a caller who wants only the disks of the file
// must start with an empty list. Disks and partitions keep the order they have in the file.
bool OzmPartManagerLinux::DiskInfoLoadFromXml(const std::string& file_path) {
    tinyxml2::XMLDocument doc;
    if (!bl::BlXml::Load(file_path, &doc)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Load xml[%s] failed.", file_path.c_str());
        return false;
    }
    // Null when the file has another root. The loop then does not run and the result is still
    // true: true means that the XML was loaded, not that it held a disk.
    const tinyxml2::XMLElement* list = doc.FirstChildElement("disk_list");
    for (const tinyxml2::XMLElement* d = list != nullptr ? list->FirstChildElement("disk_info") : nullptr;
         d != nullptr; d = d->NextSiblingElement("disk_info")) {
        OzmDiskInfo disk;
        disk._path = bl::BlXml::LeafText(d, "path");
        disk._disk_type = bl::BlXml::LeafText(d, "type");
        disk._sector_count = PositionOf(d, "sector_count");
        disk._sector_size = PositionOf(d, "logical_sector_size");
        disk._physical_sector = PositionOf(d, "physical_sector_size");
        disk._is_boot = IntOf(d, "is_boot");
        const tinyxml2::XMLElement* parts = d->FirstChildElement("partition_list");
        // The same null guard as for the disks: without a partition_list the disk is kept with an
        // empty _part_vec.
        for (const tinyxml2::XMLElement* p = parts != nullptr ? parts->FirstChildElement("partition_info") : nullptr;
             p != nullptr; p = p->NextSiblingElement("partition_info")) {
            OzmPartInfo part;
            part._name = bl::BlXml::LeafText(p, "name");
            part._path = bl::BlXml::LeafText(p, "path");
            part._type = IntOf(p, "type");
            part._num = IntOf(p, "num");
            part._is_boot = IntOf(p, "is_boot");
            part._is_system = IntOf(p, "is_system");
            part._is_swap = IntOf(p, "is_swap");
            part._is_home = IntOf(p, "is_home");
            part._is_lvm = IntOf(p, "is_lvm");
            part._is_reserved = IntOf(p, "is_reserved");
            part._sector_count = PositionOf(p, "sector_count");
            part._sector_start = PositionOf(p, "sector_start");
            part._sector_end = PositionOf(p, "sector_end");
            part._sector_size = PositionOf(p, "sector_size");
            disk._part_vec.push_back(part);
        }
        // Must follow the partition loop, since push_back stores a copy: a partition added to the
        // local disk afterwards would not reach _disk_info.
        _disk_info.push_back(disk);
    }
    return true;
}

// The format of this file belongs to the bl library, so it has to be read back with
// BlLoadVgListXml, as VgInfoLoadFromXml does, and a new field is added there rather than here.
bool OzmPartManagerLinux::SaveVgInfoToXml(const std::string& file_path) {
    return bl::BlSaveVgListXml(_vol_group, file_path);
}

// Fills _vol_group directly through its address, with no temporary copy here. Only a failure is
// logged, with the path, and the caller learns of it through false.
bool OzmPartManagerLinux::VgInfoLoadFromXml(const std::string& file_path) {
    if (bl::BlLoadVgListXml(file_path, &_vol_group)) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Load xml[%s] failed.", file_path.c_str());
    return false;
}
