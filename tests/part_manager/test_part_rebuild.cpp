// The partition-table rebuild on real loop disks: a document scanned from a
// source disk is rebuilt onto a target disk that held another table, with
// its volume group recreated under an LVM configuration that sees only the
// test's own devices. And the refusals: each leaves the target byte for byte
// as it was and runs no program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <parted/parted.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "define/ozm_common_error.h"
#include "libbasic/bl_command.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/log_environment.h"
#include "part_fixtures.h"
#include "part_manager_access.h"

using parttest::Partition;
using storagetest::LoopDevice;

namespace {

typedef std::vector<std::string> Argv;

const uint64_t kMiB = 1 << 20;

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The uuid of the one group of that name the tools see now; empty if none.
std::string VgUuid(const std::string& vg);

// How the rebuild names a group it changes: by its uuid, never by a name
// another disk's group may carry.
Argv BySelect(const char* tool, const char* flag, const std::string& uuid) {
    return Argv{tool, flag, "--select", "vg_uuid=" + uuid};
}

class RebuildManager : public parttest::OpenPartManager {
public:
    using OzmPartManagerLinux::_boot_disk;
    using OzmPartManagerLinux::_boot_target_disk;
    using OzmPartManagerLinux::_boot_vol;
    using OzmPartManagerLinux::_home_vol;
    using OzmPartManagerLinux::_swap_vol;
    using OzmPartManagerLinux::_sys_vol;
};

// Every program the code under test starts, in order. Everything runs for
// real (or as the runner installed before answers it), except what would
// reach beyond the test's own devices: swapon and swapoff, which would
// change the machine's swap, and the restart of a system service.
class RecordingRunner : public bl::IBlCommandRunner {
public:
    RecordingRunner() : _previous(bl::BlSetCommandRunner(this)) {}
    ~RecordingRunner() { bl::BlSetCommandRunner(_previous); }
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        {
            bl::BlAutoLocker lock(&_mutex);
            _calls.push_back(argv);
        }
        if (!argv.empty() && (argv[0] == "swapon" || argv[0] == "swapoff" || argv[0] == "service")) {
            result->started = true;
            result->complete = true;
            result->wait_status = 0;
            return true;
        }
        return _previous != nullptr && _previous->Run(argv, options, result);
    }
    std::vector<Argv> Calls() {
        bl::BlAutoLocker lock(&_mutex);
        return _calls;
    }
    void Clear() {
        bl::BlAutoLocker lock(&_mutex);
        _calls.clear();
    }

private:
    bl::BlMutex _mutex;
    std::vector<Argv> _calls;
    bl::IBlCommandRunner* _previous;
};

std::string Joined(const Argv& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + argv[i];
    return line;
}

// One partition as libparted reads it back from a device.
struct ReadPart {
    int num;
    long long start, end;
    int type;
    std::string name;
    int boot, bios_grub, lvm;
};

int Flag(PedPartition* p, PedPartitionFlag f) { return ped_partition_is_flag_available(p, f) ? ped_partition_get_flag(p, f) : 0; }

// The label type and the partitions of a device.
std::string ReadTable(const std::string& device, std::vector<ReadPart>* parts) {
    PedDevice* dev = ped_device_get(device.c_str());
    if (dev == nullptr) return "<no device>";
    PedDisk* disk = ped_disk_new(dev);
    std::string type = "<no label>";
    if (disk != nullptr) {
        type = disk->type->name;
        for (PedPartition* p = ped_disk_next_partition(disk, nullptr); p != nullptr; p = ped_disk_next_partition(disk, p)) {
            if (p->num <= 0) continue;
            const bool named = ped_disk_type_check_feature(disk->type, PED_DISK_TYPE_PARTITION_NAME);
            parts->push_back(ReadPart{p->num, p->geom.start, p->geom.end, p->type & 3,
                                      named ? ped_partition_get_name(p) : "", Flag(p, PED_PARTITION_BOOT),
                                      Flag(p, PED_PARTITION_BIOS_GRUB), Flag(p, PED_PARTITION_LVM)});
        }
        ped_disk_destroy(disk);
    }
    ped_device_destroy(dev);
    return type;
}

std::string Blkid(const std::string& device, const char* tag) {
    std::string out;
    storagetest::Shell(std::string("blkid -p -o value -s ") + tag + " " + device + " 2>/dev/null", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

long long SysNumber(const std::string& path) {
    std::ifstream in(path.c_str());
    long long n = -1;
    in >> n;
    return n;
}

class PartRebuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!parttest::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
        if (!storagetest::HaveLvmTools()) GTEST_SKIP() << "no LVM tools";
        _lister = bl::BlStorageSettings::ListerPath();
        bl::BlStorageSettings::SetListerPath("/test/bl_lsblk");
        _answers.reset(new parttest::RecordedAnswers());
        _vg = storagetest::UniqueVgName();
    }
    void TearDown() override {
        _runner.reset();
        // Volume groups made here, on whichever devices they ended up.
        for (size_t i = 0; i < _cleanups.size(); ++i) {
            storagetest::LvmSandbox sandbox(_cleanups[i].second);
            storagetest::Shell("vgremove -f " + _cleanups[i].first + " >/dev/null 2>&1");
        }
        _lvm.reset();
        _answers.reset();
        if (!_lister.empty()) bl::BlStorageSettings::SetListerPath(_lister);
    }

    LoopDevice* MakeDisk(uint64_t bytes, const std::vector<std::string>& commands) {
        _disks.emplace_back(new LoopDevice(bytes));
        LoopDevice* disk = _disks.back().get();
        EXPECT_TRUE(disk->ok());
        if (disk->ok() && !commands.empty()) {
            EXPECT_TRUE(parttest::Parted(*disk, commands));
        }
        return disk;
    }

    // The LVM tools see only these devices (regular expressions) from now on.
    void SandboxLvm(const std::vector<std::string>& devices) {
        _lvm.reset();
        _lvm.reset(new storagetest::LvmSandbox(devices));
    }
    static std::string PartitionsOf(const LoopDevice& disk) { return disk.device() + "p[0-9]+"; }
    void RemoveInTeardown(const std::string& vg, const std::vector<std::string>& devices) {
        _cleanups.push_back(std::make_pair(vg, devices));
    }

    // Boot code the source disk's sector 0 carries: not what libparted
    // writes, so a rebuild that loses it shows.
    static std::string BootCode() {
        std::string code(440, '\0');
        for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<char>(0xEB ^ (i * 7));
        return code;
    }

    std::string _lister;
    std::string _vg;
    std::unique_ptr<parttest::RecordedAnswers> _answers;
    std::unique_ptr<RecordingRunner> _runner;
    std::unique_ptr<storagetest::LvmSandbox> _lvm;
    std::vector<std::unique_ptr<LoopDevice> > _disks;
    std::vector<std::pair<std::string, std::vector<std::string> > > _cleanups;
};

// The whole rebuild, once from an msdos source onto a target that held a
// GPT, once from a gpt source with a gap in its numbering onto a target that
// held an msdos table with a volume group of its own.
struct RebuildCase {
    const char* what;
    std::vector<std::string> source_commands;
    int lvm_partition, swap_partition, boot_partition;  // 0: none
    std::vector<int> numbers;                             // the source's partitions
    uint64_t target_bytes;
    std::vector<std::string> target_commands;
    int stale_ext4_partition;  // of the old target table; 0: none
    int old_vg_partition;      // of the old target table; 0: none
};

class PartRebuildCases : public PartRebuildTest {
public:
    void Run(const RebuildCase& c);
};

