// The scripted command runner of the tests. It lives outside the product
// library: only test programs link it (libbasic_testing).
#include <cerrno>
#include <cstdio>

#include "libbasic/bl_command.h"

namespace bl {

namespace {

// A "*" stands for exactly one argument, whatever its text, and never for several or none. {"df",
// "-h", "*"} matches {"df", "-h", "/data"} but not {"df", "-h"}.
bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& argv) {
    if (pattern.size() != argv.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != "*" && pattern[i] != argv[i]) return false;
    }
    return true;
}

// The brackets show where each argument ends: {"ls", "a b"} becomes "[ls] [a b]".
std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i != 0) text += ' ';
        text += '[' + argv[i] + ']';
    }
    return text;
}

}  // namespace

// Installs this object as the command runner and keeps the former one for the destructor to put
// back. Nested runners must therefore be destroyed in reverse order of creation.
BlScriptedRunner::BlScriptedRunner() : _previous(BlSetCommandRunner(this)) {}

BlScriptedRunner::~BlScriptedRunner() { BlSetCommandRunner(_previous); }

void BlScriptedRunner::Add(const Reply& reply) {
    BlAutoLocker lock(&_mutex);
    Entry entry;
    entry.reply = reply;
    entry.used = 0;
    _replies.push_back(entry);
}

void BlScriptedRunner::Add(const std::vector<std::string>& pattern, int exit_code,
                           const std::string& output) {
    Reply reply;
    reply.pattern = pattern;
    reply.exit_code = exit_code;
    reply.output = output;
    // The other overload takes the mutex, so this one must not hold it.
    Add(reply);
}

void BlScriptedRunner::AddShell(const std::string& line, int exit_code, const std::string& output) {
    std::vector<std::string> pattern;
    pattern.push_back("/bin/sh");
    pattern.push_back("-c");
    pattern.push_back(line);
    Add(pattern, exit_code, output);
}

std::vector<std::vector<std::string> > BlScriptedRunner::Calls() {
    BlAutoLocker lock(&_mutex);
    return _calls;
}

std::vector<std::vector<std::string> > BlScriptedRunner::Unmatched() {
    BlAutoLocker lock(&_mutex);
    return _unmatched;
}

bool BlScriptedRunner::Run(const std::vector<std::string>& argv, const BlCommandOptions&,
                           BlCommandResult* result) {
    BlAutoLocker lock(&_mutex);
    _calls.push_back(argv);
    // The first usable match in order of adding wins. A `times` of 0 never runs out; an entry with
    // `times` 1 serves one call, and the next equal call falls through to a later entry.
    for (size_t i = 0; i < _replies.size(); ++i) {
        Entry& entry = _replies[i];
        if (entry.reply.times != 0 && entry.used >= entry.reply.times) continue;
        if (!Matches(entry.reply.pattern, argv)) continue;
        ++entry.used;
        if (entry.reply.start_fails) {
            result->start_error = ENOENT;
            return true;
        }
        result->started = true;
        result->complete = true;
        result->output = entry.reply.output;
        // A `wait_status` of -1 means not set, and the exit code is then put where WEXITSTATUS
        // looks for it: 3 becomes 3 << 8 = 768.
        result->wait_status = entry.reply.wait_status != -1 ? entry.reply.wait_status
                                                            : (entry.reply.exit_code & 0xff) << 8;
        return true;
    }
    // An unscripted command looks to its caller like a program that does not exist, and is kept so
    // that a test can check Unmatched().
    _unmatched.push_back(argv);
    result->start_error = ENOENT;
    fprintf(stderr, "[BlScriptedRunner] no scripted reply for: %s\n", Joined(argv).c_str());
    fflush(stderr);
    return true;
}

}  // namespace bl
