// The partition-scan document: its exact format, the round trip through a
// fresh manager, and the refusal of documents that are not what they claim.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "part_fixtures.h"
#include "part_manager_access.h"

using parttest::WriteStart;
using storagetest::LoopDevice;
using parttest::OpenPartManager;

namespace {

// A sector filled with one character, so that tests can tell whose sector they got, and ending in
// the boot signature 0x55 0xAA at bytes 510 and 511.
std::string Sector(char fill) {
    std::string s(OZM_DEFAULT_SECTOR_SIZE, fill);
    s[510] = static_cast<char>(0x55);
    s[511] = static_cast<char>(0xAA);
    return s;
}

// The end sector is inclusive: 2048 to 4095 is 4095 - 2048 + 1 = 2048 sectors. The reader refuses
// a count that disagrees with this.
OzmPartInfo Part(const std::string& path, int64_t start, int64_t end) {
    OzmPartInfo p;
    p._path = path;
    p._sector_start = start;
    p._sector_end = end;
    p._sector_count = end - start + 1;
    p._sector_size = 512;
    return p;
}

OzmDiskInfo Disk(const std::string& path, const std::string& type, int64_t sectors) {
    OzmDiskInfo d;
    d._path = path;
    d._disk_type = type;
    d._sector_count = sectors;
    d._sector_size = 512;
    d._physical_sector = 4096;
    return d;
}

// With empty indentation JsonCpp writes the value on one line. The refusal test uses this to turn
// a mutated document back into text.
std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

class PartDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // GTEST_SKIP in SetUp returns at once and keeps the test body from running, so the bodies
        // may rely on _boot being set.
        if (!parttest::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
        // 1 << 20 bytes are 2048 sectors of 512 bytes, the sector count that the tests give this
        // disk.
        _boot.reset(new LoopDevice(1 << 20));
        ASSERT_TRUE(_boot->ok());
        // The writer reads the mbr member from the boot disk's device, so the sector has to be in
        // place before a document is written.
        ASSERT_TRUE(WriteStart(_boot->device(), Sector('b')));
    }

    // A manager holding a layout with every kind of member: labelled and
    // blank disks, all partition roles, volume groups with and without LVs.
    void FillLayout(OpenPartManager& m) {
        // The boot disk must be a device that can be read, because its first sector goes into the
        // document. The other disks here are only descriptions.
        OzmDiskInfo boot = Disk(_boot->device(), "msdos", 2048);
        boot._is_boot = 1;
        OzmPartInfo p1 = Part(_boot->device() + "p1", 63, 1023);
        // Set although the document does not carry it; the field comparison leaves it out.
        p1._num = 1;
        p1._is_boot = 1;
        // Type 2 is the extended partition and type 1 a logical one. p5 at 1088 to 2047 lies
        // inside p2 at 1024 to 2047, as the reader demands; p1 ends at 1023, just before p2.
        OzmPartInfo p2 = Part(_boot->device() + "p2", 1024, 2047);
        p2._type = 2;
        OzmPartInfo p5 = Part(_boot->device() + "p5", 1088, 2047);
        p5._type = 1;
        p5._is_lvm = 1;
        p5._is_swap = 1;
        boot._part_vec = {p1, p2, p5};

        // The largest signed value shows that sizes keep every digit. A JSON number read as a
        // double would lose precision above 2^53.
        OzmDiskInfo gpt = Disk("/dev/nvme0n1", "gpt", std::numeric_limits<int64_t>::max());
        OzmPartInfo g1 = Part("/dev/nvme0n1p1", 2048, 4095);
        // The quotes inside the name make the writer escape them and the reader undo it.
        g1._name = "BIOS boot \"partition\"";
        g1._is_bios_grub = 1;
        OzmPartInfo g2 = Part("/dev/nvme0n1p2", 4096, 8191);
        g2._name = "Microsoft reserved";
        g2._is_reserved = 1;
        OzmPartInfo g3 = Part("/dev/nvme0n1p3", 8192, 1000000);
        g3._is_system = 1;
        g3._is_home = 1;
        gpt._part_vec = {g1, g2, g3};

        // An empty type means a disk without a label. It must have no partitions, or the reader
        // refuses the document.
        OzmDiskInfo blank = Disk("/dev/sdc", "", 4096);
        m._disk_info = {boot, gpt, blank};

        bl::BlVG data;
        data.vg_name = "vg-data";
        data.vg_uuid = "abc-123";
        data.vg_size = std::numeric_limits<uint64_t>::max();
        data.vg_free_size = 0;
        bl::BlPV pv;
        pv.pv_name = _boot->device() + "p5";
        pv.pv_uuid = "pv-1";
        pv.pv_size = 1048576;
        data.pvs = {pv};
        // The copy also takes over the PV, so both groups list the same one. The name has to
        // differ, because the reader refuses a group name that occurs twice.
        bl::BlVG sys = data;
        sys.vg_name = "centos";
        sys.is_sys_vg = 1;
        bl::BlLV root;
        root.lv_name = "root";
        root.lv_uuid = "lv-1";
        root.lv_size = 8589934592ULL;
        root.is_sys = 1;
        // The copy keeps root's UUID and size; the name, the active state and the roles are what
        // tell the two volumes apart.
        bl::BlLV swap = root;
        swap.lv_name = "swap";
        swap.is_active = false;
        swap.is_sys = 0;
        swap.is_swap = 1;
        sys.lvs = {root, swap};
        m._vol_group = {data, sys};  // the first has no LVs
    }

