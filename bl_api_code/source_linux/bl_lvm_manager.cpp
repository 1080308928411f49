#include "libbasic/bl_lvm_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "bl_storage_internal.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_names.h"
#include "libbasic/bl_target_guard.h"
#include "libbasic/bl_util.h"
#include "libbasic/bl_volume_linux.h"

namespace bl {

namespace {

using storage_internal::Completed;
using storage_internal::Lines;
using storage_internal::RunTool;
using storage_internal::Succeeded;
using storage_internal::Words;

typedef std::vector<std::string> Argv;

const char kUNITS[] = "--units=b";

uint64_t ToSize(const std::string& text) { return BlUtil::BlStringToNum<uint64_t>(text); }

std::string Word(const std::vector<std::string>& words, size_t i) {
    return i < words.size() ? words[i] : std::string();
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

bool CheckLvmName(const std::string& name, const char* what) {
    if (BlStorageNames::IsValidLvmName(name)) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused %s name \"%s\": not a valid LVM name", what,
             name.c_str());
    return false;
}

bool CheckDevice(const std::string& device) {
    if (BlStorageNames::IsValidDevicePath(device)) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused device \"%s\": not a valid device path",
             device.c_str());
    return false;
}

// A change: a tool run whose exit status is its result. Its messages are
// logged when it fails.
bool Change(const Argv& argv) {
    const BlCommandResult result = RunTool(argv, false, true);
    if (Succeeded(result)) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s failed (exit %d): %s",
             storage_internal::Joined(argv).c_str(), result.ExitCode(), result.output.c_str());
    return false;
}

std::string LvPath(const std::string& vg_name, const std::string& lv_name) {
    return "/dev/" + vg_name + "/" + lv_name;
}

bool CheckLvNames(const std::string& lv_name, const std::string& vg_name) {
    return CheckLvmName(lv_name, "logical volume") && CheckLvmName(vg_name, "volume group");
}

// vgchange with one flag on a VG.
bool VgChange(const char* flag, const std::string& vg_name) {
    return CheckLvmName(vg_name, "volume group") && Change(Argv{"vgchange", flag, vg_name});
}

// A tool with one flag on an LV's path.
bool LvChange(const char* tool, const char* flag, const std::string& lv_name,
              const std::string& vg_name) {
    return CheckLvNames(lv_name, vg_name) && Change(Argv{tool, flag, LvPath(vg_name, lv_name)});
}

// The lvs runs of an LV scan: with the active column, else without it.
bool RunLvs(const std::string& vg_name, std::vector<std::string>* lines, bool* with_active) {
    Argv argv{"lvs", "--noheadings", "--nosuffix", kUNITS, "-o",
              "lv_uuid,lv_name,lv_size,lv_active", vg_name};
    BlCommandResult result = RunTool(argv, true, false);
    *with_active = true;
    if (!Succeeded(result)) {
        argv[5] = "lv_uuid,lv_name,lv_size";
        result = RunTool(argv, true, false);
        *with_active = false;
        if (!Succeeded(result)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "lvs of %s failed (exit %d)",
                     vg_name.c_str(), result.ExitCode());
            return false;
        }
    }
    *lines = Lines(result.output);
    return true;
}

BlLV ParseLv(const std::vector<std::string>& words, bool with_active) {
    BlLV lv;
    lv.lv_uuid = Word(words, 0);
    lv.lv_name = Word(words, 1);
    lv.lv_size = ToSize(Word(words, 2));
    if (with_active) {
        std::string active = Word(words, 3);
        for (size_t i = 0; i < active.size(); ++i) {
            active[i] = static_cast<char>(tolower(static_cast<unsigned char>(active[i])));
        }
        if (active != "active") lv.is_active = false;
    }
    return lv;
}

BlPV ParsePv(const std::vector<std::string>& words) {
    BlPV pv;
    pv.pv_uuid = Word(words, 0);
    pv.pv_name = Word(words, 1);
    pv.pv_size = ToSize(Word(words, 2));
    pv.dev_size = ToSize(Word(words, 3));
    pv.vg_name = Word(words, 4);
    return pv;
}

bool RunPvs(std::vector<std::string>* lines) {
    Argv argv{"pvs", "--noheadings", "--nosuffix", kUNITS, "-o",
              "pv_uuid,pv_name,pv_size,dev_size,vg_name"};
    const BlCommandResult result = RunTool(argv, true, false);
    if (!Succeeded(result)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "pvs failed (exit %d)", result.ExitCode());
        return false;
    }
    *lines = Lines(result.output);
    return true;
}

}  // namespace

BlLvmManager::BlLvmManager() {}

BlLvmManager::~BlLvmManager() {}

bool BlLvmManager::Init(void*) { return true; }

