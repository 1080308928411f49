// udev device properties and sysfs attributes: the getters over fixture
// databases of both layouts, long values, how names become database files,
// sizes and offsets from sysfs, the blkid and lister fallbacks, and libudev
// against the attribute files on a real loop device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_udev.h"
#include "storage_fixtures.h"
#include "udev_fixture.h"

namespace {

using storagetest::UdevTree;

// No bus is known by a name of 300 characters, so get_bus_type has to take the whole line and
// store unknown with return code 0. A device without ID_BUS also ends up as unknown, but with -1.
const std::string kLongBus(300, 'u');
// At 5000 characters this value outgrows a 4096-byte buffer, so the getter returns it whole only
// if nothing on the way sets a fixed limit.
const std::string kLongSerial(5000, 's');
// A DEVLINKS line of more than 199 characters whose text from character 199
// on looks like a property line of its own.
const std::string kTrapLine = "E:DEVLINKS=" + std::string(188, 'd') + "E:ID_FS_TYPE=ext4";

// Builds the devices that most tests here share. The arguments are name, major, minor, database
// text, parent disk, size and start in 512-byte sectors, and partition number. Neighbouring
// devices carry different values, so a getter that reads the wrong device, key or line gives an
// answer the expectations can tell apart. Changing an entry means changing the rows and size
// checks that quote it.
void Populate(UdevTree& tree) {
    tree.Device("sda", 8, 0,
                "S:disk/by-id/ata-WDC_123\nE:ID_BUS=ata\nE:ID_SERIAL=WDC_123\nE:ID_SERIAL_SHORT=123\n"
                "E:ID_PATH=pci-0000:00:1f.2-ata-1\nE:UDISKS_PARTITION_SCHEME=gpt\n",
                "", 2048000);
    // A GPT entry type is a GUID, and get_ptt_type reports its first group as a number: 0x0fc63daf
    // is 264650159, which fits in a signed 32-bit int.
    tree.Device("sda1", 8, 1, "E:ID_FS_TYPE=ext4\nE:ID_PART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4\n",
                "sda", 2000, 2048, 1);
    tree.Device("sdb", 8, 16,
                "E:ID_BUS=scsi\nE:ID_SERIAL=36000c29abc\nE:ID_SERIAL_SHORT=6000c29abc\nE:ID_SCSI_SERIAL=SCSI123\n"
                "E:ID_PATH=ip-10.0.0.1:3260-iscsi-iqn.2001-05.com.x:lun-0\nE:UDISKS_PARTITION_SCHEME=mbr\n",
                "", 4096000);
    // The trap line stands first, so a reader that split it at character 199 would find ext4
    // before the real xfs. The next three lines each miss the property form in another way: no
    // colon after the E, no equals sign, a different record kind. The carriage return after xfs
    // must be dropped from the value, or the name would match no type.
    tree.Device("sdb1", 8, 17,
                kTrapLine + "\nEX=1\nE:NOEQUALS\nW:2\nE:ID_FS_TYPE=xfs\r\nE:ID_PART_ENTRY_TYPE=0x83\n", "sdb", 4000,
                2048, 1);
    tree.Device("sdb2", 8, 18, "E:ID_PART_ENTRY_TYPE=0x5\n", "sdb", 2, 6048, 2);
    // There is no ID_PART_ENTRY_TYPE here, so get_ptt_type must go on to UDISKS_PARTITION_TYPE and
    // still give 131, which is 0x83. The type btrfs has no entry in the getter's table and is
    // reported as unknown with return code 0.
    tree.Device("sdb5", 8, 21, "E:ID_FS_TYPE=btrfs\nE:UDISKS_PARTITION_TYPE=0x83\n", "sdb", 1000, 8192, 5);
    tree.Device("sdc", 8, 32,
                "E:ID_BUS=" + kLongBus + "\nE:ID_SERIAL_SHORT=" + kLongSerial +
                    "\nE:ID_PATH=pci-0000:05:00.0-fc-0x500a0981:0x0\n",
                "", 100);
    // sdd has neither a bus, a serial nor a path, so it serves the rows where those keys are
    // missing. Its multipath flag is 1 while that of sde is 0, which shows that the value counts
    // and not the mere presence of the key.
    tree.Device("sdd", 8, 48, "E:DM_MULTIPATH_DEVICE_PATH=1\n", "", 100);
    tree.Device("sde", 8, 64, "E:DM_MULTIPATH_DEVICE_PATH=0\nE:ID_PATH=pci-0000:00:10.0-scsi-0:0:0:0\n", "", 100);
    // The dm serial is cut from this UUID: the text after the dash without its first digit, so
    // mpath-3600508b4... gives 600508b4....
    tree.Device("dm-1", 253, 1, "E:DM_NAME=mpatha\nE:DM_UUID=mpath-3600508b4000156d700012000000b0000\n", "", 100);
    tree.Device("dm-2", 253, 2, "E:DM_NAME=mpatha1\nE:DM_UUID=part1-mpath-3600508b4000156d7\nE:DM_PART=1\n", "",
                50);
    // With a dash at the end of the UUID nothing is left to take a serial from, and dm_get_serial
    // must fail. The double dash in the name is how device mapper writes a dash inside a volume
    // group name; dm_get_name returns it unchanged.
    tree.Device("dm-3", 253, 3, "E:DM_NAME=vg--data-lv_root\nE:DM_UUID=LVM-abc-\nE:ID_FS_TYPE=xfs\n", "", 50);
    // The name xvda ends in vda, so a search that compared only the end of a database file name
    // could mix the two up. Their types differ (ext2 and ext3) to make such a mix-up visible.
    tree.Device("xvda", 202, 0, "E:ID_FS_TYPE=ext2\n", "", 100);
    tree.Device("vda", 252, 0, "E:ID_FS_TYPE=ext3\n", "", 100);
    // This is the same trap with one side absent: a loose match would answer vfat for vdb, where
    // -1 is expected.
    tree.Device("xvdb", 202, 16, "E:ID_FS_TYPE=vfat\n", "", 100);
    tree.Device("vdb", 252, 16, "", "", 100);  // in the tables, no database file
    tree.Finish();
}

// One row of the getter table. The what text is printed when a check fails, as it is the only
// thing that tells the rows apart in the output.
struct Case {
    const char* what;
    // Gives getters with different output types one signature: the callable returns the getter's
    // code and leaves the result as text in the string.
    std::function<int(bl::udev_proc&, std::string*)> call;
    int rc;
    std::string value;  // compared when rc is 0
};

// Takes long long so that the plain enums and the int results convert to it without a cast.
std::string Num(long long n) { return std::to_string(n); }

// Builds the rows shared by both layouts. Output variables start from a value the row does not
// expect, such as BL_SB_RAID, FS_XFS or -7, so a getter that returns 0 without storing anything
// fails the comparison.
std::vector<Case> GetterTable() {
    using P = bl::udev_proc;
    // Rows that expect failure add 0 * v->size() only to use the parameter. The sum is a size_t,
    // so -1 becomes the largest size_t and turns back into -1 when std::function converts it to
    // int. The "no bus stores unknown" row maps the expected -1 to 0, because values are compared
    // only for rows with code 0 and this one must check what was stored despite the failure.
    return {
        {"fs type, RHEL 7 example", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_UNKOWN; int r = u.get_filesystem_type("/dev/sdb1", t); *v = Num(t); return r; }, 0, "9"},
        {"bare name means /dev/", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_UNKOWN; int r = u.get_filesystem_type("sda1", t); *v = Num(t); return r; }, 0, "3"},
        {"type outside the table", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_XFS; int r = u.get_filesystem_type("/dev/sdb5", t); *v = Num(t); return r; }, 0, "0"},
        {"no ID_FS_TYPE", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_UNKOWN; return u.get_filesystem_type("/dev/sdb2", t) + 0 * v->size(); }, -1, ""},
        {"device without database file", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_UNKOWN; return u.get_filesystem_type("/dev/vdb", t) + 0 * v->size(); }, -1, ""},
        {"device not in /proc/partitions", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_UNKOWN; return u.get_filesystem_type("/dev/sdz", t) + 0 * v->size(); }, -1, ""},
        {"vda its own file", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_UNKOWN; int r = u.get_filesystem_type("/dev/vda", t); *v = Num(t); return r; }, 0, "2"},
        {"xvda its own file", [](P& u, std::string* v) { bl::BlFileSystemType t = bl::FS_UNKOWN; int r = u.get_filesystem_type("/dev/xvda", t); *v = Num(t); return r; }, 0, "1"},
        {"bus ata", [](P& u, std::string* v) { bl::BLStorageBusType b = bl::BL_SB_RAID; int r = u.get_bus_type("/dev/sda", b); *v = Num(b); return r; }, 0, "3"},
        {"bus scsi", [](P& u, std::string* v) { bl::BLStorageBusType b = bl::BL_SB_RAID; int r = u.get_bus_type("/dev/sdb", b); *v = Num(b); return r; }, 0, "1"},
        {"bus longer than any buffer", [](P& u, std::string* v) { bl::BLStorageBusType b = bl::BL_SB_RAID; int r = u.get_bus_type("/dev/sdc", b); *v = Num(b); return r; }, 0, "0"},
        {"no bus stores unknown", [](P& u, std::string* v) { bl::BLStorageBusType b = bl::BL_SB_RAID; int r = u.get_bus_type("/dev/sdd", b); *v = Num(b); return r == -1 ? 0 : 1; }, 0, "0"},
        {"serial of ata", [](P& u, std::string* v) { return u.get_serial_id("/dev/sda", *v); }, 0, "WDC_123"},
        {"serial of scsi", [](P& u, std::string* v) { return u.get_serial_id("/dev/sdb", *v); }, 0, "6000c29abc"},
        {"serial of 5000 characters", [](P& u, std::string* v) { return u.get_serial_id("/dev/sdc", *v); }, 0, kLongSerial},
        {"no serial", [](P& u, std::string* v) { return u.get_serial_id("/dev/sdd", *v); }, -1, ""},
        {"scsi serial of ata empty", [](P& u, std::string* v) { *v = "old"; return u.get_id_scsi_serail("/dev/sda", *v); }, 0, ""},
        {"scsi serial", [](P& u, std::string* v) { return u.get_id_scsi_serail("/dev/sdb", *v); }, 0, "SCSI123"},
        {"storage iscsi", [](P& u, std::string* v) { bl::BLStorageType s = bl::BL_ST_UNKOWN; int r = u.get_storage_type("/dev/sdb", s); *v = Num(s); return r; }, 0, "3"},
        {"storage fc", [](P& u, std::string* v) { bl::BLStorageType s = bl::BL_ST_UNKOWN; int r = u.get_storage_type("/dev/sdc", s); *v = Num(s); return r; }, 0, "2"},
        {"storage local", [](P& u, std::string* v) { bl::BLStorageType s = bl::BL_ST_UNKOWN; int r = u.get_storage_type("/dev/sde", s); *v = Num(s); return r; }, 0, "1"},
        {"no ID_PATH", [](P& u, std::string* v) { bl::BLStorageType s = bl::BL_ST_UNKOWN; return u.get_storage_type("/dev/sdd", s) + 0 * v->size(); }, -1, ""},
        {"scheme gpt", [](P& u, std::string* v) { bl::BlPartitionType p = bl::PT_UNKOWN; int r = u.get_partition_type("/dev/sda", p); *v = Num(p); return r; }, 0, "1"},
        {"scheme mbr", [](P& u, std::string* v) { bl::BlPartitionType p = bl::PT_UNKOWN; int r = u.get_partition_type("/dev/sdb", p); *v = Num(p); return r; }, 0, "2"},
        {"entry 0x83", [](P& u, std::string* v) { int t = -7; int r = u.get_ptt_type("/dev/sdb1", t); *v = Num(t); return r; }, 0, "131"},
        {"extended container", [](P& u, std::string* v) { int t = -7; int r = u.get_ptt_type("/dev/sdb2", t); *v = Num(t); return r; }, 0, "5"},
        {"GPT type, first group", [](P& u, std::string* v) { int t = -7; int r = u.get_ptt_type("/dev/sda1", t); *v = Num(t); return r; }, 0, Num(0x0fc63daf)},
        {"udisks type second", [](P& u, std::string* v) { int t = -7; int r = u.get_ptt_type("/dev/sdb5", t); *v = Num(t); return r; }, 0, "131"},
        {"no entry type", [](P& u, std::string* v) { int t = -7; return u.get_ptt_type("/dev/sda", t) + 0 * v->size(); }, -1, ""},
        {"dm name", [](P& u, std::string* v) { return u.dm_get_name("/dev/dm-1", *v); }, 0, "mpatha"},
        {"dm uuid", [](P& u, std::string* v) { return u.dm_get_uuid("/dev/dm-1", *v); }, 0, "mpath-3600508b4000156d700012000000b0000"},
        {"dm serial", [](P& u, std::string* v) { return u.dm_get_serial("/dev/dm-1", *v); }, 0, "600508b4000156d700012000000b0000"},
        {"dm serial, uuid ends in '-'", [](P& u, std::string* v) { return u.dm_get_serial("/dev/dm-3", *v); }, -1, ""},
        {"dm part", [](P& u, std::string* v) { int p = -1; int r = u.dm_get_part_num("/dev/dm-2", p); *v = Num(p); return r; }, 0, "1"},
        {"no dm part", [](P& u, std::string* v) { int p = -1; return u.dm_get_part_num("/dev/dm-1", p) + 0 * v->size(); }, -1, ""},
        {"no dm name", [](P& u, std::string* v) { return u.dm_get_name("/dev/sda", *v); }, -1, ""},
        {"multipath member", [](P& u, std::string* v) { *v = u.dm_check_multipath_member("/dev/sdd") ? "yes" : "no"; return 0; }, 0, "yes"},
        {"multipath 0", [](P& u, std::string* v) { *v = u.dm_check_multipath_member("/dev/sde") ? "yes" : "no"; return 0; }, 0, "no"},
        {"multipath missing", [](P& u, std::string* v) { *v = u.dm_check_multipath_member("/dev/sda") ? "yes" : "no"; return 0; }, 0, "no"},
        {"line kinds and malformed lines skipped", [](P& u, std::string* v) { return u.get_propertie_by_key("/dev/sdb1", "NOEQUALS", *v); }, -1, ""},
        {"the trap is no property", [](P& u, std::string* v) { return u.get_propertie_by_key("sdb1", "DEVLINKS", *v); }, 0, kTrapLine.substr(11)},
    };
}