void PartRebuildCases::Run(const RebuildCase& c) {
    LoopDevice* source = MakeDisk(64 * kMiB, c.source_commands);
    LoopDevice* target = MakeDisk(c.target_bytes, c.target_commands);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(parttest::WriteStart(source->device(), BootCode()));

    // The source's volume group with a root and a home volume.
    const std::string pv = Partition(*source, c.lvm_partition);
    SandboxLvm({PartitionsOf(*source)});
    RemoveInTeardown(_vg, {PartitionsOf(*source)});
    ASSERT_TRUE(parttest::Run({"pvcreate", "-y", pv}));
    ASSERT_TRUE(parttest::Run({"vgcreate", _vg, pv}));
    ASSERT_TRUE(parttest::Run({"lvcreate", "-Zn", "-n", "root", "-L8m", _vg}));
    ASSERT_TRUE(parttest::Run({"lvcreate", "-Zn", "-n", "home", "-L4m", _vg}));
    const std::string full_root = bl::BlLvmManager::GetLvFullName(_vg, "root");
    _answers->SetMountPoint("/dev/mapper/" + full_root, "/");
    _answers->SetMountPoint("/dev/mapper/" + bl::BlLvmManager::GetLvFullName(_vg, "home"), "/home");
    _answers->SetMountPoint(Partition(*source, c.swap_partition), "[SWAP]");
    if (c.boot_partition != 0) _answers->SetMountPoint(Partition(*source, c.boot_partition), "/boot");

    RebuildManager scanned;
    scanned.SetScanDevices({source->device()});
    std::string doc;
    ASSERT_EQ(0, scanned.ScanPartitonInfo(doc));
    ASSERT_FALSE(doc.empty());

    // What the target held: a stale file system where the new physical
    // volume will start, or a volume group of its own.
    std::string old_vg;
    std::string old_uuid;
    SandboxLvm({PartitionsOf(*target)});
    RemoveInTeardown(_vg, {PartitionsOf(*target)});
    if (c.stale_ext4_partition != 0) {
        ASSERT_TRUE(parttest::Run({"mkfs.ext4", "-q", "-F", Partition(*target, c.stale_ext4_partition)}));
    }
    if (c.old_vg_partition != 0) {
        old_vg = storagetest::UniqueVgName();
        RemoveInTeardown(old_vg, {PartitionsOf(*target)});
        ASSERT_TRUE(parttest::Run({"pvcreate", "-y", Partition(*target, c.old_vg_partition)}));
        ASSERT_TRUE(parttest::Run({"vgcreate", old_vg, Partition(*target, c.old_vg_partition)}));
        ASSERT_TRUE(parttest::Run({"lvcreate", "-Zn", "-n", "old", "-L4m", old_vg}));
        old_uuid = VgUuid(old_vg);
        ASSERT_FALSE(old_uuid.empty());
    }

    _runner.reset(new RecordingRunner());
    RebuildManager m;
    ASSERT_EQ(0, m.RestorePartitonInfo(doc, {{Base(source->device()), Base(target->device())}}));

    // The same table, partition for partition and number for number.
    std::vector<ReadPart> want;
    std::vector<ReadPart> got;
    const std::string source_label = ReadTable(source->device(), &want);
    EXPECT_EQ(source_label, ReadTable(target->device(), &got));
    ASSERT_EQ(c.numbers.size(), want.size());
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(want[i].num));
        EXPECT_EQ(c.numbers[i], want[i].num);
        EXPECT_EQ(want[i].num, got[i].num);
        EXPECT_EQ(want[i].start, got[i].start);
        EXPECT_EQ(want[i].end, got[i].end);
        EXPECT_EQ(want[i].type, got[i].type);
        EXPECT_EQ(want[i].name, got[i].name);
        EXPECT_EQ(want[i].bios_grub, got[i].bios_grub);
        EXPECT_EQ(want[i].lvm, got[i].lvm);
        EXPECT_EQ(Base(Partition(*target, want[i].num)), m._target_volume_map[Base(Partition(*source, want[i].num))]);
        // The kernel sees each new partition where the table has it.
        const std::string sys = "/sys/class/block/" + Base(Partition(*target, want[i].num));
        EXPECT_EQ(want[i].start, SysNumber(sys + "/start"));
        if (want[i].type != PED_PARTITION_EXTENDED) {
            EXPECT_EQ(want[i].end - want[i].start + 1, SysNumber(sys + "/size"));
        }
    }

    // The document's boot code, after the new table; the table itself is the
    // new one.
    const std::string sector = parttest::ReadStart(target->device(), 512);
    ASSERT_EQ(512u, sector.size());
    EXPECT_EQ(BootCode(), sector.substr(0, 440));
    EXPECT_EQ(scanned.Mbr().substr(0, 446), sector.substr(0, 446));
    EXPECT_EQ("\x55\xaa", sector.substr(510, 2));
    EXPECT_EQ(source_label == "msdos" ? "dos" : "gpt", Blkid(target->device(), "PTTYPE"));
    if (source_label == "msdos") {
        // Neither GPT header of the old table is left.
        const std::string all = parttest::ReadStart(target->device(), c.target_bytes);
        EXPECT_EQ(std::string::npos, all.find("EFI PART"));
    }
    EXPECT_EQ(source->device(), m._boot_disk);
    EXPECT_EQ(target->device(), m._boot_target_disk);

    // The volume group with its volumes, on the target's partition only.
    bl::BlLvmManager lvm;
    bl::BlVG vg;
    ASSERT_TRUE(lvm.ScanVolumeGroupByName(vg, _vg.c_str()));
    ASSERT_EQ(1u, vg.pvs.size());
    EXPECT_EQ(Partition(*target, c.lvm_partition), vg.pvs[0].pv_name);
    ASSERT_EQ(2u, vg.lvs.size());
    EXPECT_EQ("/dev/mapper/" + full_root, m._sys_vol);
    EXPECT_EQ("/dev/mapper/" + bl::BlLvmManager::GetLvFullName(_vg, "home"), m._home_vol);
    EXPECT_EQ(full_root, m.GetVolumeRecoveryTarget("/dev/mapper/" + full_root));
    if (!old_vg.empty()) {
        EXPECT_FALSE(lvm.VGExist(old_vg.c_str()));
    }

    // Swap: formatted on the new partition and turned on there only; no swap
    // of the machine is turned off.
    EXPECT_EQ(Partition(*target, c.swap_partition), m._swap_vol);
    EXPECT_EQ("swap", Blkid(Partition(*target, c.swap_partition), "TYPE"));
    bool swapon = false;
    for (const Argv& call : _runner->Calls()) {
        SCOPED_TRACE(Joined(call));
        EXPECT_NE("swapoff", call[0]);
        if (call[0] == "swapon") {
            EXPECT_EQ(Argv({"swapon", Partition(*target, c.swap_partition)}), call);
            swapon = true;
        }
        if (call[0] == "vgremove") {
            EXPECT_EQ(BySelect("vgremove", "-f", old_uuid), call);
        }
    }
    EXPECT_TRUE(swapon);
}

TEST_F(PartRebuildCases, MsdosSourceOntoATargetThatHeldAGpt) {
    Run(RebuildCase{"msdos",
                    {"mklabel", "msdos", "mkpart", "primary", "1MiB", "9MiB", "set", "1", "boot", "on", "mkpart",
                     "primary", "9MiB", "41MiB", "set", "2", "lvm", "on", "mkpart", "primary", "41MiB", "49MiB",
                     "mkpart", "extended", "49MiB", "63MiB", "mkpart", "logical", "50MiB", "55MiB"},
                    2,
                    3,
                    1,
                    {1, 2, 3, 4, 5},
                    64 * kMiB,
                    {"mklabel", "gpt", "mkpart", "old1", "1MiB", "9MiB", "mkpart", "old2", "9MiB", "60MiB"},
                    2,
                    0});
}

TEST_F(PartRebuildCases, GptSourceWithANumberGapOntoATargetThatHeldMsdosAndAVolumeGroup) {
    Run(RebuildCase{"gpt",
                    {"mklabel", "gpt", "mkpart", "grub", "1MiB", "2MiB", "set", "1", "bios_grub", "on", "mkpart",
                     "gone", "2MiB", "10MiB", "mkpart", "lvm", "10MiB", "42MiB", "set", "3", "lvm", "on", "mkpart",
                     "swap", "42MiB", "50MiB", "rm", "2"},
                    3,
                    4,
                    0,
                    {1, 3, 4},
                    80 * kMiB,
                    {"mklabel", "msdos", "mkpart", "primary", "1MiB", "30MiB", "mkpart", "primary", "30MiB", "70MiB"},
                    0,
                    1});
}

// ---- refusals ----

// A loop device with 4096-byte logical sectors.
class LoopDevice4K {
public:
    // `partitions`: the kernel shows the partitions of a table written to it.
    explicit LoopDevice4K(uint64_t bytes, bool partitions = false) {
        _image = _dir.path() + "/disk.img";
        std::string out;
        if (storagetest::Shell("truncate -s " + std::to_string(bytes) + " " + _image) != 0 ||
            storagetest::Shell(std::string("losetup -f --show ") + (partitions ? "-P " : "") +
                                   "--sector-size 4096 " + _image + " 2>/dev/null",
                               &out) != 0) {
            return;
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        if (out.compare(0, 9, "/dev/loop") == 0) _device = out;
        // An earlier user's partitions, which a detach can leave behind.
        if (!_device.empty() && !partitions) storagetest::Shell("partx -d " + _device + " >/dev/null 2>&1");
    }
    ~LoopDevice4K() {
        // Partitions added without the kernel's scan outlive a detach.
        if (!_device.empty()) storagetest::Shell("partx -d " + _device + " >/dev/null 2>&1");
        for (int i = 0; !_device.empty() && i < 50; ++i) {
            if (storagetest::Shell("losetup -d " + _device + " 2>/dev/null") == 0) break;
            usleep(20000);
        }
    }
    const std::string& device() const { return _device; }

private:
    storagetest::TempDir _dir;
    std::string _image;
    std::string _device;
};

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path.c_str());
    out << text;
    return static_cast<bool>(out);
}

