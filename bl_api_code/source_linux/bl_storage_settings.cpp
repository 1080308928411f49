/*
 * Keeps two program paths and three time-outs for the whole process, in memory only, starting from
 * built-in defaults. Getters and setters share one mutex, and getters return copies, so a caller's
 * value stays unchanged when another thread sets a new one.
 */
#include "libbasic/bl_storage_settings.h"

#include <mutex>

namespace bl {
namespace BlStorageSettings {

namespace {

// A function-local static is built on first use, thread-safely since C++11, so even a static
// initializer elsewhere can call in.
std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared value: hold SettingsMutex() for as long as it is used.
std::string& Lister() {
    static std::string path = "/usr/bin/bl_lsblk";
    return path;
}

std::string& FixGrub() {
    static std::string path = "/usr/bin/fix_grub";
    return path;
}

int64_t& ReportTimeout() {
    static int64_t ms = 120000;
    return ms;
}

int64_t& ChangeTimeout() {
    static int64_t ms = 120000;
    return ms;
}

int64_t& RepairTimeout() {
    // 4 hours, against 2 minutes for the other two.
    static int64_t ms = 14400000;
    return ms;
}

}  // namespace

std::string ListerPath() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return Lister();
}

void SetListerPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    Lister() = path;
}

int64_t ReportTimeoutMs() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return ReportTimeout();
}

void SetReportTimeoutMs(int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    // Zero and negative values become 1 ms, so a stored time-out stays positive: -5 is kept as 1.
    ReportTimeout() = milliseconds > 0 ? milliseconds : 1;
}

int64_t ChangeTimeoutMs() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return ChangeTimeout();
}

void SetChangeTimeoutMs(int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    ChangeTimeout() = milliseconds > 0 ? milliseconds : 1;
}

int64_t RepairTimeoutMs() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return RepairTimeout();
}

void SetRepairTimeoutMs(int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    RepairTimeout() = milliseconds > 0 ? milliseconds : 1;
}

std::string FixGrubPath() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return FixGrub();
}

void SetFixGrubPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    FixGrub() = path;
}

}  // namespace BlStorageSettings
}  // namespace bl
