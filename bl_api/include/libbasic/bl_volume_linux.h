// The Linux raw volume: a block device opened by path, read and written at
// byte offsets within its size, found in the mount table and taken out of use
// (unmounted and opened exclusively) before it is overwritten.
#ifndef LIBBASIC_BL_VOLUME_LINUX_H
#define LIBBASIC_BL_VOLUME_LINUX_H

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

#include "libbasic/bl_volume.h"

namespace bl {

class BlVolumeLinux : public BlVolume {
public:
    // Stores the device path as given (for example /dev/sdb1 or
    // /dev/mapper/vg-lv); the device is not touched.
    explicit BlVolumeLinux(const std::string& volume_name);
    virtual ~BlVolumeLinux();

    // Opens the device read-only or read-write and records its size in bytes
    // (0 when the size cannot be had, which then refuses every transfer).
    // An open object is closed first. A failed open keeps the size recorded
    // before. Logs "Open failed: snap_name = %s" on failure.
    virtual bool Open(bool is_readonly);
    // Closes the device. A device open for writing is flushed first: false,
    // with a log line, when the flush or the close reports an error (the
    // descriptor is released in any case).
    virtual bool Close();
    // Transfers of exactly the range [offset, offset + length), which must lie
    // within the recorded size: negative values, a range past the end and a
    // closed object are refused without touching the device. Interrupted
    // calls are retried; *ret_len (when not null) gets the bytes moved, fewer
    // than asked only when the device ended early.
    virtual bool Read(char* read_buf, int64_t offset, int64_t read_len, int64_t* ret_len);
    virtual bool Write(char* write_buf, int64_t write_offset, int64_t write_len, int64_t* ret_len);
    // Asks the target guard first (nothing is killed, unmounted or opened for
    // a device the guard refuses), then closes the object, unmounts the device
    // (see Umount) and opens it read-write and exclusively. Only the device
    // the guard checked is opened: a name that resolves to another node by
    // then is refused, and the opened descriptor must be that block device.
    // The size is taken from the descriptor, so an Open before is not needed.
    // Logs "Lock failed: volume name = %s" on failure.
    virtual bool Lock();
    // Starts writing back, without waiting, what was written to the range:
    // a long sequence of writes then ends with a short flush instead of one
    // that holds everything. False when not open or refused.
    bool StartWriteback(int64_t offset, int64_t length);
    virtual bool UnLock();
    virtual int64_t GetSize();

    // The first mount point of the device in the mount table ("/etc/mtab",
    // escapes such as "\040" decoded), compared by the exact device text;
    // empty when not found.
    std::string GetMountPoint();
    // The mount point that the block-device lister reports for the device
    // (its "mountpoint" member); empty when the lister fails, prints anything
    // but exactly one device, or the device is not mounted.
    std::string GetMountPoint2();
    // Unmounts the device from every mount point in the mount table: for each,
    // "fuser -k" and "umount", a bounded number of passes. A mount point with
    // another file system mounted over it (a network share, another device)
    // is left alone, its users included. Its result is not reported; a device
    // still mounted makes the exclusive open of Lock fail.
    void Umount();

    // A device path from a volume name: a name containing "/dev" unchanged;
    // a name containing "dm-" or no '-' after "/dev/"; any other (a
    // device-mapper name such as vg-lv) after "/dev/mapper/" (its last path
    // component only).
    static std::string GetVolumePathByName(std::string volume_name);

private:
    bool Transfer(bool is_write, char* buf, int64_t offset, int64_t length, int64_t* ret_len);
    // Umount for the block device `device`, which the name stands for.
    void UmountDevice(dev_t device);
    // The first mount point of the device (by name, in the mount table) at
    // which its own file system is on top; covered mount points are logged
    // once each (remembered in *covered).
    std::string OwnMountPoint(dev_t device, std::set<std::string>* covered);

    int _fd;  // -1: not open (0 is a valid descriptor)
    int64_t _total_size;
    std::string _volume_name;
    bool _is_writable;  // opened read-write: flushed on Close
};

}  // namespace bl

#endif  // LIBBASIC_BL_VOLUME_LINUX_H
