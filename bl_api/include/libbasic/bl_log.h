// The logging service: printf-style front ends build one line each and hand it
// to the process-wide manager, which filters it and appends it to the daily
// file of its module.
#ifndef LIBBASIC_BL_LOG_H
#define LIBBASIC_BL_LOG_H

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libbasic/bl_singleton.h"
#include "libbasic/bl_thread.h"

namespace bl {

// Log levels. A line is written when its level is at or above the output
// level. BL_LOG_SEC as output level lets every line through and is the only
// level at which lines holding sensitive words are kept.
typedef int LogLevel;
const LogLevel BL_LOG_TRACE = 0;
const LogLevel BL_LOG_DEBUG = 1;
const LogLevel BL_LOG_INFO = 2;
const LogLevel BL_LOG_WARN = 3;
const LogLevel BL_LOG_ERROR = 4;
const LogLevel BL_LOG_SEC = -5073811;

// Built-in modules.
const int BL_LOG_MODULE_ACCESS = -1;
const int BL_LOG_MODULE_SYSTEM = -2;
const int BL_LOG_MODULE_DEBUG = -3;

// Size of each line buffer of a front end (plus the terminator); a finished
// line has at most MAX_MSG_LEN - 1 characters.
const int MAX_MSG_LEN = 10240;

class LogInfo {
public:
    LogInfo() : _module_id(0) {}
    LogInfo(int module_id, const std::string& module_name)
        : _module_id(module_id), _module_name(module_name) {}

    int _module_id;
    std::string _module_name;
};
typedef std::vector<LogInfo> LogInfoSet;

// One module's daily file.
class BlLog {
public:
    BlLog();
    virtual ~BlLog();

    void SetFileInfo(const std::string& file_name, bool is_background);
    void SetUserGroup(const std::string& user_group);
    bool Open();
    bool Close();
    // Close for callers outside Write: takes the object's lock.
    bool CloseFile();
    bool IsOpen();
    void ChangeUserGroup();
    // Appends the message and a line feed; reopens the file when the local
    // date has changed since it was opened.
    bool Write(const std::string& message);
    // Path of the file opened last (empty before the first open).
    std::string GetFilePath();

private:
    std::string _file_pre_path;
    std::fstream _out;
    bool _run_in_background;
    BlMutex _mutex;
    int _day;
    std::string _user_group;
    std::string _file_full_path;
    std::string _date;  // local date of the open file, "YYYY-MM-DD"

    BlLog(const BlLog&);
    BlLog& operator=(const BlLog&);
};
typedef std::map<int, BlLog*> LogObjectMap;

class BlLogManager : public BlSingleton<BlLogManager> {
    friend class BlSingleton<BlLogManager>;

public:
    // context: a LogInfoSet* of the caller's modules, or null.
    virtual bool Init(void* context);
    virtual bool UnInit(void* context);

    void SetLogDir(const std::string& log_dir);
    std::string GetLogDir();
    void SetOutputLevel(int level) { _log_level.store(level); }
    int GetOutputLevel() const { return _log_level.load(); }
    void SetUserGroup(const std::string& user_group);
    bool WriteLog(int level, int moduleID, const std::string& log_data);
    // True when the line is to be dropped.
    bool FilterLog(const std::string& log);
    BlLog* GetLogObject(int moduleID);
    bool AddLogObject(int module_id);
    std::string GetModuleName(int module_id);

private:
    BlLogManager();
    ~BlLogManager();

    LogInfoSet _log_modules;
    LogObjectMap _log_objects;
    // Log objects taken out by UnInit: writers may still hold them, so they
    // stay allocated (their files closed) for the life of the process.
    std::vector<BlLog*> _retired_objects;
    std::string _log_dir;
    std::atomic<int> _log_level;
    BlMutex _mutex;  // guards the modules, the log objects, the directory and owner
    std::string _user_group;
};

// The manager is never destroyed: threads that are never stopped (pool
// workers) may still log while the process exits, after main has returned.
template <>
BlLogManager& BlSingleton<BlLogManager>::Instance();

}  // namespace bl

#define BL_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Level 1 line of module -2 "system": "time|(tid)file:line|function|message\r\n".
void TraceLog(const std::string& file_path, int line_number, const std::string& function_name,
              const char* format, ...) BL_PRINTF_FORMAT(4, 5);
void CommonLog(int log_level, int module_id, const std::string& event, const std::string& error_desc,
               const std::string& file_path, int line_number, const std::string& function_name,
               const char* format, ...) BL_PRINTF_FORMAT(8, 9);
void AccessLog(int log_level, const std::string& from, const std::string& user,
               const std::string& event, const std::string& error_desc, const char* format, ...)
    BL_PRINTF_FORMAT(6, 7);
void LogTrace(int log_level, int module_id, const char* file_path, int line_number,
              const char* function_name, const char* format, ...) BL_PRINTF_FORMAT(6, 7);
// Local time of day, "HH:MM:SS".
std::string GetNowTime();
std::string GetLogLevelStr(int level);

#endif  // LIBBASIC_BL_LOG_H
