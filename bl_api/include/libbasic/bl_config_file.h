// Key=value configuration files.
//
// Reading: a line ends at a line feed and is split at its first '='; key and
// value are trimmed of blanks, tabs, carriage returns and line feeds; a line
// without '=' is ignored; the first occurrence of a key wins. Lines may be of
// any length.
//
// Writing: one "key = value\n" line per entry in ascending byte order of the
// keys, nothing else. The new content goes to a fresh file in the same
// directory, which is flushed to disk and renamed over the old one, so a
// failed or interrupted rewrite leaves the old file whole. The old file's mode,
// owner and group carry over; a symbolic link stays a link and its target is
// replaced.
#ifndef LIBBASIC_BL_CONFIG_FILE_H
#define LIBBASIC_BL_CONFIG_FILE_H

#include <map>
#include <memory>
#include <string>

#include "libbasic/bl_singleton.h"
#include "libbasic/bl_thread.h"
#include "libbasic/bl_util.h"

namespace bl {

enum UpdateMethod {
    UM_UNKOWN = 0,
    UM_READ = 1,
    UM_WRITE = 2,
};

typedef std::map<std::string, std::string> BlKVMap;

class BlConfigFile {
public:
    BlConfigFile();
    virtual ~BlConfigFile();

    // path: a NUL-terminated path, or null for "./conf/config.xml". Loads the
    // file; false (with an empty store) when the path is empty or the file
    // cannot be read.
    bool InitConfig(void* path);
    bool UnInitConfig(void* context);

    // false when the key is absent (value untouched); else the trimmed value.
    bool GetValueAsString(const std::string& key, std::string* value) const;
    // false for a null value or an absent key; else the converted text (0 when
    // it holds no number; for std::string, its first word) and true.
    template <typename T>
    bool GetValueAsNum(const std::string& key, T* value) const;
    // In memory only. Refused (false) when the entry could not be written and
    // read back as itself: a key holding '=' or a line feed, or a value
    // holding a line feed.
    bool SetKeyValue(const std::string& key, const std::string& value);
    // UM_READ reloads the file (unsaved changes are dropped); any other value
    // rewrites the file from the store.
    bool UpdateConfig(int method);

private:
    bool InitFromConfig();
    bool WriteToConfig();
    std::string GetDefaultPath();
    static std::string LTrim(const std::string& text);
    static std::string RTrim(const std::string& text);
    static std::string Trim(const std::string& text);

    // Held by loading and rewriting, and briefly by every accessor, so a
    // reload never runs under a reader's feet.
    mutable BlMutex _mutex;
    BlKVMap _kv_map;
    std::string _config_path;

    BlConfigFile(const BlConfigFile&);
    BlConfigFile& operator=(const BlConfigFile&);
};

template <typename T>
bool BlConfigFile::GetValueAsNum(const std::string& key, T* value) const {
    if (value == nullptr) return false;
    std::string text;
    if (!GetValueAsString(key, &text)) return false;
    *value = BlUtil::BlStringToNum<T>(text);
    return true;
}

// The process-wide configuration file; the client framework reads its
// settings through it.
class BlConfigService : public BlSingleton<BlConfigService> {
    friend class BlSingleton<BlConfigService>;

public:
    // context: the path (see BlConfigFile::InitConfig).
    virtual bool Init(void* context);
    virtual bool UnInit(void* context);

    bool GetValueAsString(const std::string& key, std::string* value) const;
    template <typename T>
    bool GetValueAsNum(const std::string& key, T* value) const {
        return _config_file ? _config_file->GetValueAsNum<T>(key, value) : false;
    }
    bool SetKeyValue(const std::string& key, const std::string& value);
    bool UpdateConfig(int method);

private:
    BlConfigService();
    ~BlConfigService();

    std::unique_ptr<BlConfigFile> _config_file;  // null when it could not be allocated

    BlConfigService(const BlConfigService&);
    BlConfigService& operator=(const BlConfigService&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_CONFIG_FILE_H
