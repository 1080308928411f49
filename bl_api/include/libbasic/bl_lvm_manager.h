// The host's LVM2 layout as the LVM tools report it: volume groups with their
// logical and physical volumes, scanned with vgs, lvs and pvs and changed with
// pvcreate, vgcreate, vgremove, lvcreate and the other tools.
//
// Every tool runs from an argument vector, without a shell, with standard
// input at end of file (a prompt is answered "no" at once, never waited for).
// Names and device paths are checked before they reach a tool: a name that is
// no valid LVM name, or a path that is no valid device path, is refused with
// a log line and nothing runs. Changes report the tool's exit status.
//
// One process-wide instance (BlSingleton<BlLvmManager>::Instance()); private
// instances may be built as well. No lock: callers never overlap.
#ifndef LIBBASIC_BL_LVM_MANAGER_H
#define LIBBASIC_BL_LVM_MANAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "libbasic/bl_singleton.h"

namespace bl {

// A physical volume.
struct BlPV {
    BlPV() : pv_size(0), dev_size(0) {}

    std::string vg_name;  // empty when in no VG
    std::string pv_name;  // device path as pvs prints it
    std::string pv_uuid;
    uint64_t pv_size;   // bytes
    uint64_t dev_size;  // bytes of the underlying device
};

// A logical volume.
struct BlLV {
    BlLV() : lv_size(0), is_active(true), is_sys(0), is_swap(0), is_home(0) {}

    std::string vg_name;
    std::string lv_name;
    std::string lv_uuid;
    uint64_t lv_size;  // bytes
    bool is_active;
    int is_sys;   // 1: mounted at "/"
    int is_swap;  // 1: in use as swap
    int is_home;  // 1: mounted at "/home"
};

typedef std::vector<BlLV> BlLvList;
typedef std::vector<BlPV> BlPvList;

// A volume group.
struct BlVG {
    BlVG() : vg_size(0), vg_free_size(0), is_clustered(false), is_partial(false), is_sys_vg(0) {}

    std::string vg_name;
    std::string vg_uuid;
    uint64_t vg_size;       // bytes
    uint64_t vg_free_size;  // bytes
    bool is_clustered;      // not filled
    bool is_partial;        // not filled
    int is_sys_vg;          // 1: one of its LVs is mounted at "/"
    BlLvList lvs;
    BlPvList pvs;
};

typedef std::vector<BlVG> BlVgList;

// A volume group known by its uuid: two groups may carry one name (a disk
// from another host, a clone), never one uuid.
struct BlVgIdentity {
    BlVgIdentity() : any_active(false) {}

    std::string vg_uuid;
    std::string vg_name;
    std::vector<std::string> pv_names;  // device paths as pvs prints them
    bool any_active;                    // one of its LVs is active
};

typedef std::vector<BlVgIdentity> BlVgIdentityList;

class BlLvmManager : public BlSingleton<BlLvmManager> {
public:
    BlLvmManager();
    ~BlLvmManager();

    virtual bool Init(void* context);
    virtual bool UnInit(void* context);

    // Replaces the list with every VG that vgs reports, each with its LVs
    // and PVs. False when vgs, lvs or pvs fail (exit status other than 0,
    // output cut, time-out) or print a VG or LV without name, uuid or size;
    // the VGs read before the failure stay in the list. A host without the
    // LVM tools has no VGs: true with an empty list.
    bool ScanAllVolumeGroups();
    // The VGs of the last scan; valid until the next scan.
    const BlVgList& GetVGList();
    // The first scanned VG holding the LV mounted at "/", or null.
    BlVG* GetSysVG();

    // Fills `vg` (LVs and PVs appended to its lists) when the VG exists and
    // its LV scan succeeds.
    bool ScanVolumeGroupByName(BlVG& vg, const char* name);
    // uuid, size and free size of the VG; true when its size is not 0.
    bool GetVGDetail(const char* name, BlVG& vg);
    bool VGExist(const char* name);

