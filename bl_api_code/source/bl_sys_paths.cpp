#include "libbasic/bl_sys_paths.h"

#include <mutex>

namespace bl {
namespace BlSysPaths {

namespace {

std::mutex& RootMutex() {
    static std::mutex mutex;
    return mutex;
}

// Function-local so that readers running during static initialisation of
// other units find it constructed.
std::string& Root() {
    static std::string root;
    return root;
}

}  // namespace

void SetRoot(const std::string& root) {
    std::string trimmed = root;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::lock_guard<std::mutex> lock(RootMutex());
    Root() = trimmed;
}

std::string GetRoot() {
    std::lock_guard<std::mutex> lock(RootMutex());
    return Root();
}

std::string Get(const std::string& system_path) {
    std::string root = GetRoot();
    if (root.empty()) return system_path;
    if (system_path.empty() || system_path[0] != '/') root += '/';
    return root + system_path;
}

}  // namespace BlSysPaths

}  // namespace bl
