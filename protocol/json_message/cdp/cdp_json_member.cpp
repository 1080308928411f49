/*
 * Reads single members out of nested JSON values and builds lists of them, reporting failure by a
 * bool instead of an exception. Find does the lookup, and each reader then decides what a missing
 * member means: empty text, zero or failure. ValueText and NumberIn hold the conversion rules
 * behind the text and 32-bit readers. Type checks come first because the library's own conversions
 * throw on a type they cannot convert.
 */
#include "protocol/json_message/cdp/cdp_json_member.h"

#include <climits>
#include <cstring>

#include "libbasic/bl_log.h"
#include "libbasic/bl_util.h"

namespace cdp {
namespace json_member {

namespace {

// A number within [low, high] after cutting off its fraction.
template <typename T>
bool NumberIn(const Json::Value& value, double low, double high, T& out) {
    if (value.isNull()) {
        out = 0;
        return true;
    }
    if (value.isBool()) {
        out = value.asBool() ? 1 : 0;
        return true;
    }
    // The library counts an integral real such as 3.0 as an Int64 too, so only real fractions and
    // larger values go on to the cases below.
    if (value.isInt64()) {
        const Json::Int64 n = value.asInt64();
        if (static_cast<double>(n) < low || static_cast<double>(n) > high) return false;
        out = static_cast<T>(n);
        return true;
    }
    // Reached only by values above the signed 64-bit range, so no check against low is needed.
    if (value.isUInt64()) {
        const Json::UInt64 n = value.asUInt64();
        if (static_cast<double>(n) > high) return false;
        out = static_cast<T>(n);
        return true;
    }
    if (value.isDouble()) {
        const double d = value.asDouble();
        // Written as a negation so that NaN, which fails both comparisons, is refused. The bounds
        // apply before the cut: 3.7 gives 3, but -0.5 is refused for an unsigned target although
        // cutting it would give 0.
        if (!(d >= low && d <= high)) return false;
        out = static_cast<T>(d);
        return true;
    }
    return false;
}

}  // namespace

const Json::Value* Find(const Json::Value& holder, const char* name) {
    // The library's find raises an error on a text, a number or an array, so such holders must
    // leave here.
    if (!holder.isObject()) return nullptr;
    return holder.find(name, name + std::strlen(name));
}

bool ValueText(const Json::Value& value, std::string& text) {
    if (value.isNull()) {
        text.clear();
        return true;
    }
    if (value.isArray() || value.isObject()) return false;
    text = value.asString();
    return true;
}

bool MemberText(const Json::Value& holder, const char* name, std::string& text) {
    if (!holder.isNull() && !holder.isObject()) return false;
    const Json::Value* member = Find(holder, name);
    if (member == nullptr) {
        text.clear();
        return true;
    }
    return ValueText(*member, text);
}

bool MemberInt(const Json::Value& holder, const char* name, int& value) {
    const Json::Value* member = Find(holder, name);
    if (member == nullptr) return false;
    if (member->isString()) {
        value = bl::BlUtil::BlStringToNum<int>(member->asString());
        return true;
    }
    // A null or boolean member matches neither case and ends in false, where MemberInt32 would
    // give 0 or 1.
    if (member->isInt()) {
        value = member->asInt();
        return true;
    }
    return false;
}

bool MemberInt32(const Json::Value& holder, const char* name, int& value) {
    if (!holder.isNull() && !holder.isObject()) return false;
    const Json::Value* member = Find(holder, name);
    if (member == nullptr) {
        value = 0;
        return true;
    }
    return NumberIn<int>(*member, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX), value);
}

bool MemberUInt32(const Json::Value& holder, const char* name, unsigned int& value) {
    if (!holder.isNull() && !holder.isObject()) return false;
    const Json::Value* member = Find(holder, name);
    if (member == nullptr) {
        value = 0;
        return true;
    }
    return NumberIn<unsigned int>(*member, 0.0, static_cast<double>(UINT_MAX), value);
}

bool AppendMemberTexts(const Json::Value& array, const char* member, std::vector<std::string>* texts,
                       Json::ArrayIndex* bad_index) {
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        std::string text;
        if (!MemberText(array[i], member, text)) {
            if (bad_index != nullptr) *bad_index = i;
            return false;
        }
        texts->push_back(text);
    }
    return true;
}

Json::Value MemberTextList(const std::vector<std::string>& texts, const char* member) {
    Json::Value array(Json::arrayValue);
    for (const std::string& text : texts) {
        Json::Value element(Json::objectValue);
        element[member] = text;
        array.append(element);
    }
    return ListOrNull(array);
}

void ElementRefused(const char* list, Json::ArrayIndex index, const char* member) {
    TraceLog(__FILE__, __LINE__, "Load", "%s element %u: %s is not a text", list, index, member);
}

// A null value counts as empty too and comes back as null.
Json::Value ListOrNull(const Json::Value& array) { return array.empty() ? Json::Value() : array; }

}  // namespace json_member
}  // namespace cdp
