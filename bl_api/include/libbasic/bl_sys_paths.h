// Where the library reads the system's own files (/proc, /sys, /etc, the udev
// database). Every such read takes its path from here, so that a test can point
// the whole library at a fixture tree without touching the real system.
// Device nodes are not redirected: they stay real.
#ifndef LIBBASIC_BL_SYS_PATHS_H
#define LIBBASIC_BL_SYS_PATHS_H

#include <string>

namespace bl {
namespace BlSysPaths {

// Root prefix put in front of every system path; "" (the default) is the real
// system. A trailing '/' is dropped, so "/tmp/fixture/" and "/tmp/fixture" are
// the same root.
void SetRoot(const std::string& root);
std::string GetRoot();

// The path to open for the system file `system_path` (an absolute path such as
// "/proc/mounts"): the root followed by that path.
std::string Get(const std::string& system_path);

}  // namespace BlSysPaths

// Points the system paths at `root` for its lifetime and restores the previous
// root afterwards. For tests only (built into libbasic_testing, which only
// test programs link); roots are process-wide, so scopes must not overlap on
// different threads.
class BlSysRootScope {
public:
    explicit BlSysRootScope(const std::string& root);
    ~BlSysRootScope();

private:
    std::string _previous;

    BlSysRootScope(const BlSysRootScope&);
    BlSysRootScope& operator=(const BlSysRootScope&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_SYS_PATHS_H
