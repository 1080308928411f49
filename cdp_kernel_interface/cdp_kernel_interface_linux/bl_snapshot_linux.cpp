#include "cdp_kernel_interface_linux/bl_snapshot_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "cdp_kernel_interface_linux/ozm_util.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_file_system_type.h"
#include "libbasic/bl_fs_probe.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_timeouts.h"

namespace bl {

namespace {

const size_t kLinePiece = 1023;
const char* const kCowName = "cow_data";
// Mount points are named after the loop device: <dir>loop<n>.
const char* const kMountName = "loop";
// A copy-on-write file is made under this name and the maker's process id,
// and renamed after its loop device once bound.
const char* const kFreshPrefix = "cow_data.new";
const int kBindAttempts = 5;

std::mutex g_channel_mutex;
std::shared_ptr<IKernelChannel> g_channel;

std::shared_ptr<IKernelChannel> SnapshotChannel() {
    std::lock_guard<std::mutex> lock(g_channel_mutex);
    if (!g_channel) g_channel = std::make_shared<NetlinkKernelChannel>(SNAP_NETLINK_PROTOCOL, 0);
    return g_channel;
}

void SplitLines(const std::string& output, std::vector<std::string>& lines) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        const bool has_newline = end != std::string::npos;
        if (!has_newline) end = output.size();
        std::string line = output.substr(start, end - start);
        // Long lines come in pieces, as a bounded line reader gives them.
        while (line.size() > kLinePiece) {
            lines.push_back(line.substr(0, kLinePiece));
            line.erase(0, kLinePiece);
        }
        lines.push_back(line);
        start = end + 1;
    }
}

std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i != 0) text += ' ';
        text += argv[i];
    }
    return text;
}

// Runs a program with an argument vector (no shell), bounded in time.
BlCommandResult Run(const std::vector<std::string>& argv) {
    BlCommandOptions options;
    options.stderr_mode = BlCommandOptions::STDERR_MERGE;
    options.timeout_ms = BlStorageSettings::ChangeTimeoutMs();
    const BlCommandResult result = BlRunCommand(argv, options);
    if (!result.started) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "could not start %s", Joined(argv).c_str());
    } else if (result.timed_out) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s did not finish in time", Joined(argv).c_str());
    }
    return result;
}

bool IsDecimal(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool UsableDir(const std::string& dir) { return !dir.empty() && dir[0] == '/'; }

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t NowMicroseconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

const char* const kLoopPrefix = "/dev/loop";

// The loop number of a "/dev/loop<n>" path, -1 for any other path.
int LoopNumberOf(const std::string& device) {
    const std::string prefix = kLoopPrefix;
    if (device.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = device.substr(prefix.size());
    return IsDecimal(digits) ? atoi(digits.c_str()) : -1;
}

// What the kernel says backs loop device n: false when it is not bound. A
// backing file removed while bound is reported with a mark, which is taken
// off and told apart in *removed.
bool ReadBackingFile(int n, std::string* backing, bool* removed) {
    const std::string path =
        BlSysPaths::Get("/sys/block") + "/loop" + OzmUtil::OzmNumToString(n) + "/loop/backing_file";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    char buffer[4096];
    const size_t got = fread(buffer, 1, sizeof(buffer), f);
    fclose(f);
    std::string text(buffer, got);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string deleted_mark = " (deleted)";
    *removed = text.size() > deleted_mark.size() &&
               text.compare(text.size() - deleted_mark.size(), deleted_mark.size(), deleted_mark) == 0;
    if (*removed) text.resize(text.size() - deleted_mark.size());
    *backing = text;
    return !text.empty();
}

// The identity of the regular file at `path`, not followed through a link.
BlCowFileId FileIdOf(const std::string& path) {
    BlCowFileId id;
    struct stat st;
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        id.known = true;
        id.device = static_cast<uint64_t>(st.st_dev);
        id.inode = static_cast<uint64_t>(st.st_ino);
    }
    return id;
}

// The identity of the regular file open on fd.
BlCowFileId FdFileId(int fd) {
    BlCowFileId id;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        id.known = true;
        id.device = static_cast<uint64_t>(st.st_dev);
        id.inode = static_cast<uint64_t>(st.st_ino);
    }
    return id;
}

// A descriptor of the regular file at `path` (not followed through a link),
// -1 when there is none.
int OpenRegularFile(const std::string& path) {
    if (path.empty()) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && !FdFileId(fd).known) {
        close(fd);
        return -1;
    }
    return fd;
}

// OpenRegularFile, with a shared lock on the file held through the
// descriptor: that is what tells a sweep that a live set holds the file,
// whatever its name says.
int OpenCowFile(const std::string& path) {
    const int fd = OpenRegularFile(path);
    if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s could not be marked held:%s", path.c_str(), strerror(errno));
    }
    return fd;
}