class UdevLayouts : public ::testing::TestWithParam<storagetest::UdevLayout> {};

TEST_P(UdevLayouts, GetterTable) {
    UdevTree tree(GetParam());
    Populate(tree);
    // From here on the system paths the getters use are looked up below the fixture tree. The
    // scope is declared after the tree and so ends before the tree is destroyed.
    bl::BlSysRootScope scope(tree.root());
    // A single object answers every row, so anything it kept from one device would show up as a
    // wrong value in a later row.
    bl::udev_proc udev;
    for (const Case& c : GetterTable()) {
        std::string value;
        const int rc = c.call(udev, &value);
        EXPECT_EQ(c.rc, rc) << c.what;
        // The value is skipped when the codes already differ, which keeps one broken getter from
        // being reported twice.
        if (c.rc == 0 && rc == 0) {
            EXPECT_EQ(c.value, value) << c.what;
        }
    }
}

// A symbolic link is asked about under its target's name; a bare name is a
// /dev name even when the working directory holds a file of that name.
TEST_P(UdevLayouts, LinksAndBareNames) {
    UdevTree tree(GetParam());
    Populate(tree);
    storagetest::TempDir work;
    ASSERT_EQ(0, mkdir((work.path() + "/mapper").c_str(), 0755));
    // The target is relative to the link's own directory, and no dm-3 exists there. The getter
    // therefore has to take the name from the link itself and cannot depend on the target being
    // present.
    ASSERT_EQ(0, symlink("../dm-3", (work.path() + "/mapper/vg--data-lv_root").c_str()));
    // A decoy: if the bare name sdb1 were resolved in the working directory, it would lead to sda1
    // and give ext4.
    ASSERT_EQ(0, symlink("/dev/sda1", (work.path() + "/sdb1").c_str()));
    char old_cwd[4096];
    ASSERT_NE(nullptr, getcwd(old_cwd, sizeof(old_cwd)));
    // Between this call and the one that goes back, only EXPECT checks are used. A mismatch is
    // then reported without leaving the test, and the old directory is restored before the
    // temporary one is removed.
    ASSERT_EQ(0, chdir(work.path().c_str()));

    bl::BlSysRootScope scope(tree.root());
    bl::udev_proc udev;
    std::string name;
    EXPECT_EQ(0, udev.dm_get_name(work.path() + "/mapper/vg--data-lv_root", name));
    EXPECT_EQ("vg--data-lv_root", name);
    bl::BlFileSystemType type = bl::FS_UNKOWN;
    EXPECT_EQ(0, udev.get_filesystem_type("sdb1", type));
    EXPECT_EQ(bl::FS_XFS, type);  // sdb1's own entry, not the link's sda1
    ASSERT_EQ(0, chdir(old_cwd));
}

