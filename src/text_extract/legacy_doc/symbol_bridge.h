// The Symbol font's Unicode values as the Word text pieces look them up.
#pragma once

#include <cstdint>

namespace kelo::text {

// The value for Symbol code 0x20 + index (index below 224), 0 for none.
std::uint32_t symbol_font_unicode(std::uint32_t index);

}  // namespace kelo::text
