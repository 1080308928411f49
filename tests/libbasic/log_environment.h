// One log directory for the whole test program: several tests read the log
// lines that the library echoes to standard error, and that echo only happens
// when the line could be written to its file.
#ifndef TESTS_LIBBASIC_LOG_ENVIRONMENT_H
#define TESTS_LIBBASIC_LOG_ENVIRONMENT_H

#include <string>

namespace testenv {

// The program's log directory; it exists from start to exit.
const std::string& LogDir();

}  // namespace testenv

#endif  // TESTS_LIBBASIC_LOG_ENVIRONMENT_H
