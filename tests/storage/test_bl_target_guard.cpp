// The target guard: every refusal happens before anything runs or is
// written. The system's tables come from a fixture tree (mount and swap
// tables, /etc/fstab, the kernel command line, sysfs, the udev database);
// the device itself is a real loop device. The partition tables the guard
// reads are real ones on partitioned loop devices.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"
#include "libbasic/bl_volume_linux.h"
#include "storage_fixtures.h"

namespace {

// Makes the parent directories first, since an ofstream doesn't create them, then replaces the
// file's whole content. The path has to contain a slash: without one, rfind gives npos and mkdir
// would create a directory under the file's own name. The single quotes let a directory name with
// spaces through, so a path with a quote in it can't be used.
void Write(const std::string& path, const std::string& text) {
    storagetest::Shell("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
    std::ofstream(path.c_str()) << text;
}

// One line in the layout of /proc/self/mountinfo: the device number stands before the mount point,
// the source name after the " - " separator. The two are separate arguments so that a row can make
// just one of them match the target, as MountLine("0:99", "/var", d) does for the source name.
std::string MountLine(const std::string& dev, const std::string& mount_point,
                      const std::string& source) {
    return "30 1 " + dev + " / " + mount_point + " rw,relatime shared:1 - ext4 " + source +
           " rw\n";
}

std::string DevText(const std::string& node) {
    // Takes st_rdev, the number the node stands for, and not st_dev, the file system the node lies
    // on. The text has the form sysfs and mountinfo use, such as "8:1". A node that can't be read
    // gives an empty string.
    struct stat st;
    if (stat(node.c_str(), &st) != 0) return "";
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// A sysfs tree laid out as the kernel lays it out: each device's directory
// under /sys/devices (a partition's inside its disk's), reached through
// /sys/dev/block/<major:minor> and /sys/class/block/<name>.
class SysTree {
public:
    // The root is put in front of each path this class writes, so the tree stays inside the
    // fixture. Everything goes to disk at once and nothing is removed on destruction, which is why
    // a temporary SysTree is enough to lay out a device.
    explicit SysTree(const std::string& root) : _root(root) {}
    void Disk(const std::string& name, const std::string& dev) {
        Add(name, "/sys/devices/virtual/block/" + name, dev);
    }
    void Part(const std::string& disk, const std::string& name, const std::string& dev, int number) {
        // The disk has to be added before its partitions. An unknown disk has no entry in _dirs,
        // so operator[] would supply an empty path and the partition would land directly under the
        // root, not inside its disk.
        Add(name, _dirs[disk] + "/" + name, dev);
        // The "partition" file is what marks a directory as a partition in sysfs. Disk() writes
        // none, so the presence of the file tells the two kinds apart and its content gives the
        // number.
        File(name, "partition", std::to_string(number) + "\n");
    }
    // `upper` is built on `lower` (a PV's LV, a partition's crypt device).
    void Hold(const std::string& lower, const std::string& upper) {
        // Both devices have to be added first, as File looks their directories up. The relation is
        // written in both directions, as the kernel does. The entries are empty files where the
        // kernel has links, so just their names carry information.
        File(lower, "holders/" + upper, "");
        File(upper, "slaves/" + lower, "");
    }
    // The relative path may have directories of its own, such as "device/wwid" or
    // "loop/backing_file"; Write creates them. The name is a key of _dirs, so it has to be one
    // that Disk or Part was given.
    void File(const std::string& name, const std::string& relative, const std::string& text) {
        Write(_root + _dirs[name] + "/" + relative, text);
    }

private:
    void Add(const std::string& name, const std::string& dir, const std::string& dev) {
        // Recorded before anything is written, because later calls of Part, Hold and File find the
        // device's directory through this entry.
        _dirs[name] = dir;
        // Both directories exist even for a device with no relations. An empty list of holders is
        // thereby distinct from one that can't be read.
        std::filesystem::create_directories(_root + dir + "/holders");
        std::filesystem::create_directories(_root + dir + "/slaves");
        Write(_root + dir + "/dev", dev + "\n");
        std::filesystem::create_directories(_root + "/sys/dev/block");
        std::filesystem::create_directories(_root + "/sys/class/block");
        // The link targets are absolute paths inside the fixture. Creating a link that exists
        // already throws, so one tree takes each name and each device number once. A row that lays
        // the target out as a partition therefore can't add it as a disk too.
        std::filesystem::create_directory_symlink(_root + dir, _root + "/sys/dev/block/" + dev);
        std::filesystem::create_directory_symlink(_root + dir, _root + "/sys/class/block/" + name);
    }
    std::string _root;
    std::map<std::string, std::string> _dirs;
};

// A swap list with this header alone means that no swap is active. That is different from a
// missing file, which the guard has to treat as not knowing.
const char kSWAPS_HEADER[] = "Filename\tType\tSize\tUsed\tPriority\n";
// Has neither root= nor resume=, so rows that are about something else can't be refused because of
// the command line.
const char kCMDLINE[] = "BOOT_IMAGE=/vmlinuz-3.10.0 ro crashkernel=auto rhgb quiet\n";

// Base of the fixtures that need a real loop device. SetUp supplies the device, its number and
// some content; the tests then build a system around that number. The content is there to be
// compared by checksum after a refusal.
class TargetGuard : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests may use loop and dev
        // without checking them again.
        if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices)";
        loop.reset(new storagetest::LoopDevice(64 << 10));
        if (!loop->ok()) GTEST_SKIP() << "no loop device";
        struct stat st;
        ASSERT_EQ(0, stat(loop->device().c_str(), &st));
        // The same form DevText gives, computed here from a stat that was asserted, so dev can't
        // end up empty in a running test.
        dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        // Something on the device, so that a write would show.
        ASSERT_EQ(0, storagetest::Shell("printf data-on-disk > " + loop->device()));
    }

    // A fixture system whose mount table, swaps and sysfs are these texts.
    std::string Fixture(const std::string& mountinfo, const std::string& swaps = "",
                        bool with_mountinfo = true) {
        // The counter gives each call a new directory. The rows of one test therefore don't see
        // files left by the row before, such as a mount table that the current row wants to be
        // missing.
        const std::string root = dirs.path() + "/root" + std::to_string(++fixtures);
        if (with_mountinfo) {
            // The /proc line is there whatever the row adds. A row without mounts of its own thus
            // has a readable table that doesn't mention the target, while with_mountinfo = false
            // leaves the file out altogether.
            Write(root + "/proc/self/mountinfo",
                  MountLine("0:21", "/proc", "proc") + mountinfo);
        }
        Write(root + "/proc/swaps", kSWAPS_HEADER + swaps);
        Write(root + "/proc/cmdline", kCMDLINE);
        return root;
    }

    // A pointer because the device is made in SetUp, after the check for root, and not when the
    // fixture is constructed.
    std::unique_ptr<storagetest::LoopDevice> loop;
    std::string dev;
    storagetest::TempDir dirs;
    // Counts over all builders of fixture systems, those of the derived classes included; each one
    // increments it before use, so the first directory ends in 1.
    int fixtures = 0;
};