bool BlLvmManager::UnInit(void*) { return true; }

bool BlLvmManager::ScanAllVolumeGroups() {
    _volume_groups.clear();
    Argv argv{"vgs", "--noheadings", "--nosuffix", kUNITS, "-o", "vg_name,vg_uuid,vg_size,vg_free"};
    const BlCommandResult result = RunTool(argv, true, false);
    if (!result.started && result.start_error == ENOENT) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "vgs not found: no LVM on this host");
        return true;
    }
    // A failing vgs prints nothing, just like a host without volume groups;
    // only its status tells them apart.
    if (!Succeeded(result)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "vgs failed (exit %d%s)", result.ExitCode(),
                 result.timed_out ? ", timed out" : "");
        return false;
    }
    const std::vector<std::string> lines = Lines(result.output);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> words = Words(lines[i]);
        BlVG vg;
        vg.vg_name = Word(words, 0);
        vg.vg_uuid = Word(words, 1);
        vg.vg_size = ToSize(Word(words, 2));
        vg.vg_free_size = ToSize(Word(words, 3));
        if (vg.vg_name.empty() || vg.vg_uuid.empty() || vg.vg_size == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "vgs line not understood: %s",
                     lines[i].c_str());
            return false;
        }
        if (!CheckLvmName(vg.vg_name, "volume group")) return false;
        if (!ScanLVs(vg) || !ScanPVs(vg)) return false;
        _volume_groups.push_back(vg);
    }
    return true;
}

bool BlLvmManager::ScanLVs(BlVG& vg) {
    std::vector<std::string> lines;
    bool with_active = true;
    if (!RunLvs(vg.vg_name, &lines, &with_active)) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        BlLV lv = ParseLv(Words(lines[i]), with_active);
        if (lv.lv_uuid.empty() || lv.lv_name.empty() || lv.lv_size == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "lvs line of %s not understood: %s",
                     vg.vg_name.c_str(), lines[i].c_str());
            return false;
        }
        if (!CheckLvmName(lv.lv_name, "logical volume")) return false;
        lv.vg_name = vg.vg_name;
        // The full /dev/mapper path: a bare device-mapper name holding "dm-"
        // (a VG named "vgdm") would be looked up as /dev/<name>.
        BlVolumeLinux volume("/dev/mapper/" + GetLvFullName(vg.vg_name, lv.lv_name));
        const std::string mount_point = volume.GetMountPoint2();
        if (mount_point == "/") {
            lv.is_sys = 1;
            vg.is_sys_vg = 1;
        } else if (mount_point == "[SWAP]") {
            lv.is_swap = 1;
        } else if (mount_point == "/home") {
            lv.is_home = 1;
        }
        vg.lvs.push_back(lv);
    }
    return true;
}

bool BlLvmManager::ScanPVs(BlVG& vg) {
    std::vector<std::string> lines;
    if (!RunPvs(&lines)) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const BlPV pv = ParsePv(Words(lines[i]));
        if (!pv.vg_name.empty() && pv.vg_name == vg.vg_name) vg.pvs.push_back(pv);
    }
    return true;
}

const BlVgList& BlLvmManager::GetVGList() { return _volume_groups; }

BlVG* BlLvmManager::GetSysVG() {
    for (size_t i = 0; i < _volume_groups.size(); ++i) {
        if (_volume_groups[i].is_sys_vg == 1) return &_volume_groups[i];
    }
    return nullptr;
}

bool BlLvmManager::ScanVolumeGroupByName(BlVG& vg, const char* name) {
    if (!GetVGDetail(name, vg)) return false;
    return ScanLVs(vg) && ScanPVs(vg);
}

bool BlLvmManager::GetVGDetail(const char* name, BlVG& vg) {
    const std::string vg_name = Text(name);
    vg.vg_size = 0;
    if (!CheckLvmName(vg_name, "volume group")) return false;
    Argv argv{"vgs", "--noheadings", "--nosuffix", kUNITS, "-o", "vg_uuid,vg_size,vg_free",
              vg_name};
    const BlCommandResult result = RunTool(argv, true, false);
    vg.vg_name = vg_name;
    if (!Completed(result)) return false;
    const std::vector<std::string> words = Words(result.output);
    vg.vg_uuid = Word(words, 0);
    vg.vg_size = ToSize(Word(words, 1));
    vg.vg_free_size = ToSize(Word(words, 2));
    return vg.vg_size != 0;
}

bool BlLvmManager::VGExist(const char* name) {
    const std::string vg_name = Text(name);
    if (!CheckLvmName(vg_name, "volume group")) return false;
    Argv argv{"vgs", "--noheadings", "--nosuffix", kUNITS, "-o", "vg_size", vg_name};
    const BlCommandResult result = RunTool(argv, true, false);
    if (!Completed(result)) return false;
    return ToSize(result.output) != 0;
}

