// Process helpers: running commands and capturing their output, sleeping,
// UUID texts.
//
// Two ways to run a command, both through the runner of bl_command.h (same
// child set-up, same 1 MiB output limit, same test seam):
// - ExeSystem and its variants take one command line that /bin/sh interprets.
//   Only for fixed lines: a line built from an outside value (a device path, a
//   name from a peer or a document) lets that value change what runs.
// - ExeArgv and its variants start a program directly with an argument vector;
//   every argument reaches the program exactly as given. Use them for every
//   command that carries an outside value.
#ifndef LIBBASIC_BL_FUNCTION_H
#define LIBBASIC_BL_FUNCTION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"

namespace bl {
namespace BlFunction {

// The most output the runners capture: the command runner's limit.
const size_t kSHELL_OUTPUT_BUFFER = kBL_COMMAND_OUTPUT_LIMIT;

// Text form: `out_put` is replaced by the standard output, cut at its first NUL
// byte. True when the command started and its output was read to its end
// (less than kSHELL_OUTPUT_BUFFER bytes); the exit status is not looked at.
// False, running nothing, for an empty command or a null `out_put`.
bool ExeSystem(const std::string& cmd, std::string* out_put);
bool ExeSystemCmd(const char* cmd, std::string* out_put);
// As ExeSystem, with standard error captured too (" 2>&1" is appended unless
// the line already redirects it with "2>").
bool ExeCmd(const std::string& cmd, std::string* out_put);

// Lines form: appends each output line, without its line feed, to `out_put`
// (never cleared); a line longer than 1023 characters arrives as several
// elements. True only when the output was read to its end and the command
// exited with code 0.
bool ExeSystem(const std::string& cmd, std::vector<std::string>& out_put);
// Lines form returning the exit code (0-255), the raw wait status when the
// command did not end normally, or -1 when it could not be started or its
// output could not be read to its end.
int ExeSystem2(const std::string& cmd, std::vector<std::string>& out_put);

// The same three forms with a program and its arguments instead of a shell
// line. argv[0] is a path or a name looked up in PATH.
bool ExeArgv(const std::vector<std::string>& argv, std::string* out_put,
             const BlCommandOptions& options = BlCommandOptions());
bool ExeArgv(const std::vector<std::string>& argv, std::vector<std::string>& out_put,
             const BlCommandOptions& options = BlCommandOptions());
int ExeArgv2(const std::vector<std::string>& argv, std::vector<std::string>& out_put,
             const BlCommandOptions& options = BlCommandOptions());

// Suspends the calling thread for that many milliseconds (0 or less: returns
// at once). A signal may end the sleep early; it is not resumed.
void BlMSleep(int64_t million_second);

// LEN bytes from the system's cryptographic source: the getrandom system
// call, else (kernels before 3.17, such as RHEL 6's) /dev/urandom. False
// when neither gives them. Never waits for the entropy pool.
bool BlRandomBytes(void* out, size_t len);

// A new random UUID, 36 characters: lowercase hexadecimal digits in groups of
// 8, 4, 4, 4 and 12 joined by '-'. Empty when no random bytes could be had.
std::string BlGenerateUUID();
// BlGenerateUUID without the '-': 32 hexadecimal digits.
std::string BlGenerateUUID2();

}  // namespace BlFunction
}  // namespace bl

#endif  // LIBBASIC_BL_FUNCTION_H