TEST_F(TargetGuard, RefusesTheRunningSystemBeforeAnythingRuns) {
    const std::string d = loop->device();
    // The registration is static and isn't undone in these tests. The path is made up and needn't
    // exist: the row for it mounts the device at /srv, which is above that directory, and expects
    // the refusal to name the directory.
    bl::BlTargetGuard::AddProtectedDirectory("/srv/wardlen-agent/log");
    // The reason is a part of the expected text, not the whole of it. Checking it shows that the
    // row was refused by the rule it is about and not by some other one.
    struct Case {
        const char* what;
        std::string mountinfo;
        std::string swaps;
        bool with_mountinfo;
        const char* reason;
    };
    // Rows with `dev` are recognised by device number. "0:99" has a foreign number and leaves the
    // source name as the one match. 259:77, 253:77 and 253:78 match neither way: they lead to the
    // target just through the sysfs tree built in the loop. The last row has no mount table, and
    // not knowing has to count as a refusal.
    std::vector<Case> cases = {
        {"mounted at /", MountLine(dev, "/", d), "", true, "system mount /"},
        {"mounted at /boot", MountLine(dev, "/boot", d), "", true, "system mount /boot"},
        {"mounted at /boot/efi", MountLine(dev, "/boot/efi", d), "", true, "system mount /boot/efi"},
        {"mounted at /usr", MountLine(dev, "/usr", d), "", true, "system mount /usr"},
        {"mounted at /var", MountLine(dev, "/var", d), "", true, "system mount /var"},
        {"found by its source name", MountLine("0:99", "/var", d), "", true, "system mount /var"},
        {"partition mounted at /", MountLine("259:77", "/", "/dev/sdz1"), "", true, "system mount /"},
        {"holder mounted at /", MountLine("253:77", "/", "/dev/mapper/vg-root"), "", true, "system mount /"},
        {"holder of a partition at /usr", MountLine("253:78", "/usr", "/dev/dm-78"), "", true, "system mount /usr"},
        {"holds the agent's log directory", MountLine(dev, "/srv", d), "", true, "file system of /srv/wardlen-agent/log"},
        {"active swap", "", d + "\tpartition\t60\t0\t-2\n", true, "active swap"},
        {"mount table unreadable", "", "", false, "mount table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = Fixture(c.mountinfo, c.swaps, c.with_mountinfo);
        // The device's partition (259:77) with its holder (253:78), and a
        // holder of the device itself (253:77).
        SysTree sys(root);
        // The same tree for all rows. Its longest chain is loopX, its partition loopXp1 (259:77),
        // and dm-78 (253:78) on that partition; a mount of 253:78 at /usr has to be followed down
        // both steps to the target.
        sys.Disk("loopX", dev);
        sys.Part("loopX", "loopXp1", "259:77", 1);
        sys.Disk("dm-78", "253:78");
        sys.Hold("loopXp1", "dm-78");
        sys.Disk("dm-77", "253:77");
        sys.Hold("loopX", "dm-77");

        // The scope has to cover both CheckTarget and Lock, as both are to see the fixture's
        // tables. It ends with the iteration, before the next row sets its own root.
        bl::BlSysRootScope scope(root);
        const uint64_t before = storagetest::Checksum(d);
        // Created before the guard is called and handed to nobody. That its list of calls is still
        // empty after Lock is the evidence that a refusal comes before the first command.
        bl::BlScriptedRunner runner;
        std::string reason;
        EXPECT_FALSE(bl::BlTargetGuard::CheckTarget(d, &reason));
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        // Locked as a recovery locks it: without an open before.
        bl::BlVolumeLinux volume(d);
        // Lock has to refuse by itself. The CheckTarget call above is a separate question and
        // leaves no result that the volume is given.
        EXPECT_FALSE(volume.Lock());
        EXPECT_TRUE(runner.Calls().empty());
        // The checksum covers the data SetUp wrote, so it would differ if the refused device had
        // been written to in a way that changes its content.
        EXPECT_EQ(before, storagetest::Checksum(d));
    }
}

TEST_F(TargetGuard, AdmitsADeviceTheSystemDoesNotUse) {
    // Mounted elsewhere, the same numbers on another device, a swap file.
    const std::string root =
        Fixture(MountLine("8:1", "/", "/dev/sda1") + MountLine(dev, "/mnt/restore", loop->device()),
                "/swapfile\tfile\t60\t0\t-2\n");
    SysTree(root).Disk("loopX", dev);
    bl::BlSysRootScope scope(root);
    EXPECT_TRUE(bl::BlTargetGuard::CheckTarget(loop->device()));
    // A link to the device resolves to it.
    const std::string link = dirs.path() + "/link";
    // The link lies outside /dev, so a name is judged by the device it leads to and not by the
    // directory it is in.
    ASSERT_EQ(0, symlink(loop->device().c_str(), link.c_str()));
    EXPECT_TRUE(bl::BlTargetGuard::CheckTarget(link));
}

TEST_F(TargetGuard, RefusesNamesThatAreNoBlockDevice) {
    const std::string root = Fixture("");
    bl::BlSysRootScope scope(root);
    const std::string to_file = dirs.path() + "/to-file";
    ASSERT_EQ(0, symlink("/etc/passwd", to_file.c_str()));
    const std::string regular = dirs.path() + "/image";
    Write(regular, "not a device");
    // substr(5) cuts "/dev/" off, so /dev/loop3 gives "/dev/../dev/loop3", which reaches the real
    // device but through "..". The name with the leading dash could be taken for an option by a
    // command. /dev/null exists but is a character device, and the last two entries end at regular
    // files, one through a link.
    const std::string names[] = {"",
                                 "-" + loop->device(),
                                 "/dev/../dev/" + loop->device().substr(5),
                                 "../" + loop->device(),
                                 "/dev/wardlen-no-such-device",
                                 "/dev/null",
                                 "/etc/passwd",
                                 to_file,
                                 regular};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        bl::BlScriptedRunner runner;
        EXPECT_FALSE(bl::BlTargetGuard::CheckTarget(name));
        // A volume can be constructed from any of these names, the empty one included; the refusal
        // comes from Lock.
        bl::BlVolumeLinux volume(name);
        EXPECT_FALSE(volume.Lock());
        EXPECT_TRUE(runner.Calls().empty());
    }
}

// What a fixture system holds besides the device itself: its tables, as
// texts, and whatever a row adds to its sysfs tree and udev database.
struct Env {
    std::string root;
    std::string name;  // the loop device's kernel name
    std::string dev;   // and its number
    // Borrowed: it points at a local of System and is valid just while the setup runs.
    SysTree* sys;
    // Added after the /proc line that System writes, so a row appends to it and needn't supply a
    // full table.
    std::string mountinfo;
    // Left empty, no /etc/fstab is written at all, and the target can still be admitted.
    std::string fstab;
    std::string cmdline = kCMDLINE;
    // False leaves out /proc/swaps, which stands for a list that can't be read; cmdline_readable
    // does the same for the command line.
    bool swaps = true;
    bool cmdline_readable = true;