// What the kernel reports of a loop device on a descriptor of it: the file
// it reads and its flags. False when it is not bound (or no loop device).
bool LoopStatus(int fd, BlCowFileId* id, uint32_t* flags) {
    loop_info64 info;
    memset(&info, 0, sizeof(info));
    if (fd < 0 || ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return false;
    id->known = true;
    id->device = info.lo_device;
    id->inode = info.lo_inode;
    *flags = info.lo_flags;
    return true;
}

// The file a loop device reads; unknown when it is not bound.
BlCowFileId LoopFileId(int fd) {
    BlCowFileId id;
    uint32_t flags = 0;
    if (!LoopStatus(fd, &id, &flags)) id = BlCowFileId();
    return id;
}

// A loop device held open while it is checked and acted on: as long as a
// descriptor is open the kernel keeps the device bound to its file (a detach
// by anyone only marks it to be let go at the last close, and a bind of
// another file is refused), so what was checked is what is unmounted and
// detached.
class HeldLoop {
public:
    explicit HeldLoop(const std::string& device)
        : _fd(LoopNumberOf(device) < 0 ? -1 : open(device.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~HeldLoop() {
        if (_fd >= 0) close(_fd);
    }
    bool Reads(const BlCowFileId& id) const { return id.known && LoopFileId(_fd) == id; }
    // Reads `id`, and nobody asked for the device to be detached meanwhile
    // (which, while it is held, only marks it to go at the last close).
    bool Keeps(const BlCowFileId& id) const {
        BlCowFileId now;
        uint32_t flags = 0;
        return id.known && LoopStatus(_fd, &now, &flags) && now == id && (flags & LO_FLAGS_AUTOCLEAR) == 0;
    }

private:
    int _fd;
    HeldLoop(const HeldLoop&);
    HeldLoop& operator=(const HeldLoop&);
};

// A copy-on-write file held open from when it is made: its record (device
// and inode) stays its own, for an inode number passes to another file only
// once nothing holds the old one. Once bound, its loop device is held open
// too, from the bind check through the kernel's create and the mount: the
// device can then be neither detached nor given another file before the
// snapshot is reported made.
struct CowFile {
    CowFile() : fd(-1) {}
    ~CowFile() {
        if (fd >= 0) close(fd);
    }
    bool Hold(const std::string& path) {
        if (fd >= 0) close(fd);
        fd = OpenCowFile(path);
        id = FdFileId(fd);
        return id.known;
    }
    int Release() {
        const int held = fd;
        fd = -1;
        return held;
    }
    void HoldLoop(const std::string& device) { loop.reset(new HeldLoop(device)); }
    void ReleaseLoop() { loop.reset(); }
    // The held loop device still reads this file, with no detach asked for.
    bool LoopKeeps() const { return loop && loop->Keeps(id); }

    BlCowFileId id;
    int fd;
    std::unique_ptr<HeldLoop> loop;

private:
    CowFile(const CowFile&);
    CowFile& operator=(const CowFile&);
};

// True when loop device n reads the very file (device and inode) `file` names
// now: a path match alone would also take a file put in its place.
bool LoopBackedBy(int n, const std::string& file) {
    return n >= 0 && HeldLoop(kLoopPrefix + OzmUtil::OzmNumToString(n)).Reads(FileIdOf(file));
}

void DetachLoop(const std::string& device) {
    const BlCommandResult r = Run({"losetup", "-d", device});
    if (!r.Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "losetup -d %s failed (exit %d): %s", device.c_str(),
                 r.ExitCode(), r.output.c_str());
    }
}

// A name of ours in the snapshot directory that is not what it must be (a
// symbolic link, or a file where a directory belongs) is taken away, never
// followed: only the entry itself goes, not what it points to.
bool ClearForeignEntry(const std::string& path, bool want_directory) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (want_directory && S_ISDIR(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is a directory, not a copy-on-write file", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "unlink %s failed:%s", path.c_str(), strerror(errno));
        return false;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "left-over %s removed", path.c_str());
    return true;
}

// Makes the sparse copy-on-write file afresh: a left-over one would keep its
// old bytes, and a link in its place would send the zeros (and the bind)
// elsewhere. On failure nothing of it is left.
bool MakeCowFile(const std::string& file, uint64_t size) {
    if (size == 0 || !ClearForeignEntry(file, false)) return false;
    const BlCommandResult made = Run({"dd", "if=/dev/zero", "of=" + file, "bs=1", "count=1",
                                      "seek=" + OzmUtil::OzmNumToString(size - 1), "conv=excl", "oflag=nofollow"});
    struct stat st;
    if (!made.Succeeded() || lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != size) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "copy-on-write file %s not made (exit %d): %s", file.c_str(),
                 made.ExitCode(), made.output.c_str());
        // A dd that failed half-way (a file-size limit, a full disk) leaves
        // what it created: nothing of it may stay behind.
        if (lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(file.c_str());
        return false;
    }
    return true;
}

// Binds a fresh copy-on-write file of `size` bytes to a loop device that
// losetup finds free, and names the file after it (<dir>cow_data<n>).
// losetup picks and binds in one step and moves on when another process takes
// its pick first, which many processes binding loop devices at once do. The
// file is made under a name of this process's own and renamed once bound: the
// kernel follows the rename. *loop_number: the device's number.
bool BindFreeLoopDevice(uint64_t size, const std::string& dir, int* loop_number, CowFile* cow) {
    Run({"mkdir", "-p", dir});
    const std::string fresh = dir + kFreshPrefix + OzmUtil::OzmNumToString(static_cast<int>(getpid()));
    if (!MakeCowFile(fresh, size)) return false;
    // The file as made: the set keeps this record, and the file open, for as
    // long as it lives.
    cow->Hold(fresh);
    const BlCowFileId* id = &cow->id;
    for (int attempt = 0; attempt < kBindAttempts && id->known; ++attempt) {
        if (attempt > 0) usleep(static_cast<useconds_t>(attempt) * 20000);
        const BlCommandResult bound = Run({"losetup", "--find", "--show", fresh});
        const std::string device = bound.output.substr(0, bound.output.find('\n'));
        const int n = bound.Succeeded() ? LoopNumberOf(device) : -1;
        // Only the kernel's own view says whether the device reads this file;
        // from this check on the device is held.
        if (n >= 0) cow->HoldLoop(device);
        if (n < 0 || !cow->LoopKeeps()) {
            cow->ReleaseLoop();
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "binding %s to a free loop device failed (exit %d): %s",
                     fresh.c_str(), bound.ExitCode(), bound.output.c_str());
            // A bind that losetup reports but the kernel does not show is
            // not tried again: the file may be bound after all.
            if (bound.Succeeded()) break;
            continue;
        }
        const std::string file = dir + kCowName + OzmUtil::OzmNumToString(n);
        if (!ClearForeignEntry(file, false) || rename(fresh.c_str(), file.c_str()) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s could not become %s", fresh.c_str(), file.c_str());
            DetachLoop(device);
            cow->ReleaseLoop();
            break;
        }
        *loop_number = n;
        return true;
    }
    unlink(fresh.c_str());
    return false;
}

}  // namespace