    std::unique_ptr<LoopDevice> _boot;
};

// Compares the whole text character by character, so a change in tabs, line breaks, member order
// or number form fails here. Members stand in alphabetical order, the order in which JsonCpp keeps
// object keys.
TEST_F(PartDocumentTest, WriterKeepsTheDocumentFormat) {
    OpenPartManager m;
    OzmDiskInfo boot = Disk(_boot->device(), "msdos", 2048);
    boot._is_boot = 1;
    OzmPartInfo p1 = Part("/dev/sda1", 2048, 4095);
    p1._is_boot = 1;
    boot._part_vec = {p1};
    m._disk_info = {boot, Disk("/dev/sdb", "", 100)};
    bl::BlVG vg;
    vg.vg_name = "vg0";
    vg.vg_uuid = "u";
    // 2^64 - 1 has to appear with all twenty digits, which a signed or floating-point conversion
    // on the way would spoil.
    vg.vg_size = 18446744073709551615ULL;
    vg.vg_free_size = 5;
    m._vol_group = {vg};

    std::string doc;
    ASSERT_TRUE(m.ObjectToDiskJson(doc));
    const std::string mbr = parttest::Base64(Sector('b'));
    // 512 bytes are 171 started groups of three, and 171 * 4 = 684 characters, with no line breaks
    // in between.
    ASSERT_EQ(684u, mbr.size());
    // Empty lists are null, numbers are decimal strings, flags integers; the
    // data server stores this text and hands it back on recovery.
    const std::string expected =
        "{\n"
        "\t\"disk_list\" : \n\t[\n"
        "\t\t{\n"
        "\t\t\t\"is_boot\" : 1,\n"
        "\t\t\t\"logical_sector_size\" : \"512\",\n"
        "\t\t\t\"part_list\" : \n\t\t\t[\n"
        "\t\t\t\t{\n"
        "\t\t\t\t\t\"is_bios_grub\" : 0,\n"
        "\t\t\t\t\t\"is_boot\" : 1,\n"
        "\t\t\t\t\t\"is_home\" : 0,\n"
        "\t\t\t\t\t\"is_lvm\" : 0,\n"
        "\t\t\t\t\t\"is_reserved\" : 0,\n"
        "\t\t\t\t\t\"is_swap\" : 0,\n"
        "\t\t\t\t\t\"is_system\" : 0,\n"
        "\t\t\t\t\t\"name\" : \"\",\n"
        "\t\t\t\t\t\"path\" : \"/dev/sda1\",\n"
        "\t\t\t\t\t\"sector_count\" : \"2048\",\n"
        "\t\t\t\t\t\"sector_end\" : \"4095\",\n"
        "\t\t\t\t\t\"sector_size\" : \"512\",\n"
        "\t\t\t\t\t\"sector_start\" : \"2048\",\n"
        "\t\t\t\t\t\"type\" : 0\n"
        "\t\t\t\t}\n"
        "\t\t\t],\n"
        "\t\t\t\"path\" : \"" + _boot->device() + "\",\n"
        "\t\t\t\"physical_sector_size\" : \"4096\",\n"
        "\t\t\t\"sector_count\" : \"2048\",\n"
        "\t\t\t\"type\" : \"msdos\"\n"
        "\t\t},\n"
        "\t\t{\n"
        "\t\t\t\"is_boot\" : 0,\n"
        "\t\t\t\"logical_sector_size\" : \"512\",\n"
        "\t\t\t\"part_list\" : null,\n"
        "\t\t\t\"path\" : \"/dev/sdb\",\n"
        "\t\t\t\"physical_sector_size\" : \"4096\",\n"
        "\t\t\t\"sector_count\" : \"100\",\n"
        "\t\t\t\"type\" : \"\"\n"
        "\t\t}\n"
        "\t],\n"
        "\t\"mbr\" : \"" + mbr + "\",\n"
        "\t\"vg_list\" : \n\t[\n"
        "\t\t{\n"
        "\t\t\t\"is_sys_vg\" : 0,\n"
        "\t\t\t\"lv_list\" : null,\n"
        "\t\t\t\"pv_list\" : null,\n"
        "\t\t\t\"vg_free_size\" : \"5\",\n"
        "\t\t\t\"vg_name\" : \"vg0\",\n"
        "\t\t\t\"vg_size\" : \"18446744073709551615\",\n"
        "\t\t\t\"vg_uuid\" : \"u\"\n"
        "\t\t}\n"
        "\t]\n"
        "}\n";
    EXPECT_EQ(expected, doc);

    // Without volume groups the list itself is null.
    m._vol_group.clear();
    ASSERT_TRUE(m.ObjectToDiskJson(doc));
    EXPECT_TRUE(parttest::ParseJson(doc)["vg_list"].isNull());
    // The group list is also null when it is built on its own, not an empty array.
    EXPECT_TRUE(m.ObjectToVGJson().isNull());
}