std::string DevText(const std::string& device) {
    struct stat st;
    if (stat(device.c_str(), &st) != 0) return "";
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The uuid of the one group of that name the tools see now; empty if none.
std::string VgUuid(const std::string& vg) {
    std::string out;
    if (storagetest::Shell("vgs --noheadings -o vg_uuid " + vg + " 2>/dev/null", &out) != 0) return "";
    std::istringstream words(out);
    std::string uuid;
    words >> uuid;
    return uuid;
}

// Whether the logger leaves out a line with this text.
bool LoggerDrops(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    for (const char* word : {"pass", "key", "token", "pwd"}) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

// Everything the code under test has logged so far.
std::string LogText() {
    std::string all;
    std::string files;
    storagetest::Shell("find '" + testenv::LogDir() + "' -type f", &files);
    std::istringstream names(files);
    std::string name;
    while (std::getline(names, name)) {
        std::ifstream in(name.c_str());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// A system root for the storage code: the real mount table and sysfs, a swap
// table of the test's choosing, and optionally a holder on the target disk
// that also lies on another disk.
class SystemFixture {
public:
    SystemFixture(const std::string& swaps, const std::string& target, const std::string& holder,
                  const std::string& holder_dev, const std::string& other) {
        const std::string root = _dir.path();
        ok = storagetest::Shell("mkdir -p " + root + "/proc/self && cp /proc/self/mountinfo " + root +
                                "/proc/self/mountinfo") == 0 &&
             WriteFile(root + "/proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n" + swaps);
        if (holder.empty()) {
            ok = ok && symlink("/sys", (root + "/sys").c_str()) == 0;
            return;
        }
        // sysfs rebuilt from links to the real one, with the holder added.
        const std::string target_dev = DevText(target);
        ok = ok && storagetest::Shell("mkdir -p " + root + "/sys/class/block " + root + "/sys/dev/block/" +
                                      target_dev + "/holders " + root + "/sys/dev/block/" + holder_dev +
                                      "/slaves " + root + "/sys/class/block/" + holder) == 0;
        ok = ok && symlink("/sys/block", (root + "/sys/block").c_str()) == 0;
        for (const std::string& n : Entries("/sys/class/block")) {
            ok = ok && symlink(("/sys/class/block/" + n).c_str(), (root + "/sys/class/block/" + n).c_str()) == 0;
        }
        for (const std::string& n : Entries("/sys/dev/block")) {
            if (n == target_dev) continue;
            ok = ok && symlink(("/sys/dev/block/" + n).c_str(), (root + "/sys/dev/block/" + n).c_str()) == 0;
        }
        const std::string real = "/sys/dev/block/" + target_dev;
        for (const std::string& n : Entries(real)) {
            if (n == "holders") continue;
            ok = ok && symlink((real + "/" + n).c_str(), (root + "/sys/dev/block/" + target_dev + "/" + n).c_str()) == 0;
        }
        ok = ok && WriteFile(root + "/sys/dev/block/" + target_dev + "/holders/" + holder, "") &&
             WriteFile(root + "/sys/class/block/" + holder + "/dev", holder_dev + "\n") &&
             WriteFile(root + "/sys/dev/block/" + holder_dev + "/uevent", "DEVNAME=" + holder + "\n") &&
             WriteFile(root + "/sys/dev/block/" + holder_dev + "/slaves/" + Base(target), "") &&
             WriteFile(root + "/sys/dev/block/" + holder_dev + "/slaves/" + Base(other), "");
    }
    const std::string& root() const { return _dir.path(); }
    bool ok;

private:
    storagetest::TempDir _dir;
};

// A system root in which `disk` is a device-mapper device (a multipath
// map): its sysfs entry has the "dm" folder that the kernel gives every
// mapping. Everything else is the real system's.
class DeviceMapperRoot {
public:
    explicit DeviceMapperRoot(const std::string& disk) {
        const std::string root = _dir.path();
        const std::string name = Base(disk);
        ok = storagetest::Shell("mkdir -p " + root + "/proc/self " + root + "/sys/block/" + name + "/dm && cp " +
                                "/proc/self/mountinfo /proc/cmdline " + root + "/proc/ && mv " + root +
                                "/proc/mountinfo " + root + "/proc/self/") == 0 &&
             WriteFile(root + "/proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n") &&
             WriteFile(root + "/sys/block/" + name + "/dm/name", "mpatha\n") &&
             WriteFile(root + "/sys/block/" + name + "/dm/uuid", "mpath-3600140512345678\n");
        for (const char* top : {"class", "dev", "devices"}) {
            ok = ok && symlink((std::string("/sys/") + top).c_str(), (root + "/sys/" + top).c_str()) == 0;
        }
        for (const std::string& n : Entries("/sys/block")) {
            if (n == name) continue;
            ok = ok && symlink(("/sys/block/" + n).c_str(), (root + "/sys/block/" + n).c_str()) == 0;
        }
        for (const std::string& n : Entries("/sys/block/" + name)) {
            ok = ok && symlink(("/sys/block/" + name + "/" + n).c_str(),
                               (root + "/sys/block/" + name + "/" + n).c_str()) == 0;
        }
    }
    const std::string& root() const { return _dir.path(); }
    bool ok;

private:
    storagetest::TempDir _dir;
};

// A valid document for a source disk vdz of 64 MiB: /boot, a physical volume
// of a group with a root volume, swap.
Json::Value SourceDocument(const std::string& vg) {
    Json::Value doc(Json::objectValue);
    std::string sector(512, '\0');
    sector[510] = '\x55';
    sector[511] = '\xaa';
    doc["mbr"] = parttest::Base64(sector);
    Json::Value disk(Json::objectValue);
    disk["path"] = "/dev/vdz";
    disk["type"] = "msdos";
    disk["sector_count"] = "131072";
    disk["logical_sector_size"] = "512";
    disk["physical_sector_size"] = "512";
    disk["is_boot"] = 1;
    const struct {
        const char* path;
        long long start, end;
        int boot, lvm, swap;
    } parts[] = {{"/dev/vdz1", 2048, 18431, 1, 0, 0},
                 {"/dev/vdz2", 18432, 83967, 0, 1, 0},
                 {"/dev/vdz3", 83968, 100351, 0, 0, 1}};
    for (const auto& p : parts) {
        Json::Value part(Json::objectValue);
        part["name"] = "";
        part["path"] = p.path;
        part["type"] = 0;
        part["is_boot"] = p.boot;
        part["is_lvm"] = p.lvm;
        part["is_swap"] = p.swap;
        part["sector_start"] = std::to_string(p.start);
        part["sector_end"] = std::to_string(p.end);
        part["sector_count"] = std::to_string(p.end - p.start + 1);
        part["sector_size"] = "512";
        disk["part_list"].append(part);
    }
    doc["disk_list"].append(disk);
    Json::Value group(Json::objectValue);
    group["vg_name"] = vg;
    group["vg_size"] = "33554432";
    Json::Value pv(Json::objectValue);
    pv["pv_name"] = "/dev/vdz2";
    group["pv_list"].append(pv);
    Json::Value lv(Json::objectValue);
    lv["lv_name"] = "root";
    lv["lv_size"] = "8388608";
    lv["is_sys"] = 1;
    group["lv_list"].append(lv);
    doc["vg_list"].append(group);
    return doc;
}

std::string Text(const Json::Value& v) { return v.toStyledString(); }

struct RefusalRow {
    const char* what;
    int result;
    std::function<void(Json::Value&)> mutate;  // of the document
    std::string text;                          // appended to the document's text
};

TEST_F(PartRebuildTest, RefusalsWriteNothingAndRunNothing) {
    // A partition device number allocated before the target's and freed later.
    std::unique_ptr<LoopDevice> spare(new LoopDevice(8 * kMiB, "msdos"));
    ASSERT_TRUE(spare->ok());
    ASSERT_FALSE(spare->Partition(1).empty());
    // The target held a GPT; its first partition a file system.
    LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "gpt", "mkpart", "a", "1MiB", "20MiB", "mkpart", "b",
                                              "20MiB", "40MiB", "mkpart", "c", "40MiB", "60MiB"});
    LoopDevice* other = MakeDisk(16 * kMiB, {});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(parttest::Run({"mkfs.ext4", "-q", "-F", Partition(*target, 1)}));
    SandboxLvm({PartitionsOf(*target)});
    const std::string T = Base(target->device());
    const Json::Value valid = SourceDocument(_vg);
    const int64_t target_sectors = 64 * kMiB / 512;

    _runner.reset(new RecordingRunner());
    struct Attempt {
        std::string doc;
        std::vector<OzmDiskTarget> pairs;
        std::string device;  // whose checksum must not change
        std::string root;    // system root, when not the real one
        bool lvm_reports;    // the LVM reports may run
    };
    auto attempt = [&](const std::string& what, int expected, const Attempt& a) {
        SCOPED_TRACE(what);
        const uint64_t before = storagetest::Checksum(a.device);
        ASSERT_NE(0u, before);
        _runner->Clear();
        RebuildManager m;
        int result = 0;
        {
            std::unique_ptr<bl::BlSysRootScope> scope(a.root.empty() ? nullptr : new bl::BlSysRootScope(a.root));
            result = m.RestorePartitonInfo(a.doc, a.pairs);
        }
        EXPECT_EQ(expected, result);
        EXPECT_EQ(before, storagetest::Checksum(a.device));
        for (const Argv& call : _runner->Calls()) {
            const bool report = call[0] == "vgs" || call[0] == "lvs" || call[0] == "pvs" ||
                                call[0] == bl::BlStorageSettings::ListerPath();
            EXPECT_TRUE(a.lvm_reports && report) << Joined(call);
        }
        EXPECT_EQ("", m.GetVolumeRecoveryTarget("vdz1"));
    };
    const std::vector<OzmDiskTarget> pair = {{"vdz", T}};

    // The document itself.
    const RefusalRow rows[] = {
        {"overlapping partitions", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             d["disk_list"][0]["part_list"][1]["sector_start"] = "18000";
             d["disk_list"][0]["part_list"][1]["sector_count"] = "65968";
         }, ""},
        {"a partition ending past its disk", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             d["disk_list"][0]["part_list"][2]["sector_end"] = "131072";
             d["disk_list"][0]["part_list"][2]["sector_count"] = "47105";
         }, ""},
        {"a sector count disagreeing with start and end", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["sector_count"] = "16385"; }, ""},
        {"sector size 0", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             d["disk_list"][0]["logical_sector_size"] = "0";
             for (auto& p : d["disk_list"][0]["part_list"]) p["sector_size"] = "0";
         }, ""},
        {"sector size not a power of two", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             d["disk_list"][0]["logical_sector_size"] = "520";
             for (auto& p : d["disk_list"][0]["part_list"]) p["sector_size"] = "520";
         }, ""},
        {"duplicate partition paths", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][1]["path"] = "/dev/vdz1"; }, ""},
        {"trailing text", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED, nullptr, "x"},
        {"a trailing comment", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED, nullptr, "// more\n"},
        {"a trailing second document", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED, nullptr, "{}"},
        {"label loop", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
         [](Json::Value& d) { d["disk_list"][0]["type"] = "loop"; }, ""},
        {"no label", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             d["disk_list"][0]["type"] = "";
             d["disk_list"][0]["part_list"] = Json::Value();
         }, ""},
        {"no label but partitions", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) { d["disk_list"][0]["type"] = ""; }, ""},
        {"a target one sector short", OZM_ERROR_CDP_PART_TABLE_DISK_SPACE_NOT_ENOUGH,
         [&](Json::Value& d) { d["disk_list"][0]["sector_count"] = std::to_string(target_sectors + 1); }, ""},
        // Numbers a label's fixed array of entries cannot hold.
        {"gpt partition number 200", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             d["disk_list"][0]["type"] = "gpt";
             d["disk_list"][0]["part_list"][2]["path"] = "/dev/vdz200";
         }, ""},
        {"gpt partition number 100000", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             d["disk_list"][0]["type"] = "gpt";
             d["disk_list"][0]["part_list"][2]["path"] = "/dev/vdz100000";
         }, ""},
        {"an msdos primary partition numbered 5", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][2]["path"] = "/dev/vdz5"; }, ""},
        // Names that would let one partition take another's place.
        {"a partition not named after its disk", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][2]["path"] = "/dev/disk/vdz3"; }, ""},
        {"a partition base name repeated on another disk", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             Json::Value second = d["disk_list"][0];
             second["path"] = "/dev/x/vd";
             second["is_boot"] = 0;
             second["part_list"].resize(1);
             second["part_list"][0]["path"] = "/dev/x/vdz1";
             d["disk_list"].append(second);
         }, ""},
        {"a disk base name repeated", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
         [](Json::Value& d) {
             Json::Value second = d["disk_list"][0];
             second["path"] = "/dev/x/vdz";
             second["is_boot"] = 0;
             second["part_list"] = Json::Value();
             d["disk_list"].append(second);
         }, ""},
    };
    for (const RefusalRow& row : rows) {
        Json::Value doc = valid;
        if (row.mutate) row.mutate(doc);
        attempt(row.what, row.result, Attempt{Text(doc) + row.text, pair, target->device(), "", false});
    }
    attempt("not JSON", OZM_ERROR_CDP_EXTRACT_PARTITION_TABLE_FAILED,
            Attempt{"{\"mbr\": ", pair, target->device(), "", false});

    // The pairs.
    const std::string doc = Text(valid);
    const struct {
        const char* what;
        int result;
        std::vector<OzmDiskTarget> pairs;
    } pair_rows[] = {
        {"target ../x", OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND, {{"vdz", "../" + T}}},
        {"target mapper/x", OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND, {{"vdz", "mapper/" + T}}},
        {"a partition instead of a disk", OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND, {{"vdz", T + "p1"}}},
        {"a target that is not there", OZM_ERROR_CDP_PART_TABLE_TARGET_DISK_NOT_FOUND, {{"vdz", "vdwl404"}}},
        {"duplicate targets", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED, {{"vdz", T}, {"vdz", T}}},
        {"a source disk the document lacks", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED, {{"vdq", T}}},
    };
    for (const auto& row : pair_rows) attempt(row.what, row.result, Attempt{doc, row.pairs, target->device(), "", false});

    // Duplicate targets of two different source disks.
    Json::Value two = valid;
    two["disk_list"].append(valid["disk_list"][0]);
    two["disk_list"][1]["path"] = "/dev/vdy";
    two["disk_list"][1]["is_boot"] = 0;
    for (auto& p : two["disk_list"][1]["part_list"]) p["path"] = "/dev/vdy" + p["path"].asString().substr(8);
    attempt("two sources onto one target", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
            Attempt{Text(two), {{"vdz", T}, {"vdy", T}}, target->device(), "", false});

    // A target with 4096-byte sectors for a source with 512-byte ones.
    LoopDevice4K big(64 * kMiB);
    ASSERT_FALSE(big.device().empty());
    attempt("4 KiB sectors", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
            Attempt{doc, {{"vdz", Base(big.device())}}, big.device(), "", false});

    // In use: swap on a target partition, a holder reaching another disk.
    {
        SystemFixture swap(Partition(*target, 2) + "\tpartition\t1024\t0\t-2\n", target->device(), "", "", "");
        ASSERT_TRUE(swap.ok);
        attempt("a partition used as swap", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
                Attempt{doc, pair, target->device(), swap.root(), false});
    }
    const struct {
        const char* what;
        const char* holder;
        const char* dev;
    } holders[] = {{"held by device-mapper", "dm-77", "253:77"}, {"held by md", "md77", "9:77"}};
    for (const auto& h : holders) {
        SystemFixture held("", target->device(), h.holder, h.dev, other->device());
        ASSERT_TRUE(held.ok);
        attempt(h.what, OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
                Attempt{doc, pair, target->device(), held.root(), false});
    }

    // A device-mapper disk: its partitions are mappings that the disk's hold
    // would keep libparted from making, and that no check here sees.
    {
        DeviceMapperRoot dm(target->device());
        ASSERT_TRUE(dm.ok);
        attempt("a device-mapper disk", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
                Attempt{doc, pair, target->device(), dm.root(), false});
    }

    // A partition mounted at an ordinary path.
    ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
    storagetest::TempDir where;
    ASSERT_EQ(0, mount(Partition(*target, 1).c_str(), where.path().c_str(), "ext4", MS_RDONLY, "noload"));
    attempt("a partition mounted", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
            Attempt{doc, pair, target->device(), "", false});
    ASSERT_EQ(0, umount(where.path().c_str()));

    // A partition merely open in another process (no mount, no swap, no
    // holder): the kernel would keep it where it is while the disk gets the
    // new table. The last one, so that the others are out of the kernel's
    // view when the refusal comes. Refused with nothing written, and the
    // kernel shows every old partition again: with its old device number,
    // or the log says which changed (a lower free number, here a spare
    // disk's partition's, makes the kernel hand out another).
    {
        std::vector<std::string> devs;
        for (int n = 1; n <= 3; ++n) devs.push_back(DevText(Partition(*target, n)));
        spare.reset();
        const int open_fd = open(Partition(*target, 3).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(open_fd, 0);
        attempt("a partition open in another process", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
                Attempt{doc, pair, target->device(), "", true});
        close(open_fd);
        const std::string log = LogText();
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE("partition " + std::to_string(n));
            EXPECT_EQ(0, access(("/sys/class/block/" + Base(Partition(*target, n))).c_str(), F_OK));
            EXPECT_EQ(0, access(Partition(*target, n).c_str(), F_OK));
            const std::string now = DevText(Partition(*target, n));
            if (now != devs[n - 1]) {
                EXPECT_NE(std::string::npos, log.find("Partition " + std::to_string(n) + " of disk[" +
                                                      target->device() + "] is back with device number " + now +
                                                      " instead of " + devs[n - 1]))
                    << log;
            }
        }
    }

    // A partition claimed exclusively by another opener (as a file system,
    // swap or a device-mapper table would claim it): the disk cannot be held.
    {
        const int claimed = open(Partition(*target, 2).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(claimed, 0);
        attempt("a partition claimed exclusively", OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
                Attempt{doc, pair, target->device(), "", true});
        close(claimed);
    }

    // A volume group of the document's name on a disk outside the targets.
    SandboxLvm({PartitionsOf(*target), other->device()});
    RemoveInTeardown(_vg, {other->device()});
    ASSERT_TRUE(parttest::Run({"pvcreate", "-y", other->device()}));
    ASSERT_TRUE(parttest::Run({"vgcreate", _vg, other->device()}));
    attempt("the group's name lives outside the targets", OZM_ERROR_CDP_RESTORE_LVM,
            Attempt{doc, pair, target->device(), "", true});
    // ...or a group on a target partition also spans another disk.
    const std::string spanning = storagetest::UniqueVgName();
    SandboxLvm({PartitionsOf(*target), other->device()});
    ASSERT_TRUE(parttest::Run({"vgremove", "-f", _vg}));
    RemoveInTeardown(spanning, {PartitionsOf(*target), other->device()});
    ASSERT_TRUE(parttest::Run({"pvcreate", "-y", Partition(*target, 3)}));
    ASSERT_TRUE(parttest::Run({"vgcreate", spanning, Partition(*target, 3), other->device()}));
    attempt("a target group spanning another disk", OZM_ERROR_CDP_RESTORE_LVM,
            Attempt{doc, pair, target->device(), "", true});
    ASSERT_TRUE(parttest::Run({"vgremove", "-f", spanning}));

    // Nothing in the way: the same document is rebuilt.
    const uint64_t before = storagetest::Checksum(target->device());
    RemoveInTeardown(_vg, {PartitionsOf(*target)});
    RebuildManager m;
    EXPECT_EQ(0, m.RestorePartitonInfo(doc, pair));
    EXPECT_NE(before, storagetest::Checksum(target->device()));
    EXPECT_EQ(T + "p1", m.GetVolumeRecoveryTarget("/dev/vdz1"));
}