    // The device as a disk of its own.
    void AsDisk() { sys->Disk(name, dev); }
    void Udev(const std::string& devno, const std::string& lines) {
        // The file is named after the number, for example b8:224. A second call for the same
        // number replaces the first, so all lines of a device go into one call. Lines with "E:"
        // are properties and those with "S:" are link names relative to /dev.
        Write(root + "/run/udev/data/b" + devno, lines);
    }
    // The older layout: one file per device, named after its sysfs path.
    void OldUdev(const std::string& kernel_name, const std::string& lines) {
        // The doubled backslashes put the four characters \x2f into the file name, each standing
        // for a slash. For sdwq the name spells /devices/virtual/block/sdwq, which is the
        // directory Disk() uses. A partition lies one level deeper, so this helper fits devices
        // added with Disk.
        Write(root + "/dev/.udev/db/\\x2fdevices\\x2fvirtual\\x2fblock\\x2f" + kernel_name, lines);
    }
    void Link(const std::string& link, const std::string& target) {
        std::filesystem::create_directories(root + link.substr(0, link.rfind('/')));
        // The target is stored as given. "../../loop3" in /dev/disk/by-uuid thus names /dev/loop3
        // under the fixture's root, where no such node is made; what the link offers is the name
        // it ends in.
        std::filesystem::create_symlink(target, root + link);
    }
    // The device as partition 1 of the disk "sdwq" (8:224), whose partition
    // 2 (8:226) is mounted at "/"; the device's type is in the udev database.
    void OnSystemDisk(const std::string& udev_lines) {
        sys->Disk("sdwq", "8:224");
        // The target's number is taken by this partition, so a row that calls this doesn't call
        // AsDisk as well. The target's sysfs name is then sdwq1, while `name` keeps a value the
        // tree doesn't know.
        sys->Part("sdwq", "sdwq1", dev, 1);
        sys->Part("sdwq", "sdwq2", "8:226", 2);
        mountinfo += MountLine("8:226", "/", "/dev/sdwq2");
        // With no lines there is no udev entry, and the type would have to come from the partition
        // table of sdwq. One row uses this to show that an unknown type is refused.
        if (!udev_lines.empty()) Udev(dev, udev_lines);
    }
    // "sdwq" (8:224) holds "/" on its partition 2 and carries `identity`:
    // a line of its sysfs device/wwid file or of its udev entry.
    void SystemDiskWith(const std::string& wwid, const std::string& udev_lines) {
        // Lays out the other disk and leaves the target alone; the row adds the target with AsDisk
        // and gives it an equal or a different identity. The two share no number and no holder, so
        // the identity is the one thing that can connect them.
        sys->Disk("sdwq", "8:224");
        sys->Part("sdwq", "sdwq2", "8:226", 2);
        mountinfo += MountLine("8:226", "/", "/dev/sdwq2");
        if (!wwid.empty()) sys->File("sdwq", "device/wwid", wwid + "\n");
        if (!udev_lines.empty()) Udev("8:224", udev_lines);
    }
};

// Fixture for rows that describe a whole system in a function, where Fixture() takes just the
// mount table and the swap list as texts.
class TargetGuardTables : public TargetGuard {
protected:
    typedef std::function<void(Env&)> Setup;

    // Builds the fixture system of one row and points the system paths at it.
    std::unique_ptr<bl::BlSysRootScope> System(const Setup& setup) {
        Env env;
        env.root = dirs.path() + "/system" + std::to_string(++fixtures);
        env.name = "loopX";
        env.dev = dev;
        SysTree sys(env.root);
        env.sys = &sys;
        // Has to come before the writes below, as it decides what the files contain and which of
        // them exist.
        setup(env);
        Write(env.root + "/proc/self/mountinfo", MountLine("0:21", "/proc", "proc") + env.mountinfo);
        if (env.swaps) Write(env.root + "/proc/swaps", kSWAPS_HEADER);
        if (env.cmdline_readable) Write(env.root + "/proc/cmdline", env.cmdline);
        // The comment line in front makes every row with an fstab also a check that comments are
        // passed over.
        if (!env.fstab.empty()) Write(env.root + "/etc/fstab", "# /etc/fstab\n" + env.fstab);
        return std::unique_ptr<bl::BlSysRootScope>(new bl::BlSysRootScope(env.root));
    }
};

