// The path grammar behind plugin:path|... (POSIX paths), for the commands and their tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/shell.h"

namespace kelo::host::commands {

// "." and ".." resolved, repeated and trailing slashes dropped; "" gives ".".
std::string path_normalize(const std::string& path);
// The non-empty parts joined with "/", normalised.
std::string path_join(const std::vector<std::string>& paths);
// The parts from the last absolute one, against cwd when none is, normalised.
std::string path_resolve(const std::vector<std::string>& paths, const std::string& cwd);
std::string path_dirname(const std::string& path);
// The last name; without ext when it ends so (and is more than ext).
std::string path_basename(const std::string& path, const std::optional<std::string>& ext);
// The extension without its dot; "" when the name has none (a leading dot starts no extension).
std::string path_extname(const std::string& path);
// A base directory by its scope name ("$APPDATA", "$DOWNLOAD", ..., the "$" optional).
Result<std::string> base_directory(const ShellHandle& h, std::string name);

}  // namespace kelo::host::commands
