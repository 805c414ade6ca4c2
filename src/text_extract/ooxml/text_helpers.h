// Text tidying used by the Office Open XML roads.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text::ooxml {

// Appends "\n\n--- {title} ---\n{body}" after cutting the text's trailing
// white space; nothing when the body is blank.
void append_text_section(std::string& text, std::string_view title, std::string_view body);
// Trailing white space cut from every line, at most two blank lines in a
// row, the whole trimmed at both ends.
std::string normalize_extracted_text(std::string_view text);
// Lines trimmed, empty and repeated lines left out, joined with "\n".
std::string dedupe_lines(std::string_view text);

}  // namespace kelo::text::ooxml