bool BlLvmManager::CreateVG(const char* name, const std::vector<std::string>& devices) {
    const std::string vg_name = Text(name);
    if (!CheckLvmName(vg_name, "volume group")) return false;
    if (devices.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "volume group %s: no devices", vg_name.c_str());
        return false;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!CheckDevice(devices[i])) return false;
    }
    // A VG of that name on this host is not ours to take: "creating" it
    // would hand its volumes to the caller.
    if (VGExist(vg_name.c_str())) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "volume group %s already exists",
                 vg_name.c_str());
        return false;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!BlTargetGuard::CheckTarget(devices[i])) return false;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        // -y: a stale signature on a partition just made must not stop the
        // run at a question.
        Argv argv{"pvcreate", "-y", devices[i]};
        if (!Change(argv)) return false;
    }
    Argv argv{"vgcreate", vg_name};
    argv.insert(argv.end(), devices.begin(), devices.end());
    if (!Change(argv)) return false;
    ScanAllVolumeGroups();
    return VGExist(vg_name.c_str());
}

bool BlLvmManager::RemoveVG(const char* name) {
    const std::string vg_name = Text(name);
    if (!CheckLvmName(vg_name, "volume group")) return false;
    // Removing a VG takes away every LV on every one of its PVs: each PV
    // must pass the guard (a missing one, which pvs lists as "[unknown]",
    // cannot).
    std::vector<std::string> lines;
    if (!RunPvs(&lines)) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const BlPV pv = ParsePv(Words(lines[i]));
        if (pv.vg_name == vg_name && !BlTargetGuard::CheckTarget(pv.pv_name)) return false;
    }
    Argv argv{"vgremove", "-f", vg_name};
    return Change(argv);
}

bool BlLvmManager::AddPV(const char* vg_name, const char* device) {
    const std::string vg = Text(vg_name);
    const std::string dev = Text(device);
    if (!CheckLvmName(vg, "volume group") || !CheckDevice(dev)) return false;
    if (!BlTargetGuard::CheckTarget(dev)) return false;
    Argv pvcreate{"pvcreate", dev};
    if (!Change(pvcreate)) return false;
    Argv vgextend{"vgextend", vg, dev};
    return Change(vgextend);
}

bool BlLvmManager::RemovePV(const char* vg_name, const char* device) {
    const std::string vg = Text(vg_name);
    const std::string dev = Text(device);
    if (!CheckLvmName(vg, "volume group") || !CheckDevice(dev)) return false;
    if (!BlTargetGuard::CheckTarget(dev)) return false;
    Argv vgreduce{"vgreduce", vg, dev};
    if (!Change(vgreduce)) return false;
    Argv pvremove{"pvremove", "-f", dev};
    return Change(pvremove);
}

bool BlLvmManager::ActivateVG(const char* vg_name) { return VgChange("-ay", Text(vg_name)); }

bool BlLvmManager::DeactivateVG(const char* vg_name) { return VgChange("-an", Text(vg_name)); }

bool BlLvmManager::CreateLV(const char* name, uint64_t size, const char* vg_name) {
    const std::string lv = Text(name);
    const std::string vg = Text(vg_name);
    if (!CheckLvNames(lv, vg)) return false;
    if (LVExist(lv.c_str(), vg.c_str())) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "logical volume %s/%s already exists",
                 vg.c_str(), lv.c_str());
        return false;
    }
    if (!Change(Argv{"lvcreate", "-Zn", "-n", lv,
                     "-L" + BlUtil::BlNumToString<unsigned long long>(size) + "b", vg})) {
        return false;
    }
    return LVExist(lv.c_str(), vg.c_str());
}

bool BlLvmManager::RemoveLV(const char* name, const char* vg_name) {
    const std::string lv = Text(name);
    const std::string vg = Text(vg_name);
    if (!CheckLvNames(lv, vg)) return false;
    // An active LV has its node, and the guard decides. An inactive one has
    // none: nothing can be mounted from it or swap on it.
    struct stat st;
    if (lstat(LvPath(vg, lv).c_str(), &st) == 0 && !BlTargetGuard::CheckTarget(LvPath(vg, lv))) return false;
    return LvChange("lvremove", "-f", lv, vg);
}

bool BlLvmManager::ActivateLV(const char* name, const char* vg_name) {
    return LvChange("lvchange", "-ay", Text(name), Text(vg_name));
}

bool BlLvmManager::DeactivateLV(const char* name, const char* vg_name) {
    return LvChange("lvchange", "-an", Text(name), Text(vg_name));
}

