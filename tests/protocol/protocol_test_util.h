// Helpers shared by the message catalogue tests.
#ifndef WARDLEN_TESTS_PROTOCOL_PROTOCOL_TEST_UTIL_H
#define WARDLEN_TESTS_PROTOCOL_PROTOCOL_TEST_UTIL_H

#include <gtest/gtest.h>
#include <json/json.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "libbasic/bl_log.h"

namespace protocol_test {

// Styled text written readably: every '>' at the start of a line stands for
// one tab of indentation.
inline std::string Styled(const char* text) {
    std::string out;
    bool line_start = true;
    for (const char* p = text; *p != '\0'; ++p) {
        if (line_start && *p == '>') {
            out += '\t';
            continue;
        }
        line_start = *p == '\n';
        out += *p;
    }
    return out;
}

// Compact JSON text of a value (no indentation, no newline).
inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Parses test input with the library's default settings; fails the test on
// text that does not parse.
inline Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// Save, Load into a new message of the same class, Save again: the two texts
// must be the same.
template <typename Msg>
void ExpectRoundTrip(const char* name, Msg& original) {
    std::string first;
    ASSERT_TRUE(original.Save(first)) << name;
    Msg loaded;
    ASSERT_TRUE(loaded.Load(first)) << name << "\n" << first;
    std::string second;
    ASSERT_TRUE(loaded.Save(second)) << name;
    EXPECT_EQ(first, second) << name;
}

// Routes the trace lines of the process into a private directory for the
// lifetime of the object, and reads back what was written.
class TraceCapture {
public:
    TraceCapture() {
        char tmpl[] = "/tmp/ozm_protocol_log_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) _dir = tmpl;
        static bool initialised = false;
        if (!initialised) {
            Manager().Init(nullptr);
            initialised = true;
        }
        Manager().UnInit(nullptr);
        Manager().SetLogDir(_dir);
        Manager().SetOutputLevel(bl::BL_LOG_TRACE);
    }
    // Trace lines after the capture are dropped: the directory they would go
    // to is gone.
    ~TraceCapture() {
        Manager().UnInit(nullptr);
        Manager().SetOutputLevel(bl::BL_LOG_WARN);
        std::error_code ignored;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ignored);
    }
    // Everything written to the system log files so far.
    std::string Text() const {
        std::string all;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(_dir, ignored)) {
            if (entry.path().filename().string().rfind("system_", 0) != 0) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            all += content.str();
        }
        return all;
    }
    // True when a trace line of function "Load" carries exactly this message.
    bool HasLoadLine(const std::string& message) const {
        return Text().find("|Load|" + message + "\r\n") != std::string::npos;
    }

private:
    static bl::BlLogManager& Manager() { return bl::BlSingleton<bl::BlLogManager>::Instance(); }
    std::string _dir;
};

// Keeps trace lines out of the way while a test feeds thousands of bad texts.
class QuietTraces {
public:
    QuietTraces() : _level(Manager().GetOutputLevel()) { Manager().SetOutputLevel(bl::BL_LOG_WARN); }
    ~QuietTraces() { Manager().SetOutputLevel(_level); }

private:
    static bl::BlLogManager& Manager() { return bl::BlSingleton<bl::BlLogManager>::Instance(); }
    int _level;
};

}  // namespace protocol_test

#endif  // WARDLEN_TESTS_PROTOCOL_PROTOCOL_TEST_UTIL_H