TEST_F(TargetGuardTables, RefusesWhatTheSystemNeedsEvenWhenNotMounted) {
    const std::string d = loop->device();
    bl::BlTargetGuard::AddProtectedDirectory("/srv/wardlen-agent/log");
    // A second real block device, needed by the row in which the target is a loop device over a
    // device that holds "/".
    storagetest::LoopDevice other(64 << 10);
    ASSERT_TRUE(other.ok());
    const std::string other_dev = DevText(other.device());
    // Both prefixes end at "ID_PART_ENTRY_TYPE=", so a row appends the type and the line's end,
    // and further properties after that if it needs them.
    const std::string gpt = "E:ID_PART_ENTRY_SCHEME=gpt\nE:ID_PART_ENTRY_TYPE=";
    const std::string dos = "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=";
    struct Case {
        const char* what;
        Setup setup;
        std::string reason;
    };
    // The setups capture the locals by reference; that holds because they run in the loop below,
    // while those locals still exist. None of the fstab rows puts the target in the mount table,
    // so the tables themselves have to lead to it, with noauto and automount entries counted as
    // well. The final rows take away something the guard has to read and expect a refusal for
    // that.
    const std::vector<Case> cases = {
        {"fstab: / by its node",
         [&](Env& e) { e.AsDisk(); e.fstab = d + " / ext4 defaults 1 1\n"; }, "holds / of /etc/fstab"},
        {"fstab: noauto /boot by UUID, through the by-uuid link",
         [&](Env& e) {
             // The link has the UUID in lower case and fstab has it in upper case, so the row also
             // needs a comparison that ignores case. No udev entry exists here.
             e.AsDisk();
             e.Link("/dev/disk/by-uuid/4f1c-77aa", "../../" + d.substr(5));
             e.fstab = "UUID=4F1C-77AA /boot ext4 noauto 1 2\n";
         },
         "holds /boot of /etc/fstab"},
        {"fstab: automount /boot/efi by LABEL, from the udev database",
         [&](Env& e) {
             // The label has a space. ID_FS_LABEL has an underscore in its place and wouldn't
             // match; ID_FS_LABEL_ENC writes the space as \x20 and fstab writes it as \040. Both
             // have to be decoded to "EFI SYS" before they are equal.
             e.AsDisk();
             e.Udev(e.dev, "E:ID_FS_LABEL=EFI_SYS\nE:ID_FS_LABEL_ENC=EFI\\x20SYS\n");
             e.fstab = "LABEL=EFI\\040SYS /boot/efi vfat x-systemd.automount,noauto 0 0\n";
         },
         "holds /boot/efi of /etc/fstab"},
        {"fstab: /usr on a partition of it by PARTUUID",
         [&](Env& e) {
             // The entry belongs to the partition 259:90 and the target is the whole disk. Writing
             // to the disk would destroy the partition, so what a partition is needed for counts
             // for its disk.
             e.AsDisk();
             e.sys->Part(e.name, "loopXp1", "259:90", 1);
             e.Udev("259:90", "E:ID_PART_ENTRY_UUID=0b4e2f5a-01\n");
             e.fstab = "PARTUUID=0B4E2F5A-01 /usr xfs defaults 0 0\n";
         },
         "holds /usr of /etc/fstab"},
        {"fstab: /var by a by-id name only the udev database knows",
         [&](Env& e) {
             // No link is made under /dev, so the name is found just in the "S:" line, which lacks
             // the "/dev/" that fstab has. "disk/by-id/wwn-..." has to be completed before the two
             // compare equal.
             e.AsDisk();
             e.Udev(e.dev, "S:disk/by-id/wwn-0x5000c500a1b2c3d4\nE:ID_WWN=0x5000c500a1b2c3d4\n");
             e.fstab = "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4 /var xfs defaults 0 0\n";
         },
         "holds /var of /etc/fstab"},
        {"fstab: the mount point of the agent's log directory",
         [&](Env& e) { e.AsDisk(); e.fstab = d + " /srv ext4 noauto 0 0\n"; }, "holds /srv of /etc/fstab"},
        {"command line: root=UUID=",
         [&](Env& e) {
             // The same link as for fstab, now reached from root=. The two rows after this one
             // name the device by number and by a bare name such as "loop3", which are other forms
             // the parameter may have.
             e.AsDisk();
             e.Link("/dev/disk/by-uuid/4f1c-77aa", "../../" + d.substr(5));
             e.cmdline = "ro root=UUID=4f1c-77aa quiet\n";
         },
         "root device of the kernel command line"},
        {"command line: resume=major:minor",
         [&](Env& e) { e.AsDisk(); e.cmdline = "ro resume=" + e.dev + "\n"; },
         "resume device of the kernel command line"},
        {"command line: root= a bare name",
         [&](Env& e) { e.AsDisk(); e.cmdline = "root=" + d.substr(5) + " ro\n"; },
         "root device of the kernel command line"},
        {"GPT EFI system partition",
         [&](Env& e) { e.OnSystemDisk(gpt + "C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"); },
         "EFI system partition of the disk sdwq, which holds the mount /"},
        {"GPT BIOS boot partition",
         [&](Env& e) { e.OnSystemDisk(gpt + "21686148-6449-6e6f-744e-656564454649\n"); },
         "BIOS boot partition"},
        {"GPT PReP partition",
         [&](Env& e) { e.OnSystemDisk(gpt + "9e1a2d38-c612-4316-aa26-8b49521e5a8b\n"); },
         "PReP boot partition"},
        {"msdos EFI system partition",
         [&](Env& e) { e.OnSystemDisk(dos + "0xef\n"); }, "EFI system partition"},
        {"msdos PReP partition", [&](Env& e) { e.OnSystemDisk(dos + "0x41\n"); }, "PReP boot partition"},
        {"msdos partition flagged bootable",
         [&](Env& e) { e.OnSystemDisk(dos + "0x83\nE:ID_PART_ENTRY_FLAGS=0x80\n"); }, "bootable (active)"},
        {"msdos extended partition whose logical partition is mounted",
         [&](Env& e) {
             // The target is the extended partition and is itself not mounted. sdwq5 lies beside
             // it in sysfs and not inside it, so the directories don't show the connection; it
             // follows from the target's type and from sdwq5 having a logical partition's number,
             // 5.
             e.OnSystemDisk(dos + "0x5\n");
             e.sys->Part("sdwq", "sdwq5", "8:229", 5);
             e.mountinfo += MountLine("8:229", "/home", "/dev/sdwq5");
         },
         "extended partition of the disk sdwq (which holds the mount /) whose logical partition sdwq5 is in use"},
        {"partition on the system disk whose type cannot be read",
         [&](Env& e) { e.OnSystemDisk(""); }, "partition table of sdwq"},
        {"another path to the system disk: WWID",
         [&](Env& e) {
             // The usual picture of a disk reached over two paths: two kernel names and numbers,
             // one WWID. Overwriting the target would overwrite sdwq, whose partition 2 is mounted
             // at "/".
             e.AsDisk();
             e.sys->File(e.name, "device/wwid", "naa.600a0b80001234560000abcd\n");
             e.SystemDiskWith("naa.600a0b80001234560000abcd", "");
         },
         "same storage (WWID naa.600a0b80001234560000abcd) as sdwq, which holds the mount /"},
        {"another path to the system disk: udev ID_WWN",
         [&](Env& e) {
             // No wwid file on either side here, so the udev property has to be enough. The
             // ID_SERIAL row after it does the same with neither WWID nor ID_WWN.
             e.AsDisk();
             e.Udev(e.dev, "E:ID_WWN=0x5000c500a1b2c3d4\n");
             e.SystemDiskWith("", "E:ID_WWN=0x5000c500a1b2c3d4\n");
         },
         "same storage (ID_WWN 0x5000c500a1b2c3d4)"},
        {"another path to the system disk: udev ID_SERIAL",
         [&](Env& e) {
             e.AsDisk();
             e.Udev(e.dev, "E:ID_SERIAL=ST4000NM0033_Z1Z2Z3Z4\n");
             e.SystemDiskWith("", "E:ID_SERIAL=ST4000NM0033_Z1Z2Z3Z4\n");
         },
         "same storage (ID_SERIAL ST4000NM0033_Z1Z2Z3Z4)"},
        {"another path to the system disk: ID_SERIAL in the older udev database",
         [&](Env& e) {
             e.AsDisk();
             // Neither disk has an entry in /run/udev/data in this row, which leaves the older
             // files as the one source of the serial number.
             e.OldUdev(e.name, "N:" + e.name + "\nE:ID_SERIAL=ST4000NM0033_Z1Z2Z3Z4\n");
             e.SystemDiskWith("", "");
             e.OldUdev("sdwq", "N:sdwq\nE:ID_SERIAL=ST4000NM0033_Z1Z2Z3Z4\n");
         },
         "same storage (ID_SERIAL ST4000NM0033_Z1Z2Z3Z4)"},
        {"a loop device over the system's block device",
         [&](Env& e) {
             e.AsDisk();
             // The chain to follow is the target, its backing file, the number of that device
             // node, and the mount table. The backing name is that of a real node, so its number
             // can be taken from the node and compared with other_dev.
             e.sys->File(e.name, "loop/backing_file", other.device() + "\n");
             e.sys->Disk("loopY", other_dev);
             e.mountinfo += MountLine(other_dev, "/", other.device());
         },
         "is backed by /dev/"},
        {"swap list unreadable", [&](Env& e) { e.AsDisk(); e.swaps = false; }, "swap list cannot be read"},
        {"kernel command line unreadable",
         [&](Env& e) { e.AsDisk(); e.cmdline_readable = false; }, "kernel command line cannot be read"},
        {"no sysfs entry", [&](Env&) {}, "sysfs entry of " + dev + " cannot be read"},
        {"a holder's sysfs entry unreadable",
         [&](Env& e) { e.AsDisk(); e.sys->File(e.name, "holders/dm-91", ""); },
         "sysfs entry of dm-91 cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held in a variable until the end of the iteration, so that Lock sees the same fixture as
        // CheckTarget.
        std::unique_ptr<bl::BlSysRootScope> scope = System(c.setup);
        const uint64_t before = storagetest::Checksum(d);
        bl::BlScriptedRunner runner;
        std::string reason;
        EXPECT_FALSE(bl::BlTargetGuard::CheckTarget(d, &reason));
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        bl::BlVolumeLinux volume(d);
        EXPECT_FALSE(volume.Lock());
        EXPECT_TRUE(runner.Calls().empty());
        EXPECT_EQ(before, storagetest::Checksum(d));
    }
}

// The counterpart of the refusals: several rows differ from a refused one in a single fact, which
// shows that this fact is what the rule depends on.
TEST_F(TargetGuardTables, AdmitsWhatTheSystemDoesNotNeed) {
    const std::string d = loop->device();
    const std::string gpt = "E:ID_PART_ENTRY_SCHEME=gpt\nE:ID_PART_ENTRY_TYPE=";
    struct Case {
        const char* what;
        Setup setup;
    };
    const std::vector<Case> cases = {
        {"fstab and command line name it nowhere protected, or name nothing here",
         [&](Env& e) {
             e.AsDisk();
             // Three kinds of entries that must not refuse: a UUID that nothing here has, although
             // it is for "/"; the target itself at a directory that isn't protected; and entries
             // for /var and /tmp whose sources are no block devices.
             e.fstab = "UUID=0000-dead / ext4 defaults 1 1\n" + d + " /mnt/data ext4 noauto 0 0\n" +
                       "server:/export /var nfs defaults 0 0\ntmpfs /tmp tmpfs defaults 0 0\n";
             // Both parameters name something that can't be found. Unlike an unreadable command
             // line, this is no reason to refuse.
             e.cmdline = "root=UUID=0000-dead resume=/dev/wardlen-none ro\n";
         }},
        {"a data partition of the system disk",
         [&](Env& e) { e.OnSystemDisk(gpt + "0fc63daf-8483-4772-8e79-3d69d8477de4\n"); }},
        {"an extended partition whose logical partitions are unused",
         [&](Env& e) {
             // The same layout as in the refused row but without the mount of sdwq5. The extended
             // partition is thus refused for what is in use inside it and not for its type.
             e.OnSystemDisk("E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0x5\n");
             e.sys->Part("sdwq", "sdwq5", "8:229", 5);
         }},
        {"an EFI system partition of a disk the system does not use",
         [&](Env& e) {
             // sdwr carries no mount, so its EFI system partition boots nothing of this system.
             // The type, written in upper case in the refused row and in lower case here, counts
             // just on a disk that is in use by the system.
             e.sys->Disk("sdwr", "8:240");
             e.sys->Part("sdwr", "sdwr1", e.dev, 1);
             e.Udev(e.dev, gpt + "c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n");
         }},
        {"a disk of another identity",
         [&](Env& e) {
             e.AsDisk();
             // Both disks have both kinds of identity and differ in each. The WWIDs are equal up
             // to their last four digits, so comparing a beginning wouldn't be enough to tell them
             // apart.
             e.sys->File(e.name, "device/wwid", "naa.600a0b80001234560000ffff\n");
             e.Udev(e.dev, "E:ID_SERIAL=OTHER\n");
             e.SystemDiskWith("naa.600a0b80001234560000abcd", "E:ID_SERIAL=SYSTEM\n");
         }},
        {"a database file of another device whose name ends like this one's",
         [&](Env& e) {
             e.AsDisk();
             // The file is for "xloopX", which ends in "loopX". If the name were matched by its
             // ending, the target would get the serial SYSTEM, equal to that of sdwq, and would be
             // refused.
             e.OldUdev("x" + e.name, "E:ID_SERIAL=SYSTEM\n");
             e.SystemDiskWith("", "");
             e.OldUdev("sdwq", "E:ID_SERIAL=SYSTEM\n");
         }},
        {"a loop device over an image file",
         [&](Env& e) {
             e.AsDisk();
             // The backing name leads to a regular file, not to a block device. The mounted sdwq2
             // has no sysfs entry in this row, and that isn't held against the target, which has
             // one.
             e.sys->File(e.name, "loop/backing_file", loop->image() + "\n");
             e.mountinfo += MountLine("8:226", "/", "/dev/sdwq2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<bl::BlSysRootScope> scope = System(c.setup);
        std::string reason;
        // The reason is printed on failure, as it names the rule that refused a device it
        // shouldn't have.
        EXPECT_TRUE(bl::BlTargetGuard::CheckTarget(d, &reason)) << reason;
    }
}

// A swap file on a file system of the device: the file lives on a real
// file system of the loop device, mounted in a namespace of this test's own;
// the swap list names it.
TEST_F(TargetGuard, RefusesADeviceHoldingActiveSwapFile) {
    storagetest::LoopDevice disk(8 << 20);
    ASSERT_TRUE(disk.ok());
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + disk.device() + " >/dev/null 2>&1"));
    // The mount below is a real one. In a mount namespace of its own it doesn't show up in the
    // host's, and it goes away with the namespace if the test stops early.
    ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
    const std::string mnt = dirs.path() + "/mnt";
    ASSERT_EQ(0, storagetest::Shell("mkdir -p " + mnt + " && mount " + disk.device() + " " + mnt));
    // An ordinary file of 4096 zero bytes. It isn't turned on as swap; what makes it active for
    // the guard is the fixture's swap list.
    Write(mnt + "/swapfile", std::string(4096, 0));
    // The fixture's mount table doesn't mention this mount, so the table can't connect the swap
    // file with the disk. The connection has to come from the file itself, by the device its file
    // system is on.
    const std::string root = Fixture("", mnt + "/swapfile\tfile\t4\t0\t-2\n");
    SysTree(root).Disk("loopZ", DevText(disk.device()));
    {
        // In a block of its own, so the system paths are back to normal before the unmount.
        bl::BlSysRootScope scope(root);
        std::string reason;
        EXPECT_FALSE(bl::BlTargetGuard::CheckTarget(disk.device(), &reason));
        EXPECT_NE(std::string::npos, reason.find("holds active swap " + mnt + "/swapfile")) << reason;
    }
    // Has to come before the directory is cleaned up and the loop device is released, both of
    // which happen when the test ends.
    EXPECT_EQ(0, storagetest::Shell("umount " + mnt));
}

// A loop device as the kernel keeps it: over a device node that has since
// been removed (its backing name then reads "<name> (deleted)"), or over a
// regular file that is merely named so. The node is of the fixture's loop
// device, which the fixture's mount table puts at /boot.
class BackingLoop {
public:
    explicit BackingLoop(const std::string& backing) {
        std::string out;
        // losetup picks a free device and prints its name, which is the sole way to learn it. If
        // it fails, the name stays empty, so callers assert that it isn't before they use it.
        if (storagetest::Shell("losetup -f --show '" + backing + "'", &out) == 0) {
            while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
            _device = out;
        }
    }
    ~BackingLoop() {
        // Detaches just what the constructor attached; after a failed attach there is nothing to
        // undo.
        if (!_device.empty()) storagetest::Shell("losetup -d " + _device);
    }
    const std::string& device() const { return _device; }
    // The part after the last slash, such as "loop7" for /dev/loop7, which is the name sysfs has
    // for it.
    std::string name() const { return _device.substr(_device.rfind('/') + 1); }

private:
    std::string _device;
};

TEST_F(TargetGuardTables, LoopDevicesAreJudgedByWhatTheKernelSaysTheyAreOver) {
    const std::string node = dirs.path() + "/boot-node";
    struct stat st;
    ASSERT_EQ(0, stat(loop->device().c_str(), &st));
    // A second node for the fixture's own loop device. Opening it opens that device, whatever the
    // node is called.
    ASSERT_EQ(0, mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev));
    BackingLoop over_node(node);
    ASSERT_FALSE(over_node.device().empty());
    // The order matters: losetup needs the node to open it. Afterwards the loop device keeps the
    // opened device and the name is no longer needed, which is the state the test is about.
    ASSERT_EQ(0, unlink(node.c_str()));
    // A real file whose name ends the way the kernel marks a removed one.
    const std::string named = dirs.path() + "/image (deleted)";
    Write(named, std::string(64 << 10, 'x'));
    BackingLoop over_file(named);
    ASSERT_FALSE(over_file.device().empty());
    struct Case {
        const char* what;
        const BackingLoop* target;
        std::string backing_text;
        bool admitted;
    };
    // Both texts end in " (deleted)", so the text can't decide. The first target is over the
    // device mounted at /boot and has to be refused; the second is over a plain file and has to be
    // admitted.
    const Case cases[] = {
        {"over the removed node of the /boot device", &over_node, node + " (deleted)", false},
        {"over a file named as removed", &over_file, named, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<bl::BlSysRootScope> scope = System([&](Env& e) {
            // The fixture's own device is laid out as well, because the mount at /boot is that
            // device's and the first target has to be traced to it.
            e.AsDisk();
            e.mountinfo += MountLine(e.dev, "/boot", loop->device());
            // The target's real name and number are used, since the device handed to the guard is
            // a real one and its sysfs entry is looked up by that number.
            e.sys->Disk(c.target->name(), DevText(c.target->device()));
            e.sys->File(c.target->name(), "loop/backing_file", c.backing_text + "\n");
        });
        std::string reason;
        EXPECT_EQ(c.admitted, bl::BlTargetGuard::CheckTarget(c.target->device(), &reason)) << reason;
        if (!c.admitted) {
            EXPECT_NE(std::string::npos, reason.find("system mount /boot")) << reason;
        }
    }
}

// The partition types as the disk's own table has them: partitioned loop
// devices, the real sysfs, and a mount table that puts one partition at "/".
class TargetGuardOnDisk : public TargetGuard {
protected:
    // The fixture's /sys is a link to the real one. A SysTree must not be used with such a root,
    // as its writes would go through the link. There is no udev database in this root either,
    // which leaves the table on the disk to supply the types.
    std::string System(const std::string& mountinfo) {
        const std::string root = dirs.path() + "/disk" + std::to_string(++fixtures);
        Write(root + "/proc/self/mountinfo", MountLine("0:21", "/proc", "proc") + mountinfo);
        Write(root + "/proc/swaps", kSWAPS_HEADER);
        Write(root + "/proc/cmdline", kCMDLINE);
        std::filesystem::create_directory_symlink("/sys", root + "/sys");
        return root;
    }
    // Uses the node's real number, so the made-up mount table fits what the real sysfs says about
    // the partitions.
    std::string At(const std::string& node, const std::string& mount_point) {
        return MountLine(DevText(node), mount_point, node);
    }
    bool Check(const std::string& root, const std::string& node, std::string* reason) {
        // The scope lasts for this one call, so the parted commands between two checks run with
        // the normal system paths.
        bl::BlSysRootScope scope(root);
        return bl::BlTargetGuard::CheckTarget(node, reason);
    }
};

TEST_F(TargetGuardOnDisk, GptSystemPartitions) {
    storagetest::LoopDevice disk(8 << 20, "gpt");
    ASSERT_TRUE(disk.ok());
    const std::string d = disk.device();
    // The partition that comes with the device is replaced by two: number 1, whose flags the test
    // changes, and number 2, which takes the place of the root file system.
    ASSERT_EQ(0, storagetest::Shell("parted -s " + d + " rm 1 mkpart esp 1MiB 3MiB mkpart root 3MiB 100% "
                                    "set 1 esp on >/dev/null 2>&1"));
    const std::string p1 = disk.Partition(1);
    const std::string p2 = disk.Partition(2);
    ASSERT_FALSE(p2.empty());
    // One fixture serves for all the flag changes, because they alter the disk and not the mount
    // table. A changed answer thus shows that the type is read from the disk anew at each check.
    const std::string root = System(At(p2, "/"));
    std::string reason;
    EXPECT_FALSE(Check(root, p1, &reason));
    EXPECT_NE(std::string::npos, reason.find("EFI system partition of the disk " + d.substr(5))) << reason;
    ASSERT_EQ(0, storagetest::Shell("parted -s " + d + " set 1 esp off set 1 bios_grub on >/dev/null 2>&1"));
    EXPECT_FALSE(Check(root, p1, &reason));
    EXPECT_NE(std::string::npos, reason.find("BIOS boot partition")) << reason;
    ASSERT_EQ(0, storagetest::Shell("parted -s " + d + " set 1 bios_grub off >/dev/null 2>&1"));
    // With the flags gone, partition 1 is a data partition on the system's disk, and being a
    // neighbour of "/" isn't enough to refuse it.
    EXPECT_TRUE(Check(root, p1, &reason)) << reason;
    // The same partition on a disk the system does not use.
    ASSERT_EQ(0, storagetest::Shell("parted -s " + d + " set 1 esp on >/dev/null 2>&1"));
    // The flag is back and just the mount at "/" is missing, so this answer differs from the first
    // check by that one fact.
    EXPECT_TRUE(Check(System(""), p1, &reason)) << reason;
}

TEST_F(TargetGuardOnDisk, MsdosBootFlagAndExtendedPartition) {
    storagetest::LoopDevice disk(16 << 20, "msdos");
    ASSERT_TRUE(disk.ok());
    const std::string d = disk.device();
    // On an msdos table the logical partitions count from 5 whatever the number of primary ones.
    // The result is 1 (primary, bootable), 2 (extended), 5 and 6 (logical).
    ASSERT_EQ(0, storagetest::Shell("parted -s " + d + " rm 1 mkpart primary 1MiB 3MiB mkpart extended 3MiB 100% "
                                    "mkpart logical 4MiB 8MiB mkpart logical 9MiB 15MiB set 1 boot on "
                                    ">/dev/null 2>&1"));
    const std::string p1 = disk.Partition(1);
    const std::string p2 = disk.Partition(2);
    const std::string p5 = disk.Partition(5);
    const std::string p6 = disk.Partition(6);
    ASSERT_FALSE(p6.empty());
    std::string reason;
    // "/" on a logical partition: the bootable partition and the extended
    // one are refused, an unused logical partition is not.
    const std::string root_on_logical = System(At(p6, "/"));
    EXPECT_FALSE(Check(root_on_logical, p1, &reason));
    EXPECT_NE(std::string::npos, reason.find("bootable (active) partition")) << reason;
    EXPECT_FALSE(Check(root_on_logical, p2, &reason));
    EXPECT_NE(std::string::npos, reason.find("logical partition " + p6.substr(5) + " is in use")) << reason;
    EXPECT_TRUE(Check(root_on_logical, p5, &reason)) << reason;
    // "/" on the primary partition: the extended one goes as long as no
    // logical partition is used.
    EXPECT_TRUE(Check(System(At(p1, "/")), p2, &reason)) << reason;
    // Just the added /home on p5 differs from the check before. "/" on p1 makes the disk the
    // system's, and then a mount on a logical partition is enough to refuse p2.
    EXPECT_FALSE(Check(System(At(p1, "/") + At(p5, "/home")), p2, &reason));
    EXPECT_NE(std::string::npos, reason.find("logical partition " + p5.substr(5) + " is in use")) << reason;
}

}  // namespace

namespace {

// Mount points: never a system directory, through whatever name, nor one
// that would hide a protected directory.
TEST(TargetGuardMountPoints, RefusesSystemDirectoriesByWhatTheyAre) {
    storagetest::TempDir dir;
    // The directory is registered but not created, so it has to be protected by its path alone.
    bl::BlTargetGuard::AddProtectedDirectory(dir.path() + "/agent/log");
    ASSERT_EQ(0, symlink("/var", (dir.path() + "/var-link").c_str()));
    ASSERT_EQ(0, symlink("/", (dir.path() + "/root-link").c_str()));
    // As /var/run and /lib are on many systems; made here so the host's
    // own layout does not matter.
    ASSERT_EQ(0, symlink("/run", (dir.path() + "/var-run").c_str()));
    ASSERT_EQ(0, symlink("/usr/lib", (dir.path() + "/lib").c_str()));
    // A link back to the directory itself. A path through it is longer but ends in the same place,
    // so it tests resolving links where the result is admissible.
    ASSERT_EQ(0, symlink(dir.path().c_str(), (dir.path() + "/self").c_str()));
    ASSERT_EQ(0, symlink((dir.path() + "/nowhere").c_str(), (dir.path() + "/dangling").c_str()));
    ASSERT_EQ(0, mkdir((dir.path() + "/deep").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir.path() + "/deep/er").c_str(), 0755));
    ASSERT_EQ(0, symlink((dir.path() + "/deep/er").c_str(), (dir.path() + "/down").c_str()));
    struct Case {
        std::string dir;
        bool admitted;
    };
    // The rows with ".." show why text alone won't do. Cut as text, down/../../agent leaves the
    // scratch directory; the kernel goes to deep/er first and two steps up from there, and so
    // reaches agent. Even data/../data, which ends where it starts, is refused. "." and trailing
    // slashes are accepted. agent/log2 begins with the protected agent/log but is another
    // directory. /var is refused while /var/lib/mysql below it is not.
    const Case cases[] = {
        {"/", false},
        {"/boot/", false},
        {"/boot/efi", false},
        {"/usr", false},
        {"/proc", false},
        {"/etc", false},
        {"/usr/../var", false},
        {dir.path() + "/var-link", false},
        {dir.path() + "/root-link", false},
        {dir.path() + "/agent", false},  // would hide the protected log directory
        {dir.path() + "/agent/log", false},
        {"relative", false},
        {"", false},
        // The kernel takes ".." after the link before it: /run/../usr.
        {dir.path() + "/var-run/../usr", false},
        {dir.path() + "/var-run/../var-run/..", false},
        {dir.path() + "/down/../../agent", false},
        {dir.path() + "/data/../data", false},
        // Below the system's own trees, through a link too.
        {"/usr/lib", false},
        {"/usr/bin", false},
        {dir.path() + "/lib", false},
        {dir.path() + "/lib/new/dir", false},
        {"/boot/grub2", false},
        {"/etc/ssh", false},
        {"/dev/pts", false},
        {"/dev/shm", false},
        {"/sys/fs/cgroup", false},
        {"/run/systemd", false},
        {"/run/media/user/stick", false},
        {dir.path() + "/var-run/media/x", false},
        // A link to nowhere: a later mkdir would make its target.
        {dir.path() + "/dangling", false},
        {dir.path() + "/dangling/data", false},
        {dir.path() + "/data", true},
        {dir.path() + "/missing/data", true},
        {dir.path() + "/agent/log2", true},
        {dir.path() + "/self/data", true},
        {dir.path() + "/./data/", true},
        {"/mnt/backup", true},
        {"/data", true},
        {"/srv/pool/1", true},
        {"/home/someone", true},
        {"/var/lib/mysql", true},
    };
    for (const Case& c : cases) {
        std::string reason;
        std::string checked;
        EXPECT_EQ(c.admitted, bl::BlTargetGuard::CheckMountPoint(c.dir, &reason, &checked)) << c.dir;
        // The two outputs exclude each other: a refusal gives a reason and no path, an admission a
        // path and no reason. Both strings are new in each round, so nothing is left over from the
        // row before.
        EXPECT_EQ(c.admitted, reason.empty()) << c.dir << ": " << reason;
        EXPECT_EQ(c.admitted, !checked.empty()) << c.dir;
    }
    // What is handed on is the directory the kernel reaches, links resolved.
    std::string checked;
    // The reason may be null. The last two components don't exist yet, and they are still part of
    // the result, appended to the part that could be resolved.
    ASSERT_TRUE(bl::BlTargetGuard::CheckMountPoint(dir.path() + "/self/./missing/data/", nullptr, &checked));
    EXPECT_EQ(dir.path() + "/missing/data", checked);
    ASSERT_TRUE(bl::BlTargetGuard::CheckMountPoint(dir.path() + "/down", nullptr, &checked));
    EXPECT_EQ(dir.path() + "/deep/er", checked);
}

// Taking a mount away covers nothing: below /run/media, where removable
// media are mounted, it is admitted though a mount there is not. Everywhere
// else the rules are those of a mount.
TEST(TargetGuardMountPoints, TakingAMountAwayFromRemovableMediaIsAdmitted) {
    storagetest::TempDir dir;
    ASSERT_EQ(0, symlink("/run", (dir.path() + "/var-run").c_str()));
    // Only what lies below /run/media gets the exception; /run/media itself doesn't, with or
    // without a slash at its end. The row with ".." begins like an admitted path but leads to
    // /run/systemd. /mnt/backup is a plain mount point and is admitted as it would be for a mount.
    const struct {
        std::string dir;
        bool unmount;
    } cases[] = {
        {"/run/media/user/stick", true},
        {"/run/media/user", true},
        {dir.path() + "/var-run/media/x", true},
        {"/run/media", false},
        {"/run/media/", false},
        {"/run/media/../systemd", false},
        {"/run/user/1000", false},
        {"/run", false},
        {"/", false},
        {"/usr/lib", false},
        {"/etc/ssh", false},
        {"relative/run/media/x", false},
        {"/mnt/backup", true},
    };
    for (const auto& c : cases) {
        std::string reason;
        std::string checked;
        EXPECT_EQ(c.unmount, bl::BlTargetGuard::CheckUnmountPoint(c.dir, &reason, &checked)) << c.dir;
        EXPECT_EQ(c.unmount, reason.empty()) << c.dir << ": " << reason;
        EXPECT_EQ(c.unmount, !checked.empty()) << c.dir;
    }
    std::string checked;
    // The result names the place under /run and not the link, and the trailing slash is gone, so a
    // caller acts on the directory that was judged.
    ASSERT_TRUE(bl::BlTargetGuard::CheckUnmountPoint(dir.path() + "/var-run/media/x/", nullptr, &checked));
    EXPECT_EQ("/run/media/x", checked);
    // The first row's directory again, now for mounting: the two checks differ on the same path.
    EXPECT_FALSE(bl::BlTargetGuard::CheckMountPoint("/run/media/user/stick"));
}

// A mount over a directory where another file system is mounted now would
// hide that one (a pool over a mounted /home hides the users' files); only
// the source's own file system may be there already (a retry).
TEST(TargetGuardMountPoints, RefusesTheMountPointOfAnotherFileSystem) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)";
    storagetest::LoopDevice mine(8 << 20);
    storagetest::LoopDevice theirs(8 << 20);
    if (!mine.ok() || !theirs.ok()) GTEST_SKIP() << "no loop device";
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + theirs.device() + " >/dev/null 2>&1"));
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + mine.device() + " >/dev/null 2>&1"));
    // Before the first mount, so that none of them reaches the host's namespace. No fixture root
    // is set in this test; the guard reads the mounts that are really there.
    ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
    storagetest::TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string retry = dir.path() + "/retry";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir(retry.c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir.path() + "/tmp").c_str(), 0755));
    ASSERT_EQ(0, mount(theirs.device().c_str(), home.c_str(), "ext4", 0, nullptr));
    ASSERT_EQ(0, mount(mine.device().c_str(), retry.c_str(), "ext4", 0, nullptr));
    ASSERT_EQ(0, mount("tmpfs", (dir.path() + "/tmp").c_str(), "tmpfs", 0, "size=64k"));
    ASSERT_EQ(0, symlink(home.c_str(), (dir.path() + "/home-link").c_str()));
    struct Case {
        std::string dir;
        std::string source;
        bool admitted;
    };
    // The same directory gets different answers for different sources: retry is admitted for the
    // device mounted there and refused for the other. The tmpfs has no device, so its source name
    // is what can match. home/user lies inside the other file system but nothing is mounted on it,
    // so nothing would be hidden.
    const Case cases[] = {
        {home, mine.device(), false},
        {home + "/", mine.device(), false},
        {dir.path() + "/home-link", mine.device(), false},
        {dir.path() + "/tmp", mine.device(), false},
        {dir.path() + "/tmp", "/dev/loop-none", false},
        {home + "/user", mine.device(), true},  // inside it, no mount point
        {retry, mine.device(), true},
        {retry, theirs.device(), false},
        {dir.path() + "/tmp", "tmpfs", true},
        {dir.path() + "/new", mine.device(), true},
    };
    for (const Case& c : cases) {
        std::string reason;
        std::string checked;
        // The path comes before the reason here, the other way round from CheckMountPoint. Both
        // are string pointers, so the compiler wouldn't notice if they were swapped.
        EXPECT_EQ(c.admitted, bl::BlTargetGuard::CheckMountPointFor(c.dir, c.source, &checked, &reason))
            << c.dir << " for " << c.source << ": " << reason;
    }
    // The mounts have to be off before the scratch directory is removed, or the removal would go
    // into them. MNT_DETACH takes them away even if something still has them open.
    for (const char* at : {"/home", "/retry", "/tmp"}) umount2((dir.path() + at).c_str(), MNT_DETACH);
}

