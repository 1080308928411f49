// Reading members of objects nested in a message (list elements and the like)
// and writing lists, shared by every unit of the CDP message catalogue. No
// function here throws on any JSON value: a value that cannot be read the
// way asked is a false result, which the message turns into a failed Load.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_JSON_MEMBER_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_JSON_MEMBER_H

#include <json/json.h>

#include <string>
#include <vector>

namespace cdp {
namespace json_member {

// The member `name` of the holder; null when the holder is no object or has
// no such member.
const Json::Value* Find(const Json::Value& holder, const char* name);

// The text rule: a string as it is, a number or boolean as its text form, a
// null value as the empty text. False for an array or object.
bool ValueText(const Json::Value& value, std::string& text);

// The text rule for the member `name`: a missing member (or a null holder)
// reads as the empty text. False when the holder is neither an object nor
// null, or when the member is an array or object.
bool MemberText(const Json::Value& holder, const char* name, std::string& text);

// The integer rule of the management messages: a JSON number holding an
// integral value in the signed 32-bit range as it is (3.0 counts, 3.5 does
// not), a JSON string by its leading decimal number (0 without one). False
// for anything else, a missing member or a holder that is no object included.
bool MemberInt(const Json::Value& holder, const char* name, int& value);

// The JSON library's own conversions: a missing member, a null holder or a
// null value gives 0, a boolean 0 or 1, a number within the type's range its
// value with any fraction cut off. False for a text, an array, an object, a
// number outside the range, or a holder that is neither an object nor null.
bool MemberInt32(const Json::Value& holder, const char* name, int& value);
bool MemberUInt32(const Json::Value& holder, const char* name, unsigned int& value);

// Lists of objects with one text member each ({"serial": "..."}, ...).
// Appends the member of every element in order; false at the first element
// that cannot be read (those before it stay appended, *bad_index names it).
bool AppendMemberTexts(const Json::Value& array, const char* member, std::vector<std::string>* texts,
                       Json::ArrayIndex* bad_index);
// The list as such an array, or null when it is empty.
Json::Value MemberTextList(const std::vector<std::string>& texts, const char* member);

// Trace line for a list element the message refuses to read.
void ElementRefused(const char* list, Json::ArrayIndex index, const char* member);

// An empty list goes on the wire as null, not as an empty array.
Json::Value ListOrNull(const Json::Value& array);

}  // namespace json_member
}  // namespace cdp

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_CDP_CDP_JSON_MEMBER_H
