// The LVM model files: JSON text and XML file round trips, empty lists, values
// of the wrong kind, unwritable and malformed files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "libbasic/bl_lvm_manager.h"
#include "storage_fixtures.h"

namespace {

// Two VGs: one with two PVs and an inactive swap LV next to the root LV,
// one without PVs or LVs; sizes above 32 bits.
const char kMODEL[] = R"({"vg_list": [
  {"vg_name": "vg_sys", "vg_uuid": "U-1", "vg_size": "21474836480", "vg_free_size": "4294967296",
   "is_sys_vg": 1,
   "pv_list": [{"pv_name": "/dev/sda2", "pv_uuid": "P-1", "pv_size": "10737418240"},
               {"pv_name": "/dev/sdb", "pv_uuid": "P-2", "pv_size": 10737418240}],
   "lv_list": [{"lv_name": "root", "lv_uuid": "L-1", "lv_size": "8589934592", "is_active": true,
                "is_sys": 1, "is_swap": 0, "is_home": 0},
               {"lv_name": "swap", "lv_uuid": "L-2", "lv_size": "1073741824", "is_active": false,
                "is_sys": 0, "is_swap": 1, "is_home": 0}]},
  {"vg_name": "vg_empty", "vg_uuid": "U-2", "vg_size": "0", "vg_free_size": "0", "is_sys_vg": 0,
   "pv_list": null, "lv_list": null}]})";

void ExpectSameModel(const bl::BlVgList& a, const bl::BlVgList& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].vg_name);
        EXPECT_EQ(a[i].vg_name, b[i].vg_name);
        EXPECT_EQ(a[i].vg_uuid, b[i].vg_uuid);
        EXPECT_EQ(a[i].vg_size, b[i].vg_size);
        EXPECT_EQ(a[i].vg_free_size, b[i].vg_free_size);
        EXPECT_EQ(a[i].is_sys_vg, b[i].is_sys_vg);
        ASSERT_EQ(a[i].pvs.size(), b[i].pvs.size());
        for (size_t j = 0; j < a[i].pvs.size(); ++j) {
            EXPECT_EQ(a[i].vg_name, b[i].pvs[j].vg_name);
            EXPECT_EQ(a[i].pvs[j].pv_name, b[i].pvs[j].pv_name);
            EXPECT_EQ(a[i].pvs[j].pv_uuid, b[i].pvs[j].pv_uuid);
            EXPECT_EQ(a[i].pvs[j].pv_size, b[i].pvs[j].pv_size);
        }
        ASSERT_EQ(a[i].lvs.size(), b[i].lvs.size());
        for (size_t j = 0; j < a[i].lvs.size(); ++j) {
            EXPECT_EQ(a[i].vg_name, b[i].lvs[j].vg_name);
            EXPECT_EQ(a[i].lvs[j].lv_name, b[i].lvs[j].lv_name);
            EXPECT_EQ(a[i].lvs[j].lv_uuid, b[i].lvs[j].lv_uuid);
            EXPECT_EQ(a[i].lvs[j].lv_size, b[i].lvs[j].lv_size);
            EXPECT_EQ(a[i].lvs[j].is_active, b[i].lvs[j].is_active);
            EXPECT_EQ(a[i].lvs[j].is_sys, b[i].lvs[j].is_sys);
            EXPECT_EQ(a[i].lvs[j].is_swap, b[i].lvs[j].is_swap);
            EXPECT_EQ(a[i].lvs[j].is_home, b[i].lvs[j].is_home);
        }
    }
}