INSTANTIATE_TEST_SUITE_P(Both, UdevLayouts, ::testing::Values(storagetest::kUdevRhel6, storagetest::kUdevRhel7));

TEST(Udev, WhichDatabaseAndRawPieces) {
    UdevTree tree(storagetest::kUdevRhel7);
    Populate(tree);
    bl::BlSysRootScope scope(tree.root());
    bl::udev_proc udev;
    // The path is appended to what the string already holds, so callers must pass an empty string
    // unless they want a prefix. The result is the system path without the fixture root.
    std::string path = "prefix:";
    EXPECT_EQ(0, udev.get_device_db_path("sdb1", path));
    EXPECT_EQ("prefix:/run/udev/data/b8:17", path);
    int major = -1;
    int minor = -1;
    // The trailing blank makes this a different name: entries match as a whole, not by their
    // beginning.
    EXPECT_EQ(-1, udev.get_dev_partition_info("sdb1 ", &major, &minor));
    EXPECT_EQ(-1, major);  // untouched on failure
    EXPECT_EQ(0, udev.get_dev_partition_info("sdb", &major, &minor));
    EXPECT_EQ(8, major);
    EXPECT_EQ(16, minor);

    // Both layouts present: the RHEL 6 one is asked.
    tree.Write("/dev/.udev/db/block:sdb1", "E:ID_FS_TYPE=ext2\n");
    // sdb1 is xfs in the other database, so ext2 can only have come from the file just written.
    bl::BlFileSystemType type = bl::FS_UNKOWN;
    EXPECT_EQ(0, udev.get_filesystem_type("/dev/sdb1", type));
    EXPECT_EQ(bl::FS_EXT2, type);

    std::string key;
    std::string value;
    // The key ends at the first equals sign and the value at the carriage return: "A" and "b=c",
    // with "tail" dropped. The two lines refused below have the wrong record letter and no colon
    // in second place.
    EXPECT_EQ(0, bl::udev_proc::getKeyAndValueFromDB("E:A=b=c\rtail", key, value));
    EXPECT_EQ("A", key);
    EXPECT_EQ("b=c", value);
    EXPECT_EQ(-1, bl::udev_proc::getKeyAndValueFromDB("S:A=b", key, value));
    EXPECT_EQ(-1, bl::udev_proc::getKeyAndValueFromDB("E=A:b", key, value));

    // udev writes a slash in such file names as \x2f. The device name must fill the whole last
    // part, after that escape or after "block:", so vda does not match xvda, nor sda1 match sda11.
    EXPECT_TRUE(bl::match_db_file("\\x2fdevices\\x2fvirtual\\x2fblock\\x2fvda", "vda"));
    EXPECT_TRUE(bl::match_db_file("block:vda", "vda"));
    EXPECT_FALSE(bl::match_db_file("\\x2fdevices\\x2fvirtual\\x2fblock\\x2fxvda", "vda"));
    EXPECT_FALSE(bl::match_db_file("block:sda11", "sda1"));
}

