// The one way the agent turns a JSON value into text.
//
// jsoncpp's default writer decodes every string as UTF-8 to escape it, so a
// byte that is not UTF-8 (a Latin-1 name of a mount point or a volume) runs
// into the bytes after it and is written as some other character: the text
// names something that does not exist. Here strings are written byte for
// byte (control characters, quotes and backslashes still escaped), so that
// reading the text back gives the bytes that were put in.
#ifndef LIBBASIC_BL_JSON_WRITER_H
#define LIBBASIC_BL_JSON_WRITER_H

#include <json/json.h>

#include <string>

namespace bl {
namespace BlJsonWriter {

// The styled text of `value`, laid out as Json::Value::toStyledString lays it
// out (one member per line, tab indentation, members in key order, a newline
// at the end). May throw what jsoncpp throws (out of memory).
std::string StyledText(const Json::Value& value);

}  // namespace BlJsonWriter
}  // namespace bl

#endif  // LIBBASIC_BL_JSON_WRITER_H
