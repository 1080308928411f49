/*
 * Turns log calls into text lines and appends them to one dated file per module. The front-end
 * functions format a line in fixed buffers, cut it to length and pass it to the one BlLogManager,
 * which drops lines by level and by filter word, then finds or creates the BlLog of the module.
 * That BlLog opens its file on the first line and changes to a new file when the date changes. The
 * manager's mutex guards its tables and settings, each BlLog's own mutex its stream. Init
 * registers the modules; a line for an unregistered one goes to standard error.
 */
#include "libbasic/bl_log.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "libbasic/bl_directory.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_string.h"
#include "libbasic/bl_time.h"

namespace bl {

namespace {

// Lower case, since FilterLog lowers the line before it searches. The match is by substring, so
// "monkey" is caught by "key" too.
const char* const kFilterWords[] = {"pass", "key", "token", "pwd"};

// "YYYY-MM-DD": the date part of the local time text.
std::string LocalDate() {
    const std::string now = BlTime::GetTimeString();
    return now.substr(0, now.find(' '));
}

bool LookupUser(const std::string& name, uid_t* uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A missing name gives result 0 with a null pointer, so both are tested. An entry too large
    // for the buffer also counts as not found.
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *uid = pw.pw_uid;
    return true;
}

bool LookupGroup(const std::string& name, gid_t* gid) {
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *gid = gr.gr_gid;
    return true;
}

}  // namespace

// -------------------------------------------------------------------- BlLog

BlLog::BlLog() : _run_in_background(false), _day(0) {}

BlLog::~BlLog() { Close(); }

// Takes effect at the next Open. It takes no lock: AddLogObject calls it before the object is in
// the table, where other threads could reach it.
void BlLog::SetFileInfo(const std::string& file_name, bool is_background) {
    _file_pre_path = file_name;
    _run_in_background = is_background;
}

void BlLog::SetUserGroup(const std::string& user_group) { _user_group = user_group; }

bool BlLog::IsOpen() { return !_file_pre_path.empty() && _out.is_open(); }

// Takes no lock; Write and CloseFile hold _mutex around it. Closing a closed stream succeeds.
bool BlLog::Close() {
    if (!_out.is_open()) return true;
    _out.close();
    const bool ok = _out.good();
    // A failed write or close must not leave the stream unusable for the
    // next open.
    _out.clear();
    return ok;
}

bool BlLog::CloseFile() {
    BlAutoLocker lock(&_mutex);
    return Close();
}

// Called by Write with _mutex held. _date is set only at the end, after a successful open, so a
// failed one is tried again with the next line.
bool BlLog::Open() {
    if (_file_pre_path.empty()) return false;
    if (_out.is_open() && !Close()) return false;
    const std::string date = LocalDate();
    _file_full_path = _file_pre_path + "_" + date + ".log";
    // Created with its final mode, so the file is never readable by others,
    // not even for a moment.
    BlFile::BlFileCreate(_file_full_path);
    _out.open(_file_full_path.c_str(), std::ios::out | std::ios::app);
    if (!_out.is_open()) {
        _out.clear();
        std::cout << "BlFileLogger: can not open " << _file_full_path << std::endl;
        return false;
    }
    chmod(_file_full_path.c_str(), 0640);
    ChangeUserGroup();
    _day = BlTime::Now(BlTime::REALTIME).GetDay();
    _date = date;
    return true;
}

// Accepts "user", "user:group" or ":group". An id of -1 tells chown to leave that part alone, and
// an unknown name leaves both unchanged.
void BlLog::ChangeUserGroup() {
    if (_user_group.empty()) return;
    const std::string::size_type colon = _user_group.find(':');
    const std::string user = _user_group.substr(0, colon);
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (!user.empty() && !LookupUser(user, &uid)) return;
    if (colon != std::string::npos) {
        const std::string group = _user_group.substr(colon + 1);
        if (!group.empty() && !LookupGroup(group, &gid)) return;
    }
    if (chown(_file_full_path.c_str(), uid, gid) != 0) {
        // The file keeps its owner; nothing to report.
    }
}

// Holds _mutex from the date check to the echo, so lines of one module do not mix. False can also
// mean that the file took the line and only the echo to standard error failed.
bool BlLog::Write(const std::string& message) {
    if (!_mutex.Lock()) return false;
    // The whole date is compared, not only the day of the month: a silence of
    // exactly one month must not keep writing into the old file.
    if (_date != LocalDate()) {
        // A new object has an empty _date, so its first line opens the file through this branch
        // too.
        Close();
        Open();
    } else if (!IsOpen()) {
        Open();
    }
    if (!IsOpen()) {
        _mutex.Unlock();
        return false;
    }
    _out << message << '\n';
    _out.flush();
    if (!_out.good()) {
        // Drop the broken stream: the next line opens the file afresh.
        Close();
        _date.clear();
        _mutex.Unlock();
        return false;
    }
    if (!_run_in_background) {
        std::cerr << message << '\n';
        std::cerr.flush();
        if (!std::cerr.good()) {
            std::cerr.clear();
            _mutex.Unlock();
            return false;
        }
    }
    return _mutex.Unlock();
}

std::string BlLog::GetFilePath() {
    BlAutoLocker lock(&_mutex);
    return _file_full_path;
}

// ------------------------------------------------------------- BlLogManager

template <>
BlLogManager& BlSingleton<BlLogManager>::Instance() {
    // Reachable for ever, so no leak; the system closes the files at exit.
    static BlLogManager* const instance = new BlLogManager();
    return *instance;
}

BlLogManager::BlLogManager() : _log_level(0) {}

BlLogManager::~BlLogManager() {}

// context is null or points to a LogInfoSet, which the cast does not check. Its entries go after
// the built-in ones, and since GetModuleName takes the first match, they cannot rename a built-in
// id.
bool BlLogManager::Init(void* context) {
    std::string dir;
    {
        BlAutoLocker lock(&_mutex);
        _log_modules.push_back(LogInfo(BL_LOG_MODULE_ACCESS, "access"));
        _log_modules.push_back(LogInfo(BL_LOG_MODULE_SYSTEM, "system"));
        _log_modules.push_back(LogInfo(BL_LOG_MODULE_DEBUG, "debug"));
        // A directory set earlier through SetLogDir is kept. The default one is copied to dir so
        // that it is created after the lock is released.
        if (_log_dir.empty()) {
            _log_dir = BlDirectory::BlDirGetCurrent() + "/log/";
            dir = _log_dir;
        }
        if (context != nullptr) {
            const LogInfoSet* modules = static_cast<const LogInfoSet*>(context);
            _log_modules.insert(_log_modules.end(), modules->begin(), modules->end());
        }
    }
    if (!dir.empty()) BlDirectory::BlDirCreate(dir);
    return true;
}

// WriteLog uses a BlLog after it has let go of the manager's lock, so the objects are set aside
// instead of deleted. The modules stay registered, so a later line builds a new object.
bool BlLogManager::UnInit(void*) {
    BlAutoLocker lock(&_mutex);
    for (LogObjectMap::iterator it = _log_objects.begin(); it != _log_objects.end(); ++it) {
        it->second->CloseFile();
        _retired_objects.push_back(it->second);
    }
    _log_objects.clear();
    return true;
}

// A BlLog copies the directory when it is created, so a change reaches only objects created
// afterwards.
void BlLogManager::SetLogDir(const std::string& log_dir) {
    {
        BlAutoLocker lock(&_mutex);
        _log_dir = log_dir;
    }
    BlDirectory::BlDirCreate(log_dir);
}

std::string BlLogManager::GetLogDir() {
    BlAutoLocker lock(&_mutex);
    return _log_dir;
}

void BlLogManager::SetUserGroup(const std::string& user_group) {
    BlAutoLocker lock(&_mutex);
    _user_group = user_group;
}

// A line dropped by level or filter counts as success. The first line that gets through for a
// module creates its BlLog.
bool BlLogManager::WriteLog(int level, int moduleID, const std::string& log_data) {
    if (level < _log_level.load()) return true;
    // Filtered before anything is printed: a line for a module that is not
    // registered would otherwise show its secret on standard error.
    if (FilterLog(log_data)) return true;
    BlLog* log = GetLogObject(moduleID);
    if (log == nullptr) {
        if (!AddLogObject(moduleID)) {
            std::cerr << "using std out: module_id = " << moduleID << '\n' << log_data << '\n';
            std::cerr.flush();
            return false;
        }
        log = GetLogObject(moduleID);
        if (log == nullptr) return false;
    }
    return log->Write(log_data);
}

// Searches the whole formatted line, with any file and function name in it: a call from a function
// named SetKeyValue is dropped because "setkeyvalue" holds "key". At output level BL_LOG_SEC
// nothing is filtered.
bool BlLogManager::FilterLog(const std::string& log) {
    if (_log_level.load() == BL_LOG_SEC) return false;
    BlString lower(log.c_str());
    lower.ToLowerCase();
    for (const char* word : kFilterWords) {
        if (strstr(lower.GetString(), word) != nullptr) return true;
    }
    return false;
}

BlLog* BlLogManager::GetLogObject(int moduleID) {
    BlAutoLocker lock(&_mutex);
    LogObjectMap::iterator it = _log_objects.find(moduleID);
    return it == _log_objects.end() ? nullptr : it->second;
}

bool BlLogManager::AddLogObject(int module_id) {
    const std::string name = GetModuleName(module_id);
    if (name.empty()) return false;
    BlLog* log = new BlLog();
    std::string user_group;
    {
        BlAutoLocker lock(&_mutex);
        // The default directory ends in '/', so the path gets "//" there, which the system reads
        // as one slash.
        log->SetFileInfo(_log_dir + "/" + name, false);
        user_group = _user_group;
    }
    if (!user_group.empty()) log->SetUserGroup(user_group);
    BlAutoLocker lock(&_mutex);
    // Two threads can get here for the same new module. The insert keeps the first object, the
    // later one is deleted, and both callers find the same one afterwards.
    if (!_log_objects.insert(LogObjectMap::value_type(module_id, log)).second) delete log;
    return true;
}

std::string BlLogManager::GetModuleName(int module_id) {
    BlAutoLocker lock(&_mutex);
    for (LogInfoSet::const_iterator it = _log_modules.begin(); it != _log_modules.end(); ++it) {
        if (it->_module_id == module_id) return it->_module_name;
    }
    return std::string();
}

}  // namespace bl

