// The LVM model files: the manager's VG list as JSON text and as an XML file.
#include <json/json.h>

#include <memory>

#include "libbasic/bl_log.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_util.h"
#include "libbasic/bl_xml.h"

namespace bl {

namespace {

// Readers of one member. A missing (or null) member reads as empty text or 0;
// a member of another kind than the format gives is a failure, never a
// jsoncpp exception.
bool ReadText(const Json::Value& object, const char* key, std::string* out) {
    // Indexing a const jsoncpp value by key needs an object and throws on kinds such as text or an
    // array, so the callers test isObject first. A missing key yields a shared null value and adds
    // nothing.
    const Json::Value& value = object[key];
    if (value.isNull()) {
        // Cleared rather than left alone, so old text in the target cannot pass for the member's
        // value.
        out->clear();
        return true;
    }
    // asString would turn a number or a boolean into text, so the kind is tested first: an
    // unquoted 12 under "vg_name" is a failure.
    if (!value.isString()) return false;
    *out = value.asString();
    return true;
}

// A byte count: decimal text as the saver writes it, or a JSON integer.
bool ReadSize(const Json::Value& object, const char* key, uint64_t* out) {
    const Json::Value& value = object[key];
    if (value.isNull()) {
        *out = 0;
        return true;
    }
    if (value.isString()) {
        *out = BlUtil::BlStringToNum<uint64_t>(value.asString());
        return true;
    }
    // isUInt64 turns down negatives, so -1 falls through to the failure at the end, while an
    // unquoted 4096 is taken as 4096. Without the test asUInt64 would throw for a value out of
    // range.
    if (value.isUInt64()) {
        *out = value.asUInt64();
        return true;
    }
    return false;
}

// An integer flag; a boolean counts as 0 or 1 (the saver writes "is_active"
// as a boolean).
bool ReadInt(const Json::Value& object, const char* key, int* out) {
    const Json::Value& value = object[key];
    if (value.isNull()) {
        *out = 0;
        return true;
    }
    // isInt is false for a boolean, so without this branch the true or false that SaveToStr writes
    // for "is_active" would fail the whole load.
    if (value.isBool()) {
        *out = value.asBool() ? 1 : 0;
        return true;
    }
    // isInt tests the range too: 3000000000 does not fit an int and is refused here, where asInt
    // would throw.
    if (!value.isInt()) return false;
    *out = value.asInt();
    return true;
}

// A list: an array, or null (how the saver writes an empty list, and what a
// missing member reads as).
const Json::Value* ReadList(const Json::Value& object, const char* key) {
    const Json::Value& value = object[key];
    // A null pointer means the wrong kind, while a JSON null comes back as a valid pointer to a
    // null value. The pointer leads into the given object (or to jsoncpp's shared null), so it
    // must not be used after that object is gone.
    if (value.isNull() || value.isArray()) return &value;
    return nullptr;
}

// The group's name is not stored with each PV, so ReadVg hands it down. On failure the PV may be
// half filled; ReadVg then drops it.
bool ReadPv(const Json::Value& item, const std::string& vg_name, BlPV* pv) {
    if (!item.isObject()) return false;
    pv->vg_name = vg_name;
    return ReadText(item, "pv_name", &pv->pv_name) && ReadText(item, "pv_uuid", &pv->pv_uuid) &&
           ReadSize(item, "pv_size", &pv->pv_size);
}

bool ReadLv(const Json::Value& item, const std::string& vg_name, BlLV* lv) {
    if (!item.isObject()) return false;
    lv->vg_name = vg_name;
    // ReadInt writes to an int, so the flag goes through a local; any number but 0 counts as
    // active.
    int active = 0;
    if (!ReadText(item, "lv_name", &lv->lv_name) || !ReadText(item, "lv_uuid", &lv->lv_uuid) ||
        !ReadSize(item, "lv_size", &lv->lv_size) || !ReadInt(item, "is_active", &active) ||
        !ReadInt(item, "is_sys", &lv->is_sys) || !ReadInt(item, "is_swap", &lv->is_swap) ||
        !ReadInt(item, "is_home", &lv->is_home)) {
        return false;
    }
    lv->is_active = active != 0;
    return true;
}

// The first malformed member or list item fails the whole group, so LoadFromStr does not take over
// a group with only part of its volumes.
bool ReadVg(const Json::Value& item, BlVG* vg) {
    if (!item.isObject()) return false;
    // vg_name has to be read before the lists, since the loops below copy it into each PV and LV.
    if (!ReadText(item, "vg_name", &vg->vg_name) || !ReadText(item, "vg_uuid", &vg->vg_uuid) ||
        !ReadSize(item, "vg_size", &vg->vg_size) || !ReadSize(item, "vg_free_size", &vg->vg_free_size) ||
        !ReadInt(item, "is_sys_vg", &vg->is_sys_vg)) {
        return false;
    }
    const Json::Value* pvs = ReadList(item, "pv_list");
    const Json::Value* lvs = ReadList(item, "lv_list");
    if (pvs == nullptr || lvs == nullptr) return false;
    // isArray is false for a null list, which leaves the vector empty.
    for (Json::Value::ArrayIndex i = 0; pvs->isArray() && i < pvs->size(); ++i) {
        BlPV pv;
        if (!ReadPv((*pvs)[i], vg->vg_name, &pv)) return false;
        vg->pvs.push_back(pv);
    }
    for (Json::Value::ArrayIndex i = 0; lvs->isArray() && i < lvs->size(); ++i) {
        BlLV lv;
        if (!ReadLv((*lvs)[i], vg->vg_name, &lv)) return false;
        vg->lvs.push_back(lv);
    }
    return true;
}

// The argument's type picks the overload: sizes are 64-bit unsigned, flags are int. A 32-bit
// unsigned argument would be ambiguous between the two and would not compile.
std::string Num(uint64_t number) { return BlUtil::BlNumToString<uint64_t>(number); }
std::string Num(int number) { return BlUtil::BlNumToString<int>(number); }

uint64_t SizeOf(const tinyxml2::XMLElement* parent, const char* name,
                const tinyxml2::XMLElement* after = nullptr) {
    return BlUtil::BlStringToNum<uint64_t>(BlXml::LeafText(parent, name, after));
}

// Unlike ReadInt, this has no way to report a failure; it returns whatever the conversion makes of
// the element's text.
int IntOf(const tinyxml2::XMLElement* parent, const char* name) {
    return BlUtil::BlStringToNum<int>(BlXml::LeafText(parent, name));
}

}  // namespace

bool BlLvmManager::SaveToStr(std::string& str) {
    // Each list starts as null and becomes an array with its first element,
    // so an empty list is written as null; the reader takes null as empty.
    Json::Value root;
    // The key is written even when there are no groups, because LoadFromStr refuses a text without
    // "vg_list".
    root["vg_list"] = Json::Value();
    for (size_t i = 0; i < _volume_groups.size(); ++i) {
        const BlVG& vg = _volume_groups[i];
        Json::Value v;
        v["vg_name"] = vg.vg_name;
        v["vg_uuid"] = vg.vg_uuid;
        // Sizes go out as decimal text, which keeps all 64 bits even for a reader that holds
        // numbers as doubles; those are exact only up to 2^53.
        v["vg_size"] = Num(vg.vg_size);
        v["vg_free_size"] = Num(vg.vg_free_size);
        v["is_sys_vg"] = vg.is_sys_vg;
        v["pv_list"] = Json::Value();
        for (size_t j = 0; j < vg.pvs.size(); ++j) {
            Json::Value p;
            p["pv_name"] = vg.pvs[j].pv_name;
            p["pv_uuid"] = vg.pvs[j].pv_uuid;
            p["pv_size"] = Num(vg.pvs[j].pv_size);
            v["pv_list"].append(p);
        }
        v["lv_list"] = Json::Value();
        for (size_t j = 0; j < vg.lvs.size(); ++j) {
            Json::Value l;
            l["lv_name"] = vg.lvs[j].lv_name;
            l["lv_uuid"] = vg.lvs[j].lv_uuid;
            l["lv_size"] = Num(vg.lvs[j].lv_size);
            l["is_active"] = vg.lvs[j].is_active;
            l["is_sys"] = vg.lvs[j].is_sys;
            l["is_swap"] = vg.lvs[j].is_swap;
            l["is_home"] = vg.lvs[j].is_home;
            v["lv_list"].append(l);
        }
        // append stores a copy, so the group goes in only after both of its lists are complete; a
        // later change to v would not reach root.
        root["vg_list"].append(v);
    }
    str = root.toStyledString();
    return true;
}

// Replaces the manager's groups by those in the text. They are added one at a time, so if group 2
// is malformed the call returns false with groups 0 and 1 already in the list.
bool BlLvmManager::LoadFromStr(const std::string& str) {
    _volume_groups.clear();
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string error;
        if (!reader->parse(str.data(), str.data() + str.size(), &root, &error)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "the LVM model is no JSON: %s", error.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        // The parser returns false for bad syntax but throws when the nesting exceeds its depth
        // limit; both end as the same failure.
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "the LVM model is no JSON: %s", e.what());
        return false;
    }
    // A null "vg_list" is a model without groups and loads as true, while {} fails. isObject comes
    // first because isMember needs an object.
    if (!root.isObject() || !root.isMember("vg_list")) return false;
    const Json::Value* vgs = ReadList(root, "vg_list");
    if (vgs == nullptr) return false;
    for (Json::Value::ArrayIndex i = 0; vgs->isArray() && i < vgs->size(); ++i) {
        BlVG vg;
        if (!ReadVg((*vgs)[i], &vg)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "volume group %u of the LVM model is malformed", i);
            return false;
        }
        _volume_groups.push_back(vg);
    }
    return true;
}

