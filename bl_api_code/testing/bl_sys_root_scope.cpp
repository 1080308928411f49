// The system-root scope of the tests; only test programs link it
// (libbasic_testing).
#include "libbasic/bl_sys_paths.h"

namespace bl {

BlSysRootScope::BlSysRootScope(const std::string& root) : _previous(BlSysPaths::GetRoot()) {
    BlSysPaths::SetRoot(root);
}

BlSysRootScope::~BlSysRootScope() { BlSysPaths::SetRoot(_previous); }

}  // namespace bl