void SelectSnapshotChannel(const std::shared_ptr<IKernelChannel>& channel) {
    std::lock_guard<std::mutex> lock(g_channel_mutex);
    g_channel = channel;
}

// ------------------------------------------------------------ free functions

int DoShellExec(const std::string& command, std::vector<std::string>& lines) {
    lines.clear();
    std::vector<std::string> argv;
    argv.push_back("/bin/sh");
    argv.push_back("-c");
    argv.push_back(command);
    const BlCommandResult result = BlRunCommand(argv);
    if (!result.started) return -1;
    SplitLines(result.output, lines);
    return static_cast<int>(lines.size());
}

int get_dev_major(const std::string& path, int major) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return major != 0 ? static_cast<int>(::major(st.st_rdev)) : static_cast<int>(::minor(st.st_rdev));
}

int get_not_used_loop_device() {
    std::vector<std::string> lines;
    DoShellExec("losetup -a", lines);
    bool used[SNAP_MAX_LOOP + 1] = {};
    for (const std::string& line : lines) {
        for (int n = SNAP_MAX_LOOP; n >= 0; --n) {
            if (line.find(kLoopPrefix + OzmUtil::OzmNumToString(n)) != std::string::npos) used[n] = true;
        }
    }
    for (int n = 0; n <= SNAP_MAX_LOOP; ++n) {
        if (!used[n]) return n;
    }
    return -1;
}

int64_t get_blk_device_size(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint64_t size = 0;
    const int rc = ioctl(fd, BLKGETSIZE64, &size);
    close(fd);
    return rc == 0 ? static_cast<int64_t>(size) : -1;
}

int sector_to_other_unit(uint64_t& size) {
    int divisions = 0;
    while (size != 0 && size > 1024 && divisions < 5) {
        size /= 1024;
        ++divisions;
    }
    return 1 + divisions;
}

bool ctor_loop_device(int loop_number, uint64_t size, const std::string& dir) {
    const std::string n = OzmUtil::OzmNumToString(loop_number);
    const std::string file = dir + kCowName + n;
    const std::string device = kLoopPrefix + n;
    Run({"mkdir", "-p", dir});
    if (!MakeCowFile(file, size)) return false;
    const BlCommandResult bound = Run({"losetup", device, file});
    // Another process may have taken the device since it was free; only the
    // kernel's own view says whether it now reads and writes this file.
    if (!bound.Succeeded() || !LoopBackedBy(loop_number, file)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "binding %s to %s failed (exit %d): %s", device.c_str(),
                 file.c_str(), bound.ExitCode(), bound.output.c_str());
        unlink(file.c_str());
        return false;
    }
    return true;
}