// Takes a layout through text and back, then writes it again. The first comparison finds fields
// lost by the reader or the writer; the second finds differences in the text that the field checks
// do not cover.
TEST_F(PartDocumentTest, RoundTripsFieldByField) {
    OpenPartManager written;
    FillLayout(written);
    std::string doc;
    ASSERT_TRUE(written.ObjectToDiskJson(doc));

    OpenPartManager read;
    ASSERT_TRUE(read.JsonToDiskObject(doc));
    // The disk part and the volume-group part are read by separate calls on the same text, and
    // both are needed to fill the object.
    ASSERT_TRUE(read.JsonToVGObject(doc));
    EXPECT_EQ(Sector('b'), read.Mbr());
    parttest::ExpectSameContent(written, read);
    // Written again, the read object gives the same text.
    std::string again;
    // Writing needs the boot disk again: its path came from the document, and the loop device
    // behind it still exists.
    ASSERT_TRUE(read.ObjectToDiskJson(again));
    EXPECT_EQ(doc, again);
}

// A GPT partition name is free text: bytes that are not UTF-8 are kept.
TEST_F(PartDocumentTest, NamesThatAreNotUtf8RoundTrip) {
    OpenPartManager written;
    FillLayout(written);
    // A hex escape runs on for as long as hex digits follow. The blank after \xff ends it; without
    // the blank, the d and a of "data" would be read as part of the number.
    const std::string name = "caf\xe9 \xff data";
    written._disk_info[1]._part_vec[0]._name = name;
    std::string doc;
    ASSERT_TRUE(written.ObjectToDiskJson(doc));
    // The raw bytes must stand in the text as they are, neither escaped nor replaced.
    EXPECT_NE(doc.find(name), std::string::npos);
    OpenPartManager read;
    ASSERT_TRUE(read.JsonToDiskObject(doc));
    // These assertions end the test before the indexing below could reach past a list that came
    // back too short.
    ASSERT_GE(read._disk_info.size(), 2u);
    ASSERT_FALSE(read._disk_info[1]._part_vec.empty());
    EXPECT_EQ(read._disk_info[1]._part_vec[0]._name, name);
}