bool BlLvmManager::SaveToFile(const std::string& file_path) {
    return BlSaveVgListXml(_volume_groups, file_path);
}

bool BlLvmManager::LoadFromFile(const std::string& file_path) {
    if (BlLoadVgListXml(file_path, &_volume_groups)) return true;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Load xml[%s] failed.", file_path.c_str());
    return false;
}

// Writes the same members as SaveToStr, but each value as element text, so "is_active" is 1 or 0
// instead of true or false. BlLoadVgListXml finds elements by these names; a renamed one must
// change in both.
bool BlSaveVgListXml(const BlVgList& vgs, const std::string& file_path) {
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* list = BlXml::AddNode(&doc, "vg_list");
    for (size_t i = 0; i < vgs.size(); ++i) {
        const BlVG& vg = vgs[i];
        tinyxml2::XMLElement* v = BlXml::AddNode(list, "vg_info");
        BlXml::AddLeaf(v, "vg_name", vg.vg_name);
        BlXml::AddLeaf(v, "vg_uuid", vg.vg_uuid);
        BlXml::AddLeaf(v, "vg_size", Num(vg.vg_size));
        BlXml::AddLeaf(v, "vg_free_size", Num(vg.vg_free_size));
        BlXml::AddLeaf(v, "is_sys_vg", Num(vg.is_sys_vg));
        // The pv_list and lv_list elements are written even for a group that has no volumes.
        tinyxml2::XMLElement* pvs = BlXml::AddNode(v, "pv_list");
        for (size_t j = 0; j < vg.pvs.size(); ++j) {
            tinyxml2::XMLElement* p = BlXml::AddNode(pvs, "pv_info");
            BlXml::AddLeaf(p, "pv_name", vg.pvs[j].pv_name);
            BlXml::AddLeaf(p, "pv_uuid", vg.pvs[j].pv_uuid);
            BlXml::AddLeaf(p, "pv_size", Num(vg.pvs[j].pv_size));
        }
        tinyxml2::XMLElement* lvs = BlXml::AddNode(v, "lv_list");
        for (size_t j = 0; j < vg.lvs.size(); ++j) {
            tinyxml2::XMLElement* l = BlXml::AddNode(lvs, "lv_info");
            BlXml::AddLeaf(l, "lv_name", vg.lvs[j].lv_name);
            BlXml::AddLeaf(l, "lv_uuid", vg.lvs[j].lv_uuid);
            BlXml::AddLeaf(l, "lv_size", Num(vg.lvs[j].lv_size));
            BlXml::AddLeaf(l, "is_active", Num(vg.lvs[j].is_active ? 1 : 0));
            BlXml::AddLeaf(l, "is_sys", Num(vg.lvs[j].is_sys));
            BlXml::AddLeaf(l, "is_swap", Num(vg.lvs[j].is_swap));
            BlXml::AddLeaf(l, "is_home", Num(vg.lvs[j].is_home));
        }
    }
    return BlXml::Save(doc, file_path);
}