namespace {

// The create body, and with need_snap the bound copy-on-write file (*cow:
// held open, with its record).
bool PrepareCreate(monitor_ctor_msg* msg, const std::string& volume, bool need_snap, std::string& snap_name,
                   const std::string& dir, std::string& snap_file, CowFile* cow) {
    memset(msg, 0, sizeof(*msg));
    msg->monitor_major = static_cast<uint32_t>(get_dev_major(volume, 1));
    msg->monitor_minor = static_cast<uint32_t>(get_dev_major(volume, 0));
    msg->need_snap = need_snap;
    if (!need_snap) return true;

    const int64_t size = get_blk_device_size(volume);
    if (size <= 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot size %s for its snapshot", volume.c_str());
        return false;
    }
    int n = -1;
    if (!BindFreeLoopDevice(static_cast<uint64_t>(size), dir, &n, cow)) n = -1;
    if (n < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no loop device for the snapshot of %s", volume.c_str());
        return false;
    }
    const std::string loop = kLoopPrefix + OzmUtil::OzmNumToString(n);
    const int cow_major = get_dev_major(loop, 1);
    const int cow_minor = get_dev_major(loop, 0);
    msg->cow_major = static_cast<uint32_t>(cow_major);
    msg->cow_minor = static_cast<uint32_t>(cow_minor);
    snap_name = loop;
    snap_file = dir + kCowName + OzmUtil::OzmNumToString(n);
    printf("major:%d--monior:%d--seq:%d\n", cow_major, cow_minor, n);
    fflush(stdout);
    return true;
}

// Unmounts (when asked) and detaches the loop device, only while it reads
// the recorded file, and unlinks the file, only while it is that file: a
// device or a name that another user took over stays theirs.
// `before_detach` runs between the two, whatever the device reads.
void TakeDown(const std::string& loop, const std::string& file, const BlCowFileId& id, bool unmount,
              const std::function<void()>& before_detach = std::function<void()>()) {
    {
        HeldLoop held(loop);
        const bool ours = !loop.empty() && held.Reads(id);
        if (ours && unmount) {
            const std::vector<std::string> umount = {"umount", loop};
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount cmd: %s", Joined(umount).c_str());
            const std::string output = Run(umount).output;
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "umount output: %s", output.c_str());
        }
        if (before_detach) before_detach();
        if (ours) {
            DetachLoop(loop);
        } else if (!loop.empty()) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s no longer reads %s; neither unmounted nor detached",
                     loop.c_str(), file.c_str());
        }
    }
    if (file.empty()) return;
    const BlCowFileId now = FileIdOf(file);
    if (now == id) {
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "unlink %s failed:%s", file.c_str(), strerror(errno));
        }
    } else if (now.known) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is another file now; kept", file.c_str());
    }
}

void SendDestroy(uint32_t major, uint32_t minor) {
    monitor_dtor_msg msg;
    monitor_dmsg_init(&msg, major, minor);
    char command[sizeof(uint32_t) + sizeof(msg)];
    memcpy(command, &SNAP_OP_DESTROY, sizeof(uint32_t));
    memcpy(command + sizeof(uint32_t), &msg, sizeof(msg));
    netlink_io(command, sizeof(command));
}

// monitor_create, giving the record of the bound file in *id.
int CreateOne(const std::string& volume, std::string& snap_name, std::string& snap_file, const std::string& dir,
              bool need_snap, uint32_t& major, uint32_t& minor, CowFile* cow) {
    monitor_ctor_msg msg;
    const bool prepared = PrepareCreate(&msg, volume, need_snap, snap_name, dir, snap_file, cow);
    major = msg.monitor_major;
    minor = msg.monitor_minor;
    if (!prepared) {
        // Without its loop device the kernel would be handed device 0:0 to
        // write the copy-on-write data to.
        return -1;
    }
    char command[sizeof(uint32_t) + sizeof(msg)];
    memcpy(command, &SNAP_OP_CREATE, sizeof(uint32_t));
    memcpy(command + sizeof(uint32_t), &msg, sizeof(msg));
    const int result = netlink_io(command, sizeof(command));
    if (result != 0 && need_snap) {
        TakeDown(snap_name, snap_file, cow->id, false);
        cow->ReleaseLoop();  // the detach asked for above happens here
    }
    return result;
}

// Whether the process `pid` still runs (as far as this process can tell).
bool ProcessRuns(long pid) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The process id in a name <dir>cow_data.new<pid>, -1 for any other name.
long FreshOwner(const std::string& path, const std::string& dir) {
    const std::string prefix = dir + kFreshPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = path.substr(prefix.size());
    return IsDecimal(digits) ? atol(digits.c_str()) : -1;
}

// The numbers of the machine's loop devices, in order.
std::vector<int> LoopNumbers() {
    std::vector<int> loops;
    DIR* dir = opendir(BlSysPaths::Get("/sys/block").c_str());
    if (dir == nullptr) return loops;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 4, "loop") == 0 && IsDecimal(name.substr(4))) loops.push_back(atoi(name.c_str() + 4));
    }
    closedir(dir);
    std::sort(loops.begin(), loops.end());
    return loops;
}