// ---------------------------------------------------------------- front ends

namespace {

// Last path component, cut before its last '.'.
std::string FileStem(const std::string& path) {
    std::string name = bl::BlDirectory::BlGetCurrentPath(path);
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

// Low 32 bits of the thread id, sign-extended, shown unsigned.
unsigned long ThreadIdField() {
    // Where long has 64 bits, an id whose low half is 0x80000000 prints as 18446744071562067968,
    // while 0x1234 stays 4660.
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(bl::BlThread::GetCurrentID()));
    return static_cast<unsigned long>(static_cast<int64_t>(low));
}

// Expands the caller's message into `buf` (MAX_MSG_LEN + 1 bytes).
void ExpandMessage(char* buf, const char* format, va_list args) {
    buf[0] = '\0';
    if (format == nullptr) return;
    if (vsnprintf(buf, bl::MAX_MSG_LEN + 1, format, args) < 0) buf[0] = '\0';
}

// Lines are cut to MAX_MSG_LEN - 1 characters.
std::string CutLine(const char* line, int n) {
    if (n < 0) return std::string();
    // n is the length the uncut line would have had, so it can exceed the buffer; the limit keeps
    // the copy inside it.
    const size_t len = static_cast<size_t>(n) < static_cast<size_t>(bl::MAX_MSG_LEN - 1)
                           ? static_cast<size_t>(n)
                           : static_cast<size_t>(bl::MAX_MSG_LEN - 1);
    return std::string(line, len);
}

// Lets the front ends return before they format a line that WriteLog would drop.
bool Below(int level) { return level < bl::BlSingleton<bl::BlLogManager>::Instance().GetOutputLevel(); }

bl::BlLogManager& Manager() { return bl::BlSingleton<bl::BlLogManager>::Instance(); }

}  // namespace

