// Mounting on the directory the target guard checked, and on nothing else.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "bl_storage_internal.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"

namespace bl {
namespace storage_internal {

namespace {

// The directories being mounted on by a thread of this process now.
std::mutex& BusyMutex() {
    static std::mutex mutex;
    return mutex;
}
std::condition_variable& BusyChanged() {
    static std::condition_variable changed;
    return changed;
}
// Read and changed only with BusyMutex held.
std::set<std::string>& Busy() {
    static std::set<std::string> busy;
    return busy;
}

// Holds a directory for one mounter; a second waits its turn, bounded.
class DirectoryTurn {
public:
    explicit DirectoryTurn(const std::string& dir) : _dir(dir), _held(false) {
        std::unique_lock<std::mutex> lock(BusyMutex());
        const std::chrono::milliseconds bound(BlStorageSettings::ChangeTimeoutMs());
        // The condition is tested before the first wait and after each wake-up, so a free
        // directory is taken at once. The result is false if the bound passes with the directory
        // still busy, and then nothing is inserted.
        _held = BusyChanged().wait_for(lock, bound, [this] { return Busy().count(_dir) == 0; });
        if (_held) Busy().insert(_dir);
    }
    ~DirectoryTurn() {
        // A turn that timed out has no entry of its own; erasing here would remove that of the
        // thread holding the directory.
        if (!_held) return;
        {
            std::lock_guard<std::mutex> lock(BusyMutex());
            Busy().erase(_dir);
        }
        // Waiters for different directories share this one condition, so all are woken; a single
        // wake-up could go to a thread whose directory is still busy.
        BusyChanged().notify_all();
    }
    bool held() const { return _held; }

private:
    std::string _dir;
    bool _held;
    DirectoryTurn(const DirectoryTurn&);
    DirectoryTurn& operator=(const DirectoryTurn&);
};

// Owns one descriptor, -1 meaning none, and closes it on Reset and destruction. Copying is barred
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { Reset(-1); }
    void Reset(int fd) {
        if (_fd >= 0) close(_fd);
        _fd = fd;
    }
    int get() const { return _fd; }

private:
    int _fd;
    Fd(const Fd&);
    Fd& operator=(const Fd&);
};

// With O_NOFOLLOW and O_DIRECTORY together, openat fails on a symbolic link instead of following
// it. O_PATH gives a handle that serves to locate the directory, not to read it.
const int kPATH_FLAGS = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Opens the absolute directory one component at a time, never through a
// link: the parent and the directory itself, and the last component's name.
bool OpenWithoutLinks(const std::string& dir, Fd* parent, Fd* self, std::string* last, std::string* why) {
    std::vector<std::string> parts;
    std::istringstream in(dir);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            *why = "has a \"..\" component";
            return false;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        *why = "is the root";
        return false;
    }
    self->Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i < parts.size() && self->get() >= 0; ++i) {
        const int next = openat(self->get(), parts[i].c_str(), kPATH_FLAGS);
        if (next < 0) {
            *why = std::string("is no longer the directory that was checked (") + parts[i] + ": " + strerror(errno) + ")";
            return false;
        }
        // self becomes the parent through a duplicate, because the next Reset closes its
        // descriptor. For "/mnt/data" this ends with parent at /mnt and self at /mnt/data; for
        // "/mnt" the parent is the root.
        parent->Reset(self->get() >= 0 ? fcntl(self->get(), F_DUPFD_CLOEXEC, 0) : -1);
        self->Reset(next);
    }
    struct stat st;
    if (self->get() < 0 || parent->get() < 0 || fstat(self->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "cannot be opened as a directory";
        return false;
    }
    *last = parts.back();
    return true;
}

// The kernel resolves this link to the directory the descriptor holds, even if the path has since
// been renamed or replaced.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// stat follows links, so a link to a device node counts as that device. st_rdev is the number of
// the device itself; st_dev would be that of the file system the node lies in.
bool SourceDevice(const std::string& source, dev_t* dev) {
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *dev = st.st_rdev;
    return true;
}

// Block devices are compared by number, since one device can have several names under /dev; other
// sources have only their text to compare.
bool IsOf(const MountInfoEntry& entry, const CheckedMount& mount, bool block, dev_t dev) {
    if (block) return makedev(entry.major_number, entry.minor_number) == dev;
    return entry.source == mount.source;
}

// The options as mount(8) spells them: the flags, then the file system's.
std::string OptionsText(const CheckedMount& mount) {
    std::string text;
    if ((mount.flags & MS_RDONLY) != 0) text += ",ro";
    if ((mount.flags & MS_NOSUID) != 0) text += ",nosuid";
    if ((mount.flags & MS_NODEV) != 0) text += ",nodev";
    if ((mount.flags & MS_NOEXEC) != 0) text += ",noexec";
    if (!mount.options.empty()) text += "," + mount.options;
    // Each part brings a leading comma and the first is cut off: MS_RDONLY and MS_NODEV with the
    // option "noatime" give "ro,nodev,noatime". Empty text is returned as it is, since substr(1)
    // on it would throw.
    return text.empty() ? text : text.substr(1);
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Blanks separate the fields of an mtab line, so they are written in octal: "/mnt/my disk"
        // becomes "/mnt/my\040disk". The backslash is escaped too, or it would read as the start
        // of such a code.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// mount(8) keeps a regular /etc/mtab on older systems; the kernel's table
// (a link to /proc) needs nothing.
void RecordInMtab(const CheckedMount& mount) {
    const std::string mtab = BlSysPaths::Get("/etc/mtab");
    struct stat st;
    // lstat does not follow a link, so an mtab that is a link to the kernel's table ends here.
    if (lstat(mtab.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string line = Escaped(mount.source) + " " + Escaped(mount.dir) + " " + mount.fs_type + " " +
                             ((mount.flags & MS_RDONLY) != 0 ? "" : "rw,") + OptionsText(mount) + " 0 0\n";
    const int fd = open(mtab.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    // The line goes out in one write to a file opened for appending. A failure is only logged,
    // because the mount itself already stands.
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot record %s at %s in %s: %s", mount.source.c_str(),
                 mount.dir.c_str(), mtab.c_str(), strerror(errno));
    }
    if (fd >= 0) close(fd);
}

// Takes away the source's mounts that appeared with this request: the one
// on the directory through its own root, then any copy left elsewhere.
void Detach(const CheckedMount& mount, int parent, const std::string& last, const std::set<int>& before,
            bool block, dev_t dev) {
    // Opened anew by name from the parent, this leads to the root of whatever is mounted there
    // now. For a block device its number must match, so that another file system is left alone.
    Fd top(openat(parent, last.c_str(), kPATH_FLAGS));
    struct stat st;
    if (top.get() >= 0 && fstat(top.get(), &st) == 0 && (!block || st.st_dev == dev)) {
        umount2(FdPath(top.get()).c_str(), MNT_DETACH);
    }
    std::vector<MountInfoEntry> entries;
    if (!ReadMountInfo(&entries)) return;
    // The table was read again after the first unmount. Going backwards takes later mounts first,
    // and mounts listed in before stay, even those of the same source.
    for (size_t i = entries.size(); i-- > 0;) {
        if (before.count(entries[i].mount_id) != 0 || !IsOf(entries[i], mount, block, dev)) continue;
        // Only where it is still the file system on top there.
        const MountInfoEntry* at = TopMount(entries, entries[i].mount_point);
        if (at != nullptr && at->mount_id == entries[i].mount_id) {
            umount2(entries[i].mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
}

}  // namespace

// Returns 0 for a new mount, 1 if the source was already mounted there, and -1 with the reason in
// *why. The turn is held to the end, so no other thread going through here changes this directory
// between the two readings of the mount table.
int MountChecked(const CheckedMount& mount, std::string* why) {
    DirectoryTurn turn(mount.dir);
    if (!turn.held()) {
        *why = "another mount at the directory does not end";
        return -1;
    }
    dev_t dev = 0;
    const bool block = SourceDevice(mount.source, &dev);
    if (!block && mount.fs_type != "nfs") {
        *why = mount.source + " is no block device";
        return -1;
    }
    Fd parent, self;
    std::string last;
    if (!OpenWithoutLinks(mount.dir, &parent, &self, &last, why)) return -1;
    // The check is given the open descriptor, the same one the block mount below goes through, so
    // both concern one directory.
    if (!BlTargetGuard::CheckMountDirectory(self.get(), mount.dir, why)) return -1;

    // In this turn nothing may be mounted there but the source itself.
    std::vector<MountInfoEntry> entries;
    if (!ReadMountInfo(&entries)) {
        *why = "the mount table cannot be read";
        return -1;
    }
    std::set<int> before;
    const MountInfoEntry* top = nullptr;
    for (size_t i = 0; i < entries.size(); ++i) {
        before.insert(entries[i].mount_id);
        // The last entry for the directory wins, which is the latest mount on it.
        if (entries[i].mount_point == mount.dir) top = &entries[i];
    }
    if (top != nullptr) {
        if (IsOf(*top, mount, block, dev)) return 1;
        *why = "is the mount point of " + top->source;
        return -1;
    }

    int rc;
    if (block) {
        // Mounting through the descriptor keeps the target at the checked directory whatever the
        // path leads to by now.
        rc = ::mount(mount.source.c_str(), FdPath(self.get()).c_str(), mount.fs_type.c_str(), mount.flags,
                     mount.options.empty() ? nullptr : mount.options.c_str());
        if (rc != 0) *why = std::string("mount: ") + strerror(errno);
    } else {
        std::vector<std::string> argv{"mount", "-t", mount.fs_type};
        if (!OptionsText(mount).empty()) {
            argv.push_back("-o");
            argv.push_back(OptionsText(mount));
        }
        // The tool is given the path, not the descriptor, so where this mount ended up is known
        // only from the table read below.
        argv.push_back(mount.source);
        argv.push_back(mount.dir);
        rc = Succeeded(RunTool(argv, false, true)) ? 0 : -1;
        if (rc != 0) *why = "mount " + mount.source + " failed";
    }

    // What the kernel now has: the source's new mounts.
    entries.clear();
    if (!ReadMountInfo(&entries)) {
        Detach(mount, parent.get(), last, before, block, dev);
        *why = "the mount table cannot be read after the mount";
        return -1;
    }
    std::vector<const MountInfoEntry*> fresh;
    for (size_t i = 0; i < entries.size(); ++i) {
        // fresh points into entries, which must not change while it is in use. Comparing ids with
        // before leaves out the source's older mounts.
        if (before.count(entries[i].mount_id) == 0 && IsOf(entries[i], mount, block, dev)) fresh.push_back(&entries[i]);
    }
    // If the call failed but a mount appeared all the same, the table decides: the mount is
    // checked like any other and kept or detached.
    if (rc != 0 && fresh.empty()) return -1;
    std::string wrong;
    // Exactly one new mount is expected. Mount propagation, for one, can make copies at other
    // places, and then all of them are taken away again.
    if (fresh.size() != 1 || fresh[0]->mount_point != mount.dir) {
        wrong = "it appeared at";
        for (size_t i = 0; i < fresh.size(); ++i) wrong += " " + fresh[i]->mount_point;
    } else {
        const int id = fresh[0]->mount_id;
        for (size_t i = 0; i < entries.size(); ++i) {
            // A parent with the same mount point means the new mount was stacked on one that came
            // in between; the test after it finds the reverse, a mount stacked on the new one.
            if (entries[i].mount_id == fresh[0]->parent_id && entries[i].mount_point == mount.dir) {
                wrong = "it lies over " + entries[i].source;
            }
            if (entries[i].parent_id == id && entries[i].mount_point == mount.dir) {
                wrong = entries[i].source + " lies over it";
            }
        }
        // The directory as it is reached now must be the new file system.
        Fd now(openat(parent.get(), last.c_str(), kPATH_FLAGS));
        struct stat st;
        if (wrong.empty() && block && (now.get() < 0 || fstat(now.get(), &st) != 0 || st.st_dev != dev)) {
            wrong = "the directory does not lead to it";
        }
    }
    if (!wrong.empty()) {
        Detach(mount, parent.get(), last, before, block, dev);
        *why = "mounted elsewhere than checked (" + wrong + "); detached";
        return -1;
    }
    // Only the direct system call needs this; in the other case mount(8) did the mounting and
    // keeps its own record.
    if (block) RecordInMtab(mount);
    return 0;
}

}  // namespace storage_internal
}  // namespace bl