// An msdos entry's cylinder/head/sector field for a sector, for a BIOS
// geometry; past cylinder 1023 the largest address the geometry has.
std::string Chs(long long sector, int heads, int sectors) {
    long long c = sector / (heads * sectors);
    long long h = (sector / sectors) % heads;
    long long s = sector % sectors + 1;
    if (c > 1023) {
        c = 1023;
        h = heads - 1;
        s = sectors;
    }
    return std::string{static_cast<char>(h), static_cast<char>(s | ((c >> 8) << 6)), static_cast<char>(c & 0xff)};
}

std::string Le32(long long n) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return b;
}

// The source's table was written with a geometry of its own partitioner
// (libparted takes 4 heads of 32 sectors for an image file, fdisk 255 of 63,
// ...), which the target disk does not report. Boot code that addresses by
// cylinder reads these fields: the new entries carry the source's, byte for
// byte.
TEST_F(PartRebuildTest, TheNewEntriesKeepTheSourcesCylinderHeadSectorFields) {
    LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "msdos", "mkpart", "primary", "4MiB", "30MiB"});
    LoopDevice4K target4k(64 * kMiB, true);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(target4k.device().empty());
    SandboxLvm({PartitionsOf(*target), target4k.device() + "p[0-9]+"});
    _runner.reset(new RecordingRunner());
    const struct {
        int heads, sectors;
    } geometries[] = {{4, 32}, {16, 63}, {255, 63}, {2, 16}};  // the last one ends past cylinder 1023
    // The entries count the disk's own sectors, also where they have 4096 bytes.
    const struct {
        std::string device;
        long long sector_size;
    } disks[] = {{target->device(), 512}, {target4k.device(), 4096}};
    for (const auto& d : disks) {
        const long long per = d.sector_size / 512;
        const long long parts[][2] = {{2048 / per, 18432 / per - 1}, {18432 / per, 83968 / per - 1},
                                      {83968 / per, 100352 / per - 1}};
        Json::Value doc = SourceDocument(_vg);
        doc["vg_list"] = Json::Value();
        Json::Value& disk = doc["disk_list"][0];
        disk["sector_count"] = std::to_string(131072 / per);
        disk["logical_sector_size"] = disk["physical_sector_size"] = std::to_string(d.sector_size);
        for (int i = 0; i < 3; ++i) {
            Json::Value& part = disk["part_list"][i];
            part["sector_start"] = std::to_string(parts[i][0]);
            part["sector_end"] = std::to_string(parts[i][1]);
            part["sector_count"] = std::to_string(parts[i][1] - parts[i][0] + 1);
            part["sector_size"] = std::to_string(d.sector_size);
        }
        for (const auto& g : geometries) {
            SCOPED_TRACE(std::to_string(d.sector_size) + "-byte sectors, " + std::to_string(g.heads) + " heads, " +
                         std::to_string(g.sectors) + " sectors");
            std::string sector(512, '\0');
            sector.replace(0, 440, BootCode());
            sector.replace(440, 4, "\x12\x34\x56\x78");
            for (int i = 0; i < 3; ++i) {
                const std::string entry = std::string(1, i == 0 ? '\x80' : '\0') +
                                          Chs(parts[i][0], g.heads, g.sectors) + (i == 1 ? "\x8e" : "\x83") +
                                          Chs(parts[i][1], g.heads, g.sectors) + Le32(parts[i][0]) +
                                          Le32(parts[i][1] - parts[i][0] + 1);
                sector.replace(446 + 16 * i, 16, entry);
            }
            sector[510] = '\x55';
            sector[511] = '\xaa';
            doc["mbr"] = parttest::Base64(sector);

            RebuildManager m;
            ASSERT_EQ(0, m.RestorePartitonInfo(Text(doc), {{"vdz", Base(d.device)}}));
            const std::string written = parttest::ReadStart(d.device, 512);
            ASSERT_EQ(512u, written.size());
            EXPECT_EQ(sector.substr(0, 446), written.substr(0, 446));
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE("entry " + std::to_string(i + 1));
                const std::string want = sector.substr(446 + 16 * i, 16);
                const std::string got = written.substr(446 + 16 * i, 16);
                EXPECT_EQ(want.substr(0, 4), got.substr(0, 4));  // boot flag, first sector's address
                EXPECT_EQ(want.substr(5), got.substr(5));        // last sector's address, start, count
            }
        }
    }
}

