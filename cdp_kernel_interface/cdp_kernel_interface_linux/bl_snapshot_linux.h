// Copy-on-write snapshots of volumes on loop devices. For each volume a sparse
// file as large as the volume is bound to a free loop device, a kernel
// component is asked over netlink (protocol 30) to snapshot the volume onto
// that loop device, and the loop device is mounted under the snapshot
// directory for reading. A manager holds one set of at most 10 snapshots.
//
// The snapshot directory must be an absolute path; names are appended to it
// directly, so it normally ends in '/'. Copy-on-write files are named
// <dir>cow_data<loop number>, mount points <dir>loop<loop number>. Only files
// of exactly these names are ever removed, and only by unlink.
//
// A set is its own: while it lives its manager holds an exclusive lock on the
// directory, so a second manager or process is refused, and old snapshots
// are swept only under that lock (each live snapshot also holds a shared
// lock on its copy-on-write file). Each snapshot records its copy-on-write
// file's device and inode when the file is bound, and its loop device is
// opened, read, unmounted or detached only while the kernel reports that very
// file behind it: a device reused for another file of the same name is not
// the snapshot's.
#ifndef CDP_KERNEL_INTERFACE_BL_SNAPSHOT_LINUX_H
#define CDP_KERNEL_INTERFACE_BL_SNAPSHOT_LINUX_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"

namespace bl {

class BlSnapshot {
public:
    virtual ~BlSnapshot() {}
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool Read(void* buffer, long long offset, int length, long long* read_length) = 0;
    virtual bool Write(const void* buffer, long long offset, int length, int* written) = 0;
};

class BlSnapshotMgr {
public:
    virtual ~BlSnapshotMgr() {}
    virtual bool SetSnapshotDir(const std::string& dir) = 0;
    virtual bool CreateSnapshotSet(const std::vector<std::string>& volumes, long long* time_stamp) = 0;
    virtual bool DeleteSnapshotSet() = 0;
    virtual void DeleteSnapshot(const std::string& volume) = 0;
    virtual BlSnapshot* GetSnapshot(const std::string& volume) = 0;
};

// Which file a loop device reads: the file's device and inode numbers.
struct BlCowFileId {
    BlCowFileId() : known(false), device(0), inode(0) {}
    bool known;
    uint64_t device;
    uint64_t inode;
    bool operator==(const BlCowFileId& o) const {
        return known && o.known && device == o.device && inode == o.inode;
    }
};

// Reads one snapshot through its loop device.
class BlLinuxSnapshot : public BlSnapshot {
public:
    // Records the copy-on-write file as it is now (a regular file, not
    // followed through a link) and keeps it open, so that its inode number
    // cannot pass to another file while the snapshot lives; the manager
    // hands over the descriptor it held since the file was made instead
    // (AdoptCowFile).
    BlLinuxSnapshot(const std::string& snap_name, const std::string& snap_file);
    virtual ~BlLinuxSnapshot();

    void InitMajorAndMinor(uint32_t major, uint32_t minor);
    // Takes over an open descriptor of the copy-on-write file; the record
    // becomes that file's.
    void AdoptCowFile(int fd);
    const BlCowFileId& GetCowFileId() const { return _cow_id; }
    // False unless the loop device reads the recorded copy-on-write file.
    virtual bool Open();
    virtual void Close();
    // One read of up to `length` bytes at `offset` (repeated only when
    // interrupted); *read_length is what it gave. False, reading nothing,
    // while the snapshot is not open or its device no longer reads the
    // recorded file.
    virtual bool Read(void* buffer, long long offset, int length, long long* read_length);
    // Snapshots are read-only: nothing is written, false.
    virtual bool Write(const void* buffer, long long offset, int length, int* written);

    const std::string& GetSnapName() const { return _snap_name; }
    const std::string& GetSnapFile() const { return _snap_file; }

    uint32_t monitor_major;
    uint32_t monitor_minor;

private:
    std::string _snap_name;
    std::string _snap_file;
    int _fd;
    int _cow_fd;
    BlCowFileId _cow_id;
};

class BlLinuxSnapshotMgr : public BlSnapshotMgr {
public:
    BlLinuxSnapshotMgr();
    // Frees the snapshot objects and lets go of the directory; the snapshots
    // themselves are taken down only by DeleteSnapshotSet (or, once let go,
    // by the next set's sweep).
    virtual ~BlLinuxSnapshotMgr();

    // False, keeping the directory held before, for an empty or relative
    // path: every file and mount point is made below it.
    virtual bool SetSnapshotDir(const std::string& dir);
    // Takes down the snapshots a previous run left in the directory, then
    // snapshots the volumes in order, each mounted read-only (XFS with
    // nouuid); false at the first failure (the snapshots made before it stay
    // in the set, the failed one is undone). Each loop device is held open
    // from its bind check through the kernel's create and the mount, and a
    // snapshot whose device a detach was asked for meanwhile fails.
    // *time_stamp: now minus 10 s, in microseconds. False, saying what failed,
    // when the directory cannot be made. Refused, with nothing done, while a set is still held
    // (DeleteSnapshotSet first) or when a volume is named twice; refused,
    // with nothing touched in it, while another manager (of this process or
    // another) holds a set in the directory. The directory stays locked while
    // the set has snapshots.
    virtual bool CreateSnapshotSet(const std::vector<std::string>& volumes, long long* time_stamp);
    // Takes the set down and lets go of the directory.
    virtual bool DeleteSnapshotSet();
    virtual void DeleteSnapshot(const std::string&) {}
    virtual BlSnapshot* GetSnapshot(const std::string& volume);