std::string GetNowTime() {
    const std::string now = bl::BlTime::GetTimeString();
    const std::string::size_type blank = now.find(' ');
    return blank == std::string::npos ? now : now.substr(blank + 1);
}

std::string GetLogLevelStr(int level) {
    switch (level) {
        case bl::BL_LOG_TRACE: return "trace";
        case bl::BL_LOG_DEBUG: return "debug";
        case bl::BL_LOG_INFO: return "info";
        case bl::BL_LOG_WARN: return "warn";
        case bl::BL_LOG_ERROR: return "error";
        case bl::BL_LOG_SEC: return "sec";
        default: return "none";
    }
}

// Logs at BL_LOG_DEBUG to the system module. There is no Below check, so the message is expanded
// even when WriteLog then drops it.
void TraceLog(const std::string& file_path, int line_number, const std::string& function_name,
              const char* format, ...) {
    char message[bl::MAX_MSG_LEN + 1];
    char line[bl::MAX_MSG_LEN + 1];
    va_list args;
    va_start(args, format);
    ExpandMessage(message, format, args);
    va_end(args);
    // The expanded message goes in through %s, so a percent sign in it is not read as a format
    // again.
    const int n = snprintf(line, sizeof(line), "%s|(%lu)%s:%d|%s|%s\r\n", GetNowTime().c_str(),
                           ThreadIdField(), FileStem(file_path).c_str(), line_number,
                           function_name.c_str(), message);
    Manager().WriteLog(bl::BL_LOG_DEBUG, bl::BL_LOG_MODULE_SYSTEM, CutLine(line, n));
}