// The kernel keeps a partition of the old table while someone has it open:
// the rebuild reports that instead of leaving data to be written through
// the old partition's offsets.
TEST_F(PartRebuildTest, AKernelViewThatDidNotChangeIsAnError) {
    LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "msdos", "mkpart", "primary", "2MiB", "30MiB"});
    ASSERT_FALSE(HasFailure());
    SandboxLvm({PartitionsOf(*target)});
    Json::Value doc = SourceDocument(_vg);
    doc["vg_list"] = Json::Value();
    const int fd = open(Partition(*target, 1).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RebuildManager m;
    EXPECT_EQ(OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED,
              m.RestorePartitonInfo(Text(doc), {{"vdz", Base(target->device())}}));
    close(fd);
}

}  // namespace

namespace {

// Labels that keep their own structures in sector 0 before byte 446 (here a
// Mac partition map, whose driver descriptor starts the sector) get no boot
// code: the document's would overwrite the new label.
TEST_F(PartRebuildTest, BootCodeGoesOnlyToMsdosAndGptLabels) {
    LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "msdos", "mkpart", "primary", "2MiB", "30MiB"});
    ASSERT_FALSE(HasFailure());
    SandboxLvm({PartitionsOf(*target)});
    _runner.reset(new RecordingRunner());
    Json::Value doc = SourceDocument(_vg);
    doc["vg_list"] = Json::Value();
    std::string sector(512, '\0');
    sector.replace(0, 440, BootCode());
    sector[510] = '\x55';
    sector[511] = '\xaa';
    doc["mbr"] = parttest::Base64(sector);
    Json::Value& disk = doc["disk_list"][0];
    disk["type"] = "mac";
    disk["part_list"].resize(1);
    disk["part_list"][0]["path"] = "/dev/vdz2";  // the map itself is number 1
    disk["part_list"][0]["is_boot"] = 0;
    RebuildManager m;
    ASSERT_EQ(0, m.RestorePartitonInfo(Text(doc), {{"vdz", Base(target->device())}}));
    EXPECT_NE(BootCode(), parttest::ReadStart(target->device(), 440));
    std::vector<ReadPart> parts;
    EXPECT_EQ("mac", ReadTable(target->device(), &parts));
    bool found = false;
    for (const ReadPart& p : parts) found = found || (p.num == 2 && p.start == 2048 && p.end == 18431);
    EXPECT_TRUE(found);
    // The disk is still the boot disk's target, for the boot repair.
    EXPECT_EQ(target->device(), m._boot_target_disk);
}