// The older layout: /bin, /sbin, /lib, /lib64, /var/run and /var/lock as
// directories of their own, as RHEL 6 has them, in a scratch root the
// system paths point at.
TEST(TargetGuardMountPoints, OlderLayoutTreesAreSystemTrees) {
    storagetest::TempDir root;
    // These are real directories, so /lib can't be recognised by being a link into /usr and has to
    // count as a system tree itself. /data and the directories that rows name below these are left
    // out, as a mount point needn't exist.
    for (const char* d : {"/usr/lib", "/bin", "/sbin", "/lib", "/lib64", "/var/run/dbus", "/var/lock",
                          "/var/lib/mysql", "/mnt", "/srv", "/home/alice"}) {
        std::filesystem::create_directories(root.path() + d);
    }
    bl::BlSysRootScope scope(root.path());
    struct Case {
        const char* dir;
        bool admitted;
    };
    const Case cases[] = {
        {"/lib64", false},        {"/lib64/new", false},  {"/lib", false},     {"/bin", false},
        {"/sbin/x", false},       {"/var/run/dbus", false}, {"/var/lock", false}, {"/usr/lib", false},
        {"/var/lib/mysql", true}, {"/mnt/x", true},        {"/srv/x", true},    {"/home/alice/x", true},
        {"/data", true},
    };
    for (const Case& c : cases) {
        std::string reason;
        // The scratch root is part of the path handed in, while the scope tells the guard that the
        // system begins there. /lib under this root is then judged like the system's own /lib.
        EXPECT_EQ(c.admitted, bl::BlTargetGuard::CheckMountPoint(root.path() + c.dir, &reason)) << c.dir << ": " << reason;
    }
}