TEST(Udev, SystemWithoutDatabase) {
    storagetest::TempDir root;
    bl::BlSysRootScope scope(root.path());
    bl::udev_proc udev;
    // The root is an empty directory, with no device table and no database. The getter must fail
    // and leave the caller's string as it was.
    std::string value = "kept";
    EXPECT_EQ(-1, udev.get_propertie_by_key("/dev/sda", "ID_BUS", value));
    EXPECT_EQ("kept", value);
}

TEST(Udev, SizesAndOffsetsFromSysfs) {
    UdevTree tree(storagetest::kUdevRhel7);
    Populate(tree);
    // These two replace the sizes Populate wrote, so they have to come after it. One file holds
    // just a line end, the other a word.
    tree.SysFile("/sys/block/sde/size", "\n");
    tree.SysFile("/sys/block/sdd/size", "many\n");
    bl::BlSysRootScope scope(tree.root());
    bl::udev_proc udev;
    unsigned long long n = 1;
    // sysfs counts in 512-byte sectors and get_size answers in bytes: 4000 sectors are 2048000
    // bytes.
    EXPECT_EQ(0, udev.get_size("/dev/sdb1", n));  // attribute files under the root
    EXPECT_EQ(4000ULL * 512, n);
    EXPECT_EQ(0, udev.get_size("/sys/block/sdb", n));
    EXPECT_EQ(4096000ULL * 512, n);
    // get_size2 takes the disk and then the device. Giving the disk twice asks for the disk
    // itself.
    EXPECT_EQ(0, udev.get_size2("sdb", "sdb", n));
    EXPECT_EQ(4096000ULL * 512, n);
    EXPECT_EQ(0, udev.get_size2("sdb", "sdb5", n));
    EXPECT_EQ(1000ULL * 512, n);
    // A file without a number is no size.
    n = 1;
    EXPECT_EQ(-1, udev.get_size2("sde", "sde", n));
    // On failure get_size2 sets the result to 0. get_size3 differs here and leaves the old value
    // in place.
    EXPECT_EQ(0u, n);
    EXPECT_EQ(-1, udev.get_size2("sdd", "sdd", n));
    EXPECT_EQ(-1, udev.get_size("/dev/sdd", n));
    EXPECT_EQ(-1, udev.get_size2("sdb", "sdb9", n));

    // Offsets stay in sectors, unlike sizes, so a caller must multiply by 512 before mixing the
    // two.
    EXPECT_EQ(0, udev.get_ptt_offset("/dev/sdb5", n));
    EXPECT_EQ(8192u, n);
    EXPECT_EQ(0, udev.get_ptt_offset2("sdb", "sdb2", n));
    EXPECT_EQ(6048u, n);
    // Starting from 5 shows that 0 is really stored: get_ptt_offset2 treats a whole disk as
    // starting at sector 0, while get_ptt_offset fails for the same disk.
    n = 5;
    EXPECT_EQ(0, udev.get_ptt_offset2("sdb", "sdb", n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(-1, udev.get_ptt_offset("/dev/sdb", n));  // a disk has no start
    EXPECT_EQ(-1, udev.get_ptt_offset2("sdb", "sdb9", n));
    std::string text;
    EXPECT_EQ(-1, udev.get_sysattr_by_key("sdb1", "size", text));  // neither /dev/ nor /sys/

    std::string parent;
    tree.Slave("dm-1", "sdc");
    tree.Slave("dm-1", "sdd");
    tree.SysFile("/sys/block/dm-1/slaves/zz", "");
    std::string first;
    DIR* dir = opendir((tree.root() + "/sys/block/dm-1/slaves").c_str());
    ASSERT_NE(nullptr, dir);
    // readdir returns entries in an order set by the file system, so the expected parent is found
    // by the same walk. The entry zz is not accepted as an answer, even if it comes first.
    while (struct dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "sdc" || name == "sdd") {
            first = name;
            break;
        }
    }
    closedir(dir);
    EXPECT_TRUE(udev.dm_get_parent_device("dm-1", parent));
    EXPECT_EQ(first, parent);
    EXPECT_FALSE(udev.dm_get_parent_device("dm-2", parent));
}

// The node is never opened to learn its size: a FIFO standing where a device
// is expected would tell of any opener.
TEST(Udev, SizeQueryOpensNothing) {
    storagetest::TempDir dir;
    const std::string fifo = dir.path() + "/node";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    storagetest::FifoWatch watch(fifo);
    ASSERT_TRUE(watch.ok());
    bl::udev_proc udev;
    unsigned long long size = 0;
    EXPECT_EQ(-1, udev.get_size(fifo, size));
    // This spelling begins with /dev/ yet resolves to the FIFO outside it, so a plain prefix test
    // would let it pass. substr(1) drops the slash that is already in the prefix.
    EXPECT_EQ(-1, udev.get_size("/dev/../" + fifo.substr(1), size));
    EXPECT_FALSE(watch.OpenedForWriting());
}

TEST(Udev, ToolFallbacks) {
    storagetest::TempDir root;
    bl::BlSysRootScope scope(root.path());
    bl::BlStorageSettings::SetListerPath("/usr/bin/bl_lsblk");
    // Answers commands by their exact argument list, so the rows also fix the options and the full
    // /dev/ path that a bare name such as sda2 must be turned into.
    bl::BlScriptedRunner runner;
    // SEC_TYPE comes before TYPE and PART_ENTRY_TYPE after it. A search for "TYPE=" anywhere in a
    // line would pick one of those; the key has to match as a whole.
    runner.Add({"blkid", "-o", "export", "/dev/sda1"}, 0,
               "DEVNAME=/dev/sda1\nUUID=1234\nSEC_TYPE=ext2\nTYPE=ext3\nPART_ENTRY_TYPE=0x83\n");
    runner.Add({"blkid", "-o", "export", "/dev/sda2"}, 2, "PTTYPE=dos\nPART_ENTRY_TYPE=0x5\n");
    runner.Add({"blkid", "-o", "export", "/dev/sda3"}, 0, "TYPE=zfs_member\n");
    const std::string lister = "/usr/bin/bl_lsblk";
    runner.Add({lister, "-J", "-oNAME,FSTYPE", "/dev/sdb1"}, 0,
               "{\"blockdevices\": [{\"name\": \"sdb1\", \"fstype\": \"xfs\"}]}");
    runner.Add({lister, "-J", "-oNAME,FSTYPE", "/dev/sdb2"}, 0,
               "{\"blockdevices\": [{\"name\": \"sdb2\", \"fstype\": null}]}");
    // The disk itself has no type while the second element does. The answer must not be borrowed
    // from sdb1.
    runner.Add({lister, "-J", "-oNAME,FSTYPE", "/dev/sdb"}, 0,
               "{\"blockdevices\": [{\"name\": \"sdb\", \"fstype\": null, \"children\": []},"
               " {\"name\": \"sdb1\", \"fstype\": \"xfs\"}]}");
    runner.Add({lister, "-J", "-oNAME,FSTYPE", "/dev/sdb3"}, 0, "{\"blockdevices\": [{\"fstype\": {\"a\": 1}}]}");
    // The size may be a JSON number or a string of digits. "4K" has a unit and is refused rather
    // than read as 4.
    runner.Add({lister, "-Jb", "-oSIZE", "/dev/sdc"}, 0, "{\"blockdevices\": [{\"size\": 10485760}]}");
    runner.Add({lister, "-Jb", "-oSIZE", "/dev/sdd"}, 0, "{\"blockdevices\": [{\"size\": \"4096\"}]}");
    runner.Add({lister, "-Jb", "-oSIZE", "/dev/sde"}, 0, "{\"blockdevices\": [{\"size\": \"4K\"}]}");
    runner.Add({lister, "-Jb", "-oSIZE", "/dev/sdf"}, 0, "not json");

    bl::udev_proc udev;
    struct Row {
        int kind;  // 2 blkid, 3 lister
        const char* dev;
        int rc;
        int type;
    };
    // sda9 and sdb9 have no scripted answer and stand for a tool that gives no result. zfs_member
    // is a type the table lacks, so sda3 gives unknown with code 0, whereas a missing type gives
    // -1.
    const Row rows[] = {
        {2, "/dev/sda1", 0, bl::FS_EXT3}, {2, "sda2", -1, bl::FS_REFS},   {2, "/dev/sda3", 0, bl::FS_UNKOWN},
        {2, "/dev/sda9", -1, bl::FS_REFS}, {3, "/dev/sdb1", 0, bl::FS_XFS}, {3, "/dev/sdb2", -1, bl::FS_REFS},
        {3, "/dev/sdb", -1, bl::FS_REFS},  {3, "/dev/sdb3", -1, bl::FS_REFS}, {3, "/dev/sdb9", -1, bl::FS_REFS},
    };
    for (const Row& row : rows) {
        bl::BlFileSystemType type = bl::FS_REFS;  // no getter yields it: untouched
        const int rc = row.kind == 2 ? udev.get_filesystem_type2(row.dev, type) : udev.get_filesystem_type3(row.dev, type);
        EXPECT_EQ(row.rc, rc) << row.kind << " " << row.dev;
        EXPECT_EQ(row.type, static_cast<int>(type)) << row.kind << " " << row.dev;
    }
    unsigned long long size = 7;
    EXPECT_EQ(0, udev.get_size3("/dev/sdc", size));
    EXPECT_EQ(10485760u, size);
    EXPECT_EQ(0, udev.get_size3("sdd", size));
    EXPECT_EQ(4096u, size);
    EXPECT_EQ(-1, udev.get_size3("/dev/sde", size));
    EXPECT_EQ(-1, udev.get_size3("/dev/sdf", size));
    EXPECT_EQ(4096u, size);
}

// libudev and the attribute files agree on a real partitioned loop device.
TEST(Udev, LibudevAndFilesAgreeOnLoopDevice) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
    storagetest::LoopDevice loop(16 << 20, "msdos");
    if (!loop.ok()) GTEST_SKIP() << "no loop device";
    const std::string part = loop.Partition(1);
    ASSERT_FALSE(part.empty());
    bl::BlUdevSysAttrSource libudev;
    ASSERT_TRUE(libudev.is_init());
    bl::BlFileSysAttrSource files;
    // substr(5) removes "/dev/", so the third name reaches the disk through its sysfs directory.
    const std::string disk_sys = "/sys/block/" + loop.device().substr(5);
    for (const std::string& dev : {loop.device(), part, disk_sys}) {
        // A whole disk has no start or partition attribute. For those keys both sources must fail
        // alike and leave the same text behind, which is why the strings are compared whatever the
        // code was.
        for (const char* key : {"size", "start", "partition", "ro"}) {
            std::string a = "unset";
            std::string b = "unset";
            const int ra = libudev.GetSysAttr(dev, key, a);
            const int rb = files.GetSysAttr(dev, key, b);
            EXPECT_EQ(ra, rb) << dev << " " << key;
            EXPECT_EQ(a, b) << dev << " " << key;
        }
    }
    std::string start;
    EXPECT_EQ(0, libudev.GetSysAttr(part, "start", start));
    EXPECT_EQ("2048", start);

    bl::udev_proc udev;
    unsigned long long size = 0;
    EXPECT_EQ(0, udev.get_size(loop.device(), size));
    EXPECT_EQ(16ULL << 20, size);
    EXPECT_EQ(0, udev.get_size(part, size));
    // The partition starts at sector 2048, which is 1 MiB, and runs to the end of the 16 MiB disk,
    // leaving 15 MiB.
    EXPECT_EQ((16ULL << 20) - (1 << 20), size);
}

}  // namespace
