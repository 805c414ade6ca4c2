// The searches behind agent_glob and agent_list_dir, as plain functions.
#pragma once

#include <cstddef>
#include <string>

#include "support/result.h"

namespace kelo::agent {

// The most lines a search answers.
inline constexpr std::size_t kSearchMaxResults = 100;
// How deep agent_glob walks below its path.
inline constexpr std::size_t kGlobMaxDepth = 10;

// The paths (at most kSearchMaxResults, joined by line feeds) of the entries
// down to kGlobMaxDepth below path whose names match pattern; the only
// failure is "Invalid pattern: {}".
Result<std::string> glob_files(const std::string& pattern, const std::string& path);

// One line per entry of the folder, sorted by the entries' names in lower case.
Result<std::string> list_directory(const std::string& path);
// The same with at most `helpers` threads besides the caller's (one fewer
// than the machine's cores, at most 7, above).
Result<std::string> list_directory(const std::string& path, std::size_t helpers);

}  // namespace kelo::agent
