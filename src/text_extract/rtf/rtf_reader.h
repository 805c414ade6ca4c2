// The RTF reader's limits, exposed for tests.
#pragma once

#include <cstddef>

namespace kelo::text::rtf {

// Saved group states kept at most; deeper braces are counted and unwound
// without saving a state.
inline constexpr std::size_t kMaxGroupDepth = 4096;
// Font-table entries kept at most; later font numbers get no entry.
inline constexpr std::size_t kMaxFonts = 32768;

}  // namespace kelo::text::rtf
