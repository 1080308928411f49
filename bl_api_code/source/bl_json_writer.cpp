#include "libbasic/bl_json_writer.h"

#include <memory>
#include <sstream>

namespace bl {
namespace BlJsonWriter {

std::string StyledText(const Json::Value& value) {
    // The settings of toStyledString, but strings pass through unchanged.
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    std::string text = value.hasComment(Json::commentBefore) ? "\n" : "";
    text += Json::writeString(builder, value);
    text += '\n';
    return text;
}

}  // namespace BlJsonWriter
}  // namespace bl
