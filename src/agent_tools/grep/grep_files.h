// The content search behind agent_grep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "support/result.h"

namespace kelo::agent {

// The largest file searched; a file of exactly this size is searched.
inline constexpr std::size_t kGrepMaxFileBytes = 10485760;
// The characters of a line shown before the ellipsis.
inline constexpr std::size_t kGrepMaxLineChars = 500;
// The leading bytes looked at for a NUL byte.
inline constexpr std::size_t kGrepNulProbeBytes = 8192;

// The lines of the regular files below path (or of the file path names)
// that pattern matches, as "path:line:text", at most kSearchMaxResults of
// them, joined by line feeds. Fails with "Invalid pattern: {}", "Invalid
// glob: {}" (include is tested against file names), or "{path}: {reason}"
// when path itself does not exist or cannot be read; every problem below
// path is passed over.
Result<std::string> grep_files(const std::string& pattern, const std::string& path,
                               const std::optional<std::string>& include, bool case_insensitive);

// The same search with another bound on the result lines (benchmarks
// measure whole walks with it).
Result<std::string> grep_files_upto(const std::string& pattern, const std::string& path,
                                    const std::optional<std::string>& include, bool case_insensitive,
                                    std::size_t max_results);

}  // namespace kelo::agent
