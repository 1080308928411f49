/*
 * Manages LVM volume groups, logical volumes and physical volumes on Linux by running the LVM
 * command-line tools and reading their text output. Queries run vgs, lvs or pvs and pick columns
 * by position; changes go through Change, where the exit status decides, and creations then ask
 * the tools whether the new object is there. Before a device becomes a PV or leaves its group, or
 * a group is removed, the devices involved must pass BlTargetGuard. ScanAllVolumeGroups fills
 * _volume_groups, which GetVGList, GetSysVG and Print read, so it has to run before them; of the
 * changes here only CreateVG refreshes that list. Groups can be addressed by name or by uuid, the
 * latter for hosts where two groups share a name.
 */
#include "libbasic/bl_lvm_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <map>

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

// Together with --nosuffix this makes the tools print sizes as plain byte counts that ToSize can
// read: a 10 GiB volume comes out as 10737418240.
const char kUNITS[] = "--units=b";

uint64_t ToSize(const std::string& text) { return BlUtil::BlStringToNum<uint64_t>(text); }

// An index past the end gives an empty string, so a line with too few columns yields empty fields,
// which the scans then test for, instead of reading out of range.
std::string Word(const std::vector<std::string>& words, size_t i) {
    return i < words.size() ? words[i] : std::string();
}

// Lets the public methods accept null, since a std::string must not be built from a null pointer.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Names end up as tool arguments and as parts of /dev paths, so callers run this before building
// either. `what` only serves the log message.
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

// Hyphens are not doubled here, unlike in the /dev/mapper name: group "my-vg" with volume "root"
// gives /dev/my-vg/root, while the mapper name is my--vg-root.
std::string LvPath(const std::string& vg_name, const std::string& lv_name) {
    return "/dev/" + vg_name + "/" + lv_name;
}

bool CheckLvNames(const std::string& lv_name, const std::string& vg_name) {
    return CheckLvmName(lv_name, "logical volume") && CheckLvmName(vg_name, "volume group");
}

// vgchange with one flag on a VG.
bool VgChange(const char* flag, const std::string& vg_name) {
    // The && matters: with a refused name vgchange is never started.
    return CheckLvmName(vg_name, "volume group") && Change(Argv{"vgchange", flag, vg_name});
}

// A tool with one flag on an LV's path.
bool LvChange(const char* tool, const char* flag, const std::string& lv_name,
              const std::string& vg_name) {
    return CheckLvNames(lv_name, vg_name) && Change(Argv{tool, flag, LvPath(vg_name, lv_name)});
}

// The lvs runs of an LV scan: with the active column, else without it.
bool RunLvs(const std::string& vg_name, std::vector<std::string>* lines, bool* with_active) {
    // ParseLv reads these columns by position, so a change to their order here needs the same
    // change there.
    Argv argv{"lvs", "--noheadings", "--nosuffix", kUNITS, "-o",
              "lv_uuid,lv_name,lv_size,lv_active", vg_name};
    BlCommandResult result = RunTool(argv, true, false);
    *with_active = true;
    // A failure may only mean that this lvs does not know lv_active, so the same query runs again
    // without it. A group that does not exist fails both runs and is reported after the second.
    if (!Succeeded(result)) {
        // Index 5 is the column list that follows "-o"; adding an argument before it would shift
        // this index.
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

// Expects the words of one line in the column order of RunLvs. It does not set vg_name or the
// mount flags; ScanLVs adds those.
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
        // Any text other than "active", a blank column included, clears the flag. Without the
        // column the flag keeps the value a new BlLV has, so the state is then not known from lvs.
        if (active != "active") lv.is_active = false;
    }
    return lv;
}

// vg_name has to stay the last column: it is blank for a PV in no group, and a blank column in the
// middle would shift the words after it. A free PV gives four words, so word 4 is missing and
// vg_name becomes empty.
BlPV ParsePv(const std::vector<std::string>& words) {
    BlPV pv;
    pv.pv_uuid = Word(words, 0);
    pv.pv_name = Word(words, 1);
    pv.pv_size = ToSize(Word(words, 2));
    pv.dev_size = ToSize(Word(words, 3));
    pv.vg_name = Word(words, 4);
    return pv;
}

