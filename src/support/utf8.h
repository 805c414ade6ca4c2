// Small UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::utf8 {

// Decodes the first scalar value of s; an ill-formed sequence gives U+FFFD
// and the length of its maximal invalid prefix (at least 1). Empty input: 0, *len = 0.
char32_t decode_one(std::string_view s, std::size_t* len);

bool is_valid(std::string_view s);

// Ill-formed sequences replaced by U+FFFD, as a lossy decoder does.
std::string to_valid_lossy(std::string_view s);

void append(std::string& out, char32_t cp);

// Whether a character is written as \u{..} in a debug-quoted text:
// controls, format and unassigned characters, separators other than the
// space, and combining (grapheme-extending) marks.
bool needs_debug_escape(char32_t cp);

}  // namespace kelo::utf8