// The files (device and inode) that bound loop devices read now, whatever
// name they are reached by.
std::vector<BlCowFileId> FilesLoopDevicesRead() {
    std::vector<BlCowFileId> read;
    for (int n : LoopNumbers()) {
        std::string backing;
        bool removed = false;
        if (!ReadBackingFile(n, &backing, &removed)) continue;  // not bound
        const int fd = open((kLoopPrefix + OzmUtil::OzmNumToString(n)).c_str(), O_RDONLY | O_CLOEXEC);
        const BlCowFileId id = LoopFileId(fd);
        if (fd >= 0) close(fd);
        if (id.known) read.push_back(id);
    }
    return read;
}

// True for `stem` followed by a decimal number.
bool NumberedName(const std::string& path, const std::string& stem) {
    return path.compare(0, stem.size(), stem) == 0 && IsDecimal(path.substr(stem.size()));
}

// Unlinks the regular file at `path` unless something really holds it: a
// live set (its shared lock on the file, taken when the file was made) or a
// loop device that reads it (`read`). Only the very file checked goes.
void RemoveUnheldFile(const std::string& path, const std::vector<BlCowFileId>& read) {
    const int fd = OpenRegularFile(path);
    if (fd < 0) return;  // gone, or no regular file: nothing of a set's
    const BlCowFileId id = FdFileId(fd);
    const char* held = nullptr;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = "a live snapshot set holds it";
    } else if (std::find(read.begin(), read.end(), id) != read.end()) {
        held = "a loop device reads it";
    } else if (!(FileIdOf(path) == id)) {
        held = "it was replaced meanwhile";
    }
    if (held != nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s kept: %s", path.c_str(), held);
    } else if (unlink(path.c_str()) == 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "left-over %s removed", path.c_str());
    } else if (errno != ENOENT) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "unlink %s failed:%s", path.c_str(), strerror(errno));
    }
    close(fd);
}

// Removes the mount point at `path` unless something really holds it: a
// mount on it or anything in it (another manager's snapshot folder of that
// name, say), both of which rmdir refuses. Links and files of that name are
// not ours to remove here (making the mount point replaces them).
void RemoveUnheldMountPoint(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (rmdir(path.c_str()) == 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "left-over %s removed", path.c_str());
    } else if (errno != ENOENT) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s kept:%s", path.c_str(), strerror(errno));
    }
}

// Takes down what earlier sets left in the directory. Runs only under the
// directory's lock: no live set of any manager is in it then, so whatever
// is found was left by one that is gone. Even so, what something really
// holds (a live set's lock on its file, a loop device reading it, a mount)
// stays.
void SweepLocked(const std::string& snap_dir) {
    netlink_io(&SNAP_OP_DELETE_ALL, sizeof(uint32_t));

    // Loop devices are found by what the kernel says backs them, not by
    // parsing tool output: only a backing file that is exactly one of this
    // directory's copy-on-write files counts, or a file that a process which
    // is gone was making (it died between bind and rename).
    {
        const std::vector<int> loops = LoopNumbers();
        const std::string prefix = snap_dir + kCowName;
        for (int n : loops) {
            std::string backing;
            bool removed = false;
            if (!ReadBackingFile(n, &backing, &removed)) continue;  // not bound
            const bool snapshot =
                backing.compare(0, prefix.size(), prefix) == 0 && IsDecimal(backing.substr(prefix.size()));
            const long owner = FreshOwner(backing, snap_dir);
            if (!snapshot && (owner < 0 || ProcessRuns(owner))) continue;
            const std::string device = kLoopPrefix + OzmUtil::OzmNumToString(n);
            // Held open, the device keeps its file; what is read now is what
            // is detached.
            HeldLoop held(device);
            std::string again;
            bool removed_again = false;
            if (!ReadBackingFile(n, &again, &removed_again) || again != backing || removed_again != removed) continue;
            if (!removed && !held.Reads(FileIdOf(backing))) continue;
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "old snapshot %s on %s taken down", backing.c_str(),
                     device.c_str());
            if (snapshot) Run({"umount", device});
            DetachLoop(device);
            if (!removed && unlink(backing.c_str()) != 0 && errno != ENOENT) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "unlink %s failed:%s", backing.c_str(), strerror(errno));
            }
        }
    }

    // What is left in the folder that no loop device reads: files that a
    // process which is gone was making and never bound (it died before the
    // bind, or between a failed dd and its clean-up), and the copy-on-write
    // files and mount points of sets that died after their device was
    // detached, or while they were being taken down.
    const size_t slash = snap_dir.rfind('/');
    const std::string folder = snap_dir.substr(0, slash + 1);
    DIR* own = opendir(folder.c_str());
    if (own == nullptr) return;
    std::vector<std::string> files;
    std::vector<std::string> mount_points;
    while (dirent* entry = readdir(own)) {
        const std::string path = folder + entry->d_name;
        if (path.compare(0, snap_dir.size(), snap_dir) != 0) continue;
        const long owner = FreshOwner(path, snap_dir);
        if (owner >= 0) {
            if (!ProcessRuns(owner)) files.push_back(path);
        } else if (NumberedName(path, snap_dir + kCowName)) {
            files.push_back(path);
        } else if (NumberedName(path, snap_dir + kMountName)) {
            mount_points.push_back(path);
        }
    }
    closedir(own);
    std::sort(files.begin(), files.end());
    std::sort(mount_points.begin(), mount_points.end());
    const std::vector<BlCowFileId> read = files.empty() ? std::vector<BlCowFileId>() : FilesLoopDevicesRead();
    for (const std::string& path : files) RemoveUnheldFile(path, read);
    for (const std::string& path : mount_points) RemoveUnheldMountPoint(path);
}

