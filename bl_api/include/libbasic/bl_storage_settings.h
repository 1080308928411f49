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
// no query may block a task for good (default 120000). 0 is stored as 1.
int64_t ReportTimeoutMs();
void SetReportTimeoutMs(int64_t milliseconds);

// Longest run of a tool that changes something quickly (LVM changes, mount,
// umount, fuser, mkdir, the LVM service restart): a held LVM lock or a stale
// network mount must not hold a task, its disks and its stop for ever
// (default 120000). A time-out is that step's error. 0 is stored as 1.
int64_t ChangeTimeoutMs();
void SetChangeTimeoutMs(int64_t milliseconds);

// Longest run of a tool that may work through a whole file system (mkfs,
// fsck, xfs_repair, e2fsck): generous, since cutting a repair short is worse
// than waiting, yet bounded (default 14400000, four hours). 0 is stored as 1.
int64_t RepairTimeoutMs();
void SetRepairTimeoutMs(int64_t milliseconds);

// The boot-loader repair program of a full-system recovery, installed with
// the product (default "/usr/bin/fix_grub"). It is started with two
// arguments: the recovered boot disk and the recovered system volume.
std::string FixGrubPath();
void SetFixGrubPath(const std::string& path);

}  // namespace BlStorageSettings
}  // namespace bl

#endif  // LIBBASIC_BL_STORAGE_SETTINGS_H