// Covers the two ways in which writing fails, no boot disk and an unreadable one, and the choice
// between several. The preset text shows that a failed call leaves the caller's string alone.
TEST_F(PartDocumentTest, WriterNeedsABootDiskAndTakesTheLastOne) {
    OpenPartManager m;
    FillLayout(m);
    for (size_t i = 0; i < m._disk_info.size(); ++i) m._disk_info[i]._is_boot = 0;
    std::string doc = "untouched";
    EXPECT_FALSE(m.ObjectToDiskJson(doc));
    EXPECT_EQ("untouched", doc);

    // A boot disk that cannot be read leaves the text as well.
    m._disk_info[1]._is_boot = 1;
    EXPECT_FALSE(m.ObjectToDiskJson(doc));
    EXPECT_EQ("untouched", doc);

    LoopDevice second(1 << 20);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(WriteStart(second.device(), Sector('2')));
    // Disks 0 and 2 are both boot disks now. Their sectors are filled with 'b' and '2', so the mbr
    // member reveals which one was read.
    m._disk_info[0]._is_boot = 1;
    m._disk_info[1]._is_boot = 0;
    m._disk_info[2]._path = second.device();
    m._disk_info[2]._is_boot = 1;
    ASSERT_TRUE(m.ObjectToDiskJson(doc));
    EXPECT_EQ(parttest::Base64(Sector('2')), parttest::ParseJson(doc)["mbr"].asString());
}

// What the readers take besides the writer's own forms: members of a
// neighbouring JSON type and absent members, as the format allows.
TEST_F(PartDocumentTest, ReadersTakeNeighbouringTypesAndAbsentMembers) {
    // Mixes the forms on purpose: sizes as numbers and as strings, a whole number written as 34.0,
    // flags as true, 1.0 and null, a numeric name, an unknown member, and members left out. The
    // sectors still agree, since 34 to 99 is 66.
    const std::string doc =
        "{\"mbr\": \"" + parttest::Base64(Sector('m')) + "\","
        " \"disk_list\": [{\"path\": \"/dev/sda\", \"type\": \"gpt\", \"sector_count\": 4096,"
        "   \"logical_sector_size\": 512, \"is_boot\": true,"
        "   \"part_list\": [{\"path\": \"/dev/sda1\", \"name\": 7, \"sector_start\": 34.0, \"sector_end\": \"99\","
        "     \"sector_count\": 66, \"sector_size\": \"512\", \"is_lvm\": 1.0, \"is_swap\": null, \"unknown\": {}}]},"
        "  {\"path\": \"/dev/sdb\", \"logical_sector_size\": \"4096\", \"part_list\": null}],"
        " \"vg_list\": [{\"vg_name\": \"vg0\", \"vg_size\": 12, \"lv_list\": [{\"lv_name\": \"lv\", \"is_active\": 0}]},"
        "  {\"vg_name\": \"vg1\", \"pv_list\": [{\"pv_name\": \"[unknown]\"}]}]}";
    OpenPartManager m;
    ASSERT_TRUE(m.JsonToDiskObject(doc));
    ASSERT_TRUE(m.JsonToVGObject(doc));
    EXPECT_EQ(Sector('m'), m.Mbr());
    ASSERT_EQ(2u, m._disk_info.size());
    EXPECT_EQ(4096, m._disk_info[0]._sector_count);
    // The boolean true becomes the integer 1.
    EXPECT_EQ(1, m._disk_info[0]._is_boot);
    EXPECT_EQ("gpt", m._disk_info[0]._disk_type);
    EXPECT_EQ(512, m._disk_info[0]._sector_size);
    // The physical size is absent and reads as 0. A size that is given must be a power of two, as
    // the refusal cases show.
    EXPECT_EQ(0, m._disk_info[0]._physical_sector);
    EXPECT_EQ(4096, m._disk_info[1]._sector_size);
    ASSERT_EQ(1u, m._disk_info[0]._part_vec.size());
    const OzmPartInfo& p = m._disk_info[0]._part_vec[0];
    // A number where text belongs is taken as its decimal text.
    EXPECT_EQ("7", p._name);
    // 34.0 passes because it is whole; a flag of 1.5 is among the refused cases.
    EXPECT_EQ(34, p._sector_start);
    EXPECT_EQ(99, p._sector_end);
    EXPECT_EQ(1, p._is_lvm);
    // A null member reads like an absent one and leaves the flag at 0.
    EXPECT_EQ(0, p._is_swap);
    EXPECT_TRUE(m._disk_info[1]._part_vec.empty());
    ASSERT_EQ(2u, m._vol_group.size());
    EXPECT_EQ(12u, m._vol_group[0].vg_size);
    ASSERT_EQ(1u, m._vol_group[0].lvs.size());
    // An integer 0 is taken for the boolean false, while the string "true" is refused.
    EXPECT_FALSE(m._vol_group[0].lvs[0].is_active);
    // The document has no group name inside an LV; the reader fills it in from the group that
    // holds the volume.
    EXPECT_EQ("vg0", m._vol_group[0].lvs[0].vg_name);
    EXPECT_EQ("vg1", m._vol_group[1].vg_name);
    ASSERT_EQ(1u, m._vol_group[1].pvs.size());
    // LVM reports a missing physical volume under this name, so pv_name is not held to the path
    // rule that applies to disks and partitions.
    EXPECT_EQ("[unknown]", m._vol_group[1].pvs[0].pv_name);
}

