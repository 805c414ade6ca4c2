// Text tidying shared by the Office Open XML and legacy Word roads.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text {

// Lines trimmed, empty and repeated lines left out, joined with "\n".
std::string dedupe_lines(std::string_view text);

}  // namespace kelo::text
