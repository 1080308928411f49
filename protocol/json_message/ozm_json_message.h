// Base of every JSON message body exchanged with the control server and the
// data server: one JSON root, parsed from text and written back as styled
// text, with typed access to the root's top-level members.
//
// Wire rule for numbers: PutNum writes a JSON string holding the decimal
// text; GetNum accepts a string, an integer or a floating value.
//
// Input from a peer never makes this class throw: the parser's own failures
// (including nesting beyond its limit) become a failed Load, every member is
// type-checked before it is converted, and a failed parse keeps the previous
// root untouched.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_JSON_MESSAGE_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_JSON_MESSAGE_H

#include <json/json.h>

#include <exception>
#include <string>

namespace ozm {

class OzmJsonMessage {
public:
    OzmJsonMessage();
    virtual ~OzmJsonMessage();
    OzmJsonMessage(const OzmJsonMessage&) = default;
    OzmJsonMessage& operator=(const OzmJsonMessage&) = default;

    // Parses the whole text. Only a JSON object is taken as a message; any
    // other text (not JSON, a bare array, string, number, boolean or null)
    // returns false and leaves the root as it was.
    virtual bool Load(const std::string& json_str);
    // Replaces json_str with the styled form of the root: one member per line,
    // tab indentation, keys in ascending order, a final newline.
    virtual bool Save(std::string& json_str);

    // Each getter returns true and sets value only when the member exists and
    // has the JSON type asked for; otherwise value is left unchanged.
    bool GetString(const char* key, std::string& value) const;
    bool GetBool(const char* key, bool& value) const;
    bool GetArray(const char* key, Json::Value& value) const;
    bool GetObject(const char* key, Json::Value& value) const;
    // Defined for int, long, unsigned int, unsigned long and double. A JSON
    // string gives the number at its start (0 without one). An integral JSON
    // number in the signed 64-bit range is converted with two's-complement
    // wrapping; a larger integer is exact for unsigned long. Any other JSON
    // number is truncated toward zero and clamped to T's range.
    template <typename T>
    bool GetNum(const char* key, T& value) const;

    // Each setter replaces the member. A root that is not an object yet
    // becomes an empty object first.
    void PutString(const char* key, const std::string& value);
    void PutBool(const char* key, bool value);
    void PutArray(const char* key, const Json::Value& value);
    void PutObject(const char* key, const Json::Value& value);
    template <typename T>
    void PutNum(const char* key, T value);

protected:
    // Parses the whole text into *parsed; false (never an exception) for text
    // that is not JSON. *parsed may be half-built then.
    static bool Parse(const std::string& json_str, Json::Value* parsed);
    // Load for documents whose root may be any JSON value: every text that
    // parses becomes the root. A root that is not an object reads as one
    // without members, and the first setter makes it an empty object.
    bool LoadAnyRoot(const std::string& json_str);
    // The member named key when the root is an object holding it, else null.
    const Json::Value* Member(const char* key) const;
    // The member slot named key, turning the root into an object first.
    Json::Value& Slot(const char* key);
    // Runs a Load or Save body so that no exception leaves it: an exception
    // (only an allocation failure can still occur) is logged and gives false.
    template <typename Body>
    static bool Guarded(const char* what, Body&& body);
    static void LogException(const char* what, const char* reason);

    Json::Value _jvalue;
};

template <typename Body>
bool OzmJsonMessage::Guarded(const char* what, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        LogException(what, e.what());
    } catch (...) {
        LogException(what, "unknown exception");
    }
    return false;
}

extern template bool OzmJsonMessage::GetNum<int>(const char*, int&) const;
extern template bool OzmJsonMessage::GetNum<long>(const char*, long&) const;
extern template bool OzmJsonMessage::GetNum<unsigned int>(const char*, unsigned int&) const;
extern template bool OzmJsonMessage::GetNum<unsigned long>(const char*, unsigned long&) const;
extern template bool OzmJsonMessage::GetNum<double>(const char*, double&) const;
extern template void OzmJsonMessage::PutNum<int>(const char*, int);
extern template void OzmJsonMessage::PutNum<long>(const char*, long);
extern template void OzmJsonMessage::PutNum<unsigned int>(const char*, unsigned int);
extern template void OzmJsonMessage::PutNum<unsigned long>(const char*, unsigned long);
extern template void OzmJsonMessage::PutNum<double>(const char*, double);

}  // namespace ozm

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_JSON_MESSAGE_H