// The exclusive lock on a snapshot directory: a descriptor of the directory
// with flock held (per open descriptor, so a second manager of the same
// process is refused as well as another process). -1 when another holds it
// (*in_use) or the directory cannot be opened or locked; each is logged with
// what failed.
int LockSnapshotDir(const std::string& snap_dir, bool* in_use) {
    *in_use = false;
    const int fd = open(snap_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot open snapshot directory %s:%s", snap_dir.c_str(),
                 strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        *in_use = err == EWOULDBLOCK;
        if (*in_use) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "snapshot directory %s is held by another snapshot set (another manager or process): refused",
                     snap_dir.c_str());
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot lock snapshot directory %s:%s", snap_dir.c_str(),
                     strerror(err));
        }
        return -1;
    }
    return fd;
}

// Makes the snapshot directory with its parents; false, saying what failed,
// when there is no directory of that name afterwards.
bool MakeSnapshotDir(const std::string& snap_dir) {
    const BlCommandResult made = Run({"mkdir", "-p", snap_dir});
    struct stat st;
    if (stat(snap_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    const int err = errno;
    std::string output = made.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "snapshot directory %s could not be made: %s (mkdir exit %d: %s)",
             snap_dir.c_str(), strerror(err == 0 ? ENOTDIR : err), made.ExitCode(), output.c_str());
    return false;
}

}  // namespace

bool monitor_cmsg_init(monitor_ctor_msg* msg, const std::string& volume, bool need_snap, std::string& snap_name,
                       const std::string& dir, std::string& snap_file) {
    CowFile cow;
    return PrepareCreate(msg, volume, need_snap, snap_name, dir, snap_file, &cow);
}

void monitor_dmsg_init(monitor_dtor_msg* msg, uint32_t major, uint32_t minor) {
    msg->monitor_major = major;
    msg->monitor_minor = minor;
}

int netlink_io(const void* data, uint32_t len) {
    std::shared_ptr<IKernelChannel> channel = SnapshotChannel();
    return KernelCommand(*channel, data, len, BlTimeouts::KernelReplyMs());
}

void del_loop(const std::string& loop, const std::string& file) {
    if (!loop.empty()) {
        // A device that no longer reads this file is someone else's now.
        HeldLoop held(loop);
        if (held.Reads(FileIdOf(file))) {
            DetachLoop(loop);
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s is not bound to %s; not detached", loop.c_str(),
                     file.c_str());
        }
    }
    if (!file.empty() && unlink(file.c_str()) != 0 && errno != ENOENT) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "unlink %s failed:%s", file.c_str(), strerror(errno));
    }
}

int monitor_create(const std::string& volume, std::string& snap_name, std::string& snap_file, const std::string& dir,
                   bool need_snap, uint32_t& major, uint32_t& minor) {
    CowFile cow;
    return CreateOne(volume, snap_name, snap_file, dir, need_snap, major, minor, &cow);
}

int monitor_destroy(const std::string& /*volume*/, const std::string& snap_name, const std::string& snap_file,
                    uint32_t major, uint32_t minor) {
    SendDestroy(major, minor);
    del_loop(snap_name, snap_file);
    return 0;
}

void delete_all_oldsnap(const std::string& snap_dir) {
    if (!UsableDir(snap_dir)) {
        netlink_io(&SNAP_OP_DELETE_ALL, sizeof(uint32_t));
        return;
    }
    // A live set's lock keeps its snapshots out of reach.
    bool in_use = false;
    const int lock = LockSnapshotDir(snap_dir, &in_use);
    if (lock < 0) return;
    SweepLocked(snap_dir);
    close(lock);
}

// ------------------------------------------------------------ snapshot

BlLinuxSnapshot::BlLinuxSnapshot(const std::string& snap_name, const std::string& snap_file)
    : monitor_major(0), monitor_minor(0), _snap_name(snap_name), _snap_file(snap_file), _fd(0),
      _cow_fd(OpenCowFile(snap_file)), _cow_id(FdFileId(_cow_fd)) {}

