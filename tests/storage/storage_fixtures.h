// Real parts for the storage tests: loop devices over sparse image files, an
// LVM configuration that sees only the test's own devices, a private mount
// namespace, and device checksums for "nothing was written" checks.
#ifndef TESTS_STORAGE_STORAGE_FIXTURES_H
#define TESTS_STORAGE_STORAGE_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace storagetest {

// Whether the test runs as root (loop devices, LVM, mounts need it).
bool IsRoot();

// Runs a fixed shell line (test set-up only); its exit code, -1 when it
// could not run. Output is returned in *out when given.
int Shell(const std::string& line, std::string* out = nullptr);

// A scratch directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return _path; }

private:
    std::string _path;
    TempDir(const TempDir&);
    TempDir& operator=(const TempDir&);
};

// A loop device over a sparse image of `bytes` bytes (losetup -f --show),
// detached and its image removed on destruction. With `partition_table`
// (for example "msdos"), the image first gets that label and one partition
// from 1 MiB to its end, and the loop device is made with -P. The image lies
// in `image_dir` when given. ok() is false when none could be made.
class LoopDevice {
public:
    explicit LoopDevice(uint64_t bytes, const std::string& partition_table = "",
                        const std::string& image_dir = "");
    ~LoopDevice();
    bool ok() const { return !_device.empty(); }
    const std::string& device() const { return _device; }
    const std::string& image() const { return _image; }
    // The node of partition n ("/dev/loopNpM"), waited for; empty when it
    // does not appear.
    std::string Partition(int n) const;

private:
    TempDir _dir;
    std::string _image;
    std::string _device;
    LoopDevice(const LoopDevice&);
    LoopDevice& operator=(const LoopDevice&);
};

// LVM_SYSTEM_DIR pointing at a configuration whose filter accepts only the
// given devices, with activation off, its own lock directory and no metadata
// backups; the previous environment comes back on destruction. `broken`
// writes a configuration the tools cannot parse.
class LvmSandbox {
public:
    explicit LvmSandbox(const std::vector<std::string>& devices, bool broken = false);
    ~LvmSandbox();

private:
    TempDir _dir;
    bool _had_previous;
    std::string _previous;
    LvmSandbox(const LvmSandbox&);
    LvmSandbox& operator=(const LvmSandbox&);
};

// Whether the LVM tools are installed.
bool HaveLvmTools();

// Moves the calling thread into a mount namespace of its own whose mounts do
// not propagate back; mounts made afterwards vanish with the process.
bool EnterPrivateMountNamespace();

// A checksum of the device's (or file's) whole content; 0 when unreadable.
uint64_t Checksum(const std::string& path);

// A FIFO's read end, held to tell whether anyone opened the FIFO for
// writing (read-write included) since: the kernel reports a hang-up to this
// reader once such an opener has come and gone. ok() is false when the FIFO
// could not be opened.
class FifoWatch {
public:
    explicit FifoWatch(const std::string& path);
    ~FifoWatch();
    bool ok() const { return _fd >= 0; }
    bool OpenedForWriting() const;

private:
    int _fd;
    FifoWatch(const FifoWatch&);
    FifoWatch& operator=(const FifoWatch&);
};

// A process killed in the middle of BlFileReplace(path, <a large text>,
// 0644, temp_path), by the file-size limit's signal, as an agent killed
// mid-write: it leaves its temporary file behind. True when it was killed so.
bool KilledMidReplace(const std::string& path, const std::string& temp_path = std::string());

// A VG name no other test run uses.
std::string UniqueVgName();

// The project's block-device lister.
std::string ProjectLister();

}  // namespace storagetest

#endif  // TESTS_STORAGE_STORAGE_FIXTURES_H
