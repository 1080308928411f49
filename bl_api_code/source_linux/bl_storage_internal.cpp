/*
 * Runs external tools under a time limit, turns their output into lines, words or JSON values, and
 * reads the kernel's mount table to judge what may be unmounted. Tool output goes from a run
 * through Lines and Words or through ParseJson and the typed member reads; mount data goes from
 * ReadMountInfo to TopMount and MountsMayGo, which rely on the entries staying in mount order.
 * Nothing is cached here: each table read opens the file again and appends to the caller's vector.
 */
#include "bl_storage_internal.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_sys_paths.h"
#include "libbasic/bl_target_guard.h"

namespace bl {
namespace storage_internal {

namespace {

// Error messages are either mixed into the output or dropped, so a caller that parses the output
// must not ask for the merge.
BlCommandResult RunBounded(const std::vector<std::string>& argv, int64_t timeout_ms, bool merge_stderr) {
    BlCommandOptions options;
    options.stderr_mode =
        merge_stderr ? BlCommandOptions::STDERR_MERGE : BlCommandOptions::STDERR_DISCARD;
    options.timeout_ms = timeout_ms;
    return BlRunCommand(argv, options);
}

}  // namespace

BlCommandResult RunTool(const std::vector<std::string>& argv, bool report_only, bool merge_stderr) {
    return RunBounded(argv, report_only ? BlStorageSettings::ReportTimeoutMs() : BlStorageSettings::ChangeTimeoutMs(),
                      merge_stderr);
}

BlCommandResult RunRepairTool(const std::vector<std::string>& argv, bool merge_stderr) {
    return RunBounded(argv, BlStorageSettings::RepairTimeoutMs(), merge_stderr);
}

bool Completed(const BlCommandResult& result) { return result.started && result.complete; }

// The exit code counts only after Completed, so a run that never started or was cut short cannot
// pass as a success.
bool Succeeded(const BlCommandResult& result) { return Completed(result) && result.ExitCode() == 0; }

// Empty lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b", and empty output gives no
// line at all.
std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> lines;
    std::string::size_type pos = 0;
    while (pos < output.size()) {
        std::string::size_type end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        lines.push_back(output.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Nothing is quoted, so an argument with a blank in it looks like two; the text is for reading,
// not for running again.
std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i != 0) text += ' ';
        text += argv[i];
    }
    return text;
}

bool ParseJson(const std::string& text, Json::Value* root, std::string* error) {
    // jsoncpp reports some failures, such as nesting beyond its stack limit, by throwing instead
    // of returning false, so both ways end in the same error result.
    try {
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        builder["rejectDupKeys"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string message;
        if (!reader->parse(text.data(), text.data() + text.size(), root, &message)) {
            if (error != nullptr) *error = message;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return false;
    } catch (...) {
        if (error != nullptr) *error = "unknown JSON error";
        return false;
    }
}

namespace {

// The pointer leads into `value` and is good only as long as that lives unchanged. A JSON null
// counts as missing, which spares the typed readers a case of their own.
const Json::Value* Member(const Json::Value& value, const char* key) {
    if (!value.isObject()) return nullptr;
    const Json::Value* member = value.find(key, key + strlen(key));
    if (member == nullptr || member->isNull()) return nullptr;
    return member;
}

}  // namespace

bool JsonString(const Json::Value& value, const char* key, std::string* out) {
    const Json::Value* member = Member(value, key);
    if (member == nullptr || !member->isString()) return false;
    *out = member->asString();
    return true;
}

bool JsonUInt64(const Json::Value& value, const char* key, uint64_t* out) {
    const Json::Value* member = Member(value, key);
    if (member == nullptr) return false;
    // isUInt64 holds for the non-negative whole numbers of every JSON number
    // type that fit, and for nothing else.
    if (member->isUInt64()) {
        *out = member->asUInt64();
        return true;
    }
    if (!member->isString()) return false;
    const std::string text = member->asString();
    // UINT64_MAX has 20 digits, so longer text is refused at once, even when it only has leading
    // zeros.
    if (text.empty() || text.size() > 20) return false;
    uint64_t number = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap. With number 1844674407370955161,
        // digit 5 passes and gives exactly UINT64_MAX, while digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    *out = number;
    return true;
}

const Json::Value* JsonArray(const Json::Value& value, const char* key) {
    const Json::Value* member = Member(value, key);
    if (member == nullptr || !member->isArray()) return nullptr;
    return member;
}

std::string DecodeMountText(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs three more characters after the backslash; a shorter or non-octal sequence is
        // copied as it stands. A first digit of at most 3 keeps the value within one byte: "\040"
        // gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1];
            const char b = text[i + 2];
            const char c = text[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                decoded += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

bool ReadMountTable(const std::string& path, std::vector<MountEntry>* entries) {
    std::ifstream in(path.c_str());
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        MountEntry entry;
        if (!(fields >> entry.source >> entry.mount_point)) continue;
        // Decoded only after the split, otherwise a blank inside a path would break it into two
        // fields.
        entry.source = DecodeMountText(entry.source);
        entry.mount_point = DecodeMountText(entry.mount_point);
        entries->push_back(entry);
    }
    return true;
}

bool ReadMountInfo(std::vector<MountInfoEntry>* entries) {
    std::ifstream in(BlSysPaths::Get("/proc/self/mountinfo").c_str());
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = Words(line);
        // The words used are the mount id, the parent id, major:minor and, as the fifth, the mount
        // point; a shorter line is skipped.
        if (words.size() < 5) continue;
        MountInfoEntry entry;
        if (sscanf(words[2].c_str(), "%u:%u", &entry.major_number, &entry.minor_number) != 2) continue;
        entry.mount_id = atoi(words[0].c_str());
        entry.parent_id = atoi(words[1].c_str());
        entry.mount_point = DecodeMountText(words[4]);
        // The number of optional fields before the "-" varies, so the source is found from the
        // separator: in "40 25 8:17 / /mnt/a rw shared:9 - ext4 /dev/sdb1 rw" the "-" is word 7
        // and the source word 9. Without a separator the source stays empty.
        for (size_t i = 5; i + 2 < words.size(); ++i) {
            if (words[i] == "-") {
                entry.source = DecodeMountText(words[i + 2]);
                break;
            }
        }
        entries->push_back(entry);
    }
    // The loop also ends on a read error; a table cut off that way must not pass for the whole
    // one.
    return !in.bad();
}

const MountInfoEntry* TopMount(const std::vector<MountInfoEntry>& entries, const std::string& dir) {
    std::string point = dir;
    while (point.size() > 1 && point[point.size() - 1] == '/') point.erase(point.size() - 1);
    std::string real = point;
    char resolved[PATH_MAX];
    if (realpath(point.c_str(), resolved) != nullptr) real = resolved;
    // The last match wins because later mounts cover earlier ones at the same place. The result
    // points into `entries`, so it dies when that vector is cleared or grows.
    const MountInfoEntry* top = nullptr;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].mount_point == point || entries[i].mount_point == real) top = &entries[i];
    }
    return top;
}