BlLinuxSnapshot::~BlLinuxSnapshot() {
    Close();
    if (_cow_fd >= 0) close(_cow_fd);
}

void BlLinuxSnapshot::AdoptCowFile(int fd) {
    if (_cow_fd >= 0) close(_cow_fd);
    _cow_fd = fd;
    _cow_id = FdFileId(fd);
}

void BlLinuxSnapshot::InitMajorAndMinor(uint32_t major, uint32_t minor) {
    monitor_major = major;
    monitor_minor = minor;
}

bool BlLinuxSnapshot::Open() {
    Close();
    const int fd = open(_snap_name.c_str(), O_RDWR | O_CLOEXEC, 0640);
    if (fd > 0) {
        // Checked on the open descriptor: from now on the device keeps the
        // file it reads, so what is checked is what is read.
        if (LoopFileId(fd) == _cow_id) {
            _fd = fd;
            return true;
        }
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s does not read the snapshot's file %s", _snap_name.c_str(),
                 _snap_file.c_str());
        close(fd);
    }
    if (fd == 0) close(fd);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open failed: snap_name = %s", _snap_name.c_str());
    return false;
}

void BlLinuxSnapshot::Close() {
    if (_fd > 0) close(_fd);
    _fd = 0;
}

bool BlLinuxSnapshot::Read(void* buffer, long long offset, int length, long long* read_length) {
    // Descriptor 0 means "not open": reading it would read standard input.
    if (_fd <= 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "read refused: snapshot %s is not open", _snap_name.c_str());
        return false;
    }
    if (!(LoopFileId(_fd) == _cow_id)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "read refused: %s no longer reads the snapshot's file %s",
                 _snap_name.c_str(), _snap_file.c_str());
        return false;
    }
    if (lseek(_fd, offset, SEEK_SET) < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld", offset);
        return false;
    }
    if (length < 0) length = 0;
    for (;;) {
        const ssize_t got = read(_fd, buffer, static_cast<size_t>(length));
        if (got < 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to read offset =%lld, read_len =%d", offset, length);
            if (errno == EINTR) continue;
            if (read_length != nullptr) *read_length = got;
            return false;
        }
        if (got < length && got > 0) {
            printf("read small then len\n");
            fflush(stdout);
        }
        if (read_length != nullptr) *read_length = got;
        return true;
    }
}

bool BlLinuxSnapshot::Write(const void*, long long, int, int*) { return false; }

// ------------------------------------------------------------ manager

BlLinuxSnapshotMgr::BlLinuxSnapshotMgr() : _dir_lock(-1) {}

BlLinuxSnapshotMgr::~BlLinuxSnapshotMgr() {
    for (auto& entry : map_snaps) delete entry.second;
    map_snaps.clear();
    UnlockDir();
}

bool BlLinuxSnapshotMgr::LockDir(bool* in_use) {
    *in_use = false;
    if (_dir_lock >= 0 && _locked_dir == _snap_dir) return true;
    UnlockDir();
    _dir_lock = LockSnapshotDir(_snap_dir, in_use);
    if (_dir_lock < 0) return false;
    _locked_dir = _snap_dir;
    return true;
}

void BlLinuxSnapshotMgr::UnlockDir() {
    if (_dir_lock >= 0) close(_dir_lock);
    _dir_lock = -1;
    _locked_dir.clear();
}

bool BlLinuxSnapshotMgr::SetSnapshotDir(const std::string& dir) {
    if (!UsableDir(dir)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "snapshot directory \"%s\" refused: not an absolute path",
                 dir.c_str());
        return false;
    }
    _snap_dir = dir;
    return true;
}

