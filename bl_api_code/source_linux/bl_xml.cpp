/*
 * Loads, saves and walks XML through tinyxml2, reporting failure as false or an empty string.
 * Saving prints the document to memory first and hands the finished text to BlFileReplace. AddLeaf
 * builds on AddNode, and both return an element that the document owns, so it is valid only while
 * the document lives.
 */
#include "libbasic/bl_xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"

namespace bl {
namespace BlXml {

bool Load(const std::string& path, tinyxml2::XMLDocument* doc) {
    if (doc == nullptr) return false;
    return doc->LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS;
}

bool Save(const tinyxml2::XMLDocument& doc, const std::string& path) {
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    const char* text = printer.CStr();
    // CStrSize counts the terminating NUL, which must not reach the file: a size of 6 gives 5
    // characters. The test keeps a size of 0 from wrapping to a huge size_t.
    const size_t length = static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);

    const int err = BlFile::BlFileReplace(path, std::string(text, length), 0644);
    if (err != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cannot write %s: %s", path.c_str(), strerror(err));
        return false;
    }
    return true;
}

tinyxml2::XMLElement* AddLeaf(tinyxml2::XMLElement* parent, const char* name, const std::string& text) {
    tinyxml2::XMLElement* leaf = AddNode(parent, name);
    leaf->SetText(text.c_str());
    return leaf;
}

tinyxml2::XMLElement* AddNode(tinyxml2::XMLNode* parent, const char* name) {
    tinyxml2::XMLElement* node = parent->GetDocument()->NewElement(name);
    parent->InsertEndChild(node);
    return node;
}

std::string LeafText(const tinyxml2::XMLElement* parent, const char* name, const tinyxml2::XMLElement* after) {
    if (parent == nullptr) return std::string();
    // With `after` given, the search covers only siblings behind it, and `parent` serves just for
    // the null check.
    const tinyxml2::XMLElement* leaf =
        after != nullptr ? after->NextSiblingElement(name) : parent->FirstChildElement(name);
    if (leaf == nullptr || leaf->GetText() == nullptr) return std::string();
    return leaf->GetText();
}

}  // namespace BlXml
}  // namespace bl