void CommonLog(int log_level, int module_id, const std::string& event, const std::string& error_desc,
               const std::string& file_path, int line_number, const std::string& function_name,
               const char* format, ...) {
    if (Below(log_level)) return;
    char message[bl::MAX_MSG_LEN + 1];
    char line[bl::MAX_MSG_LEN + 1];
    va_list args;
    va_start(args, format);
    ExpandMessage(message, format, args);
    va_end(args);
    const int n = snprintf(line, sizeof(line), "%s|%s|(%lu)%s:%d|%s:%s|%s|%s", GetNowTime().c_str(),
                           GetLogLevelStr(log_level).c_str(), ThreadIdField(),
                           FileStem(file_path).c_str(), line_number, function_name.c_str(),
                           event.c_str(), error_desc.c_str(), message);
    Manager().WriteLog(log_level, module_id, CutLine(line, n));
}

void AccessLog(int log_level, const std::string& from, const std::string& user,
               const std::string& event, const std::string& error_desc, const char* format, ...) {
    if (Below(log_level)) return;
    char message[bl::MAX_MSG_LEN + 1];
    char line[bl::MAX_MSG_LEN + 1];
    va_list args;
    va_start(args, format);
    ExpandMessage(message, format, args);
    va_end(args);
    const int n = snprintf(line, sizeof(line), "%s|%s|%s|%s|%s|%s|%s", GetNowTime().c_str(),
                           GetLogLevelStr(log_level).c_str(), from.c_str(), user.c_str(),
                           event.c_str(), error_desc.c_str(), message);
    const std::string text = CutLine(line, n);
    // Both modules get the same line; each has its own file and its own echo, so it shows twice on
    // standard error.
    Manager().WriteLog(log_level, bl::BL_LOG_MODULE_ACCESS, text);
    Manager().WriteLog(log_level, bl::BL_LOG_MODULE_SYSTEM, text);
}

void LogTrace(int log_level, int module_id, const char* file_path, int line_number,
              const char* function_name, const char* format, ...) {
    if (Below(log_level)) return;
    char message[bl::MAX_MSG_LEN + 1];
    char line[bl::MAX_MSG_LEN + 1];
    va_list args;
    va_start(args, format);
    ExpandMessage(message, format, args);
    va_end(args);
    // Null names are replaced by "", since neither std::string nor %s may be given a null pointer.
    const int n = snprintf(line, sizeof(line), "L=%d:%s  %s[%d]  %s:\r\n\t%s", log_level,
                           GetNowTime().c_str(), FileStem(file_path ? file_path : "").c_str(),
                           line_number, function_name ? function_name : "", message);
    Manager().WriteLog(log_level, module_id, CutLine(line, n));
}