// Lists the PVs of the whole host, not of one group; callers filter by vg_name or pv_name.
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

// LVM's uuid text: 32 letters and digits in groups of 6-4-4-4-4-4-6.
bool IsLvmUuid(const std::string& uuid) {
    // With the six hyphens a valid uuid has 38 characters. The first group takes positions 0 to 5,
    // position 6 must be a hyphen, and the second group takes 7 to 10.
    static const size_t kGROUPS[] = {6, 4, 4, 4, 4, 4, 6};
    size_t at = 0;
    for (size_t g = 0; g < sizeof(kGROUPS) / sizeof(kGROUPS[0]); ++g) {
        if (g > 0) {
            if (at >= uuid.size() || uuid[at] != '-') return false;
            ++at;
        }
        for (size_t i = 0; i < kGROUPS[g]; ++i, ++at) {
            // The cast is needed because isalnum is undefined for negative char values, which
            // bytes above 127 can be.
            if (at >= uuid.size() || !isalnum(static_cast<unsigned char>(uuid[at]))) return false;
        }
    }
    // Rejects text that starts as a valid uuid but goes on after the last group.
    return at == uuid.size();
}

bool CheckUuid(const std::string& uuid) {
    if (IsLvmUuid(uuid)) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused volume group uuid \"%s\": not an LVM uuid", uuid.c_str());
    return false;
}

// The exit status of an LVM tool that cannot parse its command line, as for
// an option it does not know.
const int kLVM_BAD_COMMAND_LINE = 3;

// SELECT_UNKNOWN_OPTION sends the callers down the path for older tools, while SELECT_FAILED makes
// them stop. The two stay apart because a failed query says nothing about whether the option is
// known.
enum SelectSupport { SELECT_TAKEN, SELECT_UNKNOWN_OPTION, SELECT_FAILED };

// Whether the tools take "--select vg_uuid=<uuid>" (LVM 2.02.107 and
// later), asked of vgs with the group's own uuid: it must print exactly
// that uuid.
SelectSupport SelectByUuid(const std::string& uuid) {
    const Argv argv{"vgs", "--noheadings", "-o", "vg_uuid", "--select", "vg_uuid=" + uuid};
    const BlCommandResult result = RunTool(argv, true, false);
    if (Succeeded(result)) {
        const std::vector<std::string> words = Words(result.output);
        // A zero exit status alone is not enough. No words would mean the selection matched
        // nothing, and several would mean it did not narrow the list to this group; a change run
        // with the same selection could then hit the wrong groups.
        if (words.size() == 1 && words[0] == uuid) return SELECT_TAKEN;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "vgs --select vg_uuid=%s printed \"%s\"", uuid.c_str(),
                 result.output.c_str());
        return SELECT_FAILED;
    }
    // Only this exact status, from a run that completed, counts as an unknown option.
    if (Completed(result) && result.ExitCode() == kLVM_BAD_COMMAND_LINE) return SELECT_UNKNOWN_OPTION;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "vgs --select vg_uuid=%s failed (exit %d)", uuid.c_str(),
             result.ExitCode());
    return SELECT_FAILED;
}

// The group of that uuid among those scanned; null when none.
const BlVgIdentity* GroupOf(const BlVgIdentityList& groups, const std::string& uuid) {
    // The result points into `groups`, so it is valid only until that list is changed or scanned
    // again.
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].vg_uuid == uuid) return &groups[i];
    }
    return nullptr;
}

// Whether another group carries the name of the group `uuid`.
bool NameShared(const BlVgIdentityList& groups, const BlVgIdentity& group) {
    for (size_t i = 0; i < groups.size(); ++i) {
        // Comparing uuids first keeps the group from matching itself. With two groups named "vg0"
        // under different uuids, this is true for both.
        if (groups[i].vg_uuid != group.vg_uuid && groups[i].vg_name == group.vg_name) return true;
    }
    return false;
}

}  // namespace

BlLvmManager::BlLvmManager() {}

BlLvmManager::~BlLvmManager() {}

// There is nothing to set up or release, as each call runs its own tools; the argument is ignored.
bool BlLvmManager::Init(void*) { return true; }

bool BlLvmManager::UnInit(void*) { return true; }

