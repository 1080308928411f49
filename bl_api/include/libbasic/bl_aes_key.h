// The default AES key text of an installation: the agent, the kernel module
// and the servers share one text, so it is read from a file that only its
// owner can access, and never compiled in or logged.
#ifndef LIBBASIC_BL_AES_KEY_H
#define LIBBASIC_BL_AES_KEY_H

#include <string>

namespace bl {

// The setting that names the key file, and the file used when it is absent.
const char* const BL_AES_KEY_FILE_SETTING = "AesKeyFile";
const char* const BL_AES_DEFAULT_KEY_FILE = "/etc/wardlen/aes.key";

// Reads the key text from `path` and installs it as the default key text of
// the AES routines (BlAesDefaultInit then uses it). The file must be a
// regular file, not a symbolic link, owned by root or by the effective user,
// with no permission bits for group or others, and hold exactly 32 lowercase
// hexadecimal characters (trailing white space such as a final line feed is
// ignored). On failure returns false, leaves the installed text unchanged and
// puts a reason into `*error` (when given); no text ever contains the key.
bool BlAesLoadKeyFile(const std::string& path, std::string* error);

}  // namespace bl

#endif  // LIBBASIC_BL_AES_KEY_H
