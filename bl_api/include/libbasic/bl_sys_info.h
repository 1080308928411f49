// System information queries of the basic library's Linux layer: a namespace
// of stateless functions.
#ifndef LIBBASIC_BL_SYS_INFO_H
#define LIBBASIC_BL_SYS_INFO_H

#include <string>

namespace bl {
namespace BlSysInfo {

// The file name of the running program's executable (the text after the last
// '/' of the /proc/<pid>/exe link), or "" when it cannot be determined; the
// reason then goes to standard output as one line.
std::string GetProgramName();

}  // namespace BlSysInfo
}  // namespace bl

#endif  // LIBBASIC_BL_SYS_INFO_H
