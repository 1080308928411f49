// The disk-scan records: their numbers are shared with callers that store
// or send them, and scan results are handed on by value.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libbasic/bl_storage.h"

namespace {

// Pins down what callers may rely on in the disk-scan records, without scanning a disk. One test
// compares the enumerators with fixed integers, the next reads the fields of freshly made records,
// and the last changes a copied record and looks back at its source. The tests share no state, so
// they can run in any order.
TEST(StorageRecords, EnumeratorNumbers) {
    struct Row {
        int value;
        int expected;
    };
    // Five enumerations fit in one table because their values convert to int; each enumeration
    // starts again at 0.
    const Row rows[] = {
        {bl::FS_UNKOWN, 0},      {bl::FS_EXT2, 1},        {bl::FS_EXT3, 2},
        {bl::FS_EXT4, 3},        {bl::FS_FAT32, 4},       {bl::FS_NTFS, 5},
        {bl::FS_NFS, 6},         {bl::FS_CIFS, 7},        {bl::FS_LVM2, 8},
        {bl::FS_XFS, 9},         {bl::FS_VFAT, 10},       {bl::FS_SWAP, 11},
        {bl::FS_GFS, 12},        {bl::FS_GFS2, 13},       {bl::FS_FAT, 14},
        {bl::FS_REFS, 15},       {bl::FS_MPATH_MEMBER, 16},
        {bl::PT_UNKOWN, 0},      {bl::PT_GPT, 1},         {bl::PT_MBR, 2},
        {bl::BL_SB_UNKNOWN, 0},  {bl::BL_SB_SCSI, 1},     {bl::BL_SB_SATA, 2},
        {bl::BL_SB_IDE, 3},      {bl::BL_SB_FIBRE, 4},    {bl::BL_SB_ISCSI, 5},
        {bl::BL_SB_RAID, 6},
        {bl::BL_ST_UNKOWN, 0},   {bl::BL_ST_LOCAL, 1},    {bl::BL_ST_FC_SAN, 2},
        {bl::BL_ST_IP_SAN, 3},   {bl::BL_ST_NAS, 4},
        {bl::BL_DS_UNKOWN, 0},   {bl::BL_DS_ONLINE, 1},   {bl::BL_DS_OFFLINE, 2},
        {bl::BL_DS_ERROR, 3},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        // The rows carry no names, so the index has to identify a failure: rows 0 to 16 are the
        // file systems, and row 17 is PT_UNKOWN.
        EXPECT_EQ(rows[i].expected, rows[i].value) << "row " << i;
    }
}

// Every construction path gives the all-zero record: a plain local, one made
// inside a vector, and one copied out of a vector.
TEST(StorageRecords, DefaultsHoldOnEveryConstructionPath) {
    std::vector<bl::BlSanDiskInfo> disks(1);
    // Growing the vector may move its storage, so the pointer to disks[0] is taken only after
    // this.
    disks.push_back(bl::BlSanDiskInfo());
    const bl::BlSanDiskInfo copied = disks[1];
    // The cast gives both list entries one type, pointer to const, which the braced list needs.
    for (const bl::BlSanDiskInfo* disk : {static_cast<const bl::BlSanDiskInfo*>(&disks[0]), &copied}) {
        EXPECT_TRUE(disk->disk_name.empty() && disk->serial_id.empty() &&
                    disk->id_scsi_serail.empty() && disk->disk_signature.empty());
        EXPECT_EQ(bl::BL_ST_UNKOWN, disk->drive_type);
        EXPECT_EQ(bl::BL_SB_UNKNOWN, disk->bus_type);
        EXPECT_EQ(0u, disk->total_size);
        EXPECT_EQ(bl::PT_UNKOWN, disk->ptt_type);
        EXPECT_EQ(bl::FS_UNKOWN, disk->file_system_type);
        EXPECT_EQ(bl::BL_DS_UNKOWN, disk->status);
        EXPECT_FALSE(disk->is_dynamic_disk || disk->is_lvm || disk->is_multipath ||
                     disk->is_boot || disk->is_init);
        EXPECT_EQ(0, disk->sector_size);
        EXPECT_TRUE(disk->part_info.empty() && disk->vol_info.empty());
    }

    std::vector<bl::BlSanVolumeInfo> volumes(2);
    for (const bl::BlSanVolumeInfo& volume : volumes) {
        EXPECT_TRUE(volume.name.empty() && volume.dev_path.empty() && volume.mountpath.empty() &&
                    volume.nt_path.empty());
        // With the other fields at zero, one nonzero field is enough to make the sum nonzero.
        EXPECT_EQ(0u, volume.disk_offset + volume.total_size + volume.left_size + volume.stripe_size);
        EXPECT_EQ(0, volume.is_system | volume.is_boot | volume.vol_type);
        EXPECT_EQ(bl::FS_UNKOWN, volume.file_system_type);
        EXPECT_TRUE(volume.accessPath.empty() && volume.volume_plex_info.empty());
    }

    // Both alternatives of a partition entry read as empty, whichever one a
    // caller looks at.
    std::vector<bl::BlSanPartitionInfo> parts(2);
    const bl::BlSanPartitionInfo& part = parts[1];
    EXPECT_EQ(0u, part.offset + part.total_size + part.hidden_sector + part.ptt_number);
    EXPECT_EQ(bl::PT_UNKOWN, part.ptt_type);
    EXPECT_EQ(0, part.partitionType);
    EXPECT_FALSE(part.is_boot || part.is_system);
    EXPECT_EQ(0, part._params._MBR._part_type);
    const bl::BL_PATH zeros = {};
    // Comparing the whole array also catches leftover bytes behind the first terminator, which a
    // string comparison would pass over.
    EXPECT_EQ(0, std::memcmp(zeros, part._params._gpt._part_name, sizeof(zeros)));
    EXPECT_EQ(0, std::memcmp(zeros, part._params._gpt._part_type, sizeof(zeros)));

    // A const object without an initialiser compiles only if its type sets its own members, so
    // this line also checks that at build time.
    const bl::BlSanVolumePlexInfo plex;
    EXPECT_EQ(0, plex.offset + plex.volume_use_size);
    EXPECT_TRUE(plex.disk_name.empty());
}

// Fills a record with nested vectors and a character array, copies it into a vector, then edits
// the copy at each of those depths. The source must still read as it was filled.
TEST(StorageRecords, CopiesOwnTheirVolumes) {
    bl::BlSanDiskInfo source;
    source.disk_name = "sdb";
    bl::BlSanVolumeInfo volume;
    volume.name = "sdb1";
    volume.accessPath.push_back("/data");
    source.vol_info.push_back(volume);
    bl::BlSanPartitionInfo part;
    std::strcpy(part._params._gpt._part_name, "primary");
    source.part_info.push_back(part);

    std::vector<bl::BlSanDiskInfo> handed_on;
    handed_on.push_back(source);
    // The reference stays valid because handed_on does not grow again.
    bl::BlSanDiskInfo& copy = handed_on[0];
    copy.vol_info[0].name = "sdb9";
    copy.vol_info[0].accessPath[0] = "/elsewhere";
    copy.vol_info.push_back(bl::BlSanVolumeInfo());
    std::strcpy(copy.part_info[0]._params._gpt._part_name, "changed");

    // The copy now has two volumes and the source must still have one. This is an assertion
    // because the lines below index element 0.
    ASSERT_EQ(1u, source.vol_info.size());
    EXPECT_EQ("sdb1", source.vol_info[0].name);
    EXPECT_EQ("/data", source.vol_info[0].accessPath[0]);
    EXPECT_STREQ("primary", source.part_info[0]._params._gpt._part_name);
    EXPECT_STREQ("sdb", copy.disk_name.c_str());
}

}  // namespace