// One mutation of a valid document per case; every one is refused as a whole,
// with no exception and nothing taken over.
struct Refusal {
    // Goes into the failure trace, so a failing case can be found in the table.
    const char* what;
    bool vg_part;  // read with JsonToVGObject rather than JsonToDiskObject
    // May be null only when text is set, because the loop calls it otherwise.
    std::function<void(Json::Value&)> mutate;
    const char* text;  // used instead of the mutated document when set
};

// Runs each case on a fresh manager and demands the same outcome: false, no exception and empty
// state. Where a changed value would also upset the sector count, several cases adjust the count
// as well, so that the rule named in the case is the one being tested.
TEST_F(PartDocumentTest, RefusesDocumentsThatAreNotWhatTheyClaim) {
    OpenPartManager source;
    FillLayout(source);
    std::string doc;
    ASSERT_TRUE(source.ObjectToDiskJson(doc));
    const Json::Value valid = parttest::ParseJson(doc);
    // JsonCpp throws when nesting goes beyond its limit, so this text checks that the reader turns
    // the exception into a plain refusal.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string compact = Compact(valid);
    // The table keeps only c_str() pointers, so these texts are named variables that outlive it;
    // pointers into temporaries would dangle. JsonCpp's default settings allow comments and ignore
    // text after the first value, so refusing these forms takes more than a default parse.
    const std::string trailing_text = compact + " x";
    const std::string trailing_comment = compact + " // more\n";
    const std::string block_comment = compact + "/* more */";
    const std::string leading_comment = "// the layout\n" + compact;
    const std::string second_document = compact + "{}";

    const Refusal cases[] = {
        {"not JSON", false, nullptr, "{\"mbr\": "},
        {"empty text", false, nullptr, ""},
        {"deep nesting", false, nullptr, deep.c_str()},
        {"array at the top", false, nullptr, "[{\"mbr\": \"\"}]"},
        {"string at the top", false, nullptr, "\"mbr\""},
        {"array at the top, VG part", true, nullptr, "[]"},
        {"mbr absent", false, [](Json::Value& d) { d.removeMember("mbr"); }, nullptr},
        {"mbr as object", false, [](Json::Value& d) { d["mbr"] = Json::Value(Json::objectValue); }, nullptr},
        {"mbr as number", false, [](Json::Value& d) { d["mbr"] = 5; }, nullptr},
        {"mbr of 100 bytes", false, [](Json::Value& d) { d["mbr"] = parttest::Base64(std::string(100, 'x')); },
         nullptr},
        {"mbr of 511 bytes", false, [](Json::Value& d) { d["mbr"] = parttest::Base64(std::string(511, 'x')); },
         nullptr},
        {"mbr of 600 bytes", false, [](Json::Value& d) { d["mbr"] = parttest::Base64(std::string(600, 'x')); },
         nullptr},
        {"mbr not base64", false, [](Json::Value& d) { d["mbr"] = "***"; }, nullptr},
        {"disk_list as string", false, [](Json::Value& d) { d["disk_list"] = "disks"; }, nullptr},
        {"disk_list as object", false, [](Json::Value& d) { d["disk_list"] = Json::Value(Json::objectValue); },
         nullptr},
        {"a disk as number", false, [](Json::Value& d) { d["disk_list"][1] = 3; }, nullptr},
        {"part_list as string", false, [](Json::Value& d) { d["disk_list"][0]["part_list"] = "p"; }, nullptr},
        {"a partition as array", false,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][2] = Json::Value(Json::arrayValue); }, nullptr},
        {"is_boot as string", false, [](Json::Value& d) { d["disk_list"][0]["is_boot"] = "1"; }, nullptr},
        {"is_boot not whole", false, [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["is_boot"] = 1.5; },
         nullptr},
        {"is_boot out of range", false,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["is_boot"] = Json::Int64(1) << 40; }, nullptr},
        {"type as object", false, [](Json::Value& d) { d["disk_list"][0]["type"] = Json::Value(Json::objectValue); },
         nullptr},
        {"partition type unknown", false, [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["type"] = 7; },
         nullptr},
        {"sector_count not a number", false, [](Json::Value& d) { d["disk_list"][0]["sector_count"] = "abc"; },
         nullptr},
        {"sector_count with a tail", false, [](Json::Value& d) { d["disk_list"][0]["sector_count"] = "12abc"; },
         nullptr},
        {"sector_count empty", false, [](Json::Value& d) { d["disk_list"][0]["sector_count"] = ""; }, nullptr},
        {"sector_count negative", false, [](Json::Value& d) { d["disk_list"][0]["sector_count"] = "-1"; }, nullptr},
        {"sector_count too large", false,
         [](Json::Value& d) { d["disk_list"][0]["sector_count"] = "9223372036854775808"; }, nullptr},
        {"sector_count as huge float", false, [](Json::Value& d) { d["disk_list"][0]["sector_count"] = 1e30; },
         nullptr},
        {"sector_size as boolean", false,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["sector_size"] = true; }, nullptr},
        {"start after end", false,
         [](Json::Value& d) {
             // Since the end is inclusive, an end one below the start would describe a partition
             // of 0 sectors.
             d["disk_list"][0]["part_list"][1]["sector_start"] = "5000";
             d["disk_list"][0]["part_list"][1]["sector_end"] = "4999";
         },
         nullptr},
        {"disk path escaping /dev", false, [](Json::Value& d) { d["disk_list"][1]["path"] = "/dev/../etc/shadow"; },
         nullptr},
        {"disk path outside /dev", false, [](Json::Value& d) { d["disk_list"][2]["path"] = "sdc"; }, nullptr},
        {"disk path empty", false, [](Json::Value& d) { d["disk_list"][2]["path"] = ""; }, nullptr},
        {"partition path escaping /dev", false,
         [](Json::Value& d) { d["disk_list"][1]["part_list"][0]["path"] = "/dev/nvme0n1/../../root/x"; }, nullptr},
        {"partition path like an option", false,
         [](Json::Value& d) { d["disk_list"][1]["part_list"][0]["path"] = "/dev/-rf"; }, nullptr},
        {"trailing text", false, nullptr, trailing_text.c_str()},
        {"a trailing comment", false, nullptr, trailing_comment.c_str()},
        {"a trailing block comment", false, nullptr, block_comment.c_str()},
        {"a leading comment", false, nullptr, leading_comment.c_str()},
        {"a second document", false, nullptr, second_document.c_str()},
        {"trailing text, VG part", true, nullptr, trailing_text.c_str()},
        {"partitions overlap", false,
         [](Json::Value& d) {
             // The partition before this one ends at 4095, so a start at 4000 reaches into it. The
             // count becomes 8191 - 4000 + 1 = 4192, which keeps it consistent with the new start.
             d["disk_list"][1]["part_list"][1]["sector_start"] = "4000";
             d["disk_list"][1]["part_list"][1]["sector_count"] = "4192";
         },
         nullptr},
        {"a logical partition outside the extended one", false,
         [](Json::Value& d) {
             // The extended partition starts at 1024, so the logical one now begins outside it.
             // The count follows the new start: 2047 - 1000 + 1 = 1048.
             d["disk_list"][0]["part_list"][2]["sector_start"] = "1000";
             d["disk_list"][0]["part_list"][2]["sector_count"] = "1048";
         },
         nullptr},
        {"a logical partition without an extended one", false,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][1]["type"] = 0; }, nullptr},
        {"two extended partitions", false, [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["type"] = 2; },
         nullptr},
        {"a partition ending past its disk", false,
         [](Json::Value& d) {
             // The disk has 2048 sectors, so its last one is 2047 and an end of 2048 is one too
             // far. The count is raised to 2048 - 1024 + 1 = 1025 to match.
             d["disk_list"][0]["part_list"][1]["sector_end"] = "2048";
             d["disk_list"][0]["part_list"][1]["sector_count"] = "1025";
         },
         nullptr},
        {"a sector count that disagrees with start and end", false,
         [](Json::Value& d) { d["disk_list"][1]["part_list"][2]["sector_count"] = "991810"; }, nullptr},
        {"disk sector size 0", false,
         [](Json::Value& d) {
             // The blank disk is used because it has no partitions whose sector size would then
             // differ from the disk's.
             d["disk_list"][2]["logical_sector_size"] = "0";
         },
         nullptr},
        {"disk sector size not a power of two", false,
         [](Json::Value& d) {
             d["disk_list"][1]["logical_sector_size"] = "1000";
             // The partitions get the same size as their disk; otherwise the rule that both must
             // be equal could refuse the document first.
             for (auto& p : d["disk_list"][1]["part_list"]) p["sector_size"] = "1000";
         },
         nullptr},
        {"physical sector size not a power of two", false,
         [](Json::Value& d) { d["disk_list"][0]["physical_sector_size"] = "3000"; }, nullptr},
        {"partition sector size 0", false,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["sector_size"] = "0"; }, nullptr},
        {"partition sector size other than its disk's", false,
         [](Json::Value& d) { d["disk_list"][0]["part_list"][0]["sector_size"] = "4096"; }, nullptr},
        {"partitions on a disk without a label", false, [](Json::Value& d) { d["disk_list"][1]["type"] = ""; },
         nullptr},
        {"a partition path twice", false,
         [](Json::Value& d) {
             // Only the path is copied, so the two partitions still have separate sector ranges
             // and do not overlap.
             d["disk_list"][1]["part_list"][1]["path"] = d["disk_list"][1]["part_list"][0]["path"];
         },
         nullptr},
        {"a disk path twice", false, [](Json::Value& d) { d["disk_list"][2]["path"] = "/dev/nvme0n1"; }, nullptr},
        {"a volume group name twice", true,
         [](Json::Value& d) { d["vg_list"][1]["vg_name"] = d["vg_list"][0]["vg_name"]; }, nullptr},
        {"vg_list as string", true, [](Json::Value& d) { d["vg_list"] = "vgs"; }, nullptr},
        {"a volume group as number", true, [](Json::Value& d) { d["vg_list"][0] = 1; }, nullptr},
        {"pv_list as object", true, [](Json::Value& d) { d["vg_list"][0]["pv_list"] = Json::Value(Json::objectValue); },
         nullptr},
        {"lv_list as string", true, [](Json::Value& d) { d["vg_list"][1]["lv_list"] = "lvs"; }, nullptr},
        {"vg_name like an option", true, [](Json::Value& d) { d["vg_list"][1]["vg_name"] = "--select=vg_name=~."; },
         nullptr},
        {"vg_name empty", true, [](Json::Value& d) { d["vg_list"][0]["vg_name"] = ""; }, nullptr},
        {"vg_name with a slash", true, [](Json::Value& d) { d["vg_list"][0]["vg_name"] = "a/b"; }, nullptr},
        {"lv_name ..", true, [](Json::Value& d) { d["vg_list"][1]["lv_list"][0]["lv_name"] = ".."; }, nullptr},
        {"lv_name with a blank", true, [](Json::Value& d) { d["vg_list"][1]["lv_list"][1]["lv_name"] = "a b"; },
         nullptr},
        {"pv_name as object", true,
         [](Json::Value& d) { d["vg_list"][0]["pv_list"][0]["pv_name"] = Json::Value(Json::objectValue); }, nullptr},
        {"vg_size not a number", true, [](Json::Value& d) { d["vg_list"][0]["vg_size"] = "1.5"; }, nullptr},
        {"lv_size negative", true, [](Json::Value& d) { d["vg_list"][1]["lv_list"][0]["lv_size"] = -1; }, nullptr},
        {"is_active as string", true, [](Json::Value& d) { d["vg_list"][1]["lv_list"][0]["is_active"] = "true"; },
         nullptr},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        if (c.text != nullptr) {
            text = c.text;
        } else {
            // Each case changes its own copy, so mutations do not add up from one case to the
            // next.
            Json::Value mutated = valid;
            c.mutate(mutated);
            text = Compact(mutated);
        }
        OpenPartManager m;
        // Starts as true so that the check at the end passes only if the call itself returned
        // false; a call that throws leaves it unchanged.
        bool result = true;
        if (c.vg_part) {
            // The list is filled beforehand, so finding it empty afterwards proves that a refused
            // read clears the old groups instead of leaving them in place.
            m._vol_group = source._vol_group;
            EXPECT_NO_THROW(result = m.JsonToVGObject(text));
            EXPECT_TRUE(m._vol_group.empty());
        } else {
            EXPECT_NO_THROW(result = m.JsonToDiskObject(text));
            EXPECT_TRUE(m._disk_info.empty());
            // The sector stays all zeros even when the mbr member was valid and the fault lies
            // further on, so nothing is taken over before the whole disk part has passed.
            EXPECT_EQ(std::string(OZM_DEFAULT_SECTOR_SIZE, '\0'), m.Mbr());
        }
        EXPECT_FALSE(result);
    }
    // The unmutated document itself is taken.
    OpenPartManager m;
    // The unchanged document in the same compact form is accepted by both readers, so the refusals
    // above come from the mutations and not from the way the text was written.
    EXPECT_TRUE(m.JsonToDiskObject(Compact(valid)));
    EXPECT_TRUE(m.JsonToVGObject(Compact(valid)));
}