// Rebuilds the list from nothing. On false the list may hold the groups read before the failure,
// so callers have to look at the result before using it.
bool BlLvmManager::ScanAllVolumeGroups() {
    _volume_groups.clear();
    Argv argv{"vgs", "--noheadings", "--nosuffix", kUNITS, "-o", "vg_name,vg_uuid,vg_size,vg_free"};
    const BlCommandResult result = RunTool(argv, true, false);
    // Only a missing vgs program counts as a host without LVM, which is a success with an empty
    // list. Any other failure to start falls through to the status check below.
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
        // A real group has a name, a uuid and a size above zero, so a gap here means the output
        // was not in the expected form. The whole scan fails rather than leaving the group out.
        if (vg.vg_name.empty() || vg.vg_uuid.empty() || vg.vg_size == 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "vgs line not understood: %s",
                     lines[i].c_str());
            return false;
        }
        // The name is checked even though vgs printed it, because the scans below pass it to lvs
        // and build a path from it.
        if (!CheckLvmName(vg.vg_name, "volume group")) return false;
        if (!ScanLVs(vg) || !ScanPVs(vg)) return false;
        // Added only after both scans succeed, so a listed group has its LVs and PVs filled in.
        _volume_groups.push_back(vg);
    }
    return true;
}

// Needs only vg.vg_name to be set. It appends to vg.lvs and may set vg.is_sys_vg, but clears
// neither, so the caller passes a BlVG without earlier results.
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
        // The mount point decides the role: the volume mounted at "/" also marks its group, which
        // is what GetSysVG looks for. Swap and /home mark only the volume.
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

// Runs pvs for the whole host on each call and appends the PVs whose group name matches; it does
// not clear vg.pvs.
bool BlLvmManager::ScanPVs(BlVG& vg) {
    std::vector<std::string> lines;
    if (!RunPvs(&lines)) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const BlPV pv = ParsePv(Words(lines[i]));
        if (!pv.vg_name.empty() && pv.vg_name == vg.vg_name) vg.pvs.push_back(pv);
    }
    return true;
}

// The reference is to the live list: the next ScanAllVolumeGroups or CreateVG empties and refills
// it, so references to its elements do not outlive those calls.
const BlVgList& BlLvmManager::GetVGList() { return _volume_groups; }

// Gives the first group marked by ScanLVs, or null when none is marked, which is also the answer
// before the first scan. The pointer goes into _volume_groups and becomes invalid at the next
// scan.
BlVG* BlLvmManager::GetSysVG() {
    for (size_t i = 0; i < _volume_groups.size(); ++i) {
        if (_volume_groups[i].is_sys_vg == 1) return &_volume_groups[i];
    }
    return nullptr;
}

// Fills the caller's vg and leaves _volume_groups alone. GetVGDetail has to come first because it
// sets the vg_name that both scans work with.
bool BlLvmManager::ScanVolumeGroupByName(BlVG& vg, const char* name) {
    if (!GetVGDetail(name, vg)) return false;
    return ScanLVs(vg) && ScanPVs(vg);
}

bool BlLvmManager::GetVGDetail(const char* name, BlVG& vg) {
    const std::string vg_name = Text(name);
    // Set to zero before anything can fail, so a false result leaves no old size in vg.
    vg.vg_size = 0;
    if (!CheckLvmName(vg_name, "volume group")) return false;
    Argv argv{"vgs", "--noheadings", "--nosuffix", kUNITS, "-o", "vg_uuid,vg_size,vg_free",
              vg_name};
    const BlCommandResult result = RunTool(argv, true, false);
    vg.vg_name = vg_name;
    // Only completion is asked for, not a zero exit status: whether the group was found is judged
    // by the size below.
    if (!Completed(result)) return false;
    const std::vector<std::string> words = Words(result.output);
    vg.vg_uuid = Word(words, 0);
    vg.vg_size = ToSize(Word(words, 1));
    vg.vg_free_size = ToSize(Word(words, 2));
    return vg.vg_size != 0;
}

