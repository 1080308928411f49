#include "libbasic/bl_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libbasic/bl_log.h"

namespace bl {

namespace {

const char kTrimChars[] = " \t\r\n";

// An entry that holds a line break, or a name that holds '=', would come back
// from the file as different entries after a rewrite. The log line carries
// neither the entry (it could forge log lines) nor a word the log filter drops.
bool EntryWritable(const std::string& name, const std::string& value) {
    if (name.find('\n') == std::string::npos && name.find('=') == std::string::npos &&
        value.find('\n') == std::string::npos) {
        return true;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "config entry refused: a line feed in it, or '=' in its name");
    return false;
}

bool WriteAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a finished rename durable; a failure here does not undo the rewrite.
void SyncDirectory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

BlConfigFile::BlConfigFile() {}

BlConfigFile::~BlConfigFile() {}

bool BlConfigFile::InitConfig(void* path) {
    BlAutoLocker lock(&_mutex);
    _config_path = path != nullptr ? std::string(static_cast<const char*>(path)) : GetDefaultPath();
    return InitFromConfig();
}

bool BlConfigFile::UnInitConfig(void*) { return true; }

bool BlConfigFile::GetValueAsString(const std::string& key, std::string* value) const {
    BlAutoLocker lock(&_mutex);
    BlKVMap::const_iterator it = _kv_map.find(key);
    if (it == _kv_map.end()) return false;
    if (value != nullptr) *value = Trim(it->second);
    return true;
}

bool BlConfigFile::SetKeyValue(const std::string& key, const std::string& value) {
    if (!EntryWritable(key, value)) return false;
    BlAutoLocker lock(&_mutex);
    _kv_map[key] = value;
    return true;
}

bool BlConfigFile::UpdateConfig(int method) {
    BlAutoLocker lock(&_mutex);
    if (method == UM_READ) return InitFromConfig();
    return WriteToConfig();
}

bool BlConfigFile::InitFromConfig() {
    _kv_map.clear();
    if (_config_path.empty()) return false;
    FILE* file = fopen(_config_path.c_str(), "rbe");
    if (file == nullptr) return false;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&buffer, &capacity, file)) >= 0) {
        const std::string line(buffer, static_cast<size_t>(length));
        const std::string::size_type eq = line.find('=');
        if (eq == std::string::npos) continue;
        // insert() keeps an existing entry: the first occurrence wins.
        _kv_map.insert(BlKVMap::value_type(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))));
    }
    const bool read_failed = ferror(file) != 0;
    const int err = errno;
    free(buffer);
    fclose(file);
    if (read_failed) {
        // Half a file must not look like a whole one: a rewrite would then
        // erase every entry that was not read.
        _kv_map.clear();
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Read config file failed: %s, errno =%d",
                 _config_path.c_str(), err);
        return false;
    }
    return true;
}

bool BlConfigFile::WriteToConfig() {
    const std::string& path = _config_path;
    if (path.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open Config file failed: %s", path.c_str());
        return false;
    }

    // The file that is replaced: the path itself, or the final target when
    // the path is a symbolic link, so the link survives and no mode is taken
    // from (or given to) the link.
    std::string target = path;
    mode_t mode = 0640;
    uid_t uid = 0;
    gid_t gid = 0;
    bool existed = false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char* resolved = realpath(path.c_str(), nullptr);
            if (resolved == nullptr || stat(resolved, &st) != 0) {
                const int err = errno;
                free(resolved);
                TraceLog(__FILE__, __LINE__, __FUNCTION__,
                         "Config file link cannot be resolved: %s, errno =%d", path.c_str(), err);
                return false;
            }
            target = resolved;
            free(resolved);
        }
        if (!S_ISREG(st.st_mode)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Config file is not a regular file: %s",
                     target.c_str());
            return false;
        }
        mode = st.st_mode & 07777;
        uid = st.st_uid;
        gid = st.st_gid;
        existed = true;
    }

    const std::string::size_type slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp_path =
        (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base + ".XXXXXX";
    // mkostemp creates the file with mode 0600: never readable by others, even
    // before the final mode is set.
    const int fd = mkostemp(&temp_path[0], O_CLOEXEC);
    if (fd < 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open Config file failed: %s", path.c_str());
        return false;
    }

    std::string content;
    for (BlKVMap::const_iterator it = _kv_map.begin(); it != _kv_map.end(); ++it) {
        content += it->first;
        content += " = ";
        content += it->second;
        content += '\n';
    }

    bool ok = WriteAll(fd, content) && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (ok && existed) {
        // The replacement is a new file; it takes over the old one's owner
        // (before the mode, since a change of owner clears set-id bits).
        if (fchown(fd, uid, gid) != 0) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__,
                     "Config file owner not kept: %s, owner =%u, group =%u, errno =%d", target.c_str(),
                     static_cast<unsigned>(uid), static_cast<unsigned>(gid), errno);
        }
    }
    if (ok && fchmod(fd, mode) != 0) {
        ok = false;
        err = errno;
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp_path.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp_path.c_str());
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Write Config file failed: %s, errno =%d", path.c_str(),
                 err);
        return false;
    }
    SyncDirectory(dir);
    return true;
}

std::string BlConfigFile::GetDefaultPath() { return std::string("./conf/") + "config.xml"; }

std::string BlConfigFile::LTrim(const std::string& text) {
    const std::string::size_type begin = text.find_first_not_of(kTrimChars);
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

std::string BlConfigFile::RTrim(const std::string& text) {
    const std::string::size_type end = text.find_last_not_of(kTrimChars);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string BlConfigFile::Trim(const std::string& text) { return LTrim(RTrim(text)); }

// ------------------------------------------------------------ BlConfigService

BlConfigService::BlConfigService() : _config_file(new (std::nothrow) BlConfigFile()) {}

BlConfigService::~BlConfigService() {}

bool BlConfigService::Init(void* context) {
    if (!_config_file) return false;
    return _config_file->InitConfig(context);
}

bool BlConfigService::UnInit(void* context) {
    if (_config_file) _config_file->UnInitConfig(context);
    return true;
}

bool BlConfigService::GetValueAsString(const std::string& key, std::string* value) const {
    return _config_file ? _config_file->GetValueAsString(key, value) : false;
}

bool BlConfigService::SetKeyValue(const std::string& key, const std::string& value) {
    return _config_file ? _config_file->SetKeyValue(key, value) : false;
}

bool BlConfigService::UpdateConfig(int method) {
    return _config_file ? _config_file->UpdateConfig(method) : false;
}

}  // namespace bl
