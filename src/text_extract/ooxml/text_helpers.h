// Text tidying used by the Office Open XML roads.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text::ooxml {

// Lines trimmed, empty and repeated lines left out, joined with "\n".
std::string dedupe_lines(std::string_view text);

}  // namespace kelo::text::ooxml
