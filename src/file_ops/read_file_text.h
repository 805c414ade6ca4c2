// read_file_text: any local file as numbered lines of text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::file_ops {

inline constexpr std::uint64_t kMaxReadTextBytes = 104857600;
inline constexpr std::uint64_t kDefaultLineLimit = 2000;

// The lines of text from index `offset` on, at most `limit` of them, each as
// "{number}\t{line}" with its 1-based number in the whole text, joined by line
// feeds. A line ends at a line feed, a carriage return before it going with it.
std::string format_numbered_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit);

// A regular file's bytes, never more than kMaxReadTextBytes + 1 of them (a
// larger file fails with the too-large text).
Result<std::string> read_text_bytes(const std::string& path);

}  // namespace kelo::file_ops