// A group exists when vgs prints a size above zero for it. False also covers a refused name and a
// run that did not complete, so it is not proof that the name is free.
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
    // Names, devices, existence and guard are checked for the whole list before the first
    // pvcreate. With three devices and the third refused, the first two are still unwritten.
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
    // The guard has its own loop instead of sharing the one with pvcreate; otherwise a refusal of
    // a later device would come after earlier ones were overwritten.
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!BlTargetGuard::CheckTarget(devices[i])) return false;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        // -y: a stale signature on a partition just made must not stop the
        // run at a question.
        Argv argv{"pvcreate", "-y", devices[i]};
        if (!Change(argv)) return false;
    }
    // All devices go into one run, such as "vgcreate data /dev/sdb1 /dev/sdc1".
    Argv argv{"vgcreate", vg_name};
    argv.insert(argv.end(), devices.begin(), devices.end());
    if (!Change(argv)) return false;
    // The result of the rescan is not used: a problem with some other group must not turn this
    // creation into a failure. VGExist gives the answer.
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
    // -f keeps vgremove from asking about the LVs still in the group. _volume_groups keeps its old
    // entry until the next scan.
    Argv argv{"vgremove", "-f", vg_name};
    return Change(argv);
}

// The device becomes a PV first and then joins the group. If vgextend fails, the device stays
// behind as a PV in no group.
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
    // vgreduce goes first because pvremove with a single -f refuses a PV that still belongs to a
    // group. It fails while the PV holds extents in use, and the PV label is then left in place.
    Argv vgreduce{"vgreduce", vg, dev};
    if (!Change(vgreduce)) return false;
    Argv pvremove{"pvremove", "-f", dev};
    return Change(pvremove);
}

bool BlLvmManager::ActivateVG(const char* vg_name) { return VgChange("-ay", Text(vg_name)); }

// Fails while a volume of the group is in use, for example mounted.
bool BlLvmManager::DeactivateVG(const char* vg_name) { return VgChange("-an", Text(vg_name)); }

// Builds one entry per uuid in two passes: pvs gives each group its name and devices, then lvs
// tells which groups have an active volume. Keying by uuid keeps two groups of the same name
// apart. On false the list may be partly filled.
bool BlLvmManager::ScanGroupIdentities(BlVgIdentityList* groups) {
    groups->clear();
    const Argv pvs{"pvs", "--noheadings", "-o", "pv_name,vg_name,vg_uuid"};
    const BlCommandResult members = RunTool(pvs, true, false);
    if (!Succeeded(members)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "pvs failed (exit %d)", members.ExitCode());
        return false;
    }
    // Maps a uuid to its index in `groups`. An index stays right when push_back moves the
    // elements, where a pointer would not.
    std::map<std::string, size_t> at;
    const std::vector<std::string> lines = Lines(members.output);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> words = Words(lines[i]);
        if (words.empty()) continue;
        if (words.size() == 1) continue;  // a PV in no group
        // One line that does not fit fails the scan, because skipping it could hide a device from
        // the guard check that RemoveVGByUuid makes over pv_names.
        if (words.size() != 3 || !IsLvmUuid(words[2]) || !BlStorageNames::IsValidLvmName(words[1])) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "pvs line not understood: %s", lines[i].c_str());
            return false;
        }
        // Two disks of one group print the same uuid, so the first creates the entry and the
        // second only adds its device name to it.
        std::map<std::string, size_t>::iterator found = at.find(words[2]);
        if (found == at.end()) {
            BlVgIdentity group;
            group.vg_uuid = words[2];
            group.vg_name = words[1];
            groups->push_back(group);
            found = at.insert(std::make_pair(words[2], groups->size() - 1)).first;
        }
        (*groups)[found->second].pv_names.push_back(words[0]);
    }
    // Run without a group name, so it covers the host's groups at once; the uuid column ties each
    // volume to its entry.
    const Argv lvs{"lvs", "--noheadings", "-o", "vg_uuid,lv_active"};
    const BlCommandResult volumes = RunTool(lvs, true, false);
    if (!Succeeded(volumes)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "lvs failed (exit %d)", volumes.ExitCode());
        return false;
    }
    const std::vector<std::string> lv_lines = Lines(volumes.output);
    for (size_t i = 0; i < lv_lines.size(); ++i) {
        const std::vector<std::string> words = Words(lv_lines[i]);
        // A volume with a blank state gives only the uuid word and is passed over as not active.
        if (words.size() < 2) continue;
        std::string state = words[1];
        for (size_t c = 0; c < state.size(); ++c) state[c] = static_cast<char>(tolower(static_cast<unsigned char>(state[c])));
        std::map<std::string, size_t>::iterator found = at.find(words[0]);
        if (found != at.end() && state == "active") (*groups)[found->second].any_active = true;
    }
    return true;
}