    // pvcreate -y on each device (each must pass the target guard), vgcreate,
    // then a rescan. False, with nothing created, when a VG of that name
    // already exists; false when a tool fails or the VG is not there after.
    bool CreateVG(const char* name, const std::vector<std::string>& devices);
    // vgremove -f; true when it exited with 0.
    bool RemoveVG(const char* name);
    bool AddPV(const char* vg_name, const char* device);
    bool RemovePV(const char* vg_name, const char* device);
    bool ActivateVG(const char* vg_name);
    bool DeactivateVG(const char* vg_name);

    // Every VG the tools see, by uuid, with its PVs and whether an LV of it
    // is active; same-named groups stay apart. False when pvs or lvs fail.
    bool ScanGroupIdentities(BlVgIdentityList* groups);
    // The changes of one VG named by its uuid, so that a same-named group on
    // another disk is never the one changed. Where the LVM tools take
    // --select (2.02.107 and later), "--select vg_uuid=<uuid>"; on older
    // tools the removal first renames the group by its uuid (vgrename has
    // always taken one) to a name no group has, and (de)activation takes the
    // name only while no other group carries it (a group with no active LV
    // needs no deactivation). The removal checks every PV
    // of the group with the target guard first, and afterwards that the
    // uuid is gone. False, with a log line, when the uuid is no LVM uuid,
    // names no group, or a step fails.
    bool RemoveVGByUuid(const std::string& vg_uuid);
    bool ActivateVGByUuid(const std::string& vg_uuid);
    bool DeactivateVGByUuid(const std::string& vg_uuid);

    // lvcreate -Zn -n name -L<bytes>b vg. False, with nothing created, when an
    // LV of that name already exists in the VG; false when lvcreate fails or
    // the LV is not there after.
    bool CreateLV(const char* name, uint64_t size, const char* vg_name);
    bool RemoveLV(const char* name, const char* vg_name);
    bool ActivateLV(const char* name, const char* vg_name);
    bool DeactivateLV(const char* name, const char* vg_name);
    bool LVExist(const char* name, const char* vg_name);
    bool GetLVDetail(const char* name, const char* vg_name, BlLV& lv);
    bool CreateSnapshot(const char* name, const char* vg_name, const char* snap_name, uint64_t size);

    bool GetPVDetail(const char* device, BlPV& pv);
    // The VG of the PV on the device; empty when it is none or in no VG.
    std::string GetVGByDevice(const std::string& device);
    // The device-mapper name: every '-' doubled, the two joined by one '-'.
    static std::string GetLvFullName(std::string vg_name, const std::string& lv_name);

    // Writes the list to standard output.
    void Print();

    // The model files: the VG list as JSON text ("vg_list") and as an XML
    // file (vg_list/vg_info/...). A PV's vg_name and dev_size, an LV's
    // vg_name and the VG flags is_clustered and is_partial are not carried:
    // on load each PV and LV takes the name of its VG, the rest stays 0.
    // An empty list is written as null in JSON and read back as empty.

    // Replaces `str` with the JSON text of the list. Always true.
    bool SaveToStr(std::string& str);
    // Replaces the list with the VGs of a JSON text. False for malformed
    // JSON, no "vg_list", or a member of another kind than the format gives
    // (the VGs before the faulty one stay in the list); never throws.
    bool LoadFromStr(const std::string& str);
    // Writes the XML file, atomically (the old file or the whole new one);
    // false when it cannot be written.
    bool SaveToFile(const std::string& file_path);
    // Appends the VGs of the XML file to the list (not cleared first). False
    // only when the file cannot be read or is no XML; missing elements read
    // as empty text or 0.
    bool LoadFromFile(const std::string& file_path);

private:
    bool ScanLVs(BlVG& vg);
    bool ScanPVs(BlVG& vg);

    BlVgList _volume_groups;

    BlLvmManager(const BlLvmManager&);
    BlLvmManager& operator=(const BlLvmManager&);
};

// The XML form of a VG list, shared by the LVM model file and the partition
// manager's volume-group file. Saving is atomic and reports its outcome;
// loading appends and is false only for an unreadable or malformed file.
bool BlSaveVgListXml(const BlVgList& vgs, const std::string& file_path);
bool BlLoadVgListXml(const std::string& file_path, BlVgList* vgs);

}  // namespace bl

#endif  // LIBBASIC_BL_LVM_MANAGER_H