bool BlLvmManager::LVExist(const char* name, const char* vg_name) {
    const std::string lv = Text(name);
    const std::string vg = Text(vg_name);
    if (!CheckLvNames(lv, vg)) return false;
    Argv argv{"lvs", "--noheadings", "-o", "lv_name", vg};
    const BlCommandResult result = RunTool(argv, true, false);
    if (!Completed(result)) return false;
    const std::vector<std::string> lines = Lines(result.output);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (Word(Words(lines[i]), 0) == lv) return true;
    }
    return false;
}

bool BlLvmManager::GetLVDetail(const char* name, const char* vg_name, BlLV& lv) {
    const std::string lv_name = Text(name);
    const std::string vg = Text(vg_name);
    if (!CheckLvNames(lv_name, vg)) return false;
    std::vector<std::string> lines;
    bool with_active = true;
    if (!RunLvs(vg, &lines, &with_active)) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const BlLV parsed = ParseLv(Words(lines[i]), with_active);
        if (parsed.lv_name == lv_name) {
            lv = parsed;
            return true;
        }
    }
    return false;
}

bool BlLvmManager::CreateSnapshot(const char* name, const char* vg_name, const char* snap_name,
                                  uint64_t size) {
    const std::string lv = Text(name);
    const std::string vg = Text(vg_name);
    const std::string snap = Text(snap_name);
    if (!CheckLvNames(lv, vg) || !CheckLvmName(snap, "snapshot")) return false;
    if (LVExist(snap.c_str(), vg.c_str())) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "logical volume %s/%s already exists",
                 vg.c_str(), snap.c_str());
        return false;
    }
    Argv argv{"lvcreate", "-s", LvPath(vg, lv), "-L",
              BlUtil::BlNumToString<unsigned long long>(size) + "b", "-n", snap};
    const BlCommandResult result = RunTool(argv, false, true);
    if (!Succeeded(result)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lvcreate snapshot failed,err:%s",
                 result.output.c_str());
        return false;
    }
    return LVExist(snap.c_str(), vg.c_str());
}

bool BlLvmManager::GetPVDetail(const char* device, BlPV& pv) {
    const std::string dev = Text(device);
    std::vector<std::string> lines;
    if (dev.empty() || !RunPvs(&lines)) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const BlPV parsed = ParsePv(Words(lines[i]));
        if (parsed.pv_name == dev) {
            pv = parsed;
            return true;
        }
    }
    return false;
}

std::string BlLvmManager::GetVGByDevice(const std::string& device) {
    if (!CheckDevice(device)) return "";
    Argv argv{"pvs", "--noheadings", "-o", "vg_name", device};
    const BlCommandResult result = RunTool(argv, true, false);
    if (!Succeeded(result)) return "";
    // A message about the device, not a name.
    if (result.output.find(device) != std::string::npos) return "";
    const std::string name = Word(Words(result.output), 0);
    if (!name.empty() && !CheckLvmName(name, "volume group")) return "";
    return name;
}

std::string BlLvmManager::GetLvFullName(std::string vg_name, const std::string& lv_name) {
    std::string full;
    for (size_t i = 0; i < vg_name.size(); ++i) {
        full += vg_name[i];
        if (vg_name[i] == '-') full += '-';
    }
    full += '-';
    for (size_t i = 0; i < lv_name.size(); ++i) {
        full += lv_name[i];
        if (lv_name[i] == '-') full += '-';
    }
    return full;
}

void BlLvmManager::Print() {
    for (size_t i = 0; i < _volume_groups.size(); ++i) {
        const BlVG& vg = _volume_groups[i];
        printf("VG Name:%s\n", vg.vg_name.c_str());
        printf("VG UUID:%s\n", vg.vg_uuid.c_str());
        printf("VG Size:%llu\n", static_cast<unsigned long long>(vg.vg_size));
        printf("VG Free:%llu\n", static_cast<unsigned long long>(vg.vg_free_size));
        for (size_t k = 0; k < vg.lvs.size(); ++k) {
            printf("LV Name:%s\n", vg.lvs[k].lv_name.c_str());
            printf("LV UUID:%s\n", vg.lvs[k].lv_uuid.c_str());
            printf("LV Size:%llu\n", static_cast<unsigned long long>(vg.lvs[k].lv_size));
            printf("Active:%d\n", vg.lvs[k].is_active ? 1 : 0);
        }
        for (size_t k = 0; k < vg.pvs.size(); ++k) {
            printf("PV Name:%s\n", vg.pvs[k].pv_name.c_str());
            printf("PV UUID:%s\n", vg.pvs[k].pv_uuid.c_str());
            printf("PV Size:%llu\n", static_cast<unsigned long long>(vg.pvs[k].pv_size));
        }
    }
    fflush(stdout);
}

}  // namespace bl
