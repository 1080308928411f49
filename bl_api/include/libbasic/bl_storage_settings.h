// Settings of the storage platform: the programs it starts and how long the
// reporting tools may take. Production keeps the defaults; tests and the demo
// point the lister at the project's own.
#ifndef LIBBASIC_BL_STORAGE_SETTINGS_H
#define LIBBASIC_BL_STORAGE_SETTINGS_H

#include <cstdint>
#include <string>

namespace bl {
namespace BlStorageSettings {

// The product's block-device lister, an lsblk-compatible program with JSON
// output (default "/usr/bin/bl_lsblk").
std::string ListerPath();
void SetListerPath(const std::string& path);

// Longest run, in milliseconds, of a tool that only reports (the lister,
// vgs, lvs, pvs, udevadm, df): a dead path behind a device can hang them, and
// no query may block a task for good (default 120000). Tools that change the
// layout are never cut short. 0 is stored as 1.
int64_t ReportTimeoutMs();
void SetReportTimeoutMs(int64_t milliseconds);

// The boot-loader repair program of a full-system recovery, installed with
// the product (default "/usr/bin/fix_grub"). It is started with two
// arguments: the recovered boot disk and the recovered system volume.
std::string FixGrubPath();
void SetFixGrubPath(const std::string& path);

}  // namespace BlStorageSettings
}  // namespace bl

#endif  // LIBBASIC_BL_STORAGE_SETTINGS_H
