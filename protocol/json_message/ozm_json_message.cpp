#include "protocol/json_message/ozm_json_message.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "libbasic/bl_json_writer.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_util.h"

namespace ozm {

namespace {

const double kTwoPow63 = 9223372036854775808.0;

// An integer converted to T with two's-complement wrapping, so -1 read as an
// unsigned type is its largest value and a 32-bit T keeps the low 32 bits.
template <typename T>
T FromInteger(int64_t number) {
    if constexpr (std::is_same<T, double>::value) {
        return static_cast<double>(number);
    } else {
        typedef typename std::make_unsigned<T>::type U;
        return static_cast<T>(static_cast<U>(static_cast<uint64_t>(number)));
    }
}

// A floating value truncated toward zero, then converted like an integer
// (two's complement), so -7.9 read as an unsigned type is what -7 gives.
// Beyond the 64-bit range the result is T's nearest bound: converting such a
// value directly has no defined result, and a peer must not be able to pick
// what it becomes.
template <typename T>
T FromFloating(double number) {
    if constexpr (std::is_same<T, double>::value) {
        return number;
    } else {
        if (std::isnan(number)) return 0;
        const double truncated = std::trunc(number);
        if (truncated >= -kTwoPow63 && truncated < kTwoPow63) return FromInteger<T>(static_cast<int64_t>(truncated));
        if (std::is_same<T, unsigned long>::value && truncated >= 0 && truncated < 2 * kTwoPow63) {
            return static_cast<T>(static_cast<uint64_t>(truncated));
        }
        return truncated < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
}

// A JSON integer above the signed 64-bit range. An unsigned 64-bit field
// takes it exactly (a detour through double would drop its low bits); every
// other T reads it as a floating value.
template <typename T>
T FromLargeUnsigned(uint64_t number) {
    if constexpr (std::is_same<T, unsigned long>::value) {
        return number;
    } else {
        return FromFloating<T>(static_cast<double>(number));
    }
}

template <typename T>
bool JsonToNum(const Json::Value& json, T& value) {
    switch (json.type()) {
        case Json::stringValue:
            value = bl::BlUtil::BlStringToNum<T>(json.asString());
            return true;
        case Json::intValue:
            value = FromInteger<T>(json.asInt64());
            return true;
        case Json::uintValue: {
            const uint64_t number = json.asUInt64();
            if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                value = FromInteger<T>(static_cast<int64_t>(number));
            } else {
                value = FromLargeUnsigned<T>(number);
            }
            return true;
        }
        case Json::realValue: {
            const double number = json.asDouble();
            if (std::trunc(number) == number && number >= -kTwoPow63 && number < kTwoPow63) {
                value = FromInteger<T>(static_cast<int64_t>(number));
            } else {
                value = FromFloating<T>(number);
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

OzmJsonMessage::OzmJsonMessage() {}

OzmJsonMessage::~OzmJsonMessage() {}

bool OzmJsonMessage::Parse(const std::string& json_str, Json::Value* parsed) {
    // Default reader settings: comments allowed, trailing text ignored,
    // the last of repeated keys wins, nesting limited to 1000 levels.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(json_str.data(), json_str.data() + json_str.size(), parsed, &errors);
    } catch (const Json::Exception&) {
        // Thrown for nesting beyond the limit: just text that does not parse.
        return false;
    }
}

bool OzmJsonMessage::Load(const std::string& json_str) {
    return Guarded("OzmJsonMessage::Load", [&]() {
        Json::Value parsed;
        // The parser leaves a half-built value behind on failure, and only an
        // object has members to read; either way the old root stays.
        if (!Parse(json_str, &parsed) || !parsed.isObject()) return false;
        _jvalue.swap(parsed);
        return true;
    });
}

bool OzmJsonMessage::LoadAnyRoot(const std::string& json_str) {
    return Guarded("OzmJsonMessage::LoadAnyRoot", [&]() {
        Json::Value parsed;
        if (!Parse(json_str, &parsed)) return false;
        _jvalue.swap(parsed);
        return true;
    });
}

bool OzmJsonMessage::Save(std::string& json_str) {
    return Guarded("OzmJsonMessage::Save", [&]() {
        json_str = bl::BlJsonWriter::StyledText(_jvalue);
        return true;
    });
}

const Json::Value* OzmJsonMessage::Member(const char* key) const {
    if (key == nullptr || !_jvalue.isObject()) return nullptr;
    return _jvalue.find(key, key + std::strlen(key));
}

Json::Value& OzmJsonMessage::Slot(const char* key) {
    if (!_jvalue.isObject()) _jvalue = Json::Value(Json::objectValue);
    return _jvalue[key];
}

void OzmJsonMessage::LogException(const char* what, const char* reason) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s: %s", what, reason);
}

bool OzmJsonMessage::GetString(const char* key, std::string& value) const {
    const Json::Value* member = Member(key);
    if (member == nullptr || !member->isString()) return false;
    value = member->asString();
    return true;
}

bool OzmJsonMessage::GetBool(const char* key, bool& value) const {
    const Json::Value* member = Member(key);
    if (member == nullptr || !member->isBool()) return false;
    value = member->asBool();
    return true;
}

bool OzmJsonMessage::GetArray(const char* key, Json::Value& value) const {
    const Json::Value* member = Member(key);
    if (member == nullptr || !member->isArray()) return false;
    value = *member;
    return true;
}

bool OzmJsonMessage::GetObject(const char* key, Json::Value& value) const {
    const Json::Value* member = Member(key);
    if (member == nullptr || !member->isObject()) return false;
    value = *member;
    return true;
}

template <typename T>
bool OzmJsonMessage::GetNum(const char* key, T& value) const {
    const Json::Value* member = Member(key);
    if (member == nullptr) return false;
    return JsonToNum<T>(*member, value);
}

void OzmJsonMessage::PutString(const char* key, const std::string& value) {
    if (key != nullptr) Slot(key) = Json::Value(value);
}

void OzmJsonMessage::PutBool(const char* key, bool value) {
    if (key != nullptr) Slot(key) = Json::Value(value);
}

// The copy is taken before the slot is made, so a value that is part of this
// very root stays valid.
void OzmJsonMessage::PutArray(const char* key, const Json::Value& value) {
    if (key == nullptr) return;
    Json::Value copy(value);
    Slot(key).swap(copy);
}

void OzmJsonMessage::PutObject(const char* key, const Json::Value& value) {
    if (key == nullptr) return;
    Json::Value copy(value);
    Slot(key).swap(copy);
}

template <typename T>
void OzmJsonMessage::PutNum(const char* key, T value) {
    PutString(key, bl::BlUtil::BlNumToString<T>(value));
}

template bool OzmJsonMessage::GetNum<int>(const char*, int&) const;
template bool OzmJsonMessage::GetNum<long>(const char*, long&) const;
template bool OzmJsonMessage::GetNum<unsigned int>(const char*, unsigned int&) const;
template bool OzmJsonMessage::GetNum<unsigned long>(const char*, unsigned long&) const;
template bool OzmJsonMessage::GetNum<double>(const char*, double&) const;
template void OzmJsonMessage::PutNum<int>(const char*, int);
template void OzmJsonMessage::PutNum<long>(const char*, long);
template void OzmJsonMessage::PutNum<unsigned int>(const char*, unsigned int);
template void OzmJsonMessage::PutNum<unsigned long>(const char*, unsigned long);
template void OzmJsonMessage::PutNum<double>(const char*, double);

}  // namespace ozm