TEST(LvmModel, JsonAndXmlRoundTrips) {
    bl::BlLvmManager model;
    ASSERT_TRUE(model.LoadFromStr(kMODEL));
    const bl::BlVgList original = model.GetVGList();
    ASSERT_EQ(2u, original.size());
    EXPECT_EQ(21474836480ull, original[0].vg_size);
    EXPECT_EQ(10737418240ull, original[0].pvs[1].pv_size);  // a JSON number is taken too
    EXPECT_FALSE(original[0].lvs[1].is_active);
    EXPECT_EQ("vg_sys", original[0].lvs[1].vg_name);

    // Empty lists are written as null; they come back as empty lists.
    std::string text;
    ASSERT_TRUE(model.SaveToStr(text));
    EXPECT_NE(std::string::npos, text.find("\"lv_list\" : null")) << text;
    bl::BlLvmManager json_copy;
    ASSERT_TRUE(json_copy.LoadFromStr(text)) << text;
    ExpectSameModel(original, json_copy.GetVGList());

    storagetest::TempDir dir;
    const std::string file = dir.path() + "/vg.xml";
    ASSERT_TRUE(model.SaveToFile(file));
    bl::BlLvmManager xml_copy;
    ASSERT_TRUE(xml_copy.LoadFromFile(file));
    ExpectSameModel(original, xml_copy.GetVGList());
    // Loading the file adds to the list; loading a text replaces it.
    ASSERT_TRUE(xml_copy.LoadFromFile(file));
    EXPECT_EQ(4u, xml_copy.GetVGList().size());
    ASSERT_TRUE(xml_copy.LoadFromStr(text));
    EXPECT_EQ(2u, xml_copy.GetVGList().size());

    // No VGs at all: "vg_list" is null, and loads back as no VGs.
    bl::BlLvmManager none;
    ASSERT_TRUE(none.SaveToStr(text));
    ASSERT_TRUE(json_copy.LoadFromStr(text)) << text;
    EXPECT_TRUE(json_copy.GetVGList().empty());
    ASSERT_TRUE(none.SaveToFile(file));
    ASSERT_TRUE(none.LoadFromFile(file));
    EXPECT_TRUE(none.GetVGList().empty());
}

TEST(LvmModel, WrongKindsAndBadFilesGiveFalse) {
    const std::string good_vg =
        R"({"vg_name": "vg_a", "vg_uuid": "U", "vg_size": "1", "vg_free_size": "0", "is_sys_vg": 0})";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"no JSON", "{\"vg_list\": ["},
        {"no vg_list", "{}"},
        {"root is an array", "[]"},
        {"vg_list is text", R"({"vg_list": "x"})"},
        {"size is an object", R"({"vg_name": "vg_b", "vg_size": {}})"},
        {"flag is text", R"({"vg_name": "vg_b", "is_sys_vg": "x"})"},
        {"name is a number", R"({"vg_name": 5})"},
        {"lv_list is a number", R"({"vg_name": "vg_b", "lv_list": 3})"},
        {"pv is text", R"({"vg_name": "vg_b", "pv_list": ["x"]})"},
        {"lv flag is an array", R"({"vg_name": "vg_b", "lv_list": [{"lv_name": "l", "is_swap": []}]})"},
        {"negative size", R"({"vg_name": "vg_b", "vg_size": -1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The faulty VG comes second when the fault is in a VG: the first stays.
        const bool in_vg = c.text.compare(0, 12, "{\"vg_name\": ") == 0;
        const std::string text = in_vg ? "{\"vg_list\": [" + good_vg + ", " + c.text + "]}" : c.text;
        bl::BlLvmManager model;
        bool loaded = true;
        EXPECT_NO_THROW(loaded = model.LoadFromStr(text));
        EXPECT_FALSE(loaded);
        EXPECT_EQ(in_vg ? 1u : 0u, model.GetVGList().size());
    }

    storagetest::TempDir dir;
    bl::BlLvmManager model;
    ASSERT_TRUE(model.LoadFromStr(kMODEL));
    EXPECT_FALSE(model.SaveToFile(dir.path() + "/no/such/dir/vg.xml"));
    EXPECT_FALSE(model.SaveToFile(dir.path()));  // a directory stands there
    EXPECT_FALSE(model.LoadFromFile(dir.path() + "/missing.xml"));
    const std::string bad = dir.path() + "/bad.xml";
    std::ofstream(bad.c_str()) << "<vg_list><vg_info><vg_name>x</vg_list>";
    EXPECT_FALSE(model.LoadFromFile(bad));
    EXPECT_EQ(2u, model.GetVGList().size());

    // An entity declared in a DTD is not expanded into the model.
    const std::string dtd = dir.path() + "/dtd.xml";
    std::ofstream(dtd.c_str()) << "<!DOCTYPE vg_list [<!ENTITY big \"AAAAAAAA\">]>"
                                  "<vg_list><vg_info><vg_name>&big;</vg_name></vg_info></vg_list>";
    bl::BlLvmManager fresh;
    fresh.LoadFromFile(dtd);
    for (const bl::BlVG& vg : fresh.GetVGList()) EXPECT_EQ(std::string::npos, vg.vg_name.find("AAAA"));
}

}  // namespace