// The disk part can be filled once per object, whether by reading a document or by scanning; later
// attempts must fail and leave the list as it was.
TEST_F(PartDocumentTest, OneObjectTakesOneDiskList) {
    OpenPartManager source;
    FillLayout(source);
    std::string doc;
    ASSERT_TRUE(source.ObjectToDiskJson(doc));

    OpenPartManager m;
    ASSERT_TRUE(m.JsonToDiskObject(doc));
    const size_t disks = m._disk_info.size();
    EXPECT_FALSE(m.JsonToDiskObject(doc));
    EXPECT_FALSE(m.ScanALLDisks());
    std::string out;
    // A return of 1 is the failure result here, and the output text stays empty.
    EXPECT_EQ(1, m.ScanPartitonInfo(out));
    // The count shows that the refused calls neither appended the disks a second time nor cleared
    // them.
    EXPECT_EQ(disks, m._disk_info.size());
    EXPECT_EQ("", out);

    // A refused read uses the object up as well.
    OpenPartManager refused;
    EXPECT_FALSE(refused.JsonToDiskObject("[]"));
    // The same text was accepted by a fresh object above, so the earlier refused call is the
    // reason for this failure.
    EXPECT_FALSE(refused.JsonToDiskObject(doc));
    EXPECT_TRUE(refused._disk_info.empty());

    // The volume-group part is replaced, never appended, so it may be read again.
    ASSERT_TRUE(m.JsonToVGObject(doc));
    ASSERT_TRUE(m.JsonToVGObject(doc));
    // Appending would have left four groups after two reads; replacing leaves the two of the
    // source.
    EXPECT_EQ(source._vol_group.size(), m._vol_group.size());
}

// Deleting through the base pointer needs a virtual destructor in OzmPartManager. The lookups
// before it show that an unknown name, a mapper path and an empty name all give "" when no targets
// are recorded.
TEST(PartManagerTest, FreshObjectKnowsNoTargetsAndDeletesThroughTheInterface) {
    OzmPartManager* manager = new OzmPartManagerLinux();
    EXPECT_EQ("", manager->GetVolumeRecoveryTarget("sda1"));
    EXPECT_EQ("", manager->GetVolumeRecoveryTarget("/dev/mapper/vg-root"));
    EXPECT_EQ("", manager->GetVolumeRecoveryTarget(""));
    delete manager;

    OpenPartManager m;
    // The key is the bare name, so the lookup with "/dev/sda1" works only if the prefix is removed
    // first.
    m._target_volume_map["sda1"] = "sdb1";
    EXPECT_EQ("sdb1", m.GetVolumeRecoveryTarget("/dev/sda1"));
    EXPECT_EQ("sdb1", m.GetVolumeRecoveryTarget("sda1"));
    EXPECT_EQ("", m.GetVolumeRecoveryTarget("sda2"));
}

}  // namespace