// Stands in for what the volume group's active logical volume does in the
// kernel: an exclusive claim on its physical volume, which ends when the
// group is deactivated. (The tests' LVM configuration activates nothing.)
class DeactivationReleases : public bl::IBlCommandRunner {
public:
    DeactivationReleases(const std::string& vg_uuid, int claim_fd)
        : _vg_uuid(vg_uuid), _fd(claim_fd), _previous(bl::BlSetCommandRunner(this)) {}
    ~DeactivationReleases() {
        bl::BlSetCommandRunner(_previous);
        if (_fd >= 0) close(_fd);
    }
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        if (argv == BySelect("vgchange", "-an", _vg_uuid) && _fd >= 0) {
            close(_fd);
            _fd = -1;
        }
        return _previous != nullptr && _previous->Run(argv, options, result);
    }
    bool Released() const { return _fd < 0; }

private:
    std::string _vg_uuid;
    int _fd;
    bl::IBlCommandRunner* _previous;
};

// An old volume group lying wholly on the target, left active by an earlier
// attempt or by the old system, claims its partition; the disk can be held
// only once the group is deactivated, which comes before the hold.
TEST_F(PartRebuildTest, AnActiveOldGroupOnTheTargetIsDeactivatedBeforeTheHold) {
    LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "20MiB", "mkpart",
                                              "primary", "20MiB", "60MiB"});
    ASSERT_FALSE(HasFailure());
    SandboxLvm({PartitionsOf(*target)});
    const std::string old_vg = storagetest::UniqueVgName();
    RemoveInTeardown(old_vg, {PartitionsOf(*target)});
    RemoveInTeardown(_vg, {PartitionsOf(*target)});
    ASSERT_TRUE(parttest::Run({"pvcreate", "-y", Partition(*target, 2)}));
    ASSERT_TRUE(parttest::Run({"vgcreate", old_vg, Partition(*target, 2)}));
    const std::string old_uuid = VgUuid(old_vg);
    ASSERT_FALSE(old_uuid.empty());
    _runner.reset(new RecordingRunner());
    const int claim = open(Partition(*target, 2).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(claim, 0);
    DeactivationReleases active(old_uuid, claim);
    Json::Value doc = SourceDocument(_vg);
    doc["vg_list"][0]["lv_list"] = Json::Value();  // no logical volumes: none can be made here
    RebuildManager m;
    EXPECT_EQ(0, m.RestorePartitonInfo(Text(doc), {{"vdz", Base(target->device())}}));
    EXPECT_TRUE(active.Released());
    bool deactivated = false;
    bool removed = false;
    for (const Argv& call : _runner->Calls()) {
        if (call == BySelect("vgchange", "-an", old_uuid)) deactivated = !removed;
        if (call == BySelect("vgremove", "-f", old_uuid)) removed = true;
    }
    EXPECT_TRUE(deactivated && removed);
    bl::BlLvmManager lvm;
    EXPECT_FALSE(lvm.VGExist(old_vg.c_str()));
    EXPECT_TRUE(lvm.VGExist(_vg.c_str()));
}

}  // namespace

namespace {

// A system root whose swap list the test writes: the real mount table,
// command line and sysfs.
class SwapRoot {
public:
    SwapRoot() {
        const std::string root = _dir.path();
        ok = storagetest::Shell("mkdir -p " + root + "/proc/self && cp /proc/self/mountinfo " + root +
                                "/proc/self/mountinfo && cp /proc/cmdline " + root + "/proc/cmdline") == 0 &&
             symlink("/sys", (root + "/sys").c_str()) == 0 && SetSwaps("");
    }
    bool SetSwaps(const std::string& lines) {
        return WriteFile(_dir.path() + "/proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n" + lines);
    }
    const std::string& root() const { return _dir.path(); }
    bool ok;

private:
    storagetest::TempDir _dir;
};

// swapoff of one device takes it off the test root's swap list.
class SwapOffClears : public bl::IBlCommandRunner {
public:
    SwapOffClears(SwapRoot* root, const std::string& device)
        : _root(root), _device(device), _previous(bl::BlSetCommandRunner(this)) {}
    ~SwapOffClears() { bl::BlSetCommandRunner(_previous); }
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        if (argv == Argv{"swapoff", _device}) _root->SetSwaps("");
        return _previous != nullptr && _previous->Run(argv, options, result);
    }

private:
    SwapRoot* _root;
    std::string _device;
    bl::IBlCommandRunner* _previous;
};

// A first attempt turned swap on on the target (and left its group active),
// then the recovery failed: the next attempt turns that swap off again
// before the target check, which refuses any active swap, and goes through.
// And the recovery's undo turns off the swap and deactivates the groups
// the rebuild made.
TEST_F(PartRebuildTest, TheAgentsOwnSwapOnTheTargetsDoesNotBlockTheNextAttempt) {
    LoopDevice* target = MakeDisk(64 * kMiB, {});
    ASSERT_FALSE(HasFailure());
    SandboxLvm({PartitionsOf(*target)});
    RemoveInTeardown(_vg, {PartitionsOf(*target)});
    _runner.reset(new RecordingRunner());
    const std::string doc = Text(SourceDocument(_vg));
    const std::vector<OzmDiskTarget> pair = {{"vdz", Base(target->device())}};
    const std::string swap = Partition(*target, 3);
    {
        RebuildManager first;
        ASSERT_EQ(0, first.RestorePartitonInfo(doc, pair));
        ASSERT_EQ(swap, first._swap_vol);
    }

    SwapRoot root;
    ASSERT_TRUE(root.ok);
    ASSERT_TRUE(root.SetSwaps(swap + "\tpartition\t8188\t0\t-2\n"));
    SwapOffClears swapoff(&root, swap);
    _runner->Clear();
    RebuildManager second;
    {
        bl::BlSysRootScope scope(root.root());
        EXPECT_EQ(0, second.RestorePartitonInfo(doc, pair));
    }
    const std::vector<Argv> calls = _runner->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(Argv({"swapoff", swap}), calls[0]);
    EXPECT_EQ(Argv({"swapon", swap}), calls.back());

    _runner->Clear();
    second.UndoActivation();
    EXPECT_EQ((std::vector<Argv>{{"swapoff", swap}, {"vgchange", "-an", _vg}}), _runner->Calls());
}

// Stands in for a volume group with active volumes (the tests' LVM
// configuration activates nothing): LVM's report shows them active, except
// between vgchange -an and vgchange -ay of the group.
class ActiveGroup : public bl::IBlCommandRunner {
public:
    explicit ActiveGroup(const std::string& vg_uuid)
        : _vg_uuid(vg_uuid), _active(true), _previous(bl::BlSetCommandRunner(this)) {}
    ~ActiveGroup() { bl::BlSetCommandRunner(_previous); }
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        if (argv == BySelect("vgchange", "-an", _vg_uuid)) _active = false;
        if (argv == BySelect("vgchange", "-ay", _vg_uuid)) _active = true;
        const bool report = argv == Argv{"lvs", "--noheadings", "-o", "vg_uuid,lv_active"};
        if (!report || !_active) return _previous != nullptr && _previous->Run(argv, options, result);
        // The real report (its words are plain names and options), with the
        // word LVM prints for an active volume in the group's lines.
        std::string out;
        if (storagetest::Shell(Joined(argv) + " 2>/dev/null", &out) != 0) return false;
        std::istringstream lines(out);
        std::string line;
        result->output.clear();
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string uuid, state;
            if (!(words >> uuid)) continue;
            words >> state;
            result->output += uuid + " " + (uuid == _vg_uuid ? std::string("active") : state) + "\n";
        }
        result->started = true;
        result->complete = true;
        result->wait_status = 0;
        return true;
    }

private:
    std::string _vg_uuid;
    std::atomic<bool> _active;
    bl::IBlCommandRunner* _previous;
};

