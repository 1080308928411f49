// The partition manager object, libparted's question handler and the lookups
// answered from the rebuild's state.
#include "part_manager/Linux/ozm_part_manager_linux.h"

#include <cstring>
#include <mutex>

#include "libbasic/bl_log.h"

namespace {

PedExceptionOption AnswerLibparted(PedException* ex) {
    const PedExceptionOption answer = OzmPartExceptionAnswer(ex->options);
    const char* type = ped_exception_get_type_string(ex->type);
    const char* chosen = answer == PED_EXCEPTION_UNHANDLED ? "none" : ped_exception_get_option_string(answer);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "libparted %s: %s (answered %s)", type != nullptr ? type : "?",
             ex->message != nullptr ? ex->message : "", chosen != nullptr ? chosen : "?");
    return answer;
}

}  // namespace

PedExceptionOption OzmPartExceptionAnswer(int options) {
    // Fix and Yes would let libparted write to the disk, Retry could ask
    // forever; the remaining answers leave the disk as it is.
    if ((options & PED_EXCEPTION_CANCEL) != 0) return PED_EXCEPTION_CANCEL;
    if ((options & PED_EXCEPTION_IGNORE) != 0) return PED_EXCEPTION_IGNORE;
    if ((options & PED_EXCEPTION_NO) != 0) return PED_EXCEPTION_NO;
    return PED_EXCEPTION_UNHANDLED;
}

void OzmPartInstallExceptionHandler() {
    static std::once_flag once;
    std::call_once(once, []() { ped_exception_set_handler(AnswerLibparted); });
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. libparted (3.5) reads past a line buffer in its own
// load-time set-up and keeps one libblkid probe for good; neither is ours to
// mend, and without these a sanitizer build of anything that links the
// partition manager stops before main. They live here, in the object every
// user of the manager links, so no program has to repeat them.
extern "C" const char* __asan_default_suppressions() { return "interceptor_via_lib:libparted.so\n"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:blkid_new_probe\n"; }
#endif

OzmPartManagerLinux::OzmPartManagerLinux() : _disk_info_filled(false), _swap_turned_on(false) {
    std::memset(_mbr_data, 0, sizeof(_mbr_data));
    OzmPartInstallExceptionHandler();
}

OzmPartManagerLinux::~OzmPartManagerLinux() {}

bool OzmPartManagerLinux::TakeDiskList(const char* function) {
    if (_disk_info_filled) {
        TraceLog(__FILE__, __LINE__, function,
                 "This partition manager already holds a disk list; one object serves one scan or one read.");
        return false;
    }
    _disk_info_filled = true;
    return true;
}

void OzmPartManagerLinux::SetScanDevices(const std::vector<std::string>& device_paths) {
    _scan_devices = device_paths;
}

std::string OzmPartManagerLinux::GetTargetVol(const std::string& soure_vol_name) {
    const std::string::size_type slash = soure_vol_name.rfind('/');
    const std::string base = slash == std::string::npos ? soure_vol_name : soure_vol_name.substr(slash + 1);
    std::string target;
    std::map<std::string, std::string>::const_iterator it = _target_volume_map.find(base);
    if (it != _target_volume_map.end()) target = it->second;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Find target[%s] for src[%s]", target.c_str(),
             soure_vol_name.c_str());
    return target;
}

std::string OzmPartManagerLinux::GetVolumeRecoveryTarget(const std::string& volume_name) {
    return GetTargetVol(volume_name);
}