    const std::string& GetSnapshotDir() const { return _snap_dir; }

private:
    // Makes the mount point <dir>loop<n> and mounts the loop device there;
    // false when either fails.
    bool MountSnapshot(const std::string& volume, const std::string& snap_name);
    void RemoveMountPoint(const std::string& snap_name);
    // The exclusive lock on the directory: taken (false, with *in_use when
    // another holds it) and let go.
    bool LockDir(bool* in_use);
    void UnlockDir();

    std::string _snap_dir;
    std::map<std::string, BlLinuxSnapshot*> map_snaps;
    int _dir_lock;                 // descriptor holding the lock, -1 when none
    std::string _locked_dir;       // the directory it locks
};

// The snapshot command bodies.
struct monitor_ctor_msg {
    uint32_t monitor_major;
    uint32_t monitor_minor;
    uint32_t cow_major;
    uint32_t cow_minor;
    bool need_snap;
    uint8_t _pad[3];
};
static_assert(sizeof(monitor_ctor_msg) == 20, "the create body is 20 bytes");

struct monitor_dtor_msg {
    uint32_t monitor_major;
    uint32_t monitor_minor;
};
static_assert(sizeof(monitor_dtor_msg) == 8, "the destroy body is 8 bytes");

const uint32_t SNAP_OP_CREATE = 0;
const uint32_t SNAP_OP_DESTROY = 1;
const uint32_t SNAP_OP_DELETE_ALL = 3;
const int SNAP_NETLINK_PROTOCOL = 30;
const size_t SNAP_MAX_SET = 10;
const int SNAP_MAX_LOOP = 31;

// The channel of the snapshot commands: protocol 30 to the kernel unless a
// test chose another (null: back to the kernel).
void SelectSnapshotChannel(const std::shared_ptr<IKernelChannel>& channel);

// Runs a fixed shell line; its output lines (pieces of at most 1,023
// characters, without the newline) go to `lines`. The line count, or -1 when
// the command could not be started.
int DoShellExec(const std::string& command, std::vector<std::string>& lines);
// The major (major non-zero) or minor number of the device of `path`; -1 when
// it cannot be examined.
int get_dev_major(const std::string& path, int major);
// The smallest loop number 0-31 that no line of "losetup -a" names, -1 when
// all are. A substring test: "/dev/loop1" also matches a line of loop 12.
// Snapshots do not choose their device with it: losetup finds a free one and
// binds it in one step.
int get_not_used_loop_device();
// Size in bytes of a block device, -1 on failure.
int64_t get_blk_device_size(const std::string& path);
// Divides by 1,024 while the value is above 1,024, at most 5 times; gives 1 +
// the number of divisions (the unit: 1 the given one, 2 kilo, 3 mega...).
int sector_to_other_unit(uint64_t& size);
// Makes the directory, the sparse file <dir>cow_data<n> of `size` bytes (made
// afresh: a left-over file or link of that name is removed first, never
// followed) and binds it to /dev/loop<n>. True only when the kernel then
// reports the device bound to that very file (device and inode); on failure
// the file is gone.
bool ctor_loop_device(int loop_number, uint64_t size, const std::string& dir);
// Fills the create body. With need_snap also makes the copy-on-write file,
// binds it to a loop device that losetup finds free (checked against the
// kernel's own view) and names the file after it; false when none could be
// bound or the volume cannot be sized.
bool monitor_cmsg_init(monitor_ctor_msg* msg, const std::string& volume, bool need_snap, std::string& snap_name,
                       const std::string& dir, std::string& snap_file);
void monitor_dmsg_init(monitor_dtor_msg* msg, uint32_t major, uint32_t minor);
// One exchange of `len` command bytes (op word and body): the result word,
// -1 when no well-formed reply came.
int netlink_io(const void* data, uint32_t len);
// Detaches the loop device, only while it reads the very file `file` names
// (device and inode), and unlinks the copy-on-write file.
void del_loop(const std::string& loop, const std::string& file);
int monitor_create(const std::string& volume, std::string& snap_name, std::string& snap_file, const std::string& dir,
                   bool need_snap, uint32_t& major, uint32_t& minor);
int monitor_destroy(const std::string& volume, const std::string& snap_name, const std::string& snap_file,
                    uint32_t major, uint32_t minor);
// Asks the kernel to drop every snapshot, then unmounts and detaches every
// loop device whose backing file is one of `snap_dir`'s copy-on-write files
// and unlinks that file. Files cow_data.new<pid> that a process which is gone
// left (bound to a loop device or not) go too, and so do the copy-on-write
// files <dir>cow_data<n> and empty mount points <dir>loop<n> that nothing
// holds: not a live set (which holds a shared lock on its file), not a loop
// device reading the file, not a mount or another manager's lock on the
// mount point. Nothing is done in a directory that is not absolute, nor,
// with a log line, while a snapshot set holds the directory.
void delete_all_oldsnap(const std::string& snap_dir);

}  // namespace bl

#endif  // CDP_KERNEL_INTERFACE_BL_SNAPSHOT_LINUX_H