// A first attempt left its swap on and its group active on the target, and
// the next attempt turns both off to check and hold the disk. When the
// rebuild is then refused before anything is written, both come back.
TEST_F(PartRebuildTest, ARefusalBeforeTheFirstWriteTurnsBackOnWhatTheRebuildTurnedOff) {
    LoopDevice* target = MakeDisk(64 * kMiB, {});
    ASSERT_FALSE(HasFailure());
    SandboxLvm({PartitionsOf(*target)});
    RemoveInTeardown(_vg, {PartitionsOf(*target)});
    _runner.reset(new RecordingRunner());
    const std::string doc = Text(SourceDocument(_vg));
    const std::vector<OzmDiskTarget> pair = {{"vdz", Base(target->device())}};
    const std::string swap = Partition(*target, 3);
    {
        RebuildManager first;
        ASSERT_EQ(0, first.RestorePartitonInfo(doc, pair));
    }

    SwapRoot root;
    ASSERT_TRUE(root.ok);
    SwapOffClears swapoff(&root, swap);
    const std::string vg_uuid = VgUuid(_vg);
    ASSERT_FALSE(vg_uuid.empty());
    ActiveGroup active(vg_uuid);
    const struct {
        const char* what;
        int partition;
        int flags;
    } refusals[] = {
        {"a partition claimed exclusively: the disk cannot be held", 1, O_EXCL},
        {"the last partition open: the kernel keeps it", 3, 0},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(root.SetSwaps(swap + "\tpartition\t8188\t0\t-2\n"));
        const int fd = open(Partition(*target, r.partition).c_str(), O_RDONLY | O_CLOEXEC | r.flags);
        ASSERT_GE(fd, 0);
        const uint64_t before = storagetest::Checksum(target->device());
        _runner->Clear();
        RebuildManager m;
        int result = 0;
        {
            bl::BlSysRootScope scope(root.root());
            result = m.RestorePartitonInfo(doc, pair);
        }
        close(fd);
        EXPECT_EQ(OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED, result);
        EXPECT_EQ(before, storagetest::Checksum(target->device()));
        const std::vector<Argv> calls = _runner->Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(Argv({"swapoff", swap}), calls.front());
        EXPECT_EQ(Argv({"swapon", swap}), calls.back());
        const auto at = [&calls](const Argv& argv) { return std::find(calls.begin(), calls.end(), argv) - calls.begin(); };
        const long off = at(BySelect("vgchange", "-an", vg_uuid));
        const long on = at(BySelect("vgchange", "-ay", vg_uuid));
        EXPECT_LT(off, on);
        EXPECT_LT(on, static_cast<long>(calls.size()) - 1);
    }
}

}  // namespace

namespace {

// An LVM change that outlasts its time limit is that step's error: here the
// deactivation of the old group, so nothing has been written yet.
TEST_F(PartRebuildTest, AnLvmChangeThatTimesOutIsThatStepsError) {
    LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "60MiB"});
    ASSERT_FALSE(HasFailure());
    SandboxLvm({PartitionsOf(*target)});
    const std::string old_vg = storagetest::UniqueVgName();
    RemoveInTeardown(old_vg, {PartitionsOf(*target)});
    ASSERT_TRUE(parttest::Run({"pvcreate", "-y", Partition(*target, 1)}));
    ASSERT_TRUE(parttest::Run({"vgcreate", old_vg, Partition(*target, 1)}));
    const std::string old_uuid = VgUuid(old_vg);
    ASSERT_FALSE(old_uuid.empty());
    _runner.reset(new RecordingRunner());
    const uint64_t before = storagetest::Checksum(target->device());
    const int64_t limit = bl::BlStorageSettings::ChangeTimeoutMs();
    bl::BlStorageSettings::SetChangeTimeoutMs(1);  // no LVM tool starts that fast
    RebuildManager m;
    const int result = m.RestorePartitonInfo(Text(SourceDocument(_vg)), {{"vdz", Base(target->device())}});
    bl::BlStorageSettings::SetChangeTimeoutMs(limit);
    EXPECT_EQ(OZM_ERROR_CDP_RESTORE_LVM, result);
    EXPECT_EQ(before, storagetest::Checksum(target->device()));
    const std::vector<Argv> calls = _runner->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(BySelect("vgchange", "-an", old_uuid), calls.back());
}

}  // namespace

namespace {

// Stands in for udev's workers: every partition node of `disk` that appears
// (a partition put back or made) is probed, that is opened read-only and
// held, until a settle is asked or `hold_ms` have passed. A probe that
// `outlasts_settle` is held until Stop: an opener that is no probe of udev.
// At the end of each probe it notes whether the kernel changed the
// partition under it.
class UdevWorkerStandIn {
public:
    UdevWorkerStandIn(const std::string& disk, bool outlasts_settle, int hold_ms = 5000)
        : _prefix(Base(disk) + "p"), _outlasts(outlasts_settle), _hold_ms(hold_ms), _settling(false),
          _stop(false), _rounds(0) {
        _inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_inotify >= 0 && inotify_add_watch(_inotify, "/dev", IN_CREATE) >= 0) {
            _thread = std::thread([this] { Loop(); });
        }
    }
    ~UdevWorkerStandIn() { Stop(); }
    bool ok() const { return _thread.joinable(); }

    // What udevadm settle does: returns once every node that appeared so
    // far was probed and no probe is running (bounded).
    void Settle() {
        std::unique_lock<std::mutex> lock(_mutex);
        _settling = true;
        const long start = _rounds;
        _changed.wait_for(lock, std::chrono::seconds(20), [this, start] {
            return _stop || (_rounds >= start + 2 && _pending.empty() && Running() == 0);
        });
        _settling = false;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        if (_thread.joinable()) _thread.join();
        if (_inotify >= 0) close(_inotify);
        _inotify = -1;
    }
    // Whether a partition at this place (512-byte units) was probed.
    bool Probed(long long start, long long size) {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::find(_seen.begin(), _seen.end(), std::make_pair(start, size)) != _seen.end();
    }
    std::vector<std::string> Faults() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _faults;
    }

private:
    struct Probe {
        std::string name;
        int fd;
        std::string sys;  // /sys/dev/block/M:m
        long long start, size;
        std::chrono::steady_clock::time_point until;
    };

    size_t Running() const { return _outlasts ? 0 : _open.size(); }

    void Loop() {
        for (;;) {
            pollfd pfd{_inotify, POLLIN, 0};
            poll(&pfd, 1, 10);
            char buf[4096] __attribute__((aligned(__alignof__(inotify_event))));
            const ssize_t n = read(_inotify, buf, sizeof(buf));
            std::vector<std::string> created;
            for (ssize_t off = 0; n > 0 && off < n;) {
                const inotify_event* ev = reinterpret_cast<const inotify_event*>(buf + off);
                if (ev->len > 0 && std::string(ev->name).compare(0, _prefix.size(), _prefix) == 0) {
                    created.push_back(ev->name);
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            std::lock_guard<std::mutex> lock(_mutex);
            const auto now = std::chrono::steady_clock::now();
            for (const std::string& name : created) _pending.push_back(std::make_pair(name, now + std::chrono::seconds(2)));
            // A new node opens only once the kernel has finished adding its
            // partition (udev hears of it only then).
            for (size_t i = 0; i < _pending.size();) {
                if (Open(_pending[i].first) || errno == ENOENT || now >= _pending[i].second) {
                    _pending.erase(_pending.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            for (size_t i = 0; i < _open.size();) {
                const bool ends = _stop || now >= _open[i].until || (_settling && !_outlasts);
                if (!ends) {
                    ++i;
                    continue;
                }
                if (SysNumber(_open[i].sys + "/start") != _open[i].start ||
                    SysNumber(_open[i].sys + "/size") != _open[i].size) {
                    _faults.push_back(_open[i].name + " changed under its probe");
                }
                close(_open[i].fd);
                _open.erase(_open.begin() + static_cast<long>(i));
            }
            ++_rounds;
            _changed.notify_all();
            if (_stop) return;
        }
    }

    bool Open(const std::string& name) {
        const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        Probe p;
        p.name = name;
        p.fd = fd;
        p.sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        p.start = SysNumber(p.sys + "/start");
        p.size = SysNumber(p.sys + "/size");
        p.until = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(_outlasts ? 60000 : _hold_ms);
        _open.push_back(p);
        _seen.push_back(std::make_pair(p.start, p.size));
        return true;
    }

    std::string _prefix;
    bool _outlasts;
    int _hold_ms;
    int _inotify;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _settling;
    bool _stop;
    long _rounds;
    std::vector<std::pair<long long, long long> > _seen;
    std::vector<Probe> _open;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point> > _pending;
    std::vector<std::string> _faults;
    std::thread _thread;
};

// Answers udevadm settle as udev would: once the stand-in's probes are done.
class SettleRunner : public bl::IBlCommandRunner {
public:
    explicit SettleRunner(UdevWorkerStandIn* udev) : _udev(udev), _previous(bl::BlSetCommandRunner(this)) {}
    ~SettleRunner() { bl::BlSetCommandRunner(_previous); }
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        if (!argv.empty() && argv[0] == "udevadm") {
            _udev->Settle();
            result->started = true;
            result->complete = true;
            result->wait_status = 0;
            return true;
        }
        return _previous != nullptr && _previous->Run(argv, options, result);
    }

private:
    UdevWorkerStandIn* _udev;
    bl::IBlCommandRunner* _previous;
};

// Old volume groups on the target: their partitions come back for vgremove,
// and udev probes each one that comes back. The new table is committed only
// once no old partition is open, whether the new first partition starts
// where the old one did (libparted would resize it under its opener) or
// elsewhere (libparted would write the table and fail to tell the kernel);
// an opener that stays refuses the rebuild with no table written.
TEST_F(PartRebuildTest, OldGroupsPutBackForRemovalAreNotOpenAtTheCommit) {
    const struct {
        const char* what;
        const char* old_p1_start;
        bool outlasts_settle;
        int result;
    } cases[] = {
        {"the new p1 starts elsewhere", "2MiB", false, 0},
        {"the new p1 keeps its start", "1MiB", false, 0},
        {"an opener that stays", "2MiB", true, OZM_ERROR_CDP_REBUILD_PARTITION_TABLE_FAILED},
    };
    const Json::Value doc = SourceDocument(_vg);
    const long long want[][2] = {{2048, 18431}, {18432, 83967}, {83968, 100351}};
    _runner.reset(new RecordingRunner());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "msdos", "mkpart", "primary", c.old_p1_start, "20MiB",
                                                  "mkpart", "primary", "20MiB", "60MiB"});
        ASSERT_TRUE(target->ok());
        SandboxLvm({PartitionsOf(*target)});
        const std::string old_vg = storagetest::UniqueVgName();
        RemoveInTeardown(old_vg, {PartitionsOf(*target)});
        RemoveInTeardown(_vg, {PartitionsOf(*target)});
        ASSERT_TRUE(parttest::Run({"pvcreate", "-y", Partition(*target, 2)}));
        ASSERT_TRUE(parttest::Run({"vgcreate", old_vg, Partition(*target, 2)}));
        ASSERT_TRUE(parttest::Run({"lvcreate", "-Zn", "-n", "old", "-L4m", old_vg}));
        const std::string old_uuid = VgUuid(old_vg);
        ASSERT_FALSE(old_uuid.empty());
        std::vector<ReadPart> old_table;
        ASSERT_EQ("msdos", ReadTable(target->device(), &old_table));

        UdevWorkerStandIn udev(target->device(), c.outlasts_settle);
        ASSERT_TRUE(udev.ok());
        SettleRunner settle(&udev);
        RebuildManager m;
        const int result = m.RestorePartitonInfo(Text(doc), {{"vdz", Base(target->device())}});
        udev.Stop();
        EXPECT_EQ(c.result, result);
        // The old partitions were back, and probed, while their group was
        // removed.
        EXPECT_TRUE(udev.Probed(old_table[1].start, old_table[1].end - old_table[1].start + 1));
        EXPECT_EQ(std::vector<std::string>(), udev.Faults());
        bl::BlLvmManager lvm;
        EXPECT_FALSE(lvm.VGExist(old_vg.c_str()));

        std::vector<ReadPart> got;
        ReadTable(target->device(), &got);
        if (c.result == 0) {
            ASSERT_EQ(3u, got.size());
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE("partition " + std::to_string(i + 1));
                EXPECT_EQ(want[i][0], got[i].start);
                EXPECT_EQ(want[i][1], got[i].end);
                const std::string sys = "/sys/class/block/" + Base(Partition(*target, i + 1));
                EXPECT_EQ(want[i][0], SysNumber(sys + "/start"));
                EXPECT_EQ(want[i][1] - want[i][0] + 1, SysNumber(sys + "/size"));
            }
            EXPECT_TRUE(lvm.VGExist(_vg.c_str()));
            EXPECT_EQ("", m.RebuildChanges());
        } else {
            // Refused after the old group was removed: that is said, in the
            // log and to the caller, never "nothing written".
            const std::string changes = m.RebuildChanges();
            EXPECT_NE(std::string::npos, changes.find(old_vg + " (uuid " + old_uuid + ")")) << changes;
            // (Unless a random uuid spells a word the logger drops.)
            if (!LoggerDrops(changes)) {
                EXPECT_NE(std::string::npos, LogText().find(changes)) << changes;
            }
            // The old table stays, and the kernel shows it again.
            ASSERT_EQ(old_table.size(), got.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE("partition " + std::to_string(got[i].num));
                EXPECT_EQ(old_table[i].start, got[i].start);
                EXPECT_EQ(old_table[i].end, got[i].end);
                const std::string sys = "/sys/class/block/" + Base(Partition(*target, got[i].num));
                EXPECT_EQ(got[i].start, SysNumber(sys + "/start"));
                EXPECT_EQ(got[i].end - got[i].start + 1, SysNumber(sys + "/size"));
            }
        }
    }
}

}  // namespace

