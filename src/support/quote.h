// Quoting outside input in error texts: at most a few hundred bytes of it,
// cut at the start of a UTF-8 character and marked as cut, so that a huge
// argument never becomes a huge error text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/json.h"

namespace kelo::quote {

inline constexpr std::size_t kMaxQuoted = 256;
// A path of the system's own longest length (PATH_MAX) is quoted whole.
inline constexpr std::size_t kMaxQuotedPath = 4096;

// The text itself when it has at most max bytes; otherwise its first bytes
// (at most max, ending before a character that would not fit) followed by
// "… (cut, N bytes in all)".
std::string bounded(std::string_view text, std::size_t max = kMaxQuoted);

// A path from outside in an error text: bounded() to kMaxQuotedPath, so any
// path the system could open reads as it was given.
inline std::string path(std::string_view text) { return bounded(text, kMaxQuotedPath); }

// "… (cut, N bytes in all)", the mark after a cut quote.
std::string cut_marker(std::size_t total);

// The first bytes of text, at most max, ending on a character boundary.
std::string_view head(std::string_view text, std::size_t max);

// A string as a JSON string literal ("..." with escapes), its content
// bounded as above; the marker follows the closing quote.
std::string bounded_json_string(std::string_view text, std::size_t max = kMaxQuoted);

// The compact JSON text of a value, at most about max bytes, followed by
// "… (cut)" when it was longer. Walks the value without recursion, so any
// depth is fine, and never writes more than max bytes of it.
std::string bounded_dump(const Value& value, std::size_t max = kMaxQuoted);

}  // namespace kelo::quote