// A system tree bound elsewhere is that tree: with shared propagation a mount
// below the bound copy appears in the tree too. The binds are read-only and
// lie in a directory of their own that is only ever removed empty, so that
// no clean-up can reach through them.
TEST(TargetGuardMountPoints, BindMountsOfSystemTreesAreSystemTrees) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (mounts)";
    ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
    // Makes all mounts of this namespace shared, so that a bind belongs to the same group as its
    // origin and mounts spread between them. This is the situation in which a mount below the copy
    // would reach the tree itself.
    ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_SHARED, nullptr));
    std::string base = "/tmp/wl_guard_binds_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp replaces the X's in the string it is given, so from here on base is the name of the
    // directory that was made.
    ASSERT_NE(nullptr, mkdtemp(&base[0]));
    // Undoes the binds when the block below is left, also when an ASSERT leaves it early. All are
    // unmounted before the first directory is removed. rmdir removes empty directories and nothing
    // else, so if an unmount failed it would fail too and not delete through the bind.
    struct Binds {
        std::vector<std::string> made;
        ~Binds() {
            for (auto it = made.rbegin(); it != made.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
            for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
        }
        bool Bind(const std::string& from, const std::string& at) {
            if (mkdir(at.c_str(), 0755) != 0) return false;
            // Noted before the mount is tried, so the directory is removed even if the bind fails.
            made.push_back(at);
            // Two calls, because a bind doesn't take the read-only flag when it is made; a remount
            // of the bind has to set it.
            return mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        }
    };
    {
    // The block ends the binds' lifetime before base is removed, which needs an empty directory.
    Binds binds;
    ASSERT_TRUE(binds.Bind("/usr", base + "/u"));
    ASSERT_TRUE(binds.Bind("/", base + "/host"));
    struct Case {
        std::string dir;
        bool admitted;
    };
    // Each path is judged as the one it is a copy of: host/etc/ssh as /etc/ssh, u/lib as /usr/lib,
    // host itself as "/". Likewise host/var is refused and host/var/lib/mysql admitted, as with
    // the plain paths.
    const Case cases[] = {
        {base + "/u", false},
        {base + "/u/lib", false},
        {base + "/u/lib/new", false},
        {base + "/host", false},
        {base + "/host/etc/ssh", false},
        {base + "/host/usr/lib", false},
        {base + "/host/var", false},
        {base + "/host/var/lib/mysql", true},
        {base + "/host/mnt/x", true},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(c.admitted, bl::BlTargetGuard::CheckMountPoint(c.dir, &reason)) << c.dir << ": " << reason;
    }
    }
    // Succeeds just when both binds and their directories are gone, so it checks the clean-up as
    // well.
    EXPECT_EQ(0, rmdir(base.c_str()));
    // The process stays in this namespace, so the shared propagation is taken back for whatever
    // runs after this test.
    EXPECT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
}

}  // namespace
