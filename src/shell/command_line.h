// The Windows side of starting a child process, kept as pure code: how a
// command line is written from a program name and its arguments, how the
// child's C runtime reads it back, and where a bare program name is looked
// for. The Linux build starts /bin/sh directly and uses none of it at run time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::shell {

inline constexpr const char* kNulInData = "nul byte found in provided data";
inline constexpr const char* kProgramNotFound = "program not found";

// One argument as the command line carries it: bare when it holds no blank or
// tab and is not empty, otherwise in double quotes; a quote is written \" with
// the backslashes before it doubled, and so are the backslashes before the
// closing quote.
void append_windows_argument(std::string& line, std::string_view arg);

// The program name in double quotes, then each argument after one blank.
// Fails with kNulInData when any of them holds a NUL.
Result<std::string> build_windows_command_line(std::string_view program, const std::vector<std::string>& args);

// How the child's C runtime splits its command line into argv: the first
// word (the program) ends at the first blank or tab outside quotes and knows no
// escapes; after it, 2n backslashes and a quote give n backslashes and a quote
// that opens or closes, 2n+1 give n and a literal quote, "" inside quotes is a
// literal quote.
std::vector<std::string> split_windows_command_line(std::string_view line);

// The folders a bare program name is looked for in, in order.
struct ProgramSearch {
    std::string exe_dir;      // the folder of the running program
    std::string system_dir;   // GetSystemDirectoryW
    std::string windows_dir;  // GetWindowsDirectoryW
    std::string path_var;     // PATH, entries separated by ';'
};

// Appends ".exe" to `name` and gives the first folder of the search order
// that holds that file (empty PATH entries skipped; the current folder is not
// searched on its own); kProgramNotFound when none does.
Result<std::string> find_windows_program(std::string_view name, const ProgramSearch& search,
                                         const std::function<bool(const std::string&)>& exists);

}  // namespace kelo::shell
