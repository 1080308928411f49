// Secrets of an installation (the string cipher's pass phrase and the like)
// are read from files that only their owner can access.
#ifndef LIBBASIC_BL_SECRET_FILE_H
#define LIBBASIC_BL_SECRET_FILE_H

#include <cstddef>
#include <string>

#include "libbasic/bl_secure_string.h"

namespace bl {

// Reads the whole file into *text, without trailing white space. The file
// must be a regular file, not a symbolic link, owned by root or by the
// effective user, with no permission bits for group or others, and hold at
// most max_len bytes. On failure returns false, leaves *text unchanged and
// puts a reason into *reason; neither the reason nor anything else ever
// contains the secret.
bool BlReadSecretFile(const std::string& path, size_t max_len, secure_string* text, std::string* reason);

}  // namespace bl

#endif  // LIBBASIC_BL_SECRET_FILE_H