bool BlLinuxSnapshotMgr::CreateSnapshotSet(const std::vector<std::string>& volumes, long long* time_stamp) {
    if (volumes.size() > SNAP_MAX_SET) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the count of snapshot only support 10");
        return false;
    }
    if (!UsableDir(_snap_dir)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "no snapshot directory set");
        return false;
    }
    // Taking down the old snapshots underneath a set still held would leave
    // its entries naming loop devices that the new set hands to other
    // volumes: a read of one volume would return another's data.
    if (!map_snaps.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "a snapshot set of %zu volumes is still held; delete it first",
                 map_snaps.size());
        return false;
    }
    // A volume named twice would get a second snapshot that no entry keeps.
    const std::set<std::string> distinct(volumes.begin(), volumes.end());
    if (distinct.size() != volumes.size()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "a volume is named twice in the snapshot set");
        return false;
    }
    // The directory is this set's from here on; a set that another manager
    // or process holds in it is neither swept nor disturbed.
    if (!MakeSnapshotDir(_snap_dir)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "snapshot set refused: no snapshot directory %s",
                 _snap_dir.c_str());
        return false;
    }
    bool in_use = false;
    if (!LockDir(&in_use)) {
        if (in_use) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "snapshot set refused: %s is in use by another snapshot set",
                     _snap_dir.c_str());
        } else {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "snapshot set refused: %s cannot be locked",
                     _snap_dir.c_str());
        }
        return false;
    }
    SweepLocked(_snap_dir);

    bool result = true;
    for (const std::string& name : volumes) {
        std::string snap_name;
        std::string snap_file;
        uint32_t major = 0;
        uint32_t minor = 0;
        CowFile cow;
        if (CreateOne(name, snap_name, snap_file, _snap_dir, true, major, minor, &cow) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "create snap failed");
            result = false;
            break;
        }
        const bool mounted = MountSnapshot(name, snap_name);
        // Held since its bind check, the device can have been neither
        // detached nor given another file; a detach asked meanwhile (which
        // would let it go, and let another program's file in, once the hold
        // ends) shows here.
        const bool kept = cow.LoopKeeps();
        if (!mounted || !kept) {
            if (!kept) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__,
                         "%s was detached or rebound during the snapshot of %s; the snapshot is undone",
                         snap_name.c_str(), name.c_str());
            }
            // Undone here, so that nothing is left that no entry names.
            TakeDown(snap_name, snap_file, cow.id, mounted, [major, minor]() { SendDestroy(major, minor); });
            cow.ReleaseLoop();
            RemoveMountPoint(snap_name);
            result = false;
            break;
        }
        cow.ReleaseLoop();
        BlLinuxSnapshot* snapshot = new BlLinuxSnapshot(snap_name, snap_file);
        snapshot->InitMajorAndMinor(major, minor);
        snapshot->AdoptCowFile(cow.Release());
        map_snaps.insert(std::make_pair(name, snapshot));
    }
    if (map_snaps.empty()) UnlockDir();
    if (time_stamp != nullptr) *time_stamp = NowMicroseconds() - 10000000;
    return result;
}

bool BlLinuxSnapshotMgr::MountSnapshot(const std::string& volume, const std::string& snap_name) {
    const std::string mount_point = _snap_dir + BaseName(snap_name);
    // mount would follow a link put at the mount point's name and cover
    // whatever it points to.
    if (!ClearForeignEntry(mount_point, true)) return false;
    Run({"mkdir", "-p", mount_point});
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "mkdir cmd: %s", ("mkdir -p " + mount_point).c_str());
    struct stat st;
    if (lstat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount point %s could not be made", mount_point.c_str());
        return false;
    }
    // Read-only: nothing written through the mount reaches the snapshot. The
    // kernel still replays a dirty journal on a writable device, which leaves
    // the snapshot a consistent file system; no noload/norecovery, which
    // would show a half-written one. XFS also refuses a second mount of the
    // volume's own UUID without nouuid.
    int fs_type = FS_UNKOWN;
    std::string options = "ro";
    if (BlFsProbe::DeviceFileSystemType(volume, &fs_type) == 0 && fs_type == FS_XFS) options += ",nouuid";
    const std::vector<std::string> mount = {"mount", "-o", options, snap_name, mount_point};
    const std::string mount_cmd = Joined(mount);
    printf("%s\n", mount_cmd.c_str());
    fflush(stdout);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount cmd: %s", mount_cmd.c_str());
    const BlCommandResult r = Run(mount);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount output: %s", r.output.c_str());
    if (!r.Succeeded()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "mount of %s on %s failed (exit %d)", snap_name.c_str(),
                 mount_point.c_str(), r.ExitCode());
        return false;
    }
    return true;
}

void BlLinuxSnapshotMgr::RemoveMountPoint(const std::string& snap_name) {
    // The mount point is empty once unmounted; one that is not (the unmount
    // failed) keeps what it holds.
    const std::string mount_point = _snap_dir + BaseName(snap_name);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "rm cmd: %s", ("rmdir " + mount_point).c_str());
    if (rmdir(mount_point.c_str()) != 0 && errno != ENOENT) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "rmdir %s failed:%s", mount_point.c_str(), strerror(errno));
    }
}

bool BlLinuxSnapshotMgr::DeleteSnapshotSet() {
    for (auto& entry : map_snaps) {
        BlLinuxSnapshot* snapshot = entry.second;
        if (!entry.first.empty()) {
            const std::string snap_file = snapshot->GetSnapFile();
            snapshot->Close();
            // A device detached behind the agent's back may carry someone
            // else's file system by now, and the name someone else's file:
            // only the recorded file's device and the file itself go.
            TakeDown(snapshot->GetSnapName(), snap_file, snapshot->GetCowFileId(), true,
                     [snapshot]() { SendDestroy(snapshot->monitor_major, snapshot->monitor_minor); });
            RemoveMountPoint(snapshot->GetSnapName());
        }
        delete snapshot;
    }
    map_snaps.clear();
    UnlockDir();
    return true;
}

BlSnapshot* BlLinuxSnapshotMgr::GetSnapshot(const std::string& volume) {
    auto it = map_snaps.find(volume);
    return it == map_snaps.end() ? nullptr : it->second;
}

}  // namespace bl