// Order matters here: find the group, guard its devices, ask whether --select works, and only then
// remove. Anything refused before that last step leaves the group as it was.
bool BlLvmManager::RemoveVGByUuid(const std::string& vg_uuid) {
    if (!CheckUuid(vg_uuid)) return false;
    BlVgIdentityList groups;
    if (!ScanGroupIdentities(&groups)) return false;
    const BlVgIdentity* group = GroupOf(groups, vg_uuid);
    if (group == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no volume group has the uuid %s", vg_uuid.c_str());
        return false;
    }
    // Removing a VG takes away every LV on every one of its PVs: each PV
    // must pass the guard (a missing one, which pvs lists as "[unknown]",
    // cannot).
    for (size_t i = 0; i < group->pv_names.size(); ++i) {
        if (!BlTargetGuard::CheckTarget(group->pv_names[i])) return false;
    }
    const SelectSupport select = SelectByUuid(vg_uuid);
    if (select == SELECT_FAILED) return false;
    if (select == SELECT_TAKEN) {
        if (!Change(Argv{"vgremove", "-f", "--select", "vg_uuid=" + vg_uuid})) return false;
    } else {
        // Older tools: the uuid in place of the old name of vgrename, to a
        // name no group carries, then that name.
        std::string temporary = "wardlen_old_";
        // The uuid without its hyphens makes the name unique to this group: 12 characters of
        // prefix and 32 of uuid give 44.
        for (size_t i = 0; i < vg_uuid.size(); ++i) {
            if (vg_uuid[i] != '-') temporary += vg_uuid[i];
        }
        // If a group carried that name already, the vgremove below could not tell the two apart.
        for (size_t i = 0; i < groups.size(); ++i) {
            if (groups[i].vg_name == temporary) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "a volume group is named %s already", temporary.c_str());
                return false;
            }
        }
        // vgrename accepts a uuid as the old name, so it picks the right group even when names
        // clash. After it, the temporary name stands for this group alone and vgremove can go by
        // name.
        if (!Change(Argv{"vgrename", vg_uuid, temporary})) return false;
        if (!Change(Argv{"vgremove", "-f", temporary})) return false;
    }
    // A selection that matches nothing succeeds too: the uuid must be gone.
    if (!ScanGroupIdentities(&groups)) return false;
    // The rescan emptied and refilled `groups`, so the earlier `group` pointer must not be used
    // from here on; the uuid is looked up afresh.
    if (GroupOf(groups, vg_uuid) != nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "volume group %s is still there after its removal",
                 vg_uuid.c_str());
        return false;
    }
    return true;
}

namespace {

// Shared by activation ("-ay") and deactivation ("-an"). The group must be found by its uuid
// first, since its name and any_active are needed when --select is not known.
bool VgChangeByUuid(BlLvmManager* lvm, const char* flag, const std::string& vg_uuid) {
    if (!CheckUuid(vg_uuid)) return false;
    BlVgIdentityList groups;
    if (!lvm->ScanGroupIdentities(&groups)) return false;
    const BlVgIdentity* group = GroupOf(groups, vg_uuid);
    if (group == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no volume group has the uuid %s", vg_uuid.c_str());
        return false;
    }
    const SelectSupport select = SelectByUuid(vg_uuid);
    // With --select the name plays no part, so a group sharing its name with another is still
    // changed alone.
    if (select == SELECT_TAKEN) return Change(Argv{"vgchange", flag, "--select", "vg_uuid=" + vg_uuid});
    if (select == SELECT_FAILED) return false;
    // Older tools: the name, only while it names this group alone. A group
    // with nothing active needs no deactivation.
    if (std::string(flag) == "-an" && !group->any_active) return true;
    // vgchange by name could act on the other group of that name, so the call is refused instead.
    if (NameShared(groups, *group)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "volume group %s (%s) shares its name with another group and these LVM tools take no --select",
                 group->vg_name.c_str(), vg_uuid.c_str());
        return false;
    }
    return VgChange(flag, group->vg_name);
}

}  // namespace

