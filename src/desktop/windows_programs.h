// The system programs the desktop integration starts by full path, in the
// folder "System32" under the system folder named by "SystemRoot", and the
// two ways it starts them: waited for with the program's own standard
// streams, or left to run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace kelo::desktop {

// "SystemRoot" when set and valid UTF-8, otherwise "C:\Windows".
std::string windows_directory(const std::optional<std::string>& system_root);
// <windows directory>/System32/<name>.
std::string system_program_path(const std::optional<std::string>& system_root, const std::string& name);

// How a waited-for child ended.
struct ChildExit {
    bool signalled = false;
    int code = 0;  // the exit code, or the signal
};
// "exit code: N" (bit 31 set: "exit code: 0x..." in lower-case hexadecimal), or "signal: N".
std::string describe_exit(const ChildExit& exit);

// Starts `program` with `args` (argv[0] is the program's path) on the
// program's standard streams and waits for it without a time limit. Fails
// with the operating system's text when it cannot be started or waited for.
Result<ChildExit> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// Starts `program` without arguments and does not wait for it.
Status start_detached(const std::string& program);

}  // namespace kelo::desktop