// Returns false only for a null target or a file that BlXml::Load refuses; absent list elements
// are no failure.
bool BlLoadVgListXml(const std::string& file_path, BlVgList* vgs) {
    tinyxml2::XMLDocument doc;
    if (vgs == nullptr || !BlXml::Load(file_path, &doc)) return false;
    const tinyxml2::XMLElement* list = doc.FirstChildElement("vg_list");
    // Without a vg_list element the loop starts at null and the call returns true with no group
    // added. Elements of other names beside vg_info are passed over.
    for (const tinyxml2::XMLElement* v = list != nullptr ? list->FirstChildElement("vg_info") : nullptr;
         v != nullptr; v = v->NextSiblingElement("vg_info")) {
        BlVG vg;
        vg.vg_name = BlXml::LeafText(v, "vg_name");
        vg.vg_uuid = BlXml::LeafText(v, "vg_uuid");
        vg.vg_size = SizeOf(v, "vg_size");
        vg.vg_free_size = SizeOf(v, "vg_free_size");
        vg.is_sys_vg = IntOf(v, "is_sys_vg");
        const tinyxml2::XMLElement* pvs = v->FirstChildElement("pv_list");
        for (const tinyxml2::XMLElement* p = pvs != nullptr ? pvs->FirstChildElement("pv_info") : nullptr;
             p != nullptr; p = p->NextSiblingElement("pv_info")) {
            BlPV pv;
            // As in the JSON form, the group's name is not stored with the volume and is copied
            // from the value read above.
            pv.vg_name = vg.vg_name;
            pv.pv_name = BlXml::LeafText(p, "pv_name");
            pv.pv_uuid = BlXml::LeafText(p, "pv_uuid");
            pv.pv_size = SizeOf(p, "pv_size", p->FirstChildElement("pv_uuid"));
            vg.pvs.push_back(pv);
        }
        const tinyxml2::XMLElement* lvs = v->FirstChildElement("lv_list");
        for (const tinyxml2::XMLElement* l = lvs != nullptr ? lvs->FirstChildElement("lv_info") : nullptr;
             l != nullptr; l = l->NextSiblingElement("lv_info")) {
            BlLV lv;
            lv.vg_name = vg.vg_name;
            lv.lv_name = BlXml::LeafText(l, "lv_name");
            lv.lv_uuid = BlXml::LeafText(l, "lv_uuid");
            lv.lv_size = SizeOf(l, "lv_size");
            lv.is_active = IntOf(l, "is_active") != 0;
            lv.is_sys = IntOf(l, "is_sys");
            lv.is_swap = IntOf(l, "is_swap");
            lv.is_home = IntOf(l, "is_home");
            vg.lvs.push_back(lv);
        }
        vgs->push_back(vg);
    }
    return true;
}

}  // namespace bl