namespace {

// LVM tools older than 2.02.107 (RHEL 6.5 and before, RHEL 7.0): "--select"
// is an option they do not know, an error of the command line (exit 3).
// Everything else runs through the runner installed before.
class ToolsWithoutSelect : public bl::IBlCommandRunner {
public:
    ToolsWithoutSelect() : _previous(bl::BlSetCommandRunner(this)) {}
    ~ToolsWithoutSelect() { bl::BlSetCommandRunner(_previous); }
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _calls.push_back(argv);
        }
        if (std::find(argv.begin(), argv.end(), "--select") != argv.end()) {
            result->started = true;
            result->complete = true;
            result->wait_status = 3 << 8;
            result->output = argv[0] + ": unrecognized option '--select'\n  Error during parsing of command line.\n";
            return true;
        }
        return _previous != nullptr && _previous->Run(argv, options, result);
    }
    std::vector<Argv> Calls() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

private:
    std::mutex _mutex;
    std::vector<Argv> _calls;
    bl::IBlCommandRunner* _previous;
};

// The uuids of every group the tools see now.
std::vector<std::string> VgUuids() {
    std::string out;
    storagetest::Shell("vgs --noheadings -o vg_uuid 2>/dev/null", &out);
    std::istringstream words(out);
    std::vector<std::string> uuids;
    std::string uuid;
    while (words >> uuid) uuids.push_back(uuid);
    return uuids;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// The target's old group has the name of a group on a disk that is no
// target (a disk moved from another host, a clone). Before, groups were told
// apart by name: the scan took the two for one and LVM refused to report
// either by that name, so the rebuild was refused (and LVM 2.02 may resolve
// the name to the other disk's group). Now the target's group is deactivated
// and removed by its uuid and the other one stays, with tools that take
// --select and with older ones, which rename the group by its uuid first.
TEST_F(PartRebuildTest, AnOldGroupIsRemovedByItsUuidNotByItsName) {
    const Json::Value doc = SourceDocument(_vg);
    _runner.reset(new RecordingRunner());
    for (const bool select : {true, false}) {
        SCOPED_TRACE(select ? "tools that take --select" : "tools without --select");
        LoopDevice* target = MakeDisk(64 * kMiB, {"mklabel", "msdos", "mkpart", "primary", "2MiB", "20MiB",
                                                  "mkpart", "primary", "20MiB", "60MiB"});
        LoopDevice* other = MakeDisk(16 * kMiB, {});
        ASSERT_FALSE(HasFailure());
        const std::string dup = storagetest::UniqueVgName();
        // Each group made while the tools see its own device only.
        SandboxLvm({other->device()});
        RemoveInTeardown(dup, {other->device()});
        ASSERT_TRUE(parttest::Run({"pvcreate", "-y", other->device()}));
        ASSERT_TRUE(parttest::Run({"vgcreate", dup, other->device()}));
        const std::string other_uuid = VgUuid(dup);
        SandboxLvm({PartitionsOf(*target)});
        RemoveInTeardown(dup, {PartitionsOf(*target)});
        RemoveInTeardown(_vg, {PartitionsOf(*target)});
        ASSERT_TRUE(parttest::Run({"pvcreate", "-y", Partition(*target, 2)}));
        ASSERT_TRUE(parttest::Run({"vgcreate", dup, Partition(*target, 2)}));
        ASSERT_TRUE(parttest::Run({"lvcreate", "-Zn", "-n", "old", "-L4m", dup}));
        const std::string old_uuid = VgUuid(dup);
        ASSERT_FALSE(other_uuid.empty());
        ASSERT_FALSE(old_uuid.empty());
        ASSERT_NE(other_uuid, old_uuid);
        const uint64_t other_before = storagetest::Checksum(other->device());

        SandboxLvm({PartitionsOf(*target), other->device()});
        ASSERT_TRUE(Has(VgUuids(), other_uuid));
        ASSERT_TRUE(Has(VgUuids(), old_uuid));
        std::unique_ptr<ToolsWithoutSelect> old_tools;
        if (!select) old_tools.reset(new ToolsWithoutSelect());
        RebuildManager m;
        EXPECT_EQ(0, m.RestorePartitonInfo(Text(doc), {{"vdz", Base(target->device())}}));
        std::vector<Argv> calls;
        if (old_tools) calls = old_tools->Calls();
        old_tools.reset();
        EXPECT_EQ("", m.RebuildChanges());

        const std::vector<std::string> now = VgUuids();
        EXPECT_TRUE(Has(now, other_uuid));
        EXPECT_FALSE(Has(now, old_uuid));
        EXPECT_EQ(other_before, storagetest::Checksum(other->device()));
        bl::BlLvmManager lvm;
        EXPECT_TRUE(lvm.VGExist(_vg.c_str()));
        if (!select) {
            bool renamed = false;
            for (const Argv& argv : calls) renamed = renamed || (argv.size() == 3 && argv[0] == "vgrename" && argv[1] == old_uuid);
            EXPECT_TRUE(renamed);
        }
    }
}
