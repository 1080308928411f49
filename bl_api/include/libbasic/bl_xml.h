// Small helpers around tinyxml2 for the library's own XML files (the LVM
// model, the disk and volume-group lists): whole-file load and an atomic
// save, leaf elements holding their value as text.
//
// tinyxml2 reads no DTD and expands no entity beyond the five predefined
// ones and character references, so a file cannot pull in other files or
// grow without bound.
#ifndef LIBBASIC_BL_XML_H
#define LIBBASIC_BL_XML_H

#include <tinyxml2.h>

#include <string>

namespace bl {
namespace BlXml {

// False when the file cannot be read or is no well-formed XML.
bool Load(const std::string& path, tinyxml2::XMLDocument* doc);

// Writes the document to a temporary file next to `path`, flushes it and
// renames it over `path`, so a reader sees the old file or the whole new one.
// False, `path` untouched, when any step fails.
bool Save(const tinyxml2::XMLDocument& doc, const std::string& path);

// Appends <name>text</name> to `parent` and returns it.
tinyxml2::XMLElement* AddLeaf(tinyxml2::XMLElement* parent, const char* name, const std::string& text);
// Appends an empty container element.
tinyxml2::XMLElement* AddNode(tinyxml2::XMLNode* parent, const char* name);

// The text of the first child element `name` of `parent` (searched after
// `after` when that is given); empty when there is none or it holds no text.
std::string LeafText(const tinyxml2::XMLElement* parent, const char* name,
                     const tinyxml2::XMLElement* after = nullptr);

}  // namespace BlXml
}  // namespace bl

#endif  // LIBBASIC_BL_XML_H
