// The exact text replacement of edit_file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::file_ops {

// text with the first (or every, left to right, never overlapping) occurrence
// of old_string replaced by new_string; nothing when old_string does not
// occur. An empty old_string occurs at the start and, for every occurrence,
// before each character (never inside a UTF-8 sequence) and at the end.
std::optional<std::string> replace_text(std::string_view text, std::string_view old_string,
                                        std::string_view new_string, bool all);

// The whole edit of the file at path on the calling thread: read, replace and
// written back, after any other edit of the same file. "OK", or the
// command's failure text.
Result<std::string> edit_job(const std::string& path, const std::string& old_string, const std::string& new_string,
                             bool all);

}  // namespace kelo::file_ops