bool BlLvmManager::ActivateVGByUuid(const std::string& vg_uuid) { return VgChangeByUuid(this, "-ay", vg_uuid); }

bool BlLvmManager::DeactivateVGByUuid(const std::string& vg_uuid) { return VgChangeByUuid(this, "-an", vg_uuid); }

// `size` is in bytes. LVM rounds it up to whole extents, so with 4 MiB extents a request for 5 MiB
// gives 8 MiB.
bool BlLvmManager::CreateLV(const char* name, uint64_t size, const char* vg_name) {
    const std::string lv = Text(name);
    const std::string vg = Text(vg_name);
    if (!CheckLvNames(lv, vg)) return false;
    if (LVExist(lv.c_str(), vg.c_str())) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "logical volume %s/%s already exists",
                 vg.c_str(), lv.c_str());
        return false;
    }
    // -Zn tells lvcreate not to zero the start of the new volume, so old data there can still be
    // read. The "b" suffix marks bytes: 1 GiB becomes "-L1073741824b".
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
    // lstat looks at the /dev link itself, not its target, so a link whose target is gone still
    // goes to the guard instead of passing for an inactive volume.
    if (lstat(LvPath(vg, lv).c_str(), &st) == 0 && !BlTargetGuard::CheckTarget(LvPath(vg, lv))) return false;
    return LvChange("lvremove", "-f", lv, vg);
}

bool BlLvmManager::ActivateLV(const char* name, const char* vg_name) {
    return LvChange("lvchange", "-ay", Text(name), Text(vg_name));
}

bool BlLvmManager::DeactivateLV(const char* name, const char* vg_name) {
    return LvChange("lvchange", "-an", Text(name), Text(vg_name));
}

// Lists the volumes of the group and compares names, so a missing volume is simply not found.
// False also covers refused names and a run that did not complete.
bool BlLvmManager::LVExist(const char* name, const char* vg_name) {
    const std::string lv = Text(name);
    const std::string vg = Text(vg_name);
    if (!CheckLvNames(lv, vg)) return false;
    Argv argv{"lvs", "--noheadings", "-o", "lv_name", vg};
    const BlCommandResult result = RunTool(argv, true, false);
    if (!Completed(result)) return false;
    const std::vector<std::string> lines = Lines(result.output);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Splitting into words drops the indentation that lvs puts before the name; comparing the
        // raw line would never match.
        if (Word(Words(lines[i]), 0) == lv) return true;
    }
    return false;
}

// `lv` is written only when the volume is found. Its vg_name and the system, swap and home flags
// keep their defaults, as only ScanLVs fills them.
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

// `size` is the space in bytes set aside for blocks that change after the snapshot, not the size
// of the origin volume. When it fills up, the snapshot becomes unusable.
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
    // No group is named: lvcreate puts the snapshot in the group of the origin, which the path
    // identifies.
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

// `device` is only compared with the names pvs prints and never passed to a tool. It has to be
// spelled the same way: a /dev/disk/by-id link to a PV listed as /dev/sdb1 is not found.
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

// An empty result stands for several cases: a refused device, a failed pvs, or a PV that belongs
// to no group.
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

// Builds the device-mapper name: hyphens inside either name are doubled and a single one joins
// them, so "my-vg" and "root-1" give "my--vg-root--1". The doubling keeps pairs apart: "a-b" with
// "c" gives "a--b-c", while "a" with "b-c" gives "a-b--c".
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

// Shows what the last scan stored, with sizes in bytes, and runs no tool; before a scan it prints
// nothing.
void BlLvmManager::Print() {
    for (size_t i = 0; i < _volume_groups.size(); ++i) {
        const BlVG& vg = _volume_groups[i];
        printf("VG Name:%s\n", vg.vg_name.c_str());
        printf("VG UUID:%s\n", vg.vg_uuid.c_str());
        // The cast makes the argument match %llu, as uint64_t is a plain unsigned long on some
        // platforms.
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