namespace {

bool AtOrUnder(const std::string& path, const std::string& dir) {
    // "/" already ends in the slash the next test looks for, so it needs its own case. For other
    // directories that test keeps "/mnt/ab" from counting as under "/mnt/a".
    if (dir == "/") return true;
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool OnDevices(const MountInfoEntry& entry, const std::set<dev_t>& devices) {
    return entry.major_number != 0 && devices.count(makedev(entry.major_number, entry.minor_number)) != 0;
}

}  // namespace

bool MountsMayGo(const std::set<dev_t>& devices, std::string* why) {
    std::vector<MountInfoEntry> entries;
    if (!ReadMountInfo(&entries)) {
        *why = "the mount table cannot be read";
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const MountInfoEntry& ours = entries[i];
        if (!OnDevices(ours, devices)) continue;
        std::string reason;
        if (!BlTargetGuard::CheckUnmountPoint(ours.mount_point, &reason)) {
            *why = "the mount point " + ours.mount_point + " of " + ours.source + " " + reason;
            return false;
        }
        // Only later entries can cover this mount or sit inside it as seen now. With sdb1 at
        // /mnt/a and then a tmpfs at /mnt/a/tmp the answer is no; a later mount from `devices`
        // itself is accepted, since it is to go as well.
        for (size_t k = i + 1; k < entries.size(); ++k) {
            if (OnDevices(entries[k], devices) || !AtOrUnder(entries[k].mount_point, ours.mount_point)) continue;
            *why = entries[k].source + " is mounted at " + entries[k].mount_point + ", over or inside " +
                   ours.mount_point + " of " + ours.source;
            return false;
        }
    }
    return true;
}

std::string LastComponent(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadLink(const std::string& path, std::string* target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        // readlink cuts a long target without saying so, so a completely filled buffer may hold
        // only a part and is doubled for another try. It adds no terminating zero either, hence
        // the assignment by length.
        if (static_cast<size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace storage_internal
}  // namespace bl
